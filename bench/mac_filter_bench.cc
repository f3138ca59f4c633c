// The 802 address filter list of a device with many group addresses and a
// few prefixes, searched for exact keys (10% absent) and changed by a
// remove and an add, beside a std::set of (prefix length, address) pairs
// doing the same. All timed by the wall clock.
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "kernel_names.h"
#include "net/if_802filter.h"

namespace {

struct key {
  uint16_t bits;
  uint8_t mac[6];
};

uint64_t packed(const key &k) {
  uint64_t v = 0;
  for (uint8_t b : k.mac) v = v << 8 | b;
  return v;
}

struct Data {
  size_t n;
  i802_filter_list list = {};
  std::set<std::pair<uint16_t, uint64_t>> set;
  std::vector<key> keys, queries;

  Data() : n(bench::scaled(4000)) {
    const uint8_t own[6] = {0x02, 0, 0, 0, 0, 1};
    if (i802_filter_init(&list, own, 1) != 0) abort();
    std::mt19937 rng(802);
    auto make = [&](bool present) {
      key k = {48, {0x01, 0x00, 0x5e, 0, 0, 0}};
      if (rng() % 8 == 0) k = {static_cast<uint16_t>(24 + rng() % 24), {0x33, 0x33, 0, 0, 0, 0}};
      for (int i = 3; i < 6; i++) k.mac[i] = static_cast<uint8_t>(rng());
      if (!present) k.mac[2] = 0x7f;  // never added
      // Keys are stored masked: clear the bits past the prefix.
      for (unsigned b = k.bits; b < 48; b++) k.mac[b / 8] &= static_cast<uint8_t>(~(0x80 >> (b % 8)));
      return k;
    };
    while (keys.size() < n) {
      key k = make(true);
      if (!set.insert({k.bits, packed(k)}).second) continue;
      bool changed;
      void *entry;
      if (i802_filter_add(&list, k.bits, k.mac, 0, 1, &changed, &entry, nullptr) != 0) abort();
      keys.push_back(k);
    }
    for (size_t i = 0; i < 4096; i++) queries.push_back(rng() % 10 == 0 ? make(false) : keys[rng() % keys.size()]);
  }
  static Data &get() {
    static Data d;
    return d;
  }
};

void Search_kernel(benchmark::State &s) {
  Data &d = Data::get();
  size_t q = 0;
  for (auto _ : s) {
    const key &k = d.queries[q];
    benchmark::DoNotOptimize(i802_filter_lookup(&d.list, k.bits, k.mac));
    q = (q + 1) & 4095;
  }
}
void Search_set(benchmark::State &s) {
  Data &d = Data::get();
  size_t q = 0;
  for (auto _ : s) {
    const key &k = d.queries[q];
    benchmark::DoNotOptimize(d.set.find({k.bits, packed(k)}) != d.set.end());
    q = (q + 1) & 4095;
  }
}
BENCHMARK(Search_kernel)->Name("MacFilterSearch/kernel")->UseRealTime();
BENCHMARK(Search_set)->Name("MacFilterSearch/std_set")->UseRealTime();

// One key leaves and comes back.
void Churn_kernel(benchmark::State &s) {
  Data &d = Data::get();
  std::mt19937 rng(7);
  for (auto _ : s) {
    const key &k = d.keys[rng() % d.keys.size()];
    bool changed;
    uint32_t slot;
    void *entry;
    if (i802_filter_remove(&d.list, k.bits, k.mac, 0, &changed, &slot, &entry) != 0 ||
        i802_filter_add(&d.list, k.bits, k.mac, 0, 1, &changed, &entry, nullptr) != 0)
      s.SkipWithError("lost a key");
  }
}
void Churn_set(benchmark::State &s) {
  Data &d = Data::get();
  std::mt19937 rng(7);
  for (auto _ : s) {
    const key &k = d.keys[rng() % d.keys.size()];
    d.set.erase({k.bits, packed(k)});
    d.set.insert({k.bits, packed(k)});
  }
}
BENCHMARK(Churn_kernel)->Name("MacFilterChurn/kernel")->UseRealTime();
BENCHMARK(Churn_set)->Name("MacFilterChurn/std_set")->UseRealTime();

}  // namespace

HALVERN_BENCH_MAIN()
