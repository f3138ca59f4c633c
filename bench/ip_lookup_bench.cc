// The IPv4 packet and address lookups over tables of 10,000 and 100,000
// Internet-like prefixes (with the first-byte cache the default table
// has), against one std::map per prefix length probed from the longest
// present length down; and the random identifiers against arc4random.
#include <map>
#include <random>
#include <vector>

#include "bench_support.h"
#include "kmem_hooks.h"
#include "net/route.h"
#include "netinet/in.h"
#include "netinet/ip_id.h"
#include "netinet/ip_lookup.h"
#include "prefix_gen.h"
#include "sys/endian.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/linker_set.h"

namespace {

void put_key(uint8_t *k, uint32_t a) {
  k[0] = uint8_t(a >> 24);
  k[1] = uint8_t(a >> 16);
  k[2] = uint8_t(a >> 8);
  k[3] = uint8_t(a);
}

struct LengthMaps {
  std::map<uint32_t, size_t> by_len[33];
  std::vector<int> present;  // lengths in use, longest first
  long lookup(uint32_t a) const {
    for (int len : present) {
      auto it = by_len[len].find(a & bench::prefix_mask(len));
      if (it != by_len[len].end()) return long(it->second);
    }
    return -1;
  }
};

rnh_t g_nh;

// A packet header per query address, so that the packet lookup reads its
// key as it would from a packet.
struct Header {
  uint8_t b[24];
};

struct Data {
  rtb tb{};
  LengthMaps maps;
  std::vector<uint32_t> addrs;
  std::vector<Header> packets;

  explicit Data(size_t n) {
    std::vector<bench::Prefix> pfx = bench::internet_prefixes(bench::scaled(n));
    uint8_t z[4] = {};
    // An unusable default (even type): uncovered addresses find nothing.
    if (rn_init(&tb, RN_INIT_CACHE, rt_alloc(0, z, 4, 0, 0, nullptr, nullptr)) != 0) abort();
    for (size_t i = 0; i < pfx.size(); i++) {
      uint8_t k[4];
      put_key(k, pfx[i].addr);
      if (rt_add(&tb, pfx[i].len, k, uint32_t(i), RTT_USER, 0, 0, &g_nh, nullptr) == nullptr) abort();
      maps.by_len[pfx[i].len][pfx[i].addr] = i;
    }
    for (int len = 32; len >= 0; len--)
      if (!maps.by_len[len].empty()) maps.present.push_back(len);
    std::mt19937 rng(9);
    size_t want = bench::scaled(200000);
    while (addrs.size() < want) {
      const bench::Prefix &p = pfx[rng() % pfx.size()];
      addrs.push_back(rng() % 4 == 0 ? uint32_t(rng()) : p.addr | (rng() & ~bench::prefix_mask(p.len)));
    }
    for (uint32_t a : addrs) {
      Header h{};
      h.b[0] = 0x45;
      h.b[9] = 6;
      put_key(h.b + 12, 0xc0000201);
      put_key(h.b + 16, a);
      packets.push_back(h);
    }
    // The three answer alike.
    for (size_t i = 0; i < addrs.size(); i++) {
      long m = maps.lookup(addrs[i]);
      rtentry_t *p = ip_rtlookup(IP_RTM_USABLE, packets[i].b, 0, 0, &tb);
      rtentry_t *r = ip_rtmatch(IP_RTM_USABLE, in_addr{htonl(addrs[i])}, 0, &tb);
      long pi = p ? long(p->rt_owner) : -1, ri = r ? long(r->rt_owner) : -1;
      if (pi != m || ri != m) {
        fprintf(stderr, "ip_lookup_bench: lookups differ for %08x\n", addrs[i]);
        abort();
      }
    }
  }
  static Data &get(size_t n) {
    if (n == 10000) {
      static Data small(10000);
      return small;
    }
    static Data large(100000);
    return large;
  }
};

template <class F>
void run(benchmark::State &s, size_t n, F f) {
  Data &d = Data::get(n);
  size_t i = 0;
  for (auto _ : s) {
    benchmark::DoNotOptimize(f(d, i));
    if (++i == d.addrs.size()) i = 0;
  }
  s.SetItemsProcessed(int64_t(s.iterations()));
}

void Rtlookup(benchmark::State &s, size_t n) {
  run(s, n, [](Data &d, size_t i) { return ip_rtlookup(IP_RTM_USABLE, d.packets[i].b, 0, 0, &d.tb); });
}
void Rtmatch(benchmark::State &s, size_t n) {
  run(s, n, [](Data &d, size_t i) {
    return ip_rtmatch(IP_RTM_USABLE, in_addr{htonl(d.addrs[i])}, 0, &d.tb);
  });
}
void Maps(benchmark::State &s, size_t n) {
  run(s, n, [](Data &d, size_t i) { return d.maps.lookup(d.addrs[i]); });
}
// The map baseline reads the destination from the packet as the packet
// lookup does.
void MapsPacket(benchmark::State &s, size_t n) {
  run(s, n, [](Data &d, size_t i) {
    const uint8_t *p = d.packets[i].b + 16;
    return d.maps.lookup((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]);
  });
}

BENCHMARK_CAPTURE(Rtlookup, 10k, 10000)->Name("ip_rtlookup_10000/kernel")->UseRealTime();
BENCHMARK_CAPTURE(MapsPacket, 10k, 10000)->Name("ip_rtlookup_10000/length_maps")->UseRealTime();
BENCHMARK_CAPTURE(Rtmatch, 10k, 10000)->Name("ip_rtmatch_10000/kernel")->UseRealTime();
BENCHMARK_CAPTURE(Maps, 10k, 10000)->Name("ip_rtmatch_10000/length_maps")->UseRealTime();
BENCHMARK_CAPTURE(Rtlookup, 100k, 100000)->Name("ip_rtlookup_100000/kernel")->UseRealTime();
BENCHMARK_CAPTURE(MapsPacket, 100k, 100000)->Name("ip_rtlookup_100000/length_maps")->UseRealTime();
BENCHMARK_CAPTURE(Rtmatch, 100k, 100000)->Name("ip_rtmatch_100000/kernel")->UseRealTime();
BENCHMARK_CAPTURE(Maps, 100k, 100000)->Name("ip_rtmatch_100000/length_maps")->UseRealTime();

// The locks' start-up records (the generator's mutex and arc4's), once.
void start_locks() {
  static bool started;
  if (started) return;
  started = true;
  struct sysinit **sipp;
  SET_FOREACH(sipp, sysinit_set) {
    if ((*sipp)->subsystem == SI_SUB_LOCK) (*sipp)->func(const_cast<void *>((*sipp)->udata));
  }
}

void Randomid(benchmark::State &s) {
  start_locks();
  for (auto _ : s) benchmark::DoNotOptimize(ip_randomid());
  s.SetItemsProcessed(int64_t(s.iterations()));
}
void Arc4random(benchmark::State &s) {
  start_locks();
  for (auto _ : s) benchmark::DoNotOptimize(arc4random());
  s.SetItemsProcessed(int64_t(s.iterations()));
}
BENCHMARK(Randomid)->Name("ip_randomid/kernel")->UseRealTime();
BENCHMARK(Arc4random)->Name("ip_randomid/arc4random")->UseRealTime();

}  // namespace

HALVERN_BENCH_MAIN()
