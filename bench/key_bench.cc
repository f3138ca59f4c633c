// Key lookups as TCP makes them when it signs a segment: the element
// valid at a time among 1,000 elements of one chain, beside a std::map of
// start times and its upper_bound; and the SA of a connection among
// 10,000 SAs of the key engine's store, beside a std::unordered_map on
// (SPI, destination, name).
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "netkey/keychain.h"
#include "netkey/keydb.h"
#include "support/key_sa_fill.h"

namespace {

struct Data {
  size_t n;
  std::map<uint32_t, int> by_start;
  std::vector<uint32_t> times;

  Data() : n(bench::scaled(1000)) {
    if (keychain_add("bench", 5, 30, nullptr) != 0) abort();
    struct keychain *kc = nullptr;
    (void)keychain_get(reinterpret_cast<const uint8_t *>("bench"), 5, &kc);
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::mt19937 rng(7);
    for (size_t i = 0; i < n; i++) {
      // Starts fall in separate windows, 1000 to 1299, then 1600 to 1899, and so on, so they
      // strictly increase and no two elements share one. The identifier is i + 1 in 16 bits, so
      // identifiers stay distinct up to 65535 elements.
      const uint32_t start = static_cast<uint32_t>(1000 + i * 600 + rng() % 300);
      if (keychain_elem_add_single(kc, static_cast<uint16_t>(i + 1), start, key, 16, nullptr) != 0) abort();
      by_start[start] = static_cast<int>(i + 1);
    }
    // With n = 1000 the times run from 1000 to 600999. A few can precede the first start, so a
    // lookup that finds no element is a normal result here and is not treated as an error.
    for (size_t i = 0; i < 4096; i++) times.push_back(static_cast<uint32_t>(1000 + rng() % (n * 600)));
  }
  static Data &get() {
    static Data d;
    return d;
  }
};

void ByTime_kernel(benchmark::State &s) {
  Data &d = Data::get();
  size_t i = 0;
  for (auto _ : s) {
    // Cleared on each pass, so a lookup that finds nothing cannot show the previous element.
    struct keychain_elem *e = nullptr;
    benchmark::DoNotOptimize(
        keychain_elem_get_bytime(reinterpret_cast<const uint8_t *>("bench"), 5, d.times[i], &e, nullptr));
    benchmark::DoNotOptimize(e);
    i = (i + 1) & 4095;
  }
}
void ByTime_map(benchmark::State &s) {
  Data &d = Data::get();
  size_t i = 0;
  for (auto _ : s) {
    // upper_bound gives the first start later than the time, so the entry before it is the latest
    // start at or before the time. With starts 1200 and 1700, time 1700 picks the second, 1250 the
    // first, and 1100 yields begin() and so null.
    auto it = d.by_start.upper_bound(d.times[i]);
    benchmark::DoNotOptimize(it == d.by_start.begin() ? nullptr : &std::prev(it)->second);
    i = (i + 1) & 4095;
  }
}
BENCHMARK(ByTime_kernel)->Name("KeychainElemByTime/kernel")->UseRealTime();
BENCHMARK(ByTime_map)->Name("KeychainElemByTime/map_upper_bound")->UseRealTime();

// 10,000 TCP-MD5 SAs: SPIs (ports) 1 to 2,000 towards five destinations,
// in two route tables.
struct Sas {
  struct query {
    uint32_t spi;
    uint32_t dst;
    const char *name;
  };
  std::unordered_map<std::string, struct secasvar *> by_key;
  std::vector<query> queries;

  // The two numbers take a fixed 8 bytes ahead of the name, so different triples cannot produce
  // the same string.
  static std::string key_of(uint32_t spi, uint32_t dst, const char *name) {
    std::string k(8, '\0');
    memcpy(&k[0], &spi, 4);
    memcpy(&k[4], &dst, 4);
    return k + name;
  }
  Sas() {
    const char *names[2] = {"default", "red"};
    const size_t n = bench::scaled(10000);
    // Each destination gets 2000 SPIs, the first thousand in one table and the rest in the other.
    // For i = 4500 the SPI is 501, the destination 0x0a000003 and the name "default". No SPI and
    // destination pair repeats within the 10,000.
    for (size_t i = 0; i < n; i++) {
      struct key_sa_tmpl t = {};
      t.alg_auth = SADB_AALG_TCPMD5;
      t.af = 2;
      t.proto = 6;
      t.spi = static_cast<uint32_t>(1 + i % 2000);
      // The address is stored as the host's bytes of this number, and the lookups pass the same
      // bytes, so the two sides match whatever the byte order.
      const uint32_t dst = 0x0a000001u + static_cast<uint32_t>(i / 2000);
      memcpy(t.dst, &dst, 4);
      const char *name = names[i / 1000 % 2];
      strcpy(t.rtb_name, name);
      struct sadb_akey k = {128, {}};
      t.key_auth = &k;
      struct secasvar *sav = key_sa_install(&t);
      if (sav == nullptr) abort();
      by_key[key_of(t.spi, dst, name)] = sav;
      queries.push_back({t.spi, dst, name});
    }
    std::mt19937 rng(11);
    std::vector<query> shuffled;
    // Draws 4096 queries with replacement from the installed SAs, so each one must hit and both
    // rows can abort on a miss. The name pointers refer to string literals and outlive this
    // constructor.
    for (size_t i = 0; i < 4096; i++) shuffled.push_back(queries[rng() % queries.size()]);
    queries = shuffled;
  }
  static Sas &get() {
    static Sas d;
    return d;
  }
};

void AllocSa_kernel(benchmark::State &s) {
  Sas &d = Sas::get();
  const uint32_t src = 0x0a0000feu;
  size_t i = 0;
  for (auto _ : s) {
    const Sas::query &q = d.queries[i];
    // The 2 and the 6 repeat the af and proto given at installation. The SA comes back with a
    // reference held, which key_freesav drops; without that the count would grow on every pass.
    struct secasvar *sav = key_allocsa(2, &src, &q.dst, 6, q.spi, q.name);
    if (sav == nullptr) abort();
    key_freesav(sav);
    i = (i + 1) & 4095;
  }
}
void AllocSa_unordered_map(benchmark::State &s) {
  Sas &d = Sas::get();
  size_t i = 0;
  for (auto _ : s) {
    const Sas::query &q = d.queries[i];
    // Building the string key is part of the timed work, since the map cannot be searched without
    // it.
    auto it = d.by_key.find(Sas::key_of(q.spi, q.dst, q.name));
    if (it == d.by_key.end()) abort();
    // Mirrors the reference taken and dropped in the kernel row. The DoNotOptimize between the two
    // steps keeps the compiler from cancelling them out.
    it->second->refcnt++;
    benchmark::DoNotOptimize(it->second);
    it->second->refcnt--;
    i = (i + 1) & 4095;
  }
}
BENCHMARK(AllocSa_kernel)->Name("KeyAllocSa/kernel")->UseRealTime();
BENCHMARK(AllocSa_unordered_map)->Name("KeyAllocSa/unordered_map")->UseRealTime();

}  // namespace

HALVERN_BENCH_MAIN()
