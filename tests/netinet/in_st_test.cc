// IPv4 over st units on hand-made devices: packets and fragments leave
// with no header of this layer; on a multipoint unit the route requests
// bind neighbours to circuits by identifier, with their errors, the
// identifier change that keeps route and next hop, the replication record
// of a circuit's next hop, and the withdrawal of every circuit with any
// address.

#include <gtest/gtest.h>

#include "in_wan_fixture.h"
#include "net/if_tree.h"
#include "netinet/in_st.h"

namespace {

using wan::bytes;
using wan::ip;

const uint32_t kOwn = ip(10, 5, 0, 1), kNet = ip(10, 5, 0, 0), kN1 = ip(10, 5, 0, 2), kN2 = ip(10, 5, 0, 3);
// Both identifiers are held in network byte order, as they lie in a link address; circuit lookups
// take host order, so the tests pass ntohl(kId1), which is 0x11223344, and ntohl(kId2), which is
// 7.
const uint32_t kId1 = ip(0x11, 0x22, 0x33, 0x44), kId2 = ip(0, 0, 0, 7);

// A link socket address of `len` bytes naming an identifier.
bytes link_address(uint32_t id, uint8_t len = 16, uint8_t family = 18, uint8_t alen = 4) {
  // The buffer never drops below 16 bytes, because the identifier is written at bytes 12 to 15
  // whatever `len` says. A call with len 13 thus gives 16 real bytes whose first byte claims 13,
  // which lets the error cases present short records without writing out of bounds.
  bytes sdl(len < 16 ? 16 : len, 0);
  sdl[0] = len;
  sdl[1] = family;
  sdl[8] = 0xc5;
  sdl[10] = alen;
  memcpy(&sdl[12], &id, 4);
  return sdl;
}

class in_st : public wan::fixture {
 protected:
  void SetUp() override {
    wan::fixture::SetUp();
    l_ = unit(device("st0", 4000));
    // An MTU of 0 leaves the family with the unit's own, 4000 here; the point-to-point test passes
    // 1400 on a 1500-byte unit and gets 1400.
    f_ = add(in_st_iffconfig, l_, 0);
    ASSERT_NE(f_, nullptr);
  }
  // The family's subnet address (local 10.5.0.1 in 10.5.0.0/24), or another.
  int subnet(uint32_t local = kOwn, uint32_t net = kNet, uint16_t len = 24) {
    pseudo::addr_req r;
    r.local = local;
    r.locallen = 32;
    r.dst = net;
    r.dstlen = len;
    r.plen = len;
    return address(in_st_ifarequest, f_, r);
  }
  int route(int op, uint32_t dst, const bytes &sdl, uint16_t plen = 32, uint8_t rt_type = 9, ifl_t *l = nullptr) {
    rtentry_t *out = nullptr;
    // The unit is chosen by its index, so the same helper can aim a request at the point-to-point
    // unit. An empty `sdl` goes down as a null pointer, which is how deletes and the missing link
    // address case are expressed.
    return in_st_rtrequest(rtb_, op, plen, &dst, rt_type, (l != nullptr ? l : l_)->ifl_index, RNH_UNICAST, 0,
                           sdl.empty() ? nullptr : sdl.data(), &out);
  }
  size_t circuits() {
    size_t n = 0;
    // Starts from null and feeds each circuit back in to get the next, so a unit without circuits
    // counts 0.
    for (struct ifvc *vc = ifvc_findnext(l_, nullptr); vc != nullptr; vc = ifvc_findnext(l_, vc)) n++;
    return n;
  }
  ifl_t *l_ = nullptr;
  iff_t *f_ = nullptr;
};

TEST_F(in_st, PacketsAndFragmentsLeaveWithoutAHeaderOfThisLayer) {
  ifl_t *p2p = unit(device("st1", 1500));
  // The fixture's own unit lacks this flag and accepts circuit routes; this one must refuse them
  // at the end of the test.
  p2p->ifl_status |= IFLS_P2P;
  iff_t *f = add(in_st_iffconfig, p2p, 1400);
  ASSERT_EQ(f->iff_mtu, 1400u);
  rnh_t *nh = nullptr;
  ASSERT_EQ(nhrequest(in_st_nhrequest, f, RNH_UNICAST, 0, &nh), 0);
  EXPECT_EQ(f->iff_own_nh, nh);
  bytes small = pseudo::datagram(kN1, 100);
  ASSERT_EQ(send(nh, small), 0);
  ASSERT_EQ(send(nh, pseudo::datagram(kN1, 2000)), 0);
  ASSERT_EQ(in_st_moutput(f, packet(pseudo::datagram(ip(224, 0, 0, 1), 64)), nullptr), 0);
  const auto &frames = dev_of(f)->frames;
  // One frame for the small datagram, two fragments for the 2000-byte one at an MTU of 1400, and
  // one for the multicast packet.
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0], small);
  for (size_t i = 1; i < 4; i++) {
    // 0x45 is IPv4 with a 20-byte header, so finding it at offset 0 shows that nothing was put in
    // front. The header checksum must hold for fragments too, whose length and offset fields
    // differ from the original's.
    EXPECT_EQ(frames[i][0], 0x45);
    EXPECT_TRUE(pseudo::header_sum_ok(frames[i].data(), 20));
    EXPECT_LE(frames[i].size(), 1400u);
  }
  rnh_t *other = nullptr;
  EXPECT_EQ(nhrequest(in_st_nhrequest, f, RNH_BCAST, 0, &other), EPFNOSUPPORT);
  EXPECT_EQ(nhrequest(in_st_nhrequest, f, RNH_UNICAST, 3, &other), EINVAL);
  // Point-to-point units take no circuit routes.
  EXPECT_EQ(route(IFOP_ADD, kN1, link_address(kId1), 32, 9, p2p), EOPNOTSUPP);
}

TEST_F(in_st, ANeighbourRouteMakesACircuitAndASecondOneWithItsIdentifierIsRefused) {
  // The subnet has to exist first: a neighbour outside every subnet is refused with ENOENT.
  ASSERT_EQ(subnet(), 0);
  ASSERT_EQ(route(IFOP_ADD, kN1, link_address(kId1)), 0);
  rtentry_t *rt = exact(kN1);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->rt_type, 9);
  rnh_t *nh = rt->rt_nh;
  EXPECT_EQ(in_st_nh_id(nh), kId1);
  EXPECT_EQ(nh->rnh_ifa, f_->iff_addrs);
  struct ifvc *vc = ifvc_get(l_, ntohl(kId1));
  ASSERT_NE(vc, nullptr);
  EXPECT_EQ(vc->ifvc_ip_dst, kN1);
  EXPECT_NE(vc->ifvc_flags & ST_VC_ROUTED, 0u);

  // The refusal must leave no trace: no route for the second neighbour, and the first one's route
  // and circuit still the same objects.
  EXPECT_EQ(route(IFOP_ADD, kN2, link_address(kId1)), EEXIST);
  EXPECT_EQ(exact(kN2), nullptr);
  EXPECT_EQ(exact(kN1), rt);
  EXPECT_EQ(ifvc_get(l_, ntohl(kId1)), vc);
  EXPECT_EQ(circuits(), 1u);

  // The circuit's next hop reports its identifier for replication.
  void *p = nullptr;
  ASSERT_EQ(in_st_getrewrite(nh, 3, &p), 16);
  bytes rec(static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + 16);
  // These are the same 16 bytes that link_address(kId1) builds, so the record has the form a route
  // request takes.
  EXPECT_EQ(rec, bytes({16, 18, 0, 0, 0, 0, 0, 0, 0xc5, 0, 4, 0, 0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(in_st_getrewrite(nh, 0, &p), 0);
}

TEST_F(in_st, ChangingTheIdentifierReplacesTheCircuitAndKeepsRouteAndNextHop) {
  ASSERT_EQ(subnet(), 0);
  ASSERT_EQ(route(IFOP_ADD, kN1, link_address(kId1)), 0);
  rtentry_t *rt = exact(kN1);
  rnh_t *nh = rt->rt_nh;
  ASSERT_EQ(route(IFOP_CHANGE, kN1, link_address(kId2)), 0);
  EXPECT_EQ(exact(kN1), rt);
  // Comparing pointers, not contents, shows that the next hop was updated in place, so whoever
  // already holds it sees the new identifier.
  EXPECT_EQ(rt->rt_nh, nh);
  EXPECT_EQ(in_st_nh_id(nh), kId2);
  EXPECT_EQ(ifvc_get(l_, ntohl(kId1)), nullptr);
  ASSERT_NE(ifvc_get(l_, ntohl(kId2)), nullptr);
  EXPECT_EQ(ifvc_get(l_, ntohl(kId2))->ifvc_ip_dst, kN1);
  // A change does not create: kN2 lies in the subnet and kId1 is free again by now, yet without an
  // existing route the result is ENOENT.
  EXPECT_EQ(route(IFOP_CHANGE, kN2, link_address(kId1)), ENOENT);
  // A delete finds the circuit by destination alone and needs no link address.
  ASSERT_EQ(route(IFOP_DELETE, kN1, {}), 0);
  EXPECT_EQ(exact(kN1), nullptr);
  EXPECT_EQ(circuits(), 0u);
  EXPECT_EQ(route(IFOP_DELETE, kN1, {}), ENOENT);
}

TEST_F(in_st, RouteRequestsAreCheckedBeforeAnythingIsMade) {
  ASSERT_EQ(subnet(), 0);
  // Each row departs in one argument from a request that would succeed, so the error can be put
  // down to that argument. The last row marks a boundary: a record of 13 bytes counts as no link
  // address, while one of 14 is accepted as such but covers only bytes 12 and 13 of the four-byte
  // identifier, hence EINVAL.
  struct {
    const char *what;
    uint32_t dst;
    bytes sdl;
    uint16_t plen;
    uint8_t rt_type;
    int error;
  } const cases[] = {
      {"not a host route", kN1, link_address(kId1), 24, 9, EINVAL},
      {"route type", kN1, link_address(kId1), 32, 7, EINVAL},
      {"outside every subnet", ip(10, 9, 0, 2), link_address(kId1), 32, 9, ENOENT},
      {"the local address", kOwn, link_address(kId1), 32, 9, EEXIST},
      {"no link address", kN1, {}, 32, 9, EDESTADDRREQ},
      {"not a link address", kN1, link_address(kId1, 16, 2), 32, 9, EDESTADDRREQ},
      {"a short record", kN1, link_address(kId1, 13), 32, 9, EDESTADDRREQ},
      {"a short address", kN1, link_address(kId1, 16, 18, 3), 32, 9, EINVAL},
      {"an identifier beyond the record", kN1, link_address(kId1, 14), 32, 9, EINVAL},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(route(IFOP_ADD, c.dst, c.sdl, c.plen, c.rt_type), c.error);
    // Checked after every row, since a circuit left by one failure would otherwise go unnoticed or
    // disturb the next row.
    EXPECT_EQ(circuits(), 0u);
  }
  EXPECT_EQ(exact(kN1), nullptr);
  EXPECT_EQ(route(9, kN1, link_address(kId1)), EOPNOTSUPP);
}

TEST_F(in_st, DeletingAnyAddressRemovesEveryCircuitRouteAndCircuit) {
  ASSERT_EQ(subnet(), 0);
  ASSERT_EQ(subnet(ip(10, 6, 0, 1), ip(10, 6, 0, 0)), 0);
  ASSERT_EQ(route(IFOP_ADD, kN1, link_address(kId1)), 0);
  ASSERT_EQ(route(IFOP_ADD, ip(10, 6, 0, 9), link_address(kId2)), 0);
  ASSERT_EQ(circuits(), 2u);
  ASSERT_EQ(unaddress(in_st_ifarequest, f_, ip(10, 6, 0, 1), ip(10, 6, 0, 0), 24), 0);
  EXPECT_EQ(circuits(), 0u);
  EXPECT_EQ(exact(kN1), nullptr);
  EXPECT_EQ(exact(ip(10, 6, 0, 9)), nullptr);
  EXPECT_EQ(exact(ip(10, 6, 0, 0), 24), nullptr);
  // The other address and its subnet stay.
  ASSERT_NE(f_->iff_addrs, nullptr);
  rtentry_t *net = exact(kNet, 24);
  ASSERT_NE(net, nullptr);
  // With its circuits gone the remaining subnet still has its route, of reject type, so neighbours
  // without a circuit match it instead of a less specific route.
  EXPECT_EQ(net->rt_nh->rnh_type, RNH_REJECT);
}

TEST_F(in_st, AddressesOfOneSubnetShareItsNextHopAndDuplicatesAreRefused) {
  ASSERT_EQ(subnet(), 0);
  ASSERT_EQ(subnet(ip(10, 5, 0, 9)), 0);
  ifa_t *a = f_->iff_addrs, *b = a->ifa_next;
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->ifa_nh[IFA_NH_DEST], b->ifa_nh[IFA_NH_DEST]);
  pseudo::addr_req fifth;
  fifth.local = ip(10, 5, 0, 20);
  fifth.locallen = 32;
  fifth.len5 = 4;
  EXPECT_EQ(fifth.call(in_st_ifarequest, f_, IFOP_ADD), EINVAL);
  ASSERT_EQ(unaddress(in_st_ifarequest, f_, kOwn, kNet, 24), 0);
  rtentry_t *net = exact(kNet, 24);
  ASSERT_NE(net, nullptr);
  // The shared next hop pointed at one of the two addresses; after the delete it must refer to the
  // one that is left, not to an address already off the family's list.
  EXPECT_EQ(net->rt_nh->rnh_ifa, f_->iff_addrs);
}

TEST_F(in_st, AnAddressChangeNeedsAHostLocalAddressAndTakesTheRequestFlags) {
  ASSERT_EQ(subnet(), 0);
  pseudo::addr_req r;
  r.local = kOwn;
  r.locallen = 32;
  r.dst = kNet;
  r.dstlen = 24;
  r.plen = 24;
  r.flags = 0x1;
  EXPECT_EQ(r.call(in_st_ifarequest, f_, IFOP_CHANGE), 0);
  // The mask limits the comparison to the bits in 0xd03; within them only the requested 0x1 may be
  // set.
  EXPECT_EQ(f_->iff_addrs->ifa_flags & 0xd03, 0x1);
  pseudo::addr_req nolocal = r;
  nolocal.locallen = 0;
  EXPECT_EQ(nolocal.call(in_st_ifarequest, f_, IFOP_CHANGE), EDESTADDRREQ);
  EXPECT_EQ(r.call(in_st_ifarequest, f_, 7), EOPNOTSUPP);
}

TEST_F(in_st, TheFamilyMtuFollowsTheUnit) {
  EXPECT_EQ(f_->iff_mtu, 4000u);
  // Writing the unit's field does not reach the family by itself; the in_st_ifchange call below
  // makes it take over the new value.
  l_->ifl_mtu = 2000;
  EXPECT_EQ(in_st_ifchange(f_, 0, 0), 0);
  EXPECT_EQ(f_->iff_mtu, 2000u);
}

}  // namespace
