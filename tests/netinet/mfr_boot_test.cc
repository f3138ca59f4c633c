// Two booted kernels joined by three FRF.16 links, on the engine stand-ins
// and serial wire of the serial line tests (serial_engines.h), one line per
// link device. Each kernel makes an FRF.16 bundle device and three link
// devices on its engine; the link units and their FRF.16 families, which
// name the bundle, come from unit and family requests. The link integrity
// protocol runs each link to "up" against the other kernel: the bundle,
// which needs two links, stays hard down with one link up and comes up
// with the second. The bundle's LMI (the first kernel polling as DTE, the
// second answering as DCE) travels in the FRF.16 header over the links.
// The second line holds every frame back 200 ms each way, past the red
// differential delay, and both kernels take that link out of the bundle.
// Last, the first kernel's third line is looped back onto it at the far
// end, and the protocol catches its own frames coming back. The first
// line's capture is decoded by tshark once the FRF.16 header is stripped.

#include <gtest/gtest.h>
#include <unistd.h>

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
#include "net/if_mfr_bl.h"
#include "net/if_mfr_mb.h"
#include "net/if_mlsubr.h"
#include "net/if_tree.h"
#include "netpfe/if_pfe_ttp.h"
#include "../support/engine_device.h"
#include "nettnp/tnp.h"
#include "platform/qrv_syscaps.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "usys.h"

namespace mfrboot {

constexpr int32_t kRunMfr = 232, kEndMfr = 233;  // the serial, frame-relay and ATM line tests have 218-228
constexpr int kAllDone = 47;
constexpr uint32_t kTnpUnit = 64, kLinkUnitBase = 80, kBundleUnit = 90, kDlci = 100;
constexpr uint16_t kBundleDev = 70, kLinkDevBase = 61;
constexpr uint32_t kEngine = 0x10;  // the engine of slot 0 on each board's segment
constexpr int kLinks = 3, kDelayed = 1, kLooped = 2;
constexpr int kDelayMs = 200;
constexpr int kWaitSeconds = 40;
// The longest an end waits for the other to reach a step (see the frame
// relay line test).
constexpr int kMeetSeconds = 5 * kWaitSeconds;
const char kBundleName[] = "ls-0/0/0";
// What the first kernel sends on its third line to have it looped back.
const std::vector<uint8_t> kLoopMarker = {0x00, 0x00, 'l', 'o', 'o', 'p'};

// ---- the kernel side ----

using boot_node::result;
using boot_node::wait_for;

ifd_t bundle_dev;
ifd_t link_dev[kLinks];
ifl_t *link_unit[kLinks];

struct mfr_mb_dev *bundle() { return mfr_mb_dev_of(&bundle_dev); }
bool hard_down() { return (bundle_dev.ifd_status & IFF_HARDDOWN) != 0; }
bool link_up(int i) {
  const struct mfr_bl_link *l = link_unit[i] != nullptr ? link_unit[i]->ifl_mfr : nullptr;
  return l != nullptr && l->state == MFRLIP_UP && (l->bl_lflags & MFR_BL_UP) != 0;
}
// The bundle's link record of a link, or NULL.
const struct mfr_mb_link *record(int i) {
  int slot = -1;
  if (link_unit[i] == nullptr || mfr_mb_get_lindex(&bundle_dev, link_unit[i]->ifl_index, &slot) != 0) return nullptr;
  return &bundle()->links[slot];
}
uint32_t lmi(int which) { return bundle_dev.ifd_fr_state != nullptr ? bundle_dev.ifd_fr_state->fs_lmi[which] : 0; }

void device(ifd_t *d, const char *name, uint16_t index) {
  snprintf(d->ifd_name, IFD_NAMELEN, "%s", name);
  d->ifd_index = index;
  d->ifd_mtu = 1500;
  d->ifd_media.ifd_link = ML_IFML_MFR;
  d->ifd_ops.output = if_pfe_ttp_output;
  result("device", ift_insert(&ifdevtable, d, index));
  ifd_add(d);
}

// The bundle device: two links at least, hellos every two seconds, the
// red threshold at its 8 ms default; its LMI polls as DTE on the first
// end and answers as DCE on the second.
const uint8_t kLmiOptions[8] = {3, 4, 15, 2, 3, 4, 5, FR_LMI_ANSI};

void bundle_device(bool dce) {
  bundle_dev.ifd_media_type = ML_IFTYPE_BUNDLE;
  bundle_dev.ifd_ml_devflags = MFR_IFD_READY;
  bundle_dev.ifd_status = IFF_HARDDOWN;
  bundle_dev.ifd_options = dce ? FR_KA_DCE | FR_KA_DTE_OFF : 0;
  bundle_dev.ifd_ops.iflconfig = fr_iflconfig;
  bundle_dev.ifd_ops.iffconfig = fr_iffconfig;
  device(&bundle_dev, kBundleName, kBundleDev);
  struct mfr_mb_dev *b = bundle();
  result("bundle", b != nullptr);
  if (b == nullptr) return;
  b->min_links = 2;
  b->t_hello = 2;
  b->t_ack = 1;
  // A point-to-point unit on DLCI 100 (the LMI runs on devices with units).
  uint8_t sdl[14] = {14, 18};
  sdl[10] = 2;
  sdl[12] = (kDlci >> 4) << 2;
  sdl[13] = static_cast<uint8_t>((kDlci & 0xf) << 4 | 1);
  {
    tst::bracket br(RTCB_TYPE_IFL, IFOP_ADD);
    tst::unit_request r(kBundleName, 1, kBundleUnit);
    r.req.ilr_status = FR_IFL_P2P;
    r.req.ilr_addr = reinterpret_cast<struct sockaddr *>(sdl);
    result("bundle_unit", r.run(IFOP_ADD));
  }
  result("lmi", fr_enable_ka_for_ifd(&bundle_dev));
  fr_ka_config(&bundle_dev, nullptr, const_cast<uint8_t *>(kLmiOptions));
}

// Link device i (its unit index kLinkUnitBase + i) with unit 0, whose
// frames from the line go to the FRF.16 link input.
void link_device(int i) {
  ifd_t *d = &link_dev[i];
  char name[IFD_NAMELEN];
  snprintf(name, sizeof name, "se-0/0/%d", i);
  d->ifd_media.ifm_words[0] = 2048000;
  d->ifd_ops.iflconfig = mfr_bl_iflconfig;
  d->ifd_ops.iffconfig = mfr_bl_iffconfig;
  device(d, name, static_cast<uint16_t>(kLinkDevBase + i));
  (void)engine_device::record(d, 0, mfr_bl_input_op);
  tst::bracket b(RTCB_TYPE_IFL, IFOP_ADD);
  tst::unit_request r(name, 0, kLinkUnitBase + static_cast<uint32_t>(i));
  const int e = r.run(IFOP_ADD, &link_unit[i]);
  if (e != 0) result("unit_error", e);
}

// The FRF.16 family of link i: its address names the bundle.
int join(int i) {
  uint8_t sdl[12 + ML_NAMEREC_LEN] = {};
  sdl[0] = sizeof sdl;
  sdl[1] = 18;  // a link-level address
  sdl[8] = ML_IFTYPE_BUNDLE;
  sdl[10] = ML_NAMEREC_LEN;
  memcpy(sdl + 12, kBundleName, sizeof kBundleName);
  sdl[12 + ML_NAME_MAX] = static_cast<uint8_t>(strlen(kBundleName));
  tst::bracket b(RTCB_TYPE_IFF, IFOP_ADD);
  tst::family_request f(link_dev[i].ifd_name, 0, 49);
  f.req.ifr_addr = reinterpret_cast<struct sockaddr *>(sdl);
  return f.run(IFOP_ADD);
}

// Sends the loop marker on the third line.
void ask_for_loop() {
  struct mbuf *m = m_devget(kLoopMarker.data(), static_cast<int>(kLoopMarker.size()), 0, 0, nullptr);
  result("marker", m != nullptr ? ifd_output(&link_dev[kLooped], m) : ENOBUFS);
}

void run_end(bool second) {
  qrv_cap_p->master_copy = 1;
  qrv_cap_p->not_lcc_master = 1;
  qrv_cap_p->peer_master = 1;
  result("tnp", tst::configure_tnp_unit("em0", kTnpUnit, TNP_NODE_RE0));
  // No engine announced itself: the transport's fallback address is the engine's.
  ttp_output_addr = kEngine;
  bundle_device(second);
  for (int i = 0; i < kLinks; i++) link_device(i);
  result("units", link_unit[0] != nullptr && link_unit[1] != nullptr && link_unit[2] != nullptr);
  if (bundle() == nullptr || link_unit[0] == nullptr || link_unit[1] == nullptr || link_unit[2] == nullptr) return;
  // One link up is below the minimum; the second raises the bundle.
  result("join0", join(0));
  result("up0", wait_for([] { return link_up(0); }, kMeetSeconds));
  result("below_minimum", hard_down());
  result("join1", join(1));
  result("up1", wait_for([] { return link_up(1); }, kMeetSeconds));
  result("at_minimum", wait_for([] { return !hard_down(); }, 2));
  result("join2", join(2));
  result("up2", wait_for([] { return link_up(2); }, kMeetSeconds));
  result("all_up", link_up(0) && link_up(1) && link_up(2) && !hard_down());
  result("bid_learnt", bundle()->bid_learnt != 0 && strcmp(bundle()->bid, kBundleName) == 0);
  // The bundle's LMI over the links.
  const bool lmi_ok = second ? wait_for([] { return lmi(FR_LMI_FULL_REPLIES) >= 1; }, kMeetSeconds)
                             : wait_for([] { return lmi(FR_LMI_FULL_RCVD) >= 1; }, kMeetSeconds);
  result("lmi_exchanged", lmi_ok);
  if (!lmi_ok) {
    for (int w = FR_LMI_LIV_SENT; w <= FR_LMI_LINK_DOWNS; w++) result(("lmi_" + std::to_string(w)).c_str(), lmi(w));
    result("lmi_state", bundle_dev.ifd_fr_state != nullptr);
    result("bundle_odrops", bundle_dev.ifd_output_drops);
    result("bundle_ierrs", bundle_dev.ifd_input_errors);
    result("bundle_noifl", bundle_dev.ifd_input_noifl);
  }
  // The held-back line goes over red and is taken out after more than ten
  // seconds there; the others stay in.
  const bool out = wait_for(
      [] {
        const struct mfr_mb_link *r = record(kDelayed);
        return r != nullptr && (r->flags & MFR_LR_RED) != 0;
      },
      kMeetSeconds);
  result("red_out", out);
  const struct mfr_mb_link *rd = record(kDelayed);
  result("delay_tenths", rd != nullptr ? rd->delay : 0);
  result("red_disabled", (link_dev[kDelayed].ifd_status & MFR_IFD_RED_DISABLED) != 0);
  const struct mfr_mb_link *r0 = record(0);
  result("first_in", r0 != nullptr && (r0->flags & MFR_LR_RED) == 0);
  if (!second) {
    ask_for_loop();
    result("looped", wait_for([] { return (link_dev[kLooped].ifd_ml_devflags & MFR_IFD_LOOPED) != 0; }, kMeetSeconds));
    result("looped_down", wait_for([] { return !link_up(kLooped); }, kWaitSeconds));
  }
  // The other end may still be waiting for a step of ours.
  wait_for([] { return false; }, 5);
}

int run_mfr(struct thread *, void *) {
  char which[8] = {};
  (void)getenv_string("mfrboot.end", which, sizeof which);
  run_end(which[0] == '1');
  return 0;
}

int end_run(struct thread *, void *) {
  fflush(stderr);
  _exit(kAllDone);
}

void mfr_node_main() {
  usys::call(kRunMfr, {});
  usys::call(kEndMfr, {});
}

void install(void *) {
  hosted_program_register("mfrnode", mfr_node_main);
  sysent[kRunMfr] = {0, run_mfr, 0};
  sysent[kEndMfr] = {0 | SYF_MPSAFE, end_run, 0};
}
SYSINIT(mfr_boot_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

// ---- the test side ----


TEST(mfr_boot, TwoKernelsRunTheLinkIntegrityProtocolOnThreeLinksRaiseTheBundleCarryItsLmiAndCatchDelayAndALoop) {
  boot_pair::pair_spec spec;
  spec.program = "mfrnode";
  spec.end_variable = "mfrboot.end";
  spec.name = "mfr_boot";
  spec.wait_seconds = kMeetSeconds;
  spec.run_seconds = 25 * kWaitSeconds;
  spec.line.dev_index = kLinkDevBase;
  spec.line.unit_index = kLinkUnitBase;
  spec.line.engine_addr = kEngine;
  spec.line.kernel_addr = TNP_NODE_RE0;
  spec.line.linktype = 107;  // frame relay, once the FRF.16 header is stripped
  spec.line.more = {{kLinkDevBase + kDelayed, kLinkUnitBase + kDelayed, kDelayMs},
                    {kLinkDevBase + kLooped, kLinkUnitBase + kLooped, 0}};
  spec.line.loop_line = kLooped - 1;
  spec.line.loop_marker = kLoopMarker;
  boot_pair::line_run run;
  if (!boot_pair::boot(spec, &run)) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  ASSERT_TRUE(run.o.bound);
  for (int i = 0; i < 2; i++) {
    const testboot::run &r = run.r[i];
    SCOPED_TRACE(i == 0 ? "first end" : "second end");
    EXPECT_EQ(r.exit_code, kAllDone) << r.console;
    for (const char *step : {"tnp", "device", "bundle_unit", "lmi", "join0", "join1", "join2"})
      EXPECT_EQ(r.result(step), 0) << step << ": " << r.console;
    for (const char *step : {"bundle", "units", "up0", "below_minimum", "up1", "at_minimum", "up2", "all_up",
                             "bid_learnt", "lmi_exchanged", "red_out", "red_disabled", "first_in"})
      EXPECT_EQ(r.result(step), 1) << step << ": " << r.console;
    EXPECT_GE(r.result("delay_tenths"), 10 * kDelayMs - 100) << "half the round trip, in tenths of a millisecond";
  }
  EXPECT_EQ(run.r[0].result("marker"), 0);
  EXPECT_EQ(run.r[0].result("looped"), 1) << run.r[0].console;
  EXPECT_EQ(run.r[0].result("looped_down"), 1) << run.r[0].console;
  EXPECT_TRUE(run.o.looped);
  if (system("command -v tshark >/dev/null 2>&1 && command -v editcap >/dev/null 2>&1") != 0) {
    unlink(run.capture.c_str());
    GTEST_SKIP() << "tshark or editcap is not installed: the line's capture is not decoded";
  }
  // The LMI frames lose their two-octet FRF.16 header; the link integrity
  // frames that share the line are then no frame relay at all.
  const std::string stripped = run.capture + ".q933";
  (void)boot_pair::output_of("editcap -C 2 " + run.capture + " " + stripped + " 2>&1");
  const std::string fields = boot_pair::output_of("tshark -r " + stripped +
                                     " -Y q933 -T fields -E separator='|' -e fr.dlci -e q933.message_type"
                                     " -e q933.report_type 2>/dev/null");
  unlink(run.capture.c_str());
  unlink(stripped.c_str());
  EXPECT_NE(fields.find("0|0x75|1"), std::string::npos) << "a link-integrity enquiry\n" << fields.substr(0, 400);
  EXPECT_NE(fields.find("0|0x75|0"), std::string::npos) << "a full-status enquiry\n" << fields.substr(0, 400);
  EXPECT_NE(fields.find("0|0x7d|0"), std::string::npos) << "a full status\n" << fields.substr(0, 400);
}

}  // namespace mfrboot
