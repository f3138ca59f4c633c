// IPv6 receive and drain per packet, 64 and 1500 bytes: batches through
// ip6_recv_input with direct dispatch (header checks, the lookup key, the
// lookup, the queue, the drain and the next hop's output, which frees),
// beside a baseline that checks the header's version, lengths and hop
// limit and calls the same next hop. Packets are made outside the timing.
#include <chrono>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "inet_start.h"
#include "route/route_start.h"
#include "libkern/itable.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_var.h"
#include "net/netisr.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet6/in6.h"
#include "netinet6/ip6_recv.h"
#include "netinet6/ip6_var.h"
#include "sys/mbuf.h"

namespace {

constexpr uint32_t kUnit = 9106;
constexpr int kBatch = 256;
uint64_t g_out;
rnh_t *g_nh;

int discard(rnh_t *, struct mbuf *m, int) {
  g_out++;
  m_freem(m);
  return 0;
}

// A unit of the default table and a route from 2001:db8::/32 to a next
// hop that discards, with direct dispatch.
void start() {
  static bool done = [] {
    mbuf_zones_start();
    route_layer_start(true);
    inet_start();
    static ifd_t dev;
    static ifl_t unit;
    static iff_t fam;
    unit.ifl_index = kUnit;
    unit.ifl_dev = &dev;
    uint32_t index = kUnit;
    (void)itable32_insert(iftable[0], &unit, &index);
    fam.iff_af = AF_INET6_CODE;
    fam.iff_ifl = &unit;
    unit.ifl_iffs = &fam;
    (void)itable32_insert(iftable[AF_INET6_CODE], &fam, &index);
    g_nh = rnh_alloc2(sizeof(struct rnh), 0, 1);
    g_nh->rnh_output = discard;
    g_nh->rnh_type = RNH_DISCARD;
    const uint8_t dst[16] = {0x20, 0x01, 0x0d, 0xb8};
    (void)rt_add(rt_table_get(AF_INET6_CODE, 0), 32, dst, 0, RTT_USER, 0, 0, g_nh, nullptr);
    netisr_direct = 1;
    netisrs[NETISR_IPV6].ni_flags |= NETISR_MPSAFE;
    return true;
  }();
  (void)done;
}

std::vector<uint8_t> packet(size_t len) {
  std::vector<uint8_t> p(len, 0x5a);
  p[0] = 0x60;
  p[1] = p[2] = p[3] = 0;
  p[4] = static_cast<uint8_t>((len - 40) >> 8);
  p[5] = static_cast<uint8_t>(len - 40);
  p[6] = 17;
  p[7] = 64;
  const uint8_t src[16] = {0x20, 0x01, 0x0d, 0xb9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint8_t dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  memcpy(p.data() + 8, src, 16);
  memcpy(p.data() + 24, dst, 16);
  return p;
}

void batch(const std::vector<uint8_t> &p, struct mbuf **out) {
  for (int i = 0; i < kBatch; i++) {
    struct mbuf *m = p.size() > MHDRLEN ? m_getclust(M_NOWAIT, MT_DATA, M_PKTHDR) : m_gethead(M_NOWAIT, MT_DATA);
    memcpy(m->m_data, p.data(), p.size());
    m->m_len = m->m_pkthdr.len = static_cast<int32_t>(p.size());
    m->m_pkthdr.rcvif = kUnit;
    out[i] = m;
  }
}

void BM_Kernel(benchmark::State &st) {
  start();
  std::vector<uint8_t> p = packet(static_cast<size_t>(st.range(0)));
  uint64_t before = g_out;
  for (auto _ : st) {
    struct mbuf *in[kBatch];
    batch(p, in);
    auto t0 = std::chrono::steady_clock::now();
    for (struct mbuf *m : in) ip6_recv_input(m);
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  if (g_out - before != static_cast<uint64_t>(st.iterations()) * kBatch) st.SkipWithError("packets refused");
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * kBatch);
}

void BM_Check(benchmark::State &st) {
  start();
  std::vector<uint8_t> p = packet(static_cast<size_t>(st.range(0)));
  uint64_t before = g_out;
  for (auto _ : st) {
    struct mbuf *in[kBatch];
    batch(p, in);
    auto t0 = std::chrono::steady_clock::now();
    for (struct mbuf *m : in) {
      const uint8_t *h = mtod(m, const uint8_t *);
      uint32_t plen = static_cast<uint32_t>(h[4]) << 8 | h[5];
      if ((h[0] >> 4) != 6 || plen + 40 > static_cast<uint32_t>(m->m_pkthdr.len) || h[7] == 0) {
        m_freem(m);
        continue;
      }
      (void)g_nh->rnh_output(g_nh, m, 1);
    }
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  if (g_out - before != static_cast<uint64_t>(st.iterations()) * kBatch) st.SkipWithError("packets refused");
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * kBatch);
}

}  // namespace

BENCHMARK(BM_Kernel)->Name("recv_drain_64/kernel")->Arg(64)->UseManualTime();
BENCHMARK(BM_Check)->Name("recv_drain_64/header_check")->Arg(64)->UseManualTime();
BENCHMARK(BM_Kernel)->Name("recv_drain_1500/kernel")->Arg(1500)->UseManualTime();
BENCHMARK(BM_Check)->Name("recv_drain_1500/header_check")->Arg(1500)->UseManualTime();

HALVERN_BENCH_MAIN()
