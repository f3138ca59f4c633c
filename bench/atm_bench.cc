// The ATM VC tree beside the standard maps, and ATM input beside a plain
// baseline, in the same run.
//
// atm_vpci_find over 4096 VCs of one device (cookies spread over 16 VPIs),
// every lookup of a shuffled sequence of cookies that all exist, beside
// std::map and std::unordered_map from cookie to node; timed by the wall
// clock around the lookups alone.
//
// ATM input of a 1,000-byte IPv4 datagram in a routed LLC/SNAP frame behind
// the 8-byte channel prefix, from the device to IPv4 input (the VC found,
// the unit counted, the headers stripped), beside a baseline that strips
// the 16 bytes with m_adj and calls the same input, which frees the packet.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "inet_start.h"
#include "libkern/itable.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_atm.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "netinet/ip_recv.h"
#include "sys/mbuf.h"

extern "C" void __wrap_ip_recv_input(struct mbuf *m) { m_freem(m); }
extern "C" void __wrap_rts_ifvc_ifstate_attach(struct ifvc *) {}

namespace {

constexpr int kVcs = 4096;

int capable(ifd_t *, int) { return 0; }
const struct atm_ifd_ops kOps = {.capable = capable};

struct world {
  ifd_t ifd{};
  struct aifd aifd{};
  ifl_t ifl{};
  iff_t iff{};
  uint8_t stats[IFD_STATS_SIZE]{};
  std::vector<uint32_t> cookies;
  world() {
    mbuf_zones_start();
    inet_start();
    strncpy(ifd.ifd_name, "at-0/0/0", IFD_NAMELEN);
    ifd.ifd_atm_ops = &kOps;
    aifd.aifd_hdrlen = 8;
    ifd.ifd_kind_words[0] = reinterpret_cast<uintptr_t>(&aifd);
    ifd_add(&ifd);
    ifl.ifl_index = 91;
    ifl.ifl_encap = 2;
    ifl.ifl_stats = stats;
    ifl_add(&ifd, &ifl);
    (void)itable32_insert(iftable[0], &ifl, &ifl.ifl_index);
    iff.iff_af = 2;
    iff.iff_ifl = &ifl;
    ifl.ifl_iffs = &iff;
    (void)itable32_insert(iftable[2], &iff, &ifl.ifl_index);
    for (int i = 0; i < kVcs; i++) {
      uint32_t vpci = static_cast<uint32_t>(i % 16) << 16 | static_cast<uint32_t>(32 + i / 16);
      struct ifvc *vc = nullptr;
      uint8_t cookie[4];
      if (atm_vpci_add(&ifl, &vc, vpci, cookie, nullptr, 0) != 0) abort();
      cookies.push_back(atm_cookie_word(cookie));
    }
  }
};
world &w() {
  static world x;
  return x;
}

std::vector<uint32_t> order() {
  std::vector<uint32_t> c = w().cookies;
  std::mt19937 rng(7);
  std::shuffle(c.begin(), c.end(), rng);
  return c;
}

template <typename F>
void timed(benchmark::State &st, F &&lookup_all) {
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    lookup_all();
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * kVcs);
}

void BM_Find(benchmark::State &st) {
  std::vector<uint32_t> c = order();
  timed(st, [&] {
    for (uint32_t k : c) {
      struct vpci_node *vn = nullptr;
      benchmark::DoNotOptimize(atm_vpci_find(&w().ifd, k, nullptr, &vn, 1));
      benchmark::DoNotOptimize(vn);
    }
  });
}

template <typename M>
void BM_Map(benchmark::State &st) {
  std::vector<uint32_t> c = order();
  M m;
  for (uint32_t k : w().cookies) {
    struct vpci_node *vn = nullptr;
    (void)atm_vpci_find(&w().ifd, k, nullptr, &vn, 1);
    m[k] = vn;
  }
  timed(st, [&] {
    for (uint32_t k : c) {
      auto it = m.find(k);
      benchmark::DoNotOptimize(it->second);
    }
  });
}

std::vector<uint8_t> frame() {
  std::vector<uint8_t> f(8, 0);
  uint32_t cookie = w().cookies[100];
  f[0] = static_cast<uint8_t>(cookie >> 24);
  f[1] = static_cast<uint8_t>(cookie >> 16);
  f[2] = static_cast<uint8_t>(cookie >> 8);
  f[3] = static_cast<uint8_t>(cookie);
  const uint8_t snap[8] = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
  f.insert(f.end(), snap, snap + 8);
  std::vector<uint8_t> d(1000, 0x5a);
  d[0] = 0x45;
  f.insert(f.end(), d.begin(), d.end());
  return f;
}

void BM_InputKernel(benchmark::State &st) {
  std::vector<uint8_t> f = frame();
  for (auto _ : st) {
    struct mbuf *m = m_devget(f.data(), static_cast<int>(f.size()), 0, 0, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    int e = atm_input(&w().ifd, m);
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (e != 0) st.SkipWithError("not received");
  }
}

void BM_InputStrip(benchmark::State &st) {
  std::vector<uint8_t> f = frame();
  for (auto _ : st) {
    struct mbuf *m = m_devget(f.data(), static_cast<int>(f.size()), 0, 0, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    m_adj(m, 16);
    ip_recv_input(m);
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

}  // namespace

BENCHMARK(BM_Find)->Name("atm_vpci_find_4096/kernel")->UseManualTime();
BENCHMARK(BM_Map<std::map<uint32_t, struct vpci_node *>>)->Name("atm_vpci_find_4096/std_map")->UseManualTime();
BENCHMARK(BM_Map<std::unordered_map<uint32_t, struct vpci_node *>>)
    ->Name("atm_vpci_find_4096/std_unordered_map")
    ->UseManualTime();
BENCHMARK(BM_InputKernel)->Name("atm_input_1000/kernel")->UseManualTime();
BENCHMARK(BM_InputStrip)->Name("atm_input_1000/strip16")->UseManualTime();

HALVERN_BENCH_MAIN()
