// IPv4 over the pseudo units on hand-made devices whose output keeps every
// frame: the discard unit's silent routes, the vp header and MTU, the
// label-switched unit's MTU, and the address requests of each.

#include "in_pseudo_fixture.h"

#include "netinet/in_dsc.h"
#include "netinet/in_pseudo.h"

namespace {

using pseudo::bytes;

// ---- discard ----

class in_dsc : public pseudo::fixture {
 protected:
  // Builds a fresh device and unit and has in_dsc_iffconfig add the family. The 0 requests no MTU,
  // so the family gets its own default. A failed add is only an EXPECT, so the null pointer would
  // still reach the caller.
  iff_t *family() {
    iff_t *f = add(in_dsc_iffconfig, unit(device("test-dsc")), 0);
    EXPECT_NE(f, nullptr);
    return f;
  }
  // Takes the request by reference because the call leaves the address it made or found in r.out,
  // which the tests compare later.
  int request(iff_t *f, int op, pseudo::addr_req &r) { return r.call(in_dsc_ifarequest, f, op); }
};

TEST_F(in_dsc, AnAddressWithADestinationMakesADiscardRouteThatTheDeleteRemoves) {
  iff_t *f = family();
  EXPECT_EQ(f->iff_mtu, IN_DSC_MTU);
  // The fields run local address and prefix length, then destination and prefix length; a
  // broadcast address and its length may follow.
  pseudo::addr_req r{pseudo::ip(10, 1, 1, 1), 32, pseudo::ip(10, 2, 2, 2), 32};
  ASSERT_EQ(request(f, IFOP_ADD, r), 0);
  ASSERT_NE(r.out, nullptr);
  rtentry_t *rt = route_to(pseudo::ip(10, 2, 2, 2));
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->rt_plen, 32);
  EXPECT_EQ(rt->rt_type, 7);
  EXPECT_EQ(rt->rt_ifindex, f->iff_ifl->ifl_index);
  ASSERT_NE(rt->rt_nh, nullptr);
  EXPECT_EQ(rt->rt_nh->rnh_type, RNH_DISCARD);
  // The next hop points back at the very address that made the route, so deleting the address has
  // to take the route along.
  EXPECT_EQ(rt->rt_nh->rnh_ifa, r.out);
  const auto *sin = static_cast<const struct sockaddr_in *>(rt->rt_nh->rnh_addr);
  ASSERT_NE(sin, nullptr);
  EXPECT_EQ(sin->sin_len, 16);
  EXPECT_EQ(sin->sin_family, AF_INET);
  EXPECT_EQ(sin->sin_addr.s_addr, pseudo::ip(10, 2, 2, 2));
  // What the route carries is dropped, and the sender is told the host is
  // unreachable.
  EXPECT_EQ(rt->rt_nh->rnh_output(rt->rt_nh, packet(pseudo::datagram(pseudo::ip(10, 2, 2, 2), 60)), 0),
            EHOSTUNREACH);
  // Each later request works on a copy, so r.out keeps naming the first address, which the checks
  // below and the final delete use.
  pseudo::addr_req dup = r;
  EXPECT_EQ(request(f, IFOP_ADD, dup), EADDRINUSE);
  pseudo::addr_req get = r;
  EXPECT_EQ(request(f, IFOP_GET, get), 0);
  EXPECT_EQ(get.out, r.out);
  pseudo::addr_req change = r;
  change.flags = IFAF_CONF_PRIMARY;
  EXPECT_EQ(request(f, IFOP_CHANGE, change), 0);
  // The mask limits the comparison to bits 0x1, 0x2, 0x100, 0x400 and 0x800; other flag bits may
  // differ without failing.
  EXPECT_EQ(r.out->ifa_flags & 0xd03, IFAF_CONF_PRIMARY);

  ASSERT_EQ(request(f, IFOP_DELETE, r), 0);
  EXPECT_EQ(route_to(pseudo::ip(10, 2, 2, 2)), nullptr);
  EXPECT_EQ(f->iff_addrs, nullptr);
  // The same request now finds no address, so delete and change both end in ENOENT. They have to
  // run after the successful delete.
  EXPECT_EQ(request(f, IFOP_DELETE, r), ENOENT);
  EXPECT_EQ(request(f, IFOP_CHANGE, r), ENOENT);
}

TEST_F(in_dsc, MalformedAddressRequestsAreRefusedAndLeaveNothing) {
  iff_t *f = family();
  const uint32_t l = pseudo::ip(10, 1, 1, 1), d = pseudo::ip(10, 2, 2, 2), b = pseudo::ip(10, 1, 1, 255);
  const struct {
    const char *what;
    int op;
    pseudo::addr_req r;
    int error;
  } rows[] = {
      {"destination longer than local", IFOP_ADD, {l, 32, d, 24}, EINVAL},
      {"broadcast", IFOP_ADD, {l, 32, 0, 0, b, 32}, EINVAL},
      {"no local address", IFOP_ADD, {0, 0, d, 32}, EINVAL},
      {"no local address on delete", IFOP_DELETE, {0, 0, d, 32}, EINVAL},
      {"fifth address", IFOP_ADD, {l, 32, d, 32, 0, 0, 4}, EINVAL},
      {"local not a host", IFOP_ADD, {l, 24, d, 24}, EADDRNOTAVAIL},
      {"unknown op", 9, {l, 32}, EOPNOTSUPP},
      {"missing get", IFOP_GET, {l, 32}, ENOENT},
  };
  // The rows share one family. Each must leave its address list empty, or the next row would start
  // from a changed state.
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    pseudo::addr_req r = row.r;
    EXPECT_EQ(request(f, row.op, r), row.error);
    EXPECT_EQ(f->iff_addrs, nullptr);
    EXPECT_EQ(route_to(d), nullptr);
  }
  // A destination that already has an interface route is in use.
  pseudo::addr_req first{l, 32, d, 32};
  ASSERT_EQ(request(f, IFOP_ADD, first), 0);
  // The local address differs from the first one, so the destination alone causes the refusal.
  pseudo::addr_req second{pseudo::ip(10, 1, 1, 2), 32, d, 32};
  EXPECT_EQ(request(f, IFOP_ADD, second), EADDRINUSE);
  EXPECT_EQ(f->iff_addrs, first.out);
  EXPECT_EQ(f->iff_addrs->ifa_next, nullptr);
}

TEST_F(in_dsc, TheSharedNextHopDiscardsAndOnlyUnicastRequestsGetIt) {
  iff_t *f = family();
  rnh_t *nh = nullptr;
  EXPECT_EQ(nhrequest(in_dsc_nhrequest, f, RNH_REJECT, 0, &nh), EPFNOSUPPORT);
  // The refused request leaves the pointer as it was, so the null here still comes from the
  // initialisation.
  EXPECT_EQ(nh, nullptr);
  EXPECT_EQ(nhrequest(in_dsc_nhrequest, f, RNH_UNICAST, 1, &nh), EINVAL);
  ASSERT_EQ(nhrequest(in_dsc_nhrequest, f, RNH_UNICAST, 0, &nh), 0);
  ASSERT_NE(nh, nullptr);
  EXPECT_EQ(nh->rnh_type, RNH_DISCARD);
  EXPECT_EQ(nh->rnh_output, ifoutput_discard);
  EXPECT_EQ(nh->rnh_iff, f);
  EXPECT_TRUE(nh->rnh_flags & RNHF_RELEASE);
  // A count of 1 right after a request shows that handing out the shared next hop adds no
  // reference for the caller.
  EXPECT_EQ(nh->rnh_refcnt, 1u) << "the family's own reference";
  rnh_t *again = nullptr;
  ASSERT_EQ(nhrequest(in_dsc_nhrequest, f, RNH_UNICAST, 0, &again), 0);
  EXPECT_EQ(again, nh);
  EXPECT_EQ(in_dsc_shared_nh(f), nh);
}

TEST_F(in_dsc, FamilyOpsChangeFlagsAndRefuseOthers) {
  iff_t *f = family();
  iffconfig_req r{};
  r.ifr_flags[0] = 0x2;
  r.ifr_flags[1] = 0x4;
  iff_t *out = nullptr;
  f->iff_flags |= 0x4;  // a kernel bit: the request does not own it
  // The masks hold the bits a request owns, in the low and the high word. The low mask contains
  // 0x2 but not 0x4, so the kernel's 0x4 must survive. The high mask contains 0x4, so ifr_flags[1]
  // lands at bit 34 and the sum is kernel | 0x400000002.
  uint64_t kernel = f->iff_flags & ~0x29fff93bull & ~(0x3641feull << 32);
  ASSERT_EQ(in_dsc_iffconfig(f->iff_ifl, f, IFOP_CHANGE, &r, &out, nullptr), 0);
  EXPECT_EQ(f->iff_flags, kernel | 0x400000002ull);
  EXPECT_TRUE(f->iff_flags & 0x4);
  EXPECT_EQ(f->iff_mtu, IN_DSC_MTU);
  EXPECT_EQ(in_dsc_iffconfig(f->iff_ifl, f, 4, &r, &out, nullptr), EOPNOTSUPP);
  EXPECT_EQ(out, nullptr);
}

// ---- vp ----

class in_vp : public pseudo::fixture {
 protected:
  // The argument is the MTU of the device, not of the family: 1518 leaves 1518 - 18 = 1500 for
  // IPv4.
  iff_t *family(uint32_t mtu = 1518) {
    iff_t *f = add(in_vp_iffconfig, unit(device("vp-0/0/0", mtu)), 0);
    EXPECT_NE(f, nullptr);
    return f;
  }
  int request(iff_t *f, int op, pseudo::addr_req &r) { return r.call(in_vp_ifarequest, f, op); }
};

TEST_F(in_vp, TheFamilyTakesTheDeviceMtuLessTheHeader) {
  iff_t *f = family(1518);
  EXPECT_EQ(f->iff_mtu, 1500u);
  EXPECT_EQ(f->iff_procs, &in_vp_procs);
  // A change recomputes it from the device.
  f->iff_ifl->ifl_dev->ifd_mtu = 9018;
  // The request is all zeros and asks for no MTU, so the new value can only come from the device:
  // 9018 - 18 = 9000.
  iffconfig_req r{};
  iff_t *out = nullptr;
  ASSERT_EQ(in_vp_iffconfig(f->iff_ifl, f, IFOP_CHANGE, &r, &out, nullptr), 0);
  EXPECT_EQ(f->iff_mtu, 9000u);
}

TEST_F(in_vp, PacketsLeaveBehindEighteenZeroBytesAndLongOnesInFragments) {
  iff_t *f = family(1518);
  rnh_t *nh = nullptr;
  ASSERT_EQ(nhrequest(in_vp_unnum_nexthop, f, RNH_UNICAST, 0, &nh), 0);
  ASSERT_NE(nh, nullptr);
  EXPECT_EQ(nh->rnh_output, in_vp_rnhoutput);
  EXPECT_TRUE(nh->rnh_kflags & RNHKF_IFNH);
  // Starts from a non-null value so that the null check below proves that the callback itself
  // cleared the pointer.
  rnh_t *none = reinterpret_cast<rnh_t *>(1);
  EXPECT_EQ(nhrequest(in_vp_unnum_nexthop, f, RNH_REJECT, 0, &none), 0);
  EXPECT_EQ(none, nullptr) << "another type succeeds without a next hop";
  EXPECT_EQ(nhrequest(in_vp_unnum_nexthop, f, RNH_UNICAST, 1, &none), EINVAL);

  pseudo::test_dev *d = dev_of(f);
  bytes p = pseudo::datagram(pseudo::ip(10, 9, 9, 9), 100);
  ASSERT_EQ(in_vp_rnhoutput(nh, packet(p), 2), 0);
  ASSERT_EQ(d->frames.size(), 1u);
  EXPECT_EQ(d->frames[0], pseudo::cat({bytes(18, 0), p}));

  // A packet that carries its link header already gets none.
  struct mbuf *m = packet(p);
  m->m_flags |= 0x400;
  ASSERT_EQ(in_vp_rnhoutput(nh, m, 2), 0);
  EXPECT_EQ(d->frames[1], p);

  d->frames.clear();
  ASSERT_EQ(in_vp_rnhoutput(nh, packet(pseudo::datagram(pseudo::ip(10, 9, 9, 9), 3000)), 2), 0);
  // The datagram is 3000 bytes: a 20-byte header and 2980 of payload. An MTU of 1500 carries 1480
  // of payload each time, so the fragments hold 1480, 1480 and 20.
  ASSERT_EQ(d->frames.size(), 3u);
  for (const bytes &fr : d->frames) {
    // More than 18 bytes of link header plus the 20-byte IPv4 header means that every fragment
    // carries payload. The smallest here is 18 + 20 + 20 = 58.
    ASSERT_GT(fr.size(), 38u);
    EXPECT_EQ(bytes(fr.begin(), fr.begin() + 18), bytes(18, 0));
    EXPECT_LE(fr.size() - 18, 1500u);
  }

  void *rw = nullptr;
  // Query 0 returns the length and points at the shared vp_hdr, while query 2 has no header to
  // give. The services units below answer these two the other way round.
  EXPECT_EQ(in_vp_getrewrite(nh, 0, &rw), 18);
  EXPECT_EQ(rw, vp_hdr);
  EXPECT_EQ(in_vp_getrewrite(nh, 2, &rw), 0);
}

TEST_F(in_vp, ADownOrBlockedUnitSendsNothing) {
  iff_t *f = family();
  rnh_t *nh = nullptr;
  ASSERT_EQ(nhrequest(in_vp_unnum_nexthop, f, RNH_UNICAST, 0, &nh), 0);
  pseudo::test_dev *d = dev_of(f);
  bytes p = pseudo::datagram(pseudo::ip(10, 9, 9, 9), 60);
  const struct {
    const char *what;
    uint64_t iff_flags;
    uint32_t dev_status, dev_flags, unit_status;
    int error;
    uint32_t drops;
  } rows[] = {
      {"family hard down", 0x4, 0, 0, 0, ENETDOWN, 0},
      {"device state bit 3", 0, 0x8, 0, 0, ENETDOWN, 0},
      {"device down", 0, 0x1, 0, 0, ENETDOWN, 0},
      {"unit down", 0, 0, 0, 0x2, ENETDOWN, 0},
      {"device blocked", 0, 0, IFDF_TXBLOCKED, 0, ENOBUFS, 1},
  };
  // Every row overwrites all four state fields and clears the drop counter, so nothing carries
  // over from the row before.
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    f->iff_flags = row.iff_flags;
    d->ifd.ifd_status = row.dev_status;
    d->ifd.ifd_flags = row.dev_flags;
    f->iff_ifl->ifl_status = row.unit_status;
    d->ifd.ifd_output_drops = 0;
    EXPECT_EQ(in_vp_rnhoutput(nh, packet(p), 2), row.error);
    // Only a blocked device counts an output drop; the down states refuse the packet without
    // touching the counter.
    EXPECT_EQ(d->ifd.ifd_output_drops, row.drops);
  }
  EXPECT_TRUE(d->frames.empty());
}

TEST_F(in_vp, AddressRequestsAreLoggedAndChangesRefused) {
  iff_t *f = family();
  pseudo::addr_req r{pseudo::ip(10, 3, 3, 1), 32, pseudo::ip(10, 3, 3, 2), 32};
  r.plen = 32;
  kmem::log().clear();
  ASSERT_EQ(request(f, IFOP_ADD, r), 0);
  rtentry_t *rt = route_to(pseudo::ip(10, 3, 3, 2));
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->rt_nh->rnh_type, RNH_UNICAST);
  EXPECT_EQ(rt->rt_nh->rnh_output, in_vp_rnhoutput);
  EXPECT_EQ(rt->rt_flags & 0x200, 0x200);
  EXPECT_TRUE(logged(LOG_DEBUG, "vp-0/0/0: ifa request op 1 local 0a030301/32 dest 0a030302/32 cfplen 32; err = 0.\n"));
  pseudo::addr_req dup = r;
  // A repeated address gives EEXIST here, where the discard unit answers EADDRINUSE.
  EXPECT_EQ(request(f, IFOP_ADD, dup), EEXIST);
  EXPECT_EQ(request(f, IFOP_CHANGE, dup), EOPNOTSUPP);

  // Emptied again so that the size check below counts only what this one delete logs.
  kmem::log().clear();
  pseudo::addr_req nolocal{0, 0, pseudo::ip(10, 3, 3, 9), 32};
  EXPECT_EQ(request(f, IFOP_DELETE, nolocal), ENOENT);
  // Without a local address the log prints deadbeef with length 0, and err = 2 is ENOENT. Refused
  // requests are logged too.
  EXPECT_TRUE(logged(LOG_DEBUG, "ifa request op 3 local deadbeef/0 dest 0a030309/32 cfplen 32; err = 2.\n"));
  // The time line comes first.
  ASSERT_EQ(kmem::log().size(), 2u);
  EXPECT_EQ(kmem::log()[0].second.size(), 11u) << kmem::log()[0].second;

  ASSERT_EQ(request(f, IFOP_DELETE, r), 0);
  EXPECT_EQ(route_to(pseudo::ip(10, 3, 3, 2)), nullptr);
  EXPECT_TRUE(logged(LOG_DEBUG, "ifa request op 3 local 0a030301/32 dest 0a030302/32"));
}

class in_vp_alloc : public pseudo::fixture {};

TEST_F(in_vp_alloc, TheTypeChoosesTheOutput) {
  // A zeroed family on the stack is enough, as the test only checks that the next hop points at
  // it.
  iff_t f{};
  const uint32_t a = pseudo::ip(10, 0, 0, 1);
  const struct {
    int type;
    rnh_output_t output;
  } rows[] = {{RNH_RECEIVE, in_recv_output}, {RNH_UNICAST, in_vp_rnhoutput}, {RNH_BCAST, in_bmcast_output}};
  for (const auto &row : rows) {
    rnh_t *nh = in_vp_nhalloc(row.type, &f, &a, 0, nullptr);
    ASSERT_NE(nh, nullptr);
    EXPECT_EQ(nh->rnh_output, row.output);
    EXPECT_EQ(nh->rnh_iff, &f);
    // Read before rnh_free, since the next hop may not be touched afterwards. The socket address
    // is a separate allocation that the test has to release itself.
    void *sin = nh->rnh_addr;
    rnh_free(nh);
    in_pseudo::sin_free(sin);
  }
  EXPECT_EQ(in_vp_nhalloc(RNH_DISCARD, &f, &a, 0, nullptr), nullptr);
}

// ---- label-switched units ----

class in_lsi : public pseudo::fixture {};

TEST_F(in_lsi, TheMtuIsTheRequestsBelowTheDeviceAndSmallOnesAreRefused) {
  // A request of 0 takes the device's 1500, and 9000 is cut down to it rather than refused.
  // Requests from 1 to 63 fail with EINVAL, and 64 is the smallest accepted.
  const struct {
    uint32_t requested;
    int error;
    uint32_t mtu;
  } rows[] = {{1, EINVAL, 0}, {63, EINVAL, 0}, {64, 0, 64}, {0, 0, 1500}, {1400, 0, 1400}, {1500, 0, 1500},
              {9000, 0, 1500}};
  pseudo::test_dev *d = device("test-lsi", 1500);
  uint32_t sub = 0;
  for (const auto &row : rows) {
    SCOPED_TRACE(row.requested);
    // Each row uses a unit number of its own, refused rows included. The last argument is the
    // error that add should expect.
    iff_t *f = add(in_lsi_iffconfig, unit(d, sub++), row.requested, row.error);
    if (row.error != 0) continue;
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->iff_mtu, row.mtu);
    EXPECT_EQ(f->iff_procs, &in_lsi_procs);
  }
  // This is the family of the last row, whose MTU is 1500, so the 700 below proves that the change
  // took effect.
  iff_t *f = families_.back().second;
  iffconfig_req r{};
  r.ifr_mtu = 10;
  iff_t *out = nullptr;
  EXPECT_EQ(in_lsi_iffconfig(f->iff_ifl, f, IFOP_CHANGE, &r, &out, nullptr), EINVAL);
  r.ifr_mtu = 700;
  EXPECT_EQ(in_lsi_iffconfig(f->iff_ifl, f, IFOP_CHANGE, &r, &out, nullptr), 0);
  EXPECT_EQ(f->iff_mtu, 700u);
  // The family has no procedures: address and next-hop requests have
  // nowhere to go.
  EXPECT_EQ(in_lsi_procs.ifarequest, nullptr);
  EXPECT_EQ(in_lsi_procs.nhrequest, nullptr);
}

}  // namespace
