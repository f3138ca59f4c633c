// Serial units facing each other across a serial line of the engine test
// peer: each unit's device sends through one test peer (its frames as TTP
// link-layer output), the peers' serial wire carries them, and the far
// peer hands them to the other unit as TTP link-layer input. Both ends run
// their keepalives on the test clock. Cisco HDLC units keep each other up
// with SLARP; PPP units are brought up by a test PPP daemon at each end
// (LCP, PAP one way and CHAP the other, IPCP, its state records written
// into the unit and family), answer each other's echoes in the kernel and
// carry pings. When one end's line goes silent the other declares its
// link down at the fourth missed interval. The line's capture is decoded
// by tshark.

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "in_wan_fixture.h"
#include "net/if_spppsubr.h"
#include "net/if_uppp.h"
#include "net/if_uppp_options.h"
#include "idl/ifmsg_idl.h"
#include "net/raw_if.h"
#include "netinet/in_sppp.h"
#include "peer/serial_wire.h"
#include "peer/tnp_peer.h"
#include "ppp_channel.h"
#include "sys/callout.h"
#include "sys/kernel.h"

// The test clock of the sppp cases (sppp_test.cc): on or off, and run on
// by some seconds, firing the keepalive timeout on its way; and the switch
// that sends control frames down the real daemon path.
extern "C" void sppp_test_clock_on(bool on);
extern "C" void sppp_test_clock_run(double seconds);
extern "C" bool sppp_test_real_daemon_path;
extern std::vector<std::pair<uint32_t, std::vector<uint8_t>>> &ether_test_ip_received();

// What goes up the raw-interface sockets of protocol 4 reaches the daemon
// of its unit while a PPP line case runs; everything else goes on as it
// would.
extern "C" void __real_raw_if_input(struct mbuf *m, int proto);
std::map<uint32_t, test_pppd::daemon *> line_daemons;
extern "C" void __wrap_raw_if_input(struct mbuf *m, int proto) {
  auto it = proto == 4 ? line_daemons.find(m->m_pkthdr.rcvif) : line_daemons.end();
  if (!test_pppd::deliver_raw(it != line_daemons.end() ? it->second : nullptr, m, proto))
    __real_raw_if_input(m, proto);
}

namespace {

using wan::bytes;
using wan::ip;

constexpr uint32_t kKernel = 0x01000004;
constexpr uint64_t kFamilyHardDown = 0x4;     // family flag the daemon clears when the NCP opens

// One end: a device whose output goes to its engine stand-in, and the
// engine's packets for the kernel turned into device input.
struct end_point {
  pseudo::test_dev *dev = nullptr;
  ifl_t *unit = nullptr;
  tnp_peer::peer *engine = nullptr;
  uint32_t engine_addr = 0;
};
end_point *ends[2];

int to_engine(ifd_t *ifd, struct mbuf *m) {
  end_point *e = ends[0] != nullptr && &ends[0]->dev->ifd == ifd ? ends[0] : ends[1];
  tnp_peer::bytes f(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, f.data());
  m_freem(m);
  tnp_peer::tnp_packet p;
  p.version = 3;
  p.proto = tnp_peer::ttp;
  p.dst = e->engine_addr;
  p.src = kKernel;
  p.payload = tnp_peer::encode_ttp({.type = 2, .ifl = ifd->ifd_index}, f, true);
  tnp_peer::frame fr;
  fr.dst = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  fr.data = tnp_peer::encode_tnp(p);
  tnp_peer::bytes w = tnp_peer::encode_frame(fr);
  e->engine->receive(w.data(), w.size(), 0);
  return 0;
}

// What an engine sends the kernel: link-layer input for a unit, given to
// the input of its device's link kind.
void from_engine(const tnp_peer::bytes &w) {
  auto f = tnp_peer::decode_frame(w.data(), w.size());
  if (!f) return;
  auto t = tnp_peer::decode_tnp(f->data.data(), f->data.size());
  if (!t || t->proto != tnp_peer::ttp) return;
  auto h = tnp_peer::decode_ttp(t->payload, false);
  if (!h || h->type != 1) return;
  ifl_t *l = ifl_lookup_index(h->ifl);
  if (l == nullptr) return;
  const size_t n = t->payload.size() - tnp_peer::ttp_header_len;
  struct mbuf *m = m_devget(t->payload.data() + tnp_peer::ttp_header_len, static_cast<int>(n), 0, 0, nullptr);
  if (l->ifl_dev->ifd_media.ifd_link == SPPP_LINK_PPP)
    sppp_input(l->ifl_dev, m);
  else
    ciscohdlc_input(l->ifl_dev, m);
  sppp_softintr(nullptr);
}

// Two devices of one link kind, their units and the line between them.
class line_fixture : public wan::fixture {
 protected:
  void build(uint8_t link) {
    sppp_init(nullptr);
    sppp_test_clock_on(true);
    for (int i = 0; i < 2; i++) {
      end_point &e = e_[i];
      e.dev = device(unique(i == 0 ? "se-20/0/0" : "se-21/0/0"), 1500);
      e.dev->ifd.ifd_media.ifd_link = link;
      if (link == SPPP_LINK_PPP) e.dev->ifd.ifd_encap = PPP_ENCAP_PPP;  // the framing next hops build
      e.dev->ifd.ifd_ops.output = to_engine;
      e.engine_addr = 0x10u + static_cast<uint32_t>(i);
      tnp_peer::config c;
      c.addr = e.engine_addr;
      c.mac[5] = static_cast<uint8_t>(0x10 + i);
      c.hello = false;
      engines_[i] = std::make_unique<tnp_peer::peer>(c, from_engine);
      e.engine = engines_[i].get();
      ends[i] = &e;
    }
    iflconfig_req r{};
    for (end_point &e : e_) ASSERT_EQ(sppp_iflconfig(&e.dev->ifd, nullptr, IFOP_ADD, &r, &e.unit), 0);
    // The line: each engine's wire knows its own port and unit and hands
    // what comes off its port to the other end.
    for (int i = 0; i < 2; i++) {
      tnp_peer::line_config lc{.dev_index = e_[i].dev->ifd.ifd_index, .unit_index = e_[i].unit->ifl_index,
                               .kernel = kKernel};
      wires_[i] = std::make_unique<tnp_peer::serial_wire>(*engines_[i], lc, [this, i](const tnp_peer::bytes &f) {
        wires_[1 - i]->from_line(f.data(), f.size());
      });
    }
  }
  void TearDown() override {
    for (end_point &e : e_) {
      iflconfig_req r{};
      ifl_t *out = nullptr;
      if (e.unit != nullptr) EXPECT_EQ(sppp_iflconfig(&e.dev->ifd, e.unit, IFOP_DELETE, &r, &out), 0);
    }
    wires_[0].reset();
    wires_[1].reset();
    ends[0] = ends[1] = nullptr;
    sppp_test_clock_on(false);
    wan::fixture::TearDown();
  }
  // A capture file of the first end's line; its path.
  std::string capture(uint32_t linktype) {
    char cap[] = "/tmp/sppp_line_XXXXXX";
    int fd = mkstemp(cap);
    EXPECT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(wires_[0]->capture(cap, linktype));
    return cap;
  }
  // Runs the clock on in steps of `step` seconds until `done` or `limit`
  // seconds have passed; whether `done` came.
  template <typename F>
  bool run_until(F done, double limit, double step = 0.1) {
    for (double t = 0; t < limit; t += step) {
      if (done()) return true;
      sppp_test_clock_run(step);
      tick();
    }
    return done();
  }
  virtual void tick() {}
  // The first end stops just after it sent its last keepalive: from then on
  // nothing leaves the second end's port. The first end's keepalives sent
  // until its link is down, with at most `limit` of them.
  uint32_t silence_the_far_end(uint32_t limit) {
    wires_[1]->settings().down = true;
    const uint32_t sent_before = ppp_ifl_of(e_[0].unit)->pp_ka_sent;
    while (!(e_[0].dev->ifd.ifd_status & SPPP_LINKDOWN) && ppp_ifl_of(e_[0].unit)->pp_ka_sent - sent_before < limit) {
      sppp_test_clock_run(0.5);
      tick();
    }
    return ppp_ifl_of(e_[0].unit)->pp_ka_sent - sent_before;
  }
  // The second end goes silent: the first declares its link down at the
  // fourth interval without a keepalive from it, once, and the capture ends.
  void expect_down_at_the_fourth_interval() {
    const std::string warning = std::string(e_[0].dev->ifd.ifd_name) + ".0 down: no keepalive.\n";
    EXPECT_EQ(silence_the_far_end(10), 4u) << "down at the fourth missed interval";
    EXPECT_TRUE(e_[0].dev->ifd.ifd_status & SPPP_LINKDOWN);
    EXPECT_EQ(ppp_ifl_of(e_[0].unit)->pp_missed, 0xffff) << "and stays declared down";
    EXPECT_EQ(count_logged(warning), 1);
    wires_[0]->stop_capture();
  }
  // tshark read the whole capture and found nothing malformed.
  static void expect_clean(const wan::decoded &d) {
    EXPECT_EQ(d.fields.find("(tshark failed)"), std::string::npos);
    EXPECT_EQ(d.expert.find_first_not_of(" \t\n"), std::string::npos) << d.expert;
  }
  // tshark's fields of a capture, and its expert lines at warning level
  // and above; the file goes.
  static wan::decoded decode(const std::string &cap, const std::string &fields) {
    wan::decoded d;
    d.fields = ipt::tshark_fields(cap, "-o ip.check_checksum:TRUE", fields);
    if (FILE *p = popen(("tshark -o ip.check_checksum:TRUE -q -z expert,warn -r " + cap + " 2>/dev/null").c_str(),
                        "r")) {
      char line[256];
      while (fgets(line, sizeof line, p) != nullptr) d.expert += line;
      pclose(p);
    }
    unlink(cap.c_str());
    return d;
  }
  static size_t lines(const std::string &s) {
    size_t n = 0;
    for (size_t at = 0; (at = s.find('\n', at)) != std::string::npos; at++) n++;
    return n;
  }

  end_point e_[2];
  std::unique_ptr<tnp_peer::peer> engines_[2];
  std::unique_ptr<tnp_peer::serial_wire> wires_[2];
};

class sppp_line : public line_fixture {
 protected:
  void SetUp() override {
    wan::fixture::SetUp();
    build(SPPP_LINK_CISCO);
  }
};

TEST_F(sppp_line, KeepalivesKeepBothEndsUpAndASilentEndIsDownAtTheFourthInterval) {
  const std::string cap = capture(tnp_peer::linktype_cisco_hdlc);
  sppp_test_clock_run(120);
  for (end_point &e : e_) {
    EXPECT_FALSE(e.dev->ifd.ifd_status & SPPP_LINKDOWN) << e.dev->ifd.ifd_name;
    EXPECT_GT(ppp_ifl_of(e.unit)->pp_ka_rcvd, 8u);
    EXPECT_EQ(ppp_ifl_of(e.unit)->pp_mismatch, 0) << "each end reflects the other's recent number";
  }
  EXPECT_GT(wires_[0]->stats().to_line, 8u);
  EXPECT_GT(wires_[0]->stats().from_line, 8u);
  // One end stops just after the other heard from it.
  const uint32_t heard = ppp_ifl_of(e_[0].unit)->pp_ka_rcvd;
  while (ppp_ifl_of(e_[0].unit)->pp_ka_rcvd == heard) sppp_test_clock_run(0.1);
  expect_down_at_the_fourth_interval();
  if (!wan::have_tshark()) {
    unlink(cap.c_str());
    GTEST_SKIP() << "tshark is not installed: the line's capture is not decoded";
  }
  const wan::decoded d = decode(cap, "-e chdlc.address -e chdlc.protocol -e slarp.ptype");
  EXPECT_GT(lines(d.fields), 16u);
  EXPECT_EQ(d.fields.find("0x8f\t0x8035\t2\n"), 0u) << d.fields.substr(0, 200);
  expect_clean(d);
}

// ---- PPP with the test daemon at each end ----

const uint32_t kAddr[2] = {ip(10, 9, 9, 1), ip(10, 9, 9, 2)};
const uint32_t kMagic[2] = {0x1a2b3c4d, 0x5e6f7081};
const char *const kName[2] = {"east", "west"};
const char *const kSecret[2] = {"east-secret", "west-secret"};

class sppp_ppp_line : public line_fixture {
 protected:
  void SetUp() override {
    wan::fixture::SetUp();
    memset(uppp_proto_stats, 0, sizeof uppp_proto_stats);
    sppp_test_real_daemon_path = true;
    build(SPPP_LINK_PPP);
    for (int i = 0; i < 2; i++) {
      ifl_t *l = e_[i].unit;
      // The credentials the daemon learns from the unit's options: PAP
      // and CHAP blocks, without which the kernel keeps those frames from it.
      ASSERT_EQ(test_pppd::credentials(l, kName[i], kSecret[i]), 0);
      iffconfig_req r{};
      r.ifr_af = AF_INET;
      ASSERT_EQ(sppp_iffconfig(l, nullptr, IFOP_ADD, &r, &fam_[i], 0), 0);
      test_pppd::config c;
      c.magic = kMagic[i];
      c.local = ntohl(kAddr[i]);
      c.mru = 1500;
      // East asks west for PAP, west asks east for CHAP.
      c.require = i == 0 ? test_pppd::auth::pap : test_pppd::auth::chap;
      c.name = kName[i];
      c.secret = kSecret[i];
      c.peer_name = kName[1 - i];
      c.peer_secret = kSecret[1 - i];
      if (i == 1 && wrong_secret_) c.peer_secret = "not-east-secret";
      // Both ends share this program's one route table: the far end's
      // address is a destination on the first end only.
      c.peer_route = i == 0;
      daemons_[i] = std::make_unique<test_pppd::daemon>(c, test_pppd::unit_channel(&e_[i].dev->ifd, l, &fam_[i]));
      line_daemons[l->ifl_index] = daemons_[i].get();
    }
  }
  void TearDown() override {
    for (int i = 0; i < 2; i++) {
      if (daemons_[i] != nullptr) {
        daemons_[i]->close_ipcp();
        EXPECT_EQ(daemons_[i]->stats().record_errors, 0u);
      }
      iffconfig_req r{};
      r.ifr_af = AF_INET;
      iff_t *out = nullptr;
      if (fam_[i] != nullptr) EXPECT_EQ(sppp_iffconfig(e_[i].unit, fam_[i], IFOP_DELETE, &r, &out, 0), 0);
    }
    line_fixture::TearDown();
    line_daemons.clear();
    sppp_test_real_daemon_path = false;
  }
  void tick() override {
    for (auto &d : daemons_) d->pump();
    // The daemons' restart timers, once a second.
    restart_due_ -= 0.1;
    if (restart_due_ <= 0) {
      restart_due_ = 1;
      for (auto &d : daemons_) d->restart();
    }
  }
  // Both daemons started and run until both ends carry IPv4.
  bool bring_up() {
    for (auto &d : daemons_) d->start();
    return run_until(
        [this] {
          return daemons_[0]->ipcp_opened() && daemons_[1]->ipcp_opened() && fam_[0]->iff_addrs != nullptr &&
                 fam_[1]->iff_addrs != nullptr;
        },
        30);
  }
  // An echo request from end i to the other end, answered by the test at
  // the other end as its IPv4 input gets it; whether the reply came back
  // whole to end i.
  bool ping(int i, size_t len) {
    auto &got = ether_test_ip_received();
    got.clear();
    const bytes req = wan::echo(kAddr[i], kAddr[1 - i], len);
    rnh_t *nh = nullptr;
    if (nhrequest(in_sppp_unnum_nexthop, fam_[i], RNH_UNICAST, 0, &nh) != 0) return false;
    if (send(nh, req) != 0) return false;
    sppp_test_clock_run(0.1);
    if (got.size() != 1 || got[0].first != e_[1 - i].unit->ifl_index || got[0].second != req) return false;
    bytes reply = req;
    memcpy(&reply[12], &kAddr[1 - i], 4);
    memcpy(&reply[16], &kAddr[i], 4);
    reply[10] = reply[11] = 0;
    ipt::put16(&reply[10], ipt::cksum(reply.data(), 20));
    reply[20] = 0;  // echo reply
    reply[22] = reply[23] = 0;
    ipt::put16(&reply[22], ipt::cksum(reply.data() + 20, reply.size() - 20));
    got.clear();
    rnh_t *back = nullptr;
    if (nhrequest(in_sppp_unnum_nexthop, fam_[1 - i], RNH_UNICAST, 0, &back) != 0) return false;
    if (send(back, reply) != 0) return false;
    sppp_test_clock_run(0.1);
    return got.size() == 1 && got[0].first == e_[i].unit->ifl_index && got[0].second == reply;
  }

  iff_t *fam_[2] = {nullptr, nullptr};
  std::unique_ptr<test_pppd::daemon> daemons_[2];
  double restart_due_ = 1;
  bool wrong_secret_ = false;  // west holds another secret for east than east's own
};

class sppp_ppp_auth : public sppp_ppp_line {
 protected:
  void SetUp() override {
    wrong_secret_ = true;
    sppp_ppp_line::SetUp();
  }
};

TEST_F(sppp_ppp_line, TheDaemonsOpenLcpAuthenticateAndOpenIpcpThenTheKernelsKeepTheLinkAndCarryPings) {
  const std::string cap = capture(tnp_peer::linktype_ppp);
  // Before the daemons speak the units are hard down and carry no IPv4.
  for (end_point &e : e_) EXPECT_TRUE(e.unit->ifl_status & SPPP_HARDDOWN);
  ASSERT_TRUE(bring_up()) << "LCP " << daemons_[0]->lcp_opened() << daemons_[1]->lcp_opened() << " auth "
                          << daemons_[0]->authenticated() << daemons_[1]->authenticated() << " IPCP "
                          << daemons_[0]->ipcp_opened() << daemons_[1]->ipcp_opened();
  for (int i = 0; i < 2; i++) {
    struct ppp_ifl *pp = ppp_ifl_of(e_[i].unit);
    SCOPED_TRACE(kName[i]);
    EXPECT_EQ(daemons_[i]->stats().auth_failures, 0u);
    EXPECT_EQ(daemons_[i]->stats().record_errors, 0u);
    EXPECT_EQ(daemons_[i]->peer_magic(), kMagic[1 - i]);
    EXPECT_EQ(daemons_[i]->peer_address(), ntohl(kAddr[1 - i]));
    EXPECT_EQ(pp->pp_lcp_state, PPP_STATE_OPENED);
    EXPECT_EQ(pp->pp_magic, kMagic[i]);
    EXPECT_EQ(pp->pp_ncp_state[PP_NCP_IPCP], PPP_STATE_OPENED);
    EXPECT_FALSE(e_[i].unit->ifl_status & SPPP_HARDDOWN);
    EXPECT_FALSE(fam_[i]->iff_flags & kFamilyHardDown);
    EXPECT_TRUE(pp->pp_lflags & PP_ADDED) << "keepalives run once LCP is open";
    EXPECT_NE(fam_[i]->iff_addrs, nullptr) << "the negotiated address is on the family";
  }
  EXPECT_TRUE(ping(0, 84));
  EXPECT_TRUE(ping(1, 1400));
  // A minute of keepalives: each end's echo requests are answered by the
  // other end's kernel, never by its daemon.
  const unsigned echo_in0 = daemons_[0]->stats().echo_in, echo_in1 = daemons_[1]->stats().echo_in;
  const uint32_t replies0 = ppp_ifl_of(e_[0].unit)->pp_echo_replies;
  run_until([] { return false; }, 60, 0.5);
  for (end_point &e : e_) EXPECT_FALSE(e.dev->ifd.ifd_status & SPPP_LINKDOWN) << e.dev->ifd.ifd_name;
  EXPECT_GE(ppp_ifl_of(e_[0].unit)->pp_echo_replies - replies0, 4u);
  EXPECT_GE(uppp_proto_stats[UPPP_ST_ECHO_REPLY_IN], 8u) << "matching replies at both ends";
  EXPECT_GE(uppp_proto_stats[UPPP_ST_ECHO_REPLY_OUT], 8u);
  EXPECT_EQ(ppp_ifl_of(e_[0].unit)->pp_missed, 0);
  EXPECT_EQ(daemons_[0]->stats().echo_in, echo_in0);
  EXPECT_EQ(daemons_[1]->stats().echo_in, echo_in1);
  EXPECT_TRUE(ping(0, 84));

  // Every echo request so far was answered at once; then the second end
  // goes silent.
  EXPECT_EQ(ppp_ifl_of(e_[0].unit)->pp_missed, 0);
  expect_down_at_the_fourth_interval();
  if (!wan::have_tshark()) {
    unlink(cap.c_str());
    GTEST_SKIP() << "tshark is not installed: the line's capture is not decoded";
  }
  const wan::decoded d = decode(cap, "-e frame.protocols -e icmp.type");
  for (const char *proto : {"ppp:lcp\t", "ppp:pap\t", "ppp:chap\t", "ppp:ipcp\t", "ppp:ip:icmp"})
    EXPECT_NE(d.fields.find(proto), std::string::npos) << proto << "\n" << d.fields.substr(0, 600);
  EXPECT_NE(d.fields.find("ppp:ip:icmp:data\t8"), std::string::npos) << d.fields;
  EXPECT_NE(d.fields.find("ppp:ip:icmp:data\t0"), std::string::npos) << d.fields;
  expect_clean(d);
}

// A CHAP response that does not match keeps the network phase shut at
// both ends: LCP opens and the kernels keep the line checked, but the
// units and their IPv4 families stay hard down and IPv4 is refused.
TEST_F(sppp_ppp_auth, AFailedChapResponseLeavesTheUnitHardDownAndItsIpcpUncarried) {
  for (auto &d : daemons_) d->start();
  EXPECT_FALSE(run_until([this] { return daemons_[1]->ipcp_opened(); }, 20));
  EXPECT_TRUE(daemons_[0]->lcp_opened() && daemons_[1]->lcp_opened());
  EXPECT_GE(daemons_[1]->stats().auth_failures, 1u) << "west refused east's response";
  EXPECT_FALSE(daemons_[1]->authenticated());
  EXPECT_FALSE(daemons_[0]->authenticated()) << "east never got a CHAP success";
  EXPECT_TRUE(e_[1].unit->ifl_status & SPPP_HARDDOWN);
  EXPECT_TRUE(e_[0].unit->ifl_status & SPPP_HARDDOWN);
  EXPECT_TRUE(fam_[1]->iff_flags & kFamilyHardDown);
  EXPECT_EQ(fam_[1]->iff_addrs, nullptr);
  EXPECT_EQ(daemons_[0]->stats().ipcp_in + daemons_[1]->stats().ipcp_in, 0u);
  EXPECT_EQ(ppp_ifl_of(e_[1].unit)->pp_ncp_state[PP_NCP_IPCP], 0);
  EXPECT_TRUE(ppp_ifl_of(e_[1].unit)->pp_lflags & PP_ADDED) << "LCP is open: the kernel keeps the line checked";
  auto &got = ether_test_ip_received();
  got.clear();
  rnh_t *nh = nullptr;
  ASSERT_EQ(nhrequest(in_sppp_unnum_nexthop, fam_[0], RNH_UNICAST, 0, &nh), 0);
  EXPECT_EQ(send(nh, wan::echo(kAddr[0], kAddr[1], 84)), ENETDOWN);
  sppp_test_clock_run(0.1);
  EXPECT_TRUE(got.empty());
}

}  // namespace
