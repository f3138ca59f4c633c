// VPLS token churn: unicast tokens taken and given back while most stay in
// use, the way interfaces come and go, against a plain bitmap allocator
// with a lowest-free hint.
#include <random>
#include <vector>

#include "bench_support.h"
#include "netvpls/vpls_token.h"

namespace {

constexpr uint32_t kFirst = VPLS_UCAST_TOKEN_FIRST, kEnd = 0xffff;

struct Bitmap {
  std::vector<uint64_t> words = std::vector<uint64_t>((kEnd + 63) / 64);
  uint32_t hint = kFirst;
  bool taken(uint32_t t) const { return (words[t / 64] >> (t % 64)) & 1; }
  uint32_t alloc() {
    for (uint32_t t = hint; t < kEnd; t++)
      if (!taken(t)) {
        words[t / 64] |= uint64_t{1} << (t % 64);
        hint = t + 1;
        return t;
      }
    return 0;
  }
  void free(uint32_t t) {
    words[t / 64] &= ~(uint64_t{1} << (t % 64));
    if (t < hint) hint = t;
  }
};

// Which live token each step gives back, the same for both.
struct Script {
  size_t live;
  std::vector<uint32_t> picks;
  Script() : live(bench::scaled(30000)) {
    std::mt19937 rng(7);
    for (int i = 0; i < 4096; i++) picks.push_back(static_cast<uint32_t>(rng() % live));
  }
  static Script &get() {
    static Script s;
    return s;
  }
};

int obj;

void Churn_kernel(benchmark::State &st) {
  Script &s = Script::get();
  static const bool ready = (vpls_token_init(nullptr), true);
  (void)ready;
  std::vector<uint32_t> live(s.live);
  for (uint32_t &t : live)
    if (vpls_token_alloc(&t, &obj, 0, VPLS_TOKEN_UCAST) != 0) st.SkipWithError("token table full");
  size_t q = 0;
  for (auto _ : st) {
    uint32_t &slot = live[s.picks[q]];
    vpls_token_free(slot);
    if (vpls_token_alloc(&slot, &obj, 0, VPLS_TOKEN_UCAST) != 0) st.SkipWithError("token table full");
    q = (q + 1) & 4095;
  }
  for (uint32_t t : live) vpls_token_free(t);
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

void Churn_bitmap(benchmark::State &st) {
  Script &s = Script::get();
  Bitmap b;
  std::vector<uint32_t> live(s.live);
  for (uint32_t &t : live) t = b.alloc();
  size_t q = 0;
  for (auto _ : st) {
    uint32_t &slot = live[s.picks[q]];
    b.free(slot);
    slot = b.alloc();
    benchmark::DoNotOptimize(slot);
    q = (q + 1) & 4095;
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

BENCHMARK(Churn_kernel)->Name("UcastTokenChurn/kernel")->UseRealTime();
BENCHMARK(Churn_bitmap)->Name("UcastTokenChurn/bitmap")->UseRealTime();

}  // namespace

int main(int argc, char **argv) { return bench::run(argc, argv); }
