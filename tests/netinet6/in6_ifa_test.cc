// The checks of IPv6 address requests by unit class: local addresses and
// destinations that no class takes, then what each class asks of the two
// and of an existing record's subnet; and the route behind an address
// across chains of table next hops.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../route/route_start.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netinet6/in6.h"
#include "netinet6/in6_ifa.h"
#include "netinet6/in6_subr.h"
#include "net/rt_ifdest.h"
#include "sys/socket.h"
#include "netinet6/ip6_var.h"
#include "sys/errno.h"

namespace {

in6_addr a6(std::initializer_list<unsigned> groups) {
  in6_addr a{};
  int i = 0;
  for (unsigned g : groups) {
    a.s6_addr[2 * i] = uint8_t(g >> 8);
    a.s6_addr[2 * i + 1] = uint8_t(g);
    i++;
  }
  return a;
}

TEST(in6_chkaddrs, ByClass) {
  const in6_addr none{}, any{}, lo = a6({0, 0, 0, 0, 0, 0, 0, 1}), mc = a6({0xff02, 0, 0, 0, 0, 0, 0, 1}),
                 net = a6({0x2001, 0xdb8, 0, 1}), host = a6({0x2001, 0xdb8, 0, 1, 0, 0, 0, 5}),
                 other = a6({0x2001, 0xdb8, 0, 2, 0, 0, 0, 5}), peer = a6({0x2001, 0xdb8, 0, 9, 0, 0, 0, 1});
  struct row {
    const char *what;
    int cls;
    uint16_t plen, dlen;
    const in6_addr *dst;
    uint16_t llen;
    const in6_addr *local;
    bool loopback;
    int want;
  } rows[] = {
      {"multipoint subnet", 1, 0, 64, &net, 128, &host, false, 0},
      {"multipoint with its plen", 1, 64, 64, &net, 128, &host, false, 0},
      {"multipoint plen differs", 1, 48, 64, &net, 128, &host, false, EADDRNOTAVAIL},
      {"multipoint /128 destination", 1, 0, 128, &host, 128, &host, false, EADDRNOTAVAIL},
      {"multipoint local outside", 1, 0, 64, &net, 128, &other, false, EADDRNOTAVAIL},
      {"multipoint without destination", 1, 0, 0, &none, 128, &host, false, EDESTADDRREQ},
      {"multipoint without local", 1, 0, 64, &net, 0, &none, false, EDESTADDRREQ},
      {"local not /128", 1, 0, 64, &net, 64, &host, false, EADDRNOTAVAIL},
      {"local ::", 1, 0, 64, &net, 128, &any, false, EADDRNOTAVAIL},
      {"local multicast", 1, 0, 64, &net, 128, &mc, false, EADDRNOTAVAIL},
      {"local ::1 off loopback", 3, 0, 0, &none, 128, &lo, false, EADDRNOTAVAIL},
      {"local ::1 on loopback", 3, 0, 0, &none, 128, &lo, true, 0},
      {"destination multicast", 2, 0, 128, &mc, 128, &host, false, EADDRNOTAVAIL},
      {"destination longer than 128", 2, 0, 129, &peer, 128, &host, false, EADDRNOTAVAIL},
      {"destination ::/128", 2, 0, 128, &any, 128, &host, false, EADDRNOTAVAIL},
      {"destination ::1/128", 2, 0, 128, &lo, 128, &host, false, EADDRNOTAVAIL},
      {"p2p unrelated /128 peer", 2, 0, 128, &peer, 128, &host, false, 0},
      {"p2p peer alone", 2, 0, 128, &peer, 0, &none, false, 0},
      {"p2p neither", 2, 0, 0, &none, 0, &none, false, EDESTADDRREQ},
      {"p2p subnet holding local", 2, 0, 64, &net, 128, &host, false, 0},
      {"p2p subnet with host bits", 2, 0, 64, &host, 128, &host, false, EADDRNOTAVAIL},
      {"p2p subnet not holding local", 2, 0, 64, &net, 128, &other, false, EADDRNOTAVAIL},
      {"p2p plen over peer and local", 2, 32, 128, &peer, 128, &host, false, 0},
      {"p2p plen they differ in", 2, 64, 128, &peer, 128, &host, false, EADDRNOTAVAIL},
      {"p2p plen 128 is not compared", 2, 128, 128, &peer, 128, &host, false, 0},
      {"loopback local only", 3, 0, 0, &none, 128, &host, false, 0},
      {"loopback nothing", 3, 0, 0, &none, 0, &none, false, EDESTADDRREQ},
      {"loopback equal /128", 3, 0, 128, &host, 128, &host, false, 0},
      {"loopback other /128", 3, 0, 128, &peer, 128, &host, false, EADDRNOTAVAIL},
      {"loopback /64", 3, 0, 64, &net, 128, &host, false, EADDRNOTAVAIL},
  };
  for (const row &r : rows)
    EXPECT_EQ(in6_chkaddrs(r.cls, nullptr, r.plen, r.dlen, r.dst->s6_addr, r.llen, r.local->s6_addr, r.loopback),
              r.want)
        << r.what;
  EXPECT_DEATH((void)in6_chkaddrs(4, nullptr, 0, 64, net.s6_addr, 128, host.s6_addr, false),
               "in6_chkaddrs bad ifclass");
}

// An existing record whose subnet next hop has another prefix length.
TEST(in6_chkaddrs, AnExistingSubnetKeepsItsLength) {
  rtentry_t rt{};
  rt.rt_plen = 64;
  rnh_t nh{};
  nh.rnh_rt = &rt;
  ifa_t ia{};
  ia.ifa_nh[IN6_IFA_SUBNET_NH] = &nh;
  in6_addr net = a6({0x2001, 0xdb8, 0, 1}), host = a6({0x2001, 0xdb8, 0, 1, 0, 0, 0, 5});
  EXPECT_EQ(in6_chkaddrs(1, &ia, 0, 64, net.s6_addr, 128, host.s6_addr, false), 0);
  EXPECT_EQ(in6_chkaddrs(1, &ia, 0, 56, net.s6_addr, 128, host.s6_addr, false), EADDRNOTAVAIL);
  EXPECT_EQ(in6_chkaddrs(2, &ia, 0, 56, net.s6_addr, 128, host.s6_addr, false), EADDRNOTAVAIL);
  EXPECT_EQ(in6_chkaddrs(2, &ia, 0, 0, net.s6_addr, 128, host.s6_addr, false), 0) << "no destination given";
}

class in6_src : public ::testing::Test {
 protected:
  void SetUp() override { route_layer_start(true); }
  static rtb *table(const std::string &name) {
    rt_table_req r{};
    r.rtr_af = 28;
    r.rtr_id = RT_TABLE_ID_BY_NAME;
    r.rtr_name = name.c_str();
    r.rtr_namelen = static_cast<uint32_t>(name.size() + 1);
    r.rtr_def_nh_type = RNH_REJECT;
    rtb *t = nullptr;
    EXPECT_EQ(rt_table_request(1, &r, &t, nullptr), 0);
    return t;
  }
  static rnh_t *table_nh(rtb *to) {
    rnh_t *nh = nullptr;
    EXPECT_EQ(ip6_getnh(nullptr, RNH_TABLE, 0, to->rtb_id, &nh), 0);
    return nh;
  }
};

// A chain of n table next hops through n + 1 tables, then a route that
// leaves: found up to 16 hops, none past them or through a loop.
TEST_F(in6_src, AtMostSixteenTableHops) {
  in6_addr net = a6({0x2001, 0xdb8}), host = a6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 9});
  std::vector<rtb *> t;
  for (int i = 0; i < 18; i++) t.push_back(table("src-hop-" + std::to_string(i)));
  std::vector<rtentry_t *> ends;
  for (int i = 0; i < 18; i++)
    ends.push_back(rt_add(t[i], 32, net.s6_addr, 0, 1, 0, 0, rt_table_perm_nh(t[i], RNH_DISCARD), nullptr));
  // Table i leads to table i + 1 by a longer route.
  for (int i = 0; i < 17; i++)
    ASSERT_NE(rt_add(t[i], 48, net.s6_addr, 0, 1, 0, 0, table_nh(t[i + 1]), nullptr), nullptr);
  // From t[1]: 16 hops to t[17], whose own /32 leaves.
  rtentry_t *rt = in6_src_rtlookup(1, host.s6_addr, 0, t[1], 0);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt, ends[17]);
  EXPECT_EQ(in6_src_rtlookup(1, host.s6_addr, 0, t[0], 0), nullptr) << "17 hops";
  rtb *loop = table("src-loop");
  ASSERT_NE(rt_add(loop, 32, net.s6_addr, 0, 1, 0, 0, table_nh(loop), nullptr), nullptr);
  EXPECT_EQ(in6_src_rtlookup(1, host.s6_addr, 0, loop, 0), nullptr) << "a table that names itself";
  EXPECT_EQ(in6_src_rtlookup(1, host.s6_addr, 0, t[17], 1), ends[17]) << "its own table";
}

}  // namespace

namespace {

// A family of hand-made records: each local next hop and subnet next hop
// carries the route whose prefix the lookups read.
class in6_records : public ::testing::Test {
 protected:
  void SetUp() override {
    route_layer_start(true);
    fam_.iff_af = 28;
    fam_.iff_rtb_id = 0;
  }
  void TearDown() override {
    for (rtentry_t *rt : routes_) rt_free(rt);
    for (rnh_t *nh : nhs_) delete nh;
    for (in6_ifaddr *ia : recs_) in6_ifa_free(ia);
  }
  rnh_t *nh_for(const in6_addr &a, uint16_t plen) {
    auto *nh = new rnh_t{};
    rtentry_t *rt = rt_alloc(plen, a.s6_addr, 7, 0, 0, nh, nullptr);
    nh->rnh_rt = rt;
    routes_.push_back(rt);
    nhs_.push_back(nh);
    return nh;
  }
  // Appends a record in list order.
  in6_ifaddr *rec(const in6_addr *local, const in6_addr *subnet, uint16_t plen, uint32_t state = 0) {
    in6_ifaddr *ia = in6_ifa_alloc();
    EXPECT_NE(ia, nullptr);
    recs_.push_back(ia);
    if (local != nullptr) ia->ia_ifa.ifa_nh[IN6_IFA_LOCAL_NH] = nh_for(*local, 128);
    if (subnet != nullptr) ia->ia_ifa.ifa_nh[IN6_IFA_SUBNET_NH] = nh_for(*subnet, plen);
    ia->ia6_state = state;
    ia->ia_ifa.ifa_iff = &fam_;
    ifa_t **tail = &fam_.iff_addrs;
    while (*tail != nullptr) tail = &(*tail)->ifa_next;
    *tail = &ia->ia_ifa;
    return ia;
  }
  iff_t fam_{};
  std::vector<rtentry_t *> routes_;
  std::vector<rnh_t *> nhs_;
  std::vector<in6_ifaddr *> recs_;
};

TEST_F(in6_records, LookupsAndTheLocalFamilysRequests) {
  in6_addr ll = a6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), g1 = a6({0x2001, 0xdb8, 0, 1, 0, 0, 0, 1}),
           g2 = a6({0x2001, 0xdb8, 0, 1, 0, 0, 0, 3}), net = a6({0x2001, 0xdb8, 0, 1}), llnet = a6({0xfe80});
  // In the list's order: by local address, no local address last.
  in6_ifaddr *b = rec(&g1, &net, 64), *c = rec(&g2, &net, 64), *a = rec(&ll, &llnet, 64), *d = rec(nullptr, &net, 64);
  EXPECT_EQ(in6_ifaget(&fam_, nullptr, 0, g2.s6_addr, 128), &c->ia_ifa);
  EXPECT_EQ(in6_ifaget(&fam_, net.s6_addr, 64, nullptr, 0), &b->ia_ifa);
  EXPECT_EQ(in6_ifaget(&fam_, llnet.s6_addr, 64, g1.s6_addr, 128), nullptr);
  EXPECT_EQ(in6_ifaget(&fam_, net.s6_addr, 64, g1.s6_addr, 128), &b->ia_ifa);
  EXPECT_EQ(in6_ifagetnext(&fam_, nullptr, 0, nullptr, 0), &b->ia_ifa);
  EXPECT_EQ(in6_ifagetnext(&fam_, net.s6_addr, 64, g1.s6_addr, 128), &c->ia_ifa);
  EXPECT_EQ(in6_ifagetnext(&fam_, net.s6_addr, 64, g2.s6_addr, 128), &a->ia_ifa);
  EXPECT_EQ(in6_ifagetnext(&fam_, llnet.s6_addr, 64, ll.s6_addr, 128), &d->ia_ifa) << "no local sorts last";
  EXPECT_EQ(in6_ifagetnext(&fam_, net.s6_addr, 64, nullptr, 0), nullptr);
  in6_addr between = a6({0x2001, 0xdb8, 0, 1, 0, 0, 0, 2});  // above g1, below g2
  EXPECT_EQ(in6_ifagetnext(&fam_, net.s6_addr, 64, between.s6_addr, 128), &c->ia_ifa) << "a gone key skips none";
  ifa_t *out = nullptr;
  EXPECT_EQ(in6_ifalrequest(&fam_, IFOP_GET, 0, nullptr, 128, g1.s6_addr, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0,
                            &out),
            0);
  EXPECT_EQ(out, &b->ia_ifa);
  EXPECT_EQ(in6_ifalrequest(&fam_, IFOP_GETNEXT, 64, net.s6_addr, 128, g1.s6_addr, 0, nullptr, 0, nullptr, 0, nullptr,
                            0, 0, &out),
            0);
  EXPECT_EQ(out, &c->ia_ifa);
  in6_addr last = a6({0xffff});
  EXPECT_EQ(in6_ifalrequest(&fam_, IFOP_GET, 0, nullptr, 128, last.s6_addr, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0,
                            &out),
            ENOENT);
  EXPECT_EQ(in6_ifalrequest(&fam_, IFOP_ADD, 0, nullptr, 128, g1.s6_addr, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0,
                            &out),
            EOPNOTSUPP);
  EXPECT_EQ(in6_ifalrequest(&fam_, IFOP_GET, 0, nullptr, 128, g1.s6_addr, 0, nullptr, 0, nullptr, 16, g1.s6_addr, 0,
                            0, &out),
            EINVAL)
      << "the fifth pair must be empty";
  EXPECT_EQ(ip6null_procs.ifarequest, in6_ifalrequest);
  EXPECT_TRUE(in6_addr_scope_check(g2.s6_addr, &fam_));
  EXPECT_FALSE(in6_addr_scope_check(net.s6_addr, &fam_));
}

TEST_F(in6_records, TheLinkLocalAddressOfAFamily) {
  in6_addr t = a6({0xfe80, 0, 0, 0, 0, 0, 0, 7}), ok = a6({0xfe80, 0, 0, 0, 0, 0, 0, 8}),
           g = a6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
  rec(&g, nullptr, 0);
  rec(&t, nullptr, 0, IN6_IFF_TENTATIVE);
  EXPECT_EQ(in6_get_linklocal(&fam_), nullptr);
  rec(&ok, nullptr, 0);
  ASSERT_NE(in6_get_linklocal(&fam_), nullptr);
  EXPECT_EQ(memcmp(in6_get_linklocal(&fam_), ok.s6_addr, 16), 0);
  fam_.iff_af = 2;
  EXPECT_EQ(in6_get_linklocal(&fam_), nullptr) << "an IPv4 family";
  fam_.iff_af = 28;
}

TEST_F(in6_records, SourceChoice) {
  in6_addr ll = a6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), site = a6({0xfec0, 0, 0, 0, 0, 0, 0, 1}),
           g1 = a6({0x2001, 0xdb8, 0, 1, 0, 0, 0, 1}), g2 = a6({0x2001, 0xdb8, 0xff, 0, 0, 0, 0, 1}),
           dep = a6({0x2001, 0xdb8, 0xff, 0xff, 0, 0, 0, 1}), dst = a6({0x2001, 0xdb8, 0xff, 0xff, 0, 0, 0, 2}),
           lldst = a6({0xfe80, 0, 0, 0, 0, 0, 0, 9}), tbl = a6({0x2001, 0xdb8, 0xaa, 0, 0, 0, 0, 1});
  rec(&ll, nullptr, 0);
  // Only a link-local address: a global destination takes the table's
  // default, and none while it is ::.
  rtb *t = rt_table_get(28, 0);
  auto *def = reinterpret_cast<sockaddr_in6 *>(t->rtb_addr);
  in6_addr saved = def->sin6_addr;
  def->sin6_addr = in6addr_any;
  EXPECT_EQ(in6_getsrc(&fam_, dst.s6_addr), nullptr);
  def->sin6_addr = tbl;
  ASSERT_NE(in6_getsrc(&fam_, dst.s6_addr), nullptr);
  EXPECT_EQ(memcmp(in6_getsrc(&fam_, dst.s6_addr), tbl.s6_addr, 16), 0);
  EXPECT_EQ(memcmp(in6_getsrc(&fam_, lldst.s6_addr), ll.s6_addr, 16), 0) << "a link-local destination";
  rec(&site, nullptr, 0);
  rec(&g1, nullptr, 0);
  rec(&g2, nullptr, 0);
  rec(&dep, nullptr, 0, IN6_IFF_DEPRECATED);
  EXPECT_EQ(memcmp(in6_getsrc(&fam_, dst.s6_addr), g2.s6_addr, 16), 0) << "the longest common prefix in scope";
  EXPECT_EQ(memcmp(in6_getsrc(&fam_, g1.s6_addr), g1.s6_addr, 16), 0) << "the destination itself";
  // Each choice is counted by its scope, by whether that is the
  // destination's, and when it is deprecated.
  const auto sources = ip6stat.ip6s_sources;
  uint64_t by_scope[5][IP6S_SCOPES];
  memcpy(by_scope, sources, sizeof by_scope);
  EXPECT_NE(in6_getsrc(&fam_, lldst.s6_addr), nullptr);
  EXPECT_EQ(sources[0][2], by_scope[0][2] + 1) << "a link-local source";
  EXPECT_EQ(sources[2][2], by_scope[2][2] + 1) << "of the destination's scope";
  EXPECT_EQ(sources[1][2], by_scope[1][2]) << "the second array is never counted";
  EXPECT_EQ(sources[4][2], by_scope[4][2]);
  in6_addr site_dst = a6({0xfec0, 0, 0, 0, 0, 0, 0, 9});
  memcpy(by_scope, sources, sizeof by_scope);
  EXPECT_NE(in6_getsrc(&fam_, site_dst.s6_addr), nullptr);
  EXPECT_EQ(sources[0][5], by_scope[0][5] + 1) << "the site-local address, closest to the destination";
  EXPECT_EQ(sources[2][5], by_scope[2][5] + 1);
  EXPECT_EQ(memcmp(in6_getsrc(&fam_, dst.s6_addr), g2.s6_addr, 16), 0);
  EXPECT_EQ(sources[3][14], by_scope[3][14]) << "a global source for a global destination is of its scope";
  in6_addr tent = a6({0x2001, 0xdb8, 0xff, 0xff, 0, 0, 0, 3});
  rec(&tent, nullptr, 0, IN6_IFF_TENTATIVE);
  EXPECT_EQ(memcmp(in6_getsrc(&fam_, dst.s6_addr), g2.s6_addr, 16), 0) << "tentative and deprecated stay out";
  def->sin6_addr = saved;
}

TEST_F(in6_records, AnInterfaceDestinationChangeRetypesTheSolicitedNodeRoute) {
  rtb *t = rt_table_get(28, 0);
  in6_addr sn = a6({0xff02, 0, 0, 0, 0, 1, 0xff00, 5});
  rnh_t nh{};
  nh.rnh_type = RNH_MCAST_LINK;
  rtentry_t *rt = rt_add(t, 128, sn.s6_addr, 0, 7, 3, 0, &nh, nullptr);
  ASSERT_NE(rt, nullptr);
  nh.rnh_rt = rt;
  in6_ifaddr *ia = rec(nullptr, nullptr, 0);
  in6_rt_ifdest_request_ifa(&ia->ia_ifa, t, 1);
  EXPECT_EQ(rt->rt_type, 7) << "no solicited-node next hop: nothing changes";
  ia->ia_ifa.ifa_nh[IN6_IFA_SOLICITED_NH] = &nh;
  in6_rt_ifdest_request_ifa(&ia->ia_ifa, t, 1);
  EXPECT_EQ(rt->rt_type, 10);
  in6_rt_ifdest_request_ifa(&ia->ia_ifa, t, 0);
  EXPECT_EQ(rt->rt_type, 7);
  rt_delete(t, rt);
}

}  // namespace
