// Label switching's lookups beside a baseline in the same run, both timed
// by the wall clock around the lookups alone:
// - TagLookup: tag_lookup of received label entries over 100,000 label
//   routes of the platform-wide space (a unit without a table of its own
//   falls back to it), beside a std::unordered_map<uint64_t> keyed by the
//   (unit, label) word;
// - TagNhroot: tag_nhfind of (base index, label record, filter id) over
//   100,000 label nodes, beside a std::map on the same 82-byte key;
// - TagPush1, TagPush3: the label step pushing one and three labels on a
//   64-byte IPv4 packet in a buffer with room before it (taken off again
//   with m_adj), beside a memmove of the packet behind the same entries
//   built by hand.
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "inet_start.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "nettag/tag_nh.h"
#include "nettag/tag_output.h"
#include "sys/mbuf.h"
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

constexpr size_t kPushes = 100000;
constexpr int kPacket = 64;

// An IPv4 packet of 64 bytes, TTL 64, TOS 0x60.
void ipv4_packet(uint8_t *p) {
  memset(p, 0, kPacket);
  p[0] = 0x45, p[1] = 0x60, p[3] = kPacket, p[8] = 64, p[9] = 17;
}

rnh_t *push_nh(int labels) {
  setup();
  struct rnh_tag t {};
  t.tagt_op = static_cast<uint8_t>(TAG_OUTPUT_PUSH + labels - 1);
  t.tagt_mode = 0x10;
  t.tagt_exp = 5;
  for (int i = 0; i < labels; i++) tag_set_label(&t, i, 1000u + static_cast<uint32_t>(i));
  rnh_t *s = nullptr, *c = nullptr;
  iff_t *iff = iff_find(ifl_find(&ifd_local, 0), AF_TAG_CODE);
  if (tag_nhalloc(nullptr, reinterpret_cast<const uint8_t *>(&t), 0, 0, TAG_RNH_LEN, &s, &c, iff) != 0) abort();
  return s != nullptr ? s : c;
}

void push_kernel(benchmark::State &st, int labels) {
  rnh_t *nh = push_nh(labels);
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  m->m_data += 32;  // room for the labels
  ipv4_packet(m->m_data);
  m->m_len = m->m_pkthdr.len = kPacket;
  timed(st, kPushes, [&](size_t) {
    int op = 0, delta = 0;
    op = static_cast<int>(tag_of(nh)->tagt_op);
    m = tag_attach_labels(nh, 0, m, TAGO_FORWARD, &op, 0, nullptr, &delta);
    if (m == nullptr) abort();
    uintptr_t first = m->m_data[0];
    m_adj(m, delta);
    return first;
  });
  m_freem(m);
}

void push_memmove(benchmark::State &st, int labels) {
  uint8_t pkt[kPacket], out[kPacket + 16];
  ipv4_packet(pkt);
  timed(st, kPushes, [&](size_t) {
    memmove(out + 4 * labels, pkt, kPacket);
    uint32_t ttl = pkt[8] - 1u, exp = 5;
    for (int i = 0; i < labels; i++) {
      uint32_t e = (1000u + static_cast<uint32_t>(labels - 1 - i)) << 12 | exp << 9 |
                   (i == labels - 1 ? 0x100u : 0u) | ttl;
      uint8_t *p = out + 4 * i;
      p[0] = uint8_t(e >> 24), p[1] = uint8_t(e >> 16), p[2] = uint8_t(e >> 8), p[3] = uint8_t(e);
    }
    benchmark::ClobberMemory();
    return static_cast<uintptr_t>(out[0]);
  });
}

void BM_TagPush1Kernel(benchmark::State &st) { push_kernel(st, 1); }
void BM_TagPush1Memmove(benchmark::State &st) { push_memmove(st, 1); }
void BM_TagPush3Kernel(benchmark::State &st) { push_kernel(st, 3); }
void BM_TagPush3Memmove(benchmark::State &st) { push_memmove(st, 3); }

}  // namespace

BENCHMARK(BM_TagPush1Kernel)->Name("tag_push1/kernel")->UseManualTime();
BENCHMARK(BM_TagPush1Memmove)->Name("tag_push1/memmove")->UseManualTime();
BENCHMARK(BM_TagPush3Kernel)->Name("tag_push3/kernel")->UseManualTime();
BENCHMARK(BM_TagPush3Memmove)->Name("tag_push3/memmove")->UseManualTime();
BENCHMARK(BM_TagLookupKernel)->Name("tag_lookup/kernel")->UseManualTime();
BENCHMARK(BM_TagLookupMap)->Name("tag_lookup/unordered_map")->UseManualTime();
BENCHMARK(BM_TagNhrootKernel)->Name("tag_nhroot/kernel")->UseManualTime();
BENCHMARK(BM_TagNhrootMap)->Name("tag_nhroot/std_map")->UseManualTime();

int main(int argc, char **argv) { return bench::run(argc, argv); }
