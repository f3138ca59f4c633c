// IPv4 over PPPoE units on hand-made devices, with a session as the
// session service leaves it: the session header in front of every packet (and as
// tshark decodes it), no packet before the session is up, the template
// copies of the shared and destination next hops through a session change,
// the MTU rule, and the hard-down state until the daemon's NCP opens.

#include <gtest/gtest.h>

#include "ppp_test_units.h"
#include "in_wan_fixture.h"
#include "netinet/in_pppoe.h"
#include "netinet/in_sppp.h"

namespace {

using wan::bytes;
using wan::ip;

const uint32_t kOwn = ip(100, 64, 0, 1), kPeer = ip(100, 64, 0, 2), kFar = ip(203, 0, 113, 5);
const uint8_t kAc[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, kSrc[6] = {0x02, 0x00, 0x00, 0xaa, 0xbb, 0xcc};

class in_pppoe : public wan::fixture {
 protected:
  // A PPPoE unit over an Ethernet unit of a device of `mtu`.
  // The session is up unless its id is 0; without `src` the underlying
  // device has no MAC.
  ifl_t *pppoe(uint32_t mtu = 1514, uint16_t session = 0x1234, const uint8_t *src = kSrc) {
    under_ = unit(device(unique("ge-0/0/0"), mtu));
    ifl_t *l = unit(device(unique("pp0"), mtu));
    l->ifl_status |= IFLS_P2P;
    ppp_test_attach(l);
    sess_ = pppoe_sessions_.attach(l, under_, kAc, src, session);
    sess_->ps_established = session != 0;
    return l;
  }
  ifl_t *under_ = nullptr;
  pppoe_session *sess_ = nullptr;
  iff_t *family(ifl_t *l, uint32_t mtu = 0, uint32_t flags = 0, int error = 0, bool opens = false) {
    iffconfig_req r{};
    r.ifr_af = AF_INET;
    r.ifr_mtu = mtu;
    r.ifr_flags[0] = flags;
    wan::ncp_open open;
    if (opens) open.into(r);
    iff_t *out = nullptr;
    EXPECT_EQ(in_pppoe_iffconfig(l, nullptr, IFOP_ADD, &r, &out, nullptr), error);
    if (out != nullptr) families_.emplace_back(in_pppoe_iffconfig, out);
    return out;
  }
  int change_tlvs(iff_t *f) {
    iffconfig_req r{};
    r.ifr_af = AF_INET;
    r.ifr_word_c = PPP_UPDATE_TLVS;
    wan::ncp_open open;
    open.into(r);
    iff_t *out = nullptr;
    return in_pppoe_iffconfig(f->iff_ifl, f, IFOP_CHANGE, &r, &out, nullptr);
  }
  rnh_t *shared(iff_t *f) {
    rnh_t *nh = nullptr;
    EXPECT_EQ(nhrequest(in_pppoe_unnum_nexthop, f, RNH_UNICAST, 0, &nh), 0);
    return nh;
  }
  static bytes rewrite(rnh_t *nh, int op = 0) {
    void *p = nullptr;
    int n = in_pppoe_getrewrite(nh, op, &p);
    return n > 0 ? bytes(static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + n) : bytes();
  }
  static bytes session_header(uint16_t session) {
    return pseudo::cat({bytes(kAc, kAc + 6), bytes(kSrc, kSrc + 6),
                        {0x88, 0x64, 0x11, 0x00, static_cast<uint8_t>(session >> 8), static_cast<uint8_t>(session),
                         0x00, 0x00, 0x00, 0x21}});
  }
  // A family whose NCP is open, with a peer address.
  iff_t *open_family(ifl_t *l) {
    iff_t *f = family(l, 0, 0, 0, true);
    pseudo::addr_req r;
    r.local = kOwn;
    r.locallen = 32;
    r.dst = kPeer;
    r.dstlen = 32;
    EXPECT_EQ(address(in_pppoe_ifarequest, f, r), 0);
    return f;
  }
};

TEST_F(in_pppoe, PacketsLeaveBehindTheSessionHeaderAndTheNextHopsCarryItsCopy) {
  iff_t *f = open_family(pppoe());
  ASSERT_EQ(f->iff_flags & IFFF_HARDDOWN, 0u);
  rnh_t *nh = shared(f);
  bytes dgram = pseudo::datagram(kFar, 120);
  ASSERT_EQ(send(nh, dgram), 0);
  ASSERT_EQ(in_pppoe_moutput(f, packet(pseudo::datagram(ip(224, 0, 0, 5), 60)), nullptr), 0);
  const auto &frames = dev_of(f)->frames;
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], pseudo::cat({session_header(0x1234), dgram}));
  EXPECT_EQ(bytes(frames[1].begin(), frames[1].begin() + 22), session_header(0x1234));
  auto *dest = static_cast<rnh_t *>(f->iff_addrs->ifa_nh[IFA_NH_DEST]);
  EXPECT_EQ(rewrite(nh), session_header(0x1234));
  EXPECT_EQ(rewrite(nh, 2), session_header(0x1234));
  EXPECT_EQ(rewrite(dest), session_header(0x1234));
  EXPECT_EQ(f->iff_own_nh, nh);
  EXPECT_EQ(nh->rnh_refcnt, 0u);  // the family holds none: its users do
}

TEST_F(in_pppoe, AUnitThatAsksForTheCurrentSourceMacGetsItInEveryHeader) {
  // The family's template leaves the source MAC out (the device had none);
  // every packet gets the device's current one.
  ifl_t *l = pppoe(1514, 0x1234, nullptr);
  iff_t *f = open_family(l);
  const uint8_t now[6] = {0x02, 0x00, 0x00, 0x01, 0x02, 0x03};
  uint8_t sdl[20] = {sizeof sdl, 18};
  sdl[10] = 6;
  memcpy(sdl + 12, now, 6);
  under_->ifl_dev->ifd_addrs[0] = reinterpret_cast<struct sockaddr *>(sdl);
  l->ifl_pppoe->pi_flags |= PPPOE_SRC_MAC;
  ASSERT_EQ(send(shared(f), pseudo::datagram(kFar, 60)), 0);
  bytes want = session_header(0x1234);
  memcpy(&want[6], now, 6);
  EXPECT_EQ(bytes(dev_of(f)->frames.at(0).begin(), dev_of(f)->frames.at(0).begin() + 22), want);
  // Without a MAC the failure is logged and the empty copy sends nothing.
  under_->ifl_dev->ifd_addrs[0] = nullptr;
  EXPECT_EQ(send(shared(f), pseudo::datagram(kFar, 60)), ENETDOWN);
  EXPECT_TRUE(logged(LOG_ERR, "failed to add src mac to rewrite string for " + std::string(l->ifl_dev->ifd_name) +
                                  ".0 (12)"));
  EXPECT_EQ(dev_of(f)->frames.size(), 1u);
}

TEST_F(in_pppoe, BeforeTheSessionIsUpEveryPacketFailsWithEnetdown) {
  ifl_t *l = pppoe(1514, 0);
  iff_t *f = open_family(l);
  rnh_t *nh = shared(f);
  EXPECT_EQ(rewrite(nh), bytes());
  EXPECT_EQ(send(nh, pseudo::datagram(kFar, 60)), ENETDOWN);
  EXPECT_EQ(in_pppoe_moutput(f, packet(pseudo::datagram(ip(224, 0, 0, 5), 60)), nullptr), ENETDOWN);
  EXPECT_EQ(send(static_cast<rnh_t *>(f->iff_addrs->ifa_nh[IFA_NH_DEST]), pseudo::datagram(kFar, 60)), ENETDOWN);
  EXPECT_TRUE(dev_of(f)->frames.empty());
}

TEST_F(in_pppoe, ASessionChangePutsTheNewSessionIdIntoEveryUnicastNextHop) {
  ifl_t *l = pppoe();
  iff_t *f = open_family(l);
  rnh_t *nh = shared(f);
  auto *dest = static_cast<rnh_t *>(f->iff_addrs->ifa_nh[IFA_NH_DEST]);
  sess_->ps_id = 0x0bad;
  EXPECT_EQ(in_pppoe_ifchange(f, 0, 0x1), 0);  // not a session change
  EXPECT_EQ(rewrite(nh), session_header(0x1234));
  EXPECT_EQ(in_pppoe_ifchange(f, 0, 0x2), 0);
  EXPECT_EQ(rewrite(nh), session_header(0x0bad));
  EXPECT_EQ(rewrite(dest), session_header(0x0bad));
  ASSERT_EQ(send(nh, pseudo::datagram(kFar, 60)), 0);
  EXPECT_EQ(bytes(dev_of(f)->frames.at(0).begin(), dev_of(f)->frames.at(0).begin() + 22), session_header(0x0bad));
  // A session the layer cannot build for is logged and returned.
  under_->ifl_link_type = 7;  // not a link PPPoE runs over
  EXPECT_EQ(in_pppoe_ifchange(f, 0, 0x2), EOPNOTSUPP);
  EXPECT_TRUE(logged(LOG_ERR, "in_pppoe_ifchange: Setrewrite failed err 45"));
  EXPECT_EQ(rewrite(dest), session_header(0x0bad));
}

TEST_F(in_pppoe, AReplicationQueryReturnsNothingAndLogsOnce) {
  iff_t *f = open_family(pppoe());
  void *p = &p;
  EXPECT_EQ(in_pppoe_getrewrite(shared(f), 3, &p), 0);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(count_logged("in_pppoe_getrewrite IFFP_GETREPLICATION not implemented!"), 1);
}

TEST_F(in_pppoe, TheMtuFitsTheSessionOverTheUnderlyingDevice) {
  struct {
    uint32_t dev, requested, flags;
    int error;
    uint32_t mtu;
  } const cases[] = {
      {1514, 1500, PPPOE_MTU_CONFIGURED, 0, 1492},  // cut to the device less the 22 header bytes
      {9192, 1500, PPPOE_MTU_CONFIGURED, E2BIG, 0},
      {9192, 1400, PPPOE_MTU_CONFIGURED, 0, 1400},
      {9192, 0, 0, 0, 1492},
      {1400, 0, 0, 0, 1378},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.dev * 10000 + c.requested);
    kmem::log().clear();
    iff_t *f = family(pppoe(c.dev), c.requested, c.flags, c.error);
    if (c.error == 0) EXPECT_EQ(f->iff_mtu, c.mtu);
    else EXPECT_TRUE(logged(LOG_ERR, "in_pppoe_iffconfig: Check MTU failed 7"));
  }
  ifl_t *l = pppoe(1514);
  sess_->ps_max_payload = 1300;
  EXPECT_EQ(family(l)->iff_mtu, 1300u);  // the session's largest payload
}

TEST_F(in_pppoe, TheFamilyIsHardDownUntilTheNcpOpens) {
  ifl_t *l = pppoe();
  iff_t *f = family(l);
  ASSERT_NE(f->iff_flags & IFFF_HARDDOWN, 0u);
  EXPECT_EQ(send(shared(f), pseudo::datagram(kFar, 60)), ENETDOWN);
  EXPECT_EQ(change_tlvs(f), 0);
  EXPECT_EQ(f->iff_flags & IFFF_HARDDOWN, 0u);
  EXPECT_EQ(send(shared(f), pseudo::datagram(kFar, 60)), 0);
  // Address changes are not offered.
  pseudo::addr_req r;
  r.local = kOwn;
  r.locallen = 32;
  EXPECT_EQ(r.call(in_pppoe_ifarequest, f, IFOP_CHANGE), EOPNOTSUPP);
}

TEST_F(in_pppoe, TsharkDecodesTheSessionFramesAsIpv4) {
  if (!wan::have_tshark()) GTEST_SKIP() << "tshark is not installed";
  const uint32_t kSrcIp = ip(192, 0, 2, 1), kDstIp = ip(198, 51, 100, 7);
  iff_t *f = open_family(pppoe());
  ASSERT_EQ(send(shared(f), wan::echo(kSrcIp, kDstIp, 84)), 0);
  std::vector<bytes> frames = dev_of(f)->frames;
  // The PPPoE device completes the payload length of each frame.
  for (bytes &fr : frames) ipt::put16(&fr[18], static_cast<unsigned>(fr.size() - 20));
  wan::decoded d = wan::tshark_decode(1, frames, "-e pppoe.session_id -e ip.src -e ip.dst -e icmp.type");
  EXPECT_EQ(d.fields, "0x1234\t192.0.2.1\t198.51.100.7\t8\n");
  EXPECT_EQ(d.expert, "");
}

}  // namespace
