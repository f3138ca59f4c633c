// IPv6 PCB lookups and the automatic port search beside plain baselines in
// the same run. First 10,000 connected IPv6 PCBs in a registry of 512
// connection buckets, found by their four-tuple through in6_pcblookup_hash,
// beside a std::unordered_map keyed by the same tuples; both timed by the
// wall clock around the lookups alone, the tuples asked fixed before.
//
// Then in6_pcbsetport over a range of 1,000 ports of which 900 are bound,
// beside a linear scan of a bitmap of the taken ports from the same random
// start; both timed around the search alone (unbinding the found port
// stays outside).
#include <chrono>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "mbuf/mbuf_zones.h"
#include "netinet/in_pcb.h"
#include "netinet6/in6_pcb.h"
#include "sys/domain.h"
#include "sys/endian.h"
#include "sys/libkern.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/ucred.h"

namespace {

constexpr size_t kConns = 10000;
constexpr int kLookups = 1000;

// Ports are kept in network byte order, as the PCBs hold them, so one tuple serves both lookups
// unconverted.
struct tuple6 {
  uint8_t faddr[16], laddr[16];
  uint16_t fport, lport;
  bool operator==(const tuple6 &o) const {
    return memcmp(faddr, o.faddr, 16) == 0 && memcmp(laddr, o.laddr, 16) == 0 && fport == o.fport &&
           lport == o.lport;
  }
};
struct tuple_hash {
  // Folds in the bytes of the same four fields that operator== compares, so equal tuples hash
  // alike.
  size_t operator()(const tuple6 &t) const {
    uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&h](const uint8_t *p, size_t n) {
      for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ull;
    };
    mix(t.faddr, 16);
    mix(t.laddr, 16);
    mix(reinterpret_cast<const uint8_t *>(&t.fport), 2);
    mix(reinterpret_cast<const uint8_t *>(&t.lport), 2);
    return static_cast<size_t>(h);
  }
};

// Advances the caller's state in place and returns it. The state must start non-zero, since zero
// would map to zero forever; the fixed seeds used here make each run draw the same values.
uint32_t xorshift(uint32_t &x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// The same connections held twice, in the kernel registry and in a plain map, plus the fixed list
// of tuples to ask for.
struct lookup_world {
  inpcbinfo info{};
  list_head<inpcb> head{};
  std::vector<inpcb> pcbs;
  std::vector<tuple6> asks;
  std::unordered_map<tuple6, const inpcb *, tuple_hash> plain;

  lookup_world() {
    mbuf_zones_start();
    in_pcbinfo_init(&info, "bench6", "bench6pcb", &head, 512, 512);
    // The registry and the map both keep pointers into pcbs, so the vector must not reallocate
    // while it is filled. The reserve ensures that as long as n does not exceed kConns.
    pcbs.reserve(kConns);
    uint32_t x = 0x2545F491u;
    const uint8_t local[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    std::vector<tuple6> conns;
    size_t n = bench::scaled(kConns);
    for (size_t i = 0; i < n; i++) {
      tuple6 t{};
      const uint8_t peer[16] = {0x20, 0x01, 0x0d, 0xb8, 0xff, 0, 0, 0, 0, 0, 0, 0};
      memcpy(t.faddr, peer, 16);
      uint32_t r = xorshift(x);
      // Only the last four bytes of the peer address vary; the first twelve are the shared prefix.
      memcpy(t.faddr + 12, &r, 4);
      memcpy(t.laddr, local, 16);
      t.fport = htons(static_cast<uint16_t>(1024 + xorshift(x) % 60000));
      // Stays within 16 bits: the highest local port is 49160 + 15999 = 65159.
      t.lport = htons(static_cast<uint16_t>(49160 + i % 16000));
      // A repeated tuple is dropped before it reaches either container, so both hold the same set,
      // which may then be smaller than n.
      if (plain.count(t) != 0) continue;
      inpcb &p = pcbs.emplace_back();
      p.version = PCBV_IPV6;
      p.registry = &info;
      memcpy(in6p_faddr(&p), t.faddr, 16);
      memcpy(in6p_laddr(&p), t.laddr, 16);
      p.foreign_port = t.fport;
      p.local_port = t.lport;
      if (in_pcbinshash(&p) != 0) std::abort();
      plain[t] = &p;
      conns.push_back(t);
    }
    // The stride scatters the asks over the insertion order: with 10000 connections they begin at
    // 0, 7919, 5838. Each ask is a stored connection, so only hits are timed.
    for (int i = 0; i < kLookups; i++) asks.push_back(conns[(static_cast<size_t>(i) * 7919) % conns.size()]);
  }
};

lookup_world &lookups() {
  static lookup_world w;
  return w;
}

// One iteration times the whole list of asks, so the reported time is for 1,000 lookups, not one.
// Summing the results keeps the calls from being optimised away, and the check after t1 requires
// each ask to be found.
template <class F>
void timed_lookups(benchmark::State &st, F find) {
  lookup_world &w = lookups();
  for (auto _ : st) {
    size_t found = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (const tuple6 &t : w.asks) found += find(w, t);
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (found != w.asks.size()) st.SkipWithError("not found");
  }
}

void BM_LookupKernel(benchmark::State &st) {
  timed_lookups(st, [](lookup_world &w, const tuple6 &t) {
    return in6_pcblookup_hash(&w.info, t.faddr, t.fport, t.laddr, t.lport, PCB_ANY_TABLE, 0) != nullptr;
  });
}

void BM_LookupMap(benchmark::State &st) {
  timed_lookups(st, [](lookup_world &w, const tuple6 &t) { return w.plain.find(t) != w.plain.end(); });
}

constexpr int kFirst = 49160, kRange = 1000, kTaken = 900;

// A registry whose default range of 1,000 ports has 900 bound by PCBs of
// sockets of its own, and one more PCB that searches.
struct port_world {
  inpcbinfo info{};
  list_head<inpcb> head{};
  domain dom{};
  protosw sw{};
  ucred cred{};
  // A deque, because each PCB is tied to its socket by address and emplace_back on a deque does
  // not move the existing elements.
  std::deque<socket> sockets;
  std::vector<bool> taken = std::vector<bool>(kRange, false);
  inpcb *searcher = nullptr;

  // Allocates a socket and its PCB in the registry, with no port set yet. The caller gives it a
  // port and hashes it, or leaves it unbound as the searcher.
  inpcb *make() {
    socket &so = sockets.emplace_back();
    so.so_type = SOCK_DGRAM;
    so.so_proto = &sw;
    so.so_cred = &cred;
    so.so_lrid = SO_LRID_NONE;
    so.so_count = 1;
    if (in_pcballoc(&so, &info, "bench6inp") != 0) std::abort();
    auto *inp = static_cast<inpcb *>(so.so_pcb);
    inp->version = PCBV_IPV6 | PCBV_IPV6_PROTO;
    return inp;
  }

  port_world() {
    mbuf_zones_start();
    if (maxsockets < 4096) maxsockets = 4096;
    in_pcbinfo_init(&info, "bench6p", "bench6ppcb", &head, 512, 512);
    dom.dom_family = AF_INET6;
    sw.pr_protocol = 17;
    sw.pr_domain = &dom;
    ipport_firstauto = kFirst;
    // The range is inclusive, 49160 to 50159. These are globals, so they stay set for whatever
    // runs afterwards.
    ipport_lastauto = kFirst + kRange - 1;
    uint32_t x = 0x9E3779B9u;
    // n advances only when a free slot is drawn, so collisions are redrawn and exactly 900 ports
    // end up bound, leaving 100 free. taken records the same slots for the scan.
    for (int n = 0; n < kTaken;) {
      int i = static_cast<int>(xorshift(x) % kRange);
      if (taken[static_cast<size_t>(i)]) continue;
      taken[static_cast<size_t>(i)] = true;
      inpcb *p = make();
      p->local_port = htons(static_cast<uint16_t>(kFirst + i));
      if (in_pcbinshash(p) != 0) std::abort();
      n++;
    }
    searcher = make();
  }
};

port_world &ports() {
  static port_world w;
  return w;
}

void BM_SetportKernel(benchmark::State &st) {
  port_world &w = ports();
  static const uint8_t any[16] = {};
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    int e = in6_pcbsetport(any, w.searcher, &w.cred);
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (e != 0) st.SkipWithError("no port");
    // Undoes the bind so that the next pass again finds 100 free ports. The removal also takes the
    // searcher off the registry's own list, so it is put back there and the count restored.
    in_pcbremlists(w.searcher);
    w.searcher->local_port = 0;
    inpcb_list::of(*w.info.list_head).insert_head(w.searcher);
    w.info.count++;
  }
}

void BM_SetportScan(benchmark::State &st) {
  port_world &w = ports();
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    // s is 0 to 998 and probing starts at s + 1. With s = 998 the order is 999, 0, 1 and so on; k
    // running up to kRange covers each slot once, ending at s itself. With a tenth of the slots
    // free, about ten probes are expected. The found slot is not marked, so nothing needs undoing.
    int s = static_cast<int>(arc4random() % (kRange - 1));
    int found = -1;
    for (int k = 1; k <= kRange && found < 0; k++) {
      int i = (s + k) % kRange;
      if (!w.taken[static_cast<size_t>(i)]) found = i;
    }
    benchmark::DoNotOptimize(found);
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (found < 0) st.SkipWithError("no port");
  }
}

}  // namespace

// Manual time makes the library report the values given to SetIterationTime, which leaves the
// checks and the unbinding out of the result.
BENCHMARK(BM_LookupKernel)->Name("in6_pcb_lookup_exact_10k/kernel")->UseManualTime();
BENCHMARK(BM_LookupMap)->Name("in6_pcb_lookup_exact_10k/std_unordered_map")->UseManualTime();
BENCHMARK(BM_SetportKernel)->Name("in6_pcbsetport_90pct_taken/kernel")->UseManualTime();
BENCHMARK(BM_SetportScan)->Name("in6_pcbsetport_90pct_taken/linear_scan")->UseManualTime();

HALVERN_BENCH_MAIN()
