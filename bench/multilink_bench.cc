// Multilink bundles beside baselines in the same run: ml_input of an
// IPv4 frame against stripping the two protocol bytes and calling the same
// IPv4 input (a wrap that frees the packet), and ml_bitstring_op handing
// out and taking back all 16 link ids of a bundle against a
// std::bitset<16> scan for the lowest clear bit. Both sides are timed by
// the wall clock around the work alone: making the packets stays outside.
#include <bitset>
#include <chrono>
#include <cstring>
#include <vector>

#include "libkern/itable.h"
#include "mbuf/mbuf_zones.h"
#include "sys/mbuf.h"

#include "bench_support.h"
#include "net/if_mlsubr.h"
#include "net/if_var.h"
#include "sys/errno.h"

// C linkage keeps the name unmangled. The packet is consumed here, so each one can be input only
// once.
extern "C" void __wrap_ip_recv_input(struct mbuf *m) { m_freem(m); }

namespace {

constexpr int kLinks = 16;
constexpr int kRounds = 1000;

// The device, unit, family and bundle records point at one another, so they live together in one
// object that must not move once setup has linked them.
struct world {
  ifd_t dev;
  ifl_t unit;
  iff_t inet;
  struct ml_bundle part;
  struct ml_bundle_dev hooks;
};

// The static pointer's initialiser runs once, and the object is never freed, so the pointers into
// it stay good until the process ends.
world &setup() {
  static world *w = [] {
    mbuf_zones_start();
    // Only empty slots are filled; a table that already exists is kept with its contents.
    for (auto &t : iftable)
      if (t == nullptr) t = itable32_create(0, 0);
    auto *x = new world{};
    x->unit.ifl_index = 900;
    uint32_t index = x->unit.ifl_index;
    (void)itable32_insert(iftable[0], &x->unit, &index);
    x->inet.iff_af = IF_AF_INET;
    x->inet.iff_ifl = &x->unit;
    x->unit.ifl_iffs = &x->inet;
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

// Runs the round n times between two clock readings and reports the difference as the iteration's
// time. An item is one link id taken and given back, hence the factor kLinks.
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

// Each round expects the lowest free id, so link 1 must get id 0 and link 16 id 15. Any other
// answer aborts instead of timing wrong work.
void BM_Bitstring(benchmark::State &st) {
  time_rounds(st, [](world &w) {
    for (int i = 0; i < kLinks; i++) {
      int id = -1;
      if (ml_bitstring_op(&w.unit, static_cast<uint32_t>(i + 1), IFOP_ADD, &id, 0) != 0 || id != i) abort();
    }
    // Giving back every id leaves the bundle empty; otherwise the next round's first add could not
    // return 0.
    for (int id = 0; id < kLinks; id++)
      if (ml_bitstring_op(&w.unit, static_cast<uint32_t>(id + 1), IFOP_DELETE, &id, 0) != 0) abort();
  });
}

// The bits are static and outlive a call, which works because each round clears all that it set.
void BM_StdBitset(benchmark::State &st) {
  static std::bitset<kLinks> bits;
  static uint32_t in_use;
  time_rounds(st, [](world &) {
    for (int i = 0; i < kLinks; i++) {
      int id = -1;
      // The scan restarts at bit 0 for every id: with ids 0 to 4 taken it tests six bits to find
      // 5, and a whole round tests 1 + 2 + ... + 16 = 136.
      for (int b = 0; b < kLinks; b++)
        if (!bits.test(static_cast<size_t>(b))) {
          id = b;
          break;
        }
      if (id != i) abort();
      bits.set(static_cast<size_t>(id));
      in_use++;
      // Makes the compiler produce the updated bits at each step rather than fold the round into
      // its known end state.
      benchmark::DoNotOptimize(bits);
    }
    for (int id = 0; id < kLinks; id++) {
      bits.reset(static_cast<size_t>(id));
      in_use--;
    }
    benchmark::DoNotOptimize(in_use);
  });
}

constexpr int kFrames = 1000;

// Both inputs use up their packets, so every iteration makes n new ones before the clock starts.
// An item here is one packet.
template <typename F>
void time_inputs(benchmark::State &st, F input) {
  world &w = setup();
  // 0x0021 is the PPP protocol number for IPv4, and 0x45 begins an IPv4 header: version 4, five
  // 32-bit words. The rest of the 64 bytes is zero.
  std::vector<uint8_t> frame = {0x00, 0x21, 0x45};
  frame.resize(64, 0);
  const size_t n = bench::scaled(kFrames);
  for (auto _ : st) {
    std::vector<struct mbuf *> ms;
    for (size_t i = 0; i < n; i++)
      ms.push_back(m_devget(frame.data(), static_cast<int>(frame.size()), 0, w.unit.ifl_index, nullptr));
    auto t0 = std::chrono::steady_clock::now();
    for (struct mbuf *m : ms) input(w, m);
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * n));
}

void BM_MlInput(benchmark::State &st) {
  time_inputs(st, [](world &w, struct mbuf *m) {
    if (ml_input(&w.dev, &w.unit, m) != 0) abort();
  });
}

void BM_StripInput(benchmark::State &st) {
  // A positive count trims from the front, so the packet then begins at the 0x45 byte. The wrapper
  // is called by its own name, and it frees the packet.
  time_inputs(st, [](world &, struct mbuf *m) {
    m_adj(m, 2);
    __wrap_ip_recv_input(m);
  });
}

}  // namespace

// Manual time makes the library use the value given to SetIterationTime, which leaves the packet
// making out of the result.
BENCHMARK(BM_MlInput)->Name("ml_input_ipv4/kernel")->UseManualTime();
BENCHMARK(BM_StripInput)->Name("ml_input_ipv4/strip_and_input")->UseManualTime();
BENCHMARK(BM_Bitstring)->Name("link_id_alloc_16/kernel")->UseManualTime();
BENCHMARK(BM_StdBitset)->Name("link_id_alloc_16/std_bitset")->UseManualTime();

HALVERN_BENCH_MAIN()
