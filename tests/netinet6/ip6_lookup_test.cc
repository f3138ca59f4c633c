// The IPv6 lookups against a naive scan of the same routes: seeded random
// tables whose keys run past 128 bits (source-and-group entries), every
// match type of the packet and the address lookups; a path holding more
// routes than the candidate stack; the exact host-route find over a chain
// of types, units and route data (packed types too); the prefix keys of
// packets and the leading-zero count.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "../route/route_start.h"
#include "kmem_hooks.h"
#include "../mbuf/mbuf_zones.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netinet6/ip6_lookup.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

namespace {

using Key = std::array<uint8_t, 32>;  // destination, then source

// Bits count from the top of the first byte: bit 9 is byte 1 shifted right by 6, its mask 0x40.
int key_bit(const uint8_t *k, int b) { return (k[b >> 3] >> (7 - (b & 7))) & 1; }
// A length of 0 covers any key, as the loop never runs. A maxplen of 128 keeps source-and-group
// routes out of address lookups, whose keys carry no source.
bool route_covers(const rtentry_t *rt, const Key &k, unsigned maxplen) {
  if (rt->rt_plen > maxplen) return false;
  const auto *p = reinterpret_cast<const uint8_t *>(rt->rt_prefix);
  for (int b = 0; b < rt->rt_plen; b++)
    if (key_bit(p, b) != key_bit(k.data(), b)) return false;
  return true;
}

// The order of the walk matters: covering() appends in this order and pick() takes the front of a
// chain as its head, so routes sharing a prefix must come out in chain order.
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

// The match rules as their users read them: candidates are the covering
// chains from the longest down; types 3 and 5 look through a chain.
using Chains = std::vector<std::vector<rtentry_t *>>;
// Grouping by length alone is enough: two routes of equal length that cover one key have the same
// prefix, so each group is one chain. std::greater puts the longest first.
Chains covering(const std::vector<rtentry_t *> &routes, const Key &k, unsigned maxplen) {
  std::map<int, std::vector<rtentry_t *>, std::greater<int>> by_len;
  for (rtentry_t *r : routes)
    if (route_covers(r, k, maxplen)) by_len[r->rt_plen].push_back(r);
  Chains out;
  for (auto &[plen, chain] : by_len) out.push_back(chain);
  return out;
}
// Types 1, 2 and 6 test only the head of a chain; if it fails, the rest of that chain is passed
// over and the next shorter prefix is tried. Types 0 and 4 take the longest head untested.
rtentry_t *pick(const Chains &chains, int type, uint32_t ifl) {
  auto ifok = [&](const rtentry_t *r) { return ifl == 0 || r->rt_ifindex == ifl; };
  for (const auto &chain : chains) {
    rtentry_t *h = chain.front();
    switch (type) {
      case 0: case 4: return h;
      case 1: if (h->rt_type & 1) return h; break;
      case 2: if (h->rt_type <= 9 && h->rt_type != 2) return h; break;
      case 6: if (h->rt_type > 12) return h; break;
      // The first fit in chain order wins before any shorter prefix is seen. Type 5 also accepts
      // next hops of types 11 to 14, and there a route with unit 0 fits any unit: asked for unit
      // 2, such a route passes here though ifok() refuses it.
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

// An IPv6 header for a key: destination at 24, source at 8.
struct Packet {
  uint8_t b[40] = {0x60};
  // The halves change places: the key has the destination first, the header the source.
  explicit Packet(const Key &k) {
    memcpy(b + 24, k.data(), 16);
    memcpy(b + 8, k.data() + 16, 16);
  }
};

class in6_lookup : public ::testing::Test {
 protected:
  void SetUp() override { route_layer_start(true); }
  // A request that yields no table leaves t null, so callers assert on the result; EXPECT is used
  // because ASSERT cannot return from a function with a value.
  static rtb *table(const char *name) {
    rt_table_req r{};
    r.rtr_af = 28;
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
};

// Both lookups must return the very route pick() chooses, compared by pointer, first on the full
// table and then after deletions.
TEST_F(in6_lookup, EveryMatchTypeAgreesWithANaiveScan) {
  rtb *t = table("lookup6-random");
  ASSERT_NE(t, nullptr);
  std::mt19937 rng(109);
  const uint8_t firsts[] = {0x20, 0xfe, 0xff, 0x00};
  auto random_key = [&]() {
    Key k{};
    k[0] = firsts[rng() % std::size(firsts)];
    // Four bytes in five are 0, 1 or 2 and the first byte has four choices, so keys share long
    // prefixes and routes nest instead of lying apart.
    for (size_t i = 1; i < k.size(); i++) k[i] = uint8_t(rng() % 5 == 0 ? rng() : (rng() % 3));
    return k;
  };
  const int types[] = {1, 2, 3, 4, 7, 8, 9, 10, 12, 13, 14};
  const int nhtypes[] = {RNH_RECEIVE, RNH_MCAST_LINK, RNH_MDISCARD, RNH_DISCARD};
  std::vector<Key> keys;
  for (int i = 0; i < 700; i++) {
    Key k = random_key();
    int r = int(rng() % 4);
    // A quarter of the lengths are 129 to 256, a quarter 0 to 128 and half 0 to 64, where short
    // prefixes cover many keys.
    int plen = r == 0 ? 129 + int(rng() % 128) : r == 1 ? int(rng() % 129) : int(rng() % 65);
    keys.push_back(k);
    ASSERT_NE(add(t, k, plen, types[rng() % std::size(types)], rng() % 4, nhtypes[rng() % std::size(nhtypes)]),
              nullptr);
  }
  int found = 0, beyond = 0;
  for (int round = 0; round < 2; round++) {
    if (round == 1) {
      // The routes are collected before the first delete, so the tree does not change under a
      // running walk. Permanent routes stay.
      std::vector<rtentry_t *> v = all_routes(t);
      for (size_t i = 0; i < v.size(); i += 3)
        if (v[i]->rt_type != RTT_PERMANENT) rt_delete(t, v[i]);
    }
    // Read anew each round, since the earlier list would still name deleted routes.
    std::vector<rtentry_t *> routes = all_routes(t);
    for (int q = 0; q < 900; q++) {
      // Even queries reuse an inserted key so that long prefixes are hit; odd ones are fresh.
      Key k = q % 2 ? random_key() : keys[rng() % keys.size()];
      if (q % 3 == 0) k[16 + rng() % 16] ^= uint8_t(1u << (rng() % 8));  // another source
      Packet p(k);
      Key addr{};
      memcpy(addr.data(), k.data(), 16);
      Chains full = covering(routes, k, 256), address = covering(routes, addr, 128);
      // The range runs past the valid types on purpose: the packet lookup must give null for 6 and
      // 7, the address lookup for 7 only.
      for (int type = 0; type <= 7; type++)
        for (uint32_t ifl : {0u, 1u, 2u}) {
          rtentry_t *want = type <= 5 ? pick(full, type, ifl) : nullptr;
          ASSERT_EQ(ip6_rtlookup(type, p.b, ifl, t), want) << "packet, type " << type << " unit " << ifl;
          beyond += want != nullptr && want->rt_plen > 128;
          want = type <= 6 ? pick(address, type, ifl) : nullptr;
          ASSERT_EQ(ip6_rtmatch(type, addr.data(), ifl, t), want) << "address, type " << type << " unit " << ifl;
          found += want != nullptr;
        }
    }
  }
  // These floors stop an empty pass, since two nulls also compare equal. Only address lookups add
  // to found, 43200 of them over both rounds; beyond counts packet lookups.
  EXPECT_GT(found, 5000) << "the queries mostly find routes";
  EXPECT_GT(beyond, 50) << "source-and-group routes are found";
  EXPECT_EQ(ip6_rtmatch(0, Key{}.data(), 0, nullptr), nullptr);
}

// A source-and-group route answers only packets from its source; the
// others fall back to the group route.
TEST_F(in6_lookup, SourceAndGroupRoutesNeedTheirSource) {
  rtb *t = table("lookup6-sg");
  Key g{};
  g[0] = 0xff, g[1] = 0x0e, g[15] = 0x42;
  Key sg = g;
  sg[16] = 0x20, sg[17] = 0x01, sg[31] = 0x07;
  rtentry_t *group = add(t, g, 128, 1);
  rtentry_t *source = add(t, sg, 256, 1);
  ASSERT_NE(group, nullptr);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(ip6_rtlookup(0, Packet(sg).b, 0, t), source);
  // The sources 0x07 and 0x08 first differ at bit 252, so the /256 route fails only near its end
  // while the /128 group route still covers the key.
  Key other = sg;
  other[31] = 0x08;
  EXPECT_EQ(ip6_rtlookup(0, Packet(other).b, 0, t), group);
  EXPECT_EQ(ip6_rtmatch(0, sg.data(), 0, t), group) << "an address lookup stops at 128 bits";
}

// More routes on one path than the candidate stack holds: the lookup goes
// on through the parent links and still finds the one odd route near the
// top.
TEST_F(in6_lookup, DeeperThanTheCandidateStack) {
  rtb *t = table("lookup6-deep");
  std::mt19937 rng(7);
  Key k{};
  for (auto &b : k) b = uint8_t(rng());
  k[0] = 0x20;
  rtentry_t *odd = nullptr, *ifr = nullptr;
  // One key at lengths 1 to 220 gives a single nested path. Type 4 is even and no interface route,
  // so match types 1 and 3 refuse it: from a packet key, type 1 must pass 210 routes to reach /10,
  // and type 3 passes 208 to reach /12.
  for (int plen = 1; plen <= 220; plen++) {
    int type = plen == 10 ? 7 : plen == 12 ? 8 : 4;
    rtentry_t *r = add(t, k, plen, type, plen == 12 ? 3 : 0);
    ASSERT_NE(r, nullptr);
    if (plen == 10) odd = r;
    if (plen == 12) ifr = r;
  }
  Packet p(k);
  EXPECT_EQ(ip6_rtlookup(1, p.b, 0, t), odd);
  // Both /10 and /12 have interface types, but only /12 has unit 3.
  EXPECT_EQ(ip6_rtlookup(3, p.b, 3, t), ifr);
  EXPECT_EQ(ip6_rtlookup(0, p.b, 0, t)->rt_plen, 220);
  EXPECT_EQ(ip6_rtmatch(0, k.data(), 0, t)->rt_plen, 128);
  EXPECT_EQ(ip6_rtmatch(1, k.data(), 0, t), odd);
}

// The /128 find by types (201: 9 and 12), unit and route data; a shorter
// covering prefix is no host route.
TEST_F(in6_lookup, HostRouteFind) {
  rtb *t = table("lookup6-find");
  Key a{};
  a[0] = 0x20, a[1] = 0x01, a[2] = 0x0d, a[3] = 0xb8, a[15] = 0x01;
  // The two differ only in the last field, which the find must compare as sub after kind.
  rt_data d1{nullptr, nullptr, 3, 1}, d2{nullptr, nullptr, 3, 2};
  rtentry_t *local = add(t, a, 128, 9, 5);
  rtentry_t *nbr = add(t, a, 128, 12, 6);
  rtentry_t *data1 = add(t, a, 128, 12, 7, RNH_RECEIVE, &d1);
  rtentry_t *data2 = add(t, a, 128, 12, 7, RNH_RECEIVE, &d2);
  ASSERT_TRUE(local && nbr && data1 && data2);
  // All four routes share one prefix, so each case must search the chain. Asking for 12 on unit 7
  // with kind 0 finds nothing, because both routes there carry route data.
  struct {
    int types;
    uint32_t ifl;
    int kind, sub;
    rtentry_t *want;
  } cases[] = {
      {201, 5, 0, 0, local}, {201, 6, 0, 0, nbr},    {9, 6, 0, 0, nullptr}, {12, 5, 0, 0, nullptr},
      {12, 7, 3, 1, data1},  {12, 7, 3, 2, data2},   {12, 7, 3, 3, nullptr}, {12, 7, 0, 0, nullptr},
      {201, 8, 0, 0, nullptr}, {13, 5, 0, 0, nullptr},
  };
  for (const auto &c : cases)
    EXPECT_EQ(ip6_rtfind(a.data(), c.types, c.ifl, c.kind, c.sub, t), c.want)
        << c.types << " unit " << c.ifl << " data " << c.kind << "/" << c.sub;
  Key covered = a;
  covered[15] = 0x02;
  // This /64 has the type and unit asked for and covers the address ending in 3, so a
  // longest-prefix match would return it; the exact find must not.
  ASSERT_NE(add(t, covered, 64, 9, 5), nullptr);
  covered[15] = 0x03;
  EXPECT_EQ(ip6_rtfind(covered.data(), 201, 5, 0, 0, t), nullptr);
  EXPECT_EQ(ip6_rtfind(a.data(), 201, 5, 0, 0, nullptr), nullptr);
}

TEST(in6_prefix, KeysOfPackets) {
  // The zones must be up before m_gethead can supply a buffer.
  mbuf_zones_start();
  Key k{};
  // The bytes run from 0xa0 to 0xbf without repeats, so one copied from a wrong offset shows.
  for (size_t i = 0; i < k.size(); i++) k[i] = uint8_t(0xa0 + i);
  Packet p(k);
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  ASSERT_NE(m, nullptr);
  memcpy(mtod(m, uint8_t *), p.b, sizeof p.b);
  m->m_len = m->m_pkthdr.len = sizeof p.b;
  // The byte count is the length rounded up: 13 bits take 2 bytes. From 129 bits on, the key also
  // draws on the source, which lies before the destination in the header.
  struct {
    uint16_t plen;
    int error;
    unsigned bytes;
  } cases[] = {{0, 0, 0}, {13, 0, 2}, {128, 0, 16}, {136, 0, 17}, {255, 0, 32}, {256, 0, 32}, {257, E2BIG, 0}};
  for (const auto &c : cases) {
    uint8_t key[32];
    // The fill reveals writes past the end of the key.
    memset(key, 0xee, sizeof key);
    ASSERT_EQ(ip6_prefix(nullptr, m, c.plen, key), c.error) << c.plen;
    if (c.error != 0) continue;
    for (unsigned i = 0; i < c.bytes; i++) {
      // The subtraction cannot wrap, as i stays below the rounded-up byte count. For 13 bits, byte
      // 1 has 5 left and takes ip6_masks[5].
      unsigned bits = c.plen - 8 * i;
      uint8_t mask = bits >= 8 ? 0xff : ip6_masks[bits];
      EXPECT_EQ(key[i], k[i] & mask) << c.plen << " byte " << i;
    }
    // The byte after a short key must keep its fill. A 32-byte key has none, so its last byte is
    // checked instead: 0xbf becomes 0xbe at 255 bits.
    EXPECT_EQ(key[c.bytes < 32 ? c.bytes : 31], c.bytes < 32 ? 0xee : (k[31] & (c.plen == 255 ? 0xfe : 0xff)));
  }
  // The destination starts at byte 24, so even an 8-bit key is refused, although the packet header
  // still says 40 bytes.
  m->m_len = 20;  // the first buffer ends before the destination
  uint8_t key[32];
  EXPECT_EQ(ip6_prefix(nullptr, m, 136, key), EMSGSIZE);
  EXPECT_EQ(ip6_prefix(nullptr, m, 8, key), EMSGSIZE);
  m_freem(m);
}

TEST(in6_prefix, LeadingZeroCount) {
  // The answer is eight times the byte index plus the zeros within that byte: 0x10 in byte 3 gives
  // 24 + 3 = 27. With no bit set it is 128.
  struct {
    int byte;
    uint8_t value;
    unsigned want;
  } cases[] = {{-1, 0, 128}, {0, 0x80, 0}, {0, 0x01, 7}, {3, 0x10, 27}, {4, 0x80, 32}, {15, 0x01, 127}, {9, 0xff, 72}};
  for (const auto &c : cases) {
    uint8_t v[16] = {};
    if (c.byte >= 0) v[c.byte] = c.value;
    EXPECT_EQ(in6_prf_highbit(v), c.want) << c.byte << "/" << int(c.value);
  }
}

}  // namespace
