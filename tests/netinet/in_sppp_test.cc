// IPv4 over PPP and Cisco HDLC units on hand-made serial devices: the link
// header of each negotiated compression and of Cisco HDLC on the unicast
// and multicast paths (and as tshark decodes it), the forwarding engine's
// rewrite, fragments behind their own headers, the output refusals, the
// shared next hop, the next hops and routes of addresses, the MTU rules of
// the family and of a device change, and the hard-down state until the
// daemon's NCP opens.

#include <gtest/gtest.h>

#include "in_wan_fixture.h"
#include "netinet/in_sppp.h"
#include "netinet/in_nhlocal.h"

namespace {

using wan::bytes;
using wan::ip;

// Addresses are kept in network byte order. kPeer is the usual far end of the link, while kFar
// lies outside it and serves both as a packet destination and as a second, unrelated peer.
const uint32_t kOwn = ip(10, 1, 1, 1), kPeer = ip(10, 1, 1, 2), kFar = ip(172, 16, 0, 9);
const uint32_t kGroup = ip(224, 0, 0, 9);

// The range is not checked, so n must not exceed the size of the frame.
bytes head(const bytes &frame, size_t n) { return bytes(frame.begin(), frame.begin() + static_cast<long>(n)); }

class in_sppp : public wan::fixture {
 protected:
  // An mtu of 0 names no value and leaves the choice to the family code, which gives 1496 on a
  // 1500-byte device.
  iff_t *family(ifl_t *l, uint32_t mtu = 0) { return add(in_sppp_iffconfig, l, mtu); }
  // Asks for the next hop that the family owns. A failed request is only recorded as a test
  // failure and yields null, so a caller that goes on must allow for that. Repeated calls return
  // the same pointer.
  rnh_t *shared(iff_t *f) {
    rnh_t *nh = nullptr;
    EXPECT_EQ(nhrequest(in_sppp_unnum_nexthop, f, RNH_UNICAST, 0, &nh), 0);
    return nh;
  }
  // Calls the configuration entry point directly, so that a test can compare the raw error. The
  // update word decides whether the link's NCP state is taken over as well: without
  // PPP_UPDATE_TLVS only the MTU and flags are requested.
  int change(iff_t *f, uint32_t mtu, uint32_t update = 0, uint32_t flags = 0) {
    iffconfig_req r{};
    r.ifr_af = AF_INET;
    r.ifr_mtu = mtu;
    r.ifr_flags[0] = flags;
    r.ifr_word_c = update;
    iff_t *out = nullptr;
    return in_sppp_iffconfig(f->iff_ifl, f, IFOP_CHANGE, &r, &out, nullptr);
  }
  // Builds a request with kOwn as a /32 local address. With bcast set, dstlen must be 1 to 32,
  // because a shift by 32 bits is undefined.
  pseudo::addr_req p2p(uint16_t dstlen, uint32_t dst = kPeer, bool bcast = false) {
    pseudo::addr_req r;
    r.local = kOwn;
    r.locallen = 32;
    r.dst = dst;
    r.dstlen = dstlen;
    if (bcast) {
      r.bcast = dst | ~htonl(~0u << (32 - dstlen));
      r.bcastlen = 32;
    }
    r.plen = dstlen;
    return r;
  }
};

// ---- the link header ----

struct header_case {
  const char *name;
  uint8_t encap;
  uint32_t status;
  // The expected link header of each path. The two differ only for Cisco HDLC, whose first byte is
  // 0x0f for unicast and 0x8f for multicast.
  bytes unicast, multicast;
};

// Compression shortens only what the output paths put in front of a packet. The rewrite handed to
// the forwarding engine remains the four-byte header, even where the unicast frame begins with the
// single byte 0x21.
TEST_F(in_sppp, EachLinkSendsTheHeaderOfItsEncapsulationAndCompressionAndTheRewriteStaysFull) {
  const header_case cases[] = {
      {"ppp", 4, 0, {0xff, 0x03, 0x00, 0x21}, {0xff, 0x03, 0x00, 0x21}},
      {"ppp acfc", 4, IFLS_PPP_ACFC, {0x00, 0x21}, {0x00, 0x21}},
      {"ppp pfc", 4, IFLS_PPP_PFC, {0xff, 0x03, 0x21}, {0xff, 0x03, 0x21}},
      {"ppp both", 4, IFLS_PPP_ACFC | IFLS_PPP_PFC, {0x21}, {0x21}},
      {"cisco hdlc", 12, 0, {0x0f, 0x00, 0x08, 0x00}, {0x8f, 0x00, 0x08, 0x00}},
  };
  for (const header_case &c : cases) {
    SCOPED_TRACE(c.name);
    ifl_t *l = serial("se-0/0/0", c.encap);
    l->ifl_status |= c.status;
    // The NCP is opened before the family is added, so a PPP family starts without the hard-down
    // flag and can send at once.
    ppp_interim_set_ncp(l, true);
    iff_t *f = family(l);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->iff_flags & IFFF_HARDDOWN, 0u);
    rnh_t *nh = shared(f);
    bytes dgram = pseudo::datagram(kFar, 100);
    ASSERT_EQ(send(nh, dgram), 0);
    ASSERT_EQ(f->iff_procs->moutput(f, packet(pseudo::datagram(kGroup, 60)), nullptr), 0);
    const auto &frames = dev_of(f)->frames;
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(head(frames[0], c.unicast.size()), c.unicast);
    // Everything after the header must be the datagram, byte for byte, which also shows that no
    // extra header byte was added.
    EXPECT_EQ(bytes(frames[0].begin() + static_cast<long>(c.unicast.size()), frames[0].end()), dgram);
    EXPECT_EQ(head(frames[1], c.multicast.size()), c.multicast);
    // 0x45 is IPv4 with a 20-byte header, so the IP packet starts right after the link header.
    EXPECT_EQ(frames[1][c.multicast.size()], 0x45);
    void *rw = nullptr;
    ASSERT_EQ(in_sppp_getrewrite(nh, 0, &rw), 4);
    EXPECT_EQ(bytes(static_cast<uint8_t *>(rw), static_cast<uint8_t *>(rw) + 4),
              c.encap == 4 ? bytes({0xff, 0x03, 0x00, 0x21}) : bytes({0x0f, 0x00, 0x08, 0x00}));
    // Only index 0 yields a rewrite here; 2 and 3 report a length of zero.
    EXPECT_EQ(in_sppp_getrewrite(nh, 2, &rw), 0);
    EXPECT_EQ(in_sppp_getrewrite(nh, 3, &rw), 0);
  }
}

// The same marked datagram goes down both paths. The next hop's output sends it unchanged, while
// moutput ignores the mark and puts the Cisco multicast header in front.
TEST_F(in_sppp, APacketThatCarriesItsLinkHeaderGetsNoNewOneOnlyOnTheUnicastPath) {
  ifl_t *l = serial("se-0/0/1", 12, 1500, false);
  iff_t *f = family(l);
  bytes dgram = pseudo::datagram(kFar, 80);
  struct mbuf *m = packet(dgram);
  m->m_flags |= 0x400;
  ASSERT_EQ(shared(f)->rnh_output(shared(f), m, 2), 0);
  m = packet(dgram);
  m->m_flags |= 0x400;
  ASSERT_EQ(in_sppp_moutput(f, m, nullptr), 0);
  const auto &frames = dev_of(f)->frames;
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], dgram);
  EXPECT_EQ(frames[1], wan::bytes(pseudo::cat({{0x8f, 0x00, 0x08, 0x00}, dgram})));
}

// A 1500-byte datagram holds 1480 bytes after its IP header. An MTU of 1496 leaves room for 1476,
// which is rounded down to 1472 because fragment offsets count in units of 8, so 8 bytes go into a
// second fragment. Two datagrams thus make four frames.
TEST_F(in_sppp, ALongPacketIsFragmentedToTheFamilyMtuWithAHeaderOnEachFragment) {
  ifl_t *l = serial("se-0/0/2", 4);
  ppp_interim_set_ncp(l, true);
  iff_t *f = family(l);
  ASSERT_EQ(f->iff_mtu, 1496u);
  ASSERT_EQ(send(shared(f), pseudo::datagram(kFar, 1500)), 0);
  ASSERT_EQ(f->iff_procs->moutput(f, packet(pseudo::datagram(kGroup, 1500)), nullptr), 0);
  const auto &frames = dev_of(f)->frames;
  ASSERT_EQ(frames.size(), 4u);
  size_t payload = 0;
  for (const bytes &fr : frames) {
    // More than 4 link bytes and 20 IP bytes must be there, or the checksum read and the payload
    // subtraction below would run past the frame.
    ASSERT_GT(fr.size(), 24u);
    EXPECT_EQ(head(fr, 4), bytes({0xff, 0x03, 0x00, 0x21}));
    EXPECT_LE(fr.size() - 4, 1496u);
    EXPECT_TRUE(pseudo::header_sum_ok(fr.data() + 4, 20));
    payload += fr.size() - 4 - 20;
  }
  // The sum shows that no payload was lost or sent twice across both paths.
  EXPECT_EQ(payload, 2u * 1480u);
}

TEST_F(in_sppp, AHardDownFamilyOrDownDeviceRefusesWithEnetdownAndABlockedOneWithEnobufs) {
  ifl_t *l = serial("se-0/0/3", 4);
  iff_t *f = family(l);
  ASSERT_NE(f->iff_flags & IFFF_HARDDOWN, 0u);  // the NCP is not open yet
  rnh_t *nh = shared(f);
  EXPECT_EQ(send(nh, pseudo::datagram(kFar, 60)), ENETDOWN);
  EXPECT_EQ(in_sppp_moutput(f, packet(pseudo::datagram(kGroup, 60)), nullptr), ENETDOWN);
  // Cleared by hand, so that the next refusal can only come from the device status.
  f->iff_flags &= ~IFFF_HARDDOWN;
  ifd_t *d = l->ifl_dev;
  d->ifd_status |= 0x8;
  EXPECT_EQ(send(nh, pseudo::datagram(kFar, 60)), ENETDOWN);
  d->ifd_status = 0;
  d->ifd_flags |= IFDF_TXBLOCKED;
  EXPECT_EQ(send(nh, pseudo::datagram(kFar, 60)), ENOBUFS);
  EXPECT_EQ(in_sppp_moutput(f, packet(pseudo::datagram(kGroup, 60)), nullptr), ENOBUFS);
  // Only the two sends refused with ENOBUFS count as drops; the three ENETDOWN refusals before
  // them do not.
  EXPECT_EQ(d->ifd_output_drops, 2u);
  d->ifd_flags = 0;
  EXPECT_EQ(send(nh, pseudo::datagram(kFar, 60)), 0);
  // The single frame is from the last send, so none of the refused packets reached the device.
  EXPECT_EQ(dev_of(f)->frames.size(), 1u);
}

TEST_F(in_sppp, TheFamilyStaysHardDownUntilTheNcpOpensOnPppButNotOnCiscoHdlc) {
  ifl_t *ppp = serial("se-0/0/4", 4);
  iff_t *f = family(ppp);
  ASSERT_NE(f->iff_flags & IFFF_HARDDOWN, 0u);
  // A change without the TLV bit changes nothing of the NCP state.
  EXPECT_EQ(change(f, 0), 0);
  EXPECT_NE(f->iff_flags & IFFF_HARDDOWN, 0u);
  ppp_interim_set_ncp(ppp, true);
  // The open NCP takes effect only through a change that carries this bit; opening it does not by
  // itself clear the flag on an existing family.
  EXPECT_EQ(change(f, 0, PPP_UPDATE_TLVS), 0);
  EXPECT_EQ(f->iff_flags & IFFF_HARDDOWN, 0u);
  EXPECT_EQ(send(shared(f), pseudo::datagram(kFar, 60)), 0);

  iff_t *cisco = family(serial("se-0/0/5", 12));
  EXPECT_EQ(cisco->iff_flags & IFFF_HARDDOWN, 0u);
  // A backup engine takes the master's state and sets nothing itself.
  qrv_cap_p->replica = 1;
  // The replica mark is global, so it is set just for this one configuration and cleared before
  // anything else runs. The NCP is closed here too, yet the family does not become hard down.
  iff_t *backup = family(serial("se-0/0/6", 4));
  qrv_cap_p->replica = 0;
  EXPECT_EQ(backup->iff_flags & IFFF_HARDDOWN, 0u);
}

// ---- the shared next hop ----

TEST_F(in_sppp, OnlyUnicastRequestsGetTheSharedNextHopWhichTheFamilyHolds) {
  iff_t *f = family(serial("se-0/0/7", 4));
  rnh_t *nh = nullptr;
  // These types are not errors: the call returns 0 but supplies no next hop. A caller therefore
  // has to test the pointer as well as the return value.
  for (int type : {RNH_BCAST, RNH_RECEIVE}) {
    EXPECT_EQ(nhrequest(in_sppp_unnum_nexthop, f, type, 0, &nh), 0);
    EXPECT_EQ(nh, nullptr);
  }
  EXPECT_EQ(nhrequest(in_sppp_unnum_nexthop, f, RNH_UNICAST, 1, &nh), EINVAL);
  rnh_t *first = shared(f);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(shared(f), first);
  EXPECT_EQ(f->iff_own_nh, first);
  // Still one reference after two requests: it belongs to the family, and a requester is not given
  // one of its own.
  EXPECT_EQ(first->rnh_refcnt, 1u);
  EXPECT_NE(first->rnh_kflags & RNHKF_IFNH, 0);
  EXPECT_EQ(first->rnh_output, in_sppp_rnhoutput);
  // The output function is chosen by the link's encapsulation, so a Cisco HDLC family gets a
  // different one from the same request.
  EXPECT_EQ(shared(family(serial("se-0/0/8", 12)))->rnh_output, in_ciscohdlc_rnhoutput);
}

// ---- addresses ----

TEST_F(in_sppp, AnAddressMakesBroadcastNextHopsOnlyForPrefixesUpTo30Bits) {
  struct {
    uint16_t dstlen;
    uint32_t dst;
    bool broadcast;
  } const cases[] = {{30, ip(10, 1, 1, 0), true}, {31, ip(10, 1, 1, 0), false}, {32, kPeer, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.dstlen);
    iff_t *f = family(serial("se-0/1/0", 4));
    pseudo::addr_req r = p2p(c.dstlen, c.dst, c.dstlen <= 31);
    if (c.dstlen == 31) r.bcastlen = 0;
    ASSERT_EQ(address(in_sppp_ifarequest, f, r), 0);
    ifa_t *ifa = f->iff_addrs;
    ASSERT_NE(ifa, nullptr);
    auto *dest = static_cast<rnh_t *>(ifa->ifa_nh[IFA_NH_DEST]);
    ASSERT_NE(dest, nullptr);
    EXPECT_EQ(dest->rnh_type, RNH_UNICAST);
    EXPECT_EQ(dest->rnh_ifa, ifa);
    ASSERT_NE(dest->rnh_rt, nullptr);
    EXPECT_EQ(dest->rnh_rt->rt_type, 7);
    // The next hop and the table must agree: the route found for the exact prefix is the one the
    // next hop points back to.
    EXPECT_EQ(exact(c.dst, c.dstlen), dest->rnh_rt);
    EXPECT_NE(ifa->ifa_nh[IFA_NH_LOCAL], nullptr);
    auto *bc = static_cast<rnh_t *>(ifa->ifa_nh[IFA_NH_BCAST]);
    auto *recv = static_cast<rnh_t *>(ifa->ifa_nh[IFA_NH_BCAST2]);
    if (!c.broadcast) {
      EXPECT_EQ(bc, nullptr);
      EXPECT_EQ(recv, nullptr);
    } else {
      ASSERT_NE(bc, nullptr);
      ASSERT_NE(recv, nullptr);
      EXPECT_EQ(bc->rnh_type, RNH_BCAST);
      EXPECT_EQ(recv->rnh_type, RNH_RECEIVE);
      EXPECT_EQ(exact(ip(10, 1, 1, 3))->rt_type, 9);
      EXPECT_EQ(exact(ip(10, 1, 1, 3))->rt_nh, bc);
      EXPECT_EQ(exact(ip(10, 1, 1, 0))->rt_nh, recv);
    }
    // One delete has to undo all that the add made: destination, broadcast and local entries. The
    // passes share one table and reuse kOwn, so a leftover would disturb the next pass.
    ASSERT_EQ(unaddress(in_sppp_ifarequest, f, kOwn, c.dst, c.dstlen), 0);
    EXPECT_EQ(f->iff_addrs, nullptr);
    EXPECT_EQ(exact(c.dst, c.dstlen), nullptr);
    EXPECT_EQ(exact(ip(10, 1, 1, 3)), nullptr);
    EXPECT_EQ(in_nhlocal_lookup(rtb_, &kOwn), nullptr);
  }
}

// The peer route clashes only after a request that is otherwise valid, so the test also checks
// that the failed add leaves neither an address nor a local entry and does not touch the older
// route.
TEST_F(in_sppp, APeerRouteAlreadyInTheTableIsRefusedWithEaddrinuseAndLeavesNothing) {
  iff_t *f = family(serial("se-0/1/1", 4));
  rnh_t other{};
  other.rnh_type = RNH_UNICAST;
  rtentry_t *rt = rt_add(rtb_, 32, &kPeer, 0, 7, 0, 0, &other, nullptr);
  ASSERT_NE(rt, nullptr);
  pseudo::addr_req r = p2p(32);
  EXPECT_EQ(r.call(in_sppp_ifarequest, f, IFOP_ADD), EADDRINUSE);
  EXPECT_EQ(f->iff_addrs, nullptr);
  EXPECT_EQ(in_nhlocal_lookup(rtb_, &kOwn), nullptr);
  EXPECT_EQ(exact(kPeer), rt);
  // The route goes first because it points to a next hop on this function's stack, and because it
  // would block the add that follows.
  rt_delete(rtb_, rt);
  // The same add succeeds once the route is gone, and a second is EEXIST.
  ASSERT_EQ(address(in_sppp_ifarequest, f, r), 0);
  EXPECT_EQ(r.call(in_sppp_ifarequest, f, IFOP_ADD), EEXIST);
}

TEST_F(in_sppp, AddressChangesAreForRunnablePppLinksAndGetsFindTheAddress) {
  ifl_t *l = serial("se-0/1/2", 4);
  iff_t *f = family(l);
  pseudo::addr_req r = p2p(32);
  ASSERT_EQ(address(in_sppp_ifarequest, f, r), 0);
  ifa_t *ifa = f->iff_addrs;
  r.flags = 0x1;
  EXPECT_EQ(r.call(in_sppp_ifarequest, f, IFOP_CHANGE), 0);
  // Only the bits in this mask are compared; other flags of the address are left out of the check.
  EXPECT_EQ(ifa->ifa_flags & 0xd03, 0x1);
  EXPECT_EQ(r.call(in_sppp_ifarequest, f, IFOP_CHANGE), EOPNOTSUPP);  // nothing to change
  l->ifl_dev->ifd_media.ifm_class = 27;  // a dialer with no dialing configuration: PPP cannot run
  // Flags of 0 differ from the stored 1, so this is a real change and the refusal must come from
  // the media class, not from having nothing to do.
  r.flags = 0;
  EXPECT_EQ(r.call(in_sppp_ifarequest, f, IFOP_CHANGE), EOPNOTSUPP);
  // A get does not depend on whether PPP can run.
  EXPECT_EQ(r.call(in_sppp_ifarequest, f, IFOP_GET), 0);
  EXPECT_EQ(r.out, ifa);
  // The local address matches but the destination does not, and that is enough for ENOENT: both
  // ends identify an address.
  pseudo::addr_req none = p2p(32, kFar);
  EXPECT_EQ(none.call(in_sppp_ifarequest, f, IFOP_GET), ENOENT);
  EXPECT_EQ(none.call(in_sppp_ifarequest, f, IFOP_DELETE), ENOENT);
  EXPECT_EQ(none.call(in_sppp_ifarequest, f, 9), EOPNOTSUPP);

  iff_t *cisco = family(serial("se-0/1/3", 12));
  pseudo::addr_req c = p2p(32, kFar);
  c.local = ip(10, 2, 2, 1);
  ASSERT_EQ(address(in_sppp_ifarequest, cisco, c), 0);
  c.flags = 0x1;
  // The flags differ here as well, so the refusal is due to the Cisco HDLC link.
  EXPECT_EQ(c.call(in_sppp_ifarequest, cisco, IFOP_CHANGE), EOPNOTSUPP);
}

// The second request matches the stored address at neither end. With the option set it is still
// taken to mean the first one: add finds it existing, get returns it and delete removes it.
TEST_F(in_sppp, WithTheOptionRecordsFirstAddressBitRequestsNameTheFamilysFirstAddress) {
  ifl_t *l = serial("se-0/1/6", 4);
  iff_t *f = family(l);
  // The link record keeps a bare pointer to this array. Being static, it stays valid after the
  // test body ends, when the fixture is torn down.
  static const uint8_t options[1] = {PPP_OPT_FIRST_ADDR};
  ppp_ifl_of(l)->pp_options = options;
  pseudo::addr_req r = p2p(32);
  ASSERT_EQ(r.call(in_sppp_ifarequest, f, IFOP_ADD), 0);
  ifa_t *first = f->iff_addrs;
  pseudo::addr_req other = p2p(32, kFar);
  other.local = ip(10, 9, 9, 9);
  EXPECT_EQ(other.call(in_sppp_ifarequest, f, IFOP_ADD), EEXIST);
  EXPECT_EQ(other.call(in_sppp_ifarequest, f, IFOP_GET), 0);
  EXPECT_EQ(other.out, first);
  EXPECT_EQ(other.call(in_sppp_ifarequest, f, IFOP_DELETE), 0);
  EXPECT_EQ(f->iff_addrs, nullptr);
  EXPECT_EQ(exact(kPeer), nullptr);
}

TEST_F(in_sppp, TheFifthPairIsTheDestinationProfileAndAPoolProfileAllowsOneAddress) {
  ifl_t *l = serial("se-0/1/4", 4);
  iff_t *f = family(l);
  uint8_t profile[8] = {PPP_INTERIM_PROFILE_POOL, 'p', 'o', 'o', 'l'};
  uint32_t dst = kPeer, local = kOwn;
  ifa_t *out = nullptr;
  // Addresses are passed as length and pointer pairs: destination, local, two unused ones, then
  // the profile. All 8 bytes are stored, including the zeros after the name.
  ASSERT_EQ(in_sppp_ifarequest(f, IFOP_ADD, 32, &dst, 32, &local, 0, nullptr, 0, nullptr, sizeof profile, profile, 32,
                               0, &out),
            0);
  EXPECT_EQ(ppp_interim_profile_len(l), sizeof profile);
  uint32_t dst2 = kFar, local2 = ip(10, 3, 3, 1);
  // Neither address conflicts with the first pair, so only the pool profile can cause this
  // refusal.
  EXPECT_EQ(in_sppp_ifarequest(f, IFOP_ADD, 32, &dst2, 32, &local2, 0, nullptr, 0, nullptr, sizeof profile, profile,
                               32, 0, &out),
            EADDRNOTAVAIL);
  EXPECT_TRUE(logged(LOG_ERR, "se-0/1/4.0: multiple addresses not allowed if address-pool is specified"));
  EXPECT_EQ(exact(kFar), nullptr);
  // The delete passes no profile, yet the stored one is dropped together with the address.
  EXPECT_EQ(in_sppp_ifarequest(f, IFOP_DELETE, 32, &dst, 32, &local, 0, nullptr, 0, nullptr, 0, nullptr, 32, 0, &out),
            0);
  EXPECT_EQ(ppp_interim_profile_len(l), 0);
}

TEST_F(in_sppp, WithPppDebugEveryRequestIsLogged) {
  iff_t *f = family(serial("se-0/1/5", 4));
  // The switch is global and is set back to 0 below, so that later tests do not log.
  ppp_debug = 1;
  pseudo::addr_req r = p2p(32);
  ASSERT_EQ(address(in_sppp_ifarequest, f, r), 0);
  pseudo::addr_req g{};
  EXPECT_EQ(g.call(in_sppp_ifarequest, f, IFOP_GET), ENOENT);
  ppp_debug = 0;
  EXPECT_EQ(count_logged("se-0/1/5: ifa request op 1 local 0a010101/32 dest 0a010102/32 cfplen 32; err = 0."), 1);
  // An address of length zero is printed as deadbeef, which keeps it apart from a real 0.0.0.0.
  // The error 2 is the ENOENT returned above.
  EXPECT_EQ(count_logged("se-0/1/5: ifa request op 4 local deadbeef/0 dest deadbeef/0 cfplen 32; err = 2."), 1);
}

// ---- MTUs ----

TEST_F(in_sppp, TheFamilyMtuIsTheRequestsBelowTheDeviceLessFour) {
  // On a 1500-byte device the limit is 1500 - 4 = 1496. A request of 0 takes that limit, 9000 is
  // cut down to it, and 1 to 63 are refused, 64 being the smallest MTU accepted.
  struct {
    uint32_t requested;
    int error;
    uint32_t mtu;
  } const cases[] = {{63, EINVAL, 0}, {1, EINVAL, 0}, {0, 0, 1496}, {64, 0, 64}, {1496, 0, 1496}, {9000, 0, 1496}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.requested);
    iff_t *f = add(in_sppp_iffconfig, serial("se-0/2/0", 4), c.requested, c.error);
    if (c.error == 0) EXPECT_EQ(f->iff_mtu, c.mtu);
  }
  ifl_t *l = serial("se-0/2/1", 4);
  iff_t *f = family(l, 1000);
  EXPECT_EQ(change(f, 63), EINVAL);
  ppp_ifl_of(l)->pp_mru = 1400;
  // A change to 0 does not keep the current 1000 but takes the link's MRU.
  EXPECT_EQ(change(f, 0), 0);
  EXPECT_EQ(f->iff_mtu, 1400u);  // the MRU the daemon last reported
  // An explicit value is limited by the device, not by the MRU: 7000 becomes 1496, although the
  // MRU is 1400.
  EXPECT_EQ(change(f, 7000), 0);
  EXPECT_EQ(f->iff_mtu, 1496u);
  EXPECT_EQ(change(f, 64), 0);
  EXPECT_EQ(f->iff_mtu, 64u);
}

TEST_F(in_sppp, ADeviceMtuBelowTheFamilysLowersItAndKeepsTheFlags) {
  ifl_t *l = serial("se-0/2/2", 4);
  iff_t *f = family(l);
  uint64_t flags = f->iff_flags;
  ASSERT_NE(flags & IFFF_HARDDOWN, 0u);
  l->ifl_dev->ifd_mtu = 1000;
  // The device MTU has already dropped, but without the 0x4 bit the family does not look at it.
  EXPECT_EQ(in_sppp_ifchange(f, 0x8, 0), 0);
  EXPECT_EQ(f->iff_mtu, 1496u);  // not an MTU change
  EXPECT_EQ(in_sppp_ifchange(f, 0x4, 0), 0);
  // 1000 less the 4 bytes of link header.
  EXPECT_EQ(f->iff_mtu, 996u);
  // The NCP was never opened, so the hard-down flag is among those that must survive the MTU
  // change.
  EXPECT_EQ(f->iff_flags, flags);
  l->ifl_dev->ifd_mtu = 4000;
  EXPECT_EQ(in_sppp_ifchange(f, 0x4, 0), 0);
  EXPECT_EQ(f->iff_mtu, 996u);  // a larger device leaves it
}

// ---- what tshark makes of the frames ----

TEST_F(in_sppp, TsharkDecodesPppWithAndWithoutCompressionAndCiscoHdlcAsIpv4) {
  // The decoder is an outside program, so its absence skips the test and does not fail it.
  if (!wan::have_tshark()) GTEST_SKIP() << "tshark is not installed";
  const uint32_t kSrc = ip(192, 0, 2, 1), kDst = ip(198, 51, 100, 7);
  std::vector<bytes> ppp, cisco;
  // Each pass makes a fresh link with one of the four compression settings and keeps its single
  // frame. All four then go into one capture, so the decoder has to recognise each header form
  // from the bytes alone.
  for (uint32_t status : {0, IFLS_PPP_ACFC, IFLS_PPP_PFC, IFLS_PPP_ACFC | IFLS_PPP_PFC}) {
    ifl_t *l = serial("se-0/3/0", 4);
    l->ifl_status |= status;
    ppp_interim_set_ncp(l, true);
    iff_t *f = family(l);
    ASSERT_EQ(send(shared(f), wan::echo(kSrc, kDst, 84)), 0);
    ppp.push_back(dev_of(f)->frames.at(0));
  }
  iff_t *c = family(serial("se-0/3/1", 12));
  // The Cisco HDLC family can send straight away, with no NCP to open.
  ASSERT_EQ(send(shared(c), wan::echo(kSrc, kDst, 84)), 0);
  ASSERT_EQ(in_sppp_moutput(c, packet(wan::echo(kSrc, kGroup, 84)), nullptr), 0);
  cisco = dev_of(c)->frames;
  const std::string fields = "-e ip.src -e ip.dst -e icmp.type";
  wan::decoded p = wan::tshark_decode(9, ppp, fields);  // PPP
  EXPECT_EQ(p.fields,
            "192.0.2.1\t198.51.100.7\t8\n192.0.2.1\t198.51.100.7\t8\n"
            "192.0.2.1\t198.51.100.7\t8\n192.0.2.1\t198.51.100.7\t8\n");
  // Empty expert output means that the decoder had no remark on any frame, which is stricter than
  // finding the right fields.
  EXPECT_EQ(p.expert, "");
  wan::decoded h = wan::tshark_decode(104, cisco, fields);  // Cisco HDLC
  EXPECT_EQ(h.fields, "192.0.2.1\t198.51.100.7\t8\n192.0.2.1\t224.0.0.9\t8\n");
  EXPECT_EQ(h.expert, "");
}

}  // namespace
