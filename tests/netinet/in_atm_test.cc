// IPv4 over ATM units on hand-made ATM devices: the header of every
// encapsulation code byte for byte, the family MTU rules, the outputs with
// their refusals, fragments and headroom, the circuit routes of multipoint
// units with their errors, changes and deletes, the address requests that
// share a subnet's next hops, the replication record's selector, unit and
// device changes, what tshark makes of the frames, and the destination
// profiles of PPP over ATM addresses added from the routing socket.

#include <gtest/gtest.h>
#include <unistd.h>

#include "idl/ifmsg_idl.h"
#include "in_atm_fixture.h"
#include "ip_bytes.h"
#include "net/if_family.h"
#include "netinet/in_ether.h"
#include "net/if_sppp.h"
#include "net/if_spppsubr.h"
#include "net/if_uppp_options.h"
#include "netinet/ip_lookup.h"
#include "netrtsock/rts_ifamsg.h"
#include "netrtsock/rtsock.h"
#include "ppp_test_units.h"

namespace {

using atmt::bytes;
using pseudo::cat;
using pseudo::ip;

// The VPI sits in the upper 16 bits and the VCI in the lower 16, as atm_unit packs them, so a unit
// made with 1 and 32 has this cookie.
constexpr uint32_t kCookie = 0x00010020;  // VPI 1, VCI 32
// What capture_word writes for kCookie: the 0x02 mark takes the place of the cookie's top byte,
// then 0x01, 0x00, 0x20 follow.
const bytes kVcHdr = {0x02, 0x01, 0x00, 0x20};
// LLC and SNAP header for IPv4: aa aa 03, a zero OUI and Ethernet type 0x0800. With the four bytes
// of kVcHdr it makes the 12 bytes that the SNAP cases below subtract and skip.
const bytes kSnap = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};

// Adds to the ATM fixture the short forms these cases share. The helpers check with EXPECT, so a
// failing one marks the test failed and still returns to its caller.
class in_atm : public atmt::fixture {
 protected:
  // The shared next hop of a point-to-point unit's family.
  rnh_t *shared(iff_t *f) {
    rnh_t *nh = nullptr;
    // EXPECT is needed here because a gtest ASSERT returns without a value and can't stand in a
    // function that returns one. The family keeps the reference, so callers don't release what
    // they get.
    EXPECT_EQ(nhrequest(in_atm_nhrequest, f, RNH_UNICAST, 0, &nh), 0);
    return nh;
  }
  // A multipoint family with 10.1.1.1/24 on it.
  iff_t *multipoint(pseudo::test_dev *d, uint8_t encap = IN_ATM_ENCAP_SNAP) {
    // No IN_ATM_IFL_P2P in the status makes the unit multipoint. Its own circuit is VPI 1, VCI 32,
    // so routes in the tests use other cookies.
    iff_t *f = atm_family(atm_unit(d, encap, 1, 32));
    // Without a subnet on the family a circuit route has no address to belong to and is refused
    // with ENOENT.
    EXPECT_EQ(subnet_address(f, IFOP_ADD, ip(10, 1, 1, 1), 24), 0);
    return f;
  }
  // Walks the global list, which holds the next hops of all units and families of the test, so
  // callers compare a count taken before with one taken after and don't expect a fixed number.
  static size_t atm_nexthops() {
    size_t n = 0;
    for (atmnh *a = in_atmnh_list; a != nullptr; a = a->anh_next) n++;
    return n;
  }
  // Sends the delete with the same subnet and the broadcast address derived from local and plen,
  // as subnet_address does for an add.
  void drop_address(iff_t *f, uint32_t local, uint16_t plen) {
    EXPECT_EQ(subnet_address(f, IFOP_DELETE, local, plen), 0);
  }
};

// Sends one 60-byte datagram through the shared next hop of a new unit for each row and compares
// the whole frame, then asks the rewrite calls for the same header's length.
TEST_F(in_atm, EveryCodeBuildsItsHeaderBehindTheVcHeader) {
  const struct {
    uint8_t code;
    bool full, encap61;
    bytes header;
  } rows[] = {
      {IN_ATM_ENCAP_SNAP, true, false, cat({kVcHdr, kSnap})},
      {IN_ATM_ENCAP_NLPID, true, false, cat({kVcHdr, {0xfe, 0xfe, 0x03, 0xcc}})},
      {IN_ATM_ENCAP_VCMUX, true, false, kVcHdr},
      {IN_ATM_ENCAP_PPP_VCMUX, true, false, cat({kVcHdr, {0x00, 0x21}})},
      {IN_ATM_ENCAP_PPP_LLC, true, false, cat({kVcHdr, {0xfe, 0xfe, 0x03, 0xcf, 0x00, 0x21}})},
      {IN_ATM_ENCAP_UI_NLPID, true, false, cat({kVcHdr, {0x03, 0xcc}})},
      {IN_ATM_ENCAP_ZERO32, true, true, cat({kVcHdr, bytes(32, 0)})},
      // A device that keeps two VC header bytes: the other two are zero.
      {IN_ATM_ENCAP_SNAP, false, false, cat({{0x02, 0x01, 0x00, 0x00}, kSnap})},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.code);
    // Settings start fresh for each row, so the flags of one row don't reach the next device.
    atmt::settings s;
    s.full = row.full;
    s.encap61 = row.encap61;
    // Rows use the same name; atm_device puts a count behind it from the second row on, so each
    // row has its own device and its own empty frame list.
    pseudo::test_dev *d = atm_device("at-0/0/0", 4482, s);
    ifl_t *l = atm_unit(d, row.code, 1, 32, IN_ATM_IFL_P2P);
    iff_t *f = atm_family(l);
    ASSERT_NE(f, nullptr);
    // The length includes the VC header: SNAP gives 4 + 8 = 12, the 32 zero bytes give 4 + 32 =
    // 36, and VC multiplexing gives 4.
    EXPECT_EQ(in_atm_getrewrite_len(l), static_cast<int>(row.header.size()));
    bytes p = pseudo::datagram(ip(10, 2, 0, 1), 60);
    ASSERT_EQ(out(shared(f), p), 0);
    ASSERT_EQ(d->frames.size(), 1u);
    EXPECT_EQ(d->frames[0], cat({row.header, p}));
    // atm_capture notes the leading space as the frame reaches the device, with the header already
    // written, so this is the room still left for a device's own header.
    EXPECT_GE(atmt::state(&d->ifd).headroom[0], atm_max_linkhdr_len) << "the device's headroom stays free";
    void *rw = nullptr;
    EXPECT_EQ(in_atm_getrewrite(shared(f), IFFP_GETREWRITE, &rw), static_cast<int>(row.header.size()));
    // The link address part is shorter than the rewrite for most codes: it stops after the four VC
    // header bytes and leaves out LLC, NLPID and PPP bytes. For IN_ATM_ENCAP_ZERO32 it takes in
    // the 32 zero bytes too, hence 36.
    EXPECT_EQ(in_atm_getrewrite(shared(f), IFFP_GETLINKADDR, &rw), row.code == IN_ATM_ENCAP_ZERO32 ? 36 : 4);
  }
}

// An unsupported code doesn't stop the family from being added; what is left is a plain VC header
// and a warning in the log.
TEST_F(in_atm, UnsupportedCodesCountOnlyTheVcHeaderAndSaySo) {
  const struct {
    uint8_t code;
    const char *line;
  } rows[] = {
      {IN_ATM_ENCAP_ZERO32, "in_atm_getrewrite_len: l2 encapsulation 61 not supported on dorv"},
      {99, "in_atm_getrewrite_len: l2 encapsulation 99 not supported\n"},
      {IN_ATM_ENCAP_MLPPP, "in_atm_setrewrite: l2 encapsulation 55 not supported\n"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.code);
    // Without this a warning left by an earlier row could satisfy the check of a later one.
    kmem::log().clear();
    ifl_t *l = atm_unit(atm_device("at-0/0/1"), row.code, 1, 32, IN_ATM_IFL_P2P);
    iff_t *f = atm_family(l);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(in_atm_getrewrite_len(l), 4);
    EXPECT_TRUE(logged(LOG_WARNING, row.line));
    // The cast relies on the generic family record being the first member of in_atm_iff.
    auto *rec = reinterpret_cast<in_atm_iff *>(f);
    // The VC header is written into the template even though the encapsulation behind it is
    // refused.
    EXPECT_EQ(bytes(rec->iai_rw, rec->iai_rw + 4), kVcHdr);
    // The byte at index IN_ATM_RW_MAX, just behind the template, holds the template's length; zero
    // means none was set.
    EXPECT_EQ(rec->iai_rw[IN_ATM_RW_MAX], 0) << "the template's length stays as it was";
  }
}

// The family MTU is what the device MTU leaves after the header and the device's overhead: 1500 -
// 12 = 1488 for SNAP, 1500 - 4 = 1496 for VC multiplexing, 1500 - 12 - 4 = 1484 with an overhead
// of 4. Flag 0x800 marks a configured MTU: too large a value is then refused, where without the
// flag it is cut. EOA loses 28 bytes (1514 - 28 = 1486) and stays at 1500 on a larger device.
TEST_F(in_atm, TheFamilyMtuFitsTheDeviceWithItsHeader) {
  const struct {
    uint32_t devmtu;
    uint8_t code;
    uint32_t requested, flags0;
    int overhead;
    int error;
    uint32_t mtu;
  } rows[] = {
      {4482, IN_ATM_ENCAP_SNAP, 0, 0, 0, 0, 4470},
      {4482, IN_ATM_ENCAP_EOA, 0, 0, 0, 0, 1500},
      {4482, IN_ATM_ENCAP_SNAP, 9000, 0, 0, 0, 4470},  // unless configured, the 4482 rule holds
      {1500, IN_ATM_ENCAP_SNAP, 0, 0, 0, 0, 1488},
      {1500, IN_ATM_ENCAP_VCMUX, 0, 0, 0, 0, 1496},
      {1500, IN_ATM_ENCAP_SNAP, 0, 0, 4, 0, 1484},     // the device's own overhead counts
      {1500, IN_ATM_ENCAP_SNAP, 1600, 0, 0, 0, 1488},  // cut to what fits
      {1500, IN_ATM_ENCAP_SNAP, 1400, 0x800, 0, 0, 1400},
      {1500, IN_ATM_ENCAP_SNAP, 1489, 0x800, 0, E2BIG, 0},
      {1514, IN_ATM_ENCAP_EOA, 0, 0, 0, 0, 1486},
      {1500, IN_ATM_ENCAP_SNAP, 67, 0, 0, EINVAL, 0},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(testing::Message() << row.devmtu << " code " << int(row.code) << " mtu " << row.requested);
    kmem::log().clear();
    atmt::settings s;
    s.overhead = row.overhead;
    ifl_t *l = atm_unit(atm_device("at-0/1/0", row.devmtu, s), row.code, 1, 32);
    iff_t *f = nullptr;
    // Goes through configure and not atm_family because the refused rows need the error code and a
    // family pointer that may stay null.
    EXPECT_EQ(configure(l, row.requested, row.flags0, &f), row.error);
    // The family exists just when the request succeeded, so its MTU can't be read in the error
    // rows.
    if (row.error == 0) EXPECT_EQ(f->iff_mtu, row.mtu);
    // The one E2BIG row asks for 1489 bytes, and 1489 + 12 = 1501 is one more than the device
    // carries.
    if (row.error == E2BIG) EXPECT_TRUE(logged(LOG_DEBUG, "MTU: ifd=1500 ifr=(1489 + 12)\n"));
  }
}

// Changes one family step by step, so each check starts from the state that the step before it
// left.
TEST_F(in_atm, AChangeKeepsTheMtuRulesAndARefusedOneChangesNothing) {
  for (uint8_t code : {IN_ATM_ENCAP_SNAP, IN_ATM_ENCAP_EOA}) {
    SCOPED_TRACE(int(code));
    ifl_t *l = atm_unit(atm_device("at-0/1/1"), code, 1, 32);
    iff_t *f = atm_family(l);
    ASSERT_NE(f, nullptr);
    // The MTU the family got by default, 1488 for SNAP on this 1500-byte device. The last accepted
    // change must bring it back.
    uint32_t before = f->iff_mtu;
    iffconfig_req r{};
    r.ifr_af = AF_INET;
    r.ifr_mtu = 1400;
    r.ifr_flags[0] = 0x800;
    iff_t *out = nullptr;
    ASSERT_EQ(in_atm_iffconfig(l, f, IFOP_CHANGE, &r, &out, nullptr), 0);
    // A configured 1400 is taken as it is, since 1400 with the header still fits in 1500, and the
    // flag is kept with it.
    EXPECT_EQ(f->iff_mtu, 1400u);
    EXPECT_NE(f->iff_flags & 0x800, 0u);
    // 1499 fits the device alone but not with a header: 1499 + 12 = 1511 for SNAP. Flag 0x800 is
    // still set in the request, so it is refused and not cut.
    r.ifr_mtu = 1499;
    EXPECT_EQ(in_atm_iffconfig(l, f, IFOP_CHANGE, &r, &out, nullptr), E2BIG);
    EXPECT_EQ(f->iff_mtu, 1400u);
    // A request of zero without the flag drops the configured value and computes the default anew.
    r.ifr_mtu = 0;
    r.ifr_flags[0] = 0;
    ASSERT_EQ(in_atm_iffconfig(l, f, IFOP_CHANGE, &r, &out, nullptr), 0);
    EXPECT_EQ(f->iff_mtu, before);
    EXPECT_EQ(in_atm_iffconfig(l, f, IFOP_GET, &r, &out, nullptr), EOPNOTSUPP);
    // The request is reused with its family cleared, so this comes last; a change for anything but
    // AF_INET is turned away.
    r.ifr_af = 0;
    EXPECT_EQ(in_atm_iffconfig(l, f, IFOP_CHANGE, &r, &out, nullptr), EPROTONOSUPPORT);
  }
}

// Works on one point-to-point unit through the states in which output is refused, then sends a
// datagram larger than the family MTU, then group packets.
TEST_F(in_atm, OutputsRefuseBlockedAndDownUnitsAndFragmentBehindTheHeader) {
  pseudo::test_dev *d = atm_device("at-0/2/0");
  ifl_t *l = atm_unit(d, IN_ATM_ENCAP_SNAP, 1, 32, IN_ATM_IFL_P2P);
  iff_t *f = atm_family(l, 1000);
  rnh_t *nh = shared(f);
  const bytes p = pseudo::datagram(ip(10, 2, 0, 1), 100);
  // Blocked and down are set together, so the ENOBUFS below shows which test comes first. Only the
  // blocked case adds to the drop count.
  d->ifd.ifd_flags = IFDF_TXBLOCKED;
  d->ifd.ifd_status = 1;  // blocked is tested first
  EXPECT_EQ(out(nh, p), ENOBUFS);
  EXPECT_EQ(d->ifd.ifd_output_drops, 1u);
  d->ifd.ifd_flags = 0;
  EXPECT_EQ(out(nh, p), ENETDOWN);
  d->ifd.ifd_status = 0;
  // Bit 0x2 of the unit's status takes the unit down while its device is up; the error is the same
  // as for a device that is down.
  l->ifl_status |= 0x2;
  EXPECT_EQ(out(nh, p), ENETDOWN);
  EXPECT_EQ(d->ifd.ifd_output_drops, 1u) << "down units are not counted";
  EXPECT_TRUE(d->frames.empty());
  l->ifl_status &= ~0x2u;
  // The family MTU is 1000, so 1480 payload bytes split into 976 and 504: 980 bytes fit behind the
  // IP header, and all but the last fragment carry a multiple of eight.
  ASSERT_EQ(out(nh, pseudo::datagram(ip(10, 2, 0, 1), 1500)), 0);
  ASSERT_EQ(d->frames.size(), 2u);
  size_t carried = 0;
  for (const bytes &fr : d->frames) {
    EXPECT_EQ(bytes(fr.begin(), fr.begin() + 12), cat({kVcHdr, kSnap}));
    // 1000 bytes of family MTU and 12 of header: the MTU bounds the IP packet, not the frame.
    EXPECT_LE(fr.size(), 1012u);
    // The length and offset fields differ in the fragments, so each needs its own header checksum.
    EXPECT_TRUE(pseudo::header_sum_ok(fr.data() + 12, 20));
    // Takes off the 12 header bytes and the 20-byte IP header, leaving payload: 976 + 504 must
    // give the 1480 of the datagram.
    carried += fr.size() - 32;
  }
  EXPECT_EQ(carried, 1480u);
  // A unit without broadcast sends no group packets; others send them down
  // the unit's own circuit.
  l->ifl_status |= IN_ATM_IFL_NOBCAST;
  // The refusal comes before anything is sent, so the frame count below goes from two to three
  // with the next packet alone.
  EXPECT_EQ(in_atm_moutput(f, packet(p), nullptr), EPROTONOSUPPORT);
  l->ifl_status &= ~static_cast<uint32_t>(IN_ATM_IFL_NOBCAST);
  ASSERT_EQ(in_atm_moutput(f, packet(pseudo::datagram(ip(224, 0, 0, 5), 100)), nullptr), 0);
  ASSERT_EQ(d->frames.size(), 3u);
  EXPECT_EQ(bytes(d->frames[2].begin(), d->frames[2].begin() + 12), cat({kVcHdr, kSnap}));
}

// A point-to-point unit has one circuit and thus one next hop for all destinations; on a
// multipoint unit the circuit depends on the destination, and the same request is refused.
TEST_F(in_atm, TheSharedNextHopIsTheFamilysOwnOnPointToPointUnitsOnly) {
  iff_t *p2p = atm_family(atm_unit(atm_device("at-0/3/0"), IN_ATM_ENCAP_SNAP, 1, 32, IN_ATM_IFL_P2P));
  rnh_t *a = shared(p2p);
  EXPECT_EQ(a, shared(p2p)) << "one next hop, answered again";
  EXPECT_EQ(a->rnh_refcnt, 1u) << "the family holds one reference, however often it is asked";
  EXPECT_EQ(iff_own_nexthop(p2p, rtb_), a);
  rnh_t *nh = nullptr;
  // The arguments are tested apart: a nonzero fourth argument gives EINVAL, a type other than
  // unicast EOPNOTSUPP.
  EXPECT_EQ(nhrequest(in_atm_nhrequest, p2p, RNH_UNICAST, 1, &nh), EINVAL);
  EXPECT_EQ(nhrequest(in_atm_nhrequest, p2p, RNH_RECEIVE, 0, &nh), EOPNOTSUPP);
  iff_t *mp = atm_family(atm_unit(atm_device("at-0/3/1"), IN_ATM_ENCAP_SNAP, 1, 33));
  EXPECT_EQ(nhrequest(in_atm_nhrequest, mp, RNH_UNICAST, 0, &nh), EOPNOTSUPP);
  // A next hop may be changed to the type it has, which does no harm, but not to another one.
  EXPECT_EQ(in_atm_nhchange(a, RNH_RECEIVE), EINVAL);
  EXPECT_EQ(in_atm_nhchange(a, RNH_UNICAST), 0);
  // The family's delete lets its next hop go.
  size_t before = atm_nexthops();
  iff_t *out = nullptr;
  ASSERT_EQ(in_atm_iffconfig(p2p->iff_ifl, p2p, IFOP_DELETE, nullptr, &out, nullptr), 0);
  // The family was deleted by hand above, so the fixture must drop its record of it or its
  // teardown would use the family again.
  forget(p2p);
  EXPECT_EQ(atm_nexthops(), before - 1);
}

TEST_F(in_atm, CircuitRouteRequestsAreCheckedAndLeaveNothingWhenRefused) {
  pseudo::test_dev *d = atm_device("at-0/4/0");
  iff_t *f = multipoint(d);
  ifl_t *l = f->iff_ifl;
  iff_t *p2p = atm_family(atm_unit(d, IN_ATM_ENCAP_SNAP, 1, 40, IN_ATM_IFL_P2P));
  // Twelve bytes of fixed part and a 4-byte address, 16 in all, with no parameters and no
  // selector.
  bytes good = atmt::vc_lladdr(0x00010021);
  // 12 + 154 + 4 = 170 passes the length checks by itself; the 8-byte selector the master adds
  // makes 178, over the maximum of 176.
  bytes big = atmt::vc_lladdr(0x00010021, bytes(150, 1), 4);  // 170 bytes, 178 with the selector
  ASSERT_EQ(big.size(), 170u);
  // 153 parameter bytes and the 4-byte cookie make an address of 157, which is refused for its own
  // length, though the whole of 169 bytes is below the maximum.
  bytes nofam = good, shortll = good, alen3 = good, over = good, alen157 = atmt::vc_lladdr(0x00010021, bytes(153, 0));
  // Byte 1 is the address family and byte 0 the total length. An address with a wrong family or a
  // length of 13 counts as missing, hence EDESTADDRREQ and not EINVAL.
  nofam[1] = 0;
  shortll[0] = 13;
  // Byte 10 is the address length; below four it can't hold the cookie.
  alen3[10] = 3;
  // Byte 11 is the selector length: 12 + 4 + 8 = 24 bytes would be needed, while byte 0 says 16.
  over[11] = 8;  // a selector beyond the length
  const uint32_t peer = ip(10, 1, 1, 2);
  uint32_t ifindex = l->ifl_index;
  // Taken after both families and the address exist, as the address brings next hops of its own
  // that must not count as leftovers.
  const size_t before = atm_nexthops();
  // Here op 1 adds, 2 changes and 3 deletes; route type 9 and next-hop type 2 are the values an
  // accepted circuit route uses.
  const struct {
    const char *what;
    int op;
    uint16_t plen;
    uint32_t dst;
    uint8_t rtype, nhtype;
    uint32_t ifl;
    const bytes *ll;
    int error;
  } rows[] = {
      {"prefix 31", 1, 31, peer, 9, 2, ifindex, &good, EINVAL},
      {"route type 7", 1, 32, peer, 7, 2, ifindex, &good, EINVAL},
      {"next-hop type 0 on the master", 1, 32, peer, 9, 0, ifindex, &good, EINVAL},
      {"no family", 1, 32, peer, 9, 2, 9999, &good, ENOENT},
      {"point-to-point", 1, 32, peer, 9, 2, p2p->iff_ifl->ifl_index, &good, EOPNOTSUPP},
      {"outside every subnet", 1, 32, ip(10, 9, 0, 1), 9, 2, ifindex, &good, ENOENT},
      {"a local address", 1, 32, ip(10, 1, 1, 1), 9, 2, ifindex, &good, EEXIST},
      {"no link address", 1, 32, peer, 9, 2, ifindex, nullptr, EDESTADDRREQ},
      {"not a link address", 1, 32, peer, 9, 2, ifindex, &nofam, EDESTADDRREQ},
      {"13 bytes", 1, 32, peer, 9, 2, ifindex, &shortll, EDESTADDRREQ},
      {"address of 3", 1, 32, peer, 9, 2, ifindex, &alen3, EINVAL},
      {"address of 157", 1, 32, peer, 9, 2, ifindex, &alen157, EINVAL},
      {"selector beyond the length", 1, 32, peer, 9, 2, ifindex, &over, EINVAL},
      {"too big with its selector", 1, 32, peer, 9, 2, ifindex, &big, E2BIG},
      {"delete of none", 3, 32, peer, 9, 2, ifindex, &good, ENOENT},
      {"change of none", 2, 32, peer, 9, 2, ifindex, &good, ENOENT},
      {"op 4", 4, 32, peer, 9, 2, ifindex, &good, EOPNOTSUPP},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    kmem::log().clear();
    rtentry_t *got = nullptr;
    EXPECT_EQ(in_atm_rtrequest(rtb_, row.op, row.plen, &row.dst, row.rtype, row.ifl, row.nhtype, 0,
                               row.ll != nullptr ? row.ll->data() : nullptr, &got),
              row.error);
    EXPECT_EQ(host(peer), nullptr);
    EXPECT_EQ(vcs(l), 0u);
    EXPECT_EQ(atm_nexthops(), before) << "no next hop is left";
    if (row.error == E2BIG) EXPECT_TRUE(logged(LOG_ERR, "in_atm_rtrequest sdl_len (178) too big, maximum 176"));
  }
  // A device too small for the family MTU with its header.
  d->ifd.ifd_mtu = 1400;
  // The family MTU of 1488 was set while the device had 1500. The check adds the header without
  // its four VC bytes: 1488 + 12 - 4 = 1496, more than 1400.
  EXPECT_EQ(vc_route(1, f, peer, good), E2BIG);
  EXPECT_TRUE(logged(LOG_DEBUG, "in_atm_rtrequest: E2BIG (at-0/4/0) MTU: ifd=1400 iff=(1488 + 12 - 4)"));
  d->ifd.ifd_mtu = 1500;
  drop_address(f, ip(10, 1, 1, 1), 24);
}

// Follows one route through add, changes in place, changes to another circuit and delete. The next
// hop stays the same object throughout, and its header, link address and circuit are what changes.
TEST_F(in_atm, ACircuitRouteCarriesItsCircuitsHeaderUntilItGoes) {
  pseudo::test_dev *d = atm_device("at-0/5/0");
  iff_t *f = multipoint(d);
  ifl_t *l = f->iff_ifl;
  const uint32_t peer = ip(10, 1, 1, 2), cookie = 0x00020031;
  rtentry_t *rt = nullptr;
  // The first parameter byte is the encapsulation code, here 7; the address is 4 + 3 = 7 bytes
  // long.
  ASSERT_EQ(vc_route(1, f, peer, atmt::vc_lladdr(cookie, {7, 1, 2}), &rt), 0);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(host(peer), rt);
  EXPECT_EQ(rt->rt_type, 9);
  rnh_t *nh = rt->rt_nh;
  ASSERT_EQ(nh->rnh_type, RNH_UNICAST);
  auto *a = reinterpret_cast<atmnh *>(nh);
  EXPECT_EQ(a->anh_sdl[0], 12 + 7 + 8) << "the master appends its selector";
  EXPECT_EQ(a->anh_sdl[11], 8);
  // The 27 bytes of link address, 12 + 7 + 8, and 16 more.
  EXPECT_EQ(a->anh_lldlen, 16 + 27);
  struct vpci_node *vn = vc(l, cookie);
  ASSERT_NE(vn, nullptr);
  EXPECT_EQ(vn->vn_nh, nh);
  EXPECT_EQ(vn->vn_vc.ifvc_ip_dst, peer);
  EXPECT_EQ(bytes(vn->vn_params, vn->vn_params + vn->vn_paramlen), (bytes{7, 1, 2}));
  const bytes hdr = {0x02, 0x02, 0x00, 0x31};
  ASSERT_EQ(atmt::state(&d->ifd).notified.size(), 1u);
  // The device is told with code 6 when a circuit gets its next hop, along with the header word in
  // capture layout, and with 7 when the route goes.
  EXPECT_EQ(atmt::state(&d->ifd).notified[0], std::make_pair(6, atmt::be32(hdr.data())));
  const bytes p = pseudo::datagram(peer, 80);
  ASSERT_EQ(out(nh, p), 0);
  ASSERT_EQ(d->frames.size(), 1u);
  EXPECT_EQ(d->frames[0], cat({hdr, kSnap, p}));
  EXPECT_EQ(vn->vn_opackets, 1u) << "the circuit counts what left on it";
  EXPECT_EQ(vc_route(1, f, peer, atmt::vc_lladdr(0x00020032)), EEXIST) << "a covering host route";

  // The same cookie and encapsulation: the circuit changes in place.
  ASSERT_EQ(vc_route(2, f, peer, atmt::vc_lladdr(cookie, {7, 9, 9})), 0);
  // The same node pointer shows that the circuit was updated and not deleted and made again.
  EXPECT_EQ(vc(l, cookie), vn);
  EXPECT_EQ(bytes(vn->vn_params, vn->vn_params + 3), (bytes{7, 9, 9}));
  EXPECT_EQ(bytes(a->anh_sdl + 16, a->anh_sdl + 19), (bytes{7, 9, 9}));
  // Only the cookie: encapsulation and parameters stay as they are.
  ASSERT_EQ(vc_route(2, f, peer, atmt::vc_lladdr(cookie)), 0);
  EXPECT_EQ(vc(l, cookie), vn);
  EXPECT_EQ(bytes(vn->vn_params, vn->vn_params + 3), (bytes{7, 9, 9}));
  // Still 4 + 3: an address without parameters leaves the stored ones alone and doesn't shorten
  // them to nothing.
  EXPECT_EQ(a->anh_sdl[10], 7);
  // Another cookie: a new circuit and header; too big a one changes nothing.
  EXPECT_EQ(vc_route(2, f, peer, atmt::vc_lladdr(0x00020040, bytes(150, 7), 4)), E2BIG);
  // The size is tested before the old circuit is let go, so a refused change leaves the route
  // working.
  EXPECT_EQ(vc(l, cookie), vn);
  ASSERT_EQ(vc_route(2, f, peer, atmt::vc_lladdr(0x00020040, {7})), 0);
  EXPECT_EQ(vc(l, cookie), nullptr);
  ASSERT_NE(vc(l, 0x00020040), nullptr);
  // The new circuit is tied to the old next hop, so the route and anyone else holding that next
  // hop need no update.
  EXPECT_EQ(vc(l, 0x00020040)->vn_nh, nh);
  EXPECT_EQ(host(peer)->rt_nh, nh);
  EXPECT_EQ(bytes(a->anh_rw, a->anh_rw + 4), (bytes{0x02, 0x02, 0x00, 0x40}));
  // The link address shrinks with its parameters: a 5-byte address and the 8-byte selector give
  // 25.
  EXPECT_EQ(a->anh_sdl[0], 12 + 5 + 8);
  // Another encapsulation code on the same cookie also makes a new circuit.
  struct vpci_node *before = vc(l, 0x00020040);
  ASSERT_EQ(vc_route(2, f, peer, atmt::vc_lladdr(0x00020040, {3})), 0);
  EXPECT_NE(vc(l, 0x00020040), nullptr);
  // The code tells the circuits apart: 3 is the new one's, where the circuit before it had 7.
  EXPECT_EQ(vc(l, 0x00020040)->vn_params[0], 3);
  (void)before;
  // Only another cookie: the new circuit keeps the parameters.
  ASSERT_EQ(vc_route(2, f, peer, atmt::vc_lladdr(0x00020041)), 0);
  EXPECT_EQ(vc(l, 0x00020040), nullptr);
  ASSERT_NE(vc(l, 0x00020041), nullptr);
  EXPECT_EQ(bytes(vc(l, 0x00020041)->vn_params, vc(l, 0x00020041)->vn_params + vc(l, 0x00020041)->vn_paramlen),
            (bytes{3}));
  // The stored link address holds the new cookie from byte 12 on and the old code 3 right behind
  // it.
  EXPECT_EQ(bytes(a->anh_sdl + 12, a->anh_sdl + 17), (bytes{0x00, 0x02, 0x00, 0x41, 3}));
  EXPECT_EQ(a->anh_rw[3], 0x41);

  // Emptied so that the single notice counted below can come from the delete alone.
  atmt::state(&d->ifd).notified.clear();
  // A delete finds its route by the destination; no link address is given.
  ASSERT_EQ(vc_route(3, f, peer, {}), 0);
  EXPECT_EQ(host(peer), nullptr);
  EXPECT_EQ(vcs(l), 0u);
  ASSERT_EQ(atmt::state(&d->ifd).notified.size(), 1u);
  EXPECT_EQ(atmt::state(&d->ifd).notified[0].first, 7);
  drop_address(f, ip(10, 1, 1, 1), 24);
}

// Refuses the add at two places, first when the device is told of the next hop, then when it is
// asked for the circuit. Both must hand the device's error to the caller and leave no route.
TEST_F(in_atm, ADeviceThatRefusesTheNextHopLeavesNoCircuit) {
  atmt::settings s;
  s.notify_error = EIO;
  pseudo::test_dev *d = atm_device("at-0/5/1", 1500, s);
  iff_t *f = multipoint(d);
  EXPECT_EQ(vc_route(1, f, ip(10, 1, 1, 2), atmt::vc_lladdr(kCookie + 1)), EIO);
  EXPECT_EQ(vcs(f->iff_ifl), 0u);
  EXPECT_EQ(host(ip(10, 1, 1, 2)), nullptr);
  // The settings are read at each call, so changing them on the live device is enough for the
  // second case.
  atmt::state(&d->ifd).s.notify_error = 0;
  atmt::state(&d->ifd).s.vpci_answer = EEXIST;
  EXPECT_EQ(vc_route(1, f, ip(10, 1, 1, 2), atmt::vc_lladdr(kCookie + 1)), EEXIST);
  EXPECT_EQ(host(ip(10, 1, 1, 2)), nullptr);
  drop_address(f, ip(10, 1, 1, 1), 24);
}

TEST_F(in_atm, ASecondSubnetAddressSharesTheNextHopsAndTakesThemOver) {
  pseudo::test_dev *d = atm_device("at-0/6/0");
  iff_t *f = multipoint(d);
  // A circuit route to the new local address goes when the address comes.
  ASSERT_EQ(vc_route(1, f, ip(10, 1, 1, 3), atmt::vc_lladdr(kCookie + 2)), 0);
  ASSERT_EQ(vcs(f->iff_ifl), 1u);
  ASSERT_EQ(subnet_address(f, IFOP_ADD, ip(10, 1, 1, 3), 24), 0);
  EXPECT_EQ(vcs(f->iff_ifl), 0u);
  ASSERT_NE(host(ip(10, 1, 1, 3)), nullptr);
  EXPECT_EQ(host(ip(10, 1, 1, 3))->rt_nh->rnh_type, RNH_LOCAL);
  ifa_t *first = f->iff_addrs, *second = first->ifa_next;
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->ifa_nh[IFA_NH_DEST], second->ifa_nh[IFA_NH_DEST]);
  EXPECT_EQ(first->ifa_nh[IFA_NH_BCAST], second->ifa_nh[IFA_NH_BCAST]);
  auto *subnet = static_cast<rnh_t *>(first->ifa_nh[IFA_NH_DEST]);
  // Hosts of the subnet without a circuit route of their own are rejected, since no circuit is
  // known for them.
  EXPECT_EQ(subnet->rnh_type, RNH_REJECT);
  auto *bcast = static_cast<rnh_t *>(first->ifa_nh[IFA_NH_BCAST]);
  EXPECT_EQ(bcast->rnh_type, RNH_BCAST);
  EXPECT_EQ(host(ip(10, 1, 1, 255))->rt_nh, bcast);
  EXPECT_EQ(subnet_address(f, IFOP_ADD, ip(10, 1, 1, 3), 24), EEXIST);
  rtentry_t *rt = nullptr;
  ASSERT_EQ(vc_route(1, f, ip(10, 1, 1, 9), atmt::vc_lladdr(kCookie + 1), &rt), 0);
  // A circuit's next hop names the same address as the subnet's. That is why both have to move
  // when this address is deleted.
  EXPECT_EQ(rt->rt_nh->rnh_ifa, subnet->rnh_ifa);
  drop_address(f, ip(10, 1, 1, 1), 24);
  ASSERT_EQ(f->iff_addrs, second);
  EXPECT_EQ(subnet->rnh_ifa, second) << "the subnet's next hops go to the second address";
  EXPECT_EQ(host(ip(10, 1, 1, 9))->rt_nh->rnh_ifa, second) << "and so do its circuits";
  // The address is already gone, and the delete must not touch the other address of the same
  // subnet.
  EXPECT_EQ(subnet_address(f, IFOP_DELETE, ip(10, 1, 1, 1), 24), EINVAL);
  // The subnet's last address takes its circuits with it.
  drop_address(f, ip(10, 1, 1, 3), 24);
  EXPECT_EQ(host(ip(10, 1, 1, 9)), nullptr);
  EXPECT_EQ(host(ip(10, 1, 1, 255)), nullptr);
  EXPECT_EQ(vcs(f->iff_ifl), 0u);
}

TEST_F(in_atm, BroadcastNextHopsFollowTheUnitAndTheRequest) {
  pseudo::test_dev *d = atm_device("at-0/6/1");
  iff_t *nob = atm_family(atm_unit(d, IN_ATM_ENCAP_SNAP, 1, 32, IN_ATM_IFL_NOBCAST));
  ASSERT_EQ(subnet_address(nob, IFOP_ADD, ip(10, 3, 0, 1), 24), 0);
  EXPECT_EQ(host(ip(10, 3, 0, 255))->rt_nh->rnh_type, RNH_RECEIVE) << "no broadcast on the unit";
  // A new broadcast address: the two host next hops exchange roles.
  iff_t *f = multipoint(d);
  rnh_t *b = static_cast<rnh_t *>(f->iff_addrs->ifa_nh[IFA_NH_BCAST]);
  rnh_t *r = static_cast<rnh_t *>(f->iff_addrs->ifa_nh[IFA_NH_BCAST2]);
  pseudo::addr_req c;
  c.local = ip(10, 1, 1, 1);
  c.locallen = 32;
  c.dst = ip(10, 1, 1, 0);
  c.dstlen = 24;
  c.bcast = ip(10, 1, 1, 0);
  c.bcastlen = 32;
  c.plen = 24;
  ASSERT_EQ(c.call(in_atm_ifarequest, f, IFOP_CHANGE), 0);
  // The types are exchanged and the objects stay, so routes that point at them keep valid
  // pointers; the address's broadcast slot then names the other one.
  EXPECT_EQ(r->rnh_type, RNH_BCAST);
  EXPECT_EQ(b->rnh_type, RNH_RECEIVE);
  EXPECT_EQ(f->iff_addrs->ifa_nh[IFA_NH_BCAST], r);
  c.locallen = 0;
  EXPECT_EQ(c.call(in_atm_ifarequest, f, IFOP_CHANGE), EDESTADDRREQ);
  drop_address(f, ip(10, 1, 1, 1), 24);
  drop_address(nob, ip(10, 3, 0, 1), 24);
}

TEST_F(in_atm, PointToPointAddressesMakeAnAtmNextHopOnTheUnitsCircuit) {
  pseudo::test_dev *d = atm_device("at-0/7/0");
  ifl_t *l = atm_unit(d, IN_ATM_ENCAP_SNAP, 1, 32, IN_ATM_IFL_P2P);
  iff_t *f = atm_family(l);
  struct ifvc *vcrec = nullptr;
  uint8_t word[4];
  // The circuit is made before the address, with the unit's own cookie, so that adding the address
  // finds it and ties the destination next hop to it.
  ASSERT_EQ(atm_vpci_add(l, &vcrec, kCookie, word, nullptr, 0), 0);
  pseudo::addr_req a;
  a.local = ip(10, 4, 0, 1);
  a.locallen = 32;
  a.dst = ip(10, 4, 0, 2);
  a.dstlen = 32;
  ASSERT_EQ(a.call(in_atm_ifarequest, f, IFOP_ADD), 0);
  auto *dest = static_cast<rnh_t *>(f->iff_addrs->ifa_nh[IFA_NH_DEST]);
  ASSERT_EQ(dest->rnh_type, RNH_UNICAST);
  EXPECT_EQ(atm_vcnode_of(vcrec)->vn_nh, dest);
  EXPECT_TRUE(logged(LOG_DEBUG, "in_atm_ifarequest: nh added : vn("));
  ASSERT_EQ(out(dest, pseudo::datagram(a.dst, 40)), 0);
  EXPECT_EQ(bytes(d->frames[0].begin(), d->frames[0].begin() + 12), cat({kVcHdr, kSnap}));
  // A /32 destination that already has a route.
  pseudo::addr_req again = a;
  again.local = ip(10, 4, 0, 3);
  EXPECT_EQ(again.call(in_atm_ifarequest, f, IFOP_ADD), EADDRINUSE);
  // A VC change: the destination and shared next hops take the new word.
  rnh_t *own = shared(f);
  kmem::log().clear();
  // The unit's header word and cookie are changed together before in_atm_ifchange is called; the
  // call then copies the new word to the next hops. VCI 0x20 becomes 0x33, and the log shows the
  // words with their 0x02 mark.
  atmt::capture_word(0x00010033, l->ifl_atm_vchdr);
  l->ifl_atm_cookie = 0x00010033;
  EXPECT_EQ(in_atm_ifchange(f, 0, 0x2), 0);
  EXPECT_EQ(bytes(reinterpret_cast<atmnh *>(dest)->anh_rw, reinterpret_cast<atmnh *>(dest)->anh_rw + 4),
            (bytes{0x02, 0x01, 0x00, 0x33}));
  EXPECT_EQ(reinterpret_cast<atmnh *>(own)->anh_rw[3], 0x33);
  EXPECT_TRUE(logged(LOG_INFO, "at-0/7/0.0: unnumbered nexthop cookie change from 2010020 to 2010033"));
  EXPECT_TRUE(logged(LOG_DEBUG, "in_atm_ifchange: NH: anh_rw=0x2010033"));
  // A device MTU change moves the family MTU either way.
  d->ifd.ifd_mtu = 2000;
  EXPECT_EQ(in_atm_ifchange(f, 0x4, 0), 0);
  // 2000 - 8: just the SNAP bytes are taken off here. Configuring a family also takes off the four
  // VC header bytes, as in 1500 - 12 = 1488.
  EXPECT_EQ(f->iff_mtu, 1992u);
  ASSERT_EQ(a.call(in_atm_ifarequest, f, IFOP_DELETE), 0);
  // The delete unties the next hop but leaves the circuit, which this test made itself and
  // therefore deletes itself.
  EXPECT_EQ(atm_vcnode_of(vcrec)->vn_nh, nullptr);
  atm_vpci_delete(l, atm_cookie_word(word));
}

// With ATM_CAP_VC_NH the route's next hop is of type RNH_DISCARD, and the last four selector bytes
// carry the circuit's header word 02 01 00 21; without it they are zero.
TEST_F(in_atm, TheReplicationRecordCarriesTheCircuitsSelector) {
  const struct {
    int caps;
    uint8_t type;
    bytes selector;
  } rows[] = {
      {0, RNH_UNICAST, {0x01, 0x21, 0, 0, 0, 0, 0, 0}},
      {ATM_CAP_VC_NH, RNH_DISCARD, {0x01, 0x21, 0, 0, 0x02, 0x01, 0x00, 0x21}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.caps);
    atmt::settings s;
    s.caps = row.caps;
    iff_t *f = multipoint(atm_device("at-0/8/0", 1500, s));
    rtentry_t *rt = nullptr;
    ASSERT_EQ(vc_route(1, f, ip(10, 1, 1, 2), atmt::vc_lladdr(0x00010021, {5}), &rt), 0);
    EXPECT_EQ(rt->rt_nh->rnh_type, row.type);
    void *rec = nullptr;
    // 12 fixed bytes, a 5-byte address of cookie and code, and the 8-byte selector. The selector
    // therefore starts at byte 17.
    ASSERT_EQ(in_atm_getrewrite(rt->rt_nh, IFFP_GETREPLICATION, &rec), 12 + 5 + 8);
    const auto *b = static_cast<const uint8_t *>(rec);
    EXPECT_EQ(b[1], 18);
    EXPECT_EQ(bytes(b + 12, b + 17), (bytes{0x00, 0x01, 0x00, 0x21, 5}));
    EXPECT_EQ(bytes(b + 17, b + 25), row.selector);
    // The subnet's reject next hop has no circuit, so there is no record to give and the length is
    // zero.
    EXPECT_EQ(in_atm_getrewrite(static_cast<rnh_t *>(f->iff_addrs->ifa_nh[IFA_NH_DEST]), IFFP_GETREPLICATION, &rec), 0);
    // Whatever its next hop's type, the route's delete takes its circuit.
    ASSERT_EQ(vc_route(3, f, ip(10, 1, 1, 2), {}), 0);
    EXPECT_EQ(host(ip(10, 1, 1, 2)), nullptr);
    EXPECT_EQ(vcs(f->iff_ifl), 0u);
    drop_address(f, ip(10, 1, 1, 1), 24);
  }
}

// ---- what tshark makes of the frames ----

TEST_F(in_atm, TsharkDecodesLlcSnapAndNlpidFramesAsIpv4) {
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  // Both units are on one device, so their frames land in one list in sending order and one
  // capture holds them.
  pseudo::test_dev *d = atm_device("at-0/9/0");
  iff_t *snap = atm_family(atm_unit(d, IN_ATM_ENCAP_SNAP, 1, 32, IN_ATM_IFL_P2P));
  iff_t *nlpid = atm_family(atm_unit(d, IN_ATM_ENCAP_NLPID, 1, 33, IN_ATM_IFL_P2P));
  ASSERT_EQ(out(shared(snap), pseudo::datagram(ip(192, 0, 2, 7), 64)), 0);
  ASSERT_EQ(out(shared(nlpid), pseudo::datagram(ip(192, 0, 2, 8), 64)), 0);
  // The process id keeps test runs at the same time from writing to each other's capture.
  std::string path = "/tmp/in_atm_" + std::to_string(getpid()) + ".pcap";
  ASSERT_TRUE(ipt::write_pcap(path, 123, d->frames));  // the capture layout of ATM frames
  std::string got = ipt::tshark_fields(path, "", "-e atm.vci -e ip.src -e ip.dst");
  std::string expert = ipt::tshark_fields(path, "-z expert,warn -q", "");
  unlink(path.c_str());
  // One line per frame with tabs between the fields. The VCI shows that the VC header was read,
  // and the addresses that the encapsulation led to IPv4.
  EXPECT_EQ(got, "32\t10.0.0.1\t192.0.2.7\n33\t10.0.0.1\t192.0.2.8\n");
  EXPECT_EQ(expert.find("Malformed"), std::string::npos) << expert;
  EXPECT_EQ(expert.find("Warning"), std::string::npos) << expert;
}

}  // namespace

namespace {

// An address message of a daemon on the routing socket for a
// point-to-point address of the unit, with the destination profile as
// its family data.
int address_message(ifl_t *l, int op, uint32_t local, uint32_t dst, const bytes &profile = {}) {
  struct ifa_msg m{};
  m.hdr.op = static_cast<uint8_t>(op);
  m.ifl.idx = l->ifl_index;
  m.af = AF_INET;
  m.plen = 32;
  // Points at this function's own parameters, which is enough because rts_ifamproc has returned
  // before they go.
  m.local = {32, reinterpret_cast<uint8_t *>(&local), 4};
  m.subnet = {32, reinterpret_cast<uint8_t *>(&dst), 4};
  // A copy gives the message a pointer that isn't const. An empty profile is sent as a null
  // pointer with length zero, which means no profile.
  bytes data = profile;
  m.af_data = data.empty() ? nullptr : data.data();
  m.af_data_len = static_cast<uint32_t>(data.size());
  struct rtcb rp{};
  // All permission bits are set so that no request is refused for its sender's rights.
  rp.rtcb_slave_perms = rp.rtcb_master_perms = 0xff;
  struct mbuf *answers = nullptr;
  int e = rts_ifamproc(&m, &answers, &rp);
  // Answers come back in a chain that the caller owns; the tests look at the error code alone.
  if (answers != nullptr) m_freem(answers);
  return e;
}

bytes pool_profile(const char *name) {
  // The zero fill ends the name, so name must be shorter than UPPP_DESTPROF_NAME_LEN; the byte
  // behind the name field then gives the profile's kind.
  bytes p(UPPP_DESTPROF_LEN, 0);
  memcpy(p.data(), name, strlen(name));
  p[UPPP_DESTPROF_NAME_LEN] = UPPP_DESTPROF_POOL;
  return p;
}

// PPP over ATM units keep an address's destination profile as serial PPP
// units do (a pool profile allows one address), and with the option
// record's first-address bit every request names the family's first
// address; other units refuse a profile.
TEST_F(in_atm, PppOverAtmAddressesFromTheRoutingSocketCarryTheirDestinationProfile) {
  for (uint8_t encap : {IN_ATM_ENCAP_PPP_VCMUX, IN_ATM_ENCAP_PPP_LLC, IN_ATM_ENCAP_MLPPP}) {
    SCOPED_TRACE(static_cast<int>(encap));
    pseudo::test_dev *d = atm_device("at-0/5/0");
    ifl_t *l = atm_unit(d, encap, 1, 32, IN_ATM_IFL_P2P);
    // The PPP state is attached before the family is added and detached after the family is
    // deleted, so it is there for as long as the family's addresses may refer to it.
    ppp_test_attach(l);
    iff_t *f = atm_family(l);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(address_message(l, IFOP_ADD, ip(10, 6, 0, 1), ip(10, 6, 0, 2), pool_profile("pool-a")), 0);
    ASSERT_NE(f->iff_addrs, nullptr);
    ASSERT_NE(uppp_dest_profile_of(l), nullptr);
    EXPECT_STREQ(uppp_dest_profile_of(l)->name, "pool-a");
    EXPECT_EQ(address_message(l, IFOP_ADD, ip(10, 6, 1, 1), ip(10, 6, 1, 2), pool_profile("pool-a")),
              EADDRNOTAVAIL)
        << "a pool profile allows one address";
    EXPECT_EQ(f->iff_addrs->ifa_next, nullptr);
    // The delete carries no profile; the address alone is enough to let the stored one go.
    EXPECT_EQ(address_message(l, IFOP_DELETE, ip(10, 6, 0, 1), ip(10, 6, 0, 2)), 0);
    EXPECT_EQ(uppp_dest_profile_of(l), nullptr) << "the delete drops the profile";
    EXPECT_EQ(f->iff_addrs, nullptr);

    // The first-address bit: a request naming another address addresses
    // the negotiated one.
    static const uint8_t options[1] = {PPP_OPT_FIRST_ADDR};
    ppp_ifl_of(l)->pp_options = options;
    ASSERT_EQ(address_message(l, IFOP_ADD, ip(10, 6, 0, 1), ip(10, 6, 0, 2), pool_profile("pool-b")), 0);
    EXPECT_EQ(address_message(l, IFOP_ADD, ip(10, 6, 2, 1), ip(10, 6, 2, 2)), EEXIST);
    EXPECT_EQ(address_message(l, IFOP_DELETE, ip(10, 6, 3, 1), ip(10, 6, 3, 2)), 0);
    EXPECT_EQ(f->iff_addrs, nullptr);
    EXPECT_EQ(uppp_dest_profile_of(l), nullptr);
    ppp_ifl_of(l)->pp_options = nullptr;
    iff_t *gone = nullptr;
    iffconfig_req r{};
    EXPECT_EQ(in_atm_iffconfig(l, f, IFOP_DELETE, &r, &gone, nullptr), 0);
    forget(f);
    ppp_test_detach(l);
  }
  pseudo::test_dev *d = atm_device("at-0/5/1");
  ifl_t *routed = atm_unit(d, IN_ATM_ENCAP_SNAP, 1, 33, IN_ATM_IFL_P2P);
  iff_t *f = atm_family(routed);
  // A SNAP unit has no PPP to use a profile, and the refusal comes before the address is made.
  EXPECT_EQ(address_message(routed, IFOP_ADD, ip(10, 7, 0, 1), ip(10, 7, 0, 2), pool_profile("pool-c")), EINVAL);
  EXPECT_EQ(f->iff_addrs, nullptr);
}

}  // namespace
