// LMI keepalives of frame-relay devices as DTE, DCE and both, in both
// dialects, and the bundle hooks that follow a device's keepalive state,
// over hand-made devices whose output is recorded.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "../mbuf/mbuf_zones.h"
#include "ifnet_fixture.h"
#include "kmem_hooks.h"
#include "net/if_fr.h"
#include "net/if_mlfr.h"
#include "net/if_pred.h"
#include "net/if_queue.h"
#include "net/if_tree.h"
#include "net/if_vc.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"

// Both recorders are shared by the whole test program, so a test has to empty or zero them before
// it judges what its own calls added.
extern std::vector<std::string> mlfr_told;  // what the bundles were told of member units
extern int frame_ifvc_change_reports;       // DLCI changes reported to the routing socket

namespace {
std::vector<std::vector<uint8_t>> out;
// Stands in for the device's output routine and takes ownership of the mbuf. m_copydata flattens
// the packet over its full header length, so a chain of mbufs is recorded as one run of octets,
// and the packet is freed here because nobody else will do it.
int output(ifd_t *, struct mbuf *m) {
  std::vector<uint8_t> b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  out.push_back(b);
  m_freem(m);
  return 0;
}
}  // namespace
// Defined outside the unnamed namespace so that it has external linkage and another test source
// can set the same flag.
bool frame_backup_engine;  // the engine is a backup (the DLCI tests set it too)
namespace {
bool &backup_engine = frame_backup_engine;
}  // namespace

extern "C" {
// The linker's symbol wrapping sends calls of if_re_is_backup here, which lets a test switch the
// engine's role in the middle of a run.
bool __wrap_if_re_is_backup(void) { return backup_engine; }
// Cancelling a timer does nothing, as the tests call the keepalive procedures themselves instead
// of waiting for a callout to expire.
void __wrap_untimeout(timeout_t *, void *, struct callout_handle) {}
}

namespace frtest {
uint32_t word(const std::vector<uint8_t> &o);
std::vector<uint8_t> two(uint32_t dlci);

namespace {

using bytes = std::vector<uint8_t>;

// Drives the LMI by hand. A test calls the timer procedures directly, finds what was sent in out,
// builds a reply with answer() from the last frame there, and feeds it back through receive(). The
// device output and the LMI input are synchronous, so results can be checked right after each
// call.
class FrameLmi : public ::testing::Test {
 protected:
  // The mbuf zones and the LMI queue must exist before a test builds or queues a packet. The
  // recorders and the backup flag are program-wide and would otherwise carry over from the test
  // before.
  void SetUp() override {
    mbuf_zones_start();
    out.clear();
    backup_engine = false;
    kmem::log().clear();
    mlfr_told.clear();
    fr_lmi_q_init();
    ifd_ = h_.device("so-0/0/0", 5);
    ifd_->ifd_mtu = 1500;
    ifd_->ifd_media.ifd_link = IFML_FRAMERELAY;
    ifd_->ifd_ops.output = output;
    unit_ = h_.unit(ifd_, 1, 90);
    unit_->ifl_status = FR_IFL_P2P;
  }
  void TearDown() override {
    // DLCIs go first, while the units and the keepalive state they belong to still exist. Each
    // deletion unlinks the node, so the search restarts from the beginning instead of stepping on
    // from a freed entry. The cast relies on the ifvc lying at the start of its dlci_node, and the
    // delete call takes the DLCI in the byte order opposite to the stored one.
    for (ifl_t *l : units())
      while (struct ifvc *vc = ifvc_findnext(l, nullptr))
        fr_dlci_delete(l, __builtin_bswap32(reinterpret_cast<struct dlci_node *>(vc)->dn_dlci));
    // A device may have no keepalive state here: a test may never have turned keepalives on, and a
    // switchover leaves the old device with a null pointer.
    for (ifd_t *d : {ifd_, other_})
      if (d != nullptr && d->ifd_fr_state != nullptr) fr_disable_ka_for_ifd(d);
    while (struct mbuf *m = ifq_dequeue(&fr_lmi_q)) m_freem(m);
  }
  // Collects the units of both devices into a list of its own, so the caller can change DLCIs
  // without disturbing a walk of the interface tree. other_ stays null unless a test makes a
  // second device.
  std::vector<ifl_t *> units() {
    std::vector<ifl_t *> v;
    for (ifd_t *d : {ifd_, other_})
      if (d != nullptr)
        for (ifl_t *l = ifl_findnext(d, nullptr); l != nullptr; l = ifl_findnext(d, l)) v.push_back(l);
    return v;
  }
  // Keepalives on with the options given (8 octets) or the defaults.
  void lmi(uint16_t options, const bytes &opts = {}, ifd_t *d = nullptr) {
    // The options are set before keepalives are enabled and configured, so that both steps already
    // see which sides, DTE or DCE, the device runs. An empty opts becomes a null pointer, which
    // selects the defaults. A test that calls this again for the same device disables keepalives
    // first, and so starts with fresh sequence numbers.
    d = d != nullptr ? d : ifd_;
    d->ifd_options = options;
    ASSERT_EQ(fr_enable_ka_for_ifd(d), 0);
    fr_ka_config(d, nullptr, opts.empty() ? nullptr : const_cast<uint8_t *>(opts.data()));
    fr_reset_ifd_state(d);
  }
  struct fr_ifd_state *st() { return ifd_->ifd_fr_state; }
  // Adds a DLCI to the unit and returns its node. Only the first one becomes the unit's own DLCI,
  // as later calls find ifl_fr_hdlci already set.
  struct dlci_node *dlci(ifl_t *l, uint32_t d) {
    struct ifvc *vc = nullptr;
    EXPECT_EQ(fr_dlci_add(l, &vc, word(two(d)), nullptr, nullptr), 0);
    if (l->ifl_fr_hdlci == 0) l->ifl_fr_hdlci = word(two(d));  // a point-to-point unit's own DLCI
    return reinterpret_cast<struct dlci_node *>(vc);
  }
  // Queues one frame as if it had arrived on the device and processes it at once. The receive
  // interface index ties the packet to its device, as fr_recv_LMI is given no device. The frame is
  // copied into a single header mbuf and must fit in it.
  void receive(const bytes &b, ifd_t *d = nullptr) {
    struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
    memcpy(mtod(m, uint8_t *), b.data(), b.size());
    m->m_len = m->m_pkthdr.len = static_cast<int32_t>(b.size());
    m->m_pkthdr.rcvif = (d != nullptr ? d : ifd_)->ifd_index;
    ASSERT_EQ(ifq_enqueue(&fr_lmi_q, m), 0);
    fr_recv_LMI(nullptr);
  }
  // The T1.617 answer to the last enquiry: link integrity only, or the
  // full status with these PVC elements.
  bytes answer(const bytes &elements = {}, bool full = false) {
    // The last recorded frame must be a T1.617 enquiry, whose octet 12 is its send sequence. The
    // answer echoes that in octet 13 and puts one more in octet 12: the first poll, with sequence
    // 1, is answered with 2 and 1.
    const bytes &q = out.back();
    bytes a = {0x00, 0x01, 0x03, 0x08, 0x00, 0x7d, 0x95, 0x01, 0x01, static_cast<uint8_t>(full ? 0 : 1), 0x03, 0x02,
               static_cast<uint8_t>(q[12] + 1), q[12]};
    a.insert(a.end(), elements.begin(), elements.end());
    return a;
  }
  // A PVC element splits the ten DLCI bits into the upper six and the lower four. For DLCI 100,
  // 100 >> 4 gives 0x06, and the low bits 4 shifted left by 3 with the top bit set give 0xa0. The
  // last octet is 0x82 for an active PVC and 0x80 for an inactive one.
  static bytes element(uint32_t d, bool active) {
    return {0x07, 0x03, static_cast<uint8_t>(d >> 4), static_cast<uint8_t>(0x80 | (d & 0xf) << 3),
            static_cast<uint8_t>(active ? 0x82 : 0x80)};
  }
  bool ka_down(ifd_t *d = nullptr) { return ((d != nullptr ? d : ifd_)->ifd_status & IFDF_KA_DOWN) != 0; }

  iftest::hierarchy h_;
  ifd_t *ifd_ = nullptr, *other_ = nullptr;
  ifl_t *unit_ = nullptr;
};

// The dialects differ in framing as well as in element codes: T1.617 puts a 0x95 octet ahead of
// its elements and numbers them 0x01, 0x03 and 0x07, while Q.933 has no such octet and uses 0x51,
// 0x53 and 0x57. The Q.933 enquiry is thus 13 octets long instead of 14.
TEST_F(FrameLmi, EnquiriesAndSinglePvcStatusInBothDialects) {
  lmi(0);
  fr_keepalive_proc(ifd_);
  fr_keepalive_spvc_status(unit_, word(two(100)), 1);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (bytes{0x00, 0x01, 0x03, 0x08, 0x00, 0x75, 0x95, 0x01, 0x01, 0x01, 0x03, 0x02, 0x01, 0x00}));
  EXPECT_EQ(out[1], (bytes{0x00, 0x01, 0x03, 0x08, 0x00, 0x7d, 0x95, 0x01, 0x01, 0x02, 0x07, 0x03, 0x06, 0xa0, 0x82}));
  // Dropping the state makes the second dialect start over, so its first enquiry again carries
  // send sequence 1 and receive sequence 0.
  fr_disable_ka_for_ifd(ifd_);
  out.clear();
  lmi(0, {3, 4, 15, 6, 3, 4, 10, 2});
  fr_keepalive_proc(ifd_);
  fr_keepalive_spvc_status(unit_, word(two(100)), 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (bytes{0x00, 0x01, 0x03, 0x08, 0x00, 0x75, 0x51, 0x01, 0x01, 0x53, 0x02, 0x01, 0x00}));
  EXPECT_EQ(out[1], (bytes{0x00, 0x01, 0x03, 0x08, 0x00, 0x7d, 0x51, 0x01, 0x02, 0x57, 0x03, 0x06, 0xa0, 0x80}));
}

// The full-status poll follows the sequence number, not a separate count of polls. Sequences run
// from 1 to 255 and skip 0 on wrapping, so poll 256 carries 1 and poll 261 carries 6. That yields
// full status at 6, 12 and so on to 252, then at 6 again: 43 of the 261 polls.
TEST_F(FrameLmi, FullStatusEverySixthPollAndAgainAfterTheWrap) {
  lmi(0);
  std::vector<int> full;
  for (int i = 0; i < 261; i++) {
    fr_keepalive_proc(ifd_);
    // No poll is answered here, so without this the device would be marked down from the fourth
    // poll on.
    ifd_->ifd_status &= ~IFDF_KA_DOWN;  // polls go on whatever the answers
    if (out.back()[9] == 0) full.push_back(out.back()[12]);
  }
  std::vector<int> want;
  for (int s = 6; s <= 252; s += 6) want.push_back(s);
  want.push_back(6);
  EXPECT_EQ(full, want);
  EXPECT_EQ(st()->fs_lmi[FR_LMI_FULL_SENT], want.size());
  EXPECT_EQ(st()->fs_lmi[FR_LMI_LIV_SENT], 261 - want.size());
}

TEST_F(FrameLmi, UnansweredPollsTakeTheDeviceDownAndAnsweredOnesBringItBack) {
  lmi(0);
  struct dlci_node *n = dlci(unit_, 100);
  // A poll counts as unanswered only when the next one goes out. After the third poll just two
  // misses are known; the fourth brings the third miss, which reaches the default limit of three
  // errors in four events.
  for (int i = 0; i < 3; i++) {
    fr_keepalive_proc(ifd_);
    EXPECT_FALSE(ka_down()) << "poll " << i + 1;
  }
  fr_keepalive_proc(ifd_);
  EXPECT_TRUE(ka_down()) << "three of four unanswered";
  EXPECT_FALSE(n->dn_ifvc.ifvc_status & DLCI_ACTIVE);
  EXPECT_TRUE(unit_->ifl_status & FR_IFL_DLCI_DOWN);
  EXPECT_EQ(st()->fs_lmi[FR_LMI_LINK_DOWNS], 1u);
  int answered = 0;
  // The reply has to match the poll: report type 0 gets a full status listing DLCI 100 as active,
  // any other type gets link integrity alone. The bound of ten ends the loop if the device never
  // recovers.
  while (ka_down() && answered < 10) {
    receive(out.back()[9] == 0 ? answer(element(100, true), true) : answer());
    answered++;
    fr_keepalive_proc(ifd_);
  }
  EXPECT_EQ(answered, 3);
  EXPECT_TRUE(n->dn_ifvc.ifvc_status & DLCI_ACTIVE);
  EXPECT_FALSE(unit_->ifl_status & FR_IFL_DLCI_DOWN);
}

TEST_F(FrameLmi, AWrongReceiveSequenceIsCountedAndLeavesThePollOpen) {
  lmi(0);
  fr_keepalive_proc(ifd_);
  bytes a = answer();
  // Octet 13 should echo the poll's sequence, 1. With 0x33 there the answer is refused, yet the
  // poll stays outstanding, so the correct answer that follows is still accepted and its send
  // sequence, 2, is kept as the peer's.
  a[13] = 0x33;
  receive(a);
  EXPECT_EQ(st()->fs_lmi[FR_LMI_SEQ_ERRORS], 1u);
  EXPECT_TRUE(st()->fs_lmi_flags & FR_LMI_OUTSTANDING);
  receive(answer());
  EXPECT_FALSE(st()->fs_lmi_flags & FR_LMI_OUTSTANDING);
  EXPECT_EQ(st()->fs_net_seq, 2);
  receive(answer(element(100, true), true));  // full status nobody asked for
  EXPECT_EQ(st()->fs_lmi[FR_LMI_SEQ_ERRORS], 2u);
  // The header is that of an LMI frame but the message type is neither enquiry nor status, so it
  // counts as invalid. The next frame differs already in its second address octet and leaves that
  // counter alone, though it still counts as received.
  receive({0x00, 0x01, 0x03, 0x08, 0x00, 0x7e});
  EXPECT_EQ(st()->fs_lmi[FR_LMI_INVALID], 1u);
  receive({0x00, 0x02, 0x03, 0x08, 0x00, 0x7d, 0x95, 0x01, 0x01, 0x01, 0x03, 0x02, 0x01, 0x01});
  EXPECT_EQ(st()->fs_lmi[FR_LMI_INVALID], 1u) << "not LMI: dropped silently";
  EXPECT_EQ(st()->fs_encap[FR_ENC_RCVD], 5u);
}

TEST_F(FrameLmi, FullStatusOmittingADlciSetsItInactive) {
  lmi(0);
  ifl_t *u2 = h_.unit(ifd_, 2, 91);
  u2->ifl_status = FR_IFL_P2P;
  struct dlci_node *a = dlci(unit_, 100), *b = dlci(u2, 101);
  // The first five polls are answered with link integrity; the sixth stays open, as a full status
  // is accepted only in reply to a poll that asked for it.
  for (int i = 0; i < 6; i++) {
    fr_keepalive_proc(ifd_);
    if (i < 5) receive(answer());
  }
  ASSERT_EQ(out.back()[9], 0) << "the sixth poll asks for full status";
  // DLCIs 99 and 900 are reported without being configured here, while the configured 101 is left
  // out.
  bytes elems = element(99, true);
  const bytes e100 = element(100, true), e900 = element(900, false);
  elems.insert(elems.end(), e100.begin(), e100.end());
  elems.insert(elems.end(), e900.begin(), e900.end());
  receive(answer(elems, true));
  EXPECT_TRUE(a->dn_ifvc.ifvc_status & DLCI_ACTIVE);
  EXPECT_TRUE(a->dn_ifvc.ifvc_status & DLCI_REPORTED);
  EXPECT_FALSE(b->dn_ifvc.ifvc_status & DLCI_ACTIVE);
  EXPECT_TRUE(u2->ifl_status & FR_IFL_DLCI_DOWN) << "its last active DLCI";
  EXPECT_FALSE(unit_->ifl_status & FR_IFL_DLCI_DOWN);
  // The map holds one bit per DLCI the peer listed, whether active or not and whether configured
  // here or not. DLCI 100 is bit 4 of octet 12.
  for (uint32_t d : {99u, 100u, 900u}) EXPECT_TRUE(st()->fs_dlci_map[d / 8] & (1 << (d % 8))) << d;
  EXPECT_FALSE(st()->fs_dlci_map[101 / 8] & (1 << (101 % 8)));
}

TEST_F(FrameLmi, FullStatusReportsOnlyTheDlcisItChanges) {
  lmi(0);
  ifl_t *u2 = h_.unit(ifd_, 2, 91);
  u2->ifl_status = FR_IFL_P2P;
  dlci(unit_, 100);
  dlci(u2, 101);
  // Each call makes six polls, so it ends on sequence 6, 12 or 18, where full status is due. The
  // report count is zeroed just before the last answer, so that only changes caused by the full
  // status are counted.
  auto full_status = [&](const bytes &elems) {
    for (int i = 0; i < 6; i++) {
      fr_keepalive_proc(ifd_);
      if (out.back()[9] != 0) receive(answer());
    }
    ASSERT_EQ(out.back()[9], 0);
    frame_ifvc_change_reports = 0;
    receive(answer(elems, true));
  };
  full_status(element(100, true));
  EXPECT_EQ(frame_ifvc_change_reports, 2) << "100 newly reported, 101 gone inactive";
  full_status(element(100, true));
  EXPECT_EQ(frame_ifvc_change_reports, 0) << "nothing changed";
  full_status(element(100, false));
  EXPECT_EQ(frame_ifvc_change_reports, 1) << "100 inactive";
}

TEST_F(FrameLmi, SilentDceGoesDownAndOneEnquiryRestoresIt) {
  lmi(FR_KA_DCE | FR_KA_DTE_OFF);
  struct dlci_node *n = dlci(unit_, 100);
  ASSERT_TRUE(st()->fs_lmi_flags & FR_LMI_DCE_IN_SERVICE);
  for (int i = 0; i < 3; i++) {
    // A stamp of 0 against an uptime of 100 makes each pass see a long silence. Three such passes
    // reach the DCE's default error limit of three.
    st()->fs_encap[FR_ENC_SENT_TIME] = 0;
    time_uptime = 100;
    fr_LMI_enquiry_proc(ifd_);
  }
  EXPECT_TRUE(ka_down());
  EXPECT_FALSE(n->dn_ifvc.ifvc_status & DLCI_ACTIVE);
  out.clear();
  // The enquiry asks for full status with send sequence 7 and receive sequence 0. The reply echoes
  // the 7, sends 1, and already lists DLCI 100 as active, so the device is restored before the
  // reply is built. Unlike the DTE side, which needed three good answers, the DCE side needs one
  // enquiry.
  receive({0x00, 0x01, 0x03, 0x08, 0x00, 0x75, 0x95, 0x01, 0x01, 0x00, 0x03, 0x02, 0x07, 0x00});
  EXPECT_FALSE(ka_down());
  EXPECT_TRUE(n->dn_ifvc.ifvc_status & DLCI_ACTIVE);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], (bytes{0x00, 0x01, 0x03, 0x08, 0x00, 0x7d, 0x95, 0x01, 0x01, 0x00, 0x03, 0x02, 0x01, 0x07,
                           0x07, 0x03, 0x06, 0xa0, 0x82}));
  EXPECT_EQ(st()->fs_lmi[FR_LMI_FULL_REPLIES], 1u);
}

TEST_F(FrameLmi, OutOfRangeOptionsTakeTheirDefaults) {
  // The octets are, in order, N392, N393 and T392 of the DCE side, then N391, N392, N393 and T391
  // of the DTE side, and last the dialect. Each bad value is replaced by itself: here 0, 11 and 40
  // become 3, 4 and 15, while the dialect is kept.
  lmi(FR_KA_DCE | FR_KA_DTE_OFF, {0, 11, 40, 0, 0, 0, 4, 1});
  EXPECT_EQ(st()->fs_n392_dce, 3);
  EXPECT_EQ(st()->fs_n393_dce, 4);
  EXPECT_EQ(st()->fs_t392, 15);
  EXPECT_EQ(st()->fs_lmi_type, FR_LMI_ANSI);
  fr_disable_ka_for_ifd(ifd_);
  lmi(0, {0, 11, 40, 0, 0, 0, 4, 2});
  EXPECT_EQ(st()->fs_n391, 6);
  EXPECT_EQ(st()->fs_n392_dte, 3);
  EXPECT_EQ(st()->fs_n393_dte, 4);
  EXPECT_EQ(st()->fs_t391, 10);
  EXPECT_EQ(st()->fs_lmi_type, FR_LMI_ITU);
}

TEST_F(FrameLmi, ABidirectionalDeviceTakesItsDceOptionsAndTheDteDefaults) {
  lmi(FR_KA_DCE, {2, 3, 5, 2, 1, 2, 7, FR_LMI_ITU});
  EXPECT_EQ(st()->fs_n392_dce, 2);
  EXPECT_EQ(st()->fs_n393_dce, 3);
  EXPECT_EQ(st()->fs_t392, 5);
  EXPECT_EQ(st()->fs_n391, 6) << "the DTE side's own options are not read";
  EXPECT_EQ(st()->fs_n392_dte, 3);
  EXPECT_EQ(st()->fs_n393_dte, 4);
  EXPECT_EQ(st()->fs_t391, 10);
  EXPECT_EQ(st()->fs_lmi_type, FR_LMI_ITU) << "the DCE side's dialect";
  // Both sides run at the DCE side's period: the device, queued when its
  // keepalives came on and again when T392 changed, expires within 0.75 to
  // 1.25 of T392, not of T391.
  ASSERT_NE(ifd_->ifd_fr_flags & FR_IFD_ON_KA_LIST, 0u);
  struct timeval tv;
  getmicrouptime(&tv);
  const uint32_t us = static_cast<uint32_t>(tv.tv_usec);
  // Converts the time to tenths of a second without dividing: the sum is about 1.3125 times the
  // microseconds, and shifting by 17 divides by 131072, which together is close to dividing by
  // 100000. Half a second gives 656250 >> 17, which is 5.
  const uint32_t now = static_cast<uint32_t>(tv.tv_sec) * 10 + ((us + us / 4 + us / 16) >> 17);
  // T392 is 5 seconds, or 50 tenths, so the expiry lies some 37 to 62 tenths after queueing; the
  // lower bound leaves room for the clock advancing since then. With T391, 10 seconds, the
  // earliest expiry would be about 75 tenths and fail the upper bound.
  EXPECT_GE(st()->fs_expire - now, 36u) << "tenths";
  EXPECT_LE(st()->fs_expire - now, 61u) << "tenths";
}

TEST_F(FrameLmi, OptionsRunningPastTheSavedRecordAreNotRead) {
  lmi(0);
  // A record of 14 octets: its options would start at octet 12.
  std::vector<uint8_t> rec(14, 0);
  // The first octet is the record's length. Eight options starting at octet 12 would end at octet
  // 20, beyond the 14 the record holds.
  rec[0] = 14;
  rec[12] = 1;
  rec[13] = 1;
  ifd_->ifd_ka_addr = reinterpret_cast<struct sockaddr *>(rec.data());
  // A value other than the default, so that finding 10 afterwards proves the configuration was
  // rewritten and not merely left alone.
  st()->fs_t391 = 20;
  fr_ka_config(ifd_, nullptr, rec.data() + 12);
  // The record is a local vector, so the device must not keep pointing to it once the test
  // returns.
  ifd_->ifd_ka_addr = nullptr;
  EXPECT_EQ(st()->fs_t391, 10) << "the defaults, not octets past the record";
}

TEST_F(FrameLmi, ABackupOnlyLogsWhatItReceives) {
  lmi(0);
  // The role changes only after keepalives are on, so the frame meets a device with working LMI
  // state and is turned away for the role alone.
  backup_engine = true;
  receive({0x00, 0x01, 0x03, 0x08, 0x00, 0x75, 0x95, 0x01, 0x01, 0x01, 0x03, 0x02, 0x01, 0x00});
  ASSERT_FALSE(kmem::log().empty());
  EXPECT_EQ(kmem::log().back().second, "Received LMI when in replicated mode\n");
  EXPECT_EQ(st()->fs_encap[FR_ENC_RCVD], 0u);
  fr_keepalive_spvc_status(unit_, word(two(100)), 1);
  EXPECT_TRUE(out.empty()) << "a backup sends no LMI";
  backup_engine = false;
}

TEST_F(FrameLmi, KeepaliveDownReachesTheBundles) {
  // A plain member device tells each multilink link unit.
  unit_->ifl_fr_lflags = FR_LF_MLFR_LINK;
  // This unit lacks the multilink link flag, so the single entry expected below also shows that
  // ordinary units are passed over.
  ifl_t *plain = h_.unit(ifd_, 2, 91);
  plain->ifl_status = FR_IFL_P2P;
  (void)dlci(unit_, 100);
  (void)dlci(plain, 101);
  fr_inform_mlfr(ifd_, 8);
  EXPECT_EQ(mlfr_told, std::vector<std::string>{"mlfr_linkstate_op so-0/0/0.1 8 0"});
  // An FRF.16 member tells its bundle.
  other_ = h_.device("so-0/0/1", 6);
  other_->ifd_media.ifd_link = IFML_MFR;
  other_->ifd_ops.output = output;
  fr_inform_mlfr(other_, 8);
  ASSERT_EQ(mlfr_told.size(), 2u);
  EXPECT_EQ(mlfr_told[1], "mfr_mb_bundle_state_op so-0/0/1.0 8 0");
  // The LMI's own failure takes that path too.
  lmi(0);
  // Marks the device as a bundle member, so that the LMI going down on the fourth unanswered poll
  // informs the bundle. The record is then searched for the message instead of compared whole,
  // since only its presence matters.
  ifd_->ifd_fr_flags |= FR_IFD_MLFR_MEMBER;
  mlfr_told.clear();
  for (int i = 0; i < 4; i++) fr_keepalive_proc(ifd_);
  EXPECT_TRUE(ka_down());
  bool told = false;
  for (const auto &t : mlfr_told) told |= t == "mlfr_linkstate_op so-0/0/0.1 8 0";
  EXPECT_TRUE(told);
}

TEST_F(FrameLmi, SwitchoverMovesTheLmiToTheRedundantDevice) {
  lmi(0);
  for (int i = 0; i < 4; i++) fr_keepalive_proc(ifd_);
  ASSERT_TRUE(ka_down());
  struct fr_ifd_state *moved = st();
  // The sequence must survive the move: the peer goes on with the same LMI exchange and should not
  // see the numbering restart.
  const uint8_t seq = moved->fs_dte_seq;
  other_ = h_.device("so-0/0/1", 6);
  other_->ifd_media.ifd_link = IFML_FRAMERELAY;
  other_->ifd_ops.output = output;
  ifl_t *red = h_.unit(other_, 1, 95);
  ASSERT_EQ(fr_enable_ka_for_ifd(other_), 0);  // its own state goes
  struct ifl_redundancy rl = {}, rr = {};
  // State 1 is active and 2 is standby; the switchover is expected to exchange them.
  rl.ifr_state = 1;
  rr.ifr_state = 2;
  unit_->ifl_redundancy = &rl;
  red->ifl_redundancy = &rr;
  unit_->ifl_fr_lflags = FR_LF_MLFR_LINK | FR_LF_LINK_UP;
  mlfr_told.clear();
  EXPECT_EQ(mlfr_ifl_perform_switchover(unit_, red), 0);
  EXPECT_EQ(other_->ifd_fr_state, moved);
  EXPECT_EQ(ifd_->ifd_fr_state, nullptr);
  EXPECT_EQ(other_->ifd_reset_ka, fr_reset_ka);
  EXPECT_EQ(moved->fs_dte_seq, seq);
  EXPECT_TRUE(other_->ifd_fr_flags & FR_IFD_ON_KA_LIST);
  EXPECT_FALSE(ifd_->ifd_fr_flags & FR_IFD_ON_KA_LIST);
  EXPECT_TRUE(ka_down(other_)) << "the keepalive-down state moves too";
  EXPECT_EQ(rl.ifr_state, 2u);
  EXPECT_EQ(rr.ifr_state, 1u);
  EXPECT_EQ(rr.ifr_words[0], 1u);
  EXPECT_EQ(mlfr_told, (std::vector<std::string>{"mlfr_sw_linkstate_op so-0/0/1.1 0 1", "mlfr_sw_linkstate_op so-0/0/0.1 8 1"}));
  // Both redundancy records live on this function's stack, so the units, which outlive it, must
  // let go of them before teardown.
  unit_->ifl_redundancy = red->ifl_redundancy = nullptr;
}

TEST_F(FrameLmi, WaitTimeoutMakesALoneStandbyActive) {
  struct ifl_redundancy r = {};
  r.ifr_state = 2;
  unit_->ifl_redundancy = &r;
  // The first call promotes the standby and stores the given 3 in the record's first word. The
  // repeat finds the unit already active and only logs that.
  mlfr_ifl_handle_switchover_status_update(unit_, 3);
  EXPECT_EQ(r.ifr_state, 1u);
  EXPECT_EQ(r.ifr_words[0], 3u);
  EXPECT_EQ(kmem::log().back().second, "mlfr_ifl_active_wait_timeout: IFL so-0/0/0.1 became active after active IFL wait timeout\n");
  mlfr_ifl_handle_switchover_status_update(unit_, 3);
  EXPECT_EQ(kmem::log().back().second, "mlfr_ifl_active_wait_timeout: IFL so-0/0/0.1 already active. Ignoring IFL wait timeout\n");
  unit_->ifl_redundancy = nullptr;
}

}  // namespace
}  // namespace frtest

namespace frtest {
namespace {

// What tshark makes of frames the layer sends and reads, as one capture of
// frame-relay frames (link type 107).
std::vector<std::string> tshark_lines(const std::vector<bytes> &frames, const std::string &fields, std::string *expert) {
  char path[] = "/tmp/frame_tshark_XXXXXX";
  int fd = mkstemp(path);
  // On failure the result is empty and *expert is left as it was; the caller notices because it
  // requires at least one line per frame.
  if (fd < 0) return {};
  FILE *f = fdopen(fd, "wb");
  // A pcap file header: magic number, version, two zero fields, the largest frame length and the
  // link type. The version packs two 16-bit halves into one word, which on a little-endian host
  // lands in the file as major 2, then minor 4.
  const uint32_t head[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 107};
  fwrite(head, sizeof head, 1, f);
  for (const bytes &b : frames) {
    // Each record header has seconds, microseconds, the captured length and the original length.
    // The times are zero as nothing checks them, and the lengths are equal because frames are
    // stored whole.
    const uint32_t rec[4] = {0, 0, static_cast<uint32_t>(b.size()), static_cast<uint32_t>(b.size())};
    fwrite(rec, sizeof rec, 1, f);
    fwrite(b.data(), 1, b.size(), f);
  }
  // Flushes the buffered records and closes the descriptor too; tshark opens the file by name and
  // would otherwise find it cut short.
  fclose(f);
  auto run = [](const std::string &cmd) {
    std::string outp;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return outp;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) outp.append(buf, n);
    pclose(p);
    return outp;
  };
  std::string text = run(std::string("tshark -r ") + path + " -T fields -E separator='|' " + fields + " 2>/dev/null");
  *expert = run(std::string("tshark -r ") + path + " -Y _ws.malformed -T fields -e frame.number 2>/dev/null");
  unlink(path);
  std::vector<std::string> lines;
  size_t at = 0;
  // Splits the output at newlines and keeps empty lines, so that line i still describes frame i. A
  // last line without a newline is taken as well, and a final newline adds no extra entry.
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

TEST_F(FrameLmi, TsharkDecodesWhatTheLayerSendsAndReads) {
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  // A DTE poll and a DCE's full status, then single-PVC status, in both dialects.
  lmi(0);
  (void)dlci(unit_, 100);
  fr_keepalive_proc(ifd_);
  fr_keepalive_spvc_status(unit_, word(two(100)), 1);
  fr_disable_ka_for_ifd(ifd_);
  // out is not cleared between the dialects, so the T1.617 frames are entries 0 and 1 and the
  // Q.933 frames entries 2 and 3. The checks on lines further down depend on that order.
  lmi(FR_KA_DCE | FR_KA_DTE_OFF, {3, 4, 15, 6, 3, 4, 10, 2});
  // A Q.933 full-status enquiry with send sequence 5 and receive sequence 4. The reply echoes the
  // 5 and sends 4 + 1, hence the 5|5 expected below.
  receive({0x00, 0x01, 0x03, 0x08, 0x00, 0x75, 0x51, 0x01, 0x00, 0x53, 0x02, 0x05, 0x04});
  fr_keepalive_spvc_status(unit_, word(two(100)), 0);
  ASSERT_EQ(out.size(), 4u);
  std::vector<bytes> frames = out;
  // Inverse ARP as the layer sends it, and payloads as input takes them.
  frames.push_back({0x18, 0x41, 0x03, 0x00, 0x80, 0x00, 0x00, 0x00, 0x08, 0x06, 0x00, 0x0f, 0x08, 0x00, 2, 4, 0x00, 9,
                    0x00, 0x00, 10, 0, 0, 2, 0x18, 0x41, 10, 0, 0, 1});
  // The address octets 0x18 0x41 are DLCI 100: its upper six bits, 6, shifted left by 2 give 0x18,
  // and its lower four, 4, shifted left by 4 with the end bit set give 0x41. NLPID 0xcc then
  // announces IPv4 directly, and a bare 20-octet header follows.
  bytes v4 = {0x18, 0x41, 0x03, 0xcc, 0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
  frames.push_back(v4);
  bytes v6 = {0x18, 0x41, 0x03, 0x00, 0x80, 0, 0, 0, 0x86, 0xdd, 0x60, 0, 0, 0, 0, 0, 59, 64};
  // Adds the source and destination addresses, 32 zero octets, which complete the 40-octet IPv6
  // header. Its payload length is 0 and its next header 59, meaning nothing follows.
  v6.resize(v6.size() + 32, 0);
  frames.push_back(v6);
  std::string expert;
  const auto lines = tshark_lines(frames,
                                  "-e fr.dlci -e q933.message_type -e q933.report_type -e q933.link_verification.txseq "
                                  "-e q933.link_verification.rxseq -e q933.dlci -e arp.opcode -e fr.nlpid -e frame.protocols",
                                  &expert);
  ASSERT_GE(lines.size(), frames.size());
  // DLCI, message type, report type, send and receive sequence, PVC, ARP
  // operation, NLPID, protocols.
  EXPECT_EQ(lines[0], "0|0x75|1|1|0|||0x08|fr:q933") << "T1.617 enquiry, link integrity";
  EXPECT_EQ(lines[1], "0|0x7d|2|||100||0x08|fr:q933") << "T1.617 single-PVC status";
  EXPECT_EQ(lines[2], "0|0x7d|0|5|5|100||0x08|fr:q933") << "Q.933 full status";
  EXPECT_EQ(lines[3], "0|0x7d|2|||100||0x08|fr:q933") << "Q.933 single-PVC status";
  EXPECT_EQ(lines[4].substr(0, 4), "100|") << lines[4];
  EXPECT_NE(lines[4].find("|9|"), std::string::npos) << "inverse ARP reply: " << lines[4];
  EXPECT_NE(lines[4].find("arp"), std::string::npos) << lines[4];
  EXPECT_NE(lines[5].find("0xcc"), std::string::npos) << lines[5];
  EXPECT_NE(lines[5].find(":ip"), std::string::npos) << lines[5];
  EXPECT_NE(lines[6].find("ipv6"), std::string::npos) << "SNAP IPv6: " << lines[6];
  EXPECT_EQ(expert, "") << "no frame is malformed";
}

}  // namespace
}  // namespace frtest
