// The IPv6 neighbour cache beside plain baselines in the same run:
// nd6_output on a reachable neighbour of an Ethernet unit's IPv6 family,
// whose link output puts the neighbour's 14-byte header in front and hands
// the packet to a device that frees it, beside the same prepend with
// memcpy and the same device output; and a timer pass over 10,000 dynamic
// entries none of which has expired, beside a walk of a plain list
// comparing the same expiry. Both are timed by the wall clock around the
// measured loop alone.
#include <chrono>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_var.h"
#include "netinet6/in6_ether.h"
#include "netinet6/nd6.h"
#include "sys/callout.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"

namespace {

constexpr int kPackets = 1000;
const uint8_t kHeader[14] = {0x02, 0, 0, 0, 0, 0x0a, 0x02, 0, 0, 0, 0, 0x01, 0x86, 0xdd};

int free_output(ifd_t *, struct mbuf *m) {
  m_freem(m);
  return 0;
}

// An up Ethernet device, its unit and the unit's IPv6 family record.
struct ether_unit {
  ifd_t dev{};
  ifl_t unit{};
  iff_t fam{};
  ether_unit() {
    dev.ifd_mtu = 1514;
    dev.ifd_ops.output = free_output;
    unit.ifl_dev = &dev;
    fam.iff_ifl = &unit;
    fam.iff_mtu = 1500;
    fam.iff_af = IF_AF_INET6;
    fam.iff_procs = &in6_ether_linkprocs;
  }
};

struct mbuf *datagram() {
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  m->m_data += 32;
  m->m_len = m->m_pkthdr.len = 64;
  memset(mtod(m, uint8_t *), 0x60, 64);
  return m;
}

void start() {
  static bool started;
  if (started) return;
  started = true;
  mbuf_zones_start();
  // The timer re-arms itself: the callout wheel needs room for it.
  if (ncallout == 0) ncallout = 64;
}

void BM_Nd6Output(benchmark::State &st) {
  start();
  static ether_unit eu;
  std::vector<uint8_t> mem(sizeof(struct nd6nh) + 18, 0);
  auto *nd = reinterpret_cast<struct nd6nh *>(mem.data());
  nd->nd_rnh.rnh_iff = &eu.fam;
  nd->nd_rnh.rnh_type = RNH_UNICAST;
  nd->nd_rnh.rnh_output = in6_ether_output;
  nd->nd_state = ND6_LLINFO_REACHABLE;
  nd->nd_list = ND6_NOLIST;
  memcpy(nd->nd_l2hdr, kHeader, 14);
  nd->nd_l2len = 14;
  std::vector<struct mbuf *> ms(kPackets);
  for (auto _ : st) {
    for (auto &m : ms) m = datagram();
    auto t0 = std::chrono::steady_clock::now();
    for (struct mbuf *m : ms) (void)nd6_output(nullptr, &nd->nd_rnh, m, 0);
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

void BM_MemcpyPrepend(benchmark::State &st) {
  start();
  static ether_unit eu;
  std::vector<struct mbuf *> ms(kPackets);
  for (auto _ : st) {
    for (auto &m : ms) m = datagram();
    auto t0 = std::chrono::steady_clock::now();
    for (struct mbuf *m : ms) {
      m = m_prepend_room(m, 14, M_NOWAIT);
      memcpy(mtod(m, uint8_t *), kHeader, 14);
      (void)ifd_output(&eu.dev, m);
    }
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

constexpr size_t kEntries = 10000;

void BM_Nd6Timer(benchmark::State &st) {
  start();
  size_t n = bench::scaled(kEntries);
  size_t rec = (sizeof(struct nd6nh) + 14 + alignof(struct nd6nh) - 1) & ~(alignof(struct nd6nh) - 1);
  std::vector<uint8_t> mem(rec * n, 0);
  for (size_t i = 0; i < n; i++) {
    auto *nd = reinterpret_cast<struct nd6nh *>(mem.data() + i * rec);
    nd->nd_list = ND6_NOLIST;
    nd->nd_state = ND6_LLINFO_STALE;
    nd->nd_expire = 0xfffffff0u;
    nd6_list_insert(nd, 1);
  }
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    nd6_timer(nullptr);
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    untimeout(nd6_timer, nullptr, nd6_timer_handle);
  }
  for (size_t i = 0; i < n; i++) nd6_list_remove(reinterpret_cast<struct nd6nh *>(mem.data() + i * rec));
}

struct plain {
  plain *next;
  uint32_t expire;
};

void BM_PlainWalk(benchmark::State &st) {
  size_t n = bench::scaled(kEntries);
  std::vector<plain> es(n);
  for (size_t i = 0; i < n; i++) es[i] = {i + 1 < n ? &es[i + 1] : nullptr, 0xfffffff0u};
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    uint32_t now = uint32_t(time_uptime), due = 0;
    for (plain *p = &es[0]; p != nullptr; p = p->next)
      if (p->expire <= now) due++;
    benchmark::DoNotOptimize(due);
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

}  // namespace

BENCHMARK(BM_Nd6Output)->Name("nd6_output_1000/kernel")->UseManualTime();
BENCHMARK(BM_MemcpyPrepend)->Name("nd6_output_1000/memcpy_prepend")->UseManualTime();
BENCHMARK(BM_Nd6Timer)->Name("nd6_timer_10k/kernel")->UseManualTime();
BENCHMARK(BM_PlainWalk)->Name("nd6_timer_10k/plain_walk")->UseManualTime();

HALVERN_BENCH_MAIN()
