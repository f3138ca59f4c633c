// FRF.16 link units and bundle devices on hand-made devices whose hooks
// are recorded: unit and family requests, joining, the control-frame queue
// and its software interrupt, magic numbers, the minimum-links rule, the
// peer bundle id, differential delay and the LMI's FRF.16 header.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../mbuf/mbuf_zones.h"
#include "ifnet_fixture.h"
#include "kmem_hooks.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_dsc.h"
#include "net/if_mfr_bl.h"
#include "net/if_mfr_mb.h"
#include "net/if_mlsubr.h"
#include "net/if_ppp.h"
#include "net/if_queue.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "vm/kmem_test_util.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"

extern std::vector<std::vector<uint8_t>> fr_frames;  // multilink_test.cc's frame-relay input
extern struct timeval mfr_clock;  // what the wrapped clocks of mfr_lip_test.cc read
extern bool lip_backup;           // the backup engine of mfr_lip_test.cc
bool mn_peer_update = false;      // the process builds an update for the backup engine
// Calls to peer_re_process are redirected here by the linker's --wrap naming rule, so flipping
// mn_peer_update switches the magic-number update on and off within one test.
extern "C" int __wrap_peer_re_process(void) { return mn_peer_update ? 1 : 0; }

namespace {

// Shared record of hook calls in the order they were made. As the tests below show, joining adds
// "link 8 <slot>", leaving "link 9", link up "link 10" and link down "link 11", while raising and
// lowering the bundle add "bundle 3" and "bundle 4". Tests clear it before a step whose exact
// calls they compare.
std::vector<std::string> hooks;
// Errno the hooks return for a bundle-up and for a link add; other operations succeed whatever
// these hold. The call is recorded before the result is chosen, so a refused operation still shows
// up in hooks.
int refuse_bundle_op = 0, refuse_link_op = 0;

int bundle_op(ifl_t *, int op) {
  hooks.push_back("bundle " + std::to_string(op));
  return op == MFR_BOP_UP ? refuse_bundle_op : 0;
}
int link_op(ifl_t *, int op, int slot) {
  hooks.push_back("link " + std::to_string(op) + " " + std::to_string(slot));
  return op == MFR_LOP_ADD ? refuse_link_op : 0;
}

// Substring search over all the lines logged since the last clear. The log is not emptied between
// the steps of a test, so a match may stem from an earlier step, and a negative check covers
// everything logged so far in that test.
bool logged(const std::string &text) {
  for (const auto &[pri, line] : kmem::log())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace

namespace {

// Each test gets a ready bundle device ls-0/0/0 with unit 0 and recording hooks, starting hard
// down and at clock 1000. Links come from link(), which also lists them for TearDown. A test that
// makes link units by another path has to add them to links or release them itself.
class mfr_bundle : public ::testing::Test {
 protected:
  void SetUp() override {
    mbuf_zones_start();
    kmem::log().clear();
    hooks.clear();
    fr_frames.clear();
    refuse_bundle_op = refuse_link_op = 0;
    ml_debug_flags = 0;
    mfr_clock = {1000, 0};
    bdev = h.device("ls-0/0/0", 40);
    bdev->ifd_ml_devflags = MFR_IFD_READY;
    // Starting hard down lets a test see the bundle being raised when enough links come up.
    bdev->ifd_status = IFF_HARDDOWN;
    b = mfr_mb_dev_of(bdev);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use b without
    // checking it again.
    ASSERT_NE(b, nullptr);
    b->hooks.bundle_op = bundle_op;
    b->hooks.link_op = link_op;
    bunit = h.unit(bdev, 0, 400);
  }
  void TearDown() override {
    // Links are released while the bundle device still exists, since they may still be joined to
    // it; the magic-number state, which outlives a single test, is reset last.
    for (ifl_t *u : links) mfr_bl_link_release(u);
    mfr_mb_dev_release(bdev);
    mfr_bl_mn_reset();
  }
  // A link device of its own with unit 0 naming the bundle.
  ifl_t *link(int i) {
    ifd_t *d = h.device("se-0/0/" + std::to_string(i), static_cast<uint16_t>(41 + i));
    d->ifd_media.ifd_link = ML_IFML_MFR;
    // The figure behind the speed check: two such links up give the bundle a speed of 2000.
    d->ifd_media.ifm_words[0] = 1000;
    ifl_t *u = h.unit(d, 0, static_cast<uint32_t>(410 + i));
    struct mfr_bl_link *l = mfr_bl_link_of(u);
    l->bundle_name = kRecord;
    links.push_back(u);
    return u;
  }
  // An ASSERT in a helper returns from the helper alone, so a failure here is reported while the
  // calling test runs on.
  void up(ifl_t *u) { ASSERT_EQ(mfr_bl_linkstate_op(u, ML_LINK_UP), 0); }
  void down(ifl_t *u) { ASSERT_EQ(mfr_bl_linkstate_op(u, ML_LINK_DOWN), 0); }

  // The bundle name padded to a 17-octet record. UnitAndFamilyRequests copies all of it behind the
  // 12 leading octets of the family address, so its size has to match the address length of 17
  // given there.
  static constexpr char kRecord[ML_NAMEREC_LEN] = {'l', 's', '-', '0', '/', '0', '/', '0', 0, 0, 0, 0, 0, 0, 0, 8, 0};
  iftest::hierarchy h;
  ifd_t *bdev = nullptr;
  ifl_t *bunit = nullptr;
  struct mfr_mb_dev *b = nullptr;
  std::vector<ifl_t *> links;
};

TEST_F(mfr_bundle, LinksTakeTheLowestFreeSlotUpToEight) {
  for (int i = 0; i < 8; i++) {
    ifl_t *u = link(i);
    ASSERT_EQ(mfr_bl_link_op(u, 1), 0);
    EXPECT_EQ(u->ifl_mfr->slot, i);
    EXPECT_NE(u->ifl_mfr->bl_lflags & MFR_BL_JOINED, 0);
  }
  EXPECT_EQ(hooks.back(), "link 8 7");
  ifl_t *ninth = link(8);
  // The bundle's own entry point is called here, not the link's, so the check is on how the bundle
  // treats a unit it has no slot for.
  EXPECT_EQ(mfr_mb_link_op(bdev, ninth, 1), EMLINK);
  EXPECT_TRUE(logged("Bundle ls-0/0/0 is full at add bl se-0/0/8 ifl 418 \n"));
  hooks.clear();
  EXPECT_EQ(mfr_mb_link_op(bdev, links[2], 1), 0);
  EXPECT_TRUE(logged("has bundle link se-0/0/2 ifl 412 already"));
  EXPECT_EQ(hooks, std::vector<std::string>{"link 8 2"}) << "re-adding still tells the engine";
  // Leaving frees the slot, which the next link takes.
  ASSERT_EQ(mfr_bl_link_op(links[3], 3), 0);
  EXPECT_EQ(links[3]->ifl_mfr->bl_lflags & MFR_BL_JOINED, 0);
  ASSERT_EQ(mfr_mb_link_op(bdev, ninth, 1), 0);
  EXPECT_EQ(ninth->ifl_mfr->slot, 3);
  // A refused add frees the record again; an engine's EALREADY still joins.
  ASSERT_EQ(mfr_bl_link_op(links[4], 3), 0);
  // Slot 4 was freed just above, so the add finds room and fails in the engine hook alone. The
  // record taken for it must be given back, or the lookup below would still find the unit.
  refuse_link_op = EIO;
  EXPECT_EQ(mfr_mb_link_op(bdev, links[4], 1), EIO);
  int slot;
  EXPECT_EQ(mfr_mb_get_lindex(bdev, links[4]->ifl_index, &slot), -1);
  // EALREADY is passed up to the caller, yet the link counts as joined, so a non-zero result does
  // not by itself mean that the join failed.
  refuse_link_op = EALREADY;
  EXPECT_EQ(mfr_bl_link_op(links[4], 1), EALREADY);
  EXPECT_NE(links[4]->ifl_mfr->bl_lflags & MFR_BL_JOINED, 0);
}

TEST_F(mfr_bundle, TheMinimumOfLinksRaisesAndLowersTheBundle) {
  ifl_t *a = link(0), *c = link(1);
  for (ifl_t *u : {a, c}) ASSERT_EQ(mfr_bl_link_op(u, 1), 0);
  // After the device come the minimum of links, the red threshold and the flag bits; the checks on
  // min_links and red in the next test show that order.
  ASSERT_EQ(mfr_mb_ifdconfig_change(bdev, 2, 8, 0), 0);
  hooks.clear();
  up(a);
  EXPECT_NE(bdev->ifd_status & IFF_HARDDOWN, 0u) << "one of two is not enough";
  EXPECT_EQ(hooks, std::vector<std::string>{"link 10 0"});
  up(c);
  EXPECT_EQ(bdev->ifd_status & IFF_HARDDOWN, 0u);
  EXPECT_EQ(hooks.back(), "bundle 3");
  EXPECT_EQ(pseudo_ifd_speed(bdev), 2000u) << "the bundle speed is the sum of its links up";
  hooks.clear();
  down(a);
  EXPECT_NE(bdev->ifd_status & IFF_HARDDOWN, 0u);
  // Order matters here: the engine hears of the link going down before the bundle that falls below
  // its minimum.
  EXPECT_EQ(hooks, (std::vector<std::string>{"link 11 0", "bundle 4"}));
  EXPECT_TRUE(logged("ls-0/0/0: mfr bundle down\n"));
  // Minimum 8 means all configured links: three links, all up.
  ifl_t *d = link(2);
  ASSERT_EQ(mfr_bl_link_op(d, 1), 0);
  ASSERT_EQ(mfr_mb_ifdconfig_change(bdev, 8, 8, 0), 0);
  // Link c is still up from the first half, so this makes two up of three configured, one short.
  up(a);
  EXPECT_NE(bdev->ifd_status & IFF_HARDDOWN, 0u);
  up(d);
  EXPECT_EQ(bdev->ifd_status & IFF_HARDDOWN, 0u) << "three of three configured";
  // A refused bundle-up leaves the bundle hard down.
  down(d);
  refuse_bundle_op = EIO;
  // The link-up itself goes through and the bundle-up it triggers is refused. The error comes back
  // through the link call, which must undo MFR_BL_UP so that link and bundle agree that nothing
  // came up.
  EXPECT_EQ(mfr_bl_linkstate_op(d, ML_LINK_UP), EIO);
  EXPECT_EQ(d->ifl_mfr->bl_lflags & MFR_BL_UP, 0) << "the link's flag is restored";
  EXPECT_NE(bdev->ifd_status & IFF_HARDDOWN, 0u);
  EXPECT_TRUE(logged("ls-0/0/0: bundle-up message failed\n"));
}

TEST_F(mfr_bundle, AConfiguredAdminDownTakesTheDeviceAndItsUnitsDownAndClearingItLeavesTheFlag) {
  ifl_t *a = link(0);
  ASSERT_EQ(mfr_bl_link_op(a, 1), 0);
  ASSERT_EQ(mfr_mb_ifdconfig_change(bdev, 1, 8, 0x2), 0);
  // The mask 0x6 covers both flag bits, so this also proves that 0x4 stayed clear.
  EXPECT_EQ(bdev->ifd_status & 0x6, 0x2u);
  EXPECT_NE(bunit->ifl_status & 0x2, 0u) << "and set on the units";
  EXPECT_TRUE(logged("mfr_mb_down_child ls-0/0/0: (flags were 0x"));
  ASSERT_EQ(mfr_mb_ifdconfig_change(bdev, 1, 8, 0), 0);
  EXPECT_EQ(bdev->ifd_status & 0x2, 0x2u) << "0x2 is left for the device layer to clear";
  // Flag 0x4 follows the request; while it is set a down changes nothing.
  bdev->ifd_status &= ~0x2u;
  bunit->ifl_status &= ~0x2u;
  ASSERT_EQ(mfr_mb_ifdconfig_change(bdev, 1, 8, 0x4 | 0x2), 0);
  EXPECT_EQ(bdev->ifd_status & 0x6, 0x4u);
  EXPECT_EQ(bunit->ifl_status & 0x2, 0u);
  // A changed red threshold and the minimum are kept.
  ASSERT_EQ(mfr_mb_ifdconfig_change(bdev, 1, 12, 0), 0);
  // Unlike 0x2, flag 0x4 is cleared by a request that leaves it out.
  EXPECT_EQ(bdev->ifd_status & 0x4, 0u);
  EXPECT_EQ(b->red, 12);
  EXPECT_EQ(b->min_links, 1);
}

std::vector<ifl_t *> mb_unit_states;  // the first units the unit-state hook was given
int mb_unit_state(ifd_t *, ifl_t *first) {
  mb_unit_states.push_back(first);
  return 0;
}

TEST_F(mfr_bundle, DeletingTheDeviceReleasesMembersOnPairDevicesAndLmiStatesReachTheHooks) {
  ifl_t *a = link(0), *c = link(1);
  for (ifl_t *u : {a, c}) ASSERT_EQ(mfr_bl_link_op(u, 1), 0);
  // Only a's device is marked as a pair device, so c is the control that shows the class decides
  // who leaves.
  a->ifl_dev->ifd_media.ifm_class = MFR_CLASS_PAIR;
  hooks.clear();
  ASSERT_EQ(mfr_mb_ifdconfig_delete(bdev), 0);
  // mfr_mb_get_lindex returns 0 and stores the slot when the unit is a member, and -1 when it is
  // not.
  int slot = -1;
  EXPECT_EQ(mfr_mb_get_lindex(bdev, a->ifl_index, &slot), -1) << "a member on a pair device leaves";
  EXPECT_EQ(mfr_mb_get_lindex(bdev, c->ifl_index, &slot), 0);
  EXPECT_EQ(slot, 1) << "the other stays";
  ASSERT_FALSE(hooks.empty());
  // The member's leave reaches the engine before the deletion of the bundle itself.
  EXPECT_EQ(hooks.front(), "link 9 0");
  EXPECT_EQ(hooks.back(), "bundle 2");
  // The frame-relay LMI's states: 0 names the first unit, 8 is nothing,
  // any other takes the bundle down on the engine.
  b->hooks.unit_state = mb_unit_state;
  mb_unit_states.clear();
  struct {
    int state;
    std::vector<std::string> hooks;
    size_t mb_unit_states;
  } const cases[] = {{0, {}, 1}, {8, {}, 0}, {2, {"bundle 4"}, 0}};
  for (const auto &t : cases) {
    SCOPED_TRACE(t.state);
    hooks.clear();
    mb_unit_states.clear();
    mfr_mb_bundle_state_op(bdev, t.state);
    EXPECT_EQ(hooks, t.hooks);
    // Fatal on purpose: the next line reads element 0, which exists only if the count matched.
    ASSERT_EQ(mb_unit_states.size(), t.mb_unit_states);
    if (t.mb_unit_states != 0) EXPECT_EQ(mb_unit_states[0], bunit);
  }
  // Frames handed to the bundle device itself are unexpected.
  const uint8_t f[] = {1, 2, 3};
  EXPECT_EQ(mfr_mb_input(bdev, m_devget(f, sizeof f, 0, 0, nullptr)), 0);
  EXPECT_TRUE(logged("ls-0/0/0: mfr bundle: received unexpected mfr packet \n"));
}

TEST_F(mfr_bundle, ALinksUnitAndFamilyInformationNameItsSlot) {
  ifl_t *u0 = link(0), *u1 = link(1);
  ASSERT_EQ(mfr_bl_link_op(u0, 1), 0);
  ASSERT_EQ(mfr_bl_link_op(u1, 1), 0);
  uint8_t buf[64] = {};
  struct ifd_devinfo_buf info = {buf, 0, IFINFO_TLVS};
  // Writing starts at offset 8. Four octets precede the 12-octet object, so the object lies at buf
  // + 12 and the result of 16 counts just what was added, not the 8 before it. mfr_bl_get_mn_info,
  // tested further down, includes its starting offset in the result.
  EXPECT_EQ(ml_iflinfo(1, u1, &info, 8, 0), 16);
  struct if_idx_obj o;
  memcpy(&o, buf + 12, sizeof o);
  EXPECT_EQ(o.io_slot, 19u);
  EXPECT_EQ(o.io_value, 1u) << "the second link's slot";
  iff_t *f = h.family(u1, 49);
  struct if_idx_obj objs[22] = {};
  // The family form fills an array in place of a buffer, and the object goes to the element whose
  // index equals its io_slot, 8.
  EXPECT_EQ(ml_iffinfo(f, nullptr, objs), 0);
  EXPECT_EQ(objs[8].io_slot, 8u);
  EXPECT_EQ(objs[8].io_value, 1u);
  // A link out of its bundle names nothing.
  ifl_t *u2 = link(2);
  // With nothing to report no buffer is needed, hence the null pointer.
  EXPECT_EQ(ml_iflinfo(1, u2, nullptr, 0, 0), 0);
  EXPECT_EQ(ml_iflinfo(3, u1, nullptr, 0, 0), 0) << "kind 3 asks for nothing";
}

TEST_F(mfr_bundle, ThePeerBundleIdIsLearntWhileALinkIsUp) {
  ifl_t *a = link(0);
  ASSERT_EQ(mfr_bl_link_op(a, 1), 0);
  char bid[MFRLIP_ID_LEN] = "peer-1";
  EXPECT_EQ(mfr_mb_check_bid(bdev, bid), 1);
  up(a);
  char other[MFRLIP_ID_LEN] = "peer-2";
  // mfr_mb_check_bid returns 1 to accept an id and 0 to refuse it, and on refusal it overwrites
  // the caller's buffer with the id it expected. A caller that wants to try its id again has to
  // write it anew, as the strcpy further down does.
  EXPECT_EQ(mfr_mb_check_bid(bdev, other), 0);
  EXPECT_STREQ(other, "peer-1") << "the refusal names the id expected";
  down(a);
  // The refusal above left "peer-1" in other, so that is the id presented here, and the one the
  // refusal of "peer-3" names below.
  EXPECT_EQ(mfr_mb_check_bid(bdev, other), 1) << "learnt anew once no link is up";
  // The same on a bundle that one link up does not raise.
  ASSERT_EQ(mfr_mb_ifdconfig_change(bdev, 2, 8, 0), 0);
  // With a minimum of two this link leaves the bundle hard down, which shows that the id is held
  // by a link being up and not by the state of the bundle.
  up(a);
  ASSERT_NE(bdev->ifd_status & IFF_HARDDOWN, 0u);
  char third[MFRLIP_ID_LEN] = "peer-3";
  EXPECT_EQ(mfr_mb_check_bid(bdev, third), 0);
  EXPECT_STREQ(third, "peer-1");
  down(a);
  strcpy(third, "peer-3");
  EXPECT_EQ(mfr_mb_check_bid(bdev, third), 1) << "the last link down forgets the id of a bundle left hard down";
}

TEST_F(mfr_bundle, DifferentialDelayTakesOutAndRestoresALink) {
  ifl_t *a = link(0), *c = link(1);
  for (ifl_t *u : {a, c}) {
    ASSERT_EQ(mfr_bl_link_op(u, 1), 0);
    up(u);
  }
  ASSERT_EQ(bdev->ifd_status & IFF_HARDDOWN, 0u);
  // Round trips of 200 and 600 tenths: one-way 100 and 300, average 200.
  ASSERT_EQ(mfr_mb_report_link_delay(bdev, a->ifl_index, 200), 0);
  ASSERT_EQ(mfr_mb_report_link_delay(bdev, c->ifl_index, 600), 0);
  // Delays are tenths of a millisecond one way. Each link is 100 away from the average of 200,
  // that is 10.0 ms, against a red threshold of 8 ms or 80 tenths.
  EXPECT_EQ(b->links[0].diff, 100);
  EXPECT_EQ(b->links[1].diff, 100);
  EXPECT_EQ(b->links[1].below_red, 0) << "the link at 300 is the worst and above red (80)";
  EXPECT_EQ(mfr_mb_report_link_delay(bdev, 999, 10), -1);
  // Above red: timed from the first report, out only after more than 10 s.
  hooks.clear();
  // Exactly 10 seconds is not yet more than 10, so the link stays active; the one further second
  // below tips it.
  mfr_clock.tv_sec += 10;
  ASSERT_EQ(mfr_mb_report_link_delay(bdev, c->ifl_index, 600), 0);
  EXPECT_NE(b->links[1].flags & MFR_LR_ACTIVE, 0);
  mfr_clock.tv_sec += 1;
  ASSERT_EQ(mfr_mb_report_link_delay(bdev, c->ifl_index, 600), 0);
  EXPECT_TRUE(logged("MFR bundle ls-0/0/0 link se-0/0/1 differential 10.0 ms over red differential delay 8 ms act links 2"));
  // Taking a link out swaps ACTIVE for RED in its record; the device flag and the single "link 15
  // 1" call must follow in the same report.
  EXPECT_EQ(b->links[1].flags & (MFR_LR_ACTIVE | MFR_LR_RED), MFR_LR_RED);
  EXPECT_NE(c->ifl_dev->ifd_status & MFR_IFD_RED_DISABLED, 0u);
  EXPECT_EQ(hooks, std::vector<std::string>{"link 15 1"});
  // Back below red: restored after more than 10 s there.
  hooks.clear();
  // A round trip of 220 is 110 one way against 100 on the other link, at most 1.0 ms of difference
  // and far below red. This report only starts the time below red; the one 11 seconds later
  // restores the link.
  ASSERT_EQ(mfr_mb_report_link_delay(bdev, c->ifl_index, 220), 0);
  EXPECT_EQ(b->links[1].below_red, 1);
  mfr_clock.tv_sec += 11;
  ASSERT_EQ(mfr_mb_report_link_delay(bdev, c->ifl_index, 220), 0);
  EXPECT_EQ(b->links[1].flags & (MFR_LR_ACTIVE | MFR_LR_RED), MFR_LR_ACTIVE);
  EXPECT_EQ(c->ifl_dev->ifd_status & MFR_IFD_RED_DISABLED, 0u);
  EXPECT_EQ(hooks, std::vector<std::string>{"link 14 1"});
  // With red action 1 a link taken out stays out.
  b->red_action = 1;
  // The taken-out state is set by hand, already below red, and the clock then moves 20 seconds.
  // That would restore the link as in the step above, so the red action is all that holds it back.
  b->links[1].flags = MFR_LR_RED;
  b->links[1].below_red = 1;
  mfr_clock.tv_sec += 20;
  hooks.clear();
  ASSERT_EQ(mfr_mb_report_link_delay(bdev, c->ifl_index, 220), 0);
  EXPECT_EQ(b->links[1].flags & MFR_LR_ACTIVE, 0);
  EXPECT_TRUE(hooks.empty());
}

TEST_F(mfr_bundle, DifferentialDelayWarnsOverYellowAndTestModesPickTheLastWorstLink) {
  ifl_t *a = link(0), *c = link(1);
  for (ifl_t *u : {a, c}) {
    ASSERT_EQ(mfr_bl_link_op(u, 1), 0);
    up(u);
  }
  // A red threshold of 0 is taken as 8 ms and kept.
  b->red = 0;
  b->yellow = 2;
  ASSERT_EQ(mfr_mb_report_link_delay(bdev, a->ifl_index, 200), 0);
  // The default is stored at the first report, not when the threshold is set.
  EXPECT_EQ(b->red, 8);
  // One-way 100 and 160: both 3.0 ms off; only the worst (above the
  // average) is looked at while both are below red.
  ASSERT_EQ(mfr_mb_report_link_delay(bdev, c->ifl_index, 320), 0);
  EXPECT_TRUE(logged("MFR bundle ls-0/0/0 link se-0/0/1 differential 3.0 ms over yellow differential delay 2 ms\n"));
  EXPECT_FALSE(logged("link se-0/0/0 differential"));
  EXPECT_EQ(b->links[1].over_yellow, 1);
  EXPECT_EQ(b->links[0].over_yellow, 0);
  // The largest difference seen is kept in tenths: one-way 160 against an average of 130 gives 30,
  // or 3.0 ms.
  EXPECT_EQ(b->links[1].max_diff, 30);
  // Test modes: with equal delays the later slot is the worst; it stays the
  // test link and reads 22 times the threshold.
  struct {
    uint32_t debug;
    uint16_t diff;
    uint8_t below_red;
  } const modes[] = {{0x1000, 22 * 8, 0}, {0x2000, 22 * 2, 1}};
  for (const auto &t : modes) {
    SCOPED_TRACE(t.debug);
    ml_debug_flags = t.debug;
    // 320 is 160 one way, the same as link 1, which sets up the tie that the later slot wins.
    ASSERT_EQ(mfr_mb_report_link_delay(bdev, a->ifl_index, 320), 0);
    EXPECT_EQ(bad_plink_in_test, &b->links[1]);
    EXPECT_EQ(b->links[1].diff, t.diff);
    EXPECT_EQ(b->links[1].below_red, t.below_red) << "22 x red is above red, 22 x yellow below it";
    // A worse link 0 does not take the test over.
    ASSERT_EQ(mfr_mb_report_link_delay(bdev, a->ifl_index, 600), 0);
    EXPECT_EQ(bad_plink_in_test, &b->links[1]);
    ml_debug_flags = 0;
    // The test link is let go by the first report made with the flags off, not by clearing the
    // flags. This report also puts both links back to equal delays for the next mode.
    ASSERT_EQ(mfr_mb_report_link_delay(bdev, a->ifl_index, 320), 0);
    EXPECT_EQ(bad_plink_in_test, nullptr);
  }
  // One warning came from the 3.0 ms step before the modes, and two from the yellow mode's
  // reports; the red mode adds none to this count.
  EXPECT_EQ(b->links[1].over_yellow, 3) << "the yellow test link warns at each of its two reports";
  // A hard-down bundle is not checked.
  bdev->ifd_status |= IFF_HARDDOWN;
  // The delay is still stored, 1000 halved to 500, but no difference is worked out: against 160 on
  // link 1 the average would be 330 and the difference 170.
  ASSERT_EQ(mfr_mb_report_link_delay(bdev, a->ifl_index, 1000), 0);
  EXPECT_EQ(b->links[0].delay, 500);
  EXPECT_EQ(b->links[0].diff, 0);
  bdev->ifd_status &= ~static_cast<uint32_t>(IFF_HARDDOWN);
}

TEST_F(mfr_bundle, LmiInputHandsOtherFramesOnAndDropsWhatItCannotPlace) {
  ifl_t *a = link(0);
  ASSERT_EQ(mfr_bl_link_op(a, 1), 0);
  // The "other" line and the frame dump checked below are debug output, so the flag has to be on
  // before the frame goes in.
  ml_debug_flags = ML_DBG_LMI;
  // A data frame of DLCI 100 behind the FRF.16 header is no LMI frame.
  const uint8_t data[] = {0xD1, 0x05, 0x18, 0x41, 0x03, 0xCC, 0x45};
  mfr_mb_lmi_input(a->ifl_dev, m_devget(data, sizeof data, 0, 0, nullptr));
  ASSERT_EQ(fr_frames.size(), 1u);
  // Frame relay gets the frame from its third octet on: the two-octet FRF.16 header is gone even
  // for a frame that is not LMI.
  EXPECT_EQ(fr_frames[0], std::vector<uint8_t>(data + 2, data + sizeof data));
  EXPECT_TRUE(logged("bl:se-0/0/0 mb:ls-0/0/0 other\n"));
  EXPECT_TRUE(logged("MFR LMI RCV start=0x"));
  EXPECT_TRUE(logged(" size=7 rnhidx=0 data:\n"));
  const uint8_t lmi[] = {0xD3, 0x23, 0x00, 0x01, 0x03, 0x08, 0x00, 0x75};
  struct {
    const char *what;
    std::function<void()> before, after;
    const char *log;
  } const drops[] = {
      {"on a backup engine", [] { lip_backup = true; }, [] { lip_backup = false; }, nullptr},
      {"without a ready bundle", [&] { bdev->ifd_ml_devflags = 0; }, [&] { bdev->ifd_ml_devflags = MFR_IFD_READY; },
       nullptr},
  };
  for (const auto &d : drops) {
    SCOPED_TRACE(d.what);
    d.before();
    // Both an LMI and a data frame are tried, since each takes its own way after the header. The
    // count of 1 is left from the frame handed on above.
    mfr_mb_lmi_input(a->ifl_dev, m_devget(lmi, sizeof lmi, 0, 0, nullptr));
    mfr_mb_lmi_input(a->ifl_dev, m_devget(data, sizeof data, 0, 0, nullptr));
    d.after();
    EXPECT_EQ(fr_frames.size(), 1u);
  }
  // A device without units has no unit 0 to lead to a bundle, so the frame ends with a log line.
  ifd_t *bare = h.device("se-0/0/9", 60);
  mfr_mb_lmi_input(bare, m_devget(lmi, sizeof lmi, 0, 0, nullptr));
  EXPECT_TRUE(logged("mfr_mb_lmi_input: se-0/0/9: can't find any unit 0 ifl.\n"));
  EXPECT_EQ(fr_frames.size(), 1u);
  ml_debug_flags = 0;
}

TEST(mfr_name, AColonWithinTheLengthMakesAMultilinkFrameRelayBundleName) {
  struct row {
    const char *name;
    unsigned len;
    int want;
  };
  // The colon of "rlsq0:1" is at index 5: a length of 5 stops just before it and gives 0, while 6
  // takes it in and gives 1. "rlsq0" with a length of 40 must stop at the terminator, and an empty
  // name gives 0.
  for (const row &r : {row{"rlsq0:1", 7, 1}, row{"rlsq0:1", 5, 0}, row{"rlsq0:1", 6, 1}, row{"rlsq0", 5, 0},
                       row{"rlsq0", 40, 0}, row{":", 1, 1}, row{"", 8, 0}}) {
    SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.len));
    EXPECT_EQ(is_mfr_ifd(r.name, r.len), r.want);
  }
}

TEST(mfr_dump, TheWordsStartAtTheDataAddressRoundedDownAndStopAtTheFrame) {
  mbuf_zones_start();
  kmem::log().clear();
  const uint8_t bytes[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  struct mbuf *m = m_devget(bytes, sizeof bytes, 0, 0, nullptr);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(reinterpret_cast<uintptr_t>(m->m_data) & 3, 0u) << "the frame starts on a word";
  // The data now starts one octet into a word. The dump rounds the address down, so 0x11 is still
  // printed although the size is 5, and the places after 0x66 are printed as zeros.
  m_adj(m, 1);
  mfr_dump_pkt(LOG_DEBUG, m, "T");
  EXPECT_TRUE(logged("T start=0x"));
  EXPECT_TRUE(logged(" size=5 rnhidx=0 data:\n"));
  EXPECT_TRUE(logged("    11223344-55660000-00000000-00000000-00000000-00000000\n"));
  m_freem(m);
}

TEST_F(mfr_bundle, TheLmiTravelsInTheFrf16Header) {
  ifl_t *a = link(0);
  ASSERT_EQ(mfr_bl_link_op(a, 1), 0);
  const uint8_t q933[] = {0x00, 0x01, 0x03, 0x08, 0x00, 0x75};
  // Sends one LMI frame with the bundle's sequence counter set beforehand and returns the octets
  // produced. mfr_mb_lmi_output may change m and names the link device to send on; sending is left
  // to the caller, so the frame is freed here.
  auto send = [&](uint16_t seq_before) {
    b->lmi_seq = seq_before;
    struct mbuf *m = m_devget(q933, sizeof q933, 0, 0, nullptr);
    ifd_t *out = nullptr;
    EXPECT_EQ(mfr_mb_lmi_output(bdev, &m, &out), 0);
    EXPECT_EQ(out, a->ifl_dev);
    std::vector<uint8_t> w(static_cast<size_t>(m->m_pkthdr.len));
    m_copydata(m, 0, m->m_pkthdr.len, w.data());
    m_freem(m);
    return w;
  };
  // The counter is advanced before use, so the frame carries 0x123. Its low octet is the second
  // header octet, 0x23, and its top digit 1 goes in one bit up: 0xD1 | 1 << 1 = 0xD3.
  std::vector<uint8_t> w = send(0x122);
  EXPECT_EQ(w[0], 0xD3);
  EXPECT_EQ(w[1], 0x23);
  EXPECT_EQ(std::vector<uint8_t>(w.begin() + 2, w.end()), std::vector<uint8_t>(q933, q933 + sizeof q933));
  // The sequence has 12 bits, so 4095 is followed by 0 and the header becomes D1 00.
  w = send(4095);
  EXPECT_EQ(b->lmi_seq, 0);
  EXPECT_EQ(w[0], 0xD1);
  EXPECT_EQ(w[1], 0x00);
  // Received: complete frames lose the header and reach frame relay on the bundle.
  struct mbuf *m = m_devget(w.data(), static_cast<int>(w.size()), 0, 0, nullptr);
  mfr_mb_lmi_input(a->ifl_dev, m);
  ASSERT_EQ(fr_frames.size(), 1u);
  EXPECT_EQ(fr_frames[0], std::vector<uint8_t>(q933, q933 + sizeof q933));
  w[0] = 0x81;  // first fragment only
  m = m_devget(w.data(), static_cast<int>(w.size()), 0, 0, nullptr);
  mfr_mb_lmi_input(a->ifl_dev, m);
  EXPECT_EQ(fr_frames.size(), 1u);
  EXPECT_TRUE(logged("se-0/0/0: drop fragmented lmi pkt!\n"));
  // No link unit that can send: EIO.
  a->ifl_status |= 0x1;
  m = m_devget(q933, sizeof q933, 0, 0, nullptr);
  ifd_t *out = nullptr;
  EXPECT_EQ(mfr_mb_lmi_output(bdev, &m, &out), EIO);
  // The frame is used up on failure as well and the pointer is nulled, so the caller must not free
  // it.
  EXPECT_EQ(m, nullptr);
}

std::vector<std::string> sent_on;  // the devices whose output got a frame
// Stands for a device's own output and, like one, takes over the frame: the length is noted first,
// then the frame is freed.
int capture(ifd_t *ifd, struct mbuf *m) {
  sent_on.push_back(std::string(ifd->ifd_name) + " " + std::to_string(m->m_pkthdr.len));
  m_freem(m);
  return 0;
}

TEST_F(mfr_bundle, ABundleDeviceSendsLmiOnALinkAndDataThroughItsOwnOutput) {
  ifd_t *bd = h.device("ls-0/0/1", 70);
  bd->ifd_media.ifd_link = ML_IFML_MFR;
  bd->ifd_media_type = ML_IFTYPE_BUNDLE;
  bd->ifd_ops.output = capture;
  bd->ifd_ml_devflags = MFR_IFD_READY;
  // The device's output must be set before this call, which puts mfr_mb_ifd_output in its place
  // and keeps the old one for data frames and for the release at the end.
  ASSERT_NE(mfr_mb_dev_of(bd), nullptr);
  EXPECT_EQ(bd->ifd_ops.output, mfr_mb_ifd_output);
  ifd_t *ld = h.device("se-0/1/0", 71);
  ld->ifd_media.ifd_link = ML_IFML_MFR;
  ld->ifd_ops.output = capture;
  ifl_t *u = h.unit(ld, 0, 471);
  // The embedded zeros make the literal a full 17-octet record, counting its terminator, in the
  // layout of kRecord.
  mfr_bl_link_of(u)->bundle_name = "ls-0/0/1\0\0\0\0\0\0\0\x08";
  ASSERT_EQ(mfr_bl_link_op(u, 1), 0);
  sent_on.clear();
  const uint8_t q933[] = {0x00, 0x01, 0x03, 0x08, 0x00, 0x75};
  struct mbuf *m = m_devget(q933, sizeof q933, 0, 0, nullptr);
  // The protocol mark chooses the path: 0 sends the frame as LMI on a link, growing it from 6 to 8
  // octets, and 33 sends it unchanged through the bundle's own output.
  MFR_PKT_PROTO(m) = 0;
  EXPECT_EQ(ifd_output(bd, m), 0);
  m = m_devget(q933, sizeof q933, 0, 0, nullptr);
  MFR_PKT_PROTO(m) = 33;
  EXPECT_EQ(ifd_output(bd, m), 0);
  EXPECT_EQ(sent_on, (std::vector<std::string>{"se-0/1/0 8", "ls-0/0/1 6"}))
      << "the LMI frame with its two-octet header on the link, the data frame on the bundle";
  // Neither this unit nor this bundle is known to TearDown, so both are released here, the link
  // first.
  mfr_bl_link_release(u);
  mfr_mb_dev_release(bd);
  EXPECT_EQ(bd->ifd_ops.output, capture) << "the device's own output comes back";
}

TEST_F(mfr_bundle, ReceivedControlFramesQueueForTheSoftwareInterrupt) {
  ifl_t *a = link(0);
  ifd_t *d = a->ifl_dev;
  auto frame = [](std::vector<uint8_t> b) { return m_devget(b.data(), static_cast<int>(b.size()), 0, 0, nullptr); };
  // Five octets is the least that is queued. A frame of four is dropped with a log line, yet the
  // call returns 0.
  EXPECT_EQ(mfr_bl_input(d, frame({0x21, 0, 1, 2})), 0);
  EXPECT_TRUE(logged("se-0/0/0: packet too small (4)\n"));
  EXPECT_EQ(mfr_q.ifq_npkts, 0u);
  EXPECT_EQ(mfr_bl_input(d, frame({0x21, 0, 1, 2, 3})), 0);
  ASSERT_EQ(mfr_q.ifq_npkts, 1u);
  mfr_softintr(nullptr);
  EXPECT_EQ(mfr_q.ifq_npkts, 0u);
  EXPECT_TRUE(logged("se-0/0/0: non LIP pkt:(len=5): 21,0\n"));
  // A byte count gone negative is reported once, where the frame is taken.
  ASSERT_EQ(mfr_bl_input(d, frame({0x21, 0, 1, 2, 3})), 0);
  // The count is forced below the size of the queued frame: taking 5 octets from 2 gives -3, the
  // value searched for in the output.
  mfr_q.ifq_len = 2;
  const std::string out = kernel_output([] { mfr_softintr(nullptr); });
  size_t reports = 0;
  for (size_t at = out.find("ifq_len? -3"); at != std::string::npos; at = out.find("ifq_len? -3", at + 1)) reports++;
  EXPECT_EQ(reports, 1u) << out;
  // The queue is empty, so its byte count is put back to match before more frames go in.
  mfr_q.ifq_len = 0;
  // A HELLO_ACK carries its receive time.
  ASSERT_EQ(mfr_bl_input(d, frame({0xE1, 0, MFRLIP_MSG_HELLO_ACK, 3, 6, 0, 0, 0, 1})), 0);
  // Looks at the queued frame in place; it stays in the queue and counts as the first of the 200
  // below.
  struct mbuf *q = mfr_q.ifq_head;
  ASSERT_NE(q, nullptr);
  EXPECT_NE(m_tag_locate(q, 0, MFRLIP_RXTIME_TAG, nullptr), nullptr);
  EXPECT_EQ(q->m_pkthdr.rcvif, d->ifd_index);
  // The queue holds 200 frames.
  for (int i = 1; i < 200; i++) ASSERT_EQ(mfr_bl_input(d, frame({0x21, 0, 1, 2, 3})), 0);
  const uint32_t drops = mfr_q.ifq_drops;
  EXPECT_EQ(mfr_bl_input(d, frame({0x21, 0, 1, 2, 3})), ENOBUFS);
  EXPECT_EQ(mfr_q.ifq_drops, drops + 1);
  // At 51 frames a run, three runs take 153 and leave 47, so the fourth is needed to empty the
  // queue.
  for (int i = 0; i < 4; i++) mfr_softintr(nullptr);
  EXPECT_EQ(mfr_q.ifq_npkts, 0u) << "51 frames a run";
}

TEST_F(mfr_bundle, MagicNumbersRecordTheirSlot) {
  mfr_clock = {5, 7};
  mfr_bl_mn_init();
  const uint32_t first = mfr_bl_get_mn();
  EXPECT_EQ(first & 0xFFF, 1u);
  // The low 12 bits are the slot and the rest comes from the clock: slot 1 with 5 + 7 = 12 above
  // it is 49153. Adding 4096 below keeps the slot but changes the value, so a lookup has to
  // compare the whole number and not just the slot.
  EXPECT_EQ(first, 1u + (5u + 7u) * 4096u);
  EXPECT_TRUE(mfr_bl_magic_issued(first));
  EXPECT_FALSE(mfr_bl_magic_issued(first + 4096));
  uint32_t last = 0;
  // Slot 1 is taken by first, so 4094 more calls fill slots 2 to 4095.
  for (int i = 2; i < 4096; i++) last = mfr_bl_gen_new_mn();
  EXPECT_EQ(last & 0xFFF, 4095u);
  EXPECT_EQ(mfr_bl_gen_new_mn(), last) << "a full ring repeats the current magic";
  EXPECT_TRUE(logged("mfr_bl_gen_new_mn: Bad news, magic num table full.\n"));
  // Six seconds on, the aging pass frees what is old enough.
  mfr_clock.tv_sec += 6;
  mfr_bl_mn_aging_handler(nullptr);
  EXPECT_FALSE(mfr_bl_magic_issued(first));
  EXPECT_NE(mfr_bl_gen_new_mn(), last);
}

TEST_F(mfr_bundle, ABackupTakesTheMastersMagicAndTheMasterSendsIt) {
  mfr_clock = {5, 7};
  mfr_bl_mn_reset();
  const uint32_t master = mfr_bl_get_mn();
  // The master's update carries the newest magic (slot 1) and its index
  // (slot 2), only while it builds an update for the backup.
  uint8_t buf[64] = {};
  struct ifd_devinfo_buf info = {buf, 0, IFINFO_TLVS};
  EXPECT_EQ(mfr_bl_get_mn_info(&info, 8), 0u);
  mn_peer_update = true;
  // The result includes the starting offset: 8 octets already there, 4 before the objects and two
  // objects of 12.
  EXPECT_EQ(mfr_bl_get_mn_info(&info, 8), 8u + 4u + 24u);
  mn_peer_update = false;
  struct if_idx_obj sent[2];
  memcpy(sent, buf + 12, sizeof sent);
  EXPECT_EQ(sent[0].io_slot, 1u);
  EXPECT_EQ(sent[0].io_value, master);
  EXPECT_EQ(sent[1].io_slot, 2u);
  EXPECT_EQ(sent[1].io_value, master & 0xFFF);

  lip_backup = true;
  struct rtcb rc {};
  struct if_idx_obj addi[5] {};
  // Slot 7 with 99 above it, 405511, which the local clock of 5 and 7 would not produce, so a
  // match can only come from the replicated request.
  const uint32_t theirs = 7 + 99 * 4096;
  addi[1] = {5, 1, theirs};
  addi[2] = {5, 2, 7};
  rc.rtcb_type = 5;
  rc.rtcb_addi = addi;
  rc.rtcb_addi_valid = 1;
  // The current request is global and points at locals of this test, so it has to be cleared again
  // before they go out of scope.
  rts_set_current_rtcb(&rc);
  EXPECT_EQ(mfr_bl_get_mn(), theirs) << "the replicated magic";
  EXPECT_TRUE(mfr_bl_magic_issued(theirs)) << "entered at its index";
  rc.rtcb_type = 6;
  // EXPECT_DEATH runs the call in a child process, so the failed assertion leaves the state of
  // this test as it was.
  EXPECT_DEATH((void)mfr_bl_get_mn(),
               "Assertion addi && current_rtcb->rtcb_type == 5 \\(file [^ ]*if_mfr_link.cc, line [0-9]+\\) failed!");
  rts_set_current_rtcb(nullptr);
  EXPECT_EQ(mfr_bl_get_mn(), 0u) << "outside a replicated request";
  lip_backup = false;
  mfr_bl_mn_reset();
}

TEST_F(mfr_bundle, UnitAndFamilyRequests) {
  // The registry and its methods last for the whole process, so they are set up only if no earlier
  // test has done it.
  if (rts_ifstate_registry == nullptr) rts_ifstate_kern_init(nullptr);
  if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
  ifd_t *d = h.device("se-0/1/0", 60);
  d->ifd_media.ifd_link = ML_IFML_MFR;
  d->ifd_mtu = 1500;
  struct iflconfig_req req {};
  req.ilr_index = 600;
  req.ilr_subunit = 1;
  ifl_t *u = nullptr;
  EXPECT_EQ(mfr_bl_iflconfig(d, nullptr, IFOP_ADD, &req, &u), EINVAL) << "only unit 0";
  req.ilr_subunit = 0;
  ASSERT_EQ(mfr_bl_iflconfig(d, nullptr, IFOP_ADD, &req, &u), 0);
  ASSERT_NE(u, nullptr);
  // The unit was not made by link(), so it is listed by hand for TearDown; the pop_back below
  // takes it off once the unit is deleted, or it would be released a second time.
  links.push_back(u);
  EXPECT_NE(u->ifl_status & IFF_HARDDOWN, 0u) << "hard down until the protocol brings it up";
  EXPECT_EQ(u->ifl_mtu, 1500u);
  ifl_t *again = nullptr;
  EXPECT_EQ(mfr_bl_iflconfig(d, nullptr, IFOP_ADD, &req, &again), EEXIST);
  // The family's address names the bundle: type 108, more than 16 octets.
  uint8_t sdl[12 + 17] = {};
  sdl[0] = sizeof sdl;
  sdl[1] = 18;
  sdl[8] = 108;
  sdl[10] = 16;
  struct iffconfig_req freq {};
  freq.ifr_af = 49;
  freq.ifr_addr = reinterpret_cast<struct sockaddr *>(sdl);
  iff_t *f = nullptr;
  EXPECT_EQ(mfr_bl_iffconfig(u, nullptr, IFOP_ADD, &freq, &f, 0), EINVAL);
  EXPECT_TRUE(logged("se-0/1/0: sdl address length 16 is invalid"));
  freq.ifr_af = 2;
  EXPECT_EQ(mfr_bl_iffconfig(u, nullptr, IFOP_ADD, &freq, &f, 0), EPFNOSUPPORT);
  freq.ifr_af = 49;
  // One octet more than the refused length makes room for the whole record, copied in behind the
  // 12 leading octets.
  sdl[10] = 17;
  memcpy(sdl + 12, kRecord, sizeof kRecord);
  ASSERT_EQ(mfr_bl_iffconfig(u, nullptr, IFOP_ADD, &freq, &f, 0), 0);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(u->ifl_mfr->own_bid, "ls-0/0/0");
  EXPECT_STREQ(u->ifl_mfr->own_lid, "se-0/1/0");
  EXPECT_NE(u->ifl_mfr->bl_lflags & MFR_BL_JOINED, 0) << "the family joins the bundle it names";
  int slot;
  EXPECT_EQ(mfr_mb_get_lindex(bdev, u->ifl_index, &slot), 0);
  // A unit that still has its family cannot be deleted, so the family has to go first, which also
  // takes the link out of the bundle.
  EXPECT_EQ(mfr_bl_iflconfig(d, u, IFOP_DELETE, &req, nullptr), EISCONN);
  ASSERT_EQ(mfr_bl_iffconfig(u, f, IFOP_DELETE, &freq, nullptr, 0), 0);
  EXPECT_EQ(mfr_mb_get_lindex(bdev, u->ifl_index, &slot), -1) << "deleting the family leaves the bundle";
  freq.ifr_addr = nullptr;
  EXPECT_EQ(mfr_bl_iffconfig(u, nullptr, IFOP_ADD, &freq, &f, 0), EINVAL);
  EXPECT_EQ(mfr_bl_iflconfig(d, u, IFOP_DELETE, &req, nullptr), 0);
  links.pop_back();
  EXPECT_EQ(ifl_find(d, 0), nullptr);
  // Not an FRF.16 link device.
  ifd_t *other = h.device("se-0/1/1", 61);
  // The same request that worked above fails here because the device's link type was not set to
  // ML_IFML_MFR.
  EXPECT_EQ(mfr_bl_iflconfig(other, nullptr, IFOP_ADD, &req, &u), EINVAL);
}

}  // namespace

namespace {
TEST_F(mfr_bundle, WithoutHooksOfItsOwnTheDeviceMultilinkHooksServe) {
  // With the bundle's own hooks empty, calls must fall through to the ones in ml, which record in
  // the same way, so the usual sequence proves that the fallback was used.
  b->hooks = {};
  struct ml_bundle_dev ml {};
  ml.bundle_op = bundle_op;
  ml.link_msg = link_op;
  ml.max_links = 8;
  bdev->ifd_ml_dev = &ml;
  ifl_t *a = link(0);
  ASSERT_EQ(mfr_bl_link_op(a, 1), 0);
  up(a);
  EXPECT_EQ(hooks, (std::vector<std::string>{"link 8 0", "link 10 0", "bundle 3"}));
  // TearDown runs after ml has gone out of scope, so the device must stop pointing at it here.
  bdev->ifd_ml_dev = nullptr;
}
}  // namespace

namespace {
TEST_F(mfr_bundle, DeviceChangesTakeTheLinkOutOfItsBundle) {
  ifl_t *a = link(0);
  ASSERT_EQ(mfr_bl_link_op(a, 1), 0);
  up(a);
  ASSERT_EQ(bdev->ifd_status & IFF_HARDDOWN, 0u);
  ifd_t *d = a->ifl_dev;
  // Brings the link's saved copy of the device flags level with the device, so that the hard down
  // set below is the only difference the handler meets.
  a->ifl_mfr->last_ifd_flags = d->ifd_status;
  hooks.clear();
  // Hard down: the link leaves the bundle's links up, and the bundle goes down.
  const uint32_t old = d->ifd_status;
  // The new status is set first and the old one passed along, as the handler is told of a change
  // that has already happened.
  d->ifd_status |= IFF_HARDDOWN;
  mfr_bl_ifd_change(d, 0, old);
  EXPECT_EQ(a->ifl_mfr->bl_lflags & MFR_BL_UP, 0);
  EXPECT_EQ(a->ifl_mfr->state, static_cast<uint32_t>(MFRLIP_DOWN));
  EXPECT_NE(bdev->ifd_status & IFF_HARDDOWN, 0u);
  EXPECT_EQ(hooks, (std::vector<std::string>{"link 11 0", "bundle 4"}));
  EXPECT_EQ(a->ifl_mfr->last_ifd_flags, d->ifd_status);
  // Value 1 clears the hard-down flag itself; a device of another link type is ignored.
  mfr_bl_ifd_change(d, 1, d->ifd_status);
  EXPECT_EQ(d->ifd_status & IFF_HARDDOWN, 0u);
  ifd_t *other = h.device("so-0/0/9", 59);
  mfr_bl_ifd_change(other, 0, 0);
  EXPECT_TRUE(logged("mfr_bl_ifd_change: Ignoring the change on the IFD so-0/0/9\n"));
}
}  // namespace
