// Label switching's lookups beside a baseline in the same run, both timed
// by the wall clock around the lookups alone:
// - TagLookup: tag_lookup of received label entries over 100,000 label
//   routes of the platform-wide space (a unit without a table of its own
//   falls back to it), beside a std::unordered_map<uint64_t> keyed by the
//   (unit, label) word;
// - TagNhroot: tag_nhfind of (base index, label record, filter id) over
//   100,000 label nodes, beside a std::map on the same 82-byte key.
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "inet_start.h"
#include "mbuf/mbuf_zones.h"
#include "net/route.h"
#include "net/route_table.h"
#include "nettag/tag_nh.h"
#include "nettag/tag_var.h"

namespace {

constexpr uint32_t kRoutes = 100000, kNodes = 100000, kFirstLabel = 5000;
constexpr uint32_t kUnit = 4242;  // no label family: the platform space answers

struct world {
  std::unordered_map<uint64_t, rtentry_t *> routes;
  std::vector<std::array<uint8_t, 4>> entries;
  using node_key = std::array<uint8_t, 4 + RNH_TAG_LEN + 2>;
  std::map<node_key, void *> nodes;
  std::vector<struct rnh_tag> records;
  std::vector<uint32_t> bases;
};

uint64_t word(uint32_t unit, uint32_t label) { return uint64_t{unit} << 32 | label; }

struct rnh_tag record_of(uint32_t i) {
  struct rnh_tag t {};
  t.tagt_op = TAG_OUTPUT_PUSH;
  tag_set_label(&t, 0, 16 + i % 900000);
  return t;
}

world::node_key key_of(uint32_t base, const struct rnh_tag &t) {
  world::node_key k{};
  k[0] = uint8_t(base >> 24), k[1] = uint8_t(base >> 16), k[2] = uint8_t(base >> 8), k[3] = uint8_t(base);
  memcpy(k.data() + 4, &t, RNH_TAG_LEN);
  return k;
}

world &setup() {
  static world *w = [] {
    mbuf_zones_start();
    inet_start();
    tag_init();
    auto *x = new world{};
    struct rtb *rtb = rt_table_get(AF_TAG_CODE, 0);
    rnh_t *nh = rt_table_perm_nh(rtb, RNH_DISCARD);
    const uint32_t routes = static_cast<uint32_t>(bench::scaled(kRoutes));
    for (uint32_t i = 0; i < routes; i++) {
      uint8_t key[8];
      tag_encodekey(key, 0, kFirstLabel + i);
      rtentry_t *rt = rt_add(rtb, 52, key, 0, RTT_USER, 0, 0, nh, nullptr);
      if (rt == nullptr) abort();
      x->routes[word(0, kFirstLabel + i)] = rt;
    }
    // Received entries in a scattered order, with EXP, S and TTL set.
    for (uint32_t i = 0; i < routes; i++) {
      uint32_t label = kFirstLabel + (i * 7919u) % routes;
      uint32_t e = label << 12 | (i % 8) << 9 | 0x100 | 64;
      x->entries.push_back({uint8_t(e >> 24), uint8_t(e >> 16), uint8_t(e >> 8), uint8_t(e)});
    }
    const uint32_t nodes = static_cast<uint32_t>(bench::scaled(kNodes));
    for (uint32_t i = 0; i < nodes; i++) {
      struct rnh_tag t = record_of(i);
      uint32_t base = 100 + i % 4096;
      void *n = tag_nhinsert(reinterpret_cast<const uint8_t *>(&t), base, 0);
      if (n == nullptr) abort();
      x->nodes[key_of(base, t)] = n;
    }
    for (uint32_t i = 0; i < nodes; i++) {
      uint32_t j = (i * 7919u) % nodes;
      x->records.push_back(record_of(j));
      x->bases.push_back(100 + j % 4096);
    }
    return x;
  }();
  return *w;
}

template <typename F>
void timed(benchmark::State &st, size_t n, F body) {
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    uintptr_t sink = 0;
    for (size_t i = 0; i < n; i++) sink += body(i);
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(sink);
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * n));
}

void BM_TagLookupKernel(benchmark::State &st) {
  world &w = setup();
  timed(st, w.entries.size(), [&](size_t i) {
    uint8_t key[8];
    tag_encodekey_fromtag(key, kUnit, w.entries[i].data());
    rtentry_t *rt = tag_lookup(key, 0);
    if (rt == nullptr || rt->rt_plen != 52) abort();
    return reinterpret_cast<uintptr_t>(rt);
  });
}

void BM_TagLookupMap(benchmark::State &st) {
  world &w = setup();
  timed(st, w.entries.size(), [&](size_t i) {
    const uint8_t *e = w.entries[i].data();
    uint32_t label = uint32_t{e[0]} << 12 | uint32_t{e[1]} << 4 | e[2] >> 4;
    auto it = w.routes.find(word(kUnit, label));
    if (it == w.routes.end()) it = w.routes.find(word(0, label));
    if (it == w.routes.end()) abort();
    return reinterpret_cast<uintptr_t>(it->second);
  });
}

void BM_TagNhrootKernel(benchmark::State &st) {
  world &w = setup();
  timed(st, w.records.size(), [&](size_t i) {
    void *n = tag_nhfind(reinterpret_cast<const uint8_t *>(&w.records[i]), w.bases[i], 0);
    if (n == nullptr) abort();
    return reinterpret_cast<uintptr_t>(n);
  });
}

void BM_TagNhrootMap(benchmark::State &st) {
  world &w = setup();
  timed(st, w.records.size(), [&](size_t i) {
    auto it = w.nodes.find(key_of(w.bases[i], w.records[i]));
    if (it == w.nodes.end()) abort();
    return reinterpret_cast<uintptr_t>(it->second);
  });
}

}  // namespace

BENCHMARK(BM_TagLookupKernel)->Name("tag_lookup/kernel")->UseManualTime();
BENCHMARK(BM_TagLookupMap)->Name("tag_lookup/unordered_map")->UseManualTime();
BENCHMARK(BM_TagNhrootKernel)->Name("tag_nhroot/kernel")->UseManualTime();
BENCHMARK(BM_TagNhrootMap)->Name("tag_nhroot/std_map")->UseManualTime();

int main(int argc, char **argv) { return bench::run(argc, argv); }
