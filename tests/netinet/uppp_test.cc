// User-space PPP units on hand-made devices: where each received control
// frame goes (up to the daemon or which counter), the echoes answered in
// the kernel with loopback detection, the daemon's frames and their
// refusals, the control-frame framing of every link kind, and switchover
// between a unit and its redundant twin with its broken invariants.

#include <gtest/gtest.h>

#include "ppp_test_units.h"
#include "in_wan_fixture.h"
#include "support/fr_units.h"
#include "net/if_atm.h"
#include "net/if_family.h"
#include "net/if_fr.h"
#include "net/if_pred.h"
#include "net/if_stats.h"
#include "net/if_uppp_options.h"
#include "net/if_tree.h"
#include "net/if_uppp.h"
#include "net/raw_if.h"

// This program's serial-layer cases catch what sppp input hands the
// daemon path with a wrap; these cases call the path itself past it.
extern "C" void __real_uppp_ifl_sendto_daemon(ifl_t *ifl, struct mbuf *m);

namespace {

using wan::bytes;

bytes frame_of(uint16_t proto, uint8_t code, uint8_t id, const bytes &info, int len_field = -1) {
  int len = len_field >= 0 ? len_field : static_cast<int>(info.size()) + 4;
  bytes f = {static_cast<uint8_t>(proto >> 8), static_cast<uint8_t>(proto), code, id, static_cast<uint8_t>(len >> 8),
             static_cast<uint8_t>(len)};
  f.insert(f.end(), info.begin(), info.end());
  return f;
}

int atm_hdr_len(ifd_t *) { return 4; }
const struct atm_ifd_ops kAtmOps = {atm_hdr_len};

class uppp : public wan::fixture {
 public:
  void SetUp() override {
    wan::fixture::SetUp();
    memset(uppp_proto_stats, 0, sizeof uppp_proto_stats);
  }
  void TearDown() override {
    // A family a case's changes made its table's primary gives that up as
    // a detached family does.
    for (iff_t &f : fams_) {
      iff_primarycheck(IFOP_DELETE, &f);
      iff_remove(&f);
    }
    wan::fixture::TearDown();
  }
  // A PPP unit of an encapsulation on a device of a kind, added as the
  // device layer adds it.
  ifl_t *ppp_unit(uint8_t encap = 17, uint16_t kind = 0) {
    pseudo::test_dev *d = device(unique("se-1/0/0"), 1500, kind);
    d->ifd.ifd_encap = PPP_ENCAP_PPP;
    ifl_t *l = unit(d);
    l->ifl_encap = encap;
    ppp_test_attach(l);
    EXPECT_EQ(uppp_ifl_add(l->ifl_dev, l, 0, nullptr), 0);
    return l;
  }
  struct ppp_ifl *u(ifl_t *l) { return ppp_ifl_of(l); }

  void open_lcp(ifl_t *l, uint32_t magic) {
    u(l)->pp_lcp_state = LCP_STATE_OPENED;
    u(l)->pp_magic = magic;
  }
  iff_t *family(ifl_t *l, uint8_t af) {
    iff_t &f = fams_.emplace_back();
    memset(&f, 0, sizeof f);
    f.iff_af = af;
    iff_add(l, &f);
    return &f;
  }
  static std::vector<bytes> &sent(ifl_t *l) { return reinterpret_cast<pseudo::test_dev *>(l->ifl_dev)->frames; }
  // Hands a received frame to the daemon path; whether it went up.
  bool deliver(ifl_t *l, const bytes &f) {
    uint32_t before = raw_if_stats[RAW_IF_ST_NOSOCK];
    __real_uppp_ifl_sendto_daemon(l, packet(f));
    return raw_if_stats[RAW_IF_ST_NOSOCK] != before;
  }
  // A frame the daemon writes for the unit.
  int daemon_write(ifl_t *l, const bytes &b) {
    struct mbuf *m = packet(b);
    RAW_IF_OUT_IFL(m) = l != nullptr ? l->ifl_index : 0;
    return uppp_proto_output(m, nullptr);
  }
  std::deque<iff_t> fams_;
};

// ---- received control frames ----

TEST_F(uppp, EachReceivedFrameGoesUpOrToItsCounter) {
  struct row {
    const char *what;
    void (*setup)(uppp *, ifl_t *);
    bytes frame;
    int counter;  // -1: up to the daemon
  };
  auto none = [](uppp *, ifl_t *) {};
  const bytes conf_req = frame_of(PPP_LCP, 1, 7, {1, 4, 5, 0xdc});
  const row rows[] = {
      {"LCP configure request", none, conf_req, -1},
      {"no-PPP mode", [](uppp *, ifl_t *l) { l->ifl_status |= 0x400; }, conf_req, UPPP_ST_NOT_RUNNING},
      {"device in no-PPP mode", [](uppp *, ifl_t *l) { l->ifl_dev->ifd_status |= 0x800; }, conf_req,
       UPPP_ST_NOT_RUNNING},
      {"unit down", [](uppp *, ifl_t *l) { l->ifl_status |= UPPP_IFL_DOWN; }, conf_req, UPPP_ST_NOT_RUNNING},
      {"device hard down", [](uppp *, ifl_t *l) { l->ifl_dev->ifd_status |= UPPP_IFD_HARDDOWN; }, conf_req,
       UPPP_ST_NOT_RUNNING},
      {"layer 1 not ready", [](uppp *, ifl_t *l) { uppp_ifl_set_l1ready(l, 0); }, conf_req, UPPP_ST_NOT_RUNNING},
      {"two bytes", none, {0xc0, 0x21}, UPPP_ST_SHORT},
      {"unknown protocol", none, frame_of(0x8035, 1, 1, {}), UPPP_ST_UNKNOWN_PROTO},
      {"LCP of 3 bytes", none, {0xc0, 0x21, 9, 1, 0}, UPPP_ST_SHORT},
      {"LCP on a TCC-down unit", [](uppp *, ifl_t *l) { l->ifl_encap = 37; l->ifl_status |= UPPP_IFL_TCC_DOWN; }, conf_req,
       UPPP_ST_LCP_NOT_OPEN},
      {"echo request before LCP opens", none, frame_of(PPP_LCP, LCP_ECHO_REQ, 1, {0, 0, 0, 9}),
       UPPP_ST_LCP_NOT_OPEN},
      {"short echo request", [](uppp *t, ifl_t *l) { t->open_lcp(l, 5); },
       frame_of(PPP_LCP, LCP_ECHO_REQ, 1, {0, 0, 0, 9}, 7), UPPP_ST_SHORT},
      {"echo reply of a foreign id", [](uppp *t, ifl_t *l) { t->open_lcp(l, 5); },
       frame_of(PPP_LCP, LCP_ECHO_REPLY, 3, {0, 0, 0, 9}), UPPP_ST_SHORT},
      {"PAP without PAP options", none, frame_of(PPP_PAP, 1, 1, {0, 0}), UPPP_ST_NO_PAP},
      {"PAP with PAP options", [](uppp *, ifl_t *l) { EXPECT_EQ(uppp_ifl_alloc_pap(l), 0); }, frame_of(PPP_PAP, 1, 1, {0, 0}), -1},
      {"CHAP without CHAP options", none, frame_of(PPP_CHAP, 1, 1, {}), UPPP_ST_NO_CHAP},
      {"CHAP with CHAP options", [](uppp *, ifl_t *l) { EXPECT_EQ(uppp_ifl_alloc_chap(l), 0); }, frame_of(PPP_CHAP, 1, 1, {}), -1},
      {"IPCP without IPv4", none, frame_of(PPP_IPCP, 1, 1, {}), UPPP_ST_NO_INET},
      {"IPCP with IPv4", [](uppp *t, ifl_t *l) { t->family(l, 2); }, frame_of(PPP_IPCP, 1, 1, {}), -1},
      {"IPCP on a hard-down unit", [](uppp *t, ifl_t *l) { t->family(l, 2); l->ifl_status |= UPPP_IFL_HARDDOWN; },
       frame_of(PPP_IPCP, 1, 1, {}), UPPP_ST_NO_INET},
      {"IPV6CP without IPv6", [](uppp *t, ifl_t *l) { t->family(l, 2); }, frame_of(PPP_IPV6CP, 1, 1, {}),
       UPPP_ST_NO_INET6},
      {"IPV6CP with IPv6", [](uppp *t, ifl_t *l) { t->family(l, 28); }, frame_of(PPP_IPV6CP, 1, 1, {}), -1},
      {"MPLSCP without MPLS", none, frame_of(PPP_MPLSCP, 1, 1, {}), UPPP_ST_NO_MPLS},
      {"MPLSCP with MPLS", [](uppp *t, ifl_t *l) { t->family(l, 7); }, frame_of(PPP_MPLSCP, 1, 1, {}), -1},
      {"OSINLCP without ISO", none, frame_of(PPP_OSINLCP, 1, 1, {}), UPPP_ST_NO_ISO},
      {"OSINLCP with ISO", [](uppp *t, ifl_t *l) { t->family(l, 13); }, frame_of(PPP_OSINLCP, 1, 1, {}), -1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    ifl_t *l = ppp_unit();
    r.setup(this, l);
    uint32_t before[UPPP_NSTATS];
    memcpy(before, uppp_proto_stats, sizeof before);
    EXPECT_EQ(deliver(l, r.frame), r.counter < 0);
    for (int c = 0; c < UPPP_NSTATS; c++)
      EXPECT_EQ(uppp_proto_stats[c] - before[c], c == r.counter ? 1u : 0u) << "counter " << c;
    EXPECT_TRUE(sent(l).empty());
  }
}

// ---- echoes ----

TEST_F(uppp, EchoRequestsAreAnsweredWithOurMagicAndOurOwnMagicIsALoop) {
  ifl_t *l = ppp_unit();
  open_lcp(l, 0x11223344);
  // An answer: the request's id and data, our magic, as long as its length field.
  EXPECT_FALSE(deliver(l, frame_of(PPP_LCP, LCP_ECHO_REQ, 42, {0xaa, 0xbb, 0xcc, 0xdd, 1, 2, 3, 9}, 11)));
  ASSERT_EQ(sent(l).size(), 1u);
  EXPECT_EQ(sent(l)[0], (bytes{0xff, 0x03, 0xc0, 0x21, 10, 42, 0, 11, 0x11, 0x22, 0x33, 0x44, 1, 2, 3}));
  EXPECT_EQ(uppp_proto_stats[UPPP_ST_ECHO_REPLY_OUT], 1u);
  EXPECT_EQ(u(l)->pp_echo_replies, 1u);

  // Our own magic: one log line, the loopback flag, no answer, then silence.
  sent(l).clear();
  const bytes own = frame_of(PPP_LCP, LCP_ECHO_REQ, 43, {0x11, 0x22, 0x33, 0x44});
  EXPECT_FALSE(deliver(l, own));
  EXPECT_FALSE(deliver(l, own));
  EXPECT_TRUE(sent(l).empty());
  EXPECT_NE(l->ifl_status & UPPP_IFL_LOOPBACK, 0u);
  EXPECT_EQ(count_logged("PPPU se-1/0/0.0: loopback suspected\n"), 1);
  // The device keeps the link state of encapsulation 17: it shows the loop too.
  EXPECT_NE(l->ifl_dev->ifd_status & UPPP_IFD_LOOPBACK, 0u);
  // Another magic ends the loop and is answered.
  EXPECT_FALSE(deliver(l, frame_of(PPP_LCP, LCP_ECHO_REQ, 44, {0, 0, 0, 1})));
  EXPECT_EQ(l->ifl_status & UPPP_IFL_LOOPBACK, 0u);
  EXPECT_EQ(l->ifl_dev->ifd_status & UPPP_IFD_LOOPBACK, 0u);
  EXPECT_EQ(sent(l).size(), 1u);
}

TEST_F(uppp, MatchingEchoRepliesBringTheLinkUpAtTheUpCount) {
  for (uint8_t encap : {uint8_t{17}, uint8_t{12}}) {
    SCOPED_TRACE(encap);
    ifl_t *l = ppp_unit(encap);
    const struct sppp_ka_values v = {10, 2, 3};
    (void)uppp_ifl_keepalive_config(l, &v, nullptr, nullptr);
    open_lcp(l, 5);
    uppp_ifl_set_linkup(l, 0);
    uint32_t *flags = encap == 12 ? &l->ifl_status : &l->ifl_dev->ifd_status;
    EXPECT_NE(*flags & UPPP_IFL_LINK_DOWN, 0u);
    u(l)->pp_echo_id = 130;
    u(l)->pp_missed = 0xffff;
    EXPECT_FALSE(deliver(l, frame_of(PPP_LCP, LCP_ECHO_REPLY, 130, {0, 0, 0, 9})));
    EXPECT_EQ(u(l)->pp_missed, 0);
    EXPECT_NE(*flags & UPPP_IFL_LINK_DOWN, 0u);  // one of the two replies
    EXPECT_FALSE(deliver(l, frame_of(PPP_LCP, LCP_ECHO_REPLY, 130, {0, 0, 0, 9})));
    EXPECT_EQ(*flags & UPPP_IFL_LINK_DOWN, 0u);
    EXPECT_TRUE(logged(LOG_WARNING, "se-1/0/0"));
    EXPECT_GE(count_logged(".0 up: received keepalive.\n"), 1);
  }
  EXPECT_EQ(uppp_proto_stats[UPPP_ST_ECHO_REPLY_IN], 4u);
}

TEST_F(uppp, KeepaliveValuesOfZeroMeanTenOneAndThree) {
  ifl_t *l = ppp_unit();
  const struct sppp_ka_values zero = {0, 0, 0}, set = {30, 2, 5};
  bool ic = false, dc = false;
  EXPECT_TRUE(uppp_ifl_keepalive_config(l, &set, &ic, &dc));
  EXPECT_TRUE(ic);
  EXPECT_TRUE(dc);
  EXPECT_TRUE(uppp_ifl_keepalive_config(l, &zero, &ic, &dc));
  EXPECT_EQ(u(l)->pp_ka_interval, 10);
  EXPECT_EQ(u(l)->pp_ka_up, 1);
  EXPECT_EQ(u(l)->pp_ka_down, 3);
  EXPECT_TRUE(ic);
  EXPECT_FALSE(uppp_ifl_keepalive_config(l, nullptr, &ic, &dc));
  EXPECT_FALSE(ic);
  EXPECT_FALSE(dc);
}

TEST_F(uppp, KeepaliveResetsLiftLinkDownAndStartOrStopKeepalives) {
  ifl_t *l = ppp_unit(17);
  open_lcp(l, 5);
  uppp_ifl_start_keepalives(l);
  u(l)->pp_missed = 0xffff;
  u(l)->pp_ka_sent = 9;
  l->ifl_dev->ifd_status |= UPPP_IFD_LINK_DOWN;
  EXPECT_EQ(uppp_ifl_reset_ka(l, nullptr, 0x1), 2);
  EXPECT_EQ(ppp_ifl_of(l)->pp_lflags & PP_ADDED, 0u);
  EXPECT_EQ(u(l)->pp_missed, 0);
  EXPECT_EQ(u(l)->pp_ka_sent, 0u);
  EXPECT_EQ(l->ifl_dev->ifd_status & UPPP_IFD_LINK_DOWN, 0u);
  // 0x10 starts them again, with identifier 255, unless the device is admin down.
  u(l)->pp_echo_id = 140;
  EXPECT_EQ(uppp_ifl_reset_ka(l, nullptr, 0x10), 0);
  EXPECT_NE(ppp_ifl_of(l)->pp_lflags & PP_ADDED, 0u);
  EXPECT_EQ(u(l)->pp_echo_id, 255);
  // A device change voids link-down and loopback and stops keepalives.
  l->ifl_dev->ifd_status |= UPPP_IFD_LINK_DOWN | UPPP_IFD_LOOPBACK;
  l->ifl_status |= UPPP_IFL_LOOPBACK;
  EXPECT_EQ(uppp_ifl_reset_ka(l, l->ifl_dev, 0x4), 2);
  EXPECT_EQ(l->ifl_dev->ifd_status & (UPPP_IFD_LINK_DOWN | UPPP_IFD_LOOPBACK), 0u);
  EXPECT_EQ(l->ifl_status & UPPP_IFL_LOOPBACK, 0u);
  EXPECT_EQ(ppp_ifl_of(l)->pp_lflags & PP_ADDED, 0u);
  l->ifl_dev->ifd_status |= UPPP_IFD_ADMIN_DOWN;
  EXPECT_EQ(uppp_ifl_reset_ka(l, nullptr, 0x10), 0);
  EXPECT_EQ(ppp_ifl_of(l)->pp_lflags & PP_ADDED, 0u);
  // Units in a no-PPP mode are left alone.
  ifl_t *none = ppp_unit(17);
  none->ifl_status |= 0x800 | UPPP_IFL_LINK_DOWN;
  EXPECT_EQ(uppp_ifl_reset_ka(none, nullptr, 0x1), 0);
  EXPECT_NE(none->ifl_status & UPPP_IFL_LINK_DOWN, 0u);
}

TEST_F(uppp, FlagChangesOfTheDaemonHaveTheirConsequences) {
  ifl_t *l = ppp_unit(17);
  iff_t *f = family(l, 2);
  f->iff_flags |= 0x4;
  l->ifl_dev->ifd_status |= UPPP_IFD_ADMIN_DOWN;
  // Hard down cleared on an admin-down device: the family's hard down goes.
  uppp_ifl_handle_flags(l, UPPP_IFL_HARDDOWN, 0);
  EXPECT_EQ(f->iff_flags & 0x4, 0u);
  // Loopback follows to the device that keeps the link state.
  l->ifl_status |= UPPP_IFL_LOOPBACK;
  uppp_ifl_handle_flags(l, UPPP_IFL_LOOPBACK, l->ifl_status);
  EXPECT_NE(l->ifl_dev->ifd_status & UPPP_IFD_LOOPBACK, 0u);
  uppp_ifl_handle_flags(l, UPPP_IFL_LOOPBACK, 0);
  EXPECT_EQ(l->ifl_dev->ifd_status & UPPP_IFD_LOOPBACK, 0u);
  // Not for a unit that keeps its own.
  ifl_t *fr = ppp_unit(12);
  uppp_ifl_handle_flags(fr, UPPP_IFL_LOOPBACK, UPPP_IFL_LOOPBACK);
  EXPECT_EQ(fr->ifl_dev->ifd_status & UPPP_IFD_LOOPBACK, 0u);
}

TEST_F(uppp, UnitRequestsThatTakeTheUnitDownTellThePeer) {
  ifl_t *l = ppp_unit(17);
  uint32_t change = 0;
  uppp_ifl_change_flags(l, UPPP_IFL_ADMIN_DOWN, &change);
  EXPECT_EQ(change, 1u);
  EXPECT_NE(l->ifl_status & UPPP_IFL_ADMIN_DOWN, 0u);
  EXPECT_TRUE(sent(l).empty());
  change = 0;
  uppp_ifl_change_flags(l, UPPP_IFL_DOWN, &change);
  EXPECT_EQ(change, 1u);
  EXPECT_EQ(l->ifl_status & (UPPP_IFL_ADMIN_DOWN | UPPP_IFL_DOWN), UPPP_IFL_DOWN);
  ASSERT_EQ(sent(l).size(), 1u);
  EXPECT_EQ(sent(l)[0], (bytes{0xff, 0x03, 0xc0, 0x21, LCP_TERM_REQ, 1, 0, 4}));
  // Down already: nothing more; a device change that brings down tells once.
  change = 0;
  uppp_ifl_change_flags(l, UPPP_IFL_DOWN, &change);
  EXPECT_EQ(change, 0u);
  EXPECT_EQ(uppp_ifl_change_callback(l, 2, UPPP_IFD_DOWN, 1), 0);
  EXPECT_EQ(sent(l).size(), 2u);
  l->ifl_dev->ifd_status |= UPPP_IFD_DOWN;
  EXPECT_EQ(uppp_ifl_change_callback(l, 2, UPPP_IFD_DOWN, 1), 0);
  EXPECT_EQ(sent(l).size(), 2u);
  // The no-terminate-request option keeps it quiet.
  ifl_t *quiet = ppp_unit(17);
  u(quiet)->pp_no_term_req = 1;
  uppp_ifl_change_flags(quiet, UPPP_IFL_DOWN, &change);
  EXPECT_TRUE(sent(quiet).empty());
}

// ---- the daemon's frames ----

TEST_F(uppp, DaemonFramesLeaveWithTheProtocolInHostOrder) {
  ifl_t *l = ppp_unit();
  uint16_t lcp = PPP_LCP;
  bytes head(8, 0);
  memcpy(head.data(), &lcp, 2);  // host order
  head[4] = LCP_TERM_REQ;
  head[5] = 9;
  head[6] = 0xee;  // the length is recomputed
  EXPECT_EQ(daemon_write(l, head), 0);
  ASSERT_EQ(sent(l).size(), 1u);
  EXPECT_EQ(sent(l)[0], (bytes{0xff, 0x03, 0xc0, 0x21, 5, 9, 0, 4}));
  // Bytes in network order are read as the host's: swapped on the line.
  bytes net = {0xc0, 0x21, 0, 0, 1, 3, 0, 0, 1, 4, 5, 0xdc};
  EXPECT_EQ(daemon_write(l, net), 0);
  EXPECT_EQ(sent(l)[1], (bytes{0xff, 0x03, 0x21, 0xc0, 1, 3, 0, 8, 1, 4, 5, 0xdc}));
  EXPECT_EQ(sent(l).size(), 2u);
  EXPECT_EQ(reinterpret_cast<pseudo::test_dev *>(l->ifl_dev)->mflags[0] & M_PPP_CONTROL, M_PPP_CONTROL);

  EXPECT_EQ(daemon_write(l, bytes(7, 0)), EMSGSIZE);
  EXPECT_EQ(uppp_proto_output(nullptr, nullptr), ENOBUFS);
  pseudo::test_dev *e = device(unique("ge-0/0/0"));
  ifl_t *ether = unit(e);
  EXPECT_EQ(daemon_write(ether, head), EINVAL);
  EXPECT_EQ(daemon_write(nullptr, head), EINVAL);
  EXPECT_EQ(sent(l).size(), 2u);
  EXPECT_TRUE(e->frames.empty());
}

// ---- control frames of every link kind ----

TEST_F(uppp, ControlFramesCarryTheLinkHeaderOfTheirKind) {
  struct kind {
    const char *what;
    uint8_t encap;
    uint16_t dev_kind;
    void (*setup)(ifl_t *);
    uint16_t proto;
    bytes header;  // up to the LCP code
  };
  auto none = [](ifl_t *) {};
  const kind kinds[] = {
      {"HDLC", 17, 0, none, PPP_IPCP, {0xff, 0x03, 0x80, 0x21}},
      {"HDLC with ACFC", 17, 0, [](ifl_t *l) { l->ifl_status |= UPPP_IFL_ACFC; }, PPP_IPCP, {0x80, 0x21}},
      {"HDLC with ACFC, LCP", 17, 0, [](ifl_t *l) { l->ifl_status |= UPPP_IFL_ACFC; }, PPP_LCP,
       {0xff, 0x03, 0xc0, 0x21}},
      {"TCC", 37, 0, none, PPP_LCP, {0xff, 0x03, 0xc0, 0x21}},
      {"ATM VC-multiplexed", 6, UPPP_IFD_KIND_ATM, [](ifl_t *l) { memcpy(l->ifl_atm_vchdr, "\x01\x02\x03\x04", 4); },
       PPP_LCP, {1, 2, 3, 4, 0xc0, 0x21}},
      {"ATM LLC", 7, UPPP_IFD_KIND_ATM, [](ifl_t *l) { memcpy(l->ifl_atm_vchdr, "\x01\x02\x03\x04", 4); }, PPP_LCP,
       {1, 2, 3, 4, 0xfe, 0xfe, 0x03, 0xcf, 0xc0, 0x21}},
      {"ATM LLC 55", 55, UPPP_IFD_KIND_ATM, [](ifl_t *l) { memcpy(l->ifl_atm_vchdr, "\x05\x06\x07\x08", 4); },
       PPP_PAP, {5, 6, 7, 8, 0xfe, 0xfe, 0x03, 0xcf, 0xc0, 0x23}},
      {"frame relay, 2-byte address", 12, 0, [](ifl_t *l) { ASSERT_EQ(frunits::set_unit_dlci(l, 0x4118), 0); },
       PPP_LCP, {0x18, 0x41, 0x03, 0xcf, 0xc0, 0x21}},
      {"frame relay, 3-byte address", 12, 0, [](ifl_t *l) { ASSERT_EQ(frunits::set_unit_dlci(l, 0x431018), 0); },
       PPP_LCP, {0x18, 0x10, 0x43, 0x03, 0x00, 0xcf, 0xc0, 0x21}},
      {"frame relay, 4-byte address", 12, 0,
       [](ifl_t *l) { ASSERT_EQ(frunits::set_unit_dlci(l, 0x45201018), 0); }, PPP_LCP,
       {0x18, 0x10, 0x20, 0x45, 0x03, 0xcf, 0xc0, 0x21}},
      {"PPPoE", 63, UPPP_IFD_KIND_PPPOE,
       [](ifl_t *l) {
         // Kept for the whole run: the unit's teardown still reaches it.
         static auto *sessions = new pppoe_test::sessions;
         (void)sessions->attach(l, l, reinterpret_cast<const uint8_t *>("\x00\x10\x20\x30\x40\x50"),
                                reinterpret_cast<const uint8_t *>("\x02\x00\x00\x00\x00\x01"), 0x1234);
       },
       PPP_LCP,
       {0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x02, 0, 0, 0, 0, 1, 0x88, 0x64, 0x11, 0x00, 0x12, 0x34, 0, 0, 0xc0,
        0x21}},
  };
  const bytes info = {0xde, 0xad, 0xbe, 0xef};
  for (const kind &k : kinds) {
    SCOPED_TRACE(k.what);
    ifl_t *l = ppp_unit(k.encap, k.dev_kind);
    if (k.dev_kind == UPPP_IFD_KIND_ATM) l->ifl_dev->ifd_atm_ops = &kAtmOps;
    k.setup(l);
    uint8_t stats[64] = {};
    uint8_t *const own = l->ifl_stats;
    l->ifl_stats = stats;
    ASSERT_EQ(uppp_cp_send(l, k.proto, 9, 200, 4, info.data(), nullptr), 0);
    l->ifl_stats = own;
    ASSERT_EQ(sent(l).size(), 1u);
    // Frames on an ATM circuit or a PPPoE session count as the unit's output.
    uint64_t opackets, obytes;
    memcpy(&opackets, stats + IFSTAT_OPACKETS, 8);
    memcpy(&obytes, stats + IFSTAT_OBYTES, 8);
    const bool counted = k.dev_kind == UPPP_IFD_KIND_ATM || k.dev_kind == UPPP_IFD_KIND_PPPOE;
    EXPECT_EQ(opackets, counted ? 1u : 0u);
    EXPECT_EQ(obytes, counted ? sent(l)[0].size() : 0u);
    bytes want = k.header;
    want.insert(want.end(), {9, 200, 0, 8});
    want.insert(want.end(), info.begin(), info.end());
    EXPECT_EQ(sent(l)[0], want);
    // Information that would not fit one buffer is cut at 204 bytes.
    bytes big(300, 0x5a);
    ASSERT_EQ(uppp_cp_send(l, k.proto, 1, 1, 300, big.data(), nullptr), 0);
    ASSERT_EQ(sent(l).size(), 2u);
    EXPECT_EQ(sent(l)[1].size(), 204u);
    size_t hl = k.header.size();
    EXPECT_EQ(ipt::get16(&sent(l)[1][hl + 2]), 204 - hl);
    // A chain, as the daemon's frames come.
    ASSERT_EQ(uppp_cp_send(l, k.proto, 9, 200, 0, nullptr, packet(info)), 0);
    ASSERT_EQ(sent(l).size(), 3u);
    EXPECT_EQ(sent(l)[2], want);
  }
  // ATM with an encapsulation that is not PPP, and PPPoE without a session:
  // nothing is sent.
  ifl_t *atm = ppp_unit(6, UPPP_IFD_KIND_ATM);
  atm->ifl_encap = 2;
  EXPECT_EQ(uppp_cp_send(atm, PPP_LCP, 9, 1, 4, info.data(), packet(info)), 0);
  EXPECT_TRUE(sent(atm).empty());
  ifl_t *pppoe = ppp_unit(63, UPPP_IFD_KIND_PPPOE);
  EXPECT_EQ(uppp_cp_send(pppoe, PPP_LCP, 9, 1, 4, info.data(), nullptr), 0);
  EXPECT_TRUE(sent(pppoe).empty());
  // A backup engine sends nothing.
  ifl_t *l = ppp_unit();
  qrv_cap_p->replica = 1;
  EXPECT_EQ(uppp_cp_send(l, PPP_LCP, 9, 1, 0, nullptr, packet(info)), 0);
  qrv_cap_p->replica = 0;
  EXPECT_TRUE(sent(l).empty());
}

// ---- units and switchover ----

TEST_F(uppp, UnitsOfPppEncapsulationsArePppUnits) {
  for (int e = 0; e < 70; e++) {
    pseudo::test_dev *d = device(unique("se-2/0/0"));
    ifl_t *l = unit(d);
    l->ifl_encap = static_cast<uint8_t>(e);
    bool want = e == 6 || e == 7 || e == 12 || e == 17 || e == 37 || e == 55 || e == 63;
    EXPECT_EQ(is_ppp_ifl(l), want) << e;
  }
  ifl_t *l = ppp_unit(17);
  uppp_ifl_delete(l);
  EXPECT_EQ(sent(l).back(), (bytes{0xff, 0x03, 0xc0, 0x21, LCP_TERM_REQ, 1, 0, 4}));
  ifl_t *quiet = ppp_unit(17);
  u(quiet)->pp_no_term_req = 1;
  uppp_ifl_delete(quiet);
  EXPECT_TRUE(sent(quiet).empty());
}

TEST_F(uppp, TheMruIsTheDeviceMtuLessTheLinkHeader) {
  struct row {
    uint8_t encap;
    uint32_t dlci;
    uint32_t mru;
  };
  const row rows[] = {
      {6, 0, 4470},       {7, 0, 4470},       {55, 0, 4470},     {17, 0, 4478},
      {37, 0, 4478},      {12, 0x4118, 4476}, {12, 0x431018, 4475}, {12, 0x45201018, 4474},
  };
  for (const row &r : rows) {
    ifl_t *l = ppp_unit(r.encap);
    l->ifl_dev->ifd_mtu = 4482;
    if (r.dlci != 0) ASSERT_EQ(frunits::set_unit_dlci(l, r.dlci), 0);
    EXPECT_EQ(uppp_get_mru(l), r.mru) << int(r.encap) << " " << r.dlci;
  }
}

class uppp_switchover : public uppp {
 protected:
  void pair() {
    local = ppp_unit(12);
    twin = ppp_unit(12);
    ASSERT_EQ(ifl_alloc_redundancy_state(local), 0);
    ASSERT_EQ(ifl_alloc_redundancy_state(twin), 0);
    static_cast<struct ifl_redundancy *>(local->ifl_redundancy)->ifr_state = 1;
    static_cast<struct ifl_redundancy *>(twin->ifl_redundancy)->ifr_state = IFL_REDUNDANCY_STANDBY;
    open_lcp(local, 0xabcdef01);
    u(local)->pp_mrru = 1600;
    snprintf(local_bundle, sizeof local_bundle, "ls-0/0/0.0");
    local_bundle[15] = 10;
    snprintf(twin_bundle, sizeof twin_bundle, "ls-0/0/1.0");
    twin_bundle[15] = 10;
    u(local)->pp_bundle_name = local_bundle;
    u(twin)->pp_bundle_name = twin_bundle;
    u(local)->pp_failover[0] = 7;
    u(twin)->pp_failover[0] = 8;
    u(twin)->pp_lcp_state = LCP_STATE_INITIAL;
    local->ifl_status |= UPPP_IFL_ACFC;
    uppp_ifl_start_keepalives(local);
  }
  void TearDown() override {
    if (local != nullptr) ifl_free_redundancy_state(local);
    if (twin != nullptr) ifl_free_redundancy_state(twin);
    uppp::TearDown();
  }
  ifl_t *local = nullptr, *twin = nullptr;
  char local_bundle[16] = {}, twin_bundle[16] = {};
};

TEST_F(uppp_switchover, TheNegotiatedStateMovesAndEachUnitKeepsItsBundle) {
  pair();
  ASSERT_TRUE(ifl_redundancy_is_active(local));
  EXPECT_TRUE(uppp_ifl_can_switchover(local, twin));
  EXPECT_FALSE(uppp_ifl_can_switchover(twin, local));
  ASSERT_EQ(uppp_ifl_perform_switchover(local, twin), 0);
  EXPECT_EQ(u(twin)->pp_magic, 0xabcdef01u);
  EXPECT_EQ(u(twin)->pp_mrru, 1600);
  EXPECT_EQ(u(twin)->pp_lcp_state, LCP_STATE_OPENED);
  EXPECT_EQ(u(local)->pp_lcp_state, LCP_STATE_INITIAL);
  EXPECT_EQ(u(local)->pp_bundle_name, local_bundle);
  EXPECT_EQ(u(twin)->pp_bundle_name, twin_bundle);
  EXPECT_EQ(u(local)->pp_failover[0], 7u);
  EXPECT_EQ(u(twin)->pp_failover[0], 8u);
  EXPECT_FALSE(ifl_redundancy_is_active(local));
  EXPECT_TRUE(ifl_redundancy_is_active(twin));
  EXPECT_NE(local->ifl_status & UPPP_IFL_HARDDOWN, 0u);
  EXPECT_EQ(local->ifl_status & UPPP_IFL_ACFC, 0u);
  EXPECT_NE(twin->ifl_status & UPPP_IFL_ACFC, 0u);
  // Keepalives moved with the state.
  EXPECT_EQ(ppp_ifl_of(local)->pp_lflags & PP_ADDED, 0u);
  EXPECT_NE(ppp_ifl_of(twin)->pp_lflags & PP_ADDED, 0u);
  EXPECT_EQ(u(twin)->pp_echo_id, 255);
}

TEST_F(uppp_switchover, DifferentKeepaliveSettingsRefuse) {
  pair();
  u(twin)->ppp_mflags |= UPPP_KA_DISABLED;
  EXPECT_EQ(uppp_ifl_perform_switchover(local, twin), EINVAL);
  EXPECT_TRUE(logged(LOG_CRIT, "Keepalive configuration is different on peers"));
  EXPECT_EQ(u(local)->pp_magic, 0xabcdef01u);
}

// The twin takes the local unit's cleared hard-down and joins the bundle
// it names; a name that is a unit but no PPP bundle makes that join fail:
// the switchover ends there, the local unit keeping its state.
TEST_F(uppp_switchover, AFailedFlagChangeOnTheTwinEndsTheSwitchover) {
  pair();
  // The twin's bundle is the local unit, a member link and no bundle.
  snprintf(twin_bundle, sizeof twin_bundle, "%s.%u", local->ifl_dev->ifd_name, local->ifl_subunit);
  twin_bundle[15] = static_cast<char>(strlen(twin_bundle));
  twin->ifl_status |= UPPP_IFL_HARDDOWN;
  ASSERT_EQ(local->ifl_status & UPPP_IFL_HARDDOWN, 0u);
  EXPECT_EQ(uppp_ifl_perform_switchover(local, twin), EINVAL);
  EXPECT_TRUE(logged(LOG_CRIT, "uppp_ifl_perform_switchover: Flags change on IFL " +
                                   std::string(twin->ifl_dev->ifd_name) + "." + std::to_string(twin->ifl_subunit) +
                                   " failed with error 22\n"));
  EXPECT_EQ(u(local)->pp_magic, 0xabcdef01u) << "nothing moved";
  EXPECT_NE(ppp_ifl_of(local)->pp_lflags & PP_ADDED, 0u);
  // The twin now shows the local unit's flags: their consequences run all
  // the same, and the join fails again.
  ASSERT_EQ(twin->ifl_status & (UPPP_IFL_HARDDOWN | UPPP_IFL_ACFC), UPPP_IFL_ACFC);
  EXPECT_EQ(uppp_ifl_perform_switchover(local, twin), EINVAL);
  EXPECT_EQ(u(local)->pp_magic, 0xabcdef01u);
}

using uppp_switchover_death = uppp_switchover;

TEST_F(uppp_switchover_death, ABundledOrListedTwinIsABrokenInvariant) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct invariant {
    uint32_t lflags;
    const char *text;
  };
  const invariant cases[] = {
      {PP_BUNDLED, "Assertion !\\(redundant_ppp_ifl->pp_lflags & PP_BUNDLED\\) \\(file "
                        "\\.\\./\\.\\./\\.\\./\\.\\./src/sys/net/if_uppp, line [0-9]+\\) failed!"},
      {PP_ADDED, "Assertion !\\(redundant_ppp_ifl->pp_lflags & PP_ADDED\\) \\(file "
                 "\\.\\./\\.\\./\\.\\./\\.\\./src/sys/net/if_uppp, line [0-9]+\\) failed!"},
  };
  for (const invariant &c : cases) {
    EXPECT_DEATH(
        {
          pair();
          ppp_ifl_of(twin)->pp_lflags |= c.lflags;
          (void)uppp_ifl_perform_switchover(local, twin);
        },
        c.text);
  }
}

}  // namespace
