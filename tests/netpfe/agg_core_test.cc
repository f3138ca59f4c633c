// The bundle core: a bundle device and its unit going up and down with
// their members (minimum links and bandwidth, the hold timer on the
// virtual clock), the member tables of joining and leaving with the
// messages, next hops and log lines in their order, members waiting for
// their bundle unit, and output over a usable member.

#include <gtest/gtest.h>

#include "agg_fixture.h"
#include "peer_records.h"
#include "../support/engine_device.h"
#include "kernel_names.h"
#include "sys/malloc.h"
#include "netpfe/if_pfe_ttp.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

namespace tnpt {
// Returns a reference to one function-local static vector, so every caller in the process works on
// the same list. Nothing here empties it, so entries carry over from test to test until a caller
// clears them.
std::vector<std::pair<ifl_t *, uint32_t>> &agg_ifl_changes() {
  static std::vector<std::pair<ifl_t *, uint32_t>> seen;
  return seen;
}

namespace {

using strings = std::vector<std::string>;

class agg_core : public Agg {
 protected:
  // as<tag> with unit 0 and `n` joined 1 Gbit/s members ge-<tag>/0/i.0
  // (tag 0: indexes 40, 41 + i, units 400, 410 + i).
  void joined(int n, int tag = 0) {
    // With tag 1 the names and numbers come to as1 at index 60, its unit at 500, and ge-1/0/0 at
    // index 61 with unit index 510. The steps of 20 and 100 keep the bundles that a looping test
    // builds side by side from sharing an index.
    const std::string name = "as" + std::to_string(tag);
    b_ = bundle(name.c_str(), static_cast<uint16_t>(40 + 20 * tag));
    bu_ = bundle_unit(b_, 0, 400 + 100 * tag);
    // Only the fixture's own lists are emptied. A bundle built by an earlier call stays in place,
    // and b_, bu_, ports_ and members_ now describe the newest one.
    ports_.clear();
    members_.clear();
    for (int i = 0; i < n; i++) {
      ports_.push_back(port("ge-" + std::to_string(tag) + "/0/" + std::to_string(i),
                            static_cast<uint16_t>(41 + 20 * tag + i)));
      members_.push_back(member(ports_.back(), 0, 410 + 100 * tag + i, (name + ".0").c_str()));
      // A failed ASSERT in a helper returns from the helper alone. The calling test would carry on
      // with fewer members than it asked for.
      ASSERT_EQ(agg_link_op(members_.back(), 1, 0), 0);
    }
  }
  // Gives the unit index that joined() uses for the first member of the same tag, so "1" yields
  // 510.
  static uint32_t m_index(const std::string &tag) { return 410 + 100 * static_cast<uint32_t>(std::stoi(tag)); }
  ifd_t *b_ = nullptr;
  ifl_t *bu_ = nullptr;
  std::vector<ifd_t *> ports_;
  std::vector<ifl_t *> members_;
};

TEST_F(agg_core, AJoinRunsItsStepsInOrderAndTheBundleFollows) {
  joined(1);
  // A join sends the member message before it adds the child next hop. A leave runs the two in
  // reverse, as checked further down.
  EXPECT_EQ(hooks(), (strings{"if_msg_agg_add", "rt_pfe_nh_agg_add_ifl"}));
  // The device comes up first, then the link is reported as attached, then the unit comes up. The
  // unit's state depends on the device's, so this order matters as much as the texts.
  EXPECT_EQ(lines(), (strings{"4 bundle as0: bundle IFD state changed to UP\n",
                              "4 aggr_link_op: link ge-0/0/0.0 (lidx=0) attached to bundle as0.0\n",
                              "4 bundle as0.0: bundle IFL state changed to UP\n",
                              "4 ge-0/0/0.0 joins as0.0\n"}));
  EXPECT_TRUE(up(b_));
  EXPECT_TRUE(up(bu_));
  EXPECT_EQ(media(b_)->speed, kGig);
  EXPECT_EQ(bu_->ifl_bandwidth, kGig);
  // 0x41 combines 0x01, the state change, with 0x40, the bandwidth change. Other tests here see
  // each of the two bits alone.
  EXPECT_EQ(reported(bu_), 0x41u);
  EXPECT_EQ(ports_[0]->ifd_bundle, b_);
  EXPECT_EQ(ports_[0]->ifd_bundle_num, 0);
  EXPECT_EQ(members_[0]->ifl_iffs->iff_agg.bundle, bu_);
  EXPECT_EQ(agg_num_child_links(bu_), 1u);
  EXPECT_TRUE(agg_get_bnode_from_name("as0.0")->links[0].linked);

  // Clears what the join recorded, so that the checks below see the leave and nothing else.
  if_pfe_hook_ncalls = 0;
  kmem::log().clear();
  // Operation 3 takes a member out, as operation 1 puts it in.
  ASSERT_EQ(agg_link_op(members_[0], 3, 0), 0);
  EXPECT_EQ(hooks(), (strings{"rt_pfe_nh_agg_remove_ifl", "if_msg_agg_remove"}));
  EXPECT_EQ(lines(), (strings{"4 bundle as0: bundle IFD state changed to DOWN\n",
                              "4 aggr_link_op: link ge-0/0/0.0 (lidx=0) detached from bundle as0.0\n",
                              "4 bundle as0.0: bundle IFL state changed to DOWN\n", "4 ge-0/0/0.0 leaves as0.0\n"}));
  EXPECT_FALSE(up(b_));
  EXPECT_EQ(media(b_)->speed, 0u);
  EXPECT_EQ(ports_[0]->ifd_bundle, nullptr);
  // A separate "none" value is needed because 0 is a real bundle number, the one as0 gives its
  // members above.
  EXPECT_EQ(ports_[0]->ifd_bundle_num, AGG_BUNDLE_NUM_NONE);
  EXPECT_EQ(agg_num_child_links(bu_), 0u);
  EXPECT_FALSE(agg_get_bnode_from_name("as0.0")->links[0].linked);
}

// Minimum links 2 over two members; one member fails and, for some
// cases, comes back before the hold-down time has passed.
TEST_F(agg_core, HoldDownDelaysTheFallAndAReturnRearmsIt) {
  const struct {
    const char *what;
    uint32_t hold_down;
    int back_at;     // ms after the failure, -1: never
    int down_at;     // ms after the failure the bundle is seen down, -1: never within 1200
  } cases[] = {
      {"no hold-down", 0, -1, 0},
      {"hold-down 500", 500, -1, 500},
      {"back after 200", 500, 200, -1},
  };
  int tag = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    joined(2, tag);
    const std::string as = "bundle as" + std::to_string(tag++);
    // Both members are required, so losing one leaves 1 of 2 and the bundle has to fall.
    media(b_)->min_links = 2;
    media(b_)->down_hold = c.hold_down;
    kmem::log().clear();
    (void)reported(bu_);
    set_link(ports_[1], false);
    // Without a hold time the fall happens inside set_link, before the clock moves. That is
    // recorded as 0 ms, and the loop below does not run.
    int seen_down = up(b_) ? -1 : 0;
    bool unit_changed_while_held = false;
    // The limit lies well past both possible expiries: 500 ms after the failure, and 700 ms if a
    // full 500 ms is counted from the return at 200. The checks after the loop therefore find the
    // timer stopped.
    for (int ms = 1; ms <= 1200 && seen_down < 0; ms++) {
      tick_ms();
      if (ms == c.back_at) set_link(ports_[1], true);
      // While the hold runs the device still counts as up, so its unit must not drop ahead of it.
      // The flag keeps any such moment, even if the unit recovers later.
      if (rec(b_)->hold_running && !up(bu_)) unit_changed_while_held = true;
      if (!up(b_)) seen_down = ms;
    }
    EXPECT_EQ(seen_down, c.down_at);
    EXPECT_FALSE(unit_changed_while_held) << "the unit waits for the device's hold timer";
    if (c.down_at > 0) {
      // The log was emptied before the failure, so an exact match also shows that losing the link
      // wrote nothing until the timer ran out.
      EXPECT_EQ(lines(), (strings{"3 " + as + ": hold timer expired, going DOWN\n",
                                  "4 " + as + ": bundle IFD state changed to DOWN\n",
                                  "4 " + as + ".0: bundle IFL state changed to DOWN\n"}));
    }
    if (c.back_at > 0) {
      EXPECT_TRUE(up(b_));
      EXPECT_TRUE(up(bu_));
      EXPECT_FALSE(rec(b_)->hold_running) << "the re-armed timer expired";
      EXPECT_EQ(lines(), strings{}) << "an expiry that finds the bundle as it should be changes nothing";
    }
    EXPECT_EQ(up(bu_), up(b_));
    for (ifl_t *m : members_) (void)agg_link_op(m, 3, 0);
  }
}

TEST_F(agg_core, HoldUpDelaysTheRise) {
  // Starts without members so that the hold time is set before the first join, which is what would
  // bring the bundle up.
  joined(0);
  media(b_)->up_hold = 300;
  ifd_t *p = port("ge-0/0/0", 41);
  ASSERT_EQ(agg_link_op(member(p, 0, 410, "as0.0"), 1, 0), 0);
  EXPECT_FALSE(up(b_));
  EXPECT_TRUE(rec(b_)->hold_running);
  // Stops 1 ms short of the 300 ms hold. The single tick further down reaches it exactly, which
  // pins the expiry to that millisecond.
  tick_ms(299);
  EXPECT_FALSE(up(b_));
  EXPECT_FALSE(up(bu_));
  kmem::log().clear();
  tick_ms();
  EXPECT_TRUE(up(b_));
  EXPECT_TRUE(up(bu_)) << "the expiry walks the units";
  EXPECT_EQ(lines(), (strings{"3 bundle as0: hold timer expired, now UP\n",
                              "4 bundle as0: bundle IFD state changed to UP\n",
                              "4 bundle as0.0: bundle IFL state changed to UP\n"}));
}

TEST_F(agg_core, MinimumBandwidthEqualToTheSumIsMet) {
  // Two members of 1 Gbit/s sum to 2 * kGig. A minimum of exactly that passes, and one more bit
  // per second fails, so the comparison must accept equality.
  const struct {
    uint64_t min_bw;
    bool up;
  } cases[] = {{0, true}, {2 * kGig, true}, {2 * kGig + 1, false}};
  joined(2);
  for (const auto &c : cases) {
    media(b_)->min_bw = c.min_bw;
    // Writing the minimum does not evaluate anything, so the test asks for it. The device goes
    // first because the unit takes its state from it.
    agg_bundlestate_ifd_change(b_);
    (void)agg_bundlestate_ifl_change(nullptr, bu_);
    EXPECT_EQ(up(b_), c.up) << c.min_bw;
    EXPECT_EQ(up(bu_), c.up) << c.min_bw;
    // A bundle that is down shows speed 0, not the sum of the members it still has.
    EXPECT_EQ(media(b_)->speed, c.up ? 2 * kGig : 0) << c.min_bw;
    EXPECT_EQ(bu_->ifl_bandwidth, c.up ? 2 * kGig : 0) << c.min_bw;
  }
}

TEST_F(agg_core, SpeedFollowsTheCountedMembersWhileUp) {
  joined(2);
  (void)reported(bu_);
  // The new speed is only stored here; the call on the next line makes the bundle add up its
  // members again, 1 + 10 = 11 Gbit/s.
  media(ports_[1])->speed = 10 * kGig;
  agg_linkstate_ifd_change(ports_[1]);
  EXPECT_EQ(media(b_)->speed, 11 * kGig);
  EXPECT_EQ(bu_->ifl_bandwidth, 11 * kGig);
  EXPECT_EQ(reported(bu_), 0x40u) << "only the bandwidth changed";
  // Losing the 1 Gbit/s member leaves 10 Gbit/s. One remaining member is enough here, so the unit
  // stays up.
  set_link(ports_[0], false);
  EXPECT_EQ(media(b_)->speed, 10 * kGig);
  EXPECT_EQ(bu_->ifl_bandwidth, 10 * kGig);
  EXPECT_TRUE(up(bu_));
}

TEST_F(agg_core, TheLinkBeyondTheLimitIsRefused) {
  joined(8);
  ifd_t *p = port("ge-0/1/0", 60);
  ifl_t *m = member(p, 0, 600, "as0.0");
  kmem::log().clear();
  if_pfe_hook_ncalls = 0;
  // EINVAL is 22, the number the log text below carries next to its strerror wording.
  EXPECT_EQ(agg_link_op(m, 1, 0), EINVAL);
  EXPECT_TRUE(logged("bundle as0.0: can't have more than 8 links\n"));
  EXPECT_TRUE(logged("ge-0/1/0.0: error 22 <" + std::string(strerror(EINVAL)) + "> adding link to as0.0\n"));
  EXPECT_EQ(hooks(), strings{}) << "nothing reached the engines";
  EXPECT_EQ(p->ifd_bundle, nullptr);
  EXPECT_EQ(bu_->ifl_agg.count, 8);
  // The eight joined links take entries 0 to 7, so index 8 is where a ninth would be. It must not
  // be marked as linked after the refusal.
  EXPECT_FALSE(agg_get_bnode_from_name("as0.0")->links[8].linked);
}

TEST_F(agg_core, ASpeedMismatchFlagsTheMembersFamiliesUntilAJoinSucceeds) {
  joined(0);
  const uint64_t ten = 10 * kGig;
  // The first eight bytes of the config are read as the speed each member must have, a 64-bit
  // value in host byte order. memcpy writes them without relying on the buffer's type or
  // alignment.
  memcpy(rec(b_)->config, &ten, sizeof ten);
  ifd_t *p = port("ge-0/0/0", 41, kGig);
  ifl_t *m = member(p, 0, 410, "as0.0");
  // A second family on the same unit shows that the mismatch flag is set and cleared on each
  // family, not just on the first one.
  iff_t *other = h_->family(m, 50);
  kmem::log().clear();
  EXPECT_EQ(agg_link_op(m, 1, 0), ENXIO);
  EXPECT_EQ(lines(), strings{"2 bundle as0.0: link ge-0/0/0 not added due to speed mismatch\n"})
      << "ENXIO is returned without the join's error line";
  EXPECT_TRUE(m->ifl_iffs->iff_flags & AGG_LINK_SPEED_MISMATCH);
  EXPECT_TRUE(other->iff_flags & AGG_LINK_SPEED_MISMATCH);
  EXPECT_EQ(bu_->ifl_agg.count, 0);
  // Once the port's speed equals the configured one, the same join succeeds, and that success
  // clears the flags.
  media(p)->speed = ten;
  EXPECT_EQ(agg_link_op(m, 1, 0), 0);
  EXPECT_FALSE(m->ifl_iffs->iff_flags & AGG_LINK_SPEED_MISMATCH);
  EXPECT_FALSE(other->iff_flags & AGG_LINK_SPEED_MISMATCH);
  EXPECT_EQ(bu_->ifl_agg.count, 1);
}

TEST_F(agg_core, TwoUnitsOfOneDeviceShareItsEntry) {
  joined(0);
  ifd_t *p = port("ge-0/0/0", 41);
  // Two units on one port: the device's table counts references to the port, while the unit's
  // table gives each unit a slot of its own, here 0 and 1.
  ifl_t *u0 = member(p, 0, 410, "as0.0"), *u1 = member(p, 1, 411, "as0.0");
  ASSERT_EQ(agg_link_op(u0, 1, 0), 0);
  ASSERT_EQ(agg_link_op(u1, 1, 0), 0);
  EXPECT_EQ(rec(b_)->members[0].ifd, p);
  EXPECT_EQ(rec(b_)->members[0].refs, 2u);
  EXPECT_EQ(rec(b_)->members[1].ifd, nullptr);
  EXPECT_EQ(bu_->ifl_agg.count, 2);
  EXPECT_EQ(agg_num_child_links(bu_), 1u) << "one member device";
  EXPECT_EQ(u1->ifl_iffs->iff_agg.slot, 1);
  // The port stays attached while another of its units is still joined. Its entry and its bundle
  // pointer go only when the count drops from 1 to 0.
  ASSERT_EQ(agg_link_op(u0, 3, 0), 0);
  EXPECT_EQ(rec(b_)->members[0].refs, 1u);
  EXPECT_EQ(p->ifd_bundle, b_);
  ASSERT_EQ(agg_link_op(u1, 3, 0), 0);
  EXPECT_EQ(rec(b_)->members[0].ifd, nullptr);
  EXPECT_EQ(p->ifd_bundle, nullptr);
}

TEST_F(agg_core, AJoinWaitsForItsBundleUnit) {
  b_ = bundle("as0", 40);
  ifd_t *p = port("ge-0/0/0", 41);
  ifl_t *m = member(p, 0, 410, "as0.1");
  // The join returns 0 although as0.1 does not exist yet. The request is only remembered, so the
  // port is not attached and no hook runs.
  EXPECT_EQ(agg_link_op(m, 1, 0), 0);
  EXPECT_EQ(p->ifd_bundle, nullptr);
  EXPECT_EQ(hooks(), strings{});
  ASSERT_NE(agg_get_bnode_from_name("as0.1"), nullptr) << "the link waits in the tree";
  ifl_t *u1 = bundle_unit(b_, 1, 401);
  // Creating the unit does not join the waiting link by itself; this call with operation 1 does.
  // With operation 3 it takes the links out again but leaves them in the tree.
  agg_bundle_assoc_links(b_, u1, 1);
  EXPECT_EQ(u1->ifl_agg.members[0], m);
  EXPECT_EQ(p->ifd_bundle, b_);
  EXPECT_TRUE(up(u1));
  EXPECT_TRUE(logged("ge-0/0/0.0 joins as0.1\n"));
  agg_bundle_assoc_links(b_, u1, 1);
  EXPECT_EQ(u1->ifl_agg.count, 1) << "a joined link is not joined twice";
  agg_bundle_assoc_links(b_, u1, 3);
  EXPECT_EQ(u1->ifl_agg.count, 0);
  EXPECT_EQ(m->ifl_iffs->iff_agg.bundle, nullptr);
  EXPECT_FALSE(agg_get_bnode_from_name("as0.1")->links[0].linked) << "waiting again";
}

// What each failing step leaves: the tables, and what the engines heard.
TEST_F(agg_core, FailedStepsUndoTheJoinOrKeepTheMember) {
  // Each row injects one error and gives the hooks expected up to the point of failure. A failed
  // join must leave no member, whereas a failed leave keeps the member in the tables.
  const struct {
    const char *what;
    int msg_error, nh_error;
    int op;
    int error;
    bool member_after;
    strings hooks;
  } cases[] = {
      {"add message fails", ENOBUFS, 0, 1, ENOBUFS, false, {"if_msg_agg_add"}},
      {"child next hop fails", 0, ENOMEM, 1, ENOMEM, false, {"if_msg_agg_add", "rt_pfe_nh_agg_add_ifl"}},
      {"remove message fails", ENOBUFS, 0, 3, ENOBUFS, true, {"rt_pfe_nh_agg_remove_ifl", "if_msg_agg_remove"}},
  };
  int tag = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    joined(c.op == 3 ? 1 : 0, tag);
    const std::string t = std::to_string(tag++);
    // A join needs a fresh port, numbered as joined() would number it: with one bundle built the
    // index is 20 + 21 = 41, with two it is 61. For a leave the member that joined() made is used.
    ifl_t *m = c.op == 3 ? members_[0] : member(port("ge-" + t + "/0/0", static_cast<uint16_t>(bundles_.size() * 20 + 21)),
                                                0, m_index(t), ("as" + t + ".0").c_str());
    // The errors are injected only after joined(), whose own join has to succeed.
    agg_msg_result = c.msg_error;
    agg_nh_result = c.nh_error;
    if_pfe_hook_ncalls = 0;
    kmem::log().clear();
    EXPECT_EQ(agg_link_op(m, c.op, 0), c.error);
    EXPECT_EQ(hooks(), c.hooks);
    EXPECT_EQ(bu_->ifl_agg.count, c.member_after ? 1 : 0);
    EXPECT_EQ(m->ifl_iffs->iff_agg.bundle, c.member_after ? bu_ : nullptr);
    EXPECT_EQ(m->ifl_dev->ifd_bundle, c.member_after ? b_ : nullptr);
    if (c.msg_error != 0)
      EXPECT_TRUE(logged("bundle as" + t + ".0: link[iflidx = " + std::to_string(m->ifl_index) + "] " +
                         (c.op == 1 ? "Add" : "Delete") + " PFE message failed\n"));
    if (c.nh_error != 0)
      EXPECT_TRUE(logged("bundle as" + t + ".0: link ge-" + t +
                         "/0/0 not added due to child NH addition failure (error=12)\n"));
    // The injected errors must be gone before the leave below, which would otherwise fail in the
    // same way again.
    agg_msg_result = agg_nh_result = 0;
    if (c.member_after) ASSERT_EQ(agg_link_op(m, 3, 0), 0);
  }
}

TEST_F(agg_core, AnUnusableUnitOrOpIsRefused) {
  joined(1);
  ifl_t *bare = h_->unit(port("ge-0/0/9", 49), 0, 490);
  // Membership is kept in the unit's first family, so a unit without one has nowhere to record it.
  EXPECT_EQ(agg_link_op(bare, 1, 0), ENXIO) << "a unit without a family";
  EXPECT_EQ(aggr_link_op(members_[0], 1), EINVAL) << "joined already";
  EXPECT_TRUE(logged("Bundle as0.0 is linked to link ge-0/0/0.0"));
  // Operation 2 is neither join nor leave. The two functions refuse it with different errors,
  // EOPNOTSUPP here and EINVAL from the message function.
  EXPECT_EQ(aggr_link_op(members_[0], 2), EOPNOTSUPP);
  EXPECT_EQ(if_pfe_agg_msg(bu_, 2, members_[0]), EINVAL);
}

TEST_F(agg_core, MemberDeviceStateReachesTheNextHops) {
  joined(2);
  if_pfe_hook_ncalls = 0;
  set_link(ports_[0], false);
  // A failed link loses its child next hop but stays a member, which is why no if_msg_agg_remove
  // appears. The return mirrors this with an add.
  EXPECT_EQ(hooks(), (strings{"rt_pfe_nh_agg_remove_ifl", "rt_pfe_nh_agg_report_membership_change"}));
  if_pfe_hook_ncalls = 0;
  set_link(ports_[0], true);
  EXPECT_EQ(hooks(), (strings{"rt_pfe_nh_agg_add_ifl", "rt_pfe_nh_agg_report_membership_change"}));
  EXPECT_EQ(members_[0]->ifl_bandwidth, kGig);
}

TEST_F(agg_core, AFixedBandwidthKindRecordsOnlyItsState) {
  b_ = bundle("rlsq7", 40, AGG_LINKTYPE_RLSQ, &kFixedBandwidthOps);
  bu_ = bundle_unit(b_, 0, 400);
  // An arbitrary non-zero bandwidth that has to survive both the join and the leave. The generic
  // kind would overwrite it with the sum of its members, then with 0.
  bu_->ifl_bandwidth = 1544000;
  ifd_t *p = port("ge-0/0/0", 41);
  ifl_t *m = member(p, 0, 410, "rlsq7.0");
  (void)reported(bu_);
  ASSERT_EQ(agg_link_op(m, 1, 0), 0);
  EXPECT_TRUE(up(bu_));
  EXPECT_EQ(bu_->ifl_bandwidth, 1544000u);
  // Only the state bit is reported. A generic bundle reports 0x41 for the same join, because its
  // bandwidth changes as well.
  EXPECT_EQ(reported(bu_), 0x01u);
  EXPECT_EQ(p->ifd_bundle_num, 7) << "the kind's own number text";
  ASSERT_EQ(agg_link_op(m, 3, 0), 0);
  EXPECT_FALSE(up(bu_));
  EXPECT_EQ(bu_->ifl_bandwidth, 1544000u);
  EXPECT_EQ(reported(bu_), 0x01u);
}

TEST_F(agg_core, OutputTakesTheFirstUsableMember) {
  joined(2);
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  const uint8_t frame[60] = {};
  ASSERT_EQ(m_append(m, sizeof frame, frame), 1);
  // With this bit set neither port is usable, so output finds no member and returns ENETDOWN.
  for (ifd_t *p : ports_) p->ifd_status |= 0x1;
  EXPECT_EQ(if_pfe_agg_ttp_output(b_, m), ENETDOWN);
  EXPECT_EQ(agg_get_an_up_link(b_), nullptr);
  ports_[1]->ifd_status &= ~0x1u;
  EXPECT_EQ(agg_get_an_up_link(b_), ports_[1]);
  // The port is usable again, but its unit is marked instead. Both levels have to be clear before
  // a member is chosen.
  members_[1]->ifl_status |= 0x8;
  EXPECT_EQ(agg_get_an_up_link(b_), nullptr) << "its first unit is not usable";
  members_[1]->ifl_status &= ~0x8u;

  // An engine to carry the frame.
  (void)engine_device::record(ports_[1], 0);
  ASSERT_NE(peer_records::engine(2, 0, kPeer), nullptr);
  // qrv_cap_p points to state shared beyond this test, so the whole structure is copied here and
  // put back after the checks.
  const auto caps = *qrv_cap_p;
  qrv_cap_p->master_copy = qrv_cap_p->peer_master = 1;
  qrv_cap_p->not_lcc_master = 1;
  // A new frame is built because the first was handed to the failed output call; the test neither
  // reuses nor frees it.
  m = m_gethead(M_NOWAIT, MT_DATA);
  ASSERT_EQ(m_append(m, sizeof frame, frame), 1);
  EXPECT_EQ(if_pfe_agg_ttp_output(b_, m), 0);
  // The counters go by member slot. The frame left through member 1, so slot 1 shows 1 packet of
  // 60 bytes, slot 0 stays at 0, and the total matches slot 1.
  EXPECT_EQ(bu_->ifl_agg.local_out[1].packets, 1u);
  EXPECT_EQ(bu_->ifl_agg.local_out[1].bytes, 60u);
  EXPECT_EQ(bu_->ifl_agg.local_out[0].packets, 0u);
  EXPECT_EQ(bu_->ifl_agg.local_total.bytes, 60u);
  *qrv_cap_p = caps;
  engine_device::release(ports_[1]);
  peer_records::reset();
}

TEST_F(agg_core, DeletingTheBundleCancelsItsTimer) {
  joined(1);
  media(b_)->down_hold = 500;
  set_link(ports_[0], false);
  ASSERT_TRUE(rec(b_)->hold_running);
  // A refused delete must leave everything as it was, including the running timer.
  EXPECT_EQ(agg_ifdconfig_delete(b_), EBUSY) << "its unit is still there";
  EXPECT_TRUE(rec(b_)->hold_running);
  // A device of its own, as the drivers allocate it, whose timer runs.
  auto *a = static_cast<struct agg_ifd *>(kern_malloc(sizeof(struct agg_ifd), M_IFDEVICE, M_WAITOK | M_ZERO));
  strcpy(a->ifd.ifd_name, "as9");
  a->ifd.ifd_index = 99;
  a->ifd.ifd_porttype = 30;
  a->ifd.ifd_agg_ops = &kGenericOps;
  // One link is required and there is none, so the evaluation below wants the device down. The 500
  // ms hold turns that into a running timer, which is the state the delete has to deal with.
  media(&a->ifd)->min_links = 1;
  media(&a->ifd)->down_hold = 500;
  (void)ift_insert(&ifdevtable, &a->ifd, 99);
  ifd_add(&a->ifd);
  agg_bundlestate_ifd_change(&a->ifd);
  ASSERT_TRUE(a->hold_running) << "up without members: the fall waits";
  EXPECT_EQ(agg_ifdconfig_delete(&a->ifd), 0);
  EXPECT_EQ(ifd_find("as9", 3), nullptr);
  // 600 ms passes the point at which the 500 ms timer would have fired.
  tick_ms(600);  // the sanitizer sees any expiry on the freed record
}

TEST_F(agg_core, AnAddMessageWithoutAMemberSendsNothingEvenWhenTraced) {
  joined(0);
  struct if_pfe_ifd_context ctx = {};
  ctx.opts.trace_flags = IF_PFE_TRACE_DEBUG;
  b_->ifd_pfe = &ctx;
  // The __real_ name reaches the function itself past the linker's wrapping, not the recording
  // hook. With tracing on and a null member, it must return 0 without reading the member.
  EXPECT_EQ(__real_if_msg_agg_add(bu_, nullptr, nullptr), 0);
  // The context lives on this test's stack, while the bundle outlasts the test body. The pointer
  // is cleared so that the fixture's teardown does not find it dangling.
  b_->ifd_pfe = nullptr;
}

}  // namespace
}  // namespace tnpt
