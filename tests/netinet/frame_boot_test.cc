// Two booted kernels facing each other across a frame-relay line, on the
// engine stand-ins and serial wire of the Cisco HDLC line (serial_engines.h).
// Each kernel configures its internal unit and TNP address and a
// frame-relay device on its engine; its units, families and addresses
// come from unit, family and address requests. The first kernel polls as
// DTE, the second answers as DCE, both on the host clock with five-second
// polls and a full status at every second one. The DTE learns from full
// status which of its DLCIs the DCE carries; the DCE deletes one and the
// DTE takes it inactive; the DCE's LMI stops and the DTE goes
// keepalive-down, and comes back up once it restarts; an inverse-ARP
// request is answered across. Then both kernels turn their devices
// bidirectional, each polling as DTE and answering as DCE at once, and each
// adds a DLCI the other does not carry: from the other's full status each
// learns which of its DLCIs the other carries and takes its own extra one
// inactive. A bidirectional device's DTE side keeps the default timers (a
// ten-second poll interval and a full status at every sixth poll); it polls
// at the DCE side's period, five seconds here. The line's capture is
// decoded by tshark.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "boot_node.h"
#include "boot_pair.h"
#include "if_tst.h"
#include "imgact_hosted.h"
#include "net/if_fr.h"
#include "net/if_ift.h"
#include "net/if_tree.h"
#include "netpfe/if_pfe_ttp.h"
#include "../support/engine_device.h"
#include "nettnp/tnp.h"
#include "platform/qrv_syscaps.h"
#include "boot_pair.h"
#include "ip6_datagrams.h"
#include "sys/endian.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "usys.h"

namespace {

constexpr int32_t kRunFrame = 221, kEndFrame = 223, kRunFrame6 = 225;  // the serial line test has 218-220, 224 and 226, the ATM one 227-228
constexpr int kAllDone = 47;
constexpr uint32_t kTnpUnit = 64, kUnitBase = 90;
constexpr uint16_t kFrameDev = 60;
constexpr uint32_t kEngine = 0x10;  // the engine of slot 0 on each board's segment
constexpr int kWaitSeconds = 40;
// The longest an end waits for the other to reach a step: long, since each
// wait ends as soon as the step is seen and a loaded host can delay the
// other board's start or any of its steps.
constexpr int kMeetSeconds = 5 * kWaitSeconds;
const char kDevName[] = "so-0/0/0";

// ---- the kernel side ----

ifd_t frame_dev;
// LMI frames (DLCI 0) that came in on the line: the DCE counts the DTE's
// polls with it while its own LMI is stopped.
std::atomic<uint32_t> lmi_frames_in{0};

using boot_node::result;
using boot_node::wait_for;

// The two-octet address of a ten-bit DLCI, and the link address of a unit
// request carrying it.
std::vector<uint8_t> two(uint32_t dlci) {
  return {static_cast<uint8_t>((dlci >> 4) << 2), static_cast<uint8_t>((dlci & 0xf) << 4 | 1)};
}
std::vector<uint8_t> lladdr(uint32_t dlci) {
  std::vector<uint8_t> a(12, 0);
  a[1] = 18;
  a[10] = 2;
  const std::vector<uint8_t> d = two(dlci);
  a.insert(a.end(), d.begin(), d.end());
  a[0] = static_cast<uint8_t>(a.size());
  return a;
}
uint32_t word(uint32_t dlci) {
  const std::vector<uint8_t> d = two(dlci);
  return static_cast<uint32_t>(d[0]) | static_cast<uint32_t>(d[1]) << 8;
}

bool active(uint32_t dlci) {
  struct dlci_node *n = nullptr;
  return fr_dlci_find(&frame_dev, word(dlci), &n) != nullptr && (n->dn_ifvc.ifvc_status & DLCI_ACTIVE) != 0;
}
bool ka_down() { return (frame_dev.ifd_status & IFDF_KA_DOWN) != 0; }
uint32_t lmi(int which) { return frame_dev.ifd_fr_state != nullptr ? frame_dev.ifd_fr_state->fs_lmi[which] : 0; }
// Whether the last full status from the peer reported the DLCI.
bool in_map(uint32_t dlci) {
  return frame_dev.ifd_fr_state != nullptr && (frame_dev.ifd_fr_state->fs_dlci_map[dlci / 8] >> (dlci % 8) & 1) != 0;
}

// A point-to-point unit with its own DLCI, through a unit request.
ifl_t *add_unit(uint32_t sub, uint32_t dlci) {
  std::vector<uint8_t> a = lladdr(dlci);
  tst::bracket b(RTCB_TYPE_IFL, IFOP_ADD);
  tst::unit_request r(kDevName, sub, kUnitBase + sub);
  r.req.ilr_status = FR_IFL_P2P | FR_IFL_INARP;
  r.req.ilr_addr = reinterpret_cast<struct sockaddr *>(a.data());
  ifl_t *out = nullptr;
  const int e = r.run(IFOP_ADD, &out);
  if (e != 0) result("unit_error", e);
  return out;
}

// The IPv4 family and a /30 address on a unit, through requests.
int add_inet(uint32_t sub, uint32_t local_host_order) {
  {
    tst::bracket b(RTCB_TYPE_IFF, IFOP_ADD);
    tst::family_request f(kDevName, sub, AF_INET);
    if (int e = f.run(IFOP_ADD); e != 0) return 100 + e;
  }
  uint32_t local = htonl(local_host_order), net = htonl(local_host_order & ~3u);
  tst::bracket b(RTCB_TYPE_IFA, IFOP_ADD);
  tst::addr_request a(kDevName, sub, AF_INET, 30);
  a.req.iar_items[0] = {30, &net};
  a.req.iar_items[1] = {32, &local};
  if (int e = a.run(IFOP_ADD); e != 0) return 200 + e;
  return 0;
}

// LMI options: DCE N392, N393, T392; DTE N391, N392, N393, T391; dialect.
const uint8_t kLmiOptions[8] = {3, 4, 15, 2, 3, 4, 5, FR_LMI_ANSI};

void start_lmi(const char *name = "lmi_again", const uint8_t *opts = kLmiOptions) {
  result(name, fr_enable_ka_for_ifd(&frame_dev));
  fr_ka_config(&frame_dev, nullptr, const_cast<uint8_t *>(opts));
  fr_reset_ifd_state(&frame_dev);
}

// Both ends bidirectional: the DCE side's period is five seconds, the DTE
// side's own options would ask a full status at every second poll but a
// bidirectional device's DTE side takes the defaults.
const uint8_t kBothOptions[8] = {3, 4, 5, 2, 3, 4, 5, FR_LMI_ANSI};

// Each end adds `extra`, a DLCI the other does not carry, turns its device
// bidirectional, learns from the other's full status that both carry 200
// and that `extra` is not carried, and keeps answering until the other has
// had a full status from it.
void run_both(uint32_t extra) {
  ifl_t *u = add_unit(4, extra);
  result("both_unit", u != nullptr);
  if (u == nullptr) return;
  fr_disable_ka_for_ifd(&frame_dev);
  frame_dev.ifd_options = FR_KA_DCE;
  start_lmi("both_lmi", kBothOptions);
  const struct fr_ifd_state *st = frame_dev.ifd_fr_state;
  result("both_dte_defaults", st != nullptr && st->fs_n391 == 6 && st->fs_t391 == 10 && st->fs_t392 == 5);
  const bool learnt = wait_for(
      [extra] { return lmi(FR_LMI_FULL_RCVD) >= 1 && in_map(200) && active(200) && !in_map(extra) && !active(extra); },
      kMeetSeconds);
  result("both_learnt", learnt);
  result("both_extra_down", fr_ifl_is_down(u, FR_IFL_DLCI_DOWN));
  if (!learnt)
    for (int w : {FR_LMI_LIV_SENT, FR_LMI_FULL_SENT, FR_LMI_FULL_RCVD, FR_LMI_FULL_ENQ_RCVD, FR_LMI_FULL_REPLIES,
                  FR_LMI_SEQ_ERRORS, FR_LMI_INVALID})
      result(("both_lmi_" + std::to_string(w)).c_str(), lmi(w));
  result("both_answered", wait_for([] { return lmi(FR_LMI_FULL_REPLIES) >= 1; }, kMeetSeconds));
  result("both_asked", lmi(FR_LMI_FULL_SENT) >= 1);
  wait_for([] { return false; }, 3);  // the other end reads the reply
  result("both_up", !ka_down());
}

// The frame-relay device on the engine of slot 0.
void frame_device(bool dce) {
  qrv_cap_p->master_copy = 1;
  qrv_cap_p->not_lcc_master = 1;
  qrv_cap_p->peer_master = 1;
  result("tnp", tst::configure_tnp_unit("em0", kTnpUnit, TNP_NODE_RE0));
  snprintf(frame_dev.ifd_name, IFD_NAMELEN, "%s", kDevName);
  frame_dev.ifd_index = kFrameDev;
  frame_dev.ifd_mtu = 1500;
  frame_dev.ifd_media.ifd_link = IFML_FRAMERELAY;
  frame_dev.ifd_options = dce ? FR_KA_DCE | FR_KA_DTE_OFF : 0;
  frame_dev.ifd_ops.output = if_pfe_ttp_output;
  frame_dev.ifd_ops.iflconfig = fr_iflconfig;
  frame_dev.ifd_ops.iffconfig = fr_iffconfig;
  result("device", ift_insert(&ifdevtable, &frame_dev, kFrameDev));
  ifd_add(&frame_dev);
  (void)engine_device::record(&frame_dev, 0, [](ifd_t *ifd, struct mbuf *m) {
    uint32_t key = 0;
    if (m->m_pkthdr.len >= 4) m_copydata(m, 0, 4, reinterpret_cast<uint8_t *>(&key));
    if (m->m_pkthdr.len >= 4 && fr_dlci_key(key) == DLCI_KEY_LMI) lmi_frames_in++;
    (void)fr_input(ifd, m);
  });
  // No engine announced itself: the transport's fallback address is the engine's.
  ttp_output_addr = kEngine;
  result("lmi", fr_enable_ka_for_ifd(&frame_dev));
  fr_ka_config(&frame_dev, nullptr, const_cast<uint8_t *>(kLmiOptions));
}

// The DTE: DLCIs 100, 200 and 300, of which the DCE carries 100 and 200.
void run_dte() {
  frame_device(false);
  ifl_t *u100 = add_unit(1, 100), *u200 = add_unit(2, 200), *u300 = add_unit(3, 300);
  result("units", u100 != nullptr && u200 != nullptr && u300 != nullptr);
  if (u100 == nullptr || u200 == nullptr || u300 == nullptr) return;
  result("inet", add_inet(2, 0x0a000001));
  const bool learnt = wait_for([] { return lmi(FR_LMI_FULL_RCVD) >= 1 && active(100) && active(200); }, kMeetSeconds);
  result("learnt", learnt);
  result("missing_inactive", !active(300) && fr_ifl_is_down(u300, FR_IFL_DLCI_DOWN));
  result("carried_up", !fr_ifl_is_down(u100, FR_IFL_DLCI_DOWN) && !fr_ifl_is_down(u200, FR_IFL_DLCI_DOWN));
  // The DCE deletes DLCI 100.
  result("deleted_inactive", wait_for([] { return !active(100); }, kMeetSeconds));
  result("deleted_unit_down", fr_ifl_is_down(u100, FR_IFL_DLCI_DOWN));
  // The DCE's LMI stops once this end has seen the deletion, and restarts
  // once this end has polled it unanswered for long enough to go down.
  result("ka_down", wait_for(ka_down, kMeetSeconds));
  const bool up = wait_for([] { return !ka_down(); }, kMeetSeconds);
  result("ka_up", up);
  if (!up)
    for (int w : {FR_LMI_LIV_SENT, FR_LMI_FULL_SENT, FR_LMI_LIV_RCVD, FR_LMI_FULL_RCVD, FR_LMI_SEQ_ERRORS, FR_LMI_INVALID})
      result(("lmi_" + std::to_string(w)).c_str(), lmi(w));
  result("up_again", wait_for([] { return active(200); }, kMeetSeconds));
  // Inverse ARP on DLCI 200, once a second until the reply is back.
  const std::vector<uint8_t> d200 = two(200);
  const bool replied = wait_for(
      [&] {
        static int n;
        if (n++ % 10 == 0) fr_arp_send_request(u200, d200.data());
        return u200->ifl_fr_arp_stats[FR_ARP_RCVD] >= 1;
      },
      kWaitSeconds / 2);
  result("inarp_reply", replied);
  result("inarp_replies_sent", u200->ifl_fr_arp_stats[FR_ARP_REPLIES]);
  result("link_downs", lmi(FR_LMI_LINK_DOWNS));
  run_both(500);
}

// The DCE: DLCIs 100 and 200.
void run_dce() {
  frame_device(true);
  ifl_t *u100 = add_unit(1, 100), *u200 = add_unit(2, 200);
  result("units", u100 != nullptr && u200 != nullptr);
  if (u100 == nullptr || u200 == nullptr) return;
  result("inet", add_inet(2, 0x0a000002));
  result("answered", wait_for([] { return lmi(FR_LMI_FULL_REPLIES) >= 2; }, kMeetSeconds));
  {
    tst::bracket b(RTCB_TYPE_IFL, IFOP_DELETE);
    tst::unit_request r(kDevName, 1, kUnitBase + 1);
    result("deleted", r.run(IFOP_DELETE));
  }
  // A full status without DLCI 100: the DTE has read it before it polls
  // again, and watches for its keepalive to go down. Then the LMI stops
  // until six of the DTE's polls went unanswered: with three errors of four
  // events taking it down, it went down at the fourth, and stays down until
  // an answer comes.
  const uint32_t full = lmi(FR_LMI_FULL_REPLIES);
  result("answered_after_delete", wait_for([full] { return lmi(FR_LMI_FULL_REPLIES) >= full + 1; }, kMeetSeconds));
  fr_disable_ka_for_ifd(&frame_dev);
  const uint32_t polls = lmi_frames_in;
  result("polls_unanswered", wait_for([polls] { return lmi_frames_in >= polls + 6; }, kMeetSeconds));
  start_lmi();
  // Stay until the DTE's inverse-ARP request has been answered.
  const bool answered = wait_for([u200] { return u200->ifl_fr_arp_stats[FR_ARP_REPLIES] >= 1; }, kMeetSeconds);
  result("inarp_rcvd", answered);
  result("inarp_received", u200->ifl_fr_arp_stats[FR_ARP_RCVD]);
  if (!answered)  // where the requests went
    for (int w = FR_ARP_RCVD; w <= FR_ARP_SPARE2; w++) result(("arp_" + std::to_string(w)).c_str(), u200->ifl_fr_arp_stats[w]);
  wait_for([] { return false; }, 2);
  run_both(400);
}

int run_frame(struct thread *, void *) {
  char which[8] = {};
  (void)getenv_string("frboot.end", which, sizeof which);
  if (which[0] == '1')
    run_dce();
  else
    run_dte();
  return 0;
}

// IPv6 on DLCI 200 at both ends, the DTE polling the DCE: once the DLCI is
// up at each end, three datagrams each way, from 2001:db8:61::<end + 1> to
// the other end.
int run_frame6(struct thread *, void *) {
  char which[8] = {};
  (void)getenv_string("frboot.end", which, sizeof which);
  const unsigned i = which[0] == '1' ? 1 : 0;
  frame_device(i == 1);
  ifl_t *unit = add_unit(2, 200);
  result("units", unit != nullptr);
  if (unit == nullptr) return 0;
  iff_t *family = nullptr;
  {
    tst::bracket b(RTCB_TYPE_IFF, IFOP_ADD);
    tst::family_request f(kDevName, 2, IF_AF_INET6);
    result("inet6", f.run(IFOP_ADD, &family));
  }
  if (family == nullptr) return 0;
  const bool up = i == 0 ? wait_for([] { return lmi(FR_LMI_FULL_RCVD) >= 1 && active(200); }, kWaitSeconds)
                         : wait_for([] { return lmi(FR_LMI_FULL_REPLIES) >= 1; }, kWaitSeconds);
  result("up", up && !fr_ifl_is_down(unit, FR_IFL_DLCI_DOWN));
  uint8_t src[16], dst[16];
  ip6_datagrams::address(0x61, i + 1, src);
  ip6_datagrams::address(0x61, 2 - i, dst);
  int sent = 0;
  for (unsigned seq = 1; seq <= 3; seq++) sent += ip6_datagrams::send(family, src, dst, 100 + 100 * i, seq) == 0;
  result("sent6", sent);
  (void)wait_for([] { return ip6_datagrams::got().count >= 3; }, kWaitSeconds / 2);
  const ip6_datagrams::received got = ip6_datagrams::got();
  result("got6", got.count);
  result("rcvif6", got.last_rcvif);
  result("len6", got.last_len);
  result("src6", got.last_src[15] | got.last_src[5] << 8);
  result("dst6", got.last_dst[15] | got.last_dst[5] << 8);
  // The other end may still be waiting for the last of ours.
  wait_for([] { return false; }, 2);
  return 0;
}

int end_run(struct thread *, void *) {
  fflush(stderr);
  _exit(kAllDone);
}

void frame_node_main() {
  usys::call(kRunFrame, {});
  usys::call(kEndFrame, {});
}

void frame6_node_main() {
  usys::call(kRunFrame6, {});
  usys::call(kEndFrame, {});
}

void install(void *) {
  hosted_program_register("framenode", frame_node_main);
  hosted_program_register("frame6node", frame6_node_main);
  sysent[kRunFrame] = {0, run_frame, 0};
  sysent[kRunFrame6] = {0, run_frame6, 0};
  sysent[kEndFrame] = {0 | SYF_MPSAFE, end_run, 0};
}
SYSINIT(frame_boot_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

// ---- the test side ----

// The two kernels, their engines and the line.
bool boot_line(boot_pair::line_run *out, const char *program = "framenode") {
  boot_pair::pair_spec spec;
  spec.program = program;
  spec.end_variable = "frboot.end";
  spec.name = "frame_boot";
  spec.wait_seconds = kMeetSeconds;
  spec.run_seconds = 25 * kWaitSeconds;  // a loaded host slows the boards' clocks several times over
  spec.line.dev_index = kFrameDev;
  spec.line.unit_index = kUnitBase + 2;  // a unit both ends keep
  spec.line.engine_addr = kEngine;
  spec.line.kernel_addr = TNP_NODE_RE0;
  spec.line.linktype = 107;  // frame relay
  return boot_pair::boot(spec, out);
}


TEST(frame_boot, TwoKernelsRunTheLmiDteAgainstDceLearnDlcisFollowAStoppedPeerAnswerInverseArpThenBothBidirectional) {
  boot_pair::line_run run;
  if (!boot_line(&run)) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  ASSERT_TRUE(run.o.bound);
  const testboot::run &dte = run.r[0], &dce = run.r[1];
  for (const testboot::run *r : {&dte, &dce}) {
    SCOPED_TRACE(r == &dte ? "DTE" : "DCE");
    EXPECT_EQ(r->exit_code, kAllDone) << r->console;
    for (const char *step : {"tnp", "device", "lmi", "inet"}) EXPECT_EQ(r->result(step), 0) << step << ": " << r->console;
    EXPECT_EQ(r->result("units"), 1) << r->console;
  }
  for (const char *step : {"learnt", "missing_inactive", "carried_up", "deleted_inactive", "deleted_unit_down",
                           "ka_down", "ka_up", "up_again", "inarp_reply"})
    EXPECT_EQ(dte.result(step), 1) << step << ": " << dte.console;
  EXPECT_EQ(dte.result("inarp_replies_sent"), 0) << "the DTE only counted the reply";
  EXPECT_EQ(dte.result("link_downs"), 1);
  for (const char *step : {"answered", "answered_after_delete", "polls_unanswered", "inarp_rcvd"})
    EXPECT_EQ(dce.result(step), 1) << step << ": " << dce.console;
  EXPECT_EQ(dce.result("deleted"), 0);
  EXPECT_GE(dce.result("inarp_received"), 1);
  for (const testboot::run *r : {&dte, &dce}) {
    SCOPED_TRACE(r == &dte ? "first end, both sides" : "second end, both sides");
    EXPECT_EQ(r->result("both_lmi"), 0) << r->console;
    for (const char *step : {"both_unit", "both_dte_defaults", "both_learnt", "both_extra_down", "both_answered", "both_asked",
                             "both_up"})
      EXPECT_EQ(r->result(step), 1) << step << ": " << r->console;
  }
  if (system("command -v tshark >/dev/null 2>&1") != 0) {
    unlink(run.capture.c_str());
    GTEST_SKIP() << "tshark is not installed: the line's capture is not decoded";
  }
  const std::string fields = boot_pair::output_of("tshark -r " + run.capture +
                                     " -T fields -E separator='|' -e fr.dlci -e q933.message_type -e q933.report_type"
                                     " -e arp.opcode 2>/dev/null");
  const std::string malformed = boot_pair::output_of("tshark -r " + run.capture + " -Y _ws.malformed -T fields -e frame.number 2>/dev/null");
  unlink(run.capture.c_str());
  EXPECT_NE(fields.find("0|0x75|1|"), std::string::npos) << "a link-integrity enquiry\n" << fields.substr(0, 400);
  EXPECT_NE(fields.find("0|0x75|0|"), std::string::npos) << "a full-status enquiry\n" << fields.substr(0, 400);
  EXPECT_NE(fields.find("0|0x7d|0|"), std::string::npos) << "a full status\n" << fields.substr(0, 400);
  EXPECT_NE(fields.find("200|||8"), std::string::npos) << "inverse ARP request\n" << fields;
  EXPECT_NE(fields.find("200|||9"), std::string::npos) << "inverse ARP reply\n" << fields;
  EXPECT_EQ(malformed, "") << "no frame is malformed";
}

TEST(frame_boot, TwoKernelsCarryIpv6AcrossAFrameRelayDlci) {
  boot_pair::line_run run;
  if (!boot_line(&run, "frame6node")) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  ASSERT_TRUE(run.o.bound);
  for (int i = 0; i < 2; i++) {
    const testboot::run &r = run.r[i];
    SCOPED_TRACE(i == 0 ? "DTE" : "DCE");
    ASSERT_EQ(r.exit_code, kAllDone) << r.console;
    for (const char *step : {"tnp", "device", "lmi", "inet6"}) EXPECT_EQ(r.result(step), 0) << step << ": " << r.console;
    for (const char *step : {"units", "up"}) EXPECT_EQ(r.result(step), 1) << step << ": " << r.console;
    EXPECT_EQ(r.result("sent6"), 3) << r.console;
    EXPECT_EQ(r.result("got6"), 3) << r.console;
    EXPECT_EQ(r.result("rcvif6"), kUnitBase + 2);
    EXPECT_EQ(r.result("len6"), 200 - 100 * i) << "the other end's datagrams";
    EXPECT_EQ(r.result("src6"), 0x6100 + 2 - i);
    EXPECT_EQ(r.result("dst6"), 0x6100 + 1 + i);
  }
  if (system("command -v tshark >/dev/null 2>&1") != 0) {
    unlink(run.capture.c_str());
    GTEST_SKIP() << "tshark is not installed: the line's capture is not decoded";
  }
  const std::string fields = boot_pair::output_of("tshark -r " + run.capture +
                                     " -Y ipv6 -T fields -E separator='|' -e fr.dlci -e fr.nlpid -e ipv6.src"
                                     " -e ipv6.dst -e ipv6.plen 2>/dev/null");
  const std::string malformed = boot_pair::output_of("tshark -r " + run.capture + " -Y _ws.malformed -T fields -e frame.number 2>/dev/null");
  unlink(run.capture.c_str());
  auto count = [&](const std::string &what) {
    size_t n = 0;
    for (size_t at = 0; (at = fields.find(what, at)) != std::string::npos; at++) n++;
    return n;
  };
  EXPECT_EQ(count("200|0x8e|2001:db8:61::1|2001:db8:61::2|60\n"), 3u) << fields;
  EXPECT_EQ(count("200|0x8e|2001:db8:61::2|2001:db8:61::1|160\n"), 3u) << fields;
  EXPECT_EQ(malformed, "") << "no frame is malformed";
}

}  // namespace
