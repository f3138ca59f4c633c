// SYN-cache lookups beside a plain baseline in the same run: 15,000
// half-open connections made by SYNs to one listener of the started family
// (their SYN-ACKs go to a next hop that discards them), found again by
// their connection key through syncache_lookup, beside a
// std::unordered_map from the same keys to the same entries. The cache
// keeps its 512 buckets; its bucket limit is raised so that all 15,000
// stay (the default 30 would evict the fullest buckets' oldest). Both are
// timed by the wall clock around the lookups alone; the keys asked are
// fixed before timing.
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
#include "netinet/tcp.h"
#include "netinet/tcp_syncache.h"
#include "netinet/tcp_var.h"
#include "sys/domain.h"
#include "sys/endian.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"

extern char *kern_envp;

namespace {

constexpr size_t kEntries = 15000;
constexpr int kLookups = 1000;
constexpr uint16_t kListenPort = 80;

struct key_hash {
  size_t operator()(const tcp_connkey &k) const {
    uint32_t fa;
    memcpy(&fa, k.faddr + 12, 4);
    return static_cast<size_t>((uint64_t{fa} << 32 | uint32_t{k.fport} << 16 | k.lport) * 0x9E3779B97F4A7C15ull);
  }
};
struct key_eq {
  bool operator()(const tcp_connkey &a, const tcp_connkey &b) const {
    return a.fport == b.fport && a.lport == b.lport && a.rtb_id == b.rtb_id && memcmp(a.faddr, b.faddr, 16) == 0 &&
           memcmp(a.laddr, b.laddr, 16) == 0;
  }
};
using plain_map = std::unordered_map<tcp_connkey, const syncache *, key_hash, key_eq>;

int discard_output(rnh_t *, struct mbuf *m, int) {
  m_freem(m);
  return 0;
}

struct world {
  socket so{};
  protosw sw{};
  domain dom{};
  std::vector<tcp_connkey> keys, asks;
  plain_map plain;

  world() {
    static char env[] = "net.inet.tcp.syncache.bucketlimit=64\0";
    kern_envp = env;
    mbuf_zones_start();
    inet_start();
    dom.dom_family = AF_INET;
    sw.pr_protocol = 6;
    sw.pr_domain = &dom;
    so.so_type = SOCK_STREAM;
    so.so_proto = &sw;
    so.so_lrid = SO_LRID_NONE;
    so.so_options = SO_ACCEPTCONN;
    so.so_count = 1;
    mtx_init(SOCK_MTX(&so), "so_rcv", nullptr, MTX_DEF);
    if (in_pcballoc(&so, &tcbinfo, "tcpinp") != 0) std::abort();
    auto *inp = static_cast<inpcb *>(so.so_pcb);
    inp->version |= PCBV_IPV4;
    inp->local_addr.ipa_v4.s_addr = htonl(0x0a000001);
    inp->local_port = htons(kListenPort);
    if (tcp_newtcpcb(inp) == nullptr) std::abort();
    rnh_t *nh = rnh_alloc2(sizeof(struct rnh), 0, 1);
    nh->rnh_type = RNH_UNICAST;
    nh->rnh_output = discard_output;
    const uint8_t net[4] = {192, 168, 0, 0};
    if (rt_add(rt_table_get(2, 0), 16, net, 0, RTT_USER, 0, 0, nh, nullptr) == nullptr) std::abort();

    uint32_t x = 0x2545F491u;
    auto next = [&] {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      return x;
    };
    size_t n = bench::scaled(kEntries);
    mtx_guard g(&tcbinfo.mtx);
    while (keys.size() < n) {
      tcp_connkey k{};
      uint32_t fa = htonl(0xc0a80000u | (next() & 0xffffu)), la = inp->local_addr.ipa_v4.s_addr;
      memcpy(k.faddr + 12, &fa, 4);
      memcpy(k.laddr + 12, &la, 4);
      k.fport = htons(static_cast<uint16_t>(1024 + next() % 60000));
      k.lport = inp->local_port;
      if (plain.count(k) != 0) continue;
      tcpopt to{};
      tcphdr th{};
      th.th_seq = next();
      th.th_flags = TH_SYN;
      struct socket *sop = &so;
      struct mbuf *m = m_gethead(M_WAITOK, MT_DATA);
      m->m_len = m->m_pkthdr.len = 40;
      if (syncache_add(&k, &to, &th, &sop, m, 20, 40) != 1) std::abort();
      struct syncache_head *sch;
      const syncache *sc = syncache_lookup(&k, &sch);
      if (sc == nullptr) std::abort();
      keys.push_back(k);
      plain[k] = sc;
    }
    for (int i = 0; i < kLookups; i++) asks.push_back(keys[(static_cast<size_t>(i) * 7919) % keys.size()]);
  }
};

world &the_world() {
  static world w;
  return w;
}

// Times one pass of lookups over the asked keys; each must be found.
template <class F>
void timed(benchmark::State &st, F find) {
  world &w = the_world();
  for (auto _ : st) {
    size_t found = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (const tcp_connkey &k : w.asks) found += find(w, k);
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (found != w.asks.size()) st.SkipWithError("not found");
  }
}

void BM_Kernel(benchmark::State &st) {
  timed(st, [](world &, const tcp_connkey &k) {
    struct syncache_head *sch;
    return syncache_lookup(&k, &sch) != nullptr;
  });
}

void BM_Map(benchmark::State &st) {
  timed(st, [](world &w, const tcp_connkey &k) { return w.plain.find(k) != w.plain.end(); });
}

}  // namespace

BENCHMARK(BM_Kernel)->Name("syncache_lookup_15k/kernel")->UseManualTime();
BENCHMARK(BM_Map)->Name("syncache_lookup_15k/std_unordered_map")->UseManualTime();

HALVERN_BENCH_MAIN()
