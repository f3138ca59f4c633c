// Link-id allocation of a multilink bundle beside a baseline in the same
// run: ml_bitstring_op handing out and taking back all 16 link ids of a
// bundle against a std::bitset<16> scan for the lowest clear bit. Both are
// timed by the wall clock around the allocations alone.
#include <bitset>
#include <chrono>
#include <cstring>

#include "bench_support.h"
#include "net/if_mlsubr.h"
#include "net/if_var.h"
#include "sys/errno.h"

namespace {

constexpr int kLinks = 16;
constexpr int kRounds = 1000;

struct world {
  ifd_t dev;
  ifl_t unit;
  struct ml_bundle part;
  struct ml_bundle_dev hooks;
};

world &setup() {
  static world *w = [] {
    auto *x = new world{};
    strcpy(x->dev.ifd_name, "lsq-0/0/0");
    x->hooks.max_links = kLinks;
    x->dev.ifd_ml_dev = &x->hooks;
    x->unit.ifl_dev = &x->dev;
    x->part.ml_has_bits = 1;
    x->unit.ifl_ml = &x->part;
    return x;
  }();
  return *w;
}

template <typename F>
void time_rounds(benchmark::State &st, F round) {
  world &w = setup();
  const size_t n = bench::scaled(kRounds);
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < n; i++) round(w);
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * n * kLinks));
}

void BM_Bitstring(benchmark::State &st) {
  time_rounds(st, [](world &w) {
    for (int i = 0; i < kLinks; i++) {
      int id = -1;
      if (ml_bitstring_op(&w.unit, static_cast<uint32_t>(i + 1), IFOP_ADD, &id, 0) != 0 || id != i) abort();
    }
    for (int id = 0; id < kLinks; id++)
      if (ml_bitstring_op(&w.unit, static_cast<uint32_t>(id + 1), IFOP_DELETE, &id, 0) != 0) abort();
  });
}

void BM_StdBitset(benchmark::State &st) {
  static std::bitset<kLinks> bits;
  static uint32_t in_use;
  time_rounds(st, [](world &) {
    for (int i = 0; i < kLinks; i++) {
      int id = -1;
      for (int b = 0; b < kLinks; b++)
        if (!bits.test(static_cast<size_t>(b))) {
          id = b;
          break;
        }
      if (id != i) abort();
      bits.set(static_cast<size_t>(id));
      in_use++;
      benchmark::DoNotOptimize(bits);
    }
    for (int id = 0; id < kLinks; id++) {
      bits.reset(static_cast<size_t>(id));
      in_use--;
    }
    benchmark::DoNotOptimize(in_use);
  });
}

}  // namespace

BENCHMARK(BM_Bitstring)->Name("link_id_alloc_16/kernel")->UseManualTime();
BENCHMARK(BM_StdBitset)->Name("link_id_alloc_16/std_bitset")->UseManualTime();

HALVERN_BENCH_MAIN()
