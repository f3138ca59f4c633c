// Channels of channelised devices: the bit strings, the DLCI/VLAN range,
// the channel indexes of DLCIs and VLANs, the channels and groups of
// per-unit-scheduled units, the rewrite cookie, and the DLCI and VLAN
// requests with their pending records and messages, read back by the
// forwarding-engine test peer.

#include <gtest/gtest.h>

#include "chan_fixture.h"
#include "net/if_fr.h"
#include "net/if_fr.h"

namespace chant {
namespace {

// ---- bit strings ----

TEST(chansubr_bits, TakeSetTestAndClear) {
  // Bit i lives in byte i / 8 under the mask 1 << (i % 8). With 0x0f, indexes 0 to 3 are taken, so
  // the first clear one is 4, and taking it leaves 0x1f.
  uint8_t s[2] = {0x0f, 0x00};
  int got = 0;
  EXPECT_EQ(if_pfe_get_bindex(s, 16, &got), 0);
  EXPECT_EQ(got, 4);
  EXPECT_EQ(s[0], 0x1f);
  // With a length of 5, bits 0 to 4 are all set. Bit 5 is clear but lies outside the length, so
  // the string counts as full and the index comes back as -1.
  EXPECT_EQ(if_pfe_get_bindex(s, 5, &got), ENOSPC) << "none clear below the length";
  EXPECT_EQ(got, -1);
  EXPECT_EQ(if_pfe_set_bindex(s, 16, 9), 0);
  EXPECT_EQ(s[1], 0x02);
  // Setting a bit that is already set is ENOMEM, which callers can tell apart from the ENOSPC of a
  // full string.
  EXPECT_EQ(if_pfe_set_bindex(s, 16, 9), ENOMEM);
  struct del_case {
    int index, clear, want;
    uint8_t after;
  };
  // The rows share one string, so their order matters: the range is checked before the bit, a
  // clear argument of 0 just tests the bit, and the last row really clears bit 9.
  for (const del_case &c : {del_case{16, 1, ERANGE, 0x02}, del_case{-1, 1, ERANGE, 0x02}, del_case{8, 1, ENOENT, 0x02},
                            del_case{9, 0, 0, 0x02}, del_case{9, 1, 0, 0x00}})
    EXPECT_EQ(if_pfe_del_bindex(s, 16, c.index, c.clear), c.want) << c.index << "/" << c.clear;
  EXPECT_EQ(s[1], 0x00);
  // 0x1f has five bits set; cut to a length of 3, the count covers bits 0 to 2.
  EXPECT_EQ(if_pfe_get_set_bits_count(s, 16), 5);
  EXPECT_EQ(if_pfe_get_set_bits_count(s, 3), 3);
  // A set outside the string trips an assertion, while the delete above answers the same index
  // with ERANGE.
  EXPECT_DEATH((void)if_pfe_set_bindex(s, 16, 16), "bindex < t_maxchan");
}

// ---- limits ----

using chansubr_limits = ChanFixture;

TEST_F(chansubr_limits, DlciVlanRangeByPortThenPicAttribute) {
  ifd_t *d = device("t3-1/0/0", 20);
  // fr decides whether the PIC attribute with the words flags and range is written at all; full
  // goes into the device's own byte, and port8 and port13 stand for the two port attributes.
  struct range_case {
    const char *what;
    bool fr;
    uint32_t flags, range;
    uint8_t full;
    bool port8;
    uint32_t port13;  // 0: absent
    uint32_t want;
  };
  // The port's selection attribute outranks the PIC's: row five still carries flag 0x2 and the
  // value 500, yet the answer is 4096 and not 63.
  const range_case cases[] = {
      {"no attribute", false, 0, 0, 0, false, 0, 1024},
      {"the PIC's largest value", true, 0, 500, 0, false, 0, 500},
      {"flag 0x2 limits to 63", true, 0x2, 500, 0, false, 0, 63},
      {"unless the device has the full range", true, 0x2, 500, 1, false, 0, 500},
      {"the port's range without its value", true, 0x2, 500, 0, true, 0, 4096},
      {"the port's range", true, 0, 500, 0, true, 2000, 2000},
  };
  // Attributes outlive a pass, so the three that a row may set are deleted first; otherwise a row
  // would be judged by what an earlier one left behind.
  for (const range_case &c : cases) {
    SCOPED_TRACE(c.what);
    (void)attrib_pic_delete(chanm::kPicType, ATTRIB_PIC_FR);
    (void)attrib_port_delete(chanm::kPicType, kPort, ATTRIB_PORT_RANGE_SEL);
    (void)attrib_port_delete(chanm::kPicType, kPort, ATTRIB_PORT_RANGE);
    if (c.fr) {
      const uint32_t a1[2] = {c.flags, c.range};
      pic_attr(ATTRIB_PIC_FR, a1, sizeof a1);
    }
    if (c.port8) {
      const uint8_t present = 1;
      port_attr(ATTRIB_PORT_RANGE_SEL, &present, 1);
    }
    if (c.port13 != 0) port_attr(ATTRIB_PORT_RANGE, &c.port13, sizeof c.port13);
    d->ifd_dlci_full_range = c.full;
    EXPECT_EQ(if_pfe_max_dlci_vlan_range(d), c.want);
  }
}

TEST_F(chansubr_limits, ChannelGroupsAre48WithoutTheAttributeAndOneWithoutGroups) {
  ifd_t *d = device("t3-1/0/0", 20);
  EXPECT_EQ(if_pfe_max_channel_groups(d), 48);
  // The same device answers 48 before and 1 after, so the attribute is looked up at the call and
  // not fixed when the device is made.
  const uint32_t flags = PIC_GFLAG_NO_GROUPS;
  pic_attr(ATTRIB_PIC_GENERIC, &flags, sizeof flags);
  EXPECT_EQ(if_pfe_max_channel_groups(d), 1);
}

// ---- channel indexes of DLCIs and VLANs ----

using chansubr_map = ChanFixture;

// Gives each test a device with room for eight channel indexes and a fresh bit string to hand them
// out from.
class chansubr_index : public ChanFixture {
 protected:
  void SetUp() override {
    ChanFixture::SetUp();
    // map passes this limit as the length of the bit string, so indexes run from 0 to 7 and eight
    // adds fill it.
    const uint32_t eight = 8;
    port_attr(ATTRIB_PORT_CHANNEL, &eight, sizeof eight);
    d_ = device("t1-1/0/0", 20);
    ASSERT_EQ(if_pfe_alloc_ifc(d_, IFC_ALLOC_INDEXES, nullptr), 0);
  }
  // The index goes both ways: an add on a master writes it, while the deletes, and an add on a
  // backup, read it. A test must therefore pass the add's result on to the delete.
  int map(int op, uint32_t number, uint32_t *index) {
    return if_pfe_chan_map(d_, op, number, index, d_->ifc->ifc_bitstr, if_pfe_max_chan(d_));
  }
  ifd_t *d_ = nullptr;
};

TEST_F(chansubr_index, DlciZeroAtIndexZeroTakesNoBit) {
  // With this flag DLCI 0 is tied to index 0 without setting a bit or raising the count. Both
  // deletes must then succeed with nothing to clear, where an ordinary delete of a clear bit is
  // ENOENT.
  d_->ifc->ifc_flags |= IFC_ZERO_AT_ZERO;
  uint32_t index = 99;
  EXPECT_EQ(map(IFC_CHAN_ADD, 0, &index), 0);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(d_->ifc->ifc_count, 0);
  EXPECT_EQ(d_->ifc->ifc_bitstr[0], 0);
  EXPECT_EQ(map(IFC_CHAN_SOFT_DEL, 0, &index), 0);
  EXPECT_EQ(map(IFC_CHAN_DEL, 0, &index), 0);
  EXPECT_EQ(d_->ifc->ifc_count, 0);
  uint32_t other = 0;
  EXPECT_EQ(map(IFC_CHAN_ADD, 7, &other), 0);
  EXPECT_EQ(other, 0u) << "index 0 was never taken";
  EXPECT_EQ(d_->ifc->ifc_count, 1);
}

TEST_F(chansubr_index, OneAboveTheRangeIsRefusedWithBothLinesWhenDebugging) {
  // The debug flag adds one log line and changes nothing else. The two texts differ just in their
  // spacing, "1025 > 1024" against "1025> 1024", so they have to be matched exactly.
  for (bool dbg : {false, true}) {
    SCOPED_TRACE(dbg);
    d_->ifd_pfe->opts.trace_flags = dbg ? IF_PFE_TRACE_DEBUG : 0;
    mark_log();
    uint32_t index = 0;
    EXPECT_EQ(map(IFC_CHAN_ADD, 1025, &index), EINVAL);
    EXPECT_EQ(logged(LOG_CRIT, "t1-1/0/0: VLAN/DLCI 1025 > 1024 is invalid on this interface\n"), dbg);
    EXPECT_TRUE(logged(LOG_CRIT, "t1-1/0/0: VLAN/DLCI  1025> 1024 is invalid on this interface\n"));
    EXPECT_EQ(d_->ifc->ifc_count, 0);
  }
  uint32_t index = 0;
  EXPECT_EQ(map(IFC_CHAN_ADD, 1024, &index), 0) << "the range itself is allowed";
  // An add with neither a place for the index nor a bit string is refused, even though DLCI 1 is
  // in range.
  EXPECT_EQ(if_pfe_chan_map(d_, IFC_CHAN_ADD, 1, nullptr, nullptr, 0), EINVAL);
}

TEST_F(chansubr_index, SoftDeleteKeepsTheIndexUntilTheDelete) {
  uint32_t a = 0, b = 0, c = 0;
  ASSERT_EQ(map(IFC_CHAN_ADD, 100, &a), 0);
  ASSERT_EQ(map(IFC_CHAN_ADD, 101, &b), 0);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 1u);
  // The soft delete lowers the count from 2 to 1 but leaves bit 0 set. That is why DLCI 102 gets
  // index 2, and index 0 is handed out again after the real delete.
  EXPECT_EQ(map(IFC_CHAN_SOFT_DEL, 100, &a), 0);
  EXPECT_EQ(d_->ifc->ifc_count, 1) << "uncounted";
  ASSERT_EQ(map(IFC_CHAN_ADD, 102, &c), 0);
  EXPECT_EQ(c, 2u) << "the soft-deleted index is still taken";
  EXPECT_EQ(map(IFC_CHAN_DEL, 100, &a), 0);
  // The bit is clear by now, so a repeated delete reports ENOENT and does not pass silently.
  EXPECT_EQ(map(IFC_CHAN_DEL, 100, &a), ENOENT);
  uint32_t again = 0;
  ASSERT_EQ(map(IFC_CHAN_ADD, 103, &again), 0);
  EXPECT_EQ(again, 0u);
  EXPECT_EQ(if_pfe_chan_map(d_, IFC_CHAN_DEL, 103, &again, nullptr, 8), EINVAL) << "no bit string to clear";
}

TEST_F(chansubr_index, FullIsNoSpaceButTakenAndUncountedIsNoMemory) {
  uint32_t index[8];
  // Takes indexes 0 to 7, so that the count equals the limit of 8.
  for (uint32_t i = 0; i < 8; i++) ASSERT_EQ(map(IFC_CHAN_ADD, 200 + i, &index[i]), 0);
  uint32_t more = 0;
  mark_log();
  EXPECT_EQ(map(IFC_CHAN_ADD, 300, &more), ENOSPC);
  EXPECT_TRUE(logged(LOG_CRIT, "t1-1/0/0: limit of 8 vlans/dlcis exceeded(300)\n"));
  // Two checks guard an add. The count is now 7, below the limit, so the first one passes; all
  // eight bits are still set, so the search for a clear one fails with ENOMEM and a milder log
  // level.
  ASSERT_EQ(map(IFC_CHAN_SOFT_DEL, 203, &index[3]), 0);
  mark_log();
  EXPECT_EQ(map(IFC_CHAN_ADD, 301, &more), ENOMEM);
  EXPECT_TRUE(logged(LOG_INFO, "t1-1/0/0: can't find empty vlan/dlci index(301)\n"));
  EXPECT_EQ(d_->ifc->ifc_count, 7);
}

TEST_F(chansubr_index, ABackupTakesTheMastersIndex) {
  // As a replica the add does not search for a clear bit: it takes the index already in the
  // variable, here 5, so that both sides agree.
  qrv_cap_p->replica = 1;
  uint32_t index = 5;
  EXPECT_EQ(map(IFC_CHAN_ADD, 100, &index), 0);
  EXPECT_TRUE(bit(d_->ifc->ifc_bitstr, 5));
  // Index 5 is already set and 8 is one past the last index, 7. Both give the same error and log
  // line, and neither changes the count.
  for (uint32_t taken : {5u, 8u}) {
    index = taken;
    mark_log();
    EXPECT_EQ(map(IFC_CHAN_ADD, 101, &index), ENOMEM) << taken;
    EXPECT_TRUE(logged(LOG_CRIT, "t1-1/0/0: chan(" + std::to_string(taken) + ") set on replicated RE vid/dlci(101)\n"));
  }
  EXPECT_EQ(d_->ifc->ifc_count, 1);
}

TEST_F(chansubr_map, WithoutIndexesTheNumberIsTheIndex) {
  // Covers two states: first the device has no ifc at all, then it has one that was allocated
  // without IFC_ALLOC_INDEXES and so has no bit string. The DLCI number is returned unchanged in
  // both.
  ifd_t *d = device("t1-1/0/1", 21);
  uint32_t index = 0;
  EXPECT_EQ(if_pfe_chan_map(d, IFC_CHAN_ADD, 77, &index, nullptr, 0), 0);
  EXPECT_EQ(index, 77u);
  ASSERT_EQ(if_pfe_alloc_ifc(d, 0, nullptr), 0);
  EXPECT_EQ(d->ifc->ifc_bitstr, nullptr);
  EXPECT_EQ(if_pfe_chan_map(d, IFC_CHAN_ADD, 78, &index, nullptr, 0), 0);
  EXPECT_EQ(index, 78u);
}

// ---- channels and groups of scheduled units ----

class chansubr_op : public ChanFixture {
 protected:
  void SetUp() override {
    ChanFixture::SetUp();
    // 64 channels in groups of 16 make four group numbers. In the root's bit string, group number
    // g owns the 16 bits from g x 16 on, which the tests read as word g.
    channels(64, 16);
    root_ = device("ct3-1/0/0", 30, nullptr, kCtlr);
    a_ = scheduled("ct3-1/0/0:1", 31);
  }
  // Makes a device under the root that is ready for if_pfe_chan_op, with an index bit string and a
  // scheduler record. It uses EXPECT because gtest's ASSERT macros need a function that returns
  // void.
  ifd_t *scheduled(const char *name, uint16_t index) {
    ifd_t *d = device(name, index, root_);
    d->ifd_options = IFD_SCHED_PER_UNIT;
    EXPECT_EQ(if_pfe_alloc_ifc(d, IFC_ALLOC_INDEXES, nullptr), 0);
    EXPECT_EQ(if_pfe_add_scheduler(d), 0);
    return d;
  }
  ifd_t *root_ = nullptr, *a_ = nullptr;
};

TEST_F(chansubr_op, SixteenChannelsPerGroupTakeAGroupNumberOnTheRoot) {
  chanm::root_rec &r = chanm::pic.root;
  struct ifc_sched *s = a_->ifc->ifc_sched;
  uint32_t u1 = 0, u2 = 0;
  // Channel 0 falls in group index 0 / 16 = 0, which has no group number yet. The add takes the
  // lowest free one from the root and sets all 16 of its bits at once.
  ASSERT_EQ(if_pfe_chan_op(a_, IFC_CHAN_ADD, &u1), 0);
  EXPECT_EQ(u1, 0u);
  EXPECT_EQ(s->sched_groups[0].grp_num, 0);
  EXPECT_EQ(word(r.chanstr, 0), 0xffff);
  // The root counts whole groups, so one unit already uses up 16 channels.
  EXPECT_EQ(r.chans_in_use, 16);
  ASSERT_EQ(if_pfe_chan_op(a_, IFC_CHAN_ADD, &u2), 0);
  EXPECT_EQ(u2, 1u);
  EXPECT_EQ(r.chans_in_use, 16) << "the same group";
  EXPECT_EQ(s->sched_groups[0].members, 2);

  // Another device on the root gets the next group number.
  ifd_t *b = scheduled("ct3-1/0/0:2", 32);
  uint32_t v = 0;
  ASSERT_EQ(if_pfe_chan_op(b, IFC_CHAN_ADD, &v), 0);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(b->ifc->ifc_sched->sched_groups[0].grp_num, 1);
  EXPECT_EQ(word(r.chanstr, 1), 0xffff);
  EXPECT_EQ(r.chans_in_use, 32);
  // The global index is the group number times the group size plus the channel's place in its
  // group: 1 x 16 + 5 = 21.
  EXPECT_EQ(if_pfe_get_global_index(b, 5), 21) << "group number 1, fifth channel";

  // The group's last unit gives its channels back; the delete gives the
  // group number back.
  EXPECT_EQ(if_pfe_chan_op(a_, IFC_CHAN_SOFT_DEL, &u1), 0);
  // One member is left in the group, so the root's count stays at 32; the soft delete of the last
  // member takes off all 16 at once.
  EXPECT_EQ(r.chans_in_use, 32);
  EXPECT_EQ(if_pfe_chan_op(a_, IFC_CHAN_SOFT_DEL, &u2), 0);
  EXPECT_EQ(r.chans_in_use, 16);
  EXPECT_EQ(s->sched_count, 0);
  // The bits outlast the count: no other device can take group number 0 until the deletes have
  // gone through.
  EXPECT_EQ(word(r.chanstr, 0), 0xffff);
  EXPECT_EQ(if_pfe_chan_op(a_, IFC_CHAN_DEL, &u1), 0);
  EXPECT_EQ(s->sched_groups[0].grp_num, 0) << "a unit's channel is still set";
  EXPECT_EQ(if_pfe_chan_op(a_, IFC_CHAN_DEL, &u2), 0);
  // 0xff marks a group index without a group number. It is restored once the last channel bit of
  // the group is clear.
  EXPECT_EQ(s->sched_groups[0].grp_num, 0xff);
  EXPECT_EQ(word(r.chanstr, 0), 0);
  EXPECT_EQ(word(r.chanstr, 1), 0xffff);
}

TEST_F(chansubr_op, NoFreeGroupNumberLeavesNothingTaken) {
  chanm::root_rec &r = chanm::pic.root;
  memset(r.chanstr, 0xff, 8);  // all four group numbers taken
  uint32_t u = 0;
  mark_log();
  // The unit's channel in the scheduler's own bit string has to be given back when the root has no
  // number left, or each failed add would use up a channel.
  EXPECT_EQ(if_pfe_chan_op(a_, IFC_CHAN_ADD, &u), ENOSPC);
  EXPECT_TRUE(logged(LOG_CRIT,
                     "if_pfe_chan_op: IFD ct3-1/0/0:1: Failed to get channel for queued DLCI - tot_channels_alloc 64\n"));
  EXPECT_EQ(a_->ifc->ifc_sched->sched_bitstr[0], 0);
  EXPECT_EQ(a_->ifc->ifc_sched->sched_count, 0);
}

TEST_F(chansubr_op, ABackupTakesTheMastersChannelAndGroup) {
  qrv_cap_p->replica = 1;
  // On a backup the master's choice arrives with the message being replayed: object 0 carries the
  // channel and object 1 the group number, and both are read through the current rtcb.
  struct if_idx_obj addi[IFL_ADDI_OBJS] = {};
  struct rtcb cb = {};
  cb.rtcb_type = RTCB_TYPE_IFL;
  cb.rtcb_addi = addi;
  cb.rtcb_addi_valid = 1;
  struct rtcb *saved = rts_current_rtcb();
  rts_set_current_rtcb(&cb);
  // grp_after is the group number expected at group index 0 after the step; -1 skips that check.
  struct replay {
    uint32_t chan, grp;
    int want;
    int grp_after;
  };
  // The steps build on each other. Channels 3 to 6 belong to group index 0 and channels 20 and 21
  // to group index 1; the first step binds number 2, which makes the later conflicts possible.
  const replay steps[] = {
      {3, 2, 0, 2},        // group index 0 takes the master's number 2
      {4, 1, EINVAL, 2},   // the same group with another number
      {5, 2, 0, 2},
      {6, 0xff, ENOMEM, 2},  // the master had no group
      {20, 2, EINVAL, -1},   // group index 1 with a number in use
      {21, 9, EINVAL, -1},   // beyond the root's numbers
      {5000, 2, EINVAL, -1},  // beyond the scheduler's channels
  };
  for (const replay &p : steps) {
    SCOPED_TRACE(p.chan);
    addi[0] = {4, 0, p.chan};
    addi[1] = {4, 1, p.grp};
    uint32_t u = 0;
    EXPECT_EQ(if_pfe_chan_op(a_, IFC_CHAN_ADD, &u), p.want);
    // Channel 5000 is left out because reading its bit here would run past the scheduler's bit
    // string.
    if (p.chan < 1024)
      EXPECT_EQ(bit(a_->ifc->ifc_sched->sched_bitstr, static_cast<int>(p.chan)), p.want == 0) << "no bit left behind";
    if (p.grp_after >= 0) EXPECT_EQ(a_->ifc->ifc_sched->sched_groups[0].grp_num, p.grp_after);
  }
  // cb and addi live on this stack frame, so the global pointer must be put back before the test
  // returns.
  rts_set_current_rtcb(saved);
  // The refused steps for channels 20 and 21 must not have left group index 1 with a number.
  EXPECT_EQ(a_->ifc->ifc_sched->sched_groups[1].grp_num, 0xff);
  EXPECT_EQ(word(chanm::pic.root.chanstr, 2), 0xffff);
}

TEST_F(chansubr_op, ThePicsAttributeAndItsOwnOperationDecide) {
  uint32_t u = 0;
  // The second value is the number of channels per group. Zero is refused with a log line of its
  // own and never reaches the group arithmetic.
  const uint16_t zero_per_group[2] = {64, 0};
  pic_attr(ATTRIB_PIC_CHANNEL, zero_per_group, sizeof zero_per_group);
  mark_log();
  EXPECT_EQ(if_pfe_chan_op(a_, IFC_CHAN_ADD, &u), EINVAL);
  EXPECT_TRUE(logged(LOG_CRIT, "if_pfe_chan_op: invalid channel per block (0) for pic 0\n"));
  (void)attrib_pic_delete(chanm::kPicType, ATTRIB_PIC_CHANNEL);
  EXPECT_EQ(if_pfe_chan_op(a_, IFC_CHAN_ADD, &u), EINVAL) << "no channel attribute";
  channels(64, 16);
  // When the PIC brings its own operation, the call is handed over and the general code leaves the
  // scheduler's count alone.
  chanm::pic.has_ifl_op = true;
  EXPECT_EQ(if_pfe_chan_op(a_, IFC_CHAN_ADD, &u), 0);
  EXPECT_EQ(chanm::pic.ifl_op_calls, 1) << "second-generation PICs keep their own";
  EXPECT_EQ(a_->ifc->ifc_sched->sched_count, 0);
  // The PIC's own operation is still switched on here, yet the call fails: the check for a channel
  // context comes before the hand-over.
  ifd_t *bare = device("ct3-1/0/0:9", 39, root_);
  mark_log();
  EXPECT_EQ(if_pfe_chan_op(bare, IFC_CHAN_ADD, &u), EINVAL);
  EXPECT_TRUE(logged(LOG_CRIT, "if_pfe_chan_op: ct3-1/0/0:9: ifc not defined 14\n"));
}

TEST_F(chansubr_op, GroupNumbersStayInsideTheRootsBitString) {
  // 64 channels in groups of 4 make 16 groups, but the root's bit string
  // of 64 bits holds only 4 group numbers.
  channels(64, 4);
  const char *names[] = {"ct3-1/0/0:2", "ct3-1/0/0:3", "ct3-1/0/0:4", "ct3-1/0/0:5", "ct3-1/0/0:6"};
  // Each device opens one group and so takes one number. Numbers 0 to 3 fill the 64 bits, since a
  // number takes up 16 bits there even with groups of 4, and the fifth device gets ENOSPC.
  for (int i = 0; i < 5; i++) {
    ifd_t *d = scheduled(names[i], static_cast<uint16_t>(32 + i));
    uint32_t u = 0;
    EXPECT_EQ(if_pfe_chan_op(d, IFC_CHAN_ADD, &u), i < 4 ? 0 : ENOSPC) << names[i];
    if (i < 4) EXPECT_EQ(d->ifc->ifc_sched->sched_groups[0].grp_num, i);
  }
  EXPECT_EQ(chanm::pic.root.chanstr[8], 0) << "nothing written past the bit string";
  // A group of 4 channels gives its number back when its 4 channels are
  // clear, not 16.
  ifd_t *d = device("ct3-1/0/0:7", 40, root_);
  d->ifd_options = IFD_SCHED_PER_UNIT;
  ASSERT_EQ(if_pfe_alloc_ifc(d, IFC_ALLOC_INDEXES, nullptr), 0);
  ASSERT_EQ(if_pfe_add_scheduler(d), 0);
  // Frees the four numbers taken above so that this device can get 0 and 1. The earlier devices
  // still hold their old grp_num but are not used again.
  memset(chanm::pic.root.chanstr, 0, 8);
  uint32_t u[5];
  // Channels 0 to 3 fill group index 0; the fifth, channel 4, falls in 4 / 4 = 1 and takes the
  // next number from the root.
  for (uint32_t &x : u) ASSERT_EQ(if_pfe_chan_op(d, IFC_CHAN_ADD, &x), 0);
  EXPECT_EQ(u[4], 4u);
  EXPECT_EQ(d->ifc->ifc_sched->sched_groups[1].grp_num, 1) << "channel 4 opens group index 1";
  EXPECT_EQ(if_pfe_chan_op(d, IFC_CHAN_SOFT_DEL, &u[4]), 0);
  EXPECT_EQ(if_pfe_chan_op(d, IFC_CHAN_DEL, &u[4]), 0);
  EXPECT_EQ(d->ifc->ifc_sched->sched_groups[1].grp_num, 0xff);
  EXPECT_EQ(word(chanm::pic.root.chanstr, 1), 0);
  EXPECT_EQ(word(chanm::pic.root.chanstr, 0), 0xffff) << "group index 0 keeps its units";
}

TEST_F(chansubr_op, AChannelBeyondTheGroupTableHasNoGroup) {
  // Without channel groups the table has one entry; the PIC's attribute
  // still counts 4 groups.
  const uint32_t flags = PIC_GFLAG_NO_GROUPS;
  pic_attr(ATTRIB_PIC_GENERIC, &flags, sizeof flags);
  ifd_t *d = scheduled("ct3-1/0/0:2", 32);
  ASSERT_EQ(d->ifc->ifc_sched->sched_ngroups, 1);
  // The next clear channel is 16, whose group index is 16 / 16 = 1, while the table's one entry is
  // index 0.
  memset(d->ifc->ifc_sched->sched_bitstr, 0xff, 2);  // channels 0 to 15 taken
  uint32_t u = 0;
  mark_log();
  EXPECT_EQ(if_pfe_chan_op(d, IFC_CHAN_ADD, &u), EINVAL);
  EXPECT_TRUE(logged(LOG_CRIT, "if_pfe_chan_op: ct3-1/0/0:2: exceeded the number of schdulable dlci/vlan 14\n"));
  EXPECT_FALSE(bit(d->ifc->ifc_sched->sched_bitstr, 16)) << "no bit left behind";
  // The deletes get the same bound check as the add, so a channel number from outside cannot index
  // past the table.
  u = 16;
  EXPECT_EQ(if_pfe_chan_op(d, IFC_CHAN_SOFT_DEL, &u), EINVAL);
  EXPECT_EQ(if_pfe_chan_op(d, IFC_CHAN_DEL, &u), EINVAL);
}

// ---- schedulers ----

using chansubr_sched = ChanFixture;

TEST_F(chansubr_sched, PerUnitSchedulersAreLegalByProductDeviceOrAttribute) {
  ifd_t *d = device("t3-1/0/0", 20);
  // capable is written to ifd_sched_capable; generic and port12 are attribute values, where -1
  // means that the attribute is left absent, which is not the same as 0.
  struct legal_case {
    const char *what;
    int product;
    uint8_t capable;
    int generic;  // -1: no attribute 0
    int port12;   // -1: no attribute 12
    int want;
  };
  const legal_case cases[] = {
      {"nothing says so", 20, 0, -1, -1, 0},
      {"product 16", 16, 0, -1, -1, 1},
      {"product 32", 32, 0, -1, -1, 1},
      {"product 55", 55, 0, -1, -1, 1},
      {"product 19", 19, 0, -1, -1, 0},
      {"the device's own byte", 20, 0x80, -1, -1, 1},
      {"the PIC's generic flag", 20, 0, 0x2, -1, 1},
      {"the port's attribute", 20, 0, 0, 1, 1},
      {"the port's attribute says no", 20, 0, 0, 0, 0},
  };
  // Any one source is enough. Product 20 does not grant the right by itself, so the later rows
  // show the effect of the device byte, the PIC flag and the port attribute one at a time.
  for (const legal_case &c : cases) {
    SCOPED_TRACE(c.what);
    qrv_product_type = c.product;
    d->ifd_sched_capable = c.capable;
    (void)attrib_pic_delete(chanm::kPicType, ATTRIB_PIC_GENERIC);
    (void)attrib_port_delete(chanm::kPicType, kPort, ATTRIB_PORT_SCHED);
    if (c.generic >= 0) {
      const uint32_t g = static_cast<uint32_t>(c.generic);
      pic_attr(ATTRIB_PIC_GENERIC, &g, sizeof g);
    }
    if (c.port12 >= 0) {
      const uint8_t b = static_cast<uint8_t>(c.port12);
      port_attr(ATTRIB_PORT_SCHED, &b, 1);
    }
    EXPECT_EQ(if_pfe_check_scheduler_legal(d), c.want);
  }
  // Shared and hierarchical schedulers are judged separately: the shared flag permits the first
  // and leaves the second refused.
  const uint32_t g = PIC_GFLAG_SHARED_SCHED;
  pic_attr(ATTRIB_PIC_GENERIC, &g, sizeof g);
  EXPECT_EQ(if_pfe_check_shared_scheduler_legal(d), 1);
  EXPECT_EQ(if_pfe_check_hier_scheduler_legal(d), 0);
}

TEST_F(chansubr_sched, AChangeWritesTheSchedulerChannelIntoTheCookie) {
  channels(64, 16);
  ifd_t *root = device("ct3-1/0/0", 30, nullptr, kCtlr);
  ifd_t *d = device("ct3-1/0/0:1", 31, root);
  // The device's own channel, which the cookie must return to once the scheduler is removed.
  d->ifd_chan_id = 5;
  ASSERT_EQ(if_pfe_alloc_ifc(d, IFC_ALLOC_INDEXES, nullptr), 0);
  qrv_product_type = 20;
  struct refused {
    uint16_t flags;
    uint8_t link;
    const char *line;
  };
  // A refusal must come before anything is allocated, so ifc_sched stays null after each row. Link
  // 3 is neither frame relay nor VLAN.
  for (const refused &r : {refused{IFD_SCHED_SHARED, kFr, "ct3-1/0/0:1 (porttype 14) doesn't support shared-scheduler\n"},
                           refused{IFD_SCHED_HIER, kFr,
                                   "ct3-1/0/0:1 (porttype 14) doesn't support hierarchical-scheduler\n"},
                           refused{IFD_SCHED_PER_UNIT, 3, "ct3-1/0/0:1: illegal encapsulation for per-unit-scheduler\n"}}) {
    d->ifd_media.ifd_link = r.link;
    mark_log();
    EXPECT_EQ(if_pfe_change_scheduler(d, r.flags, 0), EINVAL) << r.line;
    EXPECT_TRUE(logged(LOG_WARNING, r.line));
    EXPECT_EQ(d->ifc->ifc_sched, nullptr);
  }
  d->ifd_media.ifd_link = kFr;
  // Four bytes are 32 bits, so group numbers 0 and 1 are taken. The first channel then has the
  // global index 2 x 16 + 0 = 32.
  memset(chanm::pic.root.chanstr, 0xff, 4);  // the device's group gets number 2
  ASSERT_EQ(if_pfe_change_scheduler(d, IFD_SCHED_PER_UNIT, 0), 0);
  ASSERT_NE(d->ifc->ifc_sched, nullptr);
  // The ten bits span two bytes: the upper eight are index >> 2, here 8, and the lower two go to
  // the top of the next byte, here 0.
  EXPECT_EQ(d->ifd_pfe->sched_chan[0], 32 >> 2) << "global index 32 in the top 10 bits";
  EXPECT_EQ(d->ifd_pfe->sched_chan[1], 0);
  EXPECT_EQ(d->ifd_pfe->cookie_len, 4);
  ASSERT_EQ(if_pfe_change_scheduler(d, 0, 0), 0);
  EXPECT_EQ(d->ifc->ifc_sched, nullptr);
  // Channel 5 splits into 5 >> 2 = 1 and (5 & 3) << 6 = 0x40.
  EXPECT_EQ(d->ifd_pfe->sched_chan[0], 5 >> 2) << "back to the device's own channel";
  EXPECT_EQ(d->ifd_pfe->sched_chan[1], (5 & 3) << 6);
  chanm::pic.on = false;
  EXPECT_EQ(if_pfe_change_scheduler(d, IFD_SCHED_PER_UNIT, 0), EINVAL) << "no PIC vector";
}

// ---- the rewrite cookie ----

using chansubr_rewrite = ChanFixture;

TEST_F(chansubr_rewrite, TheChannelInTheTopTenBits) {
  ifd_t *d = device("t1-1/0/0", 20);
  ifl_t *l = h_->unit(d, 1, 500);
  // Compares the word as it lies in memory, byte by byte, because that is the order in which the
  // cookie is laid out; an integer comparison would depend on the host's byte order.
  auto bytes_of = [](uint32_t w) {
    std::vector<uint8_t> b(4);
    memcpy(b.data(), &w, 4);
    return b;
  };
  d->ifd_chan_id = 5;
  EXPECT_EQ(bytes_of(if_pfe_getrewrite(l, 0)), (std::vector<uint8_t>{0x01, 0x40, 0x00, 0x00}));
  // A second argument of 1 adds 0x18 to the second byte, below the channel's two low bits: 0x40 |
  // 0x18 = 0x58.
  EXPECT_EQ(bytes_of(if_pfe_getrewrite(l, 1)), (std::vector<uint8_t>{0x01, 0x58, 0x00, 0x00}));

  // A queued unit that needs a cookie uses the global index of its channel.
  channels(64, 16);
  ifd_t *root = device("ct3-1/0/0", 30, nullptr, kCtlr);
  ifd_t *q = device("ct3-1/0/0:1", 31, root);
  q->ifd_chan_id = 5;
  q->ifd_options = IFD_SCHED_PER_UNIT;
  ASSERT_EQ(if_pfe_alloc_ifc(q, IFC_ALLOC_INDEXES, nullptr), 0);
  ASSERT_EQ(if_pfe_add_scheduler(q), 0);
  // Sets the group number by hand instead of allocating it. Channel 17 is then group index 17 / 16
  // = 1, place 1, so its global index is 3 x 16 + 1 = 49.
  q->ifc->ifc_sched->sched_groups[1].grp_num = 3;
  ifl_t *ql = h_->unit(q, 1, 501);
  ql->ifl_channel = 17;
  EXPECT_FALSE(if_pfe_need_cookie_fr(ql));
  EXPECT_EQ(bytes_of(if_pfe_getrewrite(ql, 0)), (std::vector<uint8_t>{0x01, 0x40, 0x00, 0x00})) << "no cookie";
  const uint32_t fr[2] = {PIC_FRFLAG_COOKIE, 1024};
  pic_attr(ATTRIB_PIC_FR, fr, sizeof fr);
  EXPECT_TRUE(if_pfe_need_cookie_fr(ql));
  // 49 >> 2 = 0x0c and (49 & 3) << 6 = 0x40. Without the flag the same unit fell back to the
  // device's channel 5, which gives 0x01 0x40.
  EXPECT_EQ(bytes_of(if_pfe_getrewrite(ql, 0)), (std::vector<uint8_t>{0x0c, 0x40, 0x00, 0x00})) << "3 x 16 + 1";
  q->ifd_media.ifd_link = 3;
  EXPECT_FALSE(if_pfe_need_cookie_fr(ql)) << "not a frame-relay or VLAN link";
}

// ---- DLCI and VLAN requests ----

TEST(chansubr_dlci, Q922AddressesOfTwoThreeAndFourOctets) {
  struct q922_case {
    const char *what;
    uint32_t word;
    uint16_t dlci;
  };
  // The first octet gives six bits (>> 2) and the second four (>> 4); a set lowest bit ends the
  // address. So 0x04 0x01 is 1 x 16 + 0 = 16. In 0xa8 0xf0 0x35 the last octet adds six bits: 42,
  // 15 and 13 make 0xabcd. With four octets the third gives seven bits, and the result 0x345678
  // loses its top.
  const q922_case cases[] = {
      {"two octets, DLCI 16", 0x04010000, 16},
      {"two octets, DLCI 1023", 0xfcf10000, 1023},
      {"three octets", 0xa8f03500, 0xabcd},
      {"four octets, a 23-bit DLCI cut to 16 bits", 0x6820b2e1, 0x5678},
  };
  for (const q922_case &c : cases) {
    uint32_t chan = 0;
    const struct if_dlci_req req = {c.word, &chan, nullptr};
    uint16_t dlci = 0;
    uint32_t word = 0, *index = nullptr;
    // The address word comes back unchanged, and index is the request's own pointer, so writing
    // through it reaches the caller's variable.
    if_pfe_dlci_index(&req, &dlci, &word, &index);
    EXPECT_EQ(dlci, c.dlci) << c.what;
    EXPECT_EQ(word, c.word);
    EXPECT_EQ(index, &chan);
  }
}

// Drives DLCI requests the way the protocol layer would: node makes a DLCI, request sends it,
// pending shows what is queued for the clients, and the peer reads back the resulting messages.
class chansubr_request : public ChanFixture {
 protected:
  void SetUp() override {
    ChanFixture::SetUp();
    channels(64, 16);
    root_ = device("ct3-1/0/0", 30, nullptr, kCtlr);
    d_ = device("ct3-1/0/0:1", 31, root_);
    ASSERT_EQ(if_pfe_alloc_ifc(d_, IFC_ALLOC_INDEXES, nullptr), 0);
    l_ = h_->unit(d_, 3, 700);
    // A recognisable value that the tests expect to find again in the message's state field.
    l_->ifl_byte_d = 9;
  }
  // Takes the entered DLCIs out of the trees while units and devices still exist. The device's ifc
  // is hidden during the delete, as in enter, so that no channel is released that was never
  // requested.
  void TearDown() override {
    for (struct dlci_node *n : entered_) {
      struct ifc *ctx = n->dn_ifl->ifl_dev->ifc;
      n->dn_ifl->ifl_dev->ifc = nullptr;
      fr_dlci_delete(n->dn_ifl, __builtin_bswap32(n->dn_dlci));
      n->dn_ifl->ifl_dev->ifc = ctx;
    }
    ChanFixture::TearDown();
  }
  // A DLCI node of the unit with a two-octet address.
  struct dlci_node *node(uint16_t dlci, ifl_t *l = nullptr) {
    // A deque does not move its elements when it grows at the end, so the node pointers held by
    // records and by entered_ stay valid.
    auto *n = &nodes_.emplace_back();
    *n = {};
    // Builds the two-octet address with the end bit in the second octet: DLCI 16 gives 1 << 26 | 0
    // << 20 | 0x10000 = 0x04010000.
    n->dn_dlci = static_cast<uint32_t>((dlci >> 4) << 26 | (dlci & 0xf) << 20 | 0x10000);
    n->dn_ifl = l != nullptr ? l : l_;
    return n;
  }
  int request(int op, struct dlci_node *n, ifl_t *l = nullptr) {
    // The request points at the node's own dn_chan_index, so an add stores the index there and a
    // later delete finds it again.
    struct if_dlci_req req = {n->dn_dlci, &n->dn_chan_index, n};
    return if_msg_dlci_ioctl(l != nullptr ? l : l_, op, nullptr, &req);
  }
  // Puts the DLCI in its device's tree (without asking the channel layer)
  // with the node's channel.
  void enter(struct dlci_node *n) {
    ifd_t *d = n->dn_ifl->ifl_dev;
    struct ifc *ctx = d->ifc;
    d->ifc = nullptr;
    struct ifvc *vc = nullptr;
    // The tree makes its own entry and returns it in vc. The channel must be copied into that
    // entry, as the test's node serves just as the key for the delete.
    ASSERT_EQ(fr_dlci_add(n->dn_ifl, &vc, __builtin_bswap32(n->dn_dlci), nullptr, nullptr), 0);
    d->ifc = ctx;
    reinterpret_cast<struct dlci_node *>(vc)->dn_chan_index = n->dn_chan_index;
    entered_.push_back(n);
  }
  // The device's pending DLCI records: (op the client sees, record).
  std::vector<std::pair<int, struct if_dlci_pending *>> pending() {
    std::vector<std::pair<int, struct if_dlci_pending *>> out;
    auto *l = static_cast<rts_ifs_subs_list *>(
        rts_ifstate_methods_of(RTS_IFSTATE_IFD)->get_handle(d_->ifd_ifstate, IFS_HANDLE_SUBS));
    // The list holds other kinds of subscriptions too, so the kind is tested before the cast. A
    // record may carry several marks; a delete then hides an add, and an add hides a change.
    for (struct rts_ifs_subs *n = l->first(); n != nullptr; n = rts_ifs_subs_list::next(n))
      if (n->kind == IF_SUBS_DLCI)
        out.push_back({n->del ? IFS_MSG_DEL : n->add ? IFS_MSG_ADD : n->chg ? IFS_MSG_CHG : 0,
                       reinterpret_cast<struct if_dlci_pending *>(n)});
    return out;
  }
  static std::string faults(const ifm_msg &m) {
    std::string s;
    for (const std::string &f : m.faults) s += f + "; ";
    return s;
  }
  ifd_t *root_ = nullptr, *d_ = nullptr;
  ifl_t *l_ = nullptr;
  std::deque<struct dlci_node> nodes_;
  std::vector<struct dlci_node *> entered_;
};

TEST_F(chansubr_request, AQueuedAddIsCommandThreeWithTheL1IndexAtOffset16) {
  // The command differs when this PIC flag is set and the device schedules per unit; the plain add
  // below has neither.
  const uint32_t generic = PIC_GFLAG_QUEUED_CMDS;
  pic_attr(ATTRIB_PIC_GENERIC, &generic, sizeof generic);
  d_->ifd_options = IFD_SCHED_PER_UNIT;
  ASSERT_EQ(if_pfe_add_scheduler(d_), 0);
  // Pushes the group to number 2, so that the L1 index in the message differs from the channel
  // index.
  memset(chanm::pic.root.chanstr, 0xff, 4);  // group numbers 0 and 1 are another device's
  struct dlci_node *n = node(16);
  ASSERT_EQ(request(IF_DLCI_ADD, n), 0);
  EXPECT_EQ(n->dn_chan_index, 0u);
  EXPECT_EQ(l_->ifl_channel, 0u);
  EXPECT_EQ(d_->ifc->ifc_sched->sched_groups[0].grp_num, 2);
  auto queued = pending();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].first, IFS_MSG_ADD);
  // The node keeps a pointer to its record while the add is still on its way to the clients.
  EXPECT_EQ(n->dn_pending, &queued[0].second->dp_subs);

  struct pfe_peer *p = engine();
  ASSERT_EQ(if_msg_dlci_ioctl_update(p, &queued[0].second->dp_subs, IFS_MSG_ADD), 0);
  std::vector<ifm_msg> msgs = got(p);
  ASSERT_EQ(msgs.size(), 1u);
  const ifm_msg &m = msgs[0];
  EXPECT_EQ(m.type, IFM_MSG_TYPE);
  EXPECT_EQ(m.subtype, IFM_IFD_IOCTL);
  EXPECT_TRUE(m.faults.empty()) << faults(m);
  // l1 is the global index 2 x 16 + 0 = 32, while chan is the index 0 from the device's own bit
  // string.
  const std::map<std::string, uint64_t> want = {{"ifd", 31}, {"cmd", 3}, {"four", 4}, {"dlci", 16}, {"state", 9},
                                                {"l1", 32}, {"chan", 0}, {"ifl", 700}};
  for (const auto &[name, v] : want) EXPECT_EQ(m[name], v) << name;
}

TEST_F(chansubr_request, APlainAddIsCommandOneWithTheChannelIndexAtOffset16) {
  // The first add takes index 0, so the message under test must carry 1 and cannot pass with a
  // field left at zero.
  struct dlci_node *first = node(100), *n = node(200);
  ASSERT_EQ(request(IF_DLCI_ADD, first), 0);
  ASSERT_EQ(request(IF_DLCI_ADD, n), 0);
  EXPECT_EQ(n->dn_chan_index, 1u);
  struct pfe_peer *p = engine();
  ASSERT_EQ(if_msg_dlci_ioctl_update(p, n->dn_pending, IFS_MSG_ADD), 0);
  std::vector<ifm_msg> msgs = got(p);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0].faults.empty()) << faults(msgs[0]);
  const std::map<std::string, uint64_t> want = {{"cmd", 1}, {"dlci", 200}, {"chan", 1}, {"ifl", 700}, {"state", 9}};
  for (const auto &[name, v] : want) EXPECT_EQ(msgs[0][name], v) << name;
  // A peer that does not take the message is spared it.
  p->peer_rcv_table[PFE_RCV_IFM_CODES + IFM_IFD_IOCTL] = 0;
  // Leaving the peer out counts as success, so one that lacks the message does not hold up the
  // update.
  EXPECT_EQ(if_msg_dlci_ioctl_update(p, n->dn_pending, IFS_MSG_ADD), 0);
  EXPECT_TRUE(got(p).empty());
}

TEST_F(chansubr_request, ADeleteIsQueuedAsADeleteAndTheIndexWaitsForItsCompletion) {
  struct dlci_node *n = node(16);
  ASSERT_EQ(request(IF_DLCI_ADD, n), 0);
  // Lets all clients consume the record, which then goes away and clears the node's pointer to it.
  drain();
  EXPECT_EQ(n->dn_pending, nullptr) << "the add reached every client";
  EXPECT_TRUE(pending().empty());

  ASSERT_EQ(request(IF_DLCI_DELETE, n), 0);
  auto queued = pending();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].first, IFS_MSG_DEL);
  // Record and node are cut apart in both directions, so the node can be freed while the delete
  // still waits for the clients.
  EXPECT_EQ(queued[0].second->dp_subs.owner, nullptr);
  EXPECT_EQ(n->dn_pending, nullptr) << "the node may go";
  EXPECT_TRUE(bit(d_->ifc->ifc_bitstr, 0)) << "reserved until the completion";
  EXPECT_EQ(d_->ifc->ifc_count, 0);
  struct dlci_node *other = node(17);
  // Index 0 is uncounted but not free. Handing it out now would give it to a new DLCI while
  // clients still tie it to the old one.
  ASSERT_EQ(request(IF_DLCI_ADD, other), 0);
  EXPECT_EQ(other->dn_chan_index, 1u);

  // Once the clients have seen the delete, its completion clears the bit, and the next add gets
  // index 0 again.
  drain();
  EXPECT_FALSE(bit(d_->ifc->ifc_bitstr, 0));
  struct dlci_node *third = node(18);
  ASSERT_EQ(request(IF_DLCI_ADD, third), 0);
  EXPECT_EQ(third->dn_chan_index, 0u);
}

TEST_F(chansubr_request, AnAddWhoseRecordCannotBeHadGivesItsIndexBack) {
  struct dlci_node *n = node(16);
  // Makes the next allocation fail, so the add gets its index but no record. Bit and count must
  // both be undone, since no completion will ever come to do it.
  kmem::fail_once(1);
  EXPECT_EQ(request(IF_DLCI_ADD, n), ENOMEM);
  kmem::fail_once(0);
  EXPECT_FALSE(bit(d_->ifc->ifc_bitstr, 0));
  EXPECT_EQ(d_->ifc->ifc_count, 0);
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(n->dn_pending, nullptr);
}

TEST_F(chansubr_request, ReadingTheChannelQueuesNothing) {
  struct dlci_node *known = node(16);
  known->dn_chan_index = 42;
  enter(known);
  uint32_t out = 0;
  // The request has no node, and the channel is looked up by address in the device's tree, then
  // written through the pointer to out.
  struct if_dlci_req req = {known->dn_dlci, &out, nullptr};
  EXPECT_EQ(if_msg_dlci_ioctl(l_, IF_DLCI_GET_CHAN, nullptr, &req), 0);
  EXPECT_EQ(out, 42u);
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(if_msg_dlci_ioctl(l_, 9, nullptr, &req), EINVAL);
  // Zero-initialised, so the unit has no device; the request must be refused before the device is
  // used.
  ifl_t orphan = {};
  EXPECT_EQ(if_msg_dlci_ioctl(&orphan, IF_DLCI_ADD, nullptr, &req), EINVAL);
}

TEST_F(chansubr_request, AFailedScheduledChannelGivesTheIndexBack) {
  d_->ifd_options = IFD_SCHED_PER_UNIT;  // queued, but no scheduler record
  struct dlci_node *n = node(16);
  // The request takes the DLCI index as well as a scheduled channel. When the second step fails,
  // the first must be rolled back, or index 0 would stay lost.
  EXPECT_EQ(request(IF_DLCI_ADD, n), EINVAL);
  EXPECT_FALSE(bit(d_->ifc->ifc_bitstr, 0));
  EXPECT_EQ(d_->ifc->ifc_count, 0);
  EXPECT_TRUE(pending().empty());
}

TEST_F(chansubr_request, AResynchronisingPeerReceivesEveryDlciOfTheDeviceAgain) {
  ifl_t *l2 = h_->unit(d_, 4, 701);
  struct dlci_node *a = node(16), *b = node(17, l2);
  // The channels are set by hand and entered past the channel layer, so the values in the messages
  // must come from the tree and not from a new allocation.
  a->dn_chan_index = 3;
  b->dn_chan_index = 4;
  // A neighbour on the same root. Its DLCI 18 must not show up among the messages for d_.
  ifd_t *beside = device("ct3-1/0/0:2", 32, root_);
  ifl_t *lb = h_->unit(beside, 1, 702);
  struct dlci_node *c = node(18, lb);
  for (struct dlci_node *x : {a, b, c}) enter(x);
  struct pfe_peer *p = engine();
  ASSERT_EQ(if_msg_dlci_map_ifdupdate(d_, p, IFOP_ADD), 0);
  std::vector<ifm_msg> msgs = got(p);
  ASSERT_EQ(msgs.size(), 2u);
  struct sent {
    uint64_t dlci, chan, ifl;
  };
  // The DLCIs of both units arrive in ascending order, each with the ifl of its own unit.
  const sent want[] = {{16, 3, 700}, {17, 4, 701}};
  for (size_t i = 0; i < 2; i++) {
    EXPECT_TRUE(msgs[i].faults.empty()) << faults(msgs[i]);
    EXPECT_EQ(msgs[i]["cmd"], 1u);
    EXPECT_EQ(msgs[i]["dlci"], want[i].dlci);
    EXPECT_EQ(msgs[i]["chan"], want[i].chan);
    EXPECT_EQ(msgs[i]["ifl"], want[i].ifl);
    EXPECT_EQ(msgs[i]["ifd"], 31u);
  }
  // A device without a channel context has no DLCI map.
  EXPECT_EQ(if_msg_dlci_map_ifdupdate(beside, p, IFOP_ADD), 0);
  EXPECT_TRUE(got(p).empty());
}

}  // namespace
}  // namespace chant
