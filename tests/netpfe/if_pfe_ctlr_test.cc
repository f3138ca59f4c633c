// Controllers of channelised ports: media reports carried from a
// controller to the channels below it, the two phases of a channel's
// release (uncounted at the detach of its replication record, cleared at
// its free), group numbers of per-unit-scheduled channels, the replication
// of the master's choices, the release of a device's own scheduled
// channel and the input-interface request.

#include <gtest/gtest.h>

#include "chan_fixture.h"
#include "idl/rts_idl.h"
#include "netrtsock/rtsm.h"
#include "sys/proc.h"

namespace chant {
namespace {

using ctlr_media = ChanFixture;

// Each test builds a small device tree below a root controller, calls the interface functions
// directly and reads the outcome from device flags, return values, the log and the root record in
// chanm::pic.root. That record keeps one bit string of taken channels and one of taken device
// indexes, each with a count, and a release lowers the count before it clears the bit. Tests of a
// delayed release therefore drain once so that clients know the object, detach or delete it, look
// at the bits, and drain again to let the free run. The two predicates here test the status bit
// and IFDF_HARDDOWN together, so a device with just one of them set is neither down nor up.
bool down(const ifd_t *d) { return (d->ifd_status & 0x1) && (d->ifd_flags & IFDF_HARDDOWN); }
bool up(const ifd_t *d) { return !(d->ifd_status & 0x1) && !(d->ifd_flags & IFDF_HARDDOWN); }

TEST_F(ctlr_media, DownOnARootMarksEveryChannelUpSparesWhatAHeldControllerCovers) {
  ifd_t *root = device("coc12-1/0/0", 30, nullptr, kCtlr);
  ifd_t *ch = device("coc12-1/0/0:1", 31, root);
  ifd_t *mid = device("coc12-1/0/0:2", 32, root, kCtlr);
  ifd_t *sub = device("coc12-1/0/0:2:1", 33, mid);
  ifd_t *no_down = device("coc12-1/0/0:3", 34, root);
  ifd_t *no_up = device("coc12-1/0/0:4", 35, root);
  // The exemptions work one way each: no_down ignores a media down but would follow an up, while
  // no_up goes down with the rest and then stays down through both later media ups.
  no_down->ifd_mdown_exempt = 1;
  no_up->ifd_mup_exempt = 1;
  ifd_t *other = device("coc12-1/0/1", 36, nullptr, kCtlr);
  ifd_t *other_ch = device("coc12-1/0/1:1", 37, other);
  struct step {
    const char *what;
    void (*act)(ifd_t *root, ifd_t *mid);
    // ch, mid, sub, no_down, no_up
    bool down[5];
  };
  // The steps run in order on one tree, so each row of expectations includes what earlier rows
  // left behind. For example, no_up is still down in the last row only because of the first step.
  const step steps[] = {
      {"media down on the root", [](ifd_t *r, ifd_t *) { if_pfe_ctlr_mdown(r, nullptr); },
       {true, true, true, false, true}},
      {"media up with the intermediate controller held",
       [](ifd_t *r, ifd_t *m) {
         // With 0x4000 set on mid, the walk from the root passes over mid and also over sub below
         // it, while ch, a plain channel of the root, comes up.
         m->ifd_flags |= 0x4000;
         if_pfe_ctlr_mup(r, nullptr);
       },
       {false, true, true, false, true}},
      {"media up once it is no longer held",
       [](ifd_t *r, ifd_t *m) {
         m->ifd_flags &= static_cast<uint16_t>(~0x4000);
         if_pfe_ctlr_mup(r, nullptr);
       },
       {false, false, false, false, true}},
      {"media down at the intermediate controller under an up root",
       [](ifd_t *, ifd_t *m) { if_pfe_ctlr_mdown(m, nullptr); }, {false, false, true, false, true}},
  };
  ifd_t *devs[5] = {ch, mid, sub, no_down, no_up};
  for (const step &s : steps) {
    SCOPED_TRACE(s.what);
    s.act(root, mid);
    for (int i = 0; i < 5; i++) {
      EXPECT_EQ(down(devs[i]), s.down[i]) << devs[i]->ifd_name;
      // A false down() alone would also accept a device with one of its two marks still set, so
      // the up state is checked separately.
      if (!s.down[i]) EXPECT_TRUE(up(devs[i])) << devs[i]->ifd_name;
    }
    EXPECT_TRUE(up(root)) << "the engine's own report is its caller's";
    EXPECT_TRUE(up(other_ch)) << "another port";
  }
  // The third step cleared this flag by hand, so finding it set shows that the report made at mid
  // itself put it back. A later media up on the root would then spare mid's subtree again.
  EXPECT_TRUE(mid->ifd_flags & 0x4000) << "reported down at a controller under a controller";
  EXPECT_FALSE(root->ifd_flags & 0x4000);

  // Under a parent that is down the walk is the parent's: a non-root
  // controller's own report changes nothing below it.
  root->ifd_status |= 0x1;
  // Both marks are cleared by hand so that sub would visibly go down if the next call walked below
  // mid.
  sub->ifd_status &= ~0x1u;
  sub->ifd_flags &= static_cast<uint16_t>(~IFDF_HARDDOWN);
  if_pfe_ctlr_mdown(mid, nullptr);
  EXPECT_TRUE(up(sub));
  // A device that is not a controller carries nothing down.
  if_pfe_ctlr_mdown(ch, nullptr);
  if_pfe_ctlr_mup(ch, nullptr);
  EXPECT_TRUE(up(sub));
}

// Unlike the media reports, the administrative state is applied to the controller itself as well
// as to its channels. A second argument of 0 sets IFDS_ADMIN_DOWN and 1 clears it; a controller
// beside the root is not touched.
TEST_F(ctlr_media, IffDownReachesEveryDeviceBelowTheController) {
  ifd_t *root = device("coc3-1/0/0", 40, nullptr, kCtlr);
  ifd_t *a = device("coc3-1/0/0:1", 41, root), *b = device("coc3-1/0/0:2", 42, root);
  ifd_t *beside = device("coc3-1/0/1", 43, nullptr, kCtlr);
  EXPECT_EQ(if_pfe_ctlr_ifd_iffdown(root, 0), 0);
  for (ifd_t *d : {root, a, b}) EXPECT_TRUE(d->ifd_status & IFDS_ADMIN_DOWN) << d->ifd_name;
  EXPECT_FALSE(beside->ifd_status & IFDS_ADMIN_DOWN);
  EXPECT_EQ(if_pfe_ctlr_ifd_iffdown(root, 1), 0);
  for (ifd_t *d : {root, a, b}) EXPECT_FALSE(d->ifd_status & IFDS_ADMIN_DOWN) << d->ifd_name;
}

// ---- release ----

using ctlr_release = ChanFixture;

TEST_F(ctlr_release, DetachUncountsTheBitsAreReusedOnlyAfterTheFree) {
  channels(8, 1, 1023, 8);
  ifd_t *root = device("ct1-1/0/0", 50, nullptr, kCtlr);
  ifd_t *ch = device("ct1-1/0/0:1", 51, root);
  uint16_t b = 0, i = 0;
  ASSERT_EQ(if_pfe_ctlr_ifd_chan_add(ch, &b, &i), 0);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(i, 0);
  // The allocation only hands its choices back through the out parameters. They have to be stored
  // in the device, because the release later takes from these fields which bits to uncount and
  // clear.
  ch->ifd_chan_id = b;
  ch->ifd_index_in_ctlr = i;
  const chanm::root_rec &r = chanm::pic.root;
  EXPECT_EQ(r.chans_in_use, 1);
  EXPECT_EQ(r.ifds_in_use, 1);

  drain();  // the client knows the channel
  rts_ifd_ifstate_detach(ch);
  EXPECT_EQ(r.chans_in_use, 0) << "uncounted at the detach";
  EXPECT_EQ(r.ifds_in_use, 0);
  EXPECT_TRUE(bit(r.chanstr, 0)) << "but still taken";
  EXPECT_TRUE(bit(r.ifdstr, 0));
  // This device is added between the detach and the free. Bit 0 is still set although the counts
  // are already zero, so the lowest free channel and index are both 1.
  ifd_t *next = device("ct1-1/0/0:2", 52, root);
  ASSERT_EQ(if_pfe_ctlr_ifd_chan_add(next, &b, &i), 0);
  EXPECT_EQ(b, 1) << "the old channel is not reused before every client saw the delete";
  EXPECT_EQ(i, 1);

  drain();
  EXPECT_FALSE(bit(r.chanstr, 0)) << "cleared at the free";
  EXPECT_FALSE(bit(r.ifdstr, 0));
  EXPECT_TRUE(bit(r.chanstr, 1));
  // Channel 0 and index 0 are free again while the second device still holds 1, so the search for
  // the lowest clear bit returns 0 for both.
  ifd_t *third = device("ct1-1/0/0:3", 53, root);
  ASSERT_EQ(if_pfe_ctlr_ifd_chan_add(third, &b, &i), 0);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(i, 0);
}

TEST_F(ctlr_release, ABackupTakesTheMastersChannelAndIndex) {
  channels(8, 1, 1023, 8);
  ifd_t *root = device("ct1-1/0/0", 50, nullptr, kCtlr);
  ifd_t *ch = device("ct1-1/0/0:1", 51, root);
  // On a replica the device's own fields are inputs: the add claims exactly the channel and index
  // found there. A master would have picked 0 and 0 on this empty controller instead of 3 and 2.
  qrv_cap_p->replica = 1;
  ch->ifd_chan_id = 3;  // as replicated from the master
  ch->ifd_index_in_ctlr = 2;
  uint16_t b = 0, i = 0;
  ASSERT_EQ(if_pfe_ctlr_ifd_chan_add(ch, &b, &i), 0);
  EXPECT_EQ(b, 3);
  EXPECT_EQ(i, 2);
  const chanm::root_rec &r = chanm::pic.root;
  EXPECT_TRUE(bit(r.chanstr, 3));
  EXPECT_TRUE(bit(r.ifdstr, 2));
  // A second device replayed onto a taken channel, then onto a free
  // channel and a taken index: nothing is left taken.
  ifd_t *twin = device("ct1-1/0/0:2", 52, root);
  twin->ifd_chan_id = 3;
  twin->ifd_index_in_ctlr = 5;
  EXPECT_EQ(if_pfe_ctlr_ifd_chan_add(twin, &b, &i), ENOMEM);
  // Channel 4 is free and gets claimed first; index 2 then turns out to be taken. The add must
  // undo the channel claim before it returns ENOMEM, or channel 4 would stay taken with no owner.
  twin->ifd_chan_id = 4;
  twin->ifd_index_in_ctlr = 2;
  EXPECT_EQ(if_pfe_ctlr_ifd_chan_add(twin, &b, &i), ENOMEM);
  EXPECT_FALSE(bit(r.chanstr, 4)) << "the channel given back";
  EXPECT_EQ(r.chans_in_use, 1);
  EXPECT_EQ(r.ifds_in_use, 1);
}

TEST_F(ctlr_release, APerUnitScheduledChannelGivesItsGroupBackOnlyAfterItsDelete) {
  channels(64, 16);
  ifd_t *root = device("ct3-1/0/0", 60, nullptr, kCtlr);
  ifd_t *ch = device("ct3-1/0/0:1", 61, root);
  // The scheduler hangs off ch->ifc, so the ifc is allocated before any scheduler is added.
  ASSERT_EQ(if_pfe_alloc_ifc(ch, IFC_ALLOC_INDEXES, nullptr), 0);
  ch->ifd_options = IFD_SCHED_PER_UNIT;
  ASSERT_EQ(if_pfe_change_scheduler(ch, IFD_SCHED_PER_UNIT, 0), 0);
  chanm::root_rec &r = chanm::pic.root;
  EXPECT_EQ(word(r.chanstr, 0), 0xffff) << "the device's own channel opened group number 0";
  // Channel 63 is bit 7 of byte 7 (63 / 8 = 7, remainder 7), hence the 0x80 set by hand. It lies
  // outside the 16 channels of group number 0, so the device's channel bit and its group's bits
  // can be followed separately through the release.
  ch->ifd_chan_id = 63;  // its channel on the root, beyond the group numbers in use
  r.chanstr[7] = 0x80;
  drain();
  rts_ifd_ifstate_detach(ch);
  EXPECT_EQ(ch->ifc->ifc_sched, nullptr) << "the scheduler goes at the detach";
  EXPECT_EQ(word(r.chanstr, 0), 0xffff);
  EXPECT_EQ(r.chanstr[7], 0x80);
  drain();
  EXPECT_EQ(word(r.chanstr, 0), 0) << "the group number is free once every client saw the delete";
  EXPECT_EQ(r.chanstr[7], 0x00);
}

TEST_F(ctlr_release, TheSecondPhaseRefusesWhatItCannotClear) {
  channels(8, 1, 1023, 8);
  ifd_t *root = device("ct1-1/0/0", 50, nullptr, kCtlr);
  chanm::root_rec &r = chanm::pic.root;
  // All bits start set so that any bit cleared by mistake shows up in the comparison.
  r.chanstr[0] = 0xff;
  r.ifdstr[0] = 0xff;
  struct clear_case {
    int32_t bindex;
    uint16_t idx;
    int want;
  };
  // The two refused cases come first because the last one changes the strings. With 8 channels and
  // 8 indexes, 9 is out of range in either position, and one bad number keeps the valid one from
  // being cleared too. The last case clears bit 3 of the channels, 0xff to 0xf7, and bit 4 of the
  // indexes, 0xff to 0xef.
  for (const clear_case &c : {clear_case{9, 0, EINVAL}, clear_case{0, 9, EINVAL}, clear_case{3, 4, 0}}) {
    mark_log();
    EXPECT_EQ(if_pfe_ctlr_chan_clear_bit(root, c.bindex, c.idx), c.want) << c.bindex << "/" << c.idx;
    if (c.want == EINVAL) {
      EXPECT_TRUE(logged(LOG_ERR, "if_pfe_ctlr_chan_clear_bit: ct1-1/0/0 ifd idx=" + std::to_string(c.idx) +
                                      " chan " + std::to_string(c.bindex) + " out of range.\n"));
      EXPECT_EQ(r.chanstr[0], 0xff) << "nothing cleared";
    }
  }
  EXPECT_EQ(r.chanstr[0], 0xf7);
  EXPECT_EQ(r.ifdstr[0], 0xef);

  // Without the PIC's channel operations neither phase does anything.
  ifd_t *ch = device("ct1-1/0/0:1", 51, root);
  ch->ifd_chan_id = 5;
  chanm::pic.on = false;
  // 77 is a marker: finding it unchanged shows that a refused call leaves the channel output
  // alone.
  int32_t b = 77;
  uint16_t i = 0, root_index = 0;
  EXPECT_EQ(if_pfe_ctlr_chan_invalidate(ch, &b, &i, &root_index), EINVAL);
  EXPECT_EQ(b, 77);
  EXPECT_EQ(if_pfe_ctlr_chan_clear_bit(root, 1, 1), EINVAL);
  // Channel 1 was still set, so a clear that went ahead would have left 0xf5 here.
  EXPECT_EQ(r.chanstr[0], 0xf7);
}

TEST_F(ctlr_release, TwoGroupsOneWithMembersCountedOnceBothGivenBackAtTheFree) {
  channels(64, 16);
  ifd_t *root = device("ct3-1/0/0", 60, nullptr, kCtlr);
  ifd_t *ch = device("ct3-1/0/0:1", 61, root);
  ch->ifd_options = IFD_SCHED_PER_UNIT;
  ASSERT_EQ(if_pfe_alloc_ifc(ch, IFC_ALLOC_INDEXES, nullptr), 0);
  ASSERT_EQ(if_pfe_add_scheduler(ch), 0);
  struct ifc_sched *s = ch->ifc->ifc_sched;
  ASSERT_EQ(s->sched_ngroups, 4) << "64 channels in groups of 16";
  // The first value of a group is its group number and the second its member count: the first
  // group has number 2 and three members, the second has number 0 and none. The two remaining
  // groups keep 0xff, which means no number, since 0 is a valid one.
  s->sched_groups[0] = {2, 3};
  s->sched_groups[1] = {0, 0};
  chanm::root_rec &r = chanm::pic.root;
  // Eight bytes cover all 64 channels, that is four 16-bit words, one for each group number.
  memset(r.chanstr, 0xff, 8);  // group numbers 0 to 3 all taken
  // The count is set by hand, independent of the bits, so that the subtraction is easy to see: one
  // group of 16 channels leaves 40 - 16 = 24.
  r.chans_in_use = 40;

  uint8_t groups[IF_CTLR_GROUPS];
  // The marker byte reveals writes past the four groups in use, as the array has room for
  // IF_CTLR_GROUPS entries.
  memset(groups, 0x5a, sizeof groups);
  mark_log();
  if_pfe_ctlr_sched_chans_invalidate(ch, groups);
  EXPECT_EQ(r.chans_in_use, 24) << "the group with members is uncounted, the empty one is not";
  EXPECT_EQ(groups[0], 2);
  // The empty group is not uncounted, but its number is still recorded, because the second phase
  // has to free that number as well.
  EXPECT_EQ(groups[1], 0);
  EXPECT_EQ(groups[2], 0xff);
  EXPECT_EQ(groups[3], 0xff);
  EXPECT_EQ(groups[4], 0x5a) << "only the PIC's groups are written";
  // The 3 in the message is the sum of the members over all groups, 3 + 0, and not the number of
  // groups.
  EXPECT_TRUE(logged(LOG_DEBUG,
                     "if_pfe_ctlr_sched_chans_invalidate: ifc total group count 3 > 1 for ifd=ct3-1/0/0:1\n"));
  for (int n = 0; n < 4; n++) EXPECT_EQ(word(r.chanstr, n), 0xffff) << "still taken: " << n;

  // The second phase works from the saved array and the root alone, without the channel or its
  // scheduler. Numbers 2 and 0 clear words 2 and 0, and the 0xff entries are skipped.
  EXPECT_EQ(if_pfe_ctlr_sched_chans_clear(root, groups), 0);
  EXPECT_EQ(word(r.chanstr, 0), 0);
  EXPECT_EQ(word(r.chanstr, 2), 0);
  EXPECT_EQ(word(r.chanstr, 1), 0xffff) << "another device's group";
  EXPECT_EQ(word(r.chanstr, 3), 0xffff);
  // Without an array, or without the PIC's context, there is nothing to work on and the result is
  // ENOENT rather than EINVAL.
  EXPECT_EQ(if_pfe_ctlr_sched_chans_clear(root, nullptr), ENOENT);
  chanm::pic.with_context = false;
  EXPECT_EQ(if_pfe_ctlr_sched_chans_clear(root, groups), ENOENT);
}

TEST_F(ctlr_release, GroupNumbersTravelThroughTheRecordOfADeletedChannel) {
  channels(64, 16);
  ifd_t *root = device("ct3-1/0/0", 60, nullptr, kCtlr);
  ifd_t *ch = device("ct3-1/0/0:1", 61, root);
  ch->ifd_chan_id = 4;
  ch->ifd_index_in_ctlr = 2;
  ch->ifd_options = IFD_SCHED_QUEUED & ~IFD_SCHED_PER_UNIT;  // queued, no per-unit scheduler to remove
  chanm::root_rec &r = chanm::pic.root;
  // The bits match the numbers stored in the device: channel 4 is 0x10 and index 2 is 0x04. Both
  // counts are 1 so that the detach has something to take away.
  r.chanstr[0] = 0x10;
  r.ifdstr[0] = 0x04;
  r.chans_in_use = r.ifds_in_use = 1;
  drain();
  rts_ifd_ifstate_detach(ch);
  EXPECT_EQ(r.chans_in_use, 0);
  EXPECT_EQ(r.chanstr[0], 0x10);
  drain();
  EXPECT_EQ(r.chanstr[0], 0);
  EXPECT_EQ(r.ifdstr[0], 0);

  // A root controller that went first leaves nothing to clear.
  ifd_t *ch2 = device("ct3-1/0/0:2", 62, root);
  ch2->ifd_chan_id = 1;
  r.chanstr[0] = 0x02;
  drain();
  rts_ifd_ifstate_detach(ch2);
  // The root is removed from the device table after the detach but before the drain that frees the
  // channel. The free then finds no root under that index, so bit 1 of the record, 0x02, keeps its
  // value.
  ift_invalidate(&ifdevtable, root->ifd_index);
  drain();
  EXPECT_EQ(r.chanstr[0], 0x02);
}

// ---- replication of the master's choices ----

using ctlr_rep = ChanFixture;

TEST_F(ctlr_rep, ReplayedChoicesComeFromTheRequestOnlyOnABackup) {
  struct rtcb cb = {};
  struct if_idx_obj addi[IFL_ADDI_OBJS] = {};
  struct rep_case {
    const char *what;
    bool backup, request, with_addi;
    uint8_t type;
    uint32_t chan;
    uint8_t grp;
  };
  // The markers tell apart two kinds of missing value. 0xff means that nothing was replayed, on a
  // master or without a request; a backup that has a request lacking the information reports 0 for
  // both outputs.
  const rep_case cases[] = {
      {"master, no request", false, false, false, RTCB_TYPE_IFL, 0, 0xff},
      {"master, a replayed unit request", false, true, true, RTCB_TYPE_IFL, 0, 0xff},
      {"backup, no request", true, false, false, RTCB_TYPE_IFL, 0, 0xff},
      {"backup, unit request", true, true, true, RTCB_TYPE_IFL, 17, 0x03},
      {"backup, unit request without information", true, true, false, RTCB_TYPE_IFL, 0, 0},
      {"backup, device request", true, true, true, RTCB_TYPE_IFD, 0, 0x11},
      {"backup, device request without information", true, true, false, RTCB_TYPE_IFD, 0, 0},
  };
  for (const rep_case &c : cases) {
    SCOPED_TRACE(c.what);
    qrv_cap_p->replica = c.backup;
    cb = {};
    cb.rtcb_type = c.type;
    if (c.type == RTCB_TYPE_IFL) {
      addi[0] = {4, 0, 17};
      // Each entry is a kind, a slot and a value. For a unit, slot 0 holds the channel and slot 1
      // the group number, which is cut to eight bits: 0x103 gives 0x03.
      addi[1] = {4, 1, 0x103};
    } else {
      // A device request carries only a group number, so the channel comes out as 0. The low byte
      // of 0xffffff11 gives group 0x11.
      addi[0] = {8, 0, 0xffffff11};
    }
    cb.rtcb_addi = c.with_addi ? addi : nullptr;
    cb.rtcb_addi_valid = c.with_addi;
    // The current request is shared state. It is put back right after the call, so that no pointer
    // to the local cb outlives the test.
    struct rtcb *saved = rts_current_rtcb();
    rts_set_current_rtcb(c.request ? &cb : nullptr);
    // Starting from 99 shows that both outputs are written in every case, including those that
    // have nothing to report.
    uint32_t chan = 99;
    uint8_t grp = 99;
    if_pfe_queued_ifl_rep_info(&chan, &grp);
    rts_set_current_rtcb(saved);
    EXPECT_EQ(chan, c.chan);
    EXPECT_EQ(grp, c.grp);
  }
}

TEST_F(ctlr_rep, GroupNumberOfAChannel) {
  channels(64, 16);
  ifd_t *root = device("ct3-1/0/0", 60, nullptr, kCtlr);
  ifd_t *ch = device("ct3-1/0/0:1", 61, root);
  uint8_t grp = 0;
  EXPECT_EQ(if_pfe_get_sched_grp_num(ch, 0, &grp), EINVAL) << "no scheduler";
  // A failed lookup overwrites the output with 0xff, so a caller that ignores the error still sees
  // no number rather than an old one.
  EXPECT_EQ(grp, 0xff);
  ch->ifd_options = IFD_SCHED_PER_UNIT;
  ASSERT_EQ(if_pfe_alloc_ifc(ch, IFC_ALLOC_INDEXES, nullptr), 0);
  ASSERT_EQ(if_pfe_add_scheduler(ch), 0);
  struct ifc_sched *s = ch->ifc->ifc_sched;
  // Channel 16 is bit 0 of byte 2 (16 / 8), and with groups of 16 it belongs to group 1 (16 / 16),
  // whose number is set to 3 below.
  s->sched_bitstr[2] = 0x01;  // channel 16, group 1
  s->sched_bitstr[0] = 0x01;  // channel 0, group 0 without a number
  s->sched_groups[1].grp_num = 3;
  EXPECT_EQ(if_pfe_get_sched_grp_num(ch, 16, &grp), 0);
  EXPECT_EQ(grp, 3);
  // The scheduler holds channel 0, but its group has no number, which gives the same ENOENT as a
  // channel that is not held at all. Only a channel beyond the scheduler's range gives ERANGE.
  EXPECT_EQ(if_pfe_get_sched_grp_num(ch, 0, &grp), ENOENT);
  EXPECT_EQ(grp, 0xff);
  EXPECT_EQ(if_pfe_get_sched_grp_num(ch, 17, &grp), ENOENT) << "a channel the scheduler does not hold";
  EXPECT_EQ(if_pfe_get_sched_grp_num(ch, 5000, &grp), ERANGE);
}

TEST_F(ctlr_rep, TheBackupsMessagesCarryTheChannelAndGroupNumbers) {
  channels(64, 16);
  ifd_t *root = device("ct3-1/0/0", 60, nullptr, kCtlr);
  ifd_t *ch = device("ct3-1/0/0:1", 61, root);
  ch->ifd_options = IFD_SCHED_PER_UNIT;
  ASSERT_EQ(if_pfe_alloc_ifc(ch, IFC_ALLOC_INDEXES, nullptr), 0);
  ASSERT_EQ(if_pfe_add_scheduler(ch), 0);
  struct ifc_sched *s = ch->ifc->ifc_sched;
  s->sched_bitstr[0] = 0x01;  // the device's own channel 0, group number 2
  s->sched_bitstr[2] = 0x02;  // channel 17, group number 3
  s->sched_groups[0].grp_num = 2;
  s->sched_groups[1].grp_num = 3;
  ifl_t *l = h_->unit(ch, 1, 800);
  l->ifl_channel = 17;

  struct mbuf *list = nullptr;
  auto *hdr = static_cast<struct rts_hdr *>(rtsm_mbuf_alloc(&list, sizeof(struct rts_hdr), RTSM_F_PKTHDR));
  ASSERT_NE(hdr, nullptr);
  struct ifd_devinfo_buf info = {&list, 4, IFINFO_APPEND};
  EXPECT_EQ(if_pfe_scheduled_dlci_info(l, &info), 0);
  EXPECT_EQ(if_pfe_ctlr_rep_info(ch, &info), 0);
  // Both calls return 0 without appending anything, so success does not tell the caller that
  // information was added.
  EXPECT_EQ(hdr->info_count, 0u) << "only towards a backup engine";

  // The running thread delivers an update to a backup engine.
  ASSERT_NE(curthread, nullptr);
  ASSERT_NE(curthread->td_proc, nullptr);
  struct pfe_peer *re = add_peer({.type = 12, .index = 1, .cls = PFE_PEER_CLASS_RE});
  // Information is added only while a peer of the routing engine class is marked as delivering and
  // its recorded process is the running one; both fields are needed to make this thread count as
  // that delivery.
  re->peer_delivering = 1;
  re->peer_delivering_pid = curthread->td_proc->p_pid;
  struct triple {
    uint32_t kind, slot, value;
  };
  auto triples = [&](uint32_t i) {
    // EXPECT is used inside the lambda because a fatal ASSERT needs a function that returns void.
    std::vector<triple> out;
    const rts_msg_info *added = hdr->info[i];
    EXPECT_EQ(added->type, static_cast<uint32_t>(IF_IDX_INFO_TYPE));
    for (uint32_t k = 0; k < added->u.iftlv_type_id_idx_seq.triples_count; k++) {
      const auto &t = added->u.iftlv_type_id_idx_seq.triples[k];
      out.push_back({t.type, t.id, t.idx});
    }
    return out;
  };
  auto same = [](const std::vector<triple> &a, const std::vector<triple> &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
      if (a[i].kind != b[i].kind || a[i].slot != b[i].slot || a[i].value != b[i].value) return false;
    return true;
  };
  ASSERT_EQ(if_pfe_scheduled_dlci_info(l, &info), 0);
  ASSERT_EQ(hdr->info_count, 1u);
  // Channel 17 lies in group 1 of the scheduler (17 / 16), whose number is 3, so slot 0 carries 17
  // and slot 1 carries 3.
  EXPECT_TRUE(same(triples(0), {{4, 0, 17}, {4, 1, 3}}));
  ASSERT_EQ(if_pfe_ctlr_rep_info(ch, &info), 0);
  ASSERT_EQ(hdr->info_count, 2u);
  // A device is described by kind 8 with a single entry, the group number of its own channel 0,
  // here 2.
  EXPECT_TRUE(same(triples(1), {{8, 0, 2}}));
  l->ifl_channel = 5;  // a channel the scheduler does not hold: no group
  ASSERT_EQ(if_pfe_scheduled_dlci_info(l, &info), 0);
  ASSERT_EQ(hdr->info_count, 3u);
  // The missing group number 0xff is widened as a signed byte, -1, and so travels as 0xffffffff. A
  // reader that keeps the low byte gets 0xff back.
  EXPECT_TRUE(same(triples(2), {{4, 0, 5}, {4, 1, 0xffffffff}})) << "sign-extended";
  EXPECT_EQ(if_pfe_ctlr_rep_info(root, &info), 0);
  EXPECT_EQ(hdr->info_count, 3u) << "a controller has no channel of its own";
  re->peer_delivering = 0;
  rtsm_mbuf_free(list);
}

// ---- the device's own scheduled channel ----

using ctlr_dlci0 = ChanFixture;

TEST_F(ctlr_dlci0, TheOwnChannelsGroupIsFreedOnlyWhenEveryClientSawItsRelease) {
  channels(64, 16);
  ifd_t *root = device("ct3-1/0/0", 60, nullptr, kCtlr);
  ifd_t *ch = device("ct3-1/0/0:1", 61, root);
  ch->ifd_options = IFD_SCHED_PER_UNIT;
  ASSERT_EQ(if_pfe_alloc_ifc(ch, IFC_ALLOC_INDEXES, nullptr), 0);
  int chan = -1;
  ASSERT_EQ(if_pfe_scheduler_op(ch, PIC_IFD_OP_ADD_SCHED, 0, &chan), 0);
  EXPECT_EQ(chan, 0) << "channel 0 in group number 0";
  chanm::root_rec &r = chanm::pic.root;
  EXPECT_EQ(word(r.chanstr, 0), 0xffff);
  EXPECT_EQ(r.chans_in_use, 16);
  drain();

  EXPECT_EQ(if_pfe_scheduler_op(ch, PIC_IFD_OP_DEL_SCHED, 0, &chan), 0);
  // On a delete the output is not a channel number but the number of channels the scheduler held,
  // here just the device's own.
  EXPECT_EQ(chan, 1) << "the set bits the scheduler had";
  EXPECT_EQ(ch->ifc->ifc_sched, nullptr);
  EXPECT_EQ(r.chans_in_use, 0) << "the group's last unit gave its channels back";
  // Until the drain the root shows 16 taken channels and a count of 0, which keeps group number 0
  // from being handed out while clients may still refer to it.
  EXPECT_EQ(word(r.chanstr, 0), 0xffff) << "the number waits for the clients";
  drain();
  EXPECT_EQ(word(r.chanstr, 0), 0);
}

TEST_F(ctlr_dlci0, ASchedulerWithUnitsWaitsUnlessForced) {
  channels(64, 16);
  ifd_t *root = device("ct3-1/0/0", 60, nullptr, kCtlr);
  ifd_t *ch = device("ct3-1/0/0:1", 61, root);
  ch->ifd_options = IFD_SCHED_PER_UNIT;
  ASSERT_EQ(if_pfe_alloc_ifc(ch, IFC_ALLOC_INDEXES, nullptr), 0);
  int chan = -1;
  ASSERT_EQ(if_pfe_scheduler_op(ch, PIC_IFD_OP_ADD_SCHED, 0, &chan), 0);
  uint32_t unit = 0;
  // Channel 0 already belongs to the device, so the first unit receives channel 1 from the same
  // group.
  ASSERT_EQ(if_pfe_chan_op(ch, IFC_CHAN_ADD, &unit), 0);
  EXPECT_EQ(unit, 1u);
  mark_log();
  // A return of 1 means that the delete is put off, not that it failed. The count of 2 covers the
  // device's own channel and the unit's, and anything above the own channel makes the delete wait.
  EXPECT_EQ(if_pfe_scheduler_op(ch, PIC_IFD_OP_DEL_SCHED, 0, &chan), 1);
  EXPECT_EQ(chan, 2);
  EXPECT_NE(ch->ifc->ifc_sched, nullptr) << "nothing removed";
  EXPECT_TRUE(logged(LOG_NOTICE, "ct3-1/0/0:1: per-unit-scheduler change is waiting for all ifl to be deleted\n"));
  // The third argument forces the removal although the unit's channel is still held.
  EXPECT_EQ(if_pfe_scheduler_op(ch, PIC_IFD_OP_DEL_SCHED, 1, &chan), 0);
  EXPECT_EQ(ch->ifc->ifc_sched, nullptr);
}

// ---- requests ----

using ctlr_request = ChanFixture;

TEST_F(ctlr_request, InputInterfaceRequestIsQueuedWithItsRecord) {
  ifd_t *d = device("ct3-1/0/0", 60, nullptr, kCtlr);
  uint8_t record[IF_INPUT_IF_RECORD];
  // Every byte differs from its neighbours, so a shifted or shortened copy of the record fails the
  // comparison.
  for (size_t i = 0; i < sizeof record; i++) record[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(if_msg_input_if_ioctl_request(d, 9, record), 0);
  const struct if_input_if_req *req = nullptr;
  // The request is not returned to the caller but queued among the sub-records of the device's
  // replication record, so it is looked up there by its kind. The cast from the list node depends
  // on ii_subs being at the start of the request.
  auto *l = static_cast<rts_ifs_subs_list *>(
      rts_ifstate_methods_of(RTS_IFSTATE_IFD)->get_handle(d->ifd_ifstate, IFS_HANDLE_SUBS));
  for (struct rts_ifs_subs *n = l->first(); n != nullptr; n = rts_ifs_subs_list::next(n))
    if (n->kind == IF_SUBS_INPUT_IF) req = reinterpret_cast<const struct if_input_if_req *>(n);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->ii_fpc_slot, kSlot);
  EXPECT_EQ(req->ii_porttype, kPort);
  EXPECT_EQ(req->ii_ifd_index, 60);
  EXPECT_EQ(req->ii_code, 9);
  EXPECT_EQ(memcmp(req->ii_record, record, sizeof record), 0);
  // The owner link leads from the queued request back to the replication record of the device it
  // was made for.
  EXPECT_EQ(req->ii_subs.owner, d->ifd_ifstate);
}

}  // namespace
}  // namespace chant
