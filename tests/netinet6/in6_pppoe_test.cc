// IPv6 over PPPoE units on hand-made devices, with a session as the
// session service leaves it (the IPv4 PPPoE tests' fixture): the session
// header with PPP protocol 0x0057 in front of every packet and in every
// unicast next hop, the routes an address makes and releases, the
// source-MAC copy that cannot be built, a session change, and fragments.

#include <gtest/gtest.h>

#include "ppp_test_units.h"
#include "../netinet/in_wan_fixture.h"
#include "../route/route_start.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netinet/in_sppp.h"
#include "netinet6/in6.h"
#include "netinet6/in6_ifa.h"
#include "netinet6/in6_pppoe.h"

namespace {

using wan::bytes;

const uint8_t kAc[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, kSrc[6] = {0x02, 0x00, 0x00, 0xaa, 0xbb, 0xcc};

// Groups fill the address from the left and the rest stays zero, so {0x2001, 0xdb8, 7} gives
// 2001:db8:7:: and the low groups need explicit zeros, as in kLocal. At most eight groups fit the
// 16 bytes.
bytes a6(std::initializer_list<unsigned> groups) {
  bytes a(16, 0);
  int i = 0;
  for (unsigned g : groups) {
    a[size_t(2 * i)] = uint8_t(g >> 8);
    a[size_t(2 * i + 1)] = uint8_t(g);
    i++;
  }
  return a;
}

// A 40-byte IPv6 header with next header 59 (nothing follows) and hop limit 64, then a payload
// whose bytes count up from 40, so a shifted or cut copy no longer compares equal. A first_dst of
// 0xff turns the destination into a multicast address.
bytes datagram6(size_t payload, uint8_t first_dst = 0x20) {
  bytes p(40 + payload, 0);
  p[0] = 0x60;
  p[4] = uint8_t(payload >> 8), p[5] = uint8_t(payload);
  p[6] = 59;
  p[7] = 64;
  p[8] = 0x20, p[9] = 0x01, p[10] = 0x0d, p[11] = 0xb8, p[23] = 1;
  p[24] = first_dst, p[25] = 0x01, p[26] = 0x0d, p[27] = 0xb8, p[39] = 9;
  for (size_t i = 40; i < p.size(); i++) p[i] = uint8_t(i);
  return p;
}

// kNet has all host bits zero, so the same bytes serve as the /64 prefix and as its /128
// subnet-router anycast address.
const bytes kNet = a6({0x2001, 0xdb8, 7}), kLocal = a6({0x2001, 0xdb8, 7, 0, 0, 0, 0, 1}),
            kPeer = a6({0x2001, 0xdb8, 7, 0, 0, 0, 0, 2});

class in6_pppoe : public wan::fixture {
 protected:
  void SetUp() override {
    route_layer_start(true);  // with the IPv6 tables
    wan::fixture::SetUp();
    // Looked up after the route layer has started with its IPv6 tables; route() and the planted
    // routes work on this table.
    t6_ = rt_table_get(AF_INET6_CODE, 0);
    ASSERT_NE(t6_, nullptr);
  }
  // Each call replaces under_ and sess_, so they describe the latest unit. A null src attaches a
  // session without a source MAC, and session 0 leaves it not established.
  ifl_t *pppoe(uint32_t mtu = 1514, uint16_t session = 0x1234, const uint8_t *src = kSrc) {
    under_ = unit(device(unique("ge-0/0/1"), mtu));
    ifl_t *l = unit(device(unique("pp1"), mtu));
    l->ifl_status |= IFLS_P2P;
    ppp_test_attach(l);
    sess_ = pppoe_sessions_.attach(l, under_, kAc, src, session);
    sess_->ps_established = session != 0;
    return l;
  }
  iff_t *family(ifl_t *l) {
    iffconfig_req r{};
    r.ifr_af = AF_INET6_CODE;
    wan::ncp_open open;
    open.into(r);
    iff_t *out = nullptr;
    EXPECT_EQ(in6_pppoe_iffconfig(l, nullptr, IFOP_ADD, &r, &out, nullptr), 0);
    // Recorded with the handler that made it, and only if a family came back, so a failed add
    // leaves no entry.
    if (out != nullptr) families_.emplace_back(in6_pppoe_iffconfig, out);
    return out;
  }
  // A dlen of 0 passes a null destination and an empty local passes length 0 with a null pointer.
  // *out becomes null when the request hands back no address, so a stale pointer from an earlier
  // call does not survive.
  int address(iff_t *f, int op, const bytes &dst, uint16_t dlen, const bytes &local, uint16_t second = 0,
              ifa_t **out = nullptr) {
    ifa_t *got = nullptr;
    int e = in6_pppoe_ifarequest(f, op, dlen, dlen != 0 ? const_cast<uint8_t *>(dst.data()) : nullptr,
                                 local.empty() ? 0 : 128,
                                 local.empty() ? nullptr : const_cast<uint8_t *>(local.data()), second, nullptr, 0,
                                 nullptr, 0, nullptr, dlen, 0, &got);
    if (out != nullptr) *out = got;
    return e;
  }
  rtentry_t *route(const bytes &prefix, uint16_t plen) {
    rtentry_t *rt = t6_->rtb_ops->rn_match(t6_, RNM_HEAD, plen, prefix.data(), 0);
    // The lookup can return a shorter covering prefix. Comparing lengths makes this an exact test:
    // after a /128 is deleted, a remaining /64 does not count as the /128.
    return rt != nullptr && rt->rt_plen == plen ? rt : nullptr;
  }
  static bytes rewrite(rnh_t *nh, int op = 0) {
    void *p = nullptr;
    int n = in6_pppoe_getrewrite(nh, op, &p);
    // A zero or negative length both give an empty string, so comparing with bytes() means that no
    // rewrite was available.
    return n > 0 ? bytes(static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + n) : bytes();
  }
  // 22 bytes: two MACs, ethertype 0x8864, version and type 1, code 0, the session id at 16, the
  // length at 18 and the PPP protocol at 20. The length is zero because it depends on the packet.
  static bytes session_header(uint16_t session) {
    return pseudo::cat({bytes(kAc, kAc + 6), bytes(kSrc, kSrc + 6),
                        {0x88, 0x64, 0x11, 0x00, uint8_t(session >> 8), uint8_t(session), 0x00, 0x00, 0x00, 0x57}});
  }
  rnh_t *shared(iff_t *f) {
    rnh_t *nh = nullptr;
    EXPECT_EQ(nhrequest(in6_pppoe_unnum_nexthop, f, RNH_UNICAST, 0, &nh), 0);
    return nh;
  }

  struct rtb *t6_ = nullptr;
  ifl_t *under_ = nullptr;
  pppoe_session *sess_ = nullptr;
};

TEST_F(in6_pppoe, PacketsLeaveBehindTheSessionHeaderOfIpv6) {
  iff_t *f = family(pppoe());
  ASSERT_NE(f, nullptr);
  rnh_t *nh = shared(f);
  ASSERT_NE(nh, nullptr);
  EXPECT_EQ(rewrite(nh), session_header(0x1234));
  EXPECT_EQ(rewrite(nh, 2), session_header(0x1234));
  const bytes d = datagram6(100);
  ASSERT_EQ(send(nh, d), 0);
  ASSERT_EQ(in6_pppoe_moutput(f, packet(datagram6(20, 0xff)), nullptr), 0);
  const auto &frames = dev_of(f)->frames;
  ASSERT_EQ(frames.size(), 2u);
  bytes want = pseudo::cat({session_header(0x1234), d});
  want[18] = uint8_t((d.size() + 2) >> 8), want[19] = uint8_t(d.size() + 2);  // the session length
  // The datagram starts at 22: 14 bytes of Ethernet, 6 of PPPoE and 2 of PPP protocol.
  EXPECT_EQ(bytes(frames[0].begin() + 22, frames[0].end()), d);
  EXPECT_EQ(bytes(frames[0].begin(), frames[0].begin() + 16), bytes(want.begin(), want.begin() + 16));
  EXPECT_EQ(bytes(frames[0].begin() + 20, frames[0].begin() + 22), (bytes{0x00, 0x57}));
  // Offset 24 of the IPv6 header is the first destination byte, which tells this frame from the
  // unicast one.
  EXPECT_EQ(frames[1][22 + 24], 0xff) << "the multicast packet";
  EXPECT_EQ(nhrequest(in6_pppoe_unnum_nexthop, f, RNH_UNICAST, 1, &nh), 0);
}

TEST_F(in6_pppoe, AnAddressMakesOneOrThreeRoutesAndTakesThemAway) {
  iff_t *f = family(pppoe());
  ASSERT_NE(f, nullptr);
  // A /128 destination: one route, its next hop a copy of the template.
  ifa_t *ifa = nullptr;
  // The second prefix length is given here too, yet a /128 destination gets no anycast or group
  // route, hence the two null next hops below.
  ASSERT_EQ(address(f, IFOP_ADD, kPeer, 128, kLocal, 64, &ifa), 0);
  rtentry_t *rt = route(kPeer, 128);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->rt_type, 7);
  EXPECT_EQ(rt->rt_nh->rnh_type, RNH_UNICAST);
  EXPECT_EQ(rewrite(rt->rt_nh), session_header(0x1234));
  EXPECT_EQ(ifa->ifa_nh[2], nullptr);
  EXPECT_EQ(ifa->ifa_nh[3], nullptr);
  // Refused as a duplicate although the second prefix length differs from the first add.
  EXPECT_EQ(address(f, IFOP_ADD, kPeer, 128, kLocal), EEXIST);
  ASSERT_EQ(address(f, IFOP_DELETE, kPeer, 128, kLocal), 0);
  EXPECT_EQ(route(kPeer, 128), nullptr);

  // A /64 destination with a second prefix length: the prefix, its
  // subnet-router anycast address and the local address's solicited-node
  // group.
  ASSERT_EQ(address(f, IFOP_ADD, kNet, 64, kLocal, 64, &ifa), 0);
  // ff02::1:ff00:1, the solicited-node prefix followed by the low 24 bits of kLocal, 00:00:01.
  const bytes group = {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0, 0, 1};
  rtentry_t *net = route(kNet, 64), *anycast = route(kNet, 128), *grp = route(group, 128);
  ASSERT_NE(net, nullptr);
  ASSERT_NE(anycast, nullptr);
  ASSERT_NE(grp, nullptr);
  EXPECT_EQ(anycast->rt_type, 9);
  EXPECT_EQ(anycast->rt_nh->rnh_type, RNH_RECEIVE);
  EXPECT_EQ(grp->rt_type, 9);
  EXPECT_EQ(grp->rt_nh->rnh_type, RNH_BCAST);
  EXPECT_EQ(rewrite(grp->rt_nh), bytes()) << "no rewrite for a multicast next hop";
  for (rtentry_t *r : {net, anycast, grp}) {
    const auto *gw = static_cast<const struct sockaddr_in6 *>(r->rt_nh->rnh_addr);
    ASSERT_NE(gw, nullptr);
    // On FreeBSD both the size of sockaddr_in6 and the number of AF_INET6 are 28.
    EXPECT_EQ(gw->sin6_len, 28);
    EXPECT_EQ(gw->sin6_family, 28);
  }
  ASSERT_EQ(address(f, IFOP_DELETE, kNet, 64, kLocal), 0);
  EXPECT_EQ(route(kNet, 64), nullptr);
  EXPECT_EQ(route(kNet, 128), nullptr);
  EXPECT_EQ(route(group, 128), nullptr);
  EXPECT_EQ(f->iff_addrs, nullptr);

  // Without a second prefix length only the prefix's route.
  ASSERT_EQ(address(f, IFOP_ADD, kNet, 64, kLocal), 0);
  EXPECT_NE(route(kNet, 64), nullptr);
  EXPECT_EQ(route(kNet, 128), nullptr);
  ASSERT_EQ(address(f, IFOP_DELETE, kNet, 64, kLocal), 0);
  uint8_t extra[4] = {};
  ifa_t *out = nullptr;
  // Called directly because address() passes zero and null for the pair that holds 32 and extra
  // here.
  EXPECT_EQ(in6_pppoe_ifarequest(f, IFOP_ADD, 0, nullptr, 128, const_cast<uint8_t *>(kLocal.data()), 0, nullptr, 32,
                                 extra, 0, nullptr, 128, 0, &out),
            EINVAL);
}

// Only an interface route of the destination prefix on the unit (type 7
// or 10) refuses an address; a route of another type there does not.
TEST_F(in6_pppoe, OnlyAnInterfaceRouteOfTheUnitRefusesTheDestination) {
  iff_t *f = family(pppoe());
  ASSERT_NE(f, nullptr);
  rnh_t *discard = rt_table_perm_nh(t6_, RNH_DISCARD);
  ASSERT_NE(discard, nullptr);
  const uint32_t unit = f->iff_ifl->ifl_index;
  // Types 1 and 9 on the unit show that the unit alone does not refuse, and type 7 on unit + 1
  // that the type alone does not.
  const struct {
    uint8_t type;
    uint32_t unit;
    int error;
  } cases[] = {{1, unit, 0}, {9, unit, 0}, {7, unit + 1, 0}, {7, unit, EADDRINUSE}, {10, unit, EADDRINUSE}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " unit " << c.unit);
    rtentry_t *there = rt_add(t6_, 64, kNet.data(), 0, c.type, c.unit, 0, discard, nullptr);
    ASSERT_NE(there, nullptr);
    EXPECT_EQ(address(f, IFOP_ADD, kNet, 64, kLocal), c.error);
    if (c.error == 0) EXPECT_EQ(address(f, IFOP_DELETE, kNet, 64, kLocal), 0);
    EXPECT_EQ(f->iff_addrs, nullptr);
    // Removed before the next case, which plants its own route at the same prefix.
    rt_delete(t6_, there);
  }
}

TEST_F(in6_pppoe, ASourceMacCopyThatCannotBeBuiltDropsThePacket) {
  ifl_t *l = pppoe(1514, 0x1234, nullptr);
  iff_t *f = family(l);
  ASSERT_NE(f, nullptr);
  // The session was attached without a source MAC, so this flag asks for one that it cannot
  // supply.
  l->ifl_pppoe->pi_flags |= PPPOE_SRC_MAC;
  EXPECT_EQ(send(shared(f), datagram6(40)), ENOBUFS);
  EXPECT_TRUE(logged(LOG_ERR, "failed to add src mac to rewrite string for " + std::string(l->ifl_dev->ifd_name) +
                                  ".0 (12)"));
  EXPECT_TRUE(dev_of(f)->frames.empty()) << "nothing behind a half-built header";

  // With the device's MAC the copy carries it.
  const uint8_t now[6] = {0x02, 0x00, 0x00, 0x01, 0x02, 0x03};
  // The first byte is the structure's own length; the six MAC bytes go at offset 12 and end at 18,
  // inside the 20.
  uint8_t sdl[20] = {sizeof sdl, 18};
  sdl[10] = 6;
  memcpy(sdl + 12, now, 6);
  under_->ifl_dev->ifd_addrs[0] = reinterpret_cast<struct sockaddr *>(sdl);
  ASSERT_EQ(send(shared(f), datagram6(40)), 0);
  ASSERT_EQ(dev_of(f)->frames.size(), 1u);
  EXPECT_EQ(bytes(dev_of(f)->frames[0].begin() + 6, dev_of(f)->frames[0].begin() + 12), bytes(now, now + 6));
  // sdl lives on this function's stack while the device outlasts the body, so the pointer must be
  // gone before returning.
  under_->ifl_dev->ifd_addrs[0] = nullptr;
}

TEST_F(in6_pppoe, ASessionChangeReachesEveryUnicastNextHopAndBigPacketsFragment) {
  ifl_t *l = pppoe();
  iff_t *f = family(l);
  ASSERT_NE(f, nullptr);
  // Two next hops are followed: the shared one, and the copy that the address's route holds. A
  // session change has to rewrite both.
  rnh_t *nh = shared(f);
  ASSERT_EQ(address(f, IFOP_ADD, kPeer, 128, kLocal), 0);
  rnh_t *dest = route(kPeer, 128)->rt_nh;
  // Changing the session alone leaves the built headers as they are; the rewrite comes with the
  // change call whose flags hold 0x2.
  sess_->ps_id = 0x4321;
  ASSERT_EQ(in6_pppoe_ifchange(f, 0, 0x1), 0);
  EXPECT_EQ(rewrite(nh), session_header(0x1234)) << "not a session change";
  ASSERT_EQ(in6_pppoe_ifchange(f, 0, 0x2), 0);
  EXPECT_EQ(rewrite(nh), session_header(0x4321));
  EXPECT_EQ(rewrite(dest), session_header(0x4321));

  // Above the family MTU: fragments, each behind the session header.
  dev_of(f)->frames.clear();
  ASSERT_EQ(send(nh, datagram6(3000)), 0);
  const auto &frames = dev_of(f)->frames;
  // With a family MTU of 1492, for example, 1444 bytes remain after the 40-byte header and the
  // 8-byte fragment header, cut to 1440 as a multiple of 8, so 3000 bytes take three fragments.
  ASSERT_GE(frames.size(), 3u);
  for (const bytes &fr : frames) {
    EXPECT_EQ(bytes(fr.begin() + 20, fr.begin() + 22), (bytes{0x00, 0x57}));
    EXPECT_EQ(fr[22 + 6], 44) << "a fragment header";
    // The 22 header bytes are taken off because the family MTU bounds the IPv6 packet, not the
    // frame.
    EXPECT_LE(fr.size() - 22, size_t(f->iff_mtu));
  }
  ASSERT_EQ(address(f, IFOP_DELETE, kPeer, 128, kLocal), 0);
}

}  // namespace
