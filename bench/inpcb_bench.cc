// PCB lookups beside a plain baseline in the same run: 10,000 connected
// PCBs in a registry of 512 connection buckets, found by their four-tuple
// through in_pcblookup_hash, and 100 listeners bound to the wildcard
// address found through the wildcard fallback after the exact chain missed;
// beside a std::unordered_map keyed by the four-tuple, asked once for the
// exact tuple and, for the wildcard case, again with the foreign end and
// the local address cleared. Both are timed by the wall clock around the
// lookups alone; the tuples asked are fixed before timing.
//
// Then a 512-byte UDP datagram sent by udp_output from a connected socket
// to a next hop that discards it (headers, checksum, route lookup and the
// output path), beside memcpy of the 28 header bytes and the payload into
// a frame buffer. Both are timed around the send alone: making the packet
// stays outside.
#include <chrono>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "inet_start.h"
#include "mbuf/mbuf_zones.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet/in_pcb.h"
#include "netinet/udp_var.h"
#include "sys/domain.h"
#include "sys/endian.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"

namespace {

constexpr size_t kConns = 10000;
constexpr int kListeners = 100;
constexpr int kLookups = 1000;
constexpr uint16_t kListenBase = 2000;

struct tuple4 {
  uint32_t faddr, laddr;
  uint16_t fport, lport;
};

uint64_t key_of(const tuple4 &t) {
  return (uint64_t{t.faddr} << 32 | t.laddr) ^ (uint64_t{t.fport} << 16 | t.lport) * 0x9E3779B97F4A7C15ull;
}
struct tuple_hash {
  size_t operator()(const tuple4 &t) const { return static_cast<size_t>(key_of(t)); }
};
struct tuple_eq {
  bool operator()(const tuple4 &a, const tuple4 &b) const {
    return a.faddr == b.faddr && a.laddr == b.laddr && a.fport == b.fport && a.lport == b.lport;
  }
};
using plain_map = std::unordered_map<tuple4, const inpcb *, tuple_hash, tuple_eq>;

struct world {
  inpcbinfo info{};
  list_head<inpcb> head{};
  std::vector<inpcb> pcbs;
  std::vector<tuple4> conns, wild_asks;
  plain_map plain;

  void add(const tuple4 &t) {
    inpcb &p = pcbs.emplace_back();
    p.version = PCBV_IPV4;
    p.registry = &info;
    p.foreign_addr.ipa_v4.s_addr = t.faddr;
    p.local_addr.ipa_v4.s_addr = t.laddr;
    p.foreign_port = t.fport;
    p.local_port = t.lport;
    if (in_pcbinshash(&p) != 0) std::abort();
    plain[t] = &p;
  }

  world() {
    mbuf_zones_start();
    in_pcbinfo_init(&info, "bench", "benchpcb", &head, 512, 512);
    pcbs.reserve(kConns + kListeners);
    uint32_t x = 0x2545F491u;
    auto next = [&] {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      return x;
    };
    uint32_t local = htonl(0x0a000001);
    size_t n = bench::scaled(kConns);
    for (size_t i = 0; i < n; i++) {
      tuple4 t{htonl(0xc0a80000u | (next() & 0xffffu)), local, htons(static_cast<uint16_t>(1024 + next() % 60000)),
               htons(static_cast<uint16_t>(49160 + i % 16000))};
      if (plain.count(t) != 0) continue;
      conns.push_back(t);
      add(t);
    }
    for (int i = 0; i < kListeners; i++) add(tuple4{0, 0, 0, htons(static_cast<uint16_t>(kListenBase + i))});
    for (int i = 0; i < kLookups; i++)
      wild_asks.push_back(tuple4{htonl(0xac100000u | (next() & 0xffffu)), local,
                                 htons(static_cast<uint16_t>(1024 + next() % 60000)),
                                 htons(static_cast<uint16_t>(kListenBase + next() % kListeners))});
  }
};

world &the_world() {
  static world w;
  return w;
}

const std::vector<tuple4> &asks(world &w, bool wild) {
  if (wild) return w.wild_asks;
  static std::vector<tuple4> exact;
  if (exact.empty())
    for (int i = 0; i < kLookups; i++) exact.push_back(w.conns[(static_cast<size_t>(i) * 7919) % w.conns.size()]);
  return exact;
}

// Times one pass of lookups over the asked tuples; each must find a PCB.
template <class F>
void timed(benchmark::State &st, F find) {
  world &w = the_world();
  bool wild = st.range(0) != 0;
  const std::vector<tuple4> &q = asks(w, wild);
  for (auto _ : st) {
    size_t found = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (const tuple4 &t : q) found += find(w, t, wild);
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (found != q.size()) st.SkipWithError("not found");
  }
}

void BM_Kernel(benchmark::State &st) {
  timed(st, [](world &w, const tuple4 &t, bool wild) {
    return in_pcblookup_hash(&w.info, in_addr{t.faddr}, t.fport, in_addr{t.laddr}, t.lport, PCB_ANY_TABLE, wild) !=
           nullptr;
  });
}

void BM_Map(benchmark::State &st) {
  timed(st, [](world &w, const tuple4 &t, bool wild) {
    auto it = w.plain.find(t);
    if (it == w.plain.end() && wild) {
      it = w.plain.find(tuple4{0, t.laddr, 0, t.lport});
      if (it == w.plain.end()) it = w.plain.find(tuple4{0, 0, 0, t.lport});
    }
    return it != w.plain.end();
  });
}

constexpr int kPayload = 512;

int discard_output(rnh_t *, struct mbuf *m, int) {
  m_freem(m);
  return 0;
}

// A connected UDP PCB of the started family whose destination's route
// leads to the discarding next hop.
struct udp_world {
  socket so{};
  protosw sw{};
  domain dom{};
  inpcb *inp = nullptr;

  udp_world() {
    mbuf_zones_start();
    inet_start();
    dom.dom_family = AF_INET;
    sw.pr_protocol = 17;
    sw.pr_domain = &dom;
    so.so_type = SOCK_DGRAM;
    so.so_proto = &sw;
    so.so_lrid = SO_LRID_NONE;
    so.so_count = 1;
    mtx_init(SOCK_MTX(&so), "so_rcv", nullptr, MTX_DEF);
    if (in_pcballoc(&so, &udbinfo, "udpinp") != 0) std::abort();
    inp = static_cast<inpcb *>(so.so_pcb);
    inp->version |= PCBV_IPV4;
    inp->local_addr.ipa_v4.s_addr = htonl(0x0a000001);
    inp->local_port = htons(5000);
    inp->foreign_addr.ipa_v4.s_addr = htonl(0x0a090009);
    inp->foreign_port = htons(7);
    rnh_t *nh = rnh_alloc2(sizeof(struct rnh), 0, 1);
    nh->rnh_type = RNH_UNICAST;
    nh->rnh_output = discard_output;
    const uint8_t net[4] = {10, 9, 0, 0};
    if (rt_add(rt_table_get(2, 0), 16, net, 0, RTT_USER, 0, 0, nh, nullptr) == nullptr) std::abort();
  }
};

void BM_UdpKernel(benchmark::State &st) {
  static udp_world w;
  std::vector<uint8_t> payload(kPayload, 0x5a);
  for (auto _ : st) {
    struct mbuf *m = m_devget(payload.data(), kPayload, 0, 0, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    int e = udp_output(w.inp, m, nullptr, nullptr, nullptr);
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (e != 0) st.SkipWithError("not sent");
  }
}

void BM_UdpMemcpy(benchmark::State &st) {
  std::vector<uint8_t> payload(kPayload, 0x5a), frame(28 + kPayload);
  const uint8_t head[28] = {0x45, 0, 0x02, 0x1c, 0, 1, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 9, 0, 9,
                            0x13, 0x88, 0, 7, 0x02, 0x08, 0, 0};
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    memcpy(frame.data(), head, sizeof head);
    memcpy(frame.data() + sizeof head, payload.data(), payload.size());
    benchmark::DoNotOptimize(frame.data());
    benchmark::ClobberMemory();
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

}  // namespace

BENCHMARK(BM_UdpKernel)->Name("udp_output_512/kernel")->UseManualTime();
BENCHMARK(BM_UdpMemcpy)->Name("udp_output_512/memcpy")->UseManualTime();
BENCHMARK(BM_Kernel)->Name("pcb_lookup_exact_10k/kernel")->Arg(0)->UseManualTime();
BENCHMARK(BM_Map)->Name("pcb_lookup_exact_10k/std_unordered_map")->Arg(0)->UseManualTime();
BENCHMARK(BM_Kernel)->Name("pcb_lookup_wildcard_10k/kernel")->Arg(1)->UseManualTime();
BENCHMARK(BM_Map)->Name("pcb_lookup_wildcard_10k/std_unordered_map")->Arg(1)->UseManualTime();

HALVERN_BENCH_MAIN()
