// Key-chain lookups as TCP makes them when it signs a segment: the element
// valid at a time among 1,000 elements of one chain, beside a std::map of
// start times and its upper_bound.
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "bench_support.h"
#include "netkey/keychain.h"

namespace {

struct Data {
  size_t n;
  std::map<uint32_t, int> by_start;
  std::vector<uint32_t> times;

  Data() : n(bench::scaled(1000)) {
    if (keychain_add("bench", 5, 30, nullptr) != 0) abort();
    struct keychain *kc = nullptr;
    (void)keychain_get(reinterpret_cast<const uint8_t *>("bench"), 5, &kc);
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::mt19937 rng(7);
    for (size_t i = 0; i < n; i++) {
      const uint32_t start = static_cast<uint32_t>(1000 + i * 600 + rng() % 300);
      if (keychain_elem_add_single(kc, static_cast<uint16_t>(i + 1), start, key, 16, nullptr) != 0) abort();
      by_start[start] = static_cast<int>(i + 1);
    }
    for (size_t i = 0; i < 4096; i++) times.push_back(static_cast<uint32_t>(1000 + rng() % (n * 600)));
  }
  static Data &get() {
    static Data d;
    return d;
  }
};

void ByTime_kernel(benchmark::State &s) {
  Data &d = Data::get();
  size_t i = 0;
  for (auto _ : s) {
    struct keychain_elem *e = nullptr;
    benchmark::DoNotOptimize(
        keychain_elem_get_bytime(reinterpret_cast<const uint8_t *>("bench"), 5, d.times[i], &e, nullptr));
    benchmark::DoNotOptimize(e);
    i = (i + 1) & 4095;
  }
}
void ByTime_map(benchmark::State &s) {
  Data &d = Data::get();
  size_t i = 0;
  for (auto _ : s) {
    auto it = d.by_start.upper_bound(d.times[i]);
    benchmark::DoNotOptimize(it == d.by_start.begin() ? nullptr : &std::prev(it)->second);
    i = (i + 1) & 4095;
  }
}
BENCHMARK(ByTime_kernel)->Name("KeychainElemByTime/kernel")->UseRealTime();
BENCHMARK(ByTime_map)->Name("KeychainElemByTime/map_upper_bound")->UseRealTime();

}  // namespace

HALVERN_BENCH_MAIN()
