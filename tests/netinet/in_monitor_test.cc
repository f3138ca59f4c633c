// IPv4 over monitoring units on hand-made devices: the family and its
// shared and per-request next hops, the control unit, the 8-byte header
// with the cookie of the service that uses a next hop, and the address
// requests.

#include "in_pseudo_fixture.h"

#include "netinet/in_monitor.h"

namespace {

using pseudo::bytes;

// Each case makes one unit with family() and drives the family through its entry points. Families
// that a case does not delete itself are deleted by TearDown.
class in_monitor : public pseudo::fixture {
 protected:
  // The control subunit gets a device name of its own. Both devices have an MTU of 1600, which the
  // family takes over because add() requests none.
  iff_t *family(uint32_t subunit = 0) {
    iff_t *f = add(in_monitor_iffconfig, unit(device(subunit == IN_CONTROL_UNIT ? "mo-1/0/0" : "mo-0/0/0", 1600),
                                              subunit),
                   0);
    EXPECT_NE(f, nullptr);
    return f;
  }
  // The request is passed by reference because the address that the call returns is stored in its
  // out field, which a case may compare later.
  int request(iff_t *f, int op, pseudo::addr_req &r) { return r.call(in_monitor_ifarequest, f, op); }
};

TEST_F(in_monitor, TheFamilyTakesTheDeviceMtuAndItsSharedNextHopAtOnce) {
  iff_t *f = family();
  EXPECT_EQ(f->iff_mtu, 1600u);
  rnh_t *shared = in_monitor_shared_nh(f);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->rnh_type, RNH_UNICAST);
  EXPECT_EQ(shared->rnh_output, discard_output) << "the engine sends through it, not the kernel";
  EXPECT_TRUE(shared->rnh_kflags & RNHKF_IFNH);
  EXPECT_EQ(shared->rnh_addr, nullptr);

  iffconfig_req r{};
  r.ifr_af = 28;
  iff_t *out = nullptr;
  // No family is passed because this is an add. The request is refused for its address family.
  EXPECT_EQ(in_monitor_iffconfig(f->iff_ifl, nullptr, IFOP_ADD, &r, &out, nullptr), EPROTONOSUPPORT);
  r.ifr_af = AF_INET;
  EXPECT_EQ(in_monitor_iffconfig(f->iff_ifl, f, 4, &r, &out, nullptr), EOPNOTSUPP);
  r.ifr_flags[0] = 0x10;
  ASSERT_EQ(in_monitor_iffconfig(f->iff_ifl, f, IFOP_CHANGE, &r, &out, nullptr), 0);
  EXPECT_TRUE(f->iff_flags & 0x10);
}

// Tag 0 hands out the family's one shared next hop, and tag 5 makes a new one at each call, which
// the family keeps in a list.
TEST_F(in_monitor, TheTagByteChoosesTheSharedOrAFreshListedNextHop) {
  iff_t *f = family();
  rnh_t *shared = in_monitor_shared_nh(f);
  const struct {
    const char *what;
    int type;
    uint8_t tag;
    int error;
  } refused[] = {{"not unicast", RNH_RESOLVE, 0, EOPNOTSUPP}, {"tag 1", RNH_UNICAST, 1, EINVAL},
                 {"tag 6", RNH_UNICAST, 6, EINVAL}};
  for (const auto &row : refused) {
    SCOPED_TRACE(row.what);
    // A non-null starting value shows that a refused request itself sets the result to null.
    rnh_t *nh = reinterpret_cast<rnh_t *>(1);
    EXPECT_EQ(nhrequest(in_monitor_nhrequest, f, row.type, row.tag, &nh), row.error);
    EXPECT_EQ(nh, nullptr);
  }
  rnh_t *nh = nullptr;
  ASSERT_EQ(nhrequest(in_monitor_nhrequest, f, RNH_UNICAST, 0, &nh), 0);
  EXPECT_EQ(nh, shared);
  rnh_t *a = nullptr, *b = nullptr;
  ASSERT_EQ(nhrequest(in_monitor_nhrequest, f, RNH_UNICAST, 5, &a), 0);
  ASSERT_EQ(nhrequest(in_monitor_nhrequest, f, RNH_UNICAST, 5, &b), 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_NE(a, shared);
  EXPECT_NE(a->rnh_index, b->rnh_index);
  EXPECT_TRUE(a->rnh_flags & RNHF_RELEASE);
  EXPECT_FALSE(a->rnh_kflags & RNHKF_IFNH);
  rnh_t *listed[4];
  // There is room for four, but only a and b are returned: the shared next hop is not part of the
  // list.
  ASSERT_EQ(in_monitor_listed(f, listed, 4), 2u);
  // Each is freed on its own and leaves the list.
  in_monitor_nhfree(a);
  // Only a was freed, so b is still listed when the case ends and goes through the family's delete
  // in TearDown.
  ASSERT_EQ(in_monitor_listed(f, listed, 4), 1u);
  EXPECT_EQ(listed[0], b);
  EXPECT_EQ(in_monitor_shared_nh(f), shared);
}

// Next-hop requests are refused on this unit, but an address's destination still gets one that
// sends, with an all-zero header and both 0x30 bits set in the packet's flags.
TEST_F(in_monitor, TheControlUnitGetsNoNextHopAndItsPacketsAreMarked) {
  iff_t *f = family(IN_CONTROL_UNIT);
  EXPECT_EQ(in_monitor_shared_nh(f), nullptr);
  rnh_t *nh = reinterpret_cast<rnh_t *>(1);
  EXPECT_EQ(nhrequest(in_monitor_nhrequest, f, RNH_UNICAST, 0, &nh), EOPNOTSUPP);
  EXPECT_EQ(nhrequest(in_monitor_nhrequest, f, RNH_UNICAST, 5, &nh), EOPNOTSUPP);
  EXPECT_EQ(nh, nullptr);
  // An address with a destination still gets a next hop that sends.
  pseudo::addr_req r{pseudo::ip(10, 5, 0, 1), 32, pseudo::ip(10, 5, 0, 2), 32};
  ASSERT_EQ(request(f, IFOP_ADD, r), 0);
  rtentry_t *rt = route_to(pseudo::ip(10, 5, 0, 2));
  ASSERT_NE(rt, nullptr);
  // Checked before the routine is called directly, so that the call takes the path the route
  // itself would take.
  ASSERT_EQ(rt->rt_nh->rnh_output, in_monitor_rnhoutput);
  bytes p = pseudo::datagram(pseudo::ip(10, 5, 0, 2), 80);
  ASSERT_EQ(in_monitor_rnhoutput(rt->rt_nh, packet(p), 2), 0);
  pseudo::test_dev *d = dev_of(f);
  ASSERT_EQ(d->frames.size(), 1u);
  // The frame is 88 bytes: eight zero bytes, then the 80-byte datagram unchanged. On an ordinary
  // unit the first header byte is 1.
  EXPECT_EQ(d->frames[0], pseudo::cat({bytes(8, 0), p}));
  EXPECT_EQ(d->mflags[0] & 0x30, 0x30u);
}

TEST_F(in_monitor, TheHeaderCarriesTheCookieOfTheServiceThatUsesTheNextHop) {
  iff_t *f = family();
  rnh_t *service = nullptr;
  ASSERT_EQ(pseudo::make_service(rtb_, f->iff_ifl->ifl_index, 0x11223344, 1, "mon-set", &service), 0);
  ASSERT_NE(service, nullptr);
  // The service structure begins with its next hop, so the pointer can be cast; rs_fwd is the next
  // hop the service forwards through.
  rnh_t *member = reinterpret_cast<rnh_service *>(service)->rs_fwd;
  ASSERT_NE(member, nullptr);
  rnh_t *listed[2];
  ASSERT_EQ(in_monitor_listed(f, listed, 2), 1u) << "the service's member is a fresh listed next hop";
  EXPECT_EQ(listed[0], member);

  void *out = nullptr;
  // Operation 2 returns the header itself. Its last four bytes are the cookie, most significant
  // byte first.
  ASSERT_EQ(in_monitor_getrewrite(member, 2, &out), IN_MONITOR_HDR_LEN);
  EXPECT_EQ(bytes(static_cast<uint8_t *>(out), static_cast<uint8_t *>(out) + 8),
            (bytes{1, 0, 0, 0, 0x11, 0x22, 0x33, 0x44}));
  ASSERT_EQ(in_monitor_getrewrite(in_monitor_shared_nh(f), 2, &out), IN_MONITOR_HDR_LEN);
  EXPECT_EQ(bytes(static_cast<uint8_t *>(out), static_cast<uint8_t *>(out) + 8), (bytes{1, 0, 0, 0, 0, 0, 0, 0}))
      << "no service uses the shared next hop";
  // These operations have no data to give, and the preset pointer shows that they clear the result
  // as well as return length 0.
  for (int op : {1, 3}) {
    out = reinterpret_cast<void *>(1);
    EXPECT_EQ(in_monitor_getrewrite(member, op, &out), 0);
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(in_monitor_getrewrite(member, 0, &out), 0);

  // A packet sent through an address's next hop on the unit: the header in
  // front, the unit's counters and output unit.
  pseudo::addr_req r{pseudo::ip(10, 6, 0, 1), 32, pseudo::ip(10, 6, 0, 2), 32};
  ASSERT_EQ(request(f, IFOP_ADD, r), 0);
  rtentry_t *rt = route_to(pseudo::ip(10, 6, 0, 2));
  ASSERT_NE(rt, nullptr);
  // With 20 bytes of IPv4 header and 1980 of payload, a 1600-byte MTU leaves 1580 for payload,
  // rounded down to 1576 because fragment offsets count 8-byte units. The other 404 bytes go in a
  // second fragment.
  bytes p = pseudo::datagram(pseudo::ip(10, 6, 0, 2), 2000);
  ASSERT_EQ(in_monitor_rnhoutput(rt->rt_nh, packet(p), 2), 0);
  pseudo::test_dev *d = dev_of(f);
  ASSERT_EQ(d->frames.size(), 2u) << "longer than the MTU: fragments, each with its header";
  for (const bytes &fr : d->frames) {
    EXPECT_EQ(bytes(fr.begin(), fr.begin() + 8), (bytes{1, 0, 0, 0, 0, 0, 0, 0}));
    // The MTU limits the IPv4 packet alone; the 8-byte header comes on top, so a frame may reach
    // 1608 bytes.
    EXPECT_LE(fr.size() - 8, 1600u);
    EXPECT_EQ(d->mflags[0] & 0x30, 0u);
  }

  // The service goes and its member leaves the family's list.
  ASSERT_EQ(pseudo::drop_service(service), 0);
  // The address added above still has its destination next hop, so the empty list also shows that
  // such next hops are not listed.
  EXPECT_EQ(in_monitor_listed(f, listed, 2), 0u);
}

// One next hop is held by a service and one by a plain reference. Both must outlive the family,
// cut off from it and discarding whatever is sent through them.
TEST_F(in_monitor, AFamilyThatGoesWhileAServiceUsesItsNextHopsLeavesThemDetached) {
  iff_t *f = family();
  rnh_t *service = nullptr;
  ASSERT_EQ(pseudo::make_service(rtb_, f->iff_ifl->ifl_index, 0x99, 1, "mon-gone", &service), 0);
  rnh_t *member = reinterpret_cast<rnh_service *>(service)->rs_fwd;
  rnh_t *spare = nullptr;
  ASSERT_EQ(nhrequest(in_monitor_nhrequest, f, RNH_UNICAST, 5, &spare), 0);
  rnh_hold(spare);  // a route's reference
  iff_t *out = nullptr;
  ASSERT_EQ(in_monitor_iffconfig(f->iff_ifl, f, IFOP_DELETE, nullptr, &out, nullptr), 0);
  // The family no longer exists, so TearDown must not reach it through the list. Only the pointer
  // value is compared here.
  forget(f);
  for (rnh_t *nh : {member, spare}) {
    EXPECT_TRUE(nh->rnh_flags & RNHF_DETACHED);
    EXPECT_EQ(nh->rnh_iff, nullptr);
    EXPECT_EQ(nh->rnh_output, ifoutput_discard);
  }
  rnh_unhold(spare);
  // The service still refers to its detached member, and dropping it has to work without the
  // family.
  EXPECT_EQ(pseudo::drop_service(service), 0);
}

TEST_F(in_monitor, AddressRequestsAreLoggedAndRefusedAsTheirKindSays) {
  iff_t *f = family();
  // Making the family may have logged already; clearing ties the line checked below to the address
  // request.
  kmem::log().clear();
  pseudo::addr_req r{pseudo::ip(10, 7, 0, 1), 32, pseudo::ip(10, 7, 0, 2), 32};
  ASSERT_EQ(request(f, IFOP_ADD, r), 0);
  EXPECT_TRUE(logged(LOG_DEBUG, "in_monitor_ifarequest: mo-0/0/0\n"));
  // Copies are used for the requests that follow, so that r.out keeps the address returned by the
  // successful add.
  pseudo::addr_req dup = r;
  EXPECT_EQ(request(f, IFOP_ADD, dup), EEXIST);
  EXPECT_EQ(request(f, IFOP_CHANGE, dup), EOPNOTSUPP);
  pseudo::addr_req fifth{pseudo::ip(10, 7, 0, 3), 32, 0, 0, 0, 0, 4};
  EXPECT_EQ(request(f, IFOP_ADD, fifth), EINVAL);
  pseudo::addr_req bad{pseudo::ip(10, 7, 0, 3), 24, pseudo::ip(10, 7, 0, 4), 24};
  kmem::log().clear();
  // The error number is kept because the log line has to report the same one; the case does not
  // fix its value.
  int e = request(f, IFOP_ADD, bad);
  EXPECT_NE(e, 0);
  EXPECT_TRUE(logged(LOG_INFO, "in_monitor_ifarequest: in_chkaddrs() err " + std::to_string(e) + "\n"));
  // The local address is new but the destination already belongs to the first address. That gives
  // EADDRINUSE, whereas repeating the whole pair gave EEXIST.
  pseudo::addr_req taken{pseudo::ip(10, 7, 0, 5), 32, pseudo::ip(10, 7, 0, 2), 32};
  EXPECT_EQ(request(f, IFOP_ADD, taken), EADDRINUSE);
  pseudo::addr_req get = r;
  ASSERT_EQ(request(f, IFOP_GET, get), 0);
  EXPECT_EQ(get.out, r.out);
  ASSERT_EQ(request(f, IFOP_DELETE, r), 0);
  EXPECT_EQ(route_to(pseudo::ip(10, 7, 0, 2)), nullptr);
  EXPECT_EQ(request(f, IFOP_DELETE, r), ENOENT);
  // An empty list also proves that none of the refused adds left an address behind.
  EXPECT_EQ(f->iff_addrs, nullptr);
}

}  // namespace
