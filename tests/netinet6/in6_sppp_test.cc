// IPv6 over PPP and Cisco HDLC units on hand-made serial devices: the link
// header of each negotiated compression and of Cisco HDLC on the unicast
// and multicast paths (and as tshark decodes it), the forwarding engine's
// rewrite, the family's own next hop, the MTU rules of the family and of a
// device change, the held-down state, and the next hops and routes of
// addresses.

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "../route/route_start.h"
#include "../netinet/in_wan_fixture.h"
#include "netinet/in_sppp.h"
#include "netinet6/in6.h"
#include "netinet6/in6_ifa.h"
#include "netinet6/in6_sppp.h"
#include "netinet6/nd6_snd.h"
#include "netinet/in_var.h"

namespace {

using wan::bytes;

// Fits in6_sppp_iffconfig to the signature the fixture stores with a family. The filter argument
// is dropped and a 0 goes in its place.
int v6config(ifl_t *l, iff_t *f, int op, struct iffconfig_req *r, iff_t **out, struct iff_filter *) {
  return in6_sppp_iffconfig(l, f, op, r, out, 0);
}

// An IPv6 UDP datagram of len bytes, hop limit 64, from 2001:db8::1 to dst
// (its last byte given; ff02::last when multicast).
bytes datagram6(size_t len, uint8_t last, bool multicast = false) {
  // len must be at least 40, the size of the header; 100 gives a payload length of 60. Without
  // multicast the destination is 2001:db8:9::last.
  bytes p(len);
  p[0] = 0x60;
  uint16_t plen = static_cast<uint16_t>(len - 40);
  p[4] = static_cast<uint8_t>(plen >> 8);
  p[5] = static_cast<uint8_t>(plen);
  p[6] = 59;  // no next header
  p[7] = 64;
  p[8] = 0x20, p[9] = 0x01, p[10] = 0x0d, p[11] = 0xb8, p[23] = 1;
  if (multicast)
    p[24] = 0xff, p[25] = 0x02;
  else
    p[24] = 0x20, p[25] = 0x01, p[26] = 0x0d, p[27] = 0xb8, p[28] = 0, p[29] = 9;
  p[39] = last;
  for (size_t i = 40; i < len; i++) p[i] = static_cast<uint8_t>(i);
  return p;
}

// Groups go in high byte first and the rest stay zero: {0xff02, 0, 0, 0, 0, 0, 0, 1} is ff02::1.
// More than eight groups don't fit.
in6_addr a6(std::initializer_list<unsigned> groups) {
  in6_addr a{};
  int i = 0;
  for (unsigned g : groups) {
    a.s6_addr[i++] = static_cast<uint8_t>(g >> 8);
    a.s6_addr[i++] = static_cast<uint8_t>(g);
  }
  return a;
}

class in6_sppp : public wan::fixture {
 protected:
  void SetUp() override {
    route_layer_start(true);
    wan::fixture::SetUp();
    // Table 0 is looked up, not made for the test, so the tests here share it. Addresses and
    // settings put into it have to be taken out again. It is there only once the route layer has
    // started with the IPv6 tables.
    t6_ = rt_table_get(AF_INET6_CODE, 0);
    ASSERT_NE(t6_, nullptr);
  }
  // Adds the family without the daemon's open. A PPP family made this way is held down and refuses
  // to send, while a Cisco HDLC one sends at once.
  iff_t *family(ifl_t *l, uint32_t mtu = 0, int error = 0) { return add(v6config, l, mtu, error); }
  // A family the daemon opened as it came.
  iff_t *open_family(ifl_t *l) {
    // The open is written into the request itself, so the family comes up with the add. As this
    // path goes around add(), the family is entered in families_ by hand.
    iffconfig_req r{};
    r.ifr_af = AF_INET6_CODE;
    wan::ncp_open open;
    open.into(r);
    iff_t *out = nullptr;
    EXPECT_EQ(in6_sppp_iffconfig(l, nullptr, IFOP_ADD, &r, &out, 0), 0);
    if (out != nullptr) families_.emplace_back(v6config, out);
    return out;
  }
  // Asks for the family's shared next hop. Repeated calls return the same one, so it can be used
  // freely in a test.
  rnh_t *own(iff_t *f) {
    rnh_t *nh = nullptr;
    EXPECT_EQ(nhrequest(in6_sppp_unnum_nexthop, f, RNH_UNICAST, 0, &nh), 0);
    return nh;
  }
  // A null address is passed with length 0, a local address with 128. dlen goes in twice, and the
  // second time it doesn't depend on dst.
  int ifareq(iff_t *f, int op, const in6_addr *local, const in6_addr *dst, uint16_t dlen, ifa_t **out) {
    return in6_sppp_ifarequest(f, op, dst != nullptr ? dlen : 0, const_cast<in6_addr *>(dst), local != nullptr ? 128 : 0,
                               const_cast<in6_addr *>(local), 0, nullptr, 0, nullptr, 0, nullptr, dlen, 0, out);
  }
  // The match may answer with a shorter prefix that covers the address. Comparing the length turns
  // that into an exact lookup, so a deleted /128 gives null even if a wider route still covers it.
  rtentry_t *exact6(const in6_addr &a, uint16_t plen) {
    rtentry_t *rt = t6_->rtb_ops->rn_match(t6_, RNM_HEAD, plen, a.s6_addr, 0);
    return rt != nullptr && rt->rt_plen == plen ? rt : nullptr;
  }
  rtb *t6_ = nullptr;
};

// The frame must hold at least n bytes.
bytes head(const bytes &frame, size_t n) { return bytes(frame.begin(), frame.begin() + static_cast<long>(n)); }

TEST_F(in6_sppp, EachLinkSendsTheHeaderOfItsCompressionAndTheRewriteStaysFull) {
  // Full PPP framing is the address and control bytes ff 03 and the protocol 00 57. ACFC drops the
  // first two, PFC drops the leading 00, and both together leave the single byte 57. Cisco HDLC
  // marks multicast in its first byte, 8f against 0f, and carries the EtherType 86 dd.
  struct header_case {
    const char *name;
    uint8_t encap;
    uint32_t status;
    bytes unicast, multicast;
  } cases[] = {
      {"ppp", 4, 0, {0xff, 0x03, 0x00, 0x57}, {0xff, 0x03, 0x00, 0x57}},
      {"ppp acfc", 4, IFLS_PPP_ACFC, {0x00, 0x57}, {0x00, 0x57}},
      {"ppp pfc", 4, IFLS_PPP_PFC, {0xff, 0x03, 0x57}, {0xff, 0x03, 0x57}},
      {"ppp both", 4, IFLS_PPP_ACFC | IFLS_PPP_PFC, {0x57}, {0x57}},
      {"cisco hdlc", 12, 0, {0x0f, 0x00, 0x86, 0xdd}, {0x8f, 0x00, 0x86, 0xdd}},
  };
  for (const header_case &c : cases) {
    SCOPED_TRACE(c.name);
    ifl_t *l = serial("se-1/0/0", c.encap);
    // The bits stand for what the link negotiated and are set straight on the unit, before the
    // family sends anything.
    l->ifl_status |= c.status;
    iff_t *f = open_family(l);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->iff_af, AF_INET6_CODE);
    EXPECT_EQ(f->iff_flags & IFFF_HARDDOWN, 0u) << "the daemon opened it";
    rnh_t *nh = own(f);
    bytes dgram = datagram6(100, 2);
    ASSERT_EQ(send(nh, dgram), 0);
    // Multicast goes through the family's own output procedure and needs no next hop; the datagram
    // before it went through one.
    ASSERT_EQ(f->iff_procs->moutput(f, packet(datagram6(60, 0xfb, true)), nullptr), 0);
    const auto &frames = dev_of(f)->frames;
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(head(frames[0], c.unicast.size()), c.unicast);
    // Everything behind the link header must equal the datagram, hop limit included. The services
    // units, in contrast, raise it.
    EXPECT_EQ(bytes(frames[0].begin() + static_cast<long>(c.unicast.size()), frames[0].end()), dgram);
    EXPECT_EQ(head(frames[1], c.multicast.size()), c.multicast);
    EXPECT_EQ(frames[1][c.multicast.size()], 0x60);
    void *rw = nullptr;
    // The rewrite is the full four bytes whatever was negotiated: with both compressions the frame
    // starts with 57 alone, but this still returns ff 03 00 57.
    ASSERT_EQ(in6_sppp_getrewrite(nh, 0, &rw), 4);
    EXPECT_EQ(bytes(static_cast<uint8_t *>(rw), static_cast<uint8_t *>(rw) + 4),
              c.encap == 4 ? bytes({0xff, 0x03, 0x00, 0x57}) : bytes({0x0f, 0x00, 0x86, 0xdd}));
    EXPECT_EQ(in6_sppp_getrewrite(nh, 0, nullptr), 4) << "the length without an out pointer";
    // For 2 and 3 as the second argument there is no rewrite, which is a length of 0 and not an
    // error.
    EXPECT_EQ(in6_sppp_getrewrite(nh, 2, &rw), 0);
    EXPECT_EQ(in6_sppp_getrewrite(nh, 3, &rw), 0);
  }
}

TEST_F(in6_sppp, TheFamilysOwnNextHopAndItsRefusals) {
  iff_t *f = family(serial("se-1/0/1", 12));
  // none starts as a non-null value that is not a real pointer, so the null expected below proves
  // that the call wrote it.
  rnh_t *a = own(f), *b = own(f), *none = reinterpret_cast<rnh_t *>(1);
  EXPECT_EQ(a, b) << "made once";
  EXPECT_EQ(a->rnh_type, RNH_UNICAST);
  EXPECT_EQ(a->rnh_output, in6_ciscohdlc_rnhoutput);
  EXPECT_EQ(f->iff_own_nh, a);
  // Another type is no error: the request succeeds and hands back null, so a caller has to check
  // the pointer as well as the result.
  EXPECT_EQ(nhrequest(in6_sppp_unnum_nexthop, f, 10, 0, &none), 0);
  EXPECT_EQ(none, nullptr) << "other types get no next hop";
  EXPECT_EQ(nhrequest(in6_sppp_unnum_nexthop, f, RNH_UNICAST, 1, &none), EINVAL);
}

TEST_F(in6_sppp, MtuRulesRefusalsAndTheHeldDownState) {
  struct mtu_case {
    uint32_t given, want;
    // The ceiling is four bytes below the device's MTU, the room of the link header. 0 takes the
    // ceiling and 9000 is cut down to it, where a services unit would refuse. Below 64 the request
    // fails and no family is made.
    int error;
  } cases[] = {{0, 1496, 0}, {1400, 1400, 0}, {1496, 1496, 0}, {9000, 1496, 0}, {64, 64, 0}, {1, 0, EINVAL},
               {63, 0, EINVAL}};
  for (const mtu_case &c : cases) {
    SCOPED_TRACE(c.given);
    iff_t *f = family(serial("se-1/1/0", 12), c.given, c.error);
    if (c.error != 0) {
      EXPECT_EQ(f, nullptr);
      continue;
    }
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->iff_mtu, c.want);
  }
  ifl_t *l = serial("se-1/1/1", 4);
  iff_t *f = family(l, 1400);
  ASSERT_NE(f, nullptr);
  EXPECT_NE(f->iff_flags & IFFF_HARDDOWN, 0u) << "held down until the daemon opens it";
  // The next hop can be had while the family is down; it is the send that fails, and no frame
  // reaches the device.
  EXPECT_EQ(send(own(f), datagram6(80, 3)), ENETDOWN);
  EXPECT_TRUE(dev_of(f)->frames.empty());

  // A device MTU drop lowers the family MTU and keeps its flags; a rise
  // leaves it.
  uint64_t flags = f->iff_flags;
  // The device field changes first and ifchange then reports it with 0x4. 1000 less the four
  // header bytes gives 996.
  l->ifl_dev->ifd_mtu = 1000;
  EXPECT_EQ(f->iff_procs->ifchange(f, 0x4, 0), 0);
  EXPECT_EQ(f->iff_mtu, 996u);
  EXPECT_EQ(f->iff_flags, flags);
  // The device would now allow 1496, but the family stays at 996: the change only lowers the
  // value.
  l->ifl_dev->ifd_mtu = 1500;
  EXPECT_EQ(f->iff_procs->ifchange(f, 0x4, 0), 0);
  EXPECT_EQ(f->iff_mtu, 996u);
  EXPECT_EQ(f->iff_procs->ifchange(f, 0x2, 0), 0);
  EXPECT_EQ(f->iff_mtu, 996u) << "only a device MTU change";

  iffconfig_req r{};
  // Starts non-null to show that a refused operation still clears the out pointer.
  iff_t *out = reinterpret_cast<iff_t *>(1);
  EXPECT_EQ(in6_sppp_iffconfig(l, nullptr, 7, &r, &out, 0), EOPNOTSUPP);
  EXPECT_EQ(out, nullptr);
  r.ifr_mtu = 40;
  iff_t *c = family(serial("se-1/1/2", 12));
  // 40 is under the minimum of 64, so a change is held to the same lower bound as an add.
  EXPECT_EQ(in6_sppp_iffconfig(c->iff_ifl, c, IFOP_CHANGE, &r, &out, 0), EINVAL);
  r.ifr_mtu = 1200;
  EXPECT_EQ(in6_sppp_iffconfig(c->iff_ifl, c, IFOP_CHANGE, &r, &out, 0), 0);
  EXPECT_EQ(c->iff_mtu, 1200u);
}

TEST_F(in6_sppp, AnAddressWithADestinationGetsItsNextHopAndInterfaceRoute) {
  iff_t *f = family(serial("se-1/2/0", 4));
  in6_addr local = a6({0x2001, 0xdb8, 0, 1, 0, 0, 0, 1}), peer = a6({0x2001, 0xdb8, 0, 1, 0, 0, 0, 2});
  ifa_t *ifa = nullptr, *again = nullptr;
  ASSERT_EQ(ifareq(f, IFOP_ADD, &local, &peer, 128, &ifa), 0);
  ASSERT_NE(ifa, nullptr);
  // The same local and destination pair is a duplicate and gives EEXIST. A different local address
  // with this destination gets EADDRINUSE further down, because the peer's /128 route is already
  // taken.
  EXPECT_EQ(ifareq(f, IFOP_ADD, &local, &peer, 128, &again), EEXIST);
  rtentry_t *rt = exact6(peer, 128);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->rt_type, 7u);
  EXPECT_EQ(rt->rt_ifindex, f->iff_ifl->ifl_index);
  ASSERT_NE(rt->rt_nh, nullptr);
  EXPECT_EQ(rt->rt_nh->rnh_type, RNH_UNICAST);
  EXPECT_EQ(rt->rt_nh->rnh_output, in6_sppp_rnhoutput);
  // The add also enters a local next hop for the unit's own address; the delete has to take it out
  // along with the peer's route.
  EXPECT_NE(in6_nhlocal_lookup(t6_, local.s6_addr), nullptr);
  ifa_t *got = nullptr;
  EXPECT_EQ(ifareq(f, IFOP_GET, &local, &peer, 128, &got), 0);
  EXPECT_EQ(got, ifa);
  in6_addr other = a6({0x2001, 0xdb8, 0, 1, 0, 0, 0, 3});
  EXPECT_EQ(ifareq(f, IFOP_ADD, &other, &peer, 128, &again), EADDRINUSE) << "the destination has a route";
  EXPECT_EQ(ifareq(f, 9, &local, &peer, 128, &got), EOPNOTSUPP);
  EXPECT_EQ(ifareq(f, IFOP_DELETE, &local, &peer, 128, &got), 0);
  EXPECT_EQ(exact6(peer, 128), nullptr);
  EXPECT_EQ(in6_nhlocal_lookup(t6_, local.s6_addr), nullptr);
  EXPECT_EQ(ifareq(f, IFOP_GET, &local, &peer, 128, &got), ENOENT);
  EXPECT_EQ(ifareq(f, IFOP_DELETE, &local, &peer, 128, &got), ENOENT);

  // Family flag 0x8 retypes the routes of tunnel addresses only.
  iffconfig_req r{};
  r.ifr_af = AF_INET6_CODE;
  r.ifr_flags[0] = 0x8;
  iff_t *g = nullptr;
  ASSERT_EQ(in6_sppp_iffconfig(serial("se-1/2/1", 4), nullptr, IFOP_ADD, &r, &g, 0), 0);
  // The family was made by a direct call, so the fixture doesn't know it until it is listed here.
  families_.emplace_back(v6config, g);
  ASSERT_NE(g->iff_flags & 0x8, 0u);
  // The same pair can be used again because the first family's address was deleted above.
  // Otherwise the peer's route would still be there and the add would be refused.
  ASSERT_EQ(ifareq(g, IFOP_ADD, &local, &peer, 128, &ifa), 0);
  ASSERT_NE(rt = exact6(peer, 128), nullptr);
  EXPECT_EQ(rt->rt_type, 7u) << "a serial address's interface route";
  EXPECT_EQ(ifareq(g, IFOP_DELETE, &local, &peer, 128, &got), 0);
}

// A neighbour-discovery message the secure-ND daemon writes for a PPP
// unit is refused: a serial family has no neighbour-discovery output, and
// nothing is framed for the link.
TEST_F(in6_sppp, TheSecureNdDaemonsMessageForASerialUnitIsRefused) {
  iff_t *f = open_family(serial("se-1/3/0", 4));
  ASSERT_NE(f, nullptr);
  bytes msg = datagram6(72, 2);
  // 58 is ICMPv6, and type 135 in the first byte behind the 40-byte header is a neighbour
  // solicitation.
  msg[6] = 58;
  msg[40] = 135;
  struct mbuf *m = packet(msg);
  struct nd6_snd_params p {};
  p.icmp6_offset = 40;
  p.flags = ND6_SND_OUTGOING;
  // The parameters travel with the packet and name the unit by its index, so the output call
  // itself gets no family.
  ASSERT_EQ(nd6_snd_param_attach(m, reinterpret_cast<const uint8_t *>(&p), f->iff_ifl->ifl_index), 0);
  // The family was opened and could send, so the refusal is not due to a link that is down.
  EXPECT_EQ(nd6_daemon_output(m, nullptr), ND6_SND_REFUSED);
  EXPECT_TRUE(dev_of(f)->frames.empty());
}

TEST_F(in6_sppp, TsharkDecodesPppAndCiscoHdlcAsIpv6) {
  if (!wan::have_tshark()) GTEST_SKIP() << "tshark is not installed";
  std::vector<bytes> ppp, cisco;
  // One frame for each combination of the two compressions goes into a single capture, so the
  // decoder must recognise every form without being told which was negotiated.
  for (uint32_t status : {0, IFLS_PPP_ACFC, IFLS_PPP_PFC, IFLS_PPP_ACFC | IFLS_PPP_PFC}) {
    ifl_t *l = serial("se-1/3/0", 4);
    l->ifl_status |= status;
    iff_t *f = open_family(l);
    ASSERT_EQ(send(own(f), datagram6(80, 2)), 0);
    // at() throws if nothing was sent, where an index would read past the end.
    ppp.push_back(dev_of(f)->frames.at(0));
  }
  iff_t *c = family(serial("se-1/3/1", 12));
  ASSERT_EQ(send(own(c), datagram6(80, 2)), 0);
  ASSERT_EQ(in6_sppp_moutput(c, packet(datagram6(80, 0xfb, true)), nullptr), 0);
  cisco = dev_of(c)->frames;
  const std::string fields = "-e ppp.protocol -e ipv6.src -e ipv6.dst";
  wan::decoded p = wan::tshark_decode(9, ppp, fields);  // PPP
  // All four frames must decode to the same line: the shortened 57 is still reported as protocol
  // 0x0057.
  std::string one = "0x0057\t2001:db8::1\t2001:db8:9::2\n";
  EXPECT_EQ(p.fields, one + one + one + one);
  // An empty expert field means the decoder had no complaint about the frames.
  EXPECT_EQ(p.expert, "");
  wan::decoded h = wan::tshark_decode(104, cisco, "-e ipv6.src -e ipv6.dst");  // Cisco HDLC
  EXPECT_EQ(h.fields, "2001:db8::1\t2001:db8:9::2\n2001:db8::1\tff02::fb\n");
  EXPECT_EQ(h.expert, "");
}

}  // namespace

namespace {

// The source for a next hop and the outgoing unit of a packet, over two
// serial units with one global address each.
class in6_source : public in6_sppp {
 protected:
  void SetUp() override {
    in6_sppp::SetUp();
    a_ = family(serial("se-1/3/0", 4));
    b_ = family(serial("se-1/3/1", 4));
    ASSERT_EQ(ifareq(a_, IFOP_ADD, &la_, &pa_, 128, &ia_), 0);
    ASSERT_EQ(ifareq(b_, IFOP_ADD, &lb_, &pb_, 128, &ib_), 0);
    addrs_ = {{a_, la_, pa_}, {b_, lb_, pb_}};
    // Saved after both addresses are in and put back before they are deleted, so the deletes find
    // the setting that the adds left behind.
    saved_pref_ = *rtb_primary_iff(t6_);
  }
  // The table setting and the selection switch outlive a test, so both are reset first. The
  // addresses are deleted next, while their families still exist; the base TearDown comes last. A
  // test that adds an address must append it to addrs_ to have it removed here.
  void TearDown() override {
    *rtb_primary_iff(t6_) = saved_pref_;
    ip_local_address_selection = 0;
    ifa_t *gone = nullptr;
    for (auto &[f, l, p] : addrs_) EXPECT_EQ(ifareq(f, IFOP_DELETE, &l, &p, 128, &gone), 0);
    in6_sppp::TearDown();
  }
  uint32_t unit(iff_t *f) const { return f->iff_ifl->ifl_index; }
  // The null check comes first, so a missing source fails the expectation without reaching memcmp.
  static bool is(const uint8_t *got, const in6_addr &want) { return got != nullptr && memcmp(got, want.s6_addr, 16) == 0; }
  const uint8_t *table_default() const {
    return reinterpret_cast<const sockaddr_in6 *>(t6_->rtb_addr)->sin6_addr.s6_addr;
  }
  in6_addr la_ = a6({0x2001, 0xdb8, 0, 0xa, 0, 0, 0, 1}), pa_ = a6({0x2001, 0xdb8, 0, 0xa, 0, 0, 0, 2});
  in6_addr lb_ = a6({0x2001, 0xdb8, 0, 0xb, 0, 0, 0, 1}), pb_ = a6({0x2001, 0xdb8, 0, 0xb, 0, 0, 0, 2});
  in6_addr far_ = a6({0x2001, 0xdb8, 0xff, 0, 0, 0, 0, 9});
  iff_t *a_ = nullptr, *b_ = nullptr, *saved_pref_ = nullptr;
  ifa_t *ia_ = nullptr, *ib_ = nullptr;
  std::vector<std::tuple<iff_t *, in6_addr, in6_addr>> addrs_;
};

TEST_F(in6_source, ThePrimaryForANextHopInItsOrder) {
  // The order below starts from unit A's primary, so A must really hold one.
  ASSERT_EQ(a_->iff_primary, ia_);
  rnh_t *nh_b = static_cast<rnh_t *>(ib_->ifa_nh[IN6_IFA_SUBNET_NH]);
  ASSERT_NE(nh_b, nullptr);
  EXPECT_TRUE(is(in6_primary(t6_, nh_b, unit(a_), unit(b_), 0, far_.s6_addr), la_)) << "unit A first";
  // A tentative address does not qualify: the next hop's own address.
  auto *sa = reinterpret_cast<in6_ifaddr *>(ia_);
  sa->ia6_state = IN6_IFF_TENTATIVE;
  // Both unit arguments name A, whose only address is now tentative. That leaves B's address,
  // which can only have come from the next hop.
  EXPECT_TRUE(is(in6_primary(t6_, nh_b, unit(a_), unit(a_), 0, far_.s6_addr), lb_));
  // Without next hop: unit B.
  EXPECT_TRUE(is(in6_primary(t6_, nullptr, unit(a_), unit(b_), 0, far_.s6_addr), lb_));
  sa->ia6_state = IN6_IFF_DUPLICATED;
  // Nothing qualifies: the table's default local address, none without table.
  EXPECT_EQ(in6_primary(t6_, nullptr, unit(a_), 0, 0, far_.s6_addr), table_default());
  EXPECT_EQ(in6_primary(nullptr, nullptr, unit(a_), 0, 0, far_.s6_addr), nullptr);
  // Unit A qualifies again from here on; the selection checks at the end expect its address.
  sa->ia6_state = 0;
  // A site-local source does not reach a global destination.
  in6_addr site = a6({0xfec0, 0, 0, 1, 0, 0, 0, 1}), sitepeer = a6({0xfec0, 0, 0, 1, 0, 0, 0, 2});
  iff_t *c = family(serial("se-1/3/2", 4));
  ifa_t *ic = nullptr;
  ASSERT_EQ(ifareq(c, IFOP_ADD, &site, &sitepeer, 128, &ic), 0);
  // Lets TearDown delete this address together with the other two.
  addrs_.emplace_back(c, site, sitepeer);
  EXPECT_TRUE(is(in6_primary(t6_, nullptr, unit(c), unit(b_), 0, far_.s6_addr), lb_)) << "scope too narrow";
  in6_addr sitedst = a6({0xfec0, 0, 0, 9, 0, 0, 0, 1});
  // The same two units as before with a site-local destination: the scope now suffices and the
  // first unit wins again.
  EXPECT_TRUE(is(in6_primary(t6_, nullptr, unit(c), unit(b_), 0, sitedst.s6_addr), site));
  // Local address selection: ordinary next hops take the table default,
  // unless the caller says not to; local next hops never do.
  ip_local_address_selection = 1;
  // With the switch on, the table default comes before unit A, which qualifies and would have been
  // first. Passing 1 as the fifth argument restores the usual order, and a local next hop keeps it
  // even with 0.
  EXPECT_EQ(in6_primary(t6_, nh_b, unit(a_), 0, 0, far_.s6_addr), table_default());
  EXPECT_TRUE(is(in6_primary(t6_, nh_b, unit(a_), 0, 1, far_.s6_addr), la_));
  rnh_t *local = static_cast<rnh_t *>(ia_->ifa_nh[IN6_IFA_LOCAL_NH]);
  EXPECT_TRUE(is(in6_primary(t6_, local, unit(a_), 0, 0, far_.s6_addr), la_));
}

TEST_F(in6_source, TheOutgoingUnitOfAPacket) {
  in6_addr group = a6({0xff02, 0, 0, 0, 0, 0, 0, 1});
  *rtb_primary_iff(t6_) = b_;
  // The options name a unit of their own, which is returned although the table prefers B. The
  // control block is left as it was.
  ip6_pktopts opts{unit(a_)};
  in6_dstif_pcb pcb{unit(a_), 0};
  uint32_t out = 0;
  EXPECT_EQ(in6_get_dstif(&out, &opts, group.s6_addr, &pcb), unit(a_)) << "the options win";
  EXPECT_EQ(out, unit(a_));
  EXPECT_EQ(pcb.in6p_oif, 0u);
  // For a unicast destination the answer is the block's in6p_oif, still 0 here, and the table's
  // preferred family is not considered.
  EXPECT_EQ(in6_get_dstif(&out, nullptr, far_.s6_addr, &pcb), 0u) << "unicast: the block's own";
  // These calls build on each other. This one finds in6p_oif at 0, takes B from the table and
  // stores it in the block. Once A is written there, the next call returns A although the table
  // still prefers B.
  EXPECT_EQ(in6_get_dstif(&out, nullptr, group.s6_addr, &pcb), unit(b_)) << "the table's preferred family";
  EXPECT_EQ(pcb.in6p_oif, unit(b_)) << "remembered";
  pcb.in6p_oif = unit(a_);
  EXPECT_EQ(in6_get_dstif(&out, nullptr, group.s6_addr, &pcb), unit(a_)) << "a named unit stays";
  in6_dstif_pcb unbound{0, 0};
  EXPECT_EQ(in6_get_dstif(&out, nullptr, group.s6_addr, &unbound), unit(b_)) << "no unit: the default table's";
  *rtb_primary_iff(t6_) = nullptr;
  in6_dstif_pcb none{unit(a_), 0};
  // The out pointer may be null; the unit is also the return value, and 0 means that none was
  // found.
  EXPECT_EQ(in6_get_dstif(nullptr, nullptr, group.s6_addr, &none), 0u) << "no preferred family";
}

}  // namespace
