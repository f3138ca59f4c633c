// The IPv4 packet and address lookups over tables of 10,000 and 100,000
// Internet-like prefixes (with the first-byte cache the default table
// has), against one std::map per prefix length probed from the longest
// present length down; and the random identifiers against arc4random.
#include <map>
#include <random>
#include <vector>

#include "bench_support.h"
#include "kernel_locks.h"
#include "kmem_hooks.h"
#include "net/route.h"
#include "netinet/in.h"
#include "netinet/ip_id.h"
#include "netinet/ip_lookup.h"
#include "prefix_gen.h"
#include "sys/endian.h"
#include "sys/libkern.h"

namespace {

using bench::LengthMaps;
using bench::put_key;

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
    maps.index();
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


void Randomid(benchmark::State &s) {
  static_locks_start();  // the generator's mutex and arc4's
  for (auto _ : s) benchmark::DoNotOptimize(ip_randomid());
  s.SetItemsProcessed(int64_t(s.iterations()));
}
void Arc4random(benchmark::State &s) {
  static_locks_start();  // the generator's mutex and arc4's
  for (auto _ : s) benchmark::DoNotOptimize(arc4random());
  s.SetItemsProcessed(int64_t(s.iterations()));
}
BENCHMARK(Randomid)->Name("ip_randomid/kernel")->UseRealTime();
BENCHMARK(Arc4random)->Name("ip_randomid/arc4random")->UseRealTime();

}  // namespace

HALVERN_BENCH_MAIN()
