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
