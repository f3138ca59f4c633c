// Frame-relay input over 1,000 DLCIs of one device beside a baseline in
// the same run: fr_input (the DLCI tree's lookup, the unit's checks and
// counts, the NLPID dispatch) against a std::unordered_map lookup of the
// same key followed by the same header removal and the same IPv4 input.
// Both are timed by the wall clock around the input alone: making the
// packets stays outside.
#include <chrono>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "inet_start.h"
#include "kernel_locks.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_fr.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "sys/mbuf.h"

extern "C" void __wrap_ip_recv_input(struct mbuf *m) { m_freem(m); }
extern "C" void __wrap_rts_ifvc_ifstate_attach(struct ifvc *) {}

namespace {

constexpr int kDlcis = 1000;

struct world {
  ifd_t dev;
  ifl_t unit;
  iff_t inet;
  alignas(8) uint8_t stats[64];
  std::vector<uint32_t> words;
  std::unordered_map<uint32_t, ifl_t *> map;
};

world &setup() {
  static world *w = [] {
    mbuf_zones_start();
    inet_start();
    static_locks_start();
    auto *x = new world{};
    strcpy(x->dev.ifd_name, "so-0/0/0");
    x->dev.ifd_mtu = 9000;
    x->unit.ifl_stats = x->stats;
    ifl_add(&x->dev, &x->unit);
    x->inet.iff_af = IF_AF_INET;
    x->inet.iff_ifl = &x->unit;
    x->unit.ifl_iffs = &x->inet;
    for (uint32_t d = 16; d < 16 + kDlcis; d++) {
      const uint8_t o1 = static_cast<uint8_t>((d >> 4) << 2), o2 = static_cast<uint8_t>((d & 0xf) << 4 | 1);
      const uint32_t w = static_cast<uint32_t>(o1) | static_cast<uint32_t>(o2) << 8;
      struct ifvc *vc;
      if (fr_dlci_add(&x->unit, &vc, w, nullptr, nullptr) != 0) abort();
      x->words.push_back(w);
      x->map[fr_dlci_key(w)] = &x->unit;
    }
    return x;
  }();
  return *w;
}

// Frames for every DLCI in a scattered order.
std::vector<std::vector<uint8_t>> frames(const world &w) {
  std::vector<std::vector<uint8_t>> f;
  for (size_t i = 0; i < w.words.size(); i++) {
    const uint32_t word = w.words[(i * 389) % w.words.size()];
    std::vector<uint8_t> b = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), 0x03, 0xcc};
    b.resize(64, 0x45);
    f.push_back(b);
  }
  return f;
}

template <typename F>
void time_inputs(benchmark::State &st, F input) {
  world &w = setup();
  const auto f = frames(w);
  const size_t n = bench::scaled(f.size());
  for (auto _ : st) {
    std::vector<struct mbuf *> ms;
    for (size_t i = 0; i < n; i++) ms.push_back(m_devget(f[i].data(), static_cast<int>(f[i].size()), 0, 0, nullptr));
    auto t0 = std::chrono::steady_clock::now();
    for (struct mbuf *m : ms) input(w, m);
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * n));
}

void BM_FrInput(benchmark::State &st) {
  time_inputs(st, [](world &w, struct mbuf *m) {
    if (fr_input(&w.dev, m) != 0) abort();
  });
}

void BM_MapInput(benchmark::State &st) {
  time_inputs(st, [](world &w, struct mbuf *m) {
    uint32_t word;
    memcpy(&word, mtod(m, uint8_t *), 4);
    auto it = w.map.find(fr_dlci_key(word));
    if (it == w.map.end()) abort();
    m_adj(m, 4);
    __wrap_ip_recv_input(m);
  });
}

}  // namespace

BENCHMARK(BM_FrInput)->Name("fr_input_1000_dlcis/kernel")->UseManualTime();
BENCHMARK(BM_MapInput)->Name("fr_input_1000_dlcis/unordered_map")->UseManualTime();

HALVERN_BENCH_MAIN()
