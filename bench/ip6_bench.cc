// The IPv6 packet lookup over 100,000 prefixes (lengths /16 to /64 under
// 2000::/3, nested so that a lookup meets several candidates), against a
// linear longest-prefix scan of the same set and one std::map per prefix
// length probed from the longest present length down; and the 128-bit
// leading-zero count against a loop over the bits.
#include <array>
#include <map>
#include <random>
#include <vector>

#include "bench_support.h"
#include "kmem_hooks.h"
#include "net/route.h"
#include "netinet6/ip6_lookup.h"

namespace {

using Addr = std::array<uint8_t, 16>;

rnh_t g_nh;

struct Prefix {
  Addr addr;
  unsigned len;
};

Addr masked(const Addr &a, unsigned len) {
  Addr m{};
  for (unsigned i = 0; i < 16; i++) {
    unsigned bits = len > i * 8 ? len - i * 8 : 0;
    m[i] = bits >= 8 ? a[i] : uint8_t(a[i] & ip6_masks[bits]);
  }
  return m;
}
bool covers(const Prefix &p, const Addr &a) { return masked(a, p.len) == p.addr; }

struct Data {
  rtb tb{};
  std::vector<Prefix> pfx;
  std::map<Addr, long> by_len[129];
  std::vector<unsigned> lens;  // present lengths, longest first
  std::vector<Addr> addrs;
  std::vector<std::array<uint8_t, 40>> packets;

  explicit Data(size_t n) {
    std::mt19937 rng(6);
    size_t want = bench::scaled(n);
    while (pfx.size() < want) {
      Addr a{};
      if (!pfx.empty() && rng() % 3 == 0) {  // a longer one under an earlier prefix
        const Prefix &up = pfx[rng() % pfx.size()];
        a = up.addr;
        for (unsigned i = up.len / 8; i < 8; i++) a[i] = uint8_t(rng());
      } else {
        for (unsigned i = 0; i < 8; i++) a[i] = uint8_t(rng());
        a[0] = uint8_t(0x20 | (a[0] & 0x1f));
      }
      unsigned len = 16 + rng() % 49;
      Prefix p{masked(a, len), len};
      if (by_len[len].emplace(p.addr, long(pfx.size())).second) pfx.push_back(p);
    }
    uint8_t z[32] = {};
    if (rn_init(&tb, 0, rt_alloc(0, z, 4, 0, 0, nullptr, nullptr)) != 0) abort();
    for (size_t i = 0; i < pfx.size(); i++)
      if (rt_add(&tb, uint16_t(pfx[i].len), pfx[i].addr.data(), uint32_t(i), RTT_USER, 0, 0, &g_nh, nullptr) ==
          nullptr)
        abort();
    for (unsigned l = 128; l > 0; l--)
      if (!by_len[l].empty()) lens.push_back(l);
    size_t queries = bench::scaled(200000);
    while (addrs.size() < queries) {
      const Prefix &p = pfx[rng() % pfx.size()];
      Addr a = p.addr;
      for (unsigned i = p.len / 8; i < 16; i++) a[i] = uint8_t(a[i] | (rng() & (i == p.len / 8 ? ~ip6_masks[p.len % 8] : 0xff)));
      if (rng() % 4 == 0) a[1] = uint8_t(rng());
      addrs.push_back(a);
      std::array<uint8_t, 40> h{};
      h[0] = 0x60;
      h[6] = 17;
      memcpy(h.data() + 24, a.data(), 16);
      packets.push_back(h);
    }
    // The three answer alike.
    for (size_t i = 0; i < addrs.size(); i += 97) {
      rtentry_t *r = ip6_rtlookup(IP6_RTM_USABLE, packets[i].data(), 0, &tb);
      long k = r ? long(r->rt_owner) : -1;
      if (k != maps(addrs[i]) || k != linear(addrs[i])) {
        fprintf(stderr, "ip6_bench: lookups differ\n");
        abort();
      }
    }
  }
  long maps(const Addr &a) const {
    for (unsigned l : lens) {
      auto it = by_len[l].find(masked(a, l));
      if (it != by_len[l].end()) return it->second;
    }
    return -1;
  }
  long linear(const Addr &a) const {
    long best = -1;
    unsigned best_len = 0;
    for (size_t i = 0; i < pfx.size(); i++)
      if (pfx[i].len >= best_len && covers(pfx[i], a) && (best < 0 || pfx[i].len > best_len)) {
        best = long(i);
        best_len = pfx[i].len;
      }
    return best;
  }
  static Data &get() {
    static Data d(100000);
    return d;
  }
};

template <class F>
void run(benchmark::State &s, F f) {
  Data &d = Data::get();
  size_t i = 0;
  for (auto _ : s) {
    benchmark::DoNotOptimize(f(d, i));
    if (++i == d.addrs.size()) i = 0;
  }
  s.SetItemsProcessed(int64_t(s.iterations()));
}

void Rtlookup(benchmark::State &s) {
  run(s, [](Data &d, size_t i) { return ip6_rtlookup(IP6_RTM_USABLE, d.packets[i].data(), 0, &d.tb); });
}
void Maps(benchmark::State &s) {
  run(s, [](Data &d, size_t i) { return d.maps(d.addrs[i]); });
}
void Linear(benchmark::State &s) {
  run(s, [](Data &d, size_t i) { return d.linear(d.addrs[i]); });
}

BENCHMARK(Rtlookup)->Name("ip6_rtlookup_100000/kernel")->UseRealTime();
BENCHMARK(Maps)->Name("ip6_rtlookup_100000/length_maps")->UseRealTime();
BENCHMARK(Linear)->Name("ip6_rtlookup_100000/linear_scan")->UseRealTime();

unsigned bit_loop(const uint8_t *v) {
  unsigned n = 0;
  while (n < 128 && !((v[n >> 3] >> (7 - (n & 7))) & 1)) n++;
  return n;
}

std::vector<Addr> highbit_values() {
  std::mt19937 rng(3);
  std::vector<Addr> v(4096);
  for (Addr &a : v) {
    unsigned zeros = rng() % 129;
    a = Addr{};
    if (zeros < 128) {
      a[zeros / 8] = uint8_t(0x80 >> (zeros % 8));
      for (unsigned i = zeros / 8 + 1; i < 16; i++) a[i] = uint8_t(rng());
    }
  }
  return v;
}

template <class F>
void highbit(benchmark::State &s, F f) {
  static const std::vector<Addr> v = highbit_values();
  size_t i = 0;
  for (auto _ : s) {
    benchmark::DoNotOptimize(f(v[i].data()));
    i = (i + 1) & 4095;
  }
  s.SetItemsProcessed(int64_t(s.iterations()));
}
void Highbit(benchmark::State &s) { highbit(s, in6_prf_highbit); }
void HighbitLoop(benchmark::State &s) { highbit(s, bit_loop); }
BENCHMARK(Highbit)->Name("in6_prf_highbit/kernel")->UseRealTime();
BENCHMARK(HighbitLoop)->Name("in6_prf_highbit/bit_loop")->UseRealTime();

}  // namespace

HALVERN_BENCH_MAIN()
