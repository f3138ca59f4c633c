// ATM OAM on a hand-made ATM device under a test clock: loopback up and
// down counts, answers with wrong sequence or wrong VC, AIS and RDI hold
// times, passive VCs, cells sent byte for byte, the far end's requests
// answered, the period cap, shutdown and the cause texts.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "atm_capture.h"
#include "atm_test_dev.h"
#include "ifnet_fixture.h"
#include "kmem_hooks.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_atm.h"
#include "net/if_queue.h"
#include "net/if_var_req.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rts_ifvcmsg.h"
#include "netrtsock/rtsm.h"
#include "net/if_pointchange.h"
#include "idl/ifvc_idl.h"
#include "sys/reboot.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socket.h"
#include "sys/time.h"

#include <unistd.h>

// The VPCIs of what went to the ATM sockets (atm_input_test.cc records them).
extern std::vector<uint32_t> usr_vpcis;

namespace {

using bytes = std::vector<uint8_t>;

unsigned now_tenths = 1000;
std::vector<bytes> sent;

int capture(ifd_t *, struct mbuf *m) {
  bytes b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  sent.push_back(b);
  m_freem(m);
  return 0;
}

}  // namespace

extern "C" void __wrap_microuptime(struct timeval *tv) {
  tv->tv_sec = now_tenths / 10;
  tv->tv_usec = static_cast<long>(now_tenths % 10) * 100000;
}

namespace {

constexpr int kDevHdr = 16;
constexpr int kPrefix = 8;
int usable = 1;
int vc_usable(ifd_t *, int, struct vpci_node *) { return usable; }
int vp_oam = 0;
int capable(ifd_t *, int cap) { return cap == ATM_CAP_VP_OAM ? vp_oam : 0; }
const struct atm_ifd_ops kOps = {.capable = capable, .key_from = atmtest::key_from, .vc_usable = vc_usable};

bytes loop_payload(uint8_t indication, uint8_t seq) {
  bytes p(48, 0x6A);
  p[0] = 0x18;
  p[1] = indication;
  p[2] = seq;
  p[3] = p[4] = p[5] = 0;
  for (int i = 6; i < 38; i++) p[static_cast<size_t>(i)] = 0xFF;
  return p;
}

bytes fault_payload(uint8_t type) {
  bytes p(48, 0x6A);
  p[0] = type;
  p[46] = p[47] = 0;
  return p;
}

bytes word(uint32_t w) {
  return {static_cast<uint8_t>(w >> 24), static_cast<uint8_t>(w >> 16), static_cast<uint8_t>(w >> 8),
          static_cast<uint8_t>(w)};
}

class atm_oam_t : public ::testing::Test {
 protected:
  void SetUp() override {
    mbuf_zones_start();
    // Paths queue their replication records.
    if (rts_ifstate_registry == nullptr) rts_ifstate_kern_init(nullptr);
    if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
    kmem::log().clear();
    sent.clear();
    usable = 1;
    vp_oam = 0;
    now_tenths = 1000;
    atm_oaminit();
    atm_oam_rx_process_disable = 0;
    atm_oam_expire_time = 0;
    d = h.device("at-4/0/0", 9);
    d->ifd_atm_ops = &kOps;
    d->ifd_ops.output = capture;
    aifd.aifd_hdrlen = kDevHdr;
    aifd.aifd_oam = 1;
    d->ifd_kind_words[0] = reinterpret_cast<uintptr_t>(&aifd);
  }
  void TearDown() override {
    for (auto &[l, vp] : vcs_) atm_vpci_delete(l, vp);
    atm_oam_expire_time = 0;
    atm_oam_rx_process_disable = 0;
  }
  // A routed unit with one VC of that VPI and VCI and the OAM settings
  // (period 0: none); flags go into the VC parameters.
  struct vpci_node *vc(uint16_t vpi, uint16_t vci, uint16_t period, uint8_t up, uint8_t down,
                       uint16_t flags = 0) {
    ifl_t *l = h.unit(d, 10 + static_cast<uint32_t>(vcs_.size()), 300 + static_cast<uint32_t>(vcs_.size()));
    l->ifl_encap = 2;
    uint8_t v[ATM_VC_PARAMS_LEN] = {};
    memcpy(v + ATM_VINFO_FLAGS, &flags, 2);
    memcpy(v + ATM_VINFO_OAM_PERIOD, &period, 2);
    v[ATM_VINFO_OAM_UP] = up;
    v[ATM_VINFO_OAM_DOWN] = down;
    struct ifvc *out = nullptr;
    uint8_t cookie[4];
    const uint32_t vpci = static_cast<uint32_t>(vpi) << 16 | vci;
    EXPECT_EQ(atm_vpci_add(l, &out, vpci, cookie, v, sizeof v), 0);
    vcs_.emplace_back(l, vpci);
    struct vpci_node *vn = nullptr;
    EXPECT_NE(atm_vpci_find(d, vpci, nullptr, &vn, 1), nullptr);
    return vn;
  }
  // Runs the clock forward tenth by tenth, with the OAM timeout when due.
  void advance(unsigned tenths) {
    for (unsigned i = 0; i < tenths; i++) {
      now_tenths++;
      if (atm_oam_expire_time != 0 && atm_oam_expire_time <= now_tenths) atm_oamexpire_timer(nullptr);
    }
  }
  // Runs the clock until the next cell goes out (at most 200 s).
  bool until_sent() {
    size_t before = sent.size();
    for (int i = 0; i < 2000 && sent.size() == before; i++) advance(1);
    return sent.size() > before;
  }
  // A received cell: the device header, cell header and payload, through
  // ATM input and the OAM software interrupt.
  void receive(const struct vpci_node *vn, uint32_t hdr, const bytes &payload) {
    bytes b(kDevHdr, 0xee);
    memcpy(b.data(), vn->vn_cookie, 4);
    b[6] = 0;
    b[7] = 1;  // a management cell
    bytes h4 = word(hdr);
    b.insert(b.end(), h4.begin(), h4.end());
    b.insert(b.end(), payload.begin(), payload.end());
    struct mbuf *m = m_devget(b.data(), static_cast<int>(b.size()), 0, 0, nullptr);
    (void)atm_input(d, m);
    atm_oam_intr(nullptr);
  }
  static uint32_t f5(const struct vpci_node *vn) {
    uint32_t vpci = vn->vn_vc.ifvc_vcdlci;
    return ((vpci >> 16) & 0xff) << 20 | (vpci & 0xffff) << 4 | 0xA;
  }
  static bool up(const struct vpci_node *vn) { return (vn->vn_flags & ATM_VN_UP) != 0; }
  static bool hard_down(const struct vpci_node *vn) { return (vn->vn_vc.ifvc_ifl->ifl_status & 0x1) != 0; }
  static uint32_t stat(const struct vpci_node *vn, int which) { return vn->vn_oamstats[2 * which]; }
  bool logged(const char *text) {
    for (const auto &e : kmem::log())
      if (e.second.find(text) != std::string::npos) return true;
    return false;
  }

  iftest::hierarchy h;
  struct aifd aifd{};
  ifd_t *d = nullptr;
  std::vector<std::pair<ifl_t *, uint32_t>> vcs_;
};

// Period 10 s, up 3, down 5: down at the fifth unanswered request, up at
// the third answer in a row; the unit follows its only VC.
TEST_F(atm_oam_t, LoopbackDownAtFifthMissUpAtThirdAnswer) {
  struct vpci_node *vn = vc(1, 40, 10, 3, 5);
  ASSERT_NE(vn->oam, nullptr);
  ASSERT_NE(vn->oam->vci_oam, nullptr);
  EXPECT_EQ(vn->oam->period, 100);
  EXPECT_EQ(vn->oam->on_q, OAM_Q_LOOP);
  ASSERT_TRUE(until_sent());  // the first request: nothing outstanding before it
  for (int miss = 1; miss <= 5; miss++) {
    EXPECT_TRUE(up(vn)) << "miss " << miss;
    ASSERT_TRUE(until_sent());
  }
  EXPECT_FALSE(up(vn));
  EXPECT_TRUE(hard_down(vn));
  EXPECT_EQ(vn->oam->vci_oam->state, ATM_LOOP_DOWN);
  EXPECT_TRUE(logged("Loopback cell ceased: marking vci 1.40 DOWN"));
  // Requests go on while the VC is down; three answers bring it back.
  for (int answer = 1; answer <= 3; answer++) {
    EXPECT_FALSE(up(vn)) << "answer " << answer;
    receive(vn, f5(vn), loop_payload(0, vn->oam->vci_oam->seq));
    if (answer < 3) ASSERT_TRUE(until_sent());
  }
  EXPECT_TRUE(up(vn));
  EXPECT_FALSE(hard_down(vn));
  EXPECT_EQ(stat(vn, ATM_OAMST_LOOP_RX), 3u);
  EXPECT_EQ(stat(vn, ATM_OAMST_LOOP_TX), 8u);
}

// An answer with another sequence number still counts; one naming another
// VC does not.
TEST_F(atm_oam_t, AnswersBySequenceAndVc) {
  struct vpci_node *vn = vc(1, 41, 10, 1, 1);
  ASSERT_TRUE(until_sent());
  ASSERT_TRUE(until_sent());  // a miss: down
  ASSERT_FALSE(up(vn));
  receive(vn, (1u << 20) | (42u << 4) | 0xA, loop_payload(0, vn->oam->vci_oam->seq));
  EXPECT_FALSE(up(vn));
  EXPECT_TRUE(logged("does not match expected vc id(1.42)") || logged("vc id(1.42) does not match"));
  receive(vn, f5(vn), loop_payload(0, static_cast<uint8_t>(vn->oam->vci_oam->seq + 7)));
  EXPECT_TRUE(up(vn));
  EXPECT_TRUE(logged("unexpected sequence no"));
}

// Answers to loopbacks a socket asked for, and answers on a VC that runs
// no loopback, reach the sockets only through a device that sends socket
// loopbacks; a device with header operations alone drops them.
int oam_request(ifd_t *, const uint8_t *, struct vpci_node *) { return 0; }
int hdr_op(ifd_t *, ifl_t *, struct vpci_node *, struct mbuf *, int, int *len) {
  *len = 0;
  return 0;
}
const struct atm_ifd_ops kOpsSocketLoop = {
    .capable = capable, .key_from = atmtest::key_from, .vc_usable = vc_usable, .oam_request = oam_request};
const struct atm_ifd_ops kOpsHeadersOnly = {
    .capable = capable, .key_from = atmtest::key_from, .vc_usable = vc_usable, .hdr_op = hdr_op};

TEST_F(atm_oam_t, AnswersForSocketsNeedTheDevicesLoopbackRequests) {
  struct {
    const char *name;
    const struct atm_ifd_ops *ops;
    uint16_t period;  // 0: the VC runs no loopback
    uint8_t tag;      // correlation byte 5
    bool to_socket;
  } const cases[] = {
      {"socket answer, socket loopbacks", &kOpsSocketLoop, 10, 1, true},
      {"socket answer, headers only", &kOpsHeadersOnly, 10, 1, false},
      {"answer without loopback, socket loopbacks", &kOpsSocketLoop, 0, 0, true},
      {"answer without loopback, headers only", &kOpsHeadersOnly, 0, 0, false},
  };
  uint16_t vci = 60;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    d->ifd_atm_ops = c.ops;
    struct vpci_node *vn = vc(1, vci++, c.period, 1, 1);
    usr_vpcis.clear();
    bytes pl = loop_payload(0, 1);
    pl[5] = c.tag;
    receive(vn, f5(vn), pl);
    EXPECT_EQ(usr_vpcis.size(), c.to_socket ? 1u : 0u);
    if (c.to_socket && !usr_vpcis.empty()) EXPECT_EQ(usr_vpcis[0], vn->vn_vc.ifvc_vcdlci);
    EXPECT_EQ(stat(vn, ATM_OAMST_LOOP_RX), 1u);
  }
  d->ifd_atm_ops = &kOps;
}

// A loopback request: 8-byte prefix with the cookie, the F5 header, the
// payload; 50 bytes of cell without the CRC-10 mode, 52 with it.
TEST_F(atm_oam_t, CellsByteForByte) {
  struct vpci_node *vn = vc(3, 77, 10, 3, 5);
  ASSERT_TRUE(until_sent());
  bytes want(kPrefix, 0);
  memcpy(want.data(), vn->vn_cookie, 4);
  bytes h4 = word(3u << 20 | 77u << 4 | 0xA);
  want.insert(want.end(), h4.begin(), h4.end());
  bytes pl = loop_payload(1, 1);
  want.insert(want.end(), pl.begin(), pl.end() - 2);
  EXPECT_EQ(sent.back(), want);
  aifd.aifd_mode |= ATM_MODE_CRC10;
  ASSERT_TRUE(until_sent());
  bytes want52 = want;
  want52[kPrefix + 4 + 2] = 2;  // the next sequence number
  want52.push_back(0x6A);
  want52.push_back(0x6A);
  EXPECT_EQ(sent.back(), want52);
  // An AIS cell draws an RDI cell on the same VC.
  sent.clear();
  receive(vn, f5(vn), fault_payload(0x10));
  ASSERT_EQ(sent.size(), 1u);
  bytes rdi(kPrefix, 0);
  memcpy(rdi.data(), vn->vn_cookie, 4);
  rdi.insert(rdi.end(), h4.begin(), h4.end());
  bytes fp = fault_payload(0x11);
  rdi.insert(rdi.end(), fp.begin(), fp.end());
  EXPECT_EQ(sent[0], rdi);
  EXPECT_EQ(stat(vn, ATM_OAMST_RDI_TX), 1u);
  EXPECT_EQ(stat(vn, ATM_OAMST_AIS_RX), 1u);
}

// The far end's request goes back with the indication cleared; a VC
// without loopback answers too.
TEST_F(atm_oam_t, FarEndRequestAnswered) {
  struct vpci_node *vn = vc(0, 50, 0, 0, 0);
  EXPECT_EQ(vn->oam, nullptr);
  receive(vn, f5(vn), loop_payload(1, 9));
  ASSERT_EQ(sent.size(), 1u);
  bytes got = sent[0];
  ASSERT_EQ(got.size(), static_cast<size_t>(kDevHdr + 52));
  EXPECT_EQ(bytes(got.begin(), got.begin() + 4), bytes(vn->vn_cookie, vn->vn_cookie + 4));
  bytes pl = loop_payload(0, 9);
  EXPECT_EQ(bytes(got.begin() + kDevHdr + 4, got.end()), pl);
  EXPECT_EQ(stat(vn, ATM_OAMST_LOOP_RX), 1u);
  EXPECT_EQ(stat(vn, ATM_OAMST_LOOP_TX), 1u);
}

// AIS every second keeps the VC down; 3 s after the last one it rises and
// loopback restarts. RDI likewise. A passive VC only counts.
TEST_F(atm_oam_t, AisAndRdiHoldTimes) {
  struct vpci_node *vn = vc(2, 60, 10, 3, 5);
  receive(vn, f5(vn), fault_payload(0x10));
  EXPECT_FALSE(up(vn));
  EXPECT_EQ(vn->oam->state, OAM_ST_AIS);
  EXPECT_EQ(vn->oam->on_q, OAM_Q_AIS);
  for (int i = 0; i < 5; i++) {
    advance(10);
    receive(vn, f5(vn), fault_payload(0x10));
    EXPECT_FALSE(up(vn)) << i;
  }
  advance(29);
  EXPECT_FALSE(up(vn));
  advance(2);
  EXPECT_TRUE(up(vn));
  EXPECT_TRUE(logged("AIS cell ceased: marking vci 2.60 UP"));
  EXPECT_EQ(vn->oam->state, OAM_ST_LOOP);
  EXPECT_EQ(vn->oam->on_q, OAM_Q_LOOP);

  receive(vn, f5(vn), fault_payload(0x11));
  EXPECT_FALSE(up(vn));
  EXPECT_EQ(vn->oam->state, OAM_ST_RDI);
  advance(31);
  EXPECT_TRUE(up(vn));
  EXPECT_TRUE(logged("RDI STATE released"));

  struct vpci_node *passive = vc(2, 61, 0, 0, 0, ATM_VF_PASSIVE);
  sent.clear();
  receive(passive, f5(passive), fault_payload(0x10));
  receive(passive, f5(passive), fault_payload(0x11));
  receive(passive, f5(passive), fault_payload(0x14));
  receive(passive, f5(passive), fault_payload(0x20));
  EXPECT_TRUE(up(passive));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(stat(passive, ATM_OAMST_AIS_RX), 1u);
  EXPECT_EQ(stat(passive, ATM_OAMST_RDI_RX), 1u);
  EXPECT_EQ(stat(passive, ATM_OAMST_OTHER_RX), 2u);
}

// 1000 s runs as 900 s; after shutdown no cell is read and no timeout runs.
TEST_F(atm_oam_t, PeriodCapAndShutdown) {
  struct vpci_node *vn = vc(1, 70, 1000, 3, 5);
  EXPECT_EQ(vn->oam->period, 9000);
  struct vpci_node *other = vc(1, 71, 0, 0, 0);
  atm_oam_shutdown();
  EXPECT_EQ(atm_oam_expire_time, 0u);
  receive(other, f5(other), loop_payload(1, 1));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(stat(other, ATM_OAMST_LOOP_RX), 0u);
  advance(200);
  EXPECT_TRUE(sent.empty());
}

// A cross-connect reported down sends a fault cell each second: RDI on a
// circuit, AIS with its fixed CRC-10 on a cell relay; once the report
// clears the VC returns to idle.
TEST_F(atm_oam_t, CrossConnectFaultCells) {
  struct {
    uint8_t encap;
    uint8_t type;
    uint8_t b46, b47;
    int state;
  } const cases[] = {
      {9, 0x11, 0x6A, 0x6A, OAM_ST_CCC_RDI},
      {32, 0x10, 0x03, 0xB9, OAM_ST_CCC_AIS},
  };
  vp_oam = 1;
  aifd.aifd_mode |= ATM_MODE_CRC10;
  uint16_t vci = 80;
  for (const auto &c : cases) {
    struct vpci_node *vn = vc(5, vci++, 0, 0, 0);
    vn->vn_vc.ifvc_ifl->ifl_encap = c.encap;
    ASSERT_EQ(if_oam_init(&aifd, vn, vn->vn_vc.ifvc_vcdlci, nullptr, 1), 0);
    sent.clear();
    vn->vn_flags |= 0x0200;
    if_atm_ccc_oam_handler(vn->vn_vc.ifvc_ifl, vn);
    EXPECT_EQ(vn->oam->state, c.state);
    for (int s = 0; s < 3; s++) advance(10);
    ASSERT_EQ(sent.size(), 4u) << int(c.encap);
    const bytes &cell = sent.back();
    ASSERT_EQ(cell.size(), static_cast<size_t>(kPrefix + 52));
    EXPECT_EQ(bytes(cell.begin() + kPrefix, cell.begin() + kPrefix + 4), word(5u << 20 | (vci - 1u) << 4 | 0xA));
    EXPECT_EQ(cell[kPrefix + 4], c.type);
    EXPECT_EQ(cell[kPrefix + 4 + 46], c.type == 0x11 ? 0 : c.b46);
    EXPECT_EQ(cell[kPrefix + 4 + 47], c.type == 0x11 ? 0 : c.b47);
    EXPECT_TRUE(up(vn));  // the far end's state, not ours
    vn->vn_flags &= static_cast<uint16_t>(~0x0200);
    advance(11);
    EXPECT_EQ(vn->oam->state, OAM_ST_IDLE);
    EXPECT_EQ(vn->oam->on_q, OAM_Q_NONE);
    size_t n = sent.size();
    advance(30);
    EXPECT_EQ(sent.size(), n);
  }
}

// A backup engine sends nothing; the master's states arrive: AIS holds the
// VC down however long, loopback brings it back.
TEST_F(atm_oam_t, BackupFollowsTheMaster) {
  const struct qrv_kernel_caps caps = *qrv_cap_p;
  qrv_cap_p->replica = 1;
  struct vpci_node *vn = vc(1, 90, 1, 3, 5);
  advance(300);
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(up(vn));
  atm_handle_oam_state_chg(&aifd, vn->vn_vc.ifvc_ifl, vn, OAM_ST_AIS, 0);
  EXPECT_FALSE(up(vn));
  advance(600);
  EXPECT_FALSE(up(vn)) << "held until the master says otherwise";
  EXPECT_EQ(vn->oam->state, OAM_ST_AIS);
  atm_handle_oam_state_chg(&aifd, vn->vn_vc.ifvc_ifl, vn, OAM_ST_LOOP, 1);
  EXPECT_TRUE(up(vn));
  EXPECT_EQ(vn->oam->state, OAM_ST_LOOP);
  atm_handle_oam_state_chg(&aifd, vn->vn_vc.ifvc_ifl, vn, OAM_ST_LOOP, 0);
  EXPECT_FALSE(up(vn)) << "a backup follows the master's down at once";
  EXPECT_TRUE(sent.empty());
  *qrv_cap_p = caps;
}

// The F4 VC of a path misses its answers: the path and its VCs go down
// ("VP is down"); its answers bring them back.
TEST_F(atm_oam_t, PathDownTakesItsVcs) {
  vp_oam = 1;
  aifd.aifd_mode |= ATM_MODE_VP;
  struct atmvp_req r{};
  r.vpi = 6;
  struct atmvp *vp = nullptr;
  ASSERT_EQ(atm_vpconfig(d, IFOP_ADD, &r, &vp), 0);
  struct vpci_node *a = vc(6, 40, 0, 0, 0);
  struct vpci_node *b = vc(6, 41, 0, 0, 0);
  struct vpci_node *f4 = vc(6, ATM_F4_VCI, 10, 1, 2);
  ASSERT_NE(f4->oam, nullptr);
  ASSERT_TRUE(until_sent());
  EXPECT_EQ(bytes(sent.back().begin() + kPrefix, sent.back().begin() + kPrefix + 4), word(6u << 20 | 4u << 4));
  ASSERT_TRUE(until_sent());
  ASSERT_TRUE(until_sent());
  EXPECT_FALSE(vp->avp_flags & ATMVP_UP);
  EXPECT_FALSE(up(a));
  EXPECT_FALSE(up(b));
  // The path's VCs, its F4 VC among them, go down for the cause the
  // path went down for.
  EXPECT_TRUE(logged("Loopback cell ceased: marking vci 6.40 DOWN"));
  EXPECT_TRUE(logged("Loopback cell ceased: marking vci 6.4 DOWN"));
  EXPECT_FALSE(up(f4));
  EXPECT_TRUE(hard_down(f4));
  EXPECT_EQ(f4->oam->on_q, OAM_Q_LOOP) << "the F4 VC keeps asking";
  EXPECT_EQ(a->vn_vc.ifvc_vp, &vp->avp_ifvp) << "a VC on the path's list names its path";
  // A VC made while the path is down starts down, unless the device runs
  // no path OAM or this engine is a backup.
  struct {
    int vp_oam;
    bool backup;
    bool down;
  } const starts[] = {{1, false, true}, {0, false, false}, {1, true, false}};
  uint16_t vci = 42;
  for (const auto &st : starts) {
    SCOPED_TRACE(vci);
    struct vpci_node *c = vc(6, vci, 0, 0, 0);
    ASSERT_TRUE(up(c));
    vp_oam = st.vp_oam;
    const auto caps = *qrv_cap_p;
    qrv_cap_p->replica = st.backup ? 1 : 0;
    kmem::log().clear();
    atm_set_ifvc_state(d, 6, &c->vn_vc);
    *qrv_cap_p = caps;
    vp_oam = 1;
    EXPECT_EQ(up(c), !st.down);
    EXPECT_EQ(logged(("VP is down marking vci 6." + std::to_string(vci) + " DOWN").c_str()), st.down);
    vci++;
  }
  receive(f4, 6u << 20 | 4u << 4, loop_payload(0, f4->oam->vci_oam->seq));
  EXPECT_TRUE(vp->avp_flags & ATMVP_UP);
  EXPECT_TRUE(up(a));
  EXPECT_TRUE(up(b));
  EXPECT_TRUE(up(f4));
  EXPECT_FALSE(hard_down(f4));
  for (auto &[l, vpci] : vcs_) atm_vpci_delete(l, vpci);
  // A path deleted under a VC leaves it naming no path.
  struct vpci_node *late = vc(6, 50, 0, 0, 0);
  ASSERT_EQ(late->vn_vc.ifvc_vp, &vp->avp_ifvp);
  ASSERT_EQ(atm_vpconfig(d, IFOP_DELETE, &r, &vp), 0);
  EXPECT_EQ(late->vn_vc.ifvc_vp, nullptr);
  atm_vpci_delete(vcs_.back().first, vcs_.back().second);
  vcs_.clear();
  (void)atm_vpconfig(d, IFOP_DELETE, &r, &vp);
}

// VC parameter changes start OAM, change its period and counts, and stop
// it, marking a hard-down unit's looping VC up.
int vpci_action(ifl_t *, ifd_t *, uint32_t vpci, uint8_t *cookie, const uint8_t *, struct vpci_node *, int action) {
  if (action == ATM_VPCI_ADD || action == ATM_VPCI_INDEX) {
    for (int i = 0; i < 4; i++) cookie[i] = static_cast<uint8_t>(vpci >> (24 - 8 * i));
  }
  return 0;
}
const struct atm_ifd_ops kOpsActions = {
    .capable = capable, .vpci_action = vpci_action, .key_from = atmtest::key_from, .vc_usable = vc_usable};

TEST_F(atm_oam_t, ParameterChangesStartChangeAndStop) {
  d->ifd_atm_ops = &kOpsActions;
  struct vpci_node *vn = vc(2, 99, 0, 0, 0);
  ifl_t *l = vn->vn_vc.ifvc_ifl;
  const uint32_t cookie = atm_cookie_word(vn->vn_cookie);
  auto params = [](uint16_t period, uint8_t up, uint8_t down) {
    std::vector<uint8_t> v(ATM_VC_PARAMS_LEN, 0);
    memcpy(v.data() + ATM_VINFO_OAM_PERIOD, &period, 2);
    v[ATM_VINFO_OAM_UP] = up;
    v[ATM_VINFO_OAM_DOWN] = down;
    return v;
  };
  EXPECT_EQ(vn->oam, nullptr);
  auto v = params(10, 3, 5);
  ASSERT_EQ(atm_vpci_info_change(l, cookie, vn->vn_vc.ifvc_vcdlci, v.data(), ATM_VC_PARAMS_LEN), 0);
  ASSERT_NE(vn->oam, nullptr);
  EXPECT_TRUE(vn->vn_flags & ATM_VN_OAM);
  EXPECT_EQ(vn->oam->on_q, OAM_Q_LOOP);
  v = params(20, 2, 4);
  ASSERT_EQ(atm_vpci_info_change(l, cookie, vn->vn_vc.ifvc_vcdlci, v.data(), ATM_VC_PARAMS_LEN), 0);
  EXPECT_EQ(vn->oam->period, 200);
  EXPECT_EQ(vn->oam->vci_oam->upcnt, 2);
  EXPECT_EQ(vn->oam->vci_oam->downcnt, 4);
  for (int i = 0; i < 6; i++) ASSERT_TRUE(until_sent());
  ASSERT_FALSE(up(vn));
  ASSERT_TRUE(hard_down(vn));
  v = params(0, 0, 0);
  ASSERT_EQ(atm_vpci_info_change(l, cookie, vn->vn_vc.ifvc_vcdlci, v.data(), ATM_VC_PARAMS_LEN), 0);
  EXPECT_EQ(vn->oam, nullptr);
  EXPECT_FALSE(vn->vn_flags & ATM_VN_OAM);
  EXPECT_TRUE(up(vn));
  EXPECT_FALSE(hard_down(vn));
  EXPECT_TRUE(logged("Oam-period deleted: marking vci 2.99 UP"));
  size_t n = sent.size();
  advance(600);
  EXPECT_EQ(sent.size(), n);
}

TEST(atm_oam_causes, Texts) {
  struct {
    int cause, up;
    const char *text;
  } const cases[] = {
      {0, 1, "AIS cell ceased:"},     {0, 0, "AIS cell received:"}, {1, 1, "RDI cell ceased:"},
      {1, 0, "RDI cell received:"},   {8, 1, "Loopback cell received:"}, {8, 0, "Loopback cell ceased:"},
      {16, 0, "VP is down"},          {32, 1, "APS marked this circuit working:"},
      {255, 1, "Oam-period deleted:"}, {16, 1, ""}, {7, 0, ""},
  };
  for (const auto &c : cases) EXPECT_STREQ(atm_oam_print_str(c.cause, c.up), c.text) << c.cause << " " << c.up;
}

}  // namespace

namespace {

// A device that never confirms a VC open: each retry is recorded and, when
// requeue is set, the VC goes back on the queue as the driver would.
std::vector<std::pair<int, uint32_t>> retries;
bool requeue;
std::vector<uint32_t> cleared;
int retry_action(ifl_t *, ifd_t *, uint32_t vpci, uint8_t *, const uint8_t *, struct vpci_node *vn, int action) {
  retries.emplace_back(action, vpci);
  if (requeue && vn != nullptr) EXPECT_EQ(atm_add_to_pending_op_queue(vn), 0);
  return 0;
}
void clear_vcindex(ifd_t *, uint32_t index) { cleared.push_back(index); }
const struct atm_ifd_ops kRetryOps = {.capable = capable,
                                      .vpci_action = retry_action,
                                      .key_from = atmtest::key_from,
                                      .vc_usable = vc_usable,
                                      .clear_vcindex = clear_vcindex};

class atm_pending_t : public atm_oam_t {
 protected:
  void SetUp() override {
    atm_oam_t::SetUp();
    retries.clear();
    cleared.clear();
    requeue = false;
    pending_op_queue_retry_count = pending_op_queue_retry_giveup = 0;
  }
  void TearDown() override {
    d->ifd_atm_ops = &kOps;
    atm_oam_t::TearDown();
    EXPECT_EQ(pend_op_q_head.first, nullptr) << "released VCs leave the queue";
    EXPECT_EQ(pending_op_queue_size, 0u);
    EXPECT_EQ(pend_op_timer_expiry, 0u);
  }
  // Runs the clock forward tenth by tenth, with the queue's timeout when due.
  void run(unsigned tenths) {
    for (unsigned i = 0; i < tenths; i++) {
      now_tenths++;
      if (pend_op_timer_expiry != 0 && pend_op_timer_expiry <= now_tenths) atm_pending_ops_timer(nullptr);
    }
  }
};

TEST_F(atm_pending_t, AnUnconfirmedOpenIsRetriedTwiceThenGivenUp) {
  struct vpci_node *vn = vc(1, 50, 0, 0, 0);
  d->ifd_atm_ops = &kRetryOps;
  requeue = true;
  ASSERT_EQ(atm_add_to_pending_op_queue(vn), 0);
  EXPECT_EQ(pend_op_timer_expiry, now_tenths + 50);
  EXPECT_EQ(pending_op_queue_size, 1u);
  run(49);
  EXPECT_TRUE(retries.empty());
  run(1);
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0], std::make_pair(ATM_RETRY_VC, 0x00010032u));
  run(50);
  EXPECT_EQ(retries.size(), 2u);
  EXPECT_EQ(pending_op_queue_retry_count, 2u);
  // The third expiry gives up.
  ASSERT_EQ(pend_op_q_head.first, vn);
  run(50);
  EXPECT_EQ(vn->vn_pend, nullptr);
  EXPECT_EQ(pend_op_q_head.first, nullptr);
  EXPECT_EQ(pending_op_queue_retry_giveup, 1u);
  EXPECT_EQ(retries.size(), 2u);
}

TEST_F(atm_pending_t, ThirtyDueOpensRetryTwentyFiveAndTheRestTwoSecondsLater) {
  std::vector<struct vpci_node *> vns;
  for (uint16_t i = 0; i < 30; i++) vns.push_back(vc(2, static_cast<uint16_t>(100 + i), 0, 0, 0));
  d->ifd_atm_ops = &kRetryOps;
  for (struct vpci_node *vn : vns) ASSERT_EQ(atm_add_to_pending_op_queue(vn), 0);
  EXPECT_EQ(pending_op_queue_size, 30u);
  EXPECT_GE(pending_op_queue_high_water_mark, 30u);
  run(50);
  EXPECT_EQ(retries.size(), 25u);
  EXPECT_EQ(pending_op_queue_size, 5u);
  EXPECT_EQ(pend_op_timer_expiry, now_tenths + 20) << "the rest are due: 2 s later";
  run(19);
  EXPECT_EQ(retries.size(), 25u);
  run(1);
  EXPECT_EQ(retries.size(), 30u);
  EXPECT_EQ(pend_op_timer_expiry, 0u) << "an empty queue arms nothing";
  EXPECT_EQ(retries.back().second, 0x00020000u | 129u);
  // The records stay with their nodes for the next round.
  EXPECT_NE(vns[0]->vn_pend, nullptr);
}

TEST_F(atm_pending_t, AnUpgradeQueuesNothingAndARemovedVcLeavesTheQueue) {
  struct vpci_node *a = vc(3, 60, 0, 0, 0), *b = vc(3, 61, 0, 0, 0);
  const int saved = issu_state;
  issu_state = 100;
  EXPECT_EQ(atm_add_to_pending_op_queue(a), 0);
  EXPECT_EQ(a->vn_pend, nullptr);
  EXPECT_EQ(pending_op_queue_size, 0u);
  issu_state = saved;
  ASSERT_EQ(atm_add_to_pending_op_queue(a), 0);
  ASSERT_EQ(atm_add_to_pending_op_queue(b), 0);
  atm_rem_from_pending_op_queue(a);
  EXPECT_EQ(pending_op_queue_size, 1u);
  EXPECT_EQ(pend_op_q_head.first, b);
  EXPECT_NE(pend_op_timer_expiry, 0u);
  atm_rem_from_pending_op_queue(b);
  EXPECT_EQ(pend_op_timer_expiry, 0u) << "the last one cancels the timeout";
  // A VC released while queued takes its record with it (checked on teardown).
  ASSERT_EQ(atm_add_to_pending_op_queue(a), 0);
}

TEST_F(atm_pending_t, AUnitWithoutIfstateReleasesAnIndexAtOnce) {
  struct vpci_node *vn = vc(4, 70, 0, 0, 0);
  d->ifd_atm_ops = &kRetryOps;
  atm_delayed_clear_vcindex(vn->vn_vc.ifvc_ifl, 77);
  EXPECT_EQ(cleared, std::vector<uint32_t>{77});
}

// On a backup engine the master's VC flags arrive: the closed bit stops
// OAM, the up bit hands the master's OAM state to OAM.
TEST_F(atm_pending_t, ReplicatedFlagsReachOamOnABackup) {
  struct vpci_node *vn = vc(1, 91, 1, 3, 5);
  ifl_t *ifl = vn->vn_vc.ifvc_ifl;
  EXPECT_EQ(atm_vcconfig(ifl, vn, 1, 0), 0);
  EXPECT_TRUE(up(vn)) << "the master applies nothing";
  const struct qrv_kernel_caps caps = *qrv_cap_p;
  qrv_cap_p->replica = 1;
  struct if_idx_obj addi[1] = {{ATM_ADDI_OAM_STATE, 0, OAM_ST_AIS}};
  struct rtcb cb{};
  cb.rtcb_type = RTCB_TYPE_IFVC;
  cb.rtcb_addi = addi;
  cb.rtcb_addi_valid = 1;
  rts_set_current_rtcb(&cb);
  const uint16_t was = vn->vn_flags;
  ASSERT_TRUE(was & ATM_VN_UP);
  EXPECT_EQ(atm_vcconfig(ifl, vn, 1, static_cast<uint16_t>(was & ~ATM_VN_UP)), 0);
  EXPECT_FALSE(up(vn)) << "the master's AIS holds the VC down";
  EXPECT_EQ(vn->oam->state, OAM_ST_AIS);
  addi[0].io_value = OAM_ST_LOOP;
  EXPECT_EQ(atm_vcconfig(ifl, vn, 1, was), 0);
  EXPECT_TRUE(up(vn));
  EXPECT_EQ(vn->vn_flags, was) << "the flag word becomes the master's";
  EXPECT_EQ(atm_vcconfig(ifl, vn, 1, static_cast<uint16_t>(was | ATM_VN_CLOSED)), 0);
  EXPECT_TRUE(vn->vn_flags & ATM_VN_CLOSED);
  EXPECT_EQ(vn->oam->on_q, OAM_Q_NONE) << "a closed VC runs no loopback";
  rts_set_current_rtcb(nullptr);
  *qrv_cap_p = caps;
}

}  // namespace

// The master's OAM state goes to the backup engine with the VC's
// information; the backup's OAM takes it over when the up bit changes.
bool to_backup;
extern "C" int __real_peer_re_process(void);
extern "C" int __wrap_peer_re_process(void) { return to_backup ? 1 : __real_peer_re_process(); }

TEST_F(atm_pending_t, TheMastersOamStateTravelsWithTheVcToTheBackup) {
  struct vpci_node *vn = vc(1, 93, 1, 3, 5);
  ASSERT_NE(vn->oam, nullptr);
  d->ifd_ops.dlciinfo = atm_vcinfo;
  receive(vn, f5(vn), fault_payload(0x10));
  ASSERT_EQ(vn->oam->state, OAM_ST_AIS) << "held down by AIS";
  struct mbuf *plain = nullptr;
  ASSERT_EQ(rts_ifvcmput(2, 0, 0, &vn->vn_vc, &plain), 0);
  EXPECT_EQ(mtod(plain, struct ifvc_msg *)->hdr.info_count, 0u) << "a daemon's reply carries no OAM state";
  rtsm_mbuf_free(plain);
  to_backup = true;
  struct mbuf *list = nullptr;
  ASSERT_EQ(rts_ifvcmput(2, 0, 0, &vn->vn_vc, &list), 0);
  to_backup = false;
  const auto *msg = mtod(list, struct ifvc_msg *);
  ASSERT_EQ(msg->hdr.info_count, 1u);
  // What the circuit request on the backup installs for the message.
  struct if_idx_obj rec[IFVC_ADDI_OBJS] = {};
  if_fill_obj_array_idl(rec, sizeof rec, msg->hdr.info[0]);
  rtsm_mbuf_free(list);
  EXPECT_EQ(rec[0].io_kind, static_cast<uint32_t>(ATM_ADDI_OAM_STATE));
  EXPECT_EQ(rec[0].io_value, static_cast<uint32_t>(OAM_ST_AIS));
  EXPECT_TRUE(logged("atm_vcinfo(at-4/0/0): Replication addi vpci 65629 oam_state 2"));
  // The backup's VC learns that the master's is down, and why.
  struct vpci_node *bk = vc(1, 94, 1, 3, 5);
  const struct qrv_kernel_caps caps = *qrv_cap_p;
  qrv_cap_p->replica = 1;
  struct rtcb cb{};
  cb.rtcb_type = RTCB_TYPE_IFVC;
  cb.rtcb_addi = rec;
  rts_set_current_rtcb(&cb);
  EXPECT_EQ(atm_vcconfig(bk->vn_vc.ifvc_ifl, bk, 2, static_cast<uint16_t>(bk->vn_flags & ~ATM_VN_UP)), 0);
  EXPECT_EQ(bk->oam->state, OAM_ST_AIS);
  EXPECT_FALSE(up(bk));
  rts_set_current_rtcb(nullptr);
  *qrv_cap_p = caps;
  d->ifd_ops.dlciinfo = nullptr;
}

// What the ATM layer puts on a wire, decoded by tshark: OAM cells as the
// device sends them (with the CRC-10 the hardware fills in), AAL5 frames
// of inverse ATMARP and ILMI on their VCs. The captures are written the
// way capture devices record ATM: cells as ERF ATM records, AAL5 frames
// with the VPI/VCI pseudo-header.
namespace {

// A cell as the device sends it: the cell header at off, then 46 or 48
// payload bytes; the device completes the CRC field.
bytes erf_cell(const bytes &frame, size_t off) { return atmcap::erf_cell(frame.data() + off, frame.size() - off); }

// An AAL5 frame after the channel prefix on the VC of its cookie.
bytes sunatm_frame(const bytes &frame, uint8_t traffic) {
  bytes r = {traffic, frame[1], frame[2], frame[3]};
  r.insert(r.end(), frame.begin() + kPrefix, frame.end());
  return r;
}

// tshark's verbose decode of a capture, "" when it cannot run.
std::string decode(const bytes &file) { return atmcap::tshark(file, "-o gui.column.format:\"No.\",\"%m\" -V"); }

// The decode of each frame in turn.
std::vector<std::string> frames_of(const std::string &text) {
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = text.find("Frame ", at)) != std::string::npos) {
    size_t next = text.find("\nFrame ", at + 1);
    out.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return out;
}

extern "C" int __real_atm_arp(struct mbuf *m, ifl_t *ifl, struct vpci_node *vn, int, uint32_t ifl_index);

bool have_tshark() { return system("command -v tshark >/dev/null 2>&1") == 0; }

class atm_wire_t : public atm_oam_t {};

TEST_F(atm_wire_t, TsharkDecodesCellsAndFramesOfTheAtmLayer) {
  if (!have_tshark()) GTEST_SKIP() << "tshark is not installed: nothing decodes the captures";
  std::vector<bytes> cells;
  // F5 loopback requests without and with the device's CRC field.
  struct vpci_node *vn = vc(3, 77, 10, 3, 5);
  ASSERT_TRUE(until_sent());
  cells.push_back(erf_cell(sent.back(), kPrefix));
  aifd.aifd_mode |= ATM_MODE_CRC10;
  ASSERT_TRUE(until_sent());
  cells.push_back(erf_cell(sent.back(), kPrefix));
  // AIS from the far end draws RDI; the far end's request is answered.
  sent.clear();
  receive(vn, f5(vn), fault_payload(0x10));
  ASSERT_EQ(sent.size(), 1u);
  cells.push_back(erf_cell(sent.back(), kPrefix));
  sent.clear();
  receive(vn, f5(vn), loop_payload(1, 9));
  ASSERT_EQ(sent.size(), 1u);
  cells.push_back(erf_cell(sent.back(), kDevHdr));
  // An F4 end-to-end loopback on VCI 4.
  struct vpci_node *f4 = vc(6, ATM_F4_VCI, 10, 3, 5);
  const bytes f4_cookie(f4->vn_cookie, f4->vn_cookie + 4);
  sent.clear();
  for (int i = 0; i < 4 && (sent.empty() || bytes(sent.back().begin(), sent.back().begin() + 4) != f4_cookie); i++)
    ASSERT_TRUE(until_sent());
  ASSERT_EQ(bytes(sent.back().begin(), sent.back().begin() + 4), f4_cookie);
  cells.push_back(erf_cell(sent.back(), kPrefix));

  const std::vector<std::string> got = frames_of(decode(atmcap::pcap_file(atmcap::linktype_erf, cells)));
  ASSERT_EQ(got.size(), cells.size());
  const char *const want[] = {"OAM Cell Loopback", "OAM Cell Loopback", "Far End Receive Failure",
                              "OAM Cell Loopback", "OAM Cell Loopback"};
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_NE(got[i].find("ATM OAM"), std::string::npos) << got[i];
    EXPECT_NE(got[i].find("OAM Type: Fault Management"), std::string::npos) << got[i];
    EXPECT_NE(got[i].find(want[i]), std::string::npos) << got[i];
    EXPECT_NE(got[i].find("(correct)"), std::string::npos) << "CRC-10 of cell " << i << "\n" << got[i];
    EXPECT_EQ(got[i].find("Malformed"), std::string::npos) << got[i];
  }
  EXPECT_NE(got[4].find("VCI: 4\n"), std::string::npos) << got[4];
}

TEST_F(atm_wire_t, TsharkDecodesInverseAtmArpAndIlmiFrames) {
  if (!have_tshark()) GTEST_SKIP() << "tshark is not installed: nothing decodes the captures";
  std::vector<bytes> frames;
  struct vpci_node *vn = vc(1, 32, 0, 0, 0, ATM_VF_INATMARP);
  ifl_t *l = vn->vn_vc.ifvc_ifl;
  h.family(l, AF_INET);
  const bytes request = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x08, 0x06, 0x00, 0x13, 0x08, 0x00, 0x00, 0x00,
                         0x00, 0x08, 0x04, 0x00, 0x00, 0x00, 192,  168,  7,    9};
  struct mbuf *m = m_devget(request.data(), static_cast<int>(request.size()), 0, 0, nullptr);
  sent.clear();
  // This program catches what input hands to inverse ATMARP; the layer's
  // own routine answers here.
  (void)__real_atm_arp(m, l, vn, 0, l->ifl_index);
  ASSERT_EQ(sent.size(), 1u);
  frames.push_back(sunatm_frame(sent.back(), 0x02));

  struct vpci_node *ilmi = vc(0, 16, 0, 0, 0);
  // An SNMP get-request of the ILMI agent.
  const bytes snmp = {0x30, 0x16, 0x02, 0x01, 0x00, 0x04, 0x04, 'I',  'L',  'M',  'I',  0xa0,
                      0x0b, 0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x00};
  bytes req(ATM_REQ_PAYLOAD, 0);
  const uint16_t n = static_cast<uint16_t>(snmp.size());
  memcpy(&req[ATM_REQ_PAYLEN], &n, 2);
  req.insert(req.end(), snmp.begin(), snmp.end());
  sent.clear();
  ASSERT_EQ(atm_send_ilmimsg(d, nullptr, req.data(), ilmi), 0);
  ASSERT_EQ(sent.size(), 1u);
  frames.push_back(sunatm_frame(sent.back(), 0x05));

  const std::vector<std::string> got = frames_of(decode(atmcap::pcap_file(atmcap::linktype_sunatm, frames)));
  ASSERT_EQ(got.size(), frames.size());
  EXPECT_NE(got[0].find("ATM Address Resolution Protocol (inverse reply)"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("Target IP address: 192.168.7.9"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("Sender protocol size: 0"), std::string::npos) << "the unit has no address\n" << got[0];
  EXPECT_NE(got[1].find("atm:ilmi"), std::string::npos) << got[1];
  EXPECT_NE(got[1].find("get-request"), std::string::npos) << got[1];
  for (const std::string &f : got) EXPECT_EQ(f.find("Malformed"), std::string::npos) << f;
}

// Two ATM devices across one wire, each the other's far end: what one
// sends arrives at the other as a received frame, delivered between clock
// ticks. Two booted kernels face each other in atm_boot_test; here, under
// the test clock, a far end that falls quiet and comes back.
struct wire_end {
  ifd_t *dev;
  struct aifd *a;
  bool mute = false;  // drops what this end sends
};
wire_end ends[2];
std::deque<std::pair<int, bytes>> on_wire;  // the receiving end, the frame as sent

int send_from(int end, struct mbuf *m) {
  bytes b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  m_freem(m);
  if (!ends[end].mute) on_wire.emplace_back(1 - end, b);
  return 0;
}
int send_a(ifd_t *, struct mbuf *m) { return send_from(0, m); }
int send_b(ifd_t *, struct mbuf *m) { return send_from(1, m); }

class atm_two_ends_t : public atm_oam_t {
 protected:
  struct aifd aifd_b = {};
  ifd_t *d2 = nullptr;
  unsigned n = 0;
  void SetUp() override {
    atm_oam_t::SetUp();
    on_wire.clear();
    d2 = h.device("at-5/0/0", 19);
    d2->ifd_atm_ops = &kOps;
    aifd_b.aifd_hdrlen = kDevHdr;
    aifd_b.aifd_oam = 1;
    d2->ifd_kind_words[0] = reinterpret_cast<uintptr_t>(&aifd_b);
    d->ifd_ops.output = send_a;
    d2->ifd_ops.output = send_b;
    ends[0] = {d, &aifd};
    ends[1] = {d2, &aifd_b};
  }
  void TearDown() override {
    for (auto &[l, vp] : b_vcs) atm_vpci_delete(l, vp);
    atm_oam_t::TearDown();
    on_wire.clear();
  }
  std::vector<std::pair<ifl_t *, uint32_t>> b_vcs;
  // The far end's VC of the same VPI and VCI.
  struct vpci_node *far_vc(uint16_t vpi, uint16_t vci, uint16_t period, uint8_t up, uint8_t down,
                           uint16_t flags = 0) {
    ifl_t *l = h.unit(d2, 50 + n, 600 + n);
    n++;
    l->ifl_encap = 2;
    uint8_t v[ATM_VC_PARAMS_LEN] = {};
    memcpy(v + ATM_VINFO_FLAGS, &flags, 2);
    memcpy(v + ATM_VINFO_OAM_PERIOD, &period, 2);
    v[ATM_VINFO_OAM_UP] = up;
    v[ATM_VINFO_OAM_DOWN] = down;
    struct ifvc *out = nullptr;
    uint8_t cookie[4];
    const uint32_t vpci = static_cast<uint32_t>(vpi) << 16 | vci;
    EXPECT_EQ(atm_vpci_add(l, &out, vpci, cookie, v, sizeof v), 0);
    b_vcs.emplace_back(l, vpci);
    struct vpci_node *vn = nullptr;
    EXPECT_NE(atm_vpci_find(d2, vpci, nullptr, &vn, 1), nullptr);
    return vn;
  }
  // Delivers what is on the wire: a cell or frame the layer sent starts
  // after the channel prefix, an answer after the received header it
  // kept; the receiving device sees its own header in front.
  void pump() {
    while (!on_wire.empty()) {
      auto [to, b] = on_wire.front();
      on_wire.pop_front();
      const size_t off = b.size() >= static_cast<size_t>(kDevHdr + 50) ? kDevHdr : kPrefix;
      const bool cell = b.size() - off == 50 || b.size() - off == 52;
      bytes r(kDevHdr, 0xee);
      memcpy(r.data(), b.data(), 4);  // both ends name a VC by its VPCI
      r[4] = r[5] = r[6] = 0;
      r[7] = cell ? 1 : 0;
      r.insert(r.end(), b.begin() + static_cast<long>(off), b.end());
      struct mbuf *m = m_devget(r.data(), static_cast<int>(r.size()), 0, 0, nullptr);
      (void)atm_input(ends[to].dev, m);
      atm_oam_intr(nullptr);
    }
  }
  void run(unsigned tenths) {
    for (unsigned i = 0; i < tenths; i++) {
      advance(1);
      pump();
    }
  }
};

TEST_F(atm_two_ends_t, LoopbackAcrossTheWireAndAFarEndThatStopsAnswering) {
  struct vpci_node *a = vc(1, 40, 1, 3, 5), *b = far_vc(1, 40, 1, 3, 5);
  struct vpci_node *fa = vc(2, ATM_F4_VCI, 1, 3, 5), *fb = far_vc(2, ATM_F4_VCI, 1, 3, 5);
  run(300);
  for (struct vpci_node *vn : {a, b, fa, fb}) {
    EXPECT_TRUE(up(vn));
    EXPECT_GE(stat(vn, ATM_OAMST_LOOP_RX), 20u) << "answers of the far end, and its requests";
  }
  // The far end goes quiet: the near end's VCs and unit go down.
  ends[1].mute = true;
  run(100);
  EXPECT_FALSE(up(a));
  EXPECT_TRUE(a->vn_vc.ifvc_ifl->ifl_status & 0x1) << "the unit without an up VC is hard down";
  EXPECT_FALSE(up(b)) << "its own requests go nowhere either";
  ends[1].mute = false;
  run(100);
  EXPECT_TRUE(up(a));
  EXPECT_FALSE(a->vn_vc.ifvc_ifl->ifl_status & 0x1);
}

}  // namespace
