// IPv4 over frame-relay units on hand-made devices whose output keeps
// every frame: the rewrites of every address length and encapsulation
// byte for byte (and as tshark decodes them), the MTU rules, the
// DLCI-bound neighbour routes of multipoint units with their errors, the
// address requests' destination and broadcast next hops, the replication
// record and the member-link family of frame-relay bundles.

#include <unistd.h>
#include <deque>
#include <utility>
#include <vector>

#include "in_pseudo_fixture.h"
#include "ip_bytes.h"
#include "ml_record.h"
#include "support/fr_units.h"
#include "net/if_fr.h"
#include "net/if_lt.h"
#include "net/if_ml.h"
#include "net/if_spppsubr.h"
#include "net/if_mlsubr.h"
#include "netinet/in_frame.h"
#include "netinet/ip_lookup.h"
#include "netinet/ml_member.h"

// The joins (1) and leaves (3) the member family asks of the multilink
// frame-relay layer, by unit index.
std::vector<std::pair<uint32_t, int>> mlfr_ops;
// With the linker's --wrap option, calls to mlfr_link_op land here, so a join or leave is recorded
// and reported as successful. The vector is global and outlives a test, hence a test that compares
// it clears it first.
extern "C" int __wrap_mlfr_link_op(ifl_t *ifl, int op) {
  mlfr_ops.emplace_back(ifl->ifl_index, op);
  return 0;
}

namespace {

using pseudo::bytes;
using pseudo::ip;

constexpr uint32_t kDevMtu = 1500;

// Packs address bytes into a word in memory order, the unused bytes staying zero. On a
// little-endian host {0x18, 0x40, 0x01} becomes 0x14018, the number the channel warning prints
// further down. More than four bytes would overrun w.
uint32_t word(const bytes &b) {
  uint32_t w = 0;
  memcpy(&w, b.data(), b.size());
  return w;
}

// A link-level address record naming a DLCI.
bytes sdl(const bytes &dlci, uint8_t alen = 0, uint8_t total = 0, uint8_t family = 18) {
  // Twelve header bytes come before the address: total length at 0, family at 1, address length at
  // 10. A zero alen or total is computed from the data, so a 2-byte DLCI gives 2 and 14; a nonzero
  // one is written as it is, which lets a test build a record that contradicts itself.
  bytes b(12, 0);
  b[1] = family;
  b[8] = 32;
  b[10] = alen != 0 ? alen : static_cast<uint8_t>(dlci.size());
  b.insert(b.end(), dlci.begin(), dlci.end());
  b[0] = total != 0 ? total : static_cast<uint8_t>(b.size());
  return b;
}

// The low bit of an address byte is the EA bit, set in the last byte alone: 0x18 continues and
// 0x41 ends. In the 2-byte form the DLCI is the top six bits of the first byte and the top four of
// the second, so 0x18 0x41 is 6 * 16 + 4 = 100.
const bytes kDlci2 = {0x18, 0x41}, kDlci3 = {0x18, 0x40, 0x01}, kDlci4 = {0x18, 0x40, 0x00, 0x01};
// By the same sum this is DLCI 7 * 16 + 4 = 116.
const bytes kDlciB = {0x1c, 0x41};  // another 2-byte DLCI

// Builds units with a DLCI and encapsulation, adds families to them and calls the family's request
// functions directly. Units are remembered so that their DLCI state can be cleared when the test
// ends.
class in_frame : public pseudo::fixture {
 protected:
  ifl_t *fr_unit(uint8_t encap, const bytes &dlci, bool p2p, uint32_t mtu = kDevMtu, uint32_t flags = 0) {
    // The number of units made so far is part of the name, so a test's first unit is fr-0/0/0. The
    // log check on bad member records depends on that name.
    std::string name = "fr-0/0/" + std::to_string(units_made_.size());
    ifl_t *l = unit(device(name.c_str(), mtu));
    l->ifl_encap = encap;
    l->ifl_status = (p2p ? IFLS_P2P : 0) | flags;
    // A point-to-point unit gets its DLCI as a circuit, while a multipoint unit just has its own
    // address word set. That is why the neighbour tests see a circuit count of 0 on a multipoint
    // unit before any neighbour is added.
    if (p2p && !dlci.empty())
      EXPECT_EQ(frunits::add_unit_dlci(l, word(dlci)), 0);
    else
      EXPECT_EQ(frunits::set_unit_dlci(l, dlci.empty() ? 0 : word(dlci)), 0);
    units_made_.push_back(l);
    return l;
  }
  void TearDown() override {
    // The unit pointers are still used here, so this loop must run before the base fixture tears
    // down.
    for (ifl_t *l : units_made_) frunits::clear_unit(l);
    pseudo::fixture::TearDown();
  }
  // The defaults describe a valid neighbour request: a /32 route of type 9 with next-hop type 2.
  // Error cases override one of them at a time.
  int rtreq(int op, uint32_t addr, const bytes *lladdr, iff_t *f, rtentry_t **rt = nullptr, uint16_t plen = 32,
            uint8_t type = 9, uint8_t nh_type = 2) {
    rtentry_t *dummy = nullptr;
    // A null family becomes index 9999, which stands for a unit that does not exist and leads to
    // ENOENT. The result goes to a dummy when the caller does not ask for the route.
    return inframe_rtrequest(rtb_, op, plen, &addr, type, f != nullptr ? f->iff_ifl->ifl_index : 9999, nh_type, 0,
                             lladdr != nullptr ? lladdr->data() : nullptr, rt != nullptr ? rt : &dummy);
  }
  // A multipoint family with 10.1.0.1 on 10.1.0.0/24.
  iff_t *multipoint(uint32_t flags = 0, const bytes &dlci = kDlci2, uint32_t mtu = kDevMtu) {
    // Encapsulation 0 and a requested MTU of 0, so the family takes the largest MTU its own
    // address length allows: 1496 for a 2-byte DLCI on a 1500-byte device.
    iff_t *f = add(in_fr_iffconfig, fr_unit(0, dlci, false, mtu, flags), 0);
    EXPECT_EQ(subnet_address().call(inframe_ifarequest, f, IFOP_ADD), 0);
    return f;
  }
  // 10.1.0.1 on 10.1.0.0/24 with its broadcast address.
  static pseudo::addr_req subnet_address() {
    pseudo::addr_req a;
    a.local = ip(10, 1, 0, 1);
    a.locallen = 32;
    a.dst = ip(10, 1, 0, 0);
    a.dstlen = 24;
    a.bcast = ip(10, 1, 0, 255);
    a.bcastlen = 32;
    a.plen = 24;
    return a;
  }
  int drop_subnet(iff_t *f) {
    // A delete is matched by local address and subnet; the broadcast address may be left out. The
    // error is returned so that the caller can assert on it.
    pseudo::addr_req a;
    a.local = ip(10, 1, 0, 1);
    a.locallen = 32;
    a.dst = ip(10, 1, 0, 0);
    a.dstlen = 24;
    a.plen = 24;
    return a.call(inframe_ifarequest, f, IFOP_DELETE);
  }
  // Copies a rewrite out of the next hop. For op 0 the return value is the byte count; for other
  // ops it means something else (op 2 returns the address length), so a fixed 16 bytes are copied.
  // A pointer left null gives an empty result.
  static bytes rewrite(rnh_t *nh, int op = 0) {
    void *p = nullptr;
    int n = inframe_getrewrite(nh, op, &p);
    return p == nullptr ? bytes{} : bytes(static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + (op == 0 ? n : 16));
  }
  std::vector<ifl_t *> units_made_;
};

// ---- rewrites ----

struct rw_case {
  // Three values are used: 0 puts the IPv4 protocol byte 0xcc after the control byte, 12 carries
  // PPP behind 0xcf, and 70 uses an Ethertype.
  uint8_t encap;
  bytes dlci;
  bytes header;
};
// A zero byte after the control byte 0x03 keeps the header even where it would be odd: 3 address
// bytes + 03 + cc is 5, padded to 6. With encapsulation 70 and a 3-byte address, 3 + 1 + 2 is
// already 6 and gets no pad.
const rw_case kRewrites[] = {
    {0, kDlci2, {0x18, 0x41, 0x03, 0xcc}},
    {0, kDlci3, {0x18, 0x40, 0x01, 0x03, 0x00, 0xcc}},
    {0, kDlci4, {0x18, 0x40, 0x00, 0x01, 0x03, 0xcc}},
    {12, kDlci2, {0x18, 0x41, 0x03, 0xcf, 0x00, 0x21}},
    {12, kDlci3, {0x18, 0x40, 0x01, 0x03, 0x00, 0xcf, 0x00, 0x21}},
    {12, kDlci4, {0x18, 0x40, 0x00, 0x01, 0x03, 0xcf, 0x00, 0x21}},
    {70, kDlci2, {0x18, 0x41, 0x08, 0x00}},
    {70, kDlci3, {0x18, 0x40, 0x01, 0x03, 0x08, 0x00}},
    {70, kDlci4, {0x18, 0x40, 0x00, 0x01, 0x08, 0x00}},
};

// For each row the family is added, its shared next hop requested and one datagram sent, so that
// the stored rewrite and the bytes on the wire are both compared with the table.
TEST_F(in_frame, PointToPointUnitsSendBehindTheRewriteOfTheirAddressAndEncapsulation) {
  for (const rw_case &c : kRewrites) {
    SCOPED_TRACE(testing::Message() << "encap " << int(c.encap) << " dlci length " << c.dlci.size());
    iff_t *f = add(in_fr_iffconfig, fr_unit(c.encap, c.dlci, true), 0);
    ASSERT_NE(f, nullptr);
    // The MTU leaves room for the overhead: 4 for a 2-byte address, else
    // 6, 2 more for PPP.
    uint32_t over = (c.dlci.size() == 2 ? 4 : 6) + (c.encap == 12 ? 2 : 0);
    // The overhead equals the header length in all nine rows; the largest, PPP behind a 3- or
    // 4-byte address, is 6 + 2 = 8 and leaves 1492.
    EXPECT_EQ(f->iff_mtu, kDevMtu - over);
    EXPECT_EQ((f->iff_flags & 0x4) != 0, c.encap == 12) << "PPP over frame relay waits for its NCP";
    rnh_t *nh = nullptr, *again = nullptr;
    // Asking twice must hand back one next hop, which the family keeps in iff_own_nh; a second
    // object here would break the sharing.
    ASSERT_EQ(nhrequest(inframe_nhrequest, f, RNH_UNICAST, 0, &nh), 0);
    ASSERT_EQ(nhrequest(inframe_nhrequest, f, RNH_UNICAST, 0, &again), 0);
    EXPECT_EQ(nh, again);
    EXPECT_EQ(f->iff_own_nh, nh);
    EXPECT_EQ(rewrite(nh), c.header);
    EXPECT_EQ(rewrite(nh, 2).size(), 16u);
    void *p;
    // Op 2 returns the length of the DLCI address, not that of the 16 bytes behind the pointer.
    EXPECT_EQ(inframe_getrewrite(nh, 2, &p), static_cast<int>(c.dlci.size()));
    // The counter follows rewrites of exactly 6 bytes. The family's own and the shared next hop's
    // both count, giving 2; headers of 4 or 8 bytes leave it at 0.
    EXPECT_EQ(reinterpret_cast<inframe_iff *>(f)->fi_six, (c.header.size() == 6 ? 2u : 0u));
    bytes d = pseudo::datagram(ip(10, 2, 0, 9), 60);
    ASSERT_EQ(nh->rnh_output(nh, packet(d), 2), 0);
    auto &frames = dev_of(f)->frames;
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], pseudo::cat({c.header, d}));
    // The expected value depends on whether the unit has a statistics block at all, so the check
    // holds with and without one.
    EXPECT_EQ(frunits::unit_out_packets(f->iff_ifl), f->iff_ifl->ifl_stats != nullptr ? 1u : 0u)
        << "a point-to-point unit keeps no per-circuit counts";
  }
}

TEST_F(in_frame, TsharkDecodesEveryEncapsulationAsIpv4) {
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  std::vector<bytes> frames;
  std::string want;
  uint8_t host = 1;
  for (const rw_case &c : kRewrites) {
    // PPP inside frame relay: the header bytes above are the check. The
    // Ethertype form keeps the control byte after a 3-byte address, which
    // the decoder does not expect there.
    if (c.encap == 12 || (c.encap == 70 && c.dlci.size() == 3)) continue;
    iff_t *f = add(in_fr_iffconfig, fr_unit(c.encap, c.dlci, true), 0);
    rnh_t *nh = nullptr;
    ASSERT_EQ(nhrequest(inframe_nhrequest, f, RNH_UNICAST, 0, &nh), 0);
    ASSERT_EQ(nh->rnh_output(nh, packet(pseudo::datagram(ip(10, 2, 0, host), 48)), 2), 0);
    frames.push_back(dev_of(f)->frames.at(0));
    want += "10.0.0.1\t10.2.0." + std::to_string(host++) + "\n";
  }
  // The process id keeps test processes running side by side from writing the same file.
  std::string path = "/tmp/in_frame_" + std::to_string(getpid()) + ".pcap";
  // 107 is the pcap link type for frame relay; the decoder starts at the DLCI bytes because of it.
  ASSERT_TRUE(ipt::write_pcap(path, 107, frames));
  std::string got = ipt::tshark_fields(path, "", "-e ip.src -e ip.dst");
  // A second pass collects expert messages, since a frame can yield the right addresses and still
  // be reported as malformed. The file is removed only after both passes have read it.
  std::string expert = ipt::tshark_fields(path, "-z expert,warn -q", "");
  unlink(path.c_str());
  EXPECT_EQ(got, want);
  EXPECT_EQ(expert.find("Malformed"), std::string::npos) << expert;
  EXPECT_EQ(expert.find("Warning"), std::string::npos) << expert;
}

TEST_F(in_frame, MtuRulesAndTheDeviceChange) {
  ifl_t *l = fr_unit(0, kDlci3, true);
  // A 3-byte address needs 6 bytes, so the limit is 1494: 1495 is refused with E2BIG and 1494 is
  // accepted just below.
  add(in_fr_iffconfig, l, kDevMtu - 5, E2BIG);
  iff_t *f = add(in_fr_iffconfig, l, kDevMtu - 6);
  ASSERT_NE(f, nullptr);
  iffconfig_req r{};
  r.ifr_af = AF_INET;
  r.ifr_mtu = kDevMtu;
  iff_t *out = nullptr;
  // A change obeys the same limit as an add, and the refusal comes back as E2BIG.
  EXPECT_EQ(in_fr_iffconfig(l, f, IFOP_CHANGE, &r, &out, nullptr), E2BIG);
  r.ifr_mtu = 1000;
  EXPECT_EQ(in_fr_iffconfig(l, f, IFOP_CHANGE, &r, &out, nullptr), 0);
  EXPECT_EQ(f->iff_mtu, 1000u);
  // An op that is neither add, change nor delete is refused as unsupported.
  EXPECT_EQ(in_fr_iffconfig(l, f, 9, &r, &out, nullptr), EOPNOTSUPP);
  // A smaller device lowers the family; a larger one leaves it.
  l->ifl_dev->ifd_mtu = 900;
  // The device change subtracts the device's own link header length, not the 6 bytes of this
  // unit's rewrite: 900 - 4 = 896.
  l->ifl_dev->ifd_l2hdr_len = 4;
  EXPECT_EQ(in_fr_ifchange(f, 0x4, 0), 0);
  EXPECT_EQ(f->iff_mtu, 896u);
  // 3000 would allow far more, but the family MTU is only ever lowered on this path, so 896 stays.
  l->ifl_dev->ifd_mtu = 3000;
  EXPECT_EQ(in_fr_ifchange(f, 0x4, 0), 0);
  EXPECT_EQ(f->iff_mtu, 896u);
}

TEST_F(in_frame, LogicalTunnelUnitsPutTheirPrefixBeforeTheRewrite) {
  ifl_t *l = fr_unit(0, kDlci2, true);
  // The media type has to be set before the family is added, because the add picks the procedure
  // table from it.
  l->ifl_dev->ifd_media_type = 24;
  iff_t *f = add(in_fr_iffconfig, l, 0);
  EXPECT_EQ(f->iff_procs, &in_lt_fr_procs);
  // A logical tunnel family has no handler for neighbour routes.
  EXPECT_EQ(f->iff_procs->rtrequest, nullptr);
  rnh_t *nh = nullptr;
  ASSERT_EQ(nhrequest(inframe_nhrequest, f, RNH_UNICAST, 0, &nh), 0);
  bytes d = pseudo::datagram(ip(10, 2, 0, 9), 40);
  ASSERT_EQ(nh->rnh_output(nh, packet(d), 2), 0);
  // The tunnel layer's prefix, then the rewrite.
  const bytes &fr = dev_of(f)->frames.at(0);
  // The 4 is the length of the rewrite for a 2-byte address with encapsulation 0.
  ASSERT_EQ(fr.size(), LT_PREFIX_LEN + 4 + d.size());
  EXPECT_EQ(bytes(fr.begin() + LT_PREFIX_LEN, fr.end()), pseudo::cat({{0x18, 0x41, 0x03, 0xcc}, d}));
}

TEST_F(in_frame, PppOverFrameRelayTakesTheReportedMruAndStopsOnTheUpdateWord) {
  ifl_t *l = fr_unit(12, kDlci2, true);
  iff_t *f = add(in_fr_iffconfig, l, 0);
  // 4 bytes for the 2-byte address and 2 for PPP leave 1494.
  EXPECT_EQ(f->iff_mtu, kDevMtu - 6);
  iffconfig_req r{};
  r.ifr_af = AF_INET;
  // A nonzero update word ends the change before the MTU is touched, so the MRU of 1400 set below
  // has no effect until the word is 0 again.
  r.ifr_word_c = 1;  // TLVs only
  iff_t *out = nullptr;
  ppp_ifl pp{};
  pp.pp_mru = 1400;  // what the PPP layer negotiated
  l->ifl_ppp = &pp;
  EXPECT_EQ(in_fr_iffconfig(l, f, IFOP_CHANGE, &r, &out, nullptr), 0);
  EXPECT_EQ(f->iff_mtu, kDevMtu - 6);
  r.ifr_word_c = 0;
  EXPECT_EQ(in_fr_iffconfig(l, f, IFOP_CHANGE, &r, &out, nullptr), 0);
  EXPECT_EQ(f->iff_mtu, 1400u);
  // pp lives on this stack frame, so the unit must let go of it before the test returns and
  // teardown runs.
  l->ifl_ppp = nullptr;
}

TEST_F(in_frame, SharedNextHopOnlyForPlainUnicastOnPointToPoint) {
  iff_t *p2p = add(in_fr_iffconfig, fr_unit(0, kDlci2, true), 0);
  iff_t *mp = add(in_fr_iffconfig, fr_unit(0, kDlci2, false), 0);
  rnh_t *nh = nullptr;
  uint32_t gw = ip(10, 0, 0, 1);
  // Four refusals follow: a multipoint unit, a type other than unicast, a request that brings a
  // gateway address, and a nonzero fourth argument, which is the one answered with EINVAL.
  EXPECT_EQ(nhrequest(inframe_nhrequest, mp, RNH_UNICAST, 0, &nh), EOPNOTSUPP);
  EXPECT_EQ(nhrequest(inframe_nhrequest, p2p, RNH_BCAST, 0, &nh), EOPNOTSUPP);
  EXPECT_EQ(inframe_nhrequest(nullptr, p2p, RNH_UNICAST, 0, 0, &gw, 0, 0, 0, nullptr, nullptr, &nh), EOPNOTSUPP);
  EXPECT_EQ(nhrequest(inframe_nhrequest, p2p, RNH_UNICAST, 1, &nh), EINVAL);
  // None of the refused requests may leave a shared next hop behind on the family.
  EXPECT_EQ(p2p->iff_own_nh, nullptr);
}

// ---- neighbour routes ----

TEST_F(in_frame, NeighbourRoutesBindDlcisAndAChangeOnlyOfFlagBitsChangesNothing) {
  iff_t *f = multipoint();
  // Taken after the subnet address is in place, so the counts below show neighbour next hops
  // alone.
  unsigned nhs = inframe_nh_count();
  bytes a = sdl(kDlci2);
  rtentry_t *rt = nullptr;
  ASSERT_EQ(rtreq(IFOP_ADD, ip(10, 1, 0, 5), &a, f, &rt), 0);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->rt_type, 9);
  // Adding the route also binds the DLCI to the unit; route, next hop and DLCI come and go
  // together.
  EXPECT_TRUE(frunits::present(f->iff_ifl, word(kDlci2)));
  rnh_t *nh = rt->rt_nh;
  ASSERT_EQ(nh->rnh_type, RNH_UNICAST);
  EXPECT_EQ(rewrite(nh), (bytes{0x18, 0x41, 0x03, 0xcc}));
  EXPECT_EQ(inframe_nh_count(), nhs + 1);
  bytes d = pseudo::datagram(ip(10, 1, 0, 5), 40);
  ASSERT_EQ(nh->rnh_output(nh, packet(d), 2), 0);
  EXPECT_EQ(dev_of(f)->frames.back(), pseudo::cat({{0x18, 0x41, 0x03, 0xcc}, d}));
  EXPECT_EQ(frunits::packets(f->iff_ifl, word(kDlci2)), frunits::has_stats(f->iff_ifl, word(kDlci2)) ? 1u : 0u);

  // The same DLCI with C/R, FECN, BECN and DE set.
  bytes flagged = sdl({0x1a, 0x4f});
  // 0x1a is 0x18 with C/R (0x02), and 0x4f is 0x41 with FECN, BECN and DE (0x08, 0x04, 0x02). With
  // these bits masked the address is the old one, so the rewrite and the single circuit stay.
  ASSERT_EQ(rtreq(IFOP_CHANGE, ip(10, 1, 0, 5), &flagged, f, &rt), 0);
  EXPECT_EQ(rewrite(nh), (bytes{0x18, 0x41, 0x03, 0xcc}));
  EXPECT_EQ(frunits::count(f->iff_ifl), 1);
  // Another DLCI replaces it.
  bytes other = sdl(kDlciB);
  ASSERT_EQ(rtreq(IFOP_CHANGE, ip(10, 1, 0, 5), &other, f, &rt), 0);
  // nh is still the pointer taken after the add: a change edits the next hop in place, and whoever
  // holds it sends to the new DLCI from then on.
  EXPECT_EQ(rewrite(nh), (bytes{0x1c, 0x41, 0x03, 0xcc}));
  EXPECT_FALSE(frunits::present(f->iff_ifl, word(kDlci2)));
  EXPECT_TRUE(frunits::present(f->iff_ifl, word(kDlciB)));

  // A delete finds the neighbour by its IPv4 address and needs no link address.
  ASSERT_EQ(rtreq(IFOP_DELETE, ip(10, 1, 0, 5), nullptr, f), 0);
  EXPECT_EQ(frunits::count(f->iff_ifl), 0);
  EXPECT_EQ(inframe_nh_count(), nhs);
  EXPECT_EQ(ip_rtfind(&a, 9, f->iff_ifl->ifl_index, 0, 0, rtb_), nullptr);
  EXPECT_EQ(drop_subnet(f), 0);
}

TEST_F(in_frame, NeighbourRequestErrorsLeaveNothing) {
  // With 1504 - 4 = 1500 the family leaves room for a 4-byte rewrite and no more. The 3-byte
  // neighbour needs 1500 + 6 = 1506 and is refused with E2BIG.
  iff_t *f = multipoint(0, kDlci2, 1504);  // family MTU 1500
  iff_t *p2p = add(in_fr_iffconfig, fr_unit(0, kDlci2, true), 0);
  unsigned nhs = inframe_nh_count();
  bytes good = sdl(kDlci2), three = sdl(kDlci3), bad_family = sdl(kDlci2, 0, 0, 17), short_rec = sdl(kDlci2, 0, 13);
  // Three faulty addresses: five bytes where four is the most; a claimed length of 3 in a 14-byte
  // record, ending at 12 + 3 = 15; and three bytes although the EA bit of 0x41 already ends the
  // address after two.
  bytes long_addr = sdl({0x18, 0x40, 0x00, 0x00, 0x01}), past_end = sdl(kDlci2, 3, 14), ea_mismatch = sdl({0x18, 0x41, 0x00});
  struct {
    const char *what;
    int op;
    uint32_t addr;
    const bytes *ll;
    iff_t *fam;
    uint16_t plen;
    uint8_t type;
    int error;
    // Rows that leave this out keep the valid type 2, so the last number in a row appears just
    // where the next-hop type is itself the error.
    uint8_t nh_type = 2;
  } cases[] = {
      {"not a host route", IFOP_ADD, ip(10, 1, 0, 5), &good, f, 24, 9, EINVAL},
      {"not an IPv4 neighbour", IFOP_ADD, ip(10, 1, 0, 5), &good, f, 32, 9, EINVAL, 28},
      {"a delete not of an IPv4 neighbour", IFOP_DELETE, ip(10, 1, 0, 5), nullptr, f, 32, 9, EINVAL, 0},
      {"not a neighbour route type", IFOP_ADD, ip(10, 1, 0, 5), &good, f, 32, 12, EINVAL},
      {"no family", IFOP_ADD, ip(10, 1, 0, 5), &good, nullptr, 32, 9, ENOENT},
      {"point-to-point unit", IFOP_ADD, ip(10, 1, 0, 5), &good, p2p, 32, 9, EOPNOTSUPP},
      {"no link address", IFOP_ADD, ip(10, 1, 0, 5), nullptr, f, 32, 9, EDESTADDRREQ},
      {"not a link address", IFOP_ADD, ip(10, 1, 0, 5), &bad_family, f, 32, 9, EDESTADDRREQ},
      {"record shorter than 14", IFOP_ADD, ip(10, 1, 0, 5), &short_rec, f, 32, 9, EDESTADDRREQ},
      {"five address bytes", IFOP_ADD, ip(10, 1, 0, 5), &long_addr, f, 32, 9, EINVAL},
      {"address past the record", IFOP_ADD, ip(10, 1, 0, 5), &past_end, f, 32, 9, EINVAL},
      {"length against the EA bits", IFOP_ADD, ip(10, 1, 0, 5), &ea_mismatch, f, 32, 9, EINVAL},
      {"outside every subnet", IFOP_ADD, ip(10, 7, 0, 5), &good, f, 32, 9, ENOENT},
      {"the local address", IFOP_ADD, ip(10, 1, 0, 1), &good, f, 32, 9, EEXIST},
      {"3-byte DLCI over the device MTU", IFOP_ADD, ip(10, 1, 0, 5), &three, f, 32, 9, E2BIG},
      {"change of no route", IFOP_CHANGE, ip(10, 1, 0, 6), &good, f, 32, 9, ENOENT},
      {"delete of no route", IFOP_DELETE, ip(10, 1, 0, 6), nullptr, f, 32, 9, ENOENT},
      {"other op", 7, ip(10, 1, 0, 5), &good, f, 32, 9, EOPNOTSUPP},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A request that fails late has work to undo, so besides the error the circuit count and the
    // next-hop count are checked after each row.
    EXPECT_EQ(rtreq(c.op, c.addr, c.ll, c.fam, nullptr, c.plen, c.type, c.nh_type), c.error);
    EXPECT_EQ(frunits::count(f->iff_ifl), 0);
    EXPECT_EQ(inframe_nh_count(), nhs);
  }
  // The device's DLCI routine may refuse: all undone.
  f->iff_ifl->ifl_dev->ifd_mpt_send = [](ifl_t *, uint32_t, int op) { return op == 1 ? ENXIO : 0; };
  EXPECT_EQ(rtreq(IFOP_ADD, ip(10, 1, 0, 5), &good, f), ENXIO);
  EXPECT_EQ(frunits::count(f->iff_ifl), 0);
  EXPECT_EQ(inframe_nh_count(), nhs);
  // The hook is taken off again before the subnet is removed.
  f->iff_ifl->ifl_dev->ifd_mpt_send = nullptr;
  EXPECT_EQ(drop_subnet(f), 0);
}

// The device hears of a neighbour's DLCI when its route comes (op 1) and
// again when it goes (op 2, the withdrawal the engines act on), so that
// no engine keeps the DLCI of a deleted neighbour.
TEST_F(in_frame, TheDeviceIsToldOfANeighboursDlciComingAndGoing) {
  iff_t *f = multipoint(0, kDlci2, 1504);
  // The hook is a plain function pointer, so the lambda cannot capture and the vector has to be
  // static. Being static it survives a repeated run, hence the clear.
  static std::vector<std::pair<uint32_t, int>> told;
  told.clear();
  f->iff_ifl->ifl_dev->ifd_mpt_send = [](ifl_t *, uint32_t dlci, int op) {
    told.emplace_back(dlci, op);
    return 0;
  };
  bytes good = sdl(kDlci2);
  ASSERT_EQ(rtreq(IFOP_ADD, ip(10, 1, 0, 5), &good, f), 0);
  ASSERT_EQ(rtreq(IFOP_DELETE, ip(10, 1, 0, 5), nullptr, f), 0);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].second, 1);
  EXPECT_EQ(told[1].second, 2);
  EXPECT_EQ(told[1].first, told[0].first) << "the same DLCI";
  EXPECT_EQ(frunits::count(f->iff_ifl), 0);
  // Without this the hook would stay on the device while the subnet is dropped.
  f->iff_ifl->ifl_dev->ifd_mpt_send = nullptr;
  EXPECT_EQ(drop_subnet(f), 0);
}

TEST_F(in_frame, TheSubnetsLastAddressTakesItsNeighbourRoutesAndDlcis) {
  iff_t *f = multipoint(0, kDlci3);  // its MTU leaves room for 4-byte addresses
  unsigned before = inframe_nh_count();
  bytes a = sdl(kDlci2), b = sdl(kDlci4);
  ASSERT_EQ(rtreq(IFOP_ADD, ip(10, 1, 0, 5), &a, f), 0);
  ASSERT_EQ(rtreq(IFOP_ADD, ip(10, 1, 0, 6), &b, f), 0);
  // Two neighbours are bound; the unit's own 3-byte address is not among the circuits counted.
  EXPECT_EQ(frunits::count(f->iff_ifl), 2);
  EXPECT_EQ(reinterpret_cast<inframe_iff *>(f)->fi_six, 2u) << "the family's and the neighbour's";
  // The broadcast goes behind the unit's own rewrite.
  ASSERT_EQ(inframe_moutput(f, packet(pseudo::datagram(ip(10, 1, 0, 255), 40)), nullptr), 0);
  EXPECT_EQ(bytes(dev_of(f)->frames.back().begin(), dev_of(f)->frames.back().begin() + 6),
            (bytes{0x18, 0x40, 0x01, 0x03, 0x00, 0xcc}));
  ASSERT_EQ(drop_subnet(f), 0);
  EXPECT_EQ(frunits::count(f->iff_ifl), 0);
  // What remains is the family's own rewrite, which lasts beyond its addresses.
  EXPECT_EQ(reinterpret_cast<inframe_iff *>(f)->fi_six, 1u);
  uint32_t n5 = ip(10, 1, 0, 5), n6 = ip(10, 1, 0, 6);
  EXPECT_EQ(ip_rtfind(&n5, 0, f->iff_ifl->ifl_index, 0, 0, rtb_), nullptr);
  EXPECT_EQ(ip_rtfind(&n6, 0, f->iff_ifl->ifl_index, 0, 0, rtb_), nullptr);
  EXPECT_EQ(route_to(ip(10, 1, 0, 0), 24), nullptr);
  // The baseline already held the subnet's own next hops, and these go with the last address as
  // well, so the count ends below it and not equal to it.
  EXPECT_LT(inframe_nh_count(), before);
}

TEST_F(in_frame, ASecondAddressOfTheSubnetSharesItsNextHopsAndKeepsThemWhenTheFirstGoes) {
  iff_t *f = multipoint();
  rtentry_t *subnet = route_to(ip(10, 1, 0, 0), 24);
  ASSERT_NE(subnet, nullptr);
  rnh_t *dest = subnet->rt_nh;
  pseudo::addr_req second;
  second.local = ip(10, 1, 0, 2);
  second.locallen = 32;
  second.dst = ip(10, 1, 0, 0);
  second.dstlen = 24;
  second.bcast = ip(10, 1, 0, 255);
  second.bcastlen = 32;
  second.plen = 24;
  ASSERT_EQ(second.call(inframe_ifarequest, f, IFOP_ADD), 0);
  // The second address takes over the existing destination next hop, and the subnet route stays
  // the same entry, so nothing is added twice.
  EXPECT_EQ(second.out->ifa_nh[IFA_NH_DEST], dest);
  EXPECT_EQ(route_to(ip(10, 1, 0, 0), 24), subnet);
  bytes a = sdl(kDlci2);
  rtentry_t *rt = nullptr;
  ASSERT_EQ(rtreq(IFOP_ADD, ip(10, 1, 0, 5), &a, f, &rt), 0);
  EXPECT_EQ(rtreq(IFOP_ADD, ip(10, 1, 0, 2), &a, f), EEXIST) << "the second address's own local address";
  // The first goes: the subnet, its broadcast and the neighbour stay, now
  // owned by the second.
  ASSERT_EQ(drop_subnet(f), 0);
  EXPECT_EQ(route_to(ip(10, 1, 0, 0), 24), subnet);
  // Next hops point back to the address that owns them. When that address goes while another
  // covers the same subnet, the pointers must move to the survivor or they would name a deleted
  // address.
  EXPECT_EQ(dest->rnh_ifa, second.out);
  EXPECT_EQ(rt->rt_nh->rnh_ifa, second.out);
  uint32_t bc = ip(10, 1, 0, 255);
  EXPECT_NE(ip_rtfind(&bc, 9, f->iff_ifl->ifl_index, 0, 0, rtb_), nullptr);
  EXPECT_TRUE(frunits::present(f->iff_ifl, word(kDlci2)));
  // The last one takes everything.
  ASSERT_EQ(second.call(inframe_ifarequest, f, IFOP_DELETE), 0);
  EXPECT_EQ(route_to(ip(10, 1, 0, 0), 24), nullptr);
  EXPECT_EQ(ip_rtfind(&bc, 9, f->iff_ifl->ifl_index, 0, 0, rtb_), nullptr);
  EXPECT_EQ(frunits::count(f->iff_ifl), 0);
}

TEST_F(in_frame, AddressRequestsMakeRejectOrUnicastDestinationsAndBroadcasts) {
  iff_t *mp = multipoint();
  rtentry_t *subnet = route_to(ip(10, 1, 0, 0), 24);
  ASSERT_NE(subnet, nullptr);
  // A multipoint unit cannot tell which DLCI leads to an unlisted host, so the subnet route
  // rejects; a neighbour route is needed to reach one.
  EXPECT_EQ(subnet->rt_nh->rnh_type, RNH_REJECT);
  uint32_t bc = ip(10, 1, 0, 255), net = ip(10, 1, 0, 0);
  rtentry_t *b = ip_rtfind(&bc, 9, mp->iff_ifl->ifl_index, 0, 0, rtb_);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->rt_nh->rnh_type, RNH_BCAST);
  rtentry_t *z = ip_rtfind(&net, 9, mp->iff_ifl->ifl_index, 0, 0, rtb_);
  ASSERT_NE(z, nullptr);
  // The subnet's all-zeros address is received locally while .255 is the broadcast.
  EXPECT_EQ(z->rt_nh->rnh_type, RNH_RECEIVE);

  iff_t *p2p = add(in_fr_iffconfig, fr_unit(0, kDlci3, true), 0);
  pseudo::addr_req a;
  a.local = ip(10, 3, 0, 1);
  a.locallen = 32;
  a.dst = ip(10, 3, 0, 2);
  a.dstlen = 32;
  ASSERT_EQ(a.call(inframe_ifarequest, p2p, IFOP_ADD), 0);
  rtentry_t *peer = route_to(ip(10, 3, 0, 2));
  ASSERT_NE(peer, nullptr);
  // On a point-to-point unit there is one far end, so the destination becomes a unicast next hop
  // with the unit's own rewrite.
  EXPECT_EQ(peer->rt_nh->rnh_type, RNH_UNICAST);
  EXPECT_EQ(rewrite(peer->rt_nh), (bytes{0x18, 0x40, 0x01, 0x03, 0x00, 0xcc}));
  EXPECT_EQ(a.call(inframe_ifarequest, p2p, IFOP_ADD), EADDRINUSE) << "the peer has its route";
  uint32_t fifth = 0;
  ifa_t *out = nullptr;
  // Called directly in order to pass one more address, of length 4, than the helper does; a
  // request carrying it is refused.
  EXPECT_EQ(inframe_ifarequest(p2p, IFOP_ADD, 32, &a.dst, 32, &a.local, 0, nullptr, 0, nullptr, 4, &fifth, 32, 0,
                               &out),
            EINVAL);
  EXPECT_EQ(a.call(inframe_ifarequest, p2p, IFOP_GET), 0);
  EXPECT_EQ(a.out, p2p->iff_addrs);
  pseudo::addr_req nolocal = a;
  // With a local length of zero, a change has no address to work on.
  nolocal.locallen = 0;
  EXPECT_EQ(nolocal.call(inframe_ifarequest, p2p, IFOP_CHANGE), EDESTADDRREQ);
  ASSERT_EQ(a.call(inframe_ifarequest, p2p, IFOP_DELETE), 0);
  EXPECT_EQ(route_to(ip(10, 3, 0, 2)), nullptr);
  // The address is already gone, so the same delete now fails with EINVAL.
  EXPECT_EQ(a.call(inframe_ifarequest, p2p, IFOP_DELETE), EINVAL);
  EXPECT_EQ(drop_subnet(mp), 0);
}

// A change naming the subnet's other broadcast form makes it the
// broadcast next hop and the old one the receive next hop of the family's
// table; a broadcast address outside the subnet is refused and changes
// nothing.
TEST_F(in_frame, ABroadcastChangeIsCheckedAndSwapsTheSubnetsHostNextHops) {
  // A table of its own makes the table id check below meaningful. The name lengths include the
  // terminating zero: 6 + 1 for fr-red and 4 + 1 for null.
  struct rt_table_req t = {};
  t.rtr_id = 41;
  t.rtr_af = AF_INET;
  t.rtr_name = "fr-red";
  t.rtr_namelen = 7;
  t.rtr_lrname = "null";
  t.rtr_lrnamelen = 5;
  struct rtb *red = nullptr;
  ASSERT_EQ(rt_table_request(1, &t, &red, nullptr), 0);
  ASSERT_NE(red, nullptr);
  iffconfig_req r{};
  r.ifr_af = AF_INET;
  r.ifr_rtb_id = t.rtr_id;
  iff_t *f = nullptr;
  ASSERT_EQ(in_fr_iffconfig(fr_unit(0, kDlci2, false), nullptr, IFOP_ADD, &r, &f, nullptr), 0);
  pseudo::addr_req a = subnet_address();
  ASSERT_EQ(a.call(inframe_ifarequest, f, IFOP_ADD), 0);
  ifa_t *ifa = f->iff_addrs;
  // The address keeps both host next hops: one slot for the broadcast form in use, the other for
  // the form that is received.
  auto *b = static_cast<rnh_t *>(ifa->ifa_nh[IFA_NH_BCAST]), *z = static_cast<rnh_t *>(ifa->ifa_nh[IFA_NH_BCAST2]);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(z, nullptr);
  ASSERT_EQ(b->rnh_type, RNH_BCAST);
  ASSERT_EQ(z->rnh_type, RNH_RECEIVE);

  pseudo::addr_req outside = a;
  outside.bcast = ip(10, 2, 0, 255);
  EXPECT_EQ(outside.call(inframe_ifarequest, f, IFOP_CHANGE), EADDRNOTAVAIL);
  // The check has to come before the swap: after the refusal both the type and the slot are as
  // they were.
  EXPECT_EQ(b->rnh_type, RNH_BCAST);
  EXPECT_EQ(ifa->ifa_nh[IFA_NH_BCAST], b);

  pseudo::addr_req zeros = a;
  zeros.bcast = ip(10, 1, 0, 0);
  ASSERT_EQ(zeros.call(inframe_ifarequest, f, IFOP_CHANGE), 0);
  EXPECT_EQ(ifa->ifa_nh[IFA_NH_BCAST], z);
  EXPECT_EQ(z->rnh_type, RNH_BCAST);
  EXPECT_EQ(b->rnh_type, RNH_RECEIVE);
  EXPECT_EQ(b->rnh_rtb_id, t.rtr_id) << "the receive next hop names the family's table";
  EXPECT_EQ(b->rnh_output, in_recv_output);
  EXPECT_EQ(z->rnh_output, in_bmcast_output);

  // Address, family and table are removed in this order, the reverse of how they were set up.
  ASSERT_EQ(a.call(inframe_ifarequest, f, IFOP_DELETE), 0);
  iff_t *gone = nullptr;
  EXPECT_EQ(in_fr_iffconfig(f->iff_ifl, f, IFOP_DELETE, &r, &gone, nullptr), 0);
  struct rt_table_req del = {};
  del.rtr_id = t.rtr_id;
  del.rtr_af = AF_INET;
  EXPECT_EQ(rt_table_request(3, &del, &red, nullptr), 0);
}

TEST_F(in_frame, AUnitWithoutBroadcastRefusesMulticastOutput) {
  // The flag keeps the family from building its own rewrite, the one broadcast and multicast
  // output is sent behind.
  iff_t *f = add(in_fr_iffconfig, fr_unit(0, kDlci2, false, kDevMtu, INFRAME_IFL_NOBCAST), 0);
  EXPECT_EQ(reinterpret_cast<inframe_iff *>(f)->fi_rw[INFRAME_RW_VALID], 0) << "no rewrite of its own";
  EXPECT_EQ(inframe_moutput(f, packet(pseudo::datagram(ip(224, 0, 0, 5), 40)), nullptr), EPROTONOSUPPORT);
  EXPECT_TRUE(dev_of(f)->frames.empty());
}

TEST_F(in_frame, DownOrBlockedDevicesSendNothing) {
  iff_t *f = add(in_fr_iffconfig, fr_unit(0, kDlci2, true), 0);
  rnh_t *nh = nullptr;
  ASSERT_EQ(nhrequest(inframe_nhrequest, f, RNH_UNICAST, 0, &nh), 0);
  ifd_t *ifd = f->iff_ifl->ifl_dev;
  ifd->ifd_flags = IFDF_TXBLOCKED;
  // A blocked device counts the lost packet as an output drop, whereas the down device below
  // returns ENETDOWN and leaves the count at 1.
  EXPECT_EQ(nh->rnh_output(nh, packet(pseudo::datagram(ip(10, 2, 0, 1), 40)), 2), ENOBUFS);
  EXPECT_EQ(ifd->ifd_output_drops, 1u);
  ifd->ifd_flags = 0;
  ifd->ifd_status = 0x1;
  EXPECT_EQ(nh->rnh_output(nh, packet(pseudo::datagram(ip(10, 2, 0, 1), 40)), 2), ENETDOWN);
  EXPECT_EQ(ifd->ifd_output_drops, 1u);
  ifd->ifd_status = 0;
  // Long packets leave in fragments, each behind the rewrite.
  iffconfig_req r{};
  r.ifr_af = AF_INET;
  // After a 20-byte IP header, 556 bytes are left, rounded down to 552 because fragment offsets
  // count in eights. Two fragments carry 1104 bytes, so this datagram needs three.
  r.ifr_mtu = 576;
  iff_t *out = nullptr;
  ASSERT_EQ(in_fr_iffconfig(f->iff_ifl, f, IFOP_CHANGE, &r, &out, nullptr), 0);
  ASSERT_EQ(nh->rnh_output(nh, packet(pseudo::datagram(ip(10, 2, 0, 1), 1200)), 2), 0);
  auto &frames = dev_of(f)->frames;
  ASSERT_EQ(frames.size(), 3u);
  for (const bytes &fr : frames) {
    EXPECT_EQ(bytes(fr.begin(), fr.begin() + 4), (bytes{0x18, 0x41, 0x03, 0xcc}));
    // The MTU limits the IP packet; the 4-byte rewrite comes on top of it.
    EXPECT_LE(fr.size(), 576u + 4);
  }
}

TEST_F(in_frame, TheReplicationRecordCarriesTheChannelWhenKnown) {
  iff_t *f = multipoint(0, kDlci3);
  bytes a = sdl(kDlci3);
  rtentry_t *rt = nullptr;
  ASSERT_EQ(rtreq(IFOP_ADD, ip(10, 1, 0, 5), &a, f, &rt), 0);
  void *p = nullptr;
  // Op 3 builds an address record like those of sdl(): 12 header bytes and a 3-byte address make
  // 15. One zero byte follows that the length does not count, so 16 bytes are compared.
  ASSERT_EQ(inframe_getrewrite(rt->rt_nh, 3, &p), 15);
  const auto *rec = static_cast<const uint8_t *>(p);
  EXPECT_EQ(bytes(rec, rec + 16), (bytes{15, 18, 0, 0, 0, 0, 0, 0, 32, 0, 3, 0, 0x18, 0x40, 0x01, 0}));
  // The address is printed in hex as a little-endian word, 18 40 01 reading as 14018.
  EXPECT_TRUE(logged(LOG_WARNING, "inframe_getrewrite: Couldn't find channel for dlci 14018"));
  frunits::set_channel(f->iff_ifl, word(kDlci3), 0x1234);
  // A known channel adds two bytes after the address, high byte first, and sets byte 11 to 2, so
  // the length grows from 15 to 17.
  ASSERT_EQ(inframe_getrewrite(rt->rt_nh, 3, &p), 17);
  rec = static_cast<const uint8_t *>(p);
  EXPECT_EQ(bytes(rec, rec + 18), (bytes{17, 18, 0, 0, 0, 0, 0, 0, 32, 0, 3, 2, 0x18, 0x40, 0x01, 0x12, 0x34, 0}));
  // Only unicast next hops have rewrites.
  rtentry_t *subnet = route_to(ip(10, 1, 0, 0), 24);
  EXPECT_EQ(inframe_getrewrite(subnet->rt_nh, 0, &p), 0);
  // Op 1 yields nothing even for a unicast next hop that has a rewrite.
  EXPECT_EQ(inframe_getrewrite(rt->rt_nh, 1, &p), 0);
  EXPECT_EQ(drop_subnet(f), 0);
}

TEST_F(in_frame, APointToPointDestinationWithAValidRewriteStopsTheSystem) {
  // In this style the child process runs the test afresh, so the whole setup sits inside the
  // statement. If the neighbour cannot be added, abort() ends the child without the expected
  // message and the test fails instead of passing for the wrong reason.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        iff_t *f = multipoint();
        bytes a = sdl(kDlci2);
        if (rtreq(IFOP_ADD, ip(10, 1, 0, 5), &a, f) != 0) abort();
        f->iff_ifl->ifl_status |= IFLS_P2P;
        pseudo::addr_req r;
        r.local = ip(10, 9, 0, 1);
        r.locallen = 32;
        r.dst = ip(10, 1, 0, 5);
        r.dstlen = 32;
        (void)r.call(inframe_ifarequest, f, IFOP_ADD);
      },
      "P2P destination with valid rewrite!");
}

// ---- the member-link family of frame-relay bundles ----

// A member link's address record naming a bundle, address length 7.
bytes member_record(const std::string &bundle, uint8_t namelen = 3, int total = -1, uint8_t type = 108) {
  return mlrec::member_record(bundle, namelen, total, type, 7);
}

// Creates the two bundles that the member records name, and calls the member-link configuration
// directly with such a record.
class in_frame_member : public in_frame {
 protected:
  void SetUp() override {
    in_frame::SetUp();
    ml_bundle("lsq-0/0/0");
    ml_bundle("lsq-0/0/1");
  }
  int config(ifl_t *l, iff_t *f, int op, const bytes *rec, iff_t **out, uint32_t mtu = 0) {
    iffconfig_req r{};
    r.ifr_af = 44;
    r.ifr_mtu = mtu;
    // The record travels as a socket address pointer into the caller's bytes, so it must outlive
    // the call. A null record leaves the pointer null.
    r.ifr_addr = rec != nullptr ? reinterpret_cast<struct sockaddr *>(const_cast<uint8_t *>(rec->data())) : nullptr;
    return ml_fr_iffconfig(l, f, op, &r, out, nullptr);
  }
};

TEST_F(in_frame_member, AddRegistersTheLinkAndStartsItDeleteTakesItOut) {
  mlfr_ops.clear();
  ifl_t *l = fr_unit(0, kDlci2, true);
  bytes rec = member_record("lsq-0/0/0");
  iff_t *f = nullptr;
  ASSERT_EQ(config(l, nullptr, IFOP_ADD, &rec, &f), 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->iff_af, 44);
  EXPECT_EQ(f->iff_mtu, kDevMtu - 4);
  ml_link *link = ml_link_of(l);
  // Exactly one op is expected, so a second join for the same unit would fail here as well.
  EXPECT_EQ(mlfr_ops, (std::vector<std::pair<uint32_t, int>>{{l->ifl_index, 1}})) << "the member joins";
  EXPECT_EQ(link->ml_failover_word, 0xffff);
  EXPECT_NE(ml_member_link_id(l), ML_LINK_NONE) << "the unit carries the id its bundle binds it with";
  EXPECT_EQ(memcmp(link->ml_bundle, "lsq-0/0/0", 9), 0);
  // The family holds the record's bytes in its own structure, where they can be read after the
  // request is over.
  EXPECT_EQ(bytes(reinterpret_cast<ml_member_iff *>(f)->mi_rec, reinterpret_cast<ml_member_iff *>(f)->mi_rec + rec.size()),
            rec);
  iff_t *out = nullptr;
  EXPECT_EQ(config(l, f, IFOP_CHANGE, &rec, &out), 0);
  // Here an unknown op gives EINVAL, unlike the IPv4 family's EOPNOTSUPP.
  EXPECT_EQ(config(l, f, 9, &rec, &out), EINVAL);
  mlfr_ops.clear();
  ASSERT_EQ(config(l, f, IFOP_DELETE, nullptr, &out), 0);
  EXPECT_EQ(mlfr_ops, (std::vector<std::pair<uint32_t, int>>{{l->ifl_index, 3}})) << "and leaves";
  EXPECT_EQ(ml_member_link_id(l), ML_LINK_NONE);
  EXPECT_EQ(l->ifl_ml_link_id, -1);
  // The link entry outlives the family: after the delete it is still readable and just no longer
  // tied to a bundle. The call below then drops it.
  EXPECT_FALSE(link->ml_has_bundle);
  ml_link_forget(l);
}

TEST_F(in_frame_member, BadRecordsAndAFullBundleAreRefusedLeavingNoFamily) {
  ifl_t *l = fr_unit(0, kDlci2, true);
  // One record has type 107 where 108 is expected; the other claims a total length of 16.
  bytes wrong_type = member_record("lsq-0/0/0", 3, -1, 107), sixteen = member_record("lsq-0/0/0", 3, 16);
  // The total length passes, but the multilink data behind a 10-byte name
  // runs past it.
  bytes past_end = member_record("lsq-0/0/0", 10, 30);
  struct {
    const char *what;
    const bytes *rec;
    bool warns;
  } cases[] = {{"no record", nullptr, false},
               {"not a multilink record", &wrong_type, true},
               {"16 bytes", &sixteen, true},
               {"multilink data past the record", &past_end, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each row, so that a warning from the row before cannot satisfy the check.
    kmem::log().clear();
    iff_t *f = nullptr;
    EXPECT_EQ(config(l, nullptr, IFOP_ADD, c.rec, &f), EINVAL);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(l->ifl_iffs, nullptr);
    // A request with no record at all is refused silently; a record that is present but unusable
    // is also logged under the unit's name.
    EXPECT_EQ(logged(LOG_WARNING, "fr-0/0/0: sdl address length 7 is invalid"), c.warns);
  }
  bytes rec = member_record("lsq-0/0/1");
  // A bundle name holds 16 members; a 17th is refused.
  std::deque<ifl_t> others(16);
  ASSERT_EQ(ml_bundle_pending_tree_op("lsq-0/0/1", IFOP_ADD), 1);
  // These sixteen stand-alone units fill the name's member slots without being configured; a
  // return of 1 means the entry was taken.
  for (ifl_t &o : others) ASSERT_EQ(ml_ifl_pending_tree_op("lsq-0/0/1", &o, IFOP_ADD), 1);
  iff_t *f = nullptr;
  mlfr_ops.clear();
  EXPECT_EQ(config(l, nullptr, IFOP_ADD, &rec, &f), ENOSPC);
  // The entries refer to units on this stack frame, so they are taken out before the checks and
  // before the units go away.
  for (ifl_t &o : others) (void)ml_ifl_pending_tree_op("lsq-0/0/1", &o, IFOP_DELETE);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(l->ifl_iffs, nullptr);
  EXPECT_EQ(mlfr_ops, (std::vector<std::pair<uint32_t, int>>{})) << "no join";
  // The refused unit must carry no link id, or it would look like a member of a bundle that turned
  // it away.
  EXPECT_EQ(ml_member_link_id(l), ML_LINK_NONE);
  ml_link_forget(l);
}

}  // namespace
