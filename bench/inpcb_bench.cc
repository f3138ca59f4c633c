// PCB lookups beside a plain baseline in the same run: 10,000 connected
// PCBs in a registry of 512 connection buckets, found by their four-tuple
// through in_pcblookup_hash, and 100 listeners bound to the wildcard
// address found through the wildcard fallback after the exact chain missed;
// beside a std::unordered_map keyed by the four-tuple, asked once for the
// exact tuple and, for the wildcard case, again with the foreign end and
// the local address cleared. Both are timed by the wall clock around the
// lookups alone; the tuples asked are fixed before timing.
#include <chrono>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "mbuf/mbuf_zones.h"
#include "netinet/in_pcb.h"
#include "sys/endian.h"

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

}  // namespace

BENCHMARK(BM_Kernel)->Name("pcb_lookup_exact_10k/kernel")->Arg(0)->UseManualTime();
BENCHMARK(BM_Map)->Name("pcb_lookup_exact_10k/std_unordered_map")->Arg(0)->UseManualTime();
BENCHMARK(BM_Kernel)->Name("pcb_lookup_wildcard_10k/kernel")->Arg(1)->UseManualTime();
BENCHMARK(BM_Map)->Name("pcb_lookup_wildcard_10k/std_unordered_map")->Arg(1)->UseManualTime();

HALVERN_BENCH_MAIN()
