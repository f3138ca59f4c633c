// The SA store's per-packet lookups beside plain containers on the same
// work: the inbound lookup by SPI and protocol over a full store (the
// 16-bit index table holds at most 65,534 SAs; --scale shrinks it) beside
// a std::unordered_map on (SPI, protocol), and a socket's per-packet
// binding lookup over 4,096 peers beside a std::map on the 24-byte key.
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netkey/ipsec_sadb.h"
#include "netkey/ipsec_sainfo.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_sadb.h"
#include "sys/malloc.h"
#include "sys/socketvar.h"

// Times two lookups, each beside a standard container holding the same keys. Store and Peers are
// filled once, on the first get(), which the benchmarks call before their timed loops, so set-up
// stays out of the figures. The kernel run and its baseline share one fixture and walk the same
// shuffled order, so they see the same keys in the same sequence. Set-up aborts if the kernel side
// refuses an entry.
extern "C" void *kern_malloc(size_t size, struct malloc_type *type, int flags) __asm__("halvern_malloc");

namespace {

// The protocol fills the low 8 bits and the SPI the bits above, so distinct pairs never share a
// key: SPI 0x101 with protocol 0x32 gives 0x10132.
uint64_t spi_key(uint32_t spi, uint8_t proto) { return uint64_t{spi} << 8 | proto; }

struct Store {
  size_t n;
  std::vector<uint32_t> spis;  // network order, as read from packets
  std::vector<uint8_t> protos;
  // Borrowed pointers: the SAs belong to the kernel store, and the map only refers to them.
  std::unordered_map<uint64_t, struct ipsec_sa *> hash;
  std::vector<size_t> order;

  Store() : n(bench::scaled(100000)) {
    // Indexes run from 1 to n, so this clamp keeps the highest below SADB_INDEX_MAX and the cast
    // to uint16_t lossless.
    if (n > SADB_INDEX_MAX - 1) n = SADB_INDEX_MAX - 1;
    rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    rts_ipsec_ifstate_init(nullptr);
    ipsec_sadb_init(nullptr);
    std::mt19937 rng(7);
    uint8_t local[8] = {8, 2, 0, 0, 10, 0, 0, 1}, remote[8] = {8, 2, 0, 0, 10, 0, 0, 2};
    for (size_t i = 0; i < n; i++) {
      struct sadb_request q = {};
      q.type = SADB_TYPE_MANUAL;
      q.mode = SADB_MODE_TRANSPORT;
      q.dir = SADB_DIR_IN;
      q.proto = i % 4 == 0 ? SADB_PROTO_AH : SADB_PROTO_ESP;
      // Setting the low bit keeps the SPI from being zero; the fixed seed repeats the same SPIs in
      // every run.
      q.spi = rng() | 1u;
      q.af = 2;
      q.local = local;
      q.remote = remote;
      char name[32];
      const int len = std::snprintf(name, sizeof name, "sa-%zu", i);
      struct ipsec_sa *sa = nullptr;
      const uint16_t index = static_cast<uint16_t>(i + 1);
      // ADD creates the SA and GET fetches its pointer by the same index. The keys below are then
      // read from the SA itself, so both lookups use the values as the store holds them.
      if (ipsec_sadb_request(SADB_OP_ADD, index, static_cast<uint32_t>(len), name, &q, &sa) != 0 ||
          ipsec_sadb_request(SADB_OP_GET, index, 0, "", &q, &sa) != 0)
        std::abort();
      spis.push_back(sa->sa_spi);
      protos.push_back(sa->sa_proto);
      hash.emplace(spi_key(sa->sa_spi, sa->sa_proto), sa);
      order.push_back(i);
    }
    std::shuffle(order.begin(), order.end(), rng);
  }
  static Store &get() {
    static Store s;
    return s;
  }
};

void Inbound_kernel(benchmark::State &s) {
  Store &d = Store::get();
  size_t i = 0;
  for (auto _ : s) {
    const size_t k = d.order[i];
    benchmark::DoNotOptimize(ipsec_sadb_inbound_lookup(d.spis[k], d.protos[k], nullptr));
    if (++i == d.n) i = 0;
  }
  s.counters["sas"] = static_cast<double>(d.n);
}
void Inbound_hash(benchmark::State &s) {
  Store &d = Store::get();
  size_t i = 0;
  for (auto _ : s) {
    const size_t k = d.order[i];
    // Packing the key is inside the timed loop, so it counts towards the map's cost.
    benchmark::DoNotOptimize(d.hash.find(spi_key(d.spis[k], d.protos[k])));
    if (++i == d.n) i = 0;
  }
}
BENCHMARK(Inbound_kernel)->Name("SadbInboundLookup/kernel")->UseRealTime();
BENCHMARK(Inbound_hash)->Name("SadbInboundLookup/unordered_map")->UseRealTime();

struct Peers {
  size_t n;
  struct ipsec_sainfo *sai;
  std::vector<struct sainfo_key> keys;
  std::map<std::array<uint8_t, IPSEC_SAINFO_KEYLEN>, const char *> map;
  std::vector<size_t> order;

  Peers() : n(bench::scaled(4096)) {
    sai = static_cast<struct ipsec_sainfo *>(kern_malloc(sizeof *sai, M_SECA, M_WAITOK | M_ZERO));
    ipsec_init_sainfo_tree(sai);
    // Needed only to carry the tree into ipsec_set_sainfo_in_sock; the tree is allocated
    // separately and outlives it.
    struct socket so = {};
    so.so_sainfo = sai;
    std::mt19937 rng(3);
    for (size_t i = 0; i < n; i++) {
      // Request layout: operation at byte 0, flags at 2, the 24-byte key at 4 and the peer's name
      // from 4 + 24 = 28.
      uint8_t v[IPSEC_SAINFO_LEN] = {};
      const uint16_t op = IPSEC_SAINFO_ADD, flags = IPSEC_SAINFO_F_RTB | IPSEC_SAINFO_F_ADDR;
      // Zeroed because the map compares all the key's bytes, and only rtb and the first four
      // address bytes are set here.
      struct sainfo_key k = {};
      k.rtb = static_cast<uint16_t>(i % 8);
      const uint32_t a = 0x0a000000u | static_cast<uint32_t>(rng() & 0xffffff);
      std::memcpy(k.addr, &a, 4);
      std::memcpy(v, &op, 2);
      std::memcpy(v + 2, &flags, 2);
      std::memcpy(v + 4, &k, sizeof k);
      std::snprintf(reinterpret_cast<char *>(v + 28), 32, "peer-%zu", i);
      if (ipsec_set_sainfo_in_sock(&so, v) != 0) std::abort();
      keys.push_back(k);
      std::array<uint8_t, IPSEC_SAINFO_KEYLEN> mk;
      std::memcpy(mk.data(), &k, sizeof k);
      map.emplace(mk, "peer");
      order.push_back(i);
    }
    std::shuffle(order.begin(), order.end(), rng);
  }
  static Peers &get() {
    static Peers p;
    return p;
  }
};

void Sainfo_kernel(benchmark::State &s) {
  Peers &d = Peers::get();
  size_t i = 0;
  for (auto _ : s) {
    benchmark::DoNotOptimize(ipsec_find_sainfo_node(d.sai, &d.keys[d.order[i]]));
    if (++i == d.n) i = 0;
  }
  s.counters["peers"] = static_cast<double>(d.n);
}
void Sainfo_map(benchmark::State &s) {
  Peers &d = Peers::get();
  size_t i = 0;
  for (auto _ : s) {
    std::array<uint8_t, IPSEC_SAINFO_KEYLEN> k;
    // The baseline's copy into a byte array is timed along with the find.
    std::memcpy(k.data(), &d.keys[d.order[i]], IPSEC_SAINFO_KEYLEN);
    benchmark::DoNotOptimize(d.map.find(k));
    if (++i == d.n) i = 0;
  }
}
BENCHMARK(Sainfo_kernel)->Name("SainfoLookup/kernel")->UseRealTime();
BENCHMARK(Sainfo_map)->Name("SainfoLookup/map")->UseRealTime();

}  // namespace

HALVERN_BENCH_MAIN()
