// The IPv4 lookups against a naive scan of the same routes: seeded random
// tables of keys up to 104 bits in a table with the first-byte cache and
// one without, every match type of the packet and address lookups with and
// without transport bytes; a path of more routes than the candidate stack
// holds; the exact host-route find over a chain of types, units and
// qualifiers (packed types too); the prefix keys of packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <vector>

#include "../route/route_start.h"
#include "kmem_hooks.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netinet/in.h"
#include "netinet/ip_lookup.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

namespace {

constexpr int kKeyBytes = 13;
using Key = std::array<uint8_t, 16>;

int key_bit(const uint8_t *k, int b) { return (k[b >> 3] >> (7 - (b & 7))) & 1; }
bool route_covers(const rtentry_t *rt, const Key &k, unsigned maxplen) {
  if (rt->rt_plen > maxplen) return false;
  const auto *p = reinterpret_cast<const uint8_t *>(rt->rt_prefix);
  for (int b = 0; b < rt->rt_plen; b++)
    if (key_bit(p, b) != key_bit(k.data(), b)) return false;
  return true;
}

// Every route of a table in walk order: chains come whole, head first.
std::vector<rtentry_t *> all_routes(rtb *t) {
  std::vector<rtentry_t *> v;
  (void)rn_walk(t, nullptr, RNW_ALL, 0, nullptr,
                [](void *arg, rtentry_t *rt) {
                  static_cast<std::vector<rtentry_t *> *>(arg)->push_back(rt);
                  return 0;
                },
                &v);
  return v;
}

bool ifroute(const rtentry_t *r) { return r->rt_type >= 7 && r->rt_type <= 12; }

// The match rules as the lookups' users read them: candidates are the
// covering chains from the longest down; types 3 and 5 look through a
// candidate's chain, the others at its head only.
using Chains = std::vector<std::vector<rtentry_t *>>;
Chains covering(const std::vector<rtentry_t *> &routes, const Key &k, unsigned maxplen) {
  std::map<int, std::vector<rtentry_t *>, std::greater<int>> by_len;
  for (rtentry_t *r : routes)
    if (route_covers(r, k, maxplen)) by_len[r->rt_plen].push_back(r);
  Chains out;
  for (auto &[plen, chain] : by_len) out.push_back(chain);
  return out;
}
rtentry_t *pick(const Chains &chains, int type, uint32_t ifl) {
  auto ifok = [&](const rtentry_t *r) { return ifl == 0 || r->rt_ifindex == ifl; };
  for (const auto &chain : chains) {
    rtentry_t *h = chain.front();
    switch (type) {
      case 0: case 4: return h;
      case 1: if (h->rt_type & 1) return h; break;
      case 2: if (h->rt_type < 10 && h->rt_type != 2) return h; break;
      case 6: if (h->rt_type >= 13) return h; break;
      case 7: if (h->rt_type <= 2) return h; break;
      case 3: case 5:
        for (rtentry_t *r : chain) {
          if (ifroute(r) && ifok(r)) return r;
          if (type == 5 && r->rt_nh != nullptr && r->rt_nh->rnh_type >= 11 && r->rt_nh->rnh_type <= 14 &&
              (r->rt_ifindex == 0 || ifok(r)))
            return r;
        }
        break;
      default: return nullptr;
    }
  }
  return nullptr;
}
rtentry_t *naive(const std::vector<rtentry_t *> &routes, int type, const Key &k, uint32_t ifl,
                 unsigned maxplen) {
  return pick(covering(routes, k, maxplen), type, ifl);
}

// An IPv4 header of 20 bytes (or with options) and four transport bytes
// after it, for a key.
struct Packet {
  uint8_t b[64] = {};
  unsigned hl = 20;
  explicit Packet(const Key &k, unsigned hlen = 20) : hl(hlen) {
    b[0] = uint8_t(0x40 | (hl / 4));
    memcpy(b + 16, k.data(), 4);
    memcpy(b + 12, k.data() + 4, 4);
    b[9] = k[8];
    memcpy(b + hl, k.data() + 9, 4);
  }
};

class inet_lookup : public ::testing::Test {
 protected:
  void SetUp() override { route_layer_start(); }
  static rtb *table(const char *name) {
    rt_table_req r{};
    r.rtr_af = 2;
    r.rtr_id = RT_TABLE_ID_BY_NAME;
    r.rtr_name = name;
    r.rtr_namelen = static_cast<uint32_t>(strlen(name) + 1);
    r.rtr_options = 1;
    r.rtr_def_nh_type = RNH_REJECT;
    rtb *t = nullptr;
    EXPECT_EQ(rt_table_request(1, &r, &t, nullptr), 0);
    return t;
  }
  static rtentry_t *add(rtb *t, const Key &k, int plen, int type, uint32_t ifl = 0, int nhtype = RNH_RECEIVE,
                        rt_data *rd = nullptr) {
    return rt_add(t, uint16_t(plen), k.data(), 0, uint8_t(type), ifl, 0, rt_table_perm_nh(t, nhtype), rd);
  }
  static Key addr_key(uint32_t a) {
    Key k{};
    k[0] = uint8_t(a >> 24), k[1] = uint8_t(a >> 16), k[2] = uint8_t(a >> 8), k[3] = uint8_t(a);
    return k;
  }
};

// Both lookups in the cached table 0 and an uncached table, over a random
// table of keys clustered so that prefixes nest and chains share a prefix.
TEST_F(inet_lookup, EveryMatchTypeAgreesWithANaiveScan) {
  rtb *tables[2] = {rt_table_get(2, 0), table("lookup-plain")};
  ASSERT_NE(tables[0]->rtb_cache, nullptr);
  ASSERT_EQ(tables[1]->rtb_cache, nullptr);
  std::mt19937 rng(80);
  const uint8_t firsts[] = {0, 10, 11, 127, 192, 224, 255};
  auto random_key = [&]() {
    Key k{};
    k[0] = firsts[rng() % std::size(firsts)];
    for (int i = 1; i < kKeyBytes; i++) k[i] = uint8_t(rng() % 4 == 0 ? rng() : (rng() % 3));
    return k;
  };
  const int types[] = {1, 2, 3, 4, 7, 8, 9, 10, 12, 13, 14};
  const int nhtypes[] = {RNH_RECEIVE, RNH_BCAST, RNH_MCAST_LINK, RNH_MDISCARD, RNH_DISCARD};
  std::vector<Key> keys;
  for (int i = 0; i < 600; i++) {
    Key k = random_key();
    int plen = rng() % 3 == 0 ? int(rng() % 105) : int(rng() % 33);
    keys.push_back(k);
    for (rtb *t : tables)
      ASSERT_NE(add(t, k, plen, types[rng() % std::size(types)], rng() % 4, nhtypes[rng() % std::size(nhtypes)]),
                nullptr);
  }
  int found = 0;
  for (int round = 0; round < 2; round++) {
    if (round == 1) {  // the trees and the cache after deletes
      for (rtb *t : tables) {
        std::vector<rtentry_t *> v = all_routes(t);
        for (size_t i = 0; i < v.size(); i += 3)
          if (v[i]->rt_type != RTT_PERMANENT) rt_delete(t, v[i]);
      }
    }
    std::vector<rtentry_t *> routes[2] = {all_routes(tables[0]), all_routes(tables[1])};
    for (int q = 0; q < 800; q++) {
      Key k = q % 2 ? random_key() : keys[rng() % keys.size()];
      if (q % 4 == 0) k[9] = k[10] = k[11] = k[12] = 0;
      Packet p(k, q % 5 == 0 ? 24 : 20);
      Key nokey = k;  // the key without transport bytes
      nokey[9] = nokey[10] = nokey[11] = nokey[12] = 0;
      Key addr = addr_key(0);
      memcpy(addr.data(), k.data(), 4);
      in_addr a;
      memcpy(&a.s_addr, k.data(), 4);
      for (int s = 0; s < 2; s++) {
        Chains full = covering(routes[s], k, 104), bare = covering(routes[s], nokey, 104),
               address = covering(routes[s], addr, 32);
        for (int type = 0; type <= 8; type++)
          for (uint32_t ifl : {0u, 1u, 2u}) {
            rtentry_t *want = type <= 5 ? pick(full, type, ifl) : nullptr;
            ASSERT_EQ(ip_rtlookup(type, p.b, ifl, 1, tables[s]), want) << "table " << s << " type " << type;
            want = type <= 5 ? pick(bare, type, ifl) : nullptr;
            ASSERT_EQ(ip_rtlookup(type, p.b, ifl, 0, tables[s]), want) << "no transport, type " << type;
            want = pick(address, type, ifl);
            ASSERT_EQ(ip_rtmatch(type, a, ifl, tables[s]), want) << "table " << s << " type " << type;
            found += want != nullptr;
          }
      }
    }
  }
  EXPECT_GT(found, 5000) << "the queries mostly find routes";
  EXPECT_EQ(ip_rtmatch(0, in_addr{0}, 0, nullptr), nullptr);
}

// A route keyed on ports matches a packet without transport bytes only
// when its port bits are zero; a /8 is found through the cache.
TEST_F(inet_lookup, PortKeyedRoutesAndTheFirstOctetCache) {
  rtb *t = rt_table_get(2, 0);
  Key k = addr_key(0x2c010203);
  k[4] = 1, k[8] = 6, k[9] = 0x00, k[10] = 0x50;  // source 1.x, TCP, port 80
  rtentry_t *ports = add(t, k, 88, RTT_USER);  // destination, source, protocol, destination... port
  Key zero = k;
  zero[9] = zero[10] = 0;
  rtentry_t *zports = add(t, zero, 84, RTT_USER);
  rtentry_t *eight = add(t, addr_key(0x2c000000), 8, RTT_USER);
  ASSERT_TRUE(ports && zports && eight);
  Packet p(k);
  EXPECT_EQ(ip_rtlookup(1, p.b, 0, 1, t), ports);
  EXPECT_EQ(ip_rtlookup(1, p.b, 0, 0, t), zports) << "the port bits count as zero";
  Packet other(addr_key(0x2c7f0001));
  EXPECT_EQ(ip_rtlookup(1, other.b, 0, 0, t), eight);
  EXPECT_EQ(ip_rtmatch(1, in_addr{htonl(0x2c7f0001)}, 0, t), eight);
  EXPECT_EQ(ip_rtmatch(0, in_addr{htonl(0x2c010203)}, 0, t), eight) << "no route longer than 32 bits";
}

// A path holding far more routes than the 32-entry candidate stack: the
// answers below the stack's reach are found through the parent links.
TEST_F(inet_lookup, PathsDeeperThanTheCandidateStack) {
  rtb *tables[2] = {rt_table_get(2, 0), table("deep-path")};
  Key k{};
  for (int i = 0; i < kKeyBytes; i++) k[i] = uint8_t(0x5a ^ (i * 37));
  k[0] = 0x2d;
  for (rtb *t : tables)
    for (int plen = 1; plen <= 104; plen++) {
      int type = plen == 3 ? RTT_USER : (plen == 2 ? 2 : (plen == 40 ? 8 : 14));
      ASSERT_NE(add(t, k, plen, type, plen == 40 ? 2 : 0), nullptr);
    }
  Packet p(k);
  in_addr a;
  memcpy(&a.s_addr, k.data(), 4);
  for (rtb *t : tables) {
    std::vector<rtentry_t *> routes = all_routes(t);
    for (int type = 0; type <= 7; type++) {
      for (uint32_t ifl : {0u, 1u, 2u}) {
        rtentry_t *want = type <= 5 ? naive(routes, type, k, ifl, 104) : nullptr;
        EXPECT_EQ(ip_rtlookup(type, p.b, ifl, 1, t), want) << "type " << type << " ifl " << ifl;
        EXPECT_EQ(ip_rtmatch(type, a, ifl, t), naive(routes, type, k, ifl, 32)) << type;
      }
    }
    rtentry_t *usable = ip_rtlookup(1, p.b, 0, 1, t);
    ASSERT_NE(usable, nullptr);
    EXPECT_EQ(usable->rt_plen, 3);
    EXPECT_EQ(ip_rtlookup(3, p.b, 2, 1, t)->rt_plen, 40);
  }
}

// Without a table: the table of the unit's IPv4 family, none for a unit
// without one, and the default table of logical router 0.
TEST_F(inet_lookup, TheTableOfAPacketLookup) {
  rtb *other = table("lookup-unit");
  Key k = addr_key(0x2e000001);
  rtentry_t *in_other = add(other, k, 32, RTT_USER);
  rtentry_t *in_default = add(rt_table_get(2, 0), k, 32, RTT_USER);
  if (iftable[2] == nullptr) iftable[2] = itable32_create(0, 64);
  static iff_t fam{};
  fam.iff_af = 2;
  fam.iff_rtb_id = other->rtb_id;
  uint32_t unit = 41;
  ASSERT_EQ(itable32_insert(iftable[2], &fam, &unit), 0);
  Packet p(k);
  EXPECT_EQ(ip_rtlookup(0, p.b, 41, 0, nullptr), in_other);
  EXPECT_EQ(ip_rtlookup(0, p.b, 0, 0, nullptr), in_default);
  EXPECT_EQ(ip_rtlookup(0, p.b, 42, 0, nullptr), nullptr) << "a unit without IPv4";
  fam.iff_rtb_id = 999;
  EXPECT_EQ(ip_rtlookup(0, p.b, 41, 0, nullptr), nullptr) << "a family whose table is gone";
  itable32_remove(iftable[2], &unit);
}

// The exact host route: one chain of routes of several types, units and
// qualifier records at one /32, every query against the first match of a
// scan of the whole chain.
TEST_F(inet_lookup, HostRouteFindOverTypesUnitsAndQualifiers) {
  rtb *t = table("hostfind");
  Key k = addr_key(0xc0a80101);
  std::deque<rt_data> data;
  struct spec {
    int type;
    uint32_t ifl;
    int q1, q2;  // q1 < 0: no record
  } specs[] = {{7, 1, -1, 0}, {7, 3, 2, 2}, {7, 3, 2, 5}, {9, 1, -1, 0}, {9, 2, 1, 1}, {9, 2, 3, 0},
               {9, 4, -1, 0}, {12, 2, -1, 0}, {12, 2, 4, 4}, {13, 5, -1, 0}};
  for (const spec &s : specs) {
    rt_data *rd = nullptr;
    if (s.q1 >= 0) {
      data.push_back(rt_data{});
      rd = &data.back();
      rd->rtd_kind = uint16_t(s.q1);
      rd->rtd_subkey = uint16_t(s.q2);
    }
    ASSERT_NE(add(t, k, 32, s.type, s.ifl, RNH_RECEIVE, rd), nullptr);
  }
  ASSERT_NE(add(t, k, 31, 9, 1), nullptr);  // a shorter prefix is never the answer
  std::vector<rtentry_t *> chain;
  for (rtentry_t *r : all_routes(t))
    if (r->rt_plen == 32 && memcmp(r->rt_prefix, k.data(), 4) == 0) chain.push_back(r);
  ASSERT_EQ(chain.size(), std::size(specs));
  auto scan = [&](int type, uint32_t ifl, int q1, int q2) -> rtentry_t * {
    if (type == 0) return chain.front();
    int t1 = type > 14 ? type >> 4 : type, t2 = type > 14 ? type & 15 : type;
    for (rtentry_t *r : chain) {
      if ((r->rt_type != t1 && r->rt_type != t2) || r->rt_ifindex != ifl) continue;
      bool ok = r->rt_data ? (q1 == 0 || (r->rt_data->rtd_kind == q1 && r->rt_data->rtd_subkey == q2))
                           : (q1 == 0 && q2 == 0);
      if (ok) return r;
    }
    return nullptr;
  };
  int hits = 0;
  for (int type : {0, 7, 9, 12, 13, 0x97, 0xc9, 0x79, 0xd7})
    for (uint32_t ifl = 0; ifl <= 5; ifl++)
      for (int q1 = 0; q1 <= 4; q1++)
        for (int q2 = 0; q2 <= 5; q2++) {
          rtentry_t *want = scan(type, ifl, q1, q2);
          EXPECT_EQ(ip_rtfind(k.data(), type, ifl, q1, q2, t), want)
              << "type " << type << " ifl " << ifl << " q " << q1 << "," << q2;
          hits += want != nullptr;
        }
  EXPECT_GT(hits, 100);
  // Cases read off the chain: 0x97 finds the type-9 route of unit 4 past
  // the type-7 routes; the record (2,5) after (2,2) of one unit.
  EXPECT_EQ(ip_rtfind(k.data(), 0x97, 4, 0, 0, t)->rt_type, 9);
  rtentry_t *r = ip_rtfind(k.data(), 7, 3, 2, 5, t);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->rt_data->rtd_subkey, 5);
  EXPECT_EQ(ip_rtfind(addr_key(0xc0a80102).data(), 0, 0, 0, 0, t), nullptr) << "no /32 there";
  EXPECT_EQ(ip_rtfind(addr_key(0xc0a80100).data(), 9, 1, 0, 0, t), nullptr) << "the /31 is no host route";
  EXPECT_EQ(ip_rtfind(k.data(), 9, 1, 0, 0, nullptr), nullptr);
}

// The prefix keys of packets: how many bytes are written, what they hold,
// and the two errors.
TEST_F(inet_lookup, PrefixKeysOfPackets) {
  Key k{};
  const uint8_t bytes[kKeyBytes] = {10, 1, 2, 3, 192, 168, 7, 9, 17, 0xab, 0xcd, 0xef, 0x12};
  memcpy(k.data(), bytes, kKeyBytes);
  struct row {
    unsigned hl, avail, plen;
    int error;
    unsigned written;
    std::vector<uint8_t> key;
  } rows[] = {
      {20, 20, 0, 0, 0, {}},
      {20, 20, 1, 0, 1, {0x00}},
      {20, 20, 12, 0, 2, {10, 0}},
      {20, 20, 32, 0, 4, {10, 1, 2, 3}},
      {20, 20, 33, 0, 5, {10, 1, 2, 3, 0x80}},
      {20, 20, 64, 0, 8, {10, 1, 2, 3, 192, 168, 7, 9}},
      {20, 20, 69, 0, 9, {10, 1, 2, 3, 192, 168, 7, 9, 0x10}},
      {20, 20, 72, 0, 9, {10, 1, 2, 3, 192, 168, 7, 9, 17}},
      {20, 24, 76, 0, 10, {10, 1, 2, 3, 192, 168, 7, 9, 17, 0xa0}},
      {24, 28, 76, 0, 10, {10, 1, 2, 3, 192, 168, 7, 9, 17, 0xa0}},  // past the options
      {20, 24, 104, 0, 13, {10, 1, 2, 3, 192, 168, 7, 9, 17, 0xab, 0xcd, 0xef, 0x12}},
      {20, 20, 80, EMSGSIZE, 0, {}},
      {24, 27, 73, EMSGSIZE, 0, {}},
      {20, 64, 105, E2BIG, 0, {}},
      {20, 64, 200, E2BIG, 0, {}},
  };
  for (const row &w : rows) {
    Packet p(k, w.hl);
    uint8_t out[20];
    memset(out, 0xee, sizeof out);
    EXPECT_EQ(ip_prefix_extract(w.avail, p.b, w.plen, out), w.error) << w.plen;
    for (unsigned i = 0; i < w.written; i++) EXPECT_EQ(out[i], w.key[i]) << w.plen << " byte " << i;
    EXPECT_EQ(out[w.written], 0xee) << w.plen << ": exactly ceil(n/8) bytes";
  }
  // Through a packet's first buffer, and the snoop key with its tag.
  Packet p(k);
  struct mbuf m {};
  m.m_data = p.b;
  m.m_len = 20;
  uint8_t out[12];
  EXPECT_EQ(ip_prefix(nullptr, &m, 80, out), EMSGSIZE);
  m.m_len = 24;
  EXPECT_EQ(ip_prefix(nullptr, &m, 80, out), 0);
  EXPECT_EQ(memcmp(out, bytes, 10), 0);
  memset(out, 0xee, sizeof out);
  ip_snoop_prefix(&m, out);
  EXPECT_EQ(memcmp(out, bytes, 8), 0);
  EXPECT_EQ(out[8], 0xee) << "no tag, nothing after the key";
  struct m_tag *tag = m_tag_alloc(0, IP_SNOOP_TAG, 2, M_NOWAIT);
  ASSERT_NE(tag, nullptr);
  reinterpret_cast<uint8_t *>(tag + 1)[0] = 0x12;
  reinterpret_cast<uint8_t *>(tag + 1)[1] = 0x34;
  m.m_pkthdr.tags = tag;
  ip_snoop_prefix(&m, out);
  EXPECT_EQ(out[8], 0x12);
  EXPECT_EQ(out[9], 0x34);
  EXPECT_EQ(out[10], 0xee);
  m_tag_delete(&m, tag);
}

}  // namespace
