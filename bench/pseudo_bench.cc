// The pseudo-interfaces' input paths beside a baseline in the same run:
// lsi_input over 10,000 lsi units of 10 logical routers (the label tree's
// lookup of {router, label}, the unit's checks and counts, the IPv4
// hand-off) against a std::map keyed by (router, label) followed by the
// same label removal and the same IPv4 input. Both are timed by the wall
// clock around the input alone: making the packets stays outside. Also the
// logical-tunnel header in front of an Ethernet header, built for each
// packet by lt_ifl_l2hdr_compute, beside a memcpy of the same 18 bytes
// prepared once.
#include <chrono>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "inet_start.h"
#include "kernel_locks.h"
#include "libkern/itable.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_lsi.h"
#include "net/if_lt.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "sys/mbuf.h"
#include "sys/socket.h"

extern "C" void __wrap_ip_recv_input(struct mbuf *m) { m_freem(m); }

namespace {

constexpr uint32_t kUnits = 10000, kRouters = 10;

struct world {
  ifd_t core_dev;
  ifl_t core[kRouters];
  std::vector<iff_t> inet;
  std::vector<std::pair<uint8_t, uint32_t>> keys;
  std::map<std::pair<uint8_t, uint32_t>, ifl_t *> map;
};

world &setup() {
  static world *w = [] {
    mbuf_zones_start();
    inet_start();
    static_locks_start();
    auto *x = new world{};
    if (lsi_attach() != 0) abort();
    for (uint32_t r = 0; r < kRouters; r++) {
      x->core[r].ifl_dev = &x->core_dev;
      x->core[r].ifl_lrid = static_cast<uint8_t>(r);
      x->core[r].ifl_index = 16000 + r;
      if (itable32_insert(iftable[0], &x->core[r], &x->core[r].ifl_index) != 0) abort();
    }
    x->inet.resize(kUnits);
    for (uint32_t i = 0; i < kUnits; i++) {
      const uint8_t lrid = static_cast<uint8_t>(i % kRouters);
      const uint32_t label = LSI_LABEL_MIN + i / kRouters;
      iflconfig_req r{};
      r.ilr_subunit = i;
      r.ilr_lrid = lrid;
      r.ilr_channel = label;
      r.ilr_index = 1000 + i;
      ifl_t *u = nullptr;
      if (lsi_iflconfig(&lsi_device, nullptr, IFOP_ADD, &r, &u) != 0) abort();
      x->inet[i].iff_af = AF_INET;
      x->inet[i].iff_ifl = u;
      u->ifl_iffs = &x->inet[i];
      x->keys.emplace_back(lrid, label);
      x->map[{lrid, label}] = u;
    }
    return x;
  }();
  return *w;
}

// IPv4 packets behind one bottom-of-stack label, for every unit in a
// scattered order, each received on its router's core unit.
struct packet {
  std::vector<uint8_t> b;
  uint32_t rcvif;
};
std::vector<packet> packets(const world &w) {
  std::vector<packet> p;
  for (size_t i = 0; i < w.keys.size(); i++) {
    const auto &k = w.keys[(i * 3889) % w.keys.size()];
    std::vector<uint8_t> b = {static_cast<uint8_t>(k.second >> 12), static_cast<uint8_t>(k.second >> 4),
                              static_cast<uint8_t>((k.second & 0xf) << 4 | 1), 64};
    b.resize(64, 0x45);
    p.push_back({b, w.core[k.first].ifl_index});
  }
  return p;
}

template <typename F>
void time_inputs(benchmark::State &st, F input) {
  world &w = setup();
  const auto p = packets(w);
  const size_t n = bench::scaled(p.size());
  // The packets are made a batch at a time: the mbuf zone holds fewer
  // buffers than there are units.
  constexpr size_t kBatch = 512;
  std::vector<struct mbuf *> ms;
  ms.reserve(kBatch);
  for (auto _ : st) {
    double seconds = 0;
    for (size_t from = 0; from < n; from += kBatch) {
      ms.clear();
      for (size_t i = from; i < n && i < from + kBatch; i++) {
        struct mbuf *m = m_devget(p[i].b.data(), static_cast<int>(p[i].b.size()), 0, p[i].rcvif, nullptr);
        if (m == nullptr) abort();
        ms.push_back(m);
      }
      auto t0 = std::chrono::steady_clock::now();
      for (struct mbuf *m : ms) input(w, m);
      auto t1 = std::chrono::steady_clock::now();
      seconds += std::chrono::duration<double>(t1 - t0).count();
    }
    st.SetIterationTime(seconds);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * n));
}

void BM_LsiInput(benchmark::State &st) {
  time_inputs(st, [](world &, struct mbuf *m) { lsi_input(m); });
}

// The same steps with the map in place of the label tree.
void BM_MapInput(benchmark::State &st) {
  time_inputs(st, [](world &w, struct mbuf *m) {
    const uint8_t *p = mtod(m, const uint8_t *);
    const uint32_t label = static_cast<uint32_t>(p[0]) << 12 | static_cast<uint32_t>(p[1]) << 4 | p[2] >> 4;
    m_adj(m, 4);
    ifl_t *rcv = ifl_lookup_index(m->m_pkthdr.rcvif);
    auto it = w.map.find({rcv->ifl_lrid, label});
    if (it == w.map.end() || (it->second->ifl_status & 0xb) != 0) abort();
    ifl_t *u = it->second;
    m->m_pkthdr.rcvif = u->ifl_index;
    const uint32_t len = static_cast<uint32_t>(m->m_pkthdr.len);
    if (iff_find(u, AF_INET) == nullptr) abort();
    __wrap_ip_recv_input(m);
    uint64_t v;
    memcpy(&v, u->ifl_stats + IFSTAT_IBYTES, 8);
    v += len;
    memcpy(u->ifl_stats + IFSTAT_IBYTES, &v, 8);
    memcpy(&v, u->ifl_stats + IFSTAT_IPACKETS, 8);
    v += 1;
    memcpy(u->ifl_stats + IFSTAT_IPACKETS, &v, 8);
  });
}

// A unit of an lt device paired with a tagged Ethernet peer.
struct lt_world {
  ifd_t dev;
  struct lt_ifl unit;
  uint8_t eth[14];
  uint8_t prepared[LT_PREFIX_LEN + 14];
};

lt_world &lt_setup() {
  static lt_world *w = [] {
    auto *x = new lt_world{};
    if (lt_ifd_attach(&x->dev, 0) != 0) abort();
    ifl_t *l = &x->unit.lt_tu.tu_ifl;
    l->ifl_dev = &x->dev;
    l->ifl_link_type = LT_LINK_TYPE;
    l->ifl_kflags = IFLK_TUNNEL;
    l->ifl_encap = 14;
    x->unit.lt_peer_encap = 46;
    x->unit.lt_tu.tu_tun.tun_encaps_cookie = 0x0412;
    for (unsigned i = 0; i < sizeof x->eth; i++) x->eth[i] = static_cast<uint8_t>(i * 7);
    if (lt_ifl_l2hdr_compute(l, nullptr, x->eth, sizeof x->eth, x->prepared) != sizeof x->prepared) abort();
    return x;
  }();
  return *w;
}

constexpr size_t kHeaders = 100000;

template <typename F>
void time_headers(benchmark::State &st, F build) {
  lt_world &w = lt_setup();
  const size_t n = bench::scaled(kHeaders);
  std::vector<uint8_t> out(n * sizeof w.prepared);
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < n; i++) build(w, out.data() + i * sizeof w.prepared);
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(out.data());
    if (memcmp(out.data() + (n - 1) * sizeof w.prepared, w.prepared, sizeof w.prepared) != 0) abort();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * n));
}

void BM_LtHeader(benchmark::State &st) {
  time_headers(st, [](lt_world &w, uint8_t *o) {
    (void)lt_ifl_l2hdr_compute(&w.unit.lt_tu.tu_ifl, nullptr, w.eth, sizeof w.eth, o);
  });
}

void BM_LtMemcpy(benchmark::State &st) {
  time_headers(st, [](lt_world &w, uint8_t *o) {
    memcpy(o, w.prepared, sizeof w.prepared);
    benchmark::ClobberMemory();
  });
}

}  // namespace

BENCHMARK(BM_LtHeader)->Name("lt_ifl_l2hdr_compute/kernel")->UseManualTime();
BENCHMARK(BM_LtMemcpy)->Name("lt_ifl_l2hdr_compute/memcpy")->UseManualTime();
BENCHMARK(BM_LsiInput)->Name("lsi_input_10000_units/kernel")->UseManualTime();
BENCHMARK(BM_MapInput)->Name("lsi_input_10000_units/std_map")->UseManualTime();

HALVERN_BENCH_MAIN()
