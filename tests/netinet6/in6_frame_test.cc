// IPv6 over frame-relay units on hand-made devices whose output keeps
// every frame: the header of every address length and encapsulation byte
// for byte (and as tshark decodes it), the MTU rules and a device change,
// the static neighbours of multipoint units with their DLCIs and refusals,
// and the neighbours an address takes with it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../netinet/in_pseudo_fixture.h"
#include "../netinet/ip_bytes.h"
#include "../route/route_start.h"
#include "net/if_fr.h"
#include "netinet6/in6.h"
#include "netinet6/in6_frame.h"
#include "netinet6/in6_ifa.h"
#include "support/fr_units.h"
#include "net/if_stats.h"
#include "sys/errno.h"
#include "sys/socket.h"
#include "sys/syslog.h"

namespace {

using pseudo::bytes;

// Sends packets through next hops that the frame-relay family makes, and compares what reaches the
// device byte by byte. A test makes a unit with an encapsulation and a DLCI, puts the IPv6 family
// on it through v6config, and gets a next hop from the family itself, from an address or from a
// static neighbour route. The fixture remembers the units and addresses it made and takes them
// back in TearDown, addresses first, so a test that deletes an address itself must drop its record
// too. Circuits are checked by their DLCI word, which must come and go with the route that uses
// it.
constexpr uint32_t kDevMtu = 1500;

// Puts a DLCI into a word in memory order, with unused bytes zero: 18 41 is stored as 18 41 00 00.
// The number therefore depends on the host's byte order and is good only for comparing. At most 4
// bytes fit.
uint32_t word(const bytes &b) {
  uint32_t w = 0;
  memcpy(&w, b.data(), b.size());
  return w;
}

// Builds a link-level socket address: total length in byte 0, family 18 (AF_LINK) in byte 1,
// address length in byte 10 and the DLCI from byte 12. A two-byte DLCI gives 14 bytes. A nonzero
// alen overrides the true address length.
bytes sdl(const bytes &dlci, uint8_t alen = 0) {
  bytes b(12, 0);
  b[1] = 18;
  b[8] = 32;
  b[10] = alen != 0 ? alen : static_cast<uint8_t>(dlci.size());
  b.insert(b.end(), dlci.begin(), dlci.end());
  b[0] = static_cast<uint8_t>(b.size());
  return b;
}

// Fills the address from the front and leaves the rest zero, so {0x2001, 0xdb8, 1} is
// 2001:db8:1::. It takes at most eight groups, since nothing stops a ninth from running past the
// array.
in6_addr a6(std::initializer_list<unsigned> groups) {
  in6_addr a{};
  int i = 0;
  for (unsigned g : groups) {
    a.s6_addr[i++] = static_cast<uint8_t>(g >> 8);
    a.s6_addr[i++] = static_cast<uint8_t>(g);
  }
  return a;
}

// A bare IPv6 header from 2001:db8::1 with next header 59 (none) and zero bytes behind it. The
// length must be at least 40, because the payload length is len - 40: 60 bytes give 20.
bytes datagram6(size_t len, const in6_addr &dst) {
  bytes p(len);
  p[0] = 0x60;
  uint16_t plen = static_cast<uint16_t>(len - 40);
  p[4] = static_cast<uint8_t>(plen >> 8);
  p[5] = static_cast<uint8_t>(plen);
  p[6] = 59;
  p[7] = 64;
  p[8] = 0x20, p[9] = 0x01, p[10] = 0x0d, p[11] = 0xb8, p[23] = 1;
  memcpy(&p[24], dst.s6_addr, 16);
  return p;
}

// Fits the IPv6 configuration entry to the signature the shared fixture calls, and fills in the
// family code. The request is null on a delete, hence the test.
int v6config(ifl_t *l, iff_t *f, int op, struct iffconfig_req *r, iff_t **out, struct iff_filter *) {
  if (r != nullptr) r->ifr_af = AF_INET6_CODE;
  return in6_fr_iffconfig(l, f, op, r, out, 0);
}

// The lowest bit of an address octet tells whether it is the last: 0x18, 0x40 and 0x00 continue,
// 0x41 and 0x01 end. That bit is what gives these addresses their 2, 3 and 4 bytes.
const bytes kDlci2 = {0x18, 0x41}, kDlci3 = {0x18, 0x40, 0x01}, kDlci4 = {0x18, 0x40, 0x00, 0x01};
const bytes kDlciB = {0x1c, 0x41};

class in6_frame : public pseudo::fixture {
 protected:
  void SetUp() override {
    route_layer_start(true);
    pseudo::fixture::SetUp();
    t6_ = rt_table_get(AF_INET6_CODE, 0);
    ASSERT_NE(t6_, nullptr);
  }
  // Addresses go in reverse order of their making, then the circuits, and the base fixture comes
  // last, because the deletes still need the families and units.
  void TearDown() override {
    for (auto it = addrs_.rbegin(); it != addrs_.rend(); ++it) (void)ifareq(it->f, IFOP_DELETE, it->local, it->dst, it->dlen);
    for (ifl_t *l : units_made_) frunits::clear_unit(l);
    pseudo::fixture::TearDown();
  }
  ifl_t *fr_unit(uint8_t encap, const bytes &dlci, bool p2p, uint32_t mtu = kDevMtu) {
    // The number of units made so far keeps the device names apart, so a test can have several
    // units, each on a device of its own.
    std::string name = "fr-1/0/" + std::to_string(units_made_.size());
    ifl_t *l = unit(device(name.c_str(), mtu));
    l->ifl_encap = encap;
    l->ifl_status = p2p ? IFLS_P2P : 0;
    if (p2p && !dlci.empty())
      EXPECT_EQ(frunits::add_unit_dlci(l, word(dlci)), 0);
    else
      EXPECT_EQ(frunits::set_unit_dlci(l, dlci.empty() ? 0 : word(dlci)), 0);
    units_made_.push_back(l);
    return l;
  }
  // The request takes pointers it may write through, so it gets copies. Nothing is recorded here;
  // address() does that for the addresses TearDown must remove.
  int ifareq(iff_t *f, int op, const in6_addr &local, const in6_addr &dst, uint16_t dlen) {
    ifa_t *out = nullptr;
    in6_addr l = local, d = dst;
    return in6frame_ifarequest(f, op, dlen, &d, 128, &l, 0, nullptr, 0, nullptr, 0, nullptr, dlen, 0, &out);
  }
  // Only an address that was really added is recorded, so a test can provoke a refusal without
  // leaving TearDown a delete that has no match.
  int address(iff_t *f, const in6_addr &local, const in6_addr &dst, uint16_t dlen) {
    int e = ifareq(f, IFOP_ADD, local, dst, dlen);
    if (e == 0) addrs_.push_back({f, local, dst, dlen});
    return e;
  }
  // A null family sends unit index 9999, which belongs to no unit, and a null lladdr sends no link
  // address. Both serve the refusal tests.
  int rtreq(int op, const in6_addr &a, const bytes *lladdr, iff_t *f, uint16_t plen = 128, uint8_t type = 9) {
    rtentry_t *rt = nullptr;
    return in6frame_rtrequest(t6_, op, plen, a.s6_addr, type, f != nullptr ? f->iff_ifl->ifl_index : 9999, 2, 0,
                              lladdr != nullptr ? lladdr->data() : nullptr, &rt);
  }
  // The lookup returns the longest match, so its length is compared as well. Without that, asking
  // for a missing /128 would return the /64 that covers it.
  rtentry_t *exact6(const in6_addr &a, uint16_t plen) {
    rtentry_t *rt = t6_->rtb_ops->rn_match(t6_, RNM_HEAD, plen, a.s6_addr, 0);
    return rt != nullptr && rt->rt_plen == plen ? rt : nullptr;
  }
  // Mode 0 asks for the whole header. A next hop without one gives an empty result.
  static bytes rewrite(rnh_t *nh) {
    void *p = nullptr;
    int n = in6frame_getrewrite(nh, 0, &p);
    return p == nullptr ? bytes{} : bytes(static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + n);
  }
  // A multipoint family with 2001:db8:1::1 on 2001:db8:1::/64.
  iff_t *multipoint() {
    iff_t *f = add(v6config, fr_unit(0, kDlci2, false), 0);
    EXPECT_EQ(address(f, local_, net_, 64), 0);
    return f;
  }
  struct rec {
    iff_t *f;
    in6_addr local, dst;
    uint16_t dlen;
  };
  rtb *t6_ = nullptr;
  std::vector<ifl_t *> units_made_;
  std::vector<rec> addrs_;
  // nbr_ lies inside the /64 of local_ and can become a neighbour; far_ lies outside it and serves
  // as a remote destination and as the uncovered neighbour.
  in6_addr local_ = a6({0x2001, 0xdb8, 1, 0, 0, 0, 0, 1}), net_ = a6({0x2001, 0xdb8, 1});
  in6_addr nbr_ = a6({0x2001, 0xdb8, 1, 0, 0, 0, 0, 2}), far_ = a6({0x2001, 0xdb8, 9, 0, 0, 0, 0, 2});
};

struct rw_case {
  uint8_t encap;
  bytes dlci;
  bytes header;
};
// Encapsulation 0 puts control byte 03 and NLPID 8e (IPv6) behind the address, 12 puts the PPP
// NLPID cf and protocol 0057, and 70 the Ethernet type 86dd. Some forms gain a byte behind a
// three-byte address to keep the length even: 18 40 01 03 00 8e has a 00 pad and is 6 bytes long.
const rw_case kHeaders[] = {
    {0, kDlci2, {0x18, 0x41, 0x03, 0x8e}},
    {0, kDlci3, {0x18, 0x40, 0x01, 0x03, 0x00, 0x8e}},
    {0, kDlci4, {0x18, 0x40, 0x00, 0x01, 0x03, 0x8e}},
    {12, kDlci2, {0x18, 0x41, 0x03, 0xcf, 0x00, 0x57}},
    {12, kDlci3, {0x18, 0x40, 0x01, 0x03, 0x00, 0xcf, 0x00, 0x57}},
    {12, kDlci4, {0x18, 0x40, 0x00, 0x01, 0x03, 0xcf, 0x00, 0x57}},
    {70, kDlci2, {0x18, 0x41, 0x86, 0xdd}},
    {70, kDlci3, {0x18, 0x40, 0x01, 0x03, 0x86, 0xdd}},
    {70, kDlci4, {0x18, 0x40, 0x00, 0x01, 0x86, 0xdd}},
};

TEST_F(in6_frame, PointToPointUnitsSendBehindTheHeaderOfTheirAddressAndEncapsulation) {
  for (const rw_case &c : kHeaders) {
    SCOPED_TRACE(testing::Message() << "encap " << int(c.encap) << " dlci length " << c.dlci.size());
    iff_t *f = add(v6config, fr_unit(c.encap, c.dlci, true), 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->iff_af, AF_INET6_CODE);
    // Header length by rule: 4 bytes with a two-byte address, 6 with a longer one, and 2 more for
    // PPP. So 18 41 under PPP costs 6 and leaves an MTU of 1494.
    uint32_t over = (c.dlci.size() == 2 ? 4 : 6) + (c.encap == 12 ? 2 : 0);
    EXPECT_EQ(f->iff_mtu, kDevMtu - over);
    EXPECT_EQ((f->iff_flags & 0x4) != 0, c.encap == 12) << "PPP over frame relay waits for its NCP";
    rnh_t *nh = nullptr, *again = nullptr;
    ASSERT_EQ(nhrequest(in6frame_nhrequest, f, RNH_UNICAST, 0, &nh), 0);
    // A second request must return the next hop the family already has.
    ASSERT_EQ(nhrequest(in6frame_nhrequest, f, RNH_UNICAST, 0, &again), 0);
    EXPECT_EQ(nh, again);
    EXPECT_EQ(rewrite(nh), c.header);
    void *p = nullptr;
    // Mode 2 gives the DLCI alone, without the encapsulation bytes.
    EXPECT_EQ(in6frame_getrewrite(nh, 2, &p), static_cast<int>(c.dlci.size()));
    EXPECT_EQ(reinterpret_cast<in6frame_iff *>(f)->fi_six, c.header.size() == 6 ? 2u : 0u)
        << "the family's header and its own next hop's";
    if (c.encap == 12) continue;  // held down
    bytes inner = datagram6(60, far_);
    ASSERT_EQ(nh->rnh_output(nh, packet(inner), 0), 0);
    // Multicast goes out through the family without a next hop, yet must carry the same header.
    ASSERT_EQ(in6frame_moutput(f, packet(datagram6(60, a6({0xff02, 0, 0, 0, 0, 0, 0, 1}))), nullptr), 0);
    ASSERT_EQ(dev_of(f)->frames.size(), 2u);
    bytes want = c.header;
    want.insert(want.end(), inner.begin(), inner.end());
    EXPECT_EQ(dev_of(f)->frames[0], want);
    EXPECT_EQ(bytes(dev_of(f)->frames[1].begin(), dev_of(f)->frames[1].begin() + long(c.header.size())), c.header);
    // A device that refuses output answers ENOBUFS and counts the packet,
    // also when it is down as well.
    ifd_t *d = f->iff_ifl->ifl_dev;
    d->ifd_flags |= IFDF_TXBLOCKED;
    d->ifd_status |= 0x2;
    uint32_t drops = d->ifd_output_drops;
    EXPECT_EQ(nh->rnh_output(nh, packet(inner), 0), ENOBUFS);
    EXPECT_EQ(d->ifd_output_drops, drops + 1);
    d->ifd_flags &= ~IFDF_TXBLOCKED;
    // The block is lifted and only the down status is left, so the error changes to ENETDOWN and
    // the drop count stays where it was.
    EXPECT_EQ(nh->rnh_output(nh, packet(inner), 0), ENETDOWN);
    EXPECT_EQ(d->ifd_output_drops, drops + 1) << "a down device counts nothing";
    d->ifd_status &= ~0x2u;
    EXPECT_EQ(dev_of(f)->frames.size(), 2u);
  }
}

TEST_F(in6_frame, TsharkDecodesNlpidAndTypeFormsAsIpv6) {
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  std::vector<bytes> frames;
  std::string want;
  for (const rw_case &c : kHeaders) {
    // PPP units are held down and would send nothing. Five of the nine headers remain for
    // decoding.
    if (c.encap == 12 || (c.encap == 70 && c.dlci.size() == 3)) continue;
    iff_t *f = add(v6config, fr_unit(c.encap, c.dlci, true), 0);
    rnh_t *nh = nullptr;
    ASSERT_EQ(nhrequest(in6frame_nhrequest, f, RNH_UNICAST, 0, &nh), 0);
    ASSERT_EQ(nh->rnh_output(nh, packet(datagram6(60, far_)), 0), 0);
    frames.push_back(dev_of(f)->frames.at(0));
    want += "2001:db8::1\t2001:db8:9::2\n";
  }
  // The process id keeps test runs going on at the same time from sharing one capture file.
  std::string path = "/tmp/in6_frame_" + std::to_string(getpid()) + ".pcap";
  // Link type 107 is frame relay, so tshark starts decoding at the DLCI.
  ASSERT_TRUE(ipt::write_pcap(path, 107, frames));
  std::string got = ipt::tshark_fields(path, "", "-e ipv6.src -e ipv6.dst");
  std::string expert = ipt::tshark_fields(path, "-z expert,warn -q", "");
  // Removed before the checks, so a failed comparison leaves no file behind.
  unlink(path.c_str());
  EXPECT_EQ(got, want);
  EXPECT_EQ(expert.find("Malformed"), std::string::npos) << expert;
}

// A packet longer than the family MTU leaves in fragments, and the unit
// counts each of them with its header.
TEST_F(in6_frame, FragmentsAreCountedOneByOne) {
  // The device would allow 1496, but the family is set to 1280, so the 2000-byte datagram below
  // can't leave in one frame.
  iff_t *f = add(v6config, fr_unit(0, kDlci2, true), 1280);
  ASSERT_NE(f, nullptr);
  // Just large enough to hold the 8-byte counter at IFSTAT_IERRORS. The array lives on the stack
  // and the unit outlives it, so the pointer is cleared at the end of the test.
  uint8_t stats[IFSTAT_IERRORS + 8] = {};
  f->iff_ifl->ifl_stats = stats;
  rnh_t *nh = nullptr;
  ASSERT_EQ(nhrequest(in6frame_nhrequest, f, RNH_UNICAST, 0, &nh), 0);
  ASSERT_EQ(nh->rnh_output(nh, packet(datagram6(2000, far_)), 0), 0);
  const auto &frames = dev_of(f)->frames;
  EXPECT_GT(frames.size(), 1u);
  EXPECT_EQ(frunits::unit_out_packets(f->iff_ifl), frames.size());
  uint64_t obytes = 0, want = 0;
  memcpy(&obytes, stats + IFSTAT_OBYTES, sizeof obytes);
  for (const bytes &fr : frames) want += fr.size() + 3;  // and the device's share of each frame
  EXPECT_EQ(obytes, want);
  f->iff_ifl->ifl_stats = nullptr;
}

TEST_F(in6_frame, MtuRulesAndTheDeviceChange) {
  // The device's 1500 less the 4-byte header is 1496: one more is refused, and exactly that is
  // accepted below.
  add(v6config, fr_unit(0, kDlci2, true), 1497, E2BIG);
  iff_t *f = add(v6config, fr_unit(0, kDlci2, true), 1496);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->iff_mtu, 1496u);
  f->iff_flags |= 0x100;
  uint64_t flags = f->iff_flags;
  // After the device shrinks, the MTU is worked out anew from 1400, and the 1496 configured
  // earlier no longer holds.
  f->iff_ifl->ifl_dev->ifd_mtu = 1400;
  EXPECT_EQ(in6_fr_ifchange(f, 0x4, 0), 0);
  EXPECT_EQ(f->iff_mtu, 1400u - f->iff_ifl->ifl_dev->ifd_l2hdr_len);
  EXPECT_EQ(f->iff_flags, flags) << "a device change keeps the flags";
  rnh_t *nh = nullptr;
  // A multipoint family has no single DLCI to put into a header, so it can offer neither a next
  // hop of its own nor multicast output.
  iff_t *mp = add(v6config, fr_unit(0, kDlci2, false), 0);
  EXPECT_EQ(nhrequest(in6frame_nhrequest, mp, RNH_UNICAST, 0, &nh), EOPNOTSUPP) << "multipoint";
  EXPECT_EQ(nhrequest(in6frame_nhrequest, f, RNH_REJECT, 0, &nh), EOPNOTSUPP);
  EXPECT_EQ(nhrequest(in6frame_nhrequest, f, RNH_UNICAST, 1, &nh), EINVAL);
  EXPECT_EQ(in6frame_moutput(mp, packet(datagram6(60, far_)), nullptr), EPROTONOSUPPORT);
  iff_t *out = nullptr;
  iffconfig_req r{};
  EXPECT_EQ(in6_fr_iffconfig(f->iff_ifl, nullptr, 9, &r, &out, 0), EOPNOTSUPP);
  EXPECT_EQ(out, nullptr);
}

TEST_F(in6_frame, StaticNeighboursBindDlcisAndTheirRefusals) {
  iff_t *f = multipoint();
  rtentry_t *subnet = exact6(net_, 64);
  ASSERT_NE(subnet, nullptr);
  EXPECT_EQ(subnet->rt_nh->rnh_type, RNH_REJECT) << "no neighbour discovery: the subnet rejects";
  bytes ll = sdl(kDlciB);
  ASSERT_EQ(rtreq(IFOP_ADD, nbr_, &ll, f), 0);
  // Adding the route is what opens the circuit on the unit.
  EXPECT_TRUE(frunits::present(f->iff_ifl, word(kDlciB)));
  rtentry_t *rt = exact6(nbr_, 128);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->rt_type, 9u);
  EXPECT_EQ(rt->rt_nh->rnh_output, in6frame_output);
  // The header carries the neighbour's DLCI, 1c 41, and not the 18 41 the unit was made with.
  EXPECT_EQ(rewrite(rt->rt_nh), (bytes{0x1c, 0x41, 0x03, 0x8e}));
  ASSERT_EQ(rt->rt_nh->rnh_output(rt->rt_nh, packet(datagram6(60, nbr_)), 0), 0);
  EXPECT_EQ(dev_of(f)->frames.size(), 1u);
  // The route report's link address: the DLCI, and its channel when the
  // device knows one.
  void *p = nullptr;
  kmem::log().clear();
  // Mode 3 returns a link address: 12 bytes and the two-byte DLCI make 14. A known channel adds
  // two more, 01 23 at the end, and byte 11 then gives their length.
  ASSERT_EQ(in6frame_getrewrite(rt->rt_nh, 3, &p), 14);
  EXPECT_TRUE(logged(LOG_WARNING, "in6frame_getrewrite: Couldn't find channel for dlci"));
  frunits::set_channel(f->iff_ifl, word(kDlciB), 0x0123);
  ASSERT_EQ(in6frame_getrewrite(rt->rt_nh, 3, &p), 16);
  const auto *rec = static_cast<const uint8_t *>(p);
  EXPECT_EQ(bytes(rec, rec + 16), (bytes{16, 18, 0, 0, 0, 0, 0, 0, 32, 0, 2, 2, 0x1c, 0x41, 0x01, 0x23}));
  // The same DLCI but for the C/R, FECN, BECN and DE bits: nothing changes.
  bytes same = sdl({0x1e, 0x4f});
  // 1e 4f differs from 1c 41 by 02 in the first octet (C/R) and 0e in the second (FECN, BECN, DE).
  // With these masked the DLCI is the same, so the stored word must not move.
  rnh_t *nh = rt->rt_nh;
  EXPECT_EQ(rtreq(IFOP_CHANGE, nbr_, &same, f), 0);
  EXPECT_EQ(reinterpret_cast<in6frame_nh *>(nh)->fn_dlci, word(kDlciB));
  // Another DLCI: the old one closes.
  bytes other = sdl({0x20, 0x41});
  // A real change opens the new circuit and closes the old one; otherwise the unit would keep a
  // circuit that no route uses.
  EXPECT_EQ(rtreq(IFOP_CHANGE, nbr_, &other, f), 0);
  EXPECT_FALSE(frunits::present(f->iff_ifl, word(kDlciB)));
  EXPECT_TRUE(frunits::present(f->iff_ifl, word({0x20, 0x41})));
  // Refusals, each leaving nothing behind.
  iff_t *p2p = add(v6config, fr_unit(0, kDlci2, true), 0);
  in6_addr n3 = a6({0x2001, 0xdb8, 1, 0, 0, 0, 0, 3});
  bytes bad3 = sdl({0x18, 0x40, 0x00});
  // From here on each call has one thing wrong, so the error names that fault. n3 is used wherever
  // the address itself is not at fault, and the lookup afterwards shows that it never got a route.
  EXPECT_EQ(rtreq(IFOP_ADD, n3, &ll, p2p), EOPNOTSUPP);
  EXPECT_EQ(rtreq(IFOP_ADD, n3, &ll, f, 127), EINVAL);
  EXPECT_EQ(rtreq(IFOP_ADD, n3, &ll, f, 128, 7), EINVAL);
  EXPECT_EQ(rtreq(IFOP_ADD, n3, &ll, nullptr), ENOENT);
  EXPECT_EQ(rtreq(IFOP_ADD, n3, &bad3, f), EINVAL) << "a 3-byte address without its extension bit";
  EXPECT_EQ(rtreq(IFOP_ADD, n3, nullptr, f), EDESTADDRREQ);
  EXPECT_EQ(rtreq(IFOP_ADD, far_, &ll, f), ENOENT) << "no covering interface route";
  EXPECT_EQ(rtreq(IFOP_ADD, local_, &ll, f), EEXIST) << "the local address";
  EXPECT_EQ(rtreq(IFOP_ADD, nbr_, &ll, f), EEXIST) << "already a /128";
  EXPECT_EQ(exact6(n3, 128), nullptr);
  EXPECT_EQ(rtreq(IFOP_DELETE, n3, nullptr, f), ENOENT);
  EXPECT_EQ(rtreq(9, n3, &ll, f), EOPNOTSUPP);
  // The C/R, FECN, BECN and DE bits of a new neighbour's address are no
  // part of its DLCI: neither the circuit nor the header carries them.
  bytes marked = sdl({0x1e, 0x4f});
  // kDlciB is free again because nbr_ has moved to 20 41, so the circuit seen here is the one
  // opened for n3.
  ASSERT_EQ(rtreq(IFOP_ADD, n3, &marked, f), 0);
  EXPECT_TRUE(frunits::present(f->iff_ifl, word(kDlciB)));
  ASSERT_NE(exact6(n3, 128), nullptr);
  EXPECT_EQ(rewrite(exact6(n3, 128)->rt_nh), (bytes{0x1c, 0x41, 0x03, 0x8e}));
  EXPECT_EQ(rtreq(IFOP_DELETE, n3, nullptr, f), 0);
  EXPECT_FALSE(frunits::present(f->iff_ifl, word(kDlciB)));
  // Delete closes the DLCI.
  EXPECT_EQ(rtreq(IFOP_DELETE, nbr_, nullptr, f), 0);
  EXPECT_EQ(exact6(nbr_, 128), nullptr);
  EXPECT_FALSE(frunits::present(f->iff_ifl, word({0x20, 0x41})));
}

// The family's own next hop, detached while the family held it (a
// daemon's next-hop delete), is freed once, when the family goes.
TEST_F(in6_frame, AnOwnNextHopDetachedBeforeItsFamilyIsFreedOnce) {
  iff_t *f = add(v6config, fr_unit(0, kDlci2, true), 0);
  rnh_t *nh = nullptr;
  ASSERT_EQ(nhrequest(in6frame_nhrequest, f, RNH_UNICAST, 0, &nh), 0);
  // The family holds the only reference, which is why the detach below must not free the next hop
  // under it.
  ASSERT_EQ(nh->rnh_refcnt, 1u);
  unsigned listed = in6frame_nh_count();
  rnh_detach(nh);
  // The test deletes the family itself, so the fixture must not do it again at the end.
  forget(f);
  iff_t *out = f;
  EXPECT_EQ(v6config(f->iff_ifl, f, IFOP_DELETE, nullptr, &out, nullptr), 0);
  EXPECT_EQ(out, nullptr);
  // Exactly one fewer: a next hop left behind would keep the count, and a second release would
  // disturb it.
  EXPECT_EQ(in6frame_nh_count(), listed - 1) << "off the next-hop list";
}

// A neighbour on DLCI word zero (an address of four zero bytes) gets no
// header, but its circuit lives and goes with its route all the same.
TEST_F(in6_frame, ANeighbourOnDlciWordZeroClosesItsCircuit) {
  iff_t *f = multipoint();
  // A starting count is needed, because the check is that the add and the delete cancel out.
  int before = frunits::count(f->iff_ifl);
  bytes zero = sdl({0, 0, 0, 0});
  ASSERT_EQ(rtreq(IFOP_ADD, nbr_, &zero, f), 0);
  // Zero is a real key in the circuit list, so code that takes a zero word for "no circuit" would
  // leave this one open.
  EXPECT_TRUE(frunits::present(f->iff_ifl, 0));
  EXPECT_EQ(frunits::count(f->iff_ifl), before + 1);
  EXPECT_EQ(rtreq(IFOP_DELETE, nbr_, nullptr, f), 0);
  EXPECT_FALSE(frunits::present(f->iff_ifl, 0));
  EXPECT_EQ(frunits::count(f->iff_ifl), before);
}

TEST_F(in6_frame, TheSubnetsLastAddressTakesItsNeighbours) {
  iff_t *f = multipoint();
  // Taken after the address was added, so it already includes the subnet's next hop. That is why
  // the final count is one below it.
  unsigned before = in6frame_nh_count();
  bytes ll = sdl(kDlciB);
  ASSERT_EQ(rtreq(IFOP_ADD, nbr_, &ll, f), 0);
  EXPECT_EQ(in6frame_nh_count(), before + 1);
  // A second address of the subnet shares its next hop; the first going
  // hands the neighbours over.
  in6_addr second = a6({0x2001, 0xdb8, 1, 0, 0, 0, 0, 9});
  ASSERT_EQ(address(f, second, net_, 64), 0);
  ASSERT_EQ(ifareq(f, IFOP_DELETE, local_, net_, 64), 0);
  // The first record is local_'s, which has just been deleted; kept, it would make TearDown delete
  // it twice.
  addrs_.erase(addrs_.begin());
  ASSERT_NE(exact6(nbr_, 128), nullptr) << "the neighbour stays with the subnet";
  EXPECT_NE(exact6(net_, 64), nullptr);
  // The last address goes: its neighbours, their DLCIs and next hops too.
  ASSERT_EQ(ifareq(f, IFOP_DELETE, second, net_, 64), 0);
  addrs_.clear();
  EXPECT_EQ(exact6(nbr_, 128), nullptr);
  EXPECT_EQ(exact6(net_, 64), nullptr);
  EXPECT_FALSE(frunits::present(f->iff_ifl, word(kDlciB)));
  EXPECT_EQ(in6frame_nh_count(), before - 1) << "the subnet's next hop went too";
  // The address is gone, so deleting it again is an error and not a silent success.
  EXPECT_EQ(ifareq(f, IFOP_DELETE, second, net_, 64), EINVAL);
}

// Here no next hop is asked of the family; the address request makes the route to the peer and a
// next hop with the header built from the unit's DLCI and encapsulation.
TEST_F(in6_frame, PointToPointAddressesTakeTheFamilysHeader) {
  iff_t *f = add(v6config, fr_unit(70, kDlci4, true), 0);
  in6_addr peer = a6({0x2001, 0xdb8, 5, 0, 0, 0, 0, 2}), me = a6({0x2001, 0xdb8, 5, 0, 0, 0, 0, 1});
  ASSERT_EQ(address(f, me, peer, 128), 0);
  rtentry_t *rt = exact6(peer, 128);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->rt_type, 7u);
  EXPECT_EQ(rt->rt_nh->rnh_type, RNH_UNICAST);
  EXPECT_EQ(rewrite(rt->rt_nh), (bytes{0x18, 0x40, 0x00, 0x01, 0x86, 0xdd}));
  // The six-byte headers counted are the family's and that of the peer's next hop.
  EXPECT_EQ(reinterpret_cast<in6frame_iff *>(f)->fi_six, 2u);
  // The next hop must name the peer and not the local address.
  auto *sin6 = static_cast<const sockaddr_in6 *>(rt->rt_nh->rnh_addr);
  EXPECT_EQ(memcmp(sin6->sin6_addr.s6_addr, peer.s6_addr, 16), 0);
  // The same pair again is refused, and address() records nothing for it, so TearDown still has
  // one delete to make.
  EXPECT_EQ(address(f, me, peer, 128), EADDRINUSE);
}

}  // namespace
