// IPv6 multicast groups over the started family: units with IPv6 families
// in table 0 whose multicast output and filter slots record what they are
// given, joins and leaves by sockets, the routing socket's group requests,
// the group next hop's output and its delegate.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "../mbuf/mbuf_zones.h"
#include "../route/route_start.h"
#include "inet_start.h"
#include "libkern/itable.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet6/in6.h"
#include "netinet6/in6_mcast.h"
#include "netinet6/ip6_upper_record.h"
#include "ip6_deliver_hook.h"
#include "netinet6/ip6_var.h"
#include "netrtsock/rts_rtlisteners.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

namespace {

constexpr int kInet6 = 28;

struct filter_call {
  uint32_t unit;
  int op;
  uint16_t plen;
  uint8_t first;
};
std::vector<filter_call> g_filters;
int g_filter_error;
std::vector<uint32_t> g_sent;  // outgoing units of multicast output
std::vector<uint32_t> g_delivered;  // packet flags of local deliveries
std::vector<int> g_delegated;

int record_moutput(iff_t *, struct mbuf *m, rnh_t *) {
  g_sent.push_back(m->m_pkthdr.nh_idx);
  m_freem(m);
  return 0;
}
int record_mfilter(iff_t *iff, int op, uint16_t plen, const void *group) {
  g_filters.push_back({iff->iff_ifl->ifl_index, op, plen, *static_cast<const uint8_t *>(group)});
  return g_filter_error;
}
int record_delivery(struct mbuf *m, rnh_t *, int) {
  g_delivered.push_back(static_cast<uint32_t>(m->m_flags));
  m_freem(m);
  return 0;
}
int delegate_output(rnh_t *, struct mbuf *m, int flags) {
  g_delegated.push_back(flags);
  m_freem(m);
  return 0;
}

const struct iff_procs kUnitProcs = [] {
  struct iff_procs p{};
  p.moutput = record_moutput;
  p.mfilter = record_mfilter;
  return p;
}();

struct unit6 {
  ifd_t dev;
  ifl_t ifl;
  iff_t fam;
};

in6_addr group(uint8_t scope, uint16_t last) {
  in6_addr a{};
  a.s6_addr[0] = 0xff;
  a.s6_addr[1] = scope;
  a.s6_addr[14] = static_cast<uint8_t>(last >> 8);
  a.s6_addr[15] = static_cast<uint8_t>(last);
  return a;
}

class in6_groups : public ::testing::Test {
 protected:
  void SetUp() override {
    route_layer_start(true);
    mbuf_zones_start();
    g_filters.clear();
    g_sent.clear();
    g_delivered.clear();
    g_delegated.clear();
    g_filter_error = 0;
    ip6_test_deliver = record_delivery;
    t_ = rt_table_get(kInet6, 0);
    ASSERT_NE(t_, nullptr);
  }
  void TearDown() override {
    ip6_test_deliver = nullptr;
    for (auto &u : units_) {
      uint32_t index = u->ifl.ifl_index;
      if (u->ifl.ifl_iffs != nullptr) itable32_remove(iftable[kInet6], &index);
      itable32_remove(iftable[0], &index);
    }
  }
  // A unit with an IPv6 family in table 0 (none with family false).
  unit6 &attach(uint32_t index, bool family = true) {
    units_.push_back(std::make_unique<unit6>());
    unit6 &u = *units_.back();
    u.ifl.ifl_index = index;
    u.ifl.ifl_dev = &u.dev;
    EXPECT_EQ(itable32_insert(iftable[0], &u.ifl, &index), 0);
    if (!family) return u;
    u.fam.iff_af = kInet6;
    u.fam.iff_ifl = &u.ifl;
    u.fam.iff_procs = &kUnitProcs;
    u.ifl.ifl_iffs = &u.fam;
    EXPECT_EQ(itable32_insert(iftable[kInet6], &u.fam, &index), 0);
    return u;
  }
  rtentry_t *route(const in6_addr &g) {
    rtentry_t *rt = nullptr;
    return in6_mgroup(t_, 4, 128, g.s6_addr, &rt) == 0 ? rt : nullptr;
  }
  static struct mbuf *packet(uint32_t rcvif, uint32_t out = 0) {
    struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
    EXPECT_NE(m, nullptr);
    uint8_t hdr[40] = {0x60};
    m->m_len = 0;
    m_copyback(m, 0, 40, hdr);
    m->m_pkthdr.len = 40;
    m->m_pkthdr.rcvif = rcvif;
    m->m_pkthdr.nh_idx = out;
    return m;
  }
  rtb *t_ = nullptr;
  std::vector<std::unique_ptr<unit6>> units_;
};

TEST_F(in6_groups, TwoJoinsMakeOneMemberAndOneFilterEntry) {
  attach(40);
  in6_addr g = group(2, 0xfb);
  in_grentry *a = nullptr, *b = nullptr;
  ASSERT_EQ(in6_addgroup(&g, 40, &a), 0);
  ASSERT_EQ(in6_addgroup(&g, 40, &b), 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->ge_uses, 2u);
  ASSERT_EQ(g_filters.size(), 1u);
  EXPECT_EQ(g_filters[0].op, IFOP_ADD);
  EXPECT_EQ(g_filters[0].plen, 128u);
  EXPECT_EQ(g_filters[0].first, 0xff);
  rtentry_t *rt = route(g);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->rt_type, 13u);
  EXPECT_EQ(rt->rt_plen, 128u);
  EXPECT_EQ(rt->rt_nh->rnh_type, RNH_MGROUP);
  EXPECT_EQ(rt->rt_nh->rnh_output, in6_mgroup_output);
  EXPECT_EQ(reinterpret_cast<in_mgroup_nh *>(rt->rt_nh)->mg_members, 1u);
  in6_ifmulti *rec = in6_ifmulti_lookup(40);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->in6m_rtb_id, 0u);
  EXPECT_TRUE(rec->in6m_active) << "MLD keeps the join's second report pending";
  EXPECT_FALSE(in6_ifmulti_active.empty());

  in6_remgroup(a);
  EXPECT_EQ(g_filters.size(), 1u) << "the first leave only counts";
  EXPECT_NE(route(g), nullptr);
  in6_remgroup(a);
  ASSERT_EQ(g_filters.size(), 2u);
  EXPECT_EQ(g_filters[1].op, IFOP_DELETE);
  EXPECT_EQ(route(g), nullptr);
  EXPECT_EQ(in6_ifmulti_lookup(40), nullptr);
}

// A join on a private unit makes a private group next hop, one on an
// ordinary unit a public one, whatever the table's own unit is.
TEST_F(in6_groups, TheGroupOfAJoinIsPrivateWithItsUnit) {
  attach(44).ifl.ifl_kflags |= IFLK_PRIVATE;
  attach(45);
  in6_addr pg = group(2, 0x71), og = group(2, 0x72);
  in_grentry *p = nullptr, *o = nullptr;
  ASSERT_EQ(in6_addgroup(&pg, 44, &p), 0);
  ASSERT_EQ(in6_addgroup(&og, 45, &o), 0);
  ASSERT_NE(route(pg), nullptr);
  ASSERT_NE(route(og), nullptr);
  EXPECT_TRUE(rnh_is_private(route(pg)->rt_nh));
  EXPECT_FALSE(rnh_is_private(route(og)->rt_nh));
  in6_remgroup(p);
  in6_remgroup(o);
}

// Members of many units come and go in any order; the tree answers for
// each unit at every step.
TEST_F(in6_groups, MembersOfManyUnits) {
  std::vector<uint32_t> idx = {41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 64, 65, 128, 255, 256};
  for (uint32_t i : idx) attach(i);
  in6_addr g = group(5, 0x1234);
  std::mt19937 rng(7);
  for (int round = 0; round < 4; round++) {
    std::shuffle(idx.begin(), idx.end(), rng);
    std::vector<in_grentry *> entries;
    for (uint32_t i : idx) {
      in_grentry *e = nullptr;
      ASSERT_EQ(in6_addgroup(&g, i, &e), 0);
      entries.push_back(e);
    }
    rnh_t *nh = route(g)->rt_nh;
    EXPECT_EQ(reinterpret_cast<in_mgroup_nh *>(nh)->mg_members, idx.size());
    std::vector<size_t> order(idx.size());
    for (size_t k = 0; k < order.size(); k++) order[k] = k;
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<bool> gone(idx.size());
    for (size_t k : order) {
      in6_remgroup(entries[k]);
      gone[k] = true;
      if (route(g) == nullptr) break;
      for (size_t j = 0; j < idx.size(); j++)
        EXPECT_EQ(in_mgroup_lookup(nh, idx[j]) != nullptr, !gone[j]) << "unit " << idx[j];
    }
    EXPECT_EQ(route(g), nullptr);
    for (uint32_t i : idx) EXPECT_EQ(in6_ifmulti_lookup(i), nullptr);
  }
}

TEST_F(in6_groups, Refusals) {
  attach(52);
  attach(53, false);
  in6_addr g = group(2, 1), unicast{};
  unicast.s6_addr[0] = 0x20;
  in_grentry *e = nullptr;
  EXPECT_EQ(in6_addgroup(&unicast, 52, &e), EADDRNOTAVAIL);
  EXPECT_EQ(in6_addgroup(&g, 53, &e), EDESTADDRREQ);
  EXPECT_EQ(in6_addgroup(&g, 999, &e), EDESTADDRREQ);
  g_filter_error = EIO;
  EXPECT_EQ(in6_addgroup(&g, 52, &e), EIO);
  EXPECT_EQ(route(g), nullptr) << "a failed join leaves nothing";
  EXPECT_EQ(in6_ifmulti_lookup(52), nullptr);
  g_filter_error = 0;

  rtentry_t *rt = nullptr;
  struct row {
    int op;
    uint16_t plen;
    const in6_addr *g;
    int want;
  } rows[] = {
      {2, 128, &g, EOPNOTSUPP}, {1, 64, &g, EINVAL},        {3, 0, &g, EINVAL},
      {4, 120, &g, EINVAL},     {5, 64, &g, EINVAL},        {4, 128, &g, ENOENT},
      {3, 128, &g, EADDRNOTAVAIL}, {1, 128, &unicast, EADDRNOTAVAIL},
  };
  for (const row &r : rows) EXPECT_EQ(in6_mgroup(t_, r.op, r.plen, r.g->s6_addr, &rt), r.want) << r.op << "/" << r.plen;

  ASSERT_EQ(in6_addgroup(&g, 52, &e), 0);
  EXPECT_EQ(in6_mgroup(t_, 3, 128, g.s6_addr, &rt), EADDRINUSE) << "a group with members stays";
  EXPECT_NE(route(g), nullptr);
  in6_remgroup(e);
}

// The routing socket's add, get, get-next and delete over a table's groups.
TEST_F(in6_groups, RoutingSocketRequests) {
  in6_addr g1 = group(0xe, 0x10), g2 = group(0xe, 0x20), g3 = group(0x5, 0x30);
  rtentry_t *rt = nullptr, *again = nullptr;
  ASSERT_EQ(in6_mgroup(t_, 1, 128, g1.s6_addr, &rt), 0);
  ASSERT_EQ(in6_mgroup(t_, 1, 128, g1.s6_addr, &again), 0);
  EXPECT_EQ(rt, again) << "an existing group is returned unchanged";
  ASSERT_EQ(in6_mgroup(t_, 1, 128, g2.s6_addr, &rt), 0);
  ASSERT_EQ(in6_mgroup(t_, 1, 128, g3.s6_addr, &rt), 0);
  std::vector<uint16_t> seen;
  rtentry_t *cur = nullptr;
  int error = in6_mgroup(t_, 5, 0, g1.s6_addr, &cur);
  while (error == 0) {
    uint8_t at[16];
    memcpy(at, cur->rt_prefix, sizeof at);
    seen.push_back(static_cast<uint16_t>(at[1] << 8 | at[15]));
    error = in6_mgroup(t_, 5, 128, at, &cur);
  }
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(seen, (std::vector<uint16_t>{0x0530, 0x0e10, 0x0e20}));
  for (const in6_addr *g : {&g1, &g2, &g3}) EXPECT_EQ(in6_mgroup(t_, 3, 128, g->s6_addr, &rt), 0);
  EXPECT_EQ(in6_mgroup(t_, 5, 0, g1.s6_addr, &cur), ENOENT);
}

TEST_F(in6_groups, OutputsAndTheDelegate) {
  unit6 &u = attach(60);
  attach(61);
  in6_addr g = group(2, 0x77);
  in_grentry *e = nullptr;
  ASSERT_EQ(in6_addgroup(&g, 60, &e), 0);
  rtentry_t *rt = route(g);
  rnh_t *nh = rt->rt_nh;
  EXPECT_EQ(nh->rnh_output(nh, packet(60), 1), 0);
  ASSERT_EQ(g_delivered.size(), 1u);
  EXPECT_EQ(g_delivered[0] & 0x100, 0x100u) << "marked multicast";
  EXPECT_EQ(nh->rnh_output(nh, packet(61), 1), EHOSTUNREACH) << "received on a non-member";
  EXPECT_EQ(nh->rnh_output(nh, packet(0, 61), 0), 0);
  EXPECT_EQ(g_sent, (std::vector<uint32_t>{61}));
  EXPECT_EQ(nh->rnh_output(nh, packet(0, 0), 0), EHOSTUNREACH) << "no outgoing unit";
  u.ifl.ifl_status |= 0x40;
  EXPECT_EQ(nh->rnh_output(nh, packet(0, 60), 0), EHOSTUNREACH) << "unit down";
  u.ifl.ifl_status &= ~0x40u;
  u.dev.ifd_status |= 0x40;
  EXPECT_EQ(nh->rnh_output(nh, packet(0, 60), 0), EHOSTUNREACH) << "device down";
  u.dev.ifd_status = 0;
  EXPECT_EQ(g_sent.size(), 1u);

  rnh_t resolve{}, fwd{}, discard{};
  resolve.rnh_type = RNH_RESOLVE;
  resolve.rnh_output = delegate_output;
  fwd.rnh_type = RNH_UNICAST;
  fwd.rnh_output = delegate_output;
  discard.rnh_type = RNH_MDISCARD;
  EXPECT_FALSE(in6_dud_mgroup(nh));
  EXPECT_EQ(in6_mgroup_change(nullptr, 0, rt, &resolve), 1);
  EXPECT_TRUE(in6_dud_mgroup(nh)) << "a resolve delegate";
  EXPECT_EQ(resolve.rnh_refcnt, 1u);
  EXPECT_EQ(in6_mgroup_change(nullptr, 0, rt, &fwd), 1);
  EXPECT_EQ(resolve.rnh_refcnt, 0u);
  EXPECT_FALSE(in6_dud_mgroup(nh));
  EXPECT_EQ(rt->rt_nh, nh) << "the route keeps its group next hop";
  EXPECT_EQ(nh->rnh_output(nh, packet(61), 1), 0) << "the delegate forwards";
  EXPECT_EQ(g_delegated, (std::vector<int>{1}));
  EXPECT_EQ(in6_mgroup_change(nullptr, 0, rt, &discard), 1);
  EXPECT_EQ(reinterpret_cast<in_mgroup_nh *>(nh)->mg_target, nullptr) << "a discard is no delegate";
  EXPECT_EQ(fwd.rnh_refcnt, 0u);
  in6_remgroup(e);
}

TEST_F(in6_groups, AFamilyWithMembershipsCannotMoveTables) {
  unit6 &u = attach(62);
  in6_addr g = group(2, 0x99);
  in_grentry *e = nullptr;
  ASSERT_EQ(in6_addgroup(&g, 62, &e), 0);
  iff_t moved = u.fam;
  moved.iff_rtb_id = 3;
  EXPECT_EQ(in6_mcast_check_iff(&moved, &u.ifl), EEXIST);
  EXPECT_EQ(in6_mcast_check_iff(&u.fam, &u.ifl), 0) << "the same table";
  moved.iff_af = 2;
  EXPECT_EQ(in6_mcast_check_iff(&moved, &u.ifl), 0) << "only IPv6 families";
  in6_remgroup(e);
  moved.iff_af = kInet6;
  EXPECT_EQ(in6_mcast_check_iff(&moved, &u.ifl), 0) << "no memberships left";
}

TEST_F(in6_groups, TheLastLeaveOfAnUnknownUnitPanics) {
  attach(63);
  in6_addr g = group(2, 0xaa);
  in_grentry *e = nullptr;
  ASSERT_EQ(in6_addgroup(&g, 63, &e), 0);
  in_grentry fake = *e;
  fake.ge_key = 9999;
  EXPECT_DEATH(in6_remgroup(&fake), "in6_remgroup no m6if");
  in6_remgroup(e);
}

}  // namespace
