// Dial on demand on hand-made dialer units, and dialer unit requests: interesting traffic wants a
// call and monitors the unit, the idle timer ends it, the engine's and the
// kernel's connects and disconnects, and PPP started with its negotiation
// timeout when a call connects (unit changes, timeouts and PPP starts are
// the wraps of pppoe_input_test.cc).

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ifnet_fixture.h"
#include "kmem_hooks.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_dialer.h"
#include "net/if_uppp_options.h"
#include "net/if_link_dev_calls.h"
#include "net/if_mlsubr.h"
#include "net/if_pred.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "net/if_spppsubr.h"
#include "net/if_uppp.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netpfe/rt_pfe_nh.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mib.h"

// These tests drive the dialer units' call state by hand and check what it leaves behind: filter
// bytes, status bits, log lines, and the unit changes, timeouts and PPP starts gathered in the
// three vectors below. Nothing waits for real time: a test reads the armed timeout from its vector
// and calls the handler itself. The first fixture hangs hand-built dialer and PPP records on units
// of a test hierarchy, so it must detach them again before they die. The second makes its units
// through dialer_iflconfig and so must delete them the same way. Both clear the shared log and
// change vector first, since these outlive a test.
extern std::vector<std::pair<ifl_t *, uint32_t>> pppoe_test_changes;
extern std::vector<std::pair<timeout_t *, int>> pppoe_test_timeouts;
extern std::vector<ifl_t *> pppoe_test_ppp_added, pppoe_test_ppp_deleted;

namespace {

class dialer : public ::testing::Test {
 protected:
  void SetUp() override {
    pppoe_test_changes.clear();
    pppoe_test_timeouts.clear();
    pppoe_test_ppp_added.clear();
    pppoe_test_ppp_deleted.clear();
    kmem::log().clear();
    dl_ = h_.device("dl0", 50);
    dl_->ifd_media.ifm_class = DIALER_IFD_TYPE;  // a PPP dialer
    dl_->ifd_media.ifd_link = 4;
  }
  // Members are destroyed in reverse order of declaration, so units_ goes before h_. The units
  // would point at dead records while the hierarchy is taken down if these pointers stayed set.
  // The monitor list works by index and outlives the fixture, so the unit is taken off it as well.
  void TearDown() override {
    for (auto &u : units_) {
      dflt_remove_from_list(u.ifl->ifl_index);
      u.ifl->ifl_dialer = nullptr;
      u.ifl->ifl_ppp = nullptr;
    }
    // Runs the idle timer once over an empty list so that it stops.
    dflt_idle_timeout_handler(nullptr);
  }
  // Builds an idle dialer unit with index 900 + n, so a test must use each n once. The records
  // live in a deque because emplace_back there leaves references to earlier elements valid; in a
  // vector, a second unit could move the first one's records away from under its pointers.
  ifl_t *unit(uint32_t n, uint32_t idle = 0) {
    rec &r = units_.emplace_back();
    r.ifl = h_.unit(dl_, n, 900 + n);
    r.ifl->ifl_encap = 17;
    r.d.dl_idle_timeout = idle;
    r.d.dl_filter[0] = DFLT_IDLE;
    r.ifl->ifl_dialer = &r.d;
    r.pp.pp_ifl = r.ifl;
    r.ifl->ifl_ppp = &r.pp;
    return r.ifl;
  }
  // Byte 0 of the filter info is a bit mask: who wants the call (engine, kernel) together with the
  // families that had interesting traffic.
  uint8_t state(ifl_t *l) { return dflt_get_filter_info(l)[0]; }
  ifl_t *l_plain() { return unit(7); }
  // Counts unit changes whose bits are exactly 16. Such a change is posted both when a call
  // becomes wanted and when it stops being wanted, so a full cycle of one call adds 2.
  int calls_wanted() {
    int n = 0;
    for (auto &c : pppoe_test_changes) n += c.second == 16;
    return n;
  }
  // Substring search over everything logged since the last clear. It tells neither order nor
  // repetition, so a test that needs to know a line is new must clear the log first.
  bool logged(const std::string &text) {
    for (const auto &e : kmem::log())
      if (e.second.find(text) != std::string::npos) return true;
    return false;
  }
  struct rec {
    ifl_t *ifl = nullptr;
    dialer_ifl d{};
    struct ppp_ifl pp{};
  };
  iftest::hierarchy h_;
  std::deque<rec> units_;
  ifd_t *dl_ = nullptr;
};

// With an idle time of 12 s and a handler run standing for 5 s, the call survives the runs at 5
// and 10 s and ends at the one at 15 s, the first at or past 12.
TEST_F(dialer, InterestingTrafficWantsACallAndTheIdleTimerEndsIt) {
  ifl_t *l = unit(0, 12);
  dflt_process_interesting_pkt_trigger(l, IF_AF_INET);
  EXPECT_EQ(state(l), DFLT_CONNECT_KERNEL | DFLT_INET);
  EXPECT_TRUE(dflt_find_ifl_in_list(l->ifl_index));
  EXPECT_EQ(calls_wanted(), 1);
  ASSERT_EQ(pppoe_test_timeouts.size(), 1u);
  EXPECT_EQ(pppoe_test_timeouts[0], std::make_pair(&dflt_idle_timeout_handler, DFLT_IDLE_PERIOD * hz));

  dflt_idle_timeout_handler(nullptr);  // 5 s
  // One run has used 5 of the 12 s, which leaves 7.
  EXPECT_EQ(dflt_get_time_to_disconnect(l), 7u);
  // A second packet only sets its family's bit and restarts the count.
  dflt_process_interesting_pkt_trigger(l, IF_AF_INET6);
  EXPECT_EQ(state(l), DFLT_CONNECT_KERNEL | DFLT_INET | DFLT_INET6);
  // The first packet already set the kernel's bit, so the second has no call to ask for and no
  // further change is posted.
  EXPECT_EQ(calls_wanted(), 1);
  EXPECT_EQ(dflt_get_time_to_disconnect(l), 12u);

  dflt_idle_timeout_handler(nullptr);  // 5 s
  dflt_idle_timeout_handler(nullptr);  // 10 s
  EXPECT_EQ(calls_wanted(), 1);
  dflt_idle_timeout_handler(nullptr);  // 15 s: the third run without traffic
  EXPECT_EQ(state(l), DFLT_IDLE);
  EXPECT_FALSE(dflt_find_ifl_in_list(l->ifl_index));
  EXPECT_EQ(calls_wanted(), 2) << "the call is no longer wanted";
  // Taken after the run that emptied the list, so the comparison below sees nothing but whether a
  // run over an empty list arms the timer again. TearDown relies on that same behaviour to stop
  // it.
  const size_t armed = pppoe_test_timeouts.size();
  dflt_idle_timeout_handler(nullptr);
  EXPECT_EQ(pppoe_test_timeouts.size(), armed) << "an empty list stops the timer";
}

// The engine and the kernel each hold their own claim on the call. A change is posted when the
// first claim is taken and when the last is dropped, not in between: kernel on gives 1, engine on
// 1, kernel off 1, engine off 2.
TEST_F(dialer, ConnectsAndDisconnectsOfEitherCaller) {
  ifl_t *l = unit(0);
  dflt_process_interesting_pkt_trigger(l, IF_AF_INET);
  EXPECT_EQ(calls_wanted(), 1);
  EXPECT_EQ(dflt_link_state_handler(DIALER_EV_CONNECT, DIALER_CALLER_PFE, l->ifl_index), 0);
  EXPECT_EQ(calls_wanted(), 1) << "the kernel wants the call already";
  EXPECT_EQ(state(l) & 0x3, 0x3);
  // A repeated request from the same caller still returns 0; the log line is the sole sign that it
  // was a duplicate.
  EXPECT_EQ(dflt_link_state_handler(DIALER_EV_CONNECT, DIALER_CALLER_PFE, l->ifl_index), 0);
  EXPECT_TRUE(logged("dflt_link_state_handler (1120) - ifl index 900 duplicate request. Caller PFE, event Connect"));
  EXPECT_EQ(dflt_link_state_handler(DIALER_EV_DISCONNECT, DIALER_CALLER_KERNEL, l->ifl_index), 0);
  EXPECT_EQ(calls_wanted(), 1) << "the engine still wants it";
  EXPECT_EQ(dflt_link_state_handler(DIALER_EV_DISCONNECT, DIALER_CALLER_PFE, l->ifl_index), 0);
  EXPECT_EQ(calls_wanted(), 2);
  EXPECT_EQ(dflt_link_state_handler(DIALER_EV_DISCONNECT, DIALER_CALLER_PFE, l->ifl_index), 0);
  EXPECT_TRUE(logged("(1147) - ifl index 900 duplicate request. Caller PFE, event Disconnect"));

  struct row {
    int event, caller;
    uint32_t index;
    const char *line;
  };
  // This unit sits on the dialer device itself but is given no dialer record, and that is enough
  // for it to be refused as not being a dialer.
  ifl_t *plain = h_.unit(dl_, 7, 977);
  // The handler returns 0 for these too, so the log line is what tells the refusals apart. The
  // numbers in parentheses are part of the logged text and have to change with it.
  const row rows[] = {
      {1, 2, 4242, "(1104) - ifl index 4242 not found. Caller Kernel, event Connect"},
      {1, 1, plain->ifl_index, "(1111) - ifl index 977 not of type DIALER. Caller PFE, event Connect"},
      {9, 1, l->ifl_index, "(1170) - ifl index 900 unknown request. Caller PFE, event Unknown"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(dflt_link_state_handler(r.event, r.caller, r.index), 0);
    EXPECT_TRUE(logged(r.line));
  }
  // A null unit is logged and ignored. Family 37 is printed by its name, Tag, as 2 is printed as
  // Inet in the next case.
  dflt_process_interesting_pkt_trigger(nullptr, 37);
  EXPECT_TRUE(logged("dflt_process_interesting_pkt_trigger (1067) - ifl not found. Af = Tag"));
  dflt_process_interesting_pkt_trigger(plain, IF_AF_INET);
  EXPECT_TRUE(logged("(1024) - ifl is not dialer type. ifl index 977, af = Inet"));
}

// The answer has three values: 2 when no family carries a dialer filter, 0 when one does but no
// call is wanted, and 1 while a call is wanted.
TEST_F(dialer, InterestingInfoSaysWhetherAFilteredUnitWantsACall) {
  ifl_t *l = unit(0);
  EXPECT_EQ(dflt_get_interesting_info(l), 2) << "no family";
  iff_t *inet = h_.family(l, IF_AF_INET);
  EXPECT_EQ(dflt_get_interesting_info(l), 2) << "a family without a dialer filter";
  // A nonzero index in the dialer slot is what makes the family count as filtered; having the
  // family alone still answers 2.
  inet->iff_filter.iffl_u16[IFF_FILTER_DIALER] = 5;
  EXPECT_EQ(dflt_get_interesting_info(l), 0);
  dflt_process_interesting_pkt_trigger(l, IF_AF_INET);
  EXPECT_EQ(dflt_get_interesting_info(l), 1);
  EXPECT_EQ(dflt_link_state_handler(DIALER_EV_DISCONNECT, DIALER_CALLER_KERNEL, l->ifl_index), 0);
  EXPECT_EQ(dflt_get_interesting_info(l), 0);
  inet->iff_filter.iffl_u16[IFF_FILTER_DIALER] = 0;
  EXPECT_EQ(dflt_get_interesting_info(nullptr), 2);
}

TEST_F(dialer, PppThatDoesNotOpenInTimePutsTheUnitHardDown) {
  ifl_t *l = unit(0);
  iff_t fam{};
  l->ifl_iffs = &fam;
  struct row {
    uint16_t mflags;
    bool pap;
    int secs;
  };
  // Any non-null pointer serves here, as the block is not filled in. The third row differs from
  // the second in nothing but this pointer and its seconds, which shows that PAP adds 3 s of its
  // own.
  struct uppp_pap_block *fake_pap = reinterpret_cast<struct uppp_pap_block *>(&fam);
  // The timeout is 10 s, plus 3 s for flag 0x20, plus 3 s for a PAP block: 10, 13 and 16.
  for (const row r : {row{0, false, 10}, row{0x20, false, 13}, row{0x20, true, 16}}) {
    SCOPED_TRACE(r.secs);
    pppoe_test_timeouts.clear();
    l->ifl_ppp->ppp_mflags = r.mflags;
    l->ifl_ppp->pp_pap = r.pap ? fake_pap : nullptr;
    dialer_start_ppp(l);
    ASSERT_EQ(pppoe_test_timeouts.size(), 1u);
    EXPECT_EQ(pppoe_test_timeouts[0], std::make_pair(&dialer_ppp_timeout_handler, r.secs * hz));
    // While PPP negotiates, the unit is connected and connecting at once; stopping PPP must clear
    // both, or the next row would start from a call still in progress.
    EXPECT_TRUE(is_dialer_connected(l));
    EXPECT_TRUE(is_dialer_connecting(l));
    dialer_stop_ppp(l);
    EXPECT_FALSE(is_dialer_connected(l));
    EXPECT_FALSE(is_dialer_transitioning(l));
  }
  l->ifl_ppp->pp_pap = nullptr;
  EXPECT_EQ(pppoe_test_ppp_added.size(), 3u);
  EXPECT_EQ(pppoe_test_ppp_deleted.size(), 3u);

  dialer_start_ppp(l);
  // Cleared after the start, so that the exact comparison below covers just what the timeout
  // handler posts.
  pppoe_test_changes.clear();
  l->ifl_ppp->pp_lcp_state = 2;
  // The handler's argument is the unit's index carried in the pointer's value, not a pointer to
  // the unit, so it has to be widened through uintptr_t first.
  dialer_ppp_timeout_handler(reinterpret_cast<void *>(static_cast<uintptr_t>(l->ifl_index)));
  EXPECT_FALSE(is_dialer_connecting(l));
  EXPECT_NE(l->ifl_status & 0x1, 0u);
  EXPECT_NE(fam.iff_flags & 0x4, 0u);
  EXPECT_EQ(pppoe_test_changes, (std::vector<std::pair<ifl_t *, uint32_t>>{{l, 0x1}}));
  // The call ending lifts the hard-down state again.
  dialer_stop_ppp(l);
  EXPECT_EQ(l->ifl_status & 0x1, 0u);
  EXPECT_EQ(fam.iff_flags & 0x4, 0u);
  // On an admin-down device the families are left as they are.
  dialer_start_ppp(l);
  l->ifl_ppp->pp_lcp_state = 2;
  l->ifl_dev->ifd_status |= 0x4;
  dialer_ppp_timeout_handler(reinterpret_cast<void *>(static_cast<uintptr_t>(l->ifl_index)));
  // The unit itself still goes hard down on an admin-down device; it is the family flag that stays
  // clear.
  EXPECT_NE(l->ifl_status & 0x1, 0u);
  EXPECT_EQ(fam.iff_flags & 0x4, 0u);
  l->ifl_dev->ifd_status &= ~0x4u;
  dialer_stop_ppp(l);
  // The family is a local of this test, so it must be off the unit before TearDown and the
  // hierarchy see the unit again.
  l->ifl_iffs = nullptr;
}

// What the PPP layers and the engines' next hops ask of a call: it is
// changing while PPP negotiates or is torn down, settled only once up, and
// a next hop on the dialer leaves through the subordinate's unit only from
// the call's start to its end.
TEST_F(dialer, ACallIsChangingWhileItNegotiatesAndNextHopsUseTheSubordinateWhileItIsUp) {
  ifd_t *mo = h_.device("mo1", 62);
  ifl_t *mo0 = h_.unit(mo, 0, 962);
  ifl_t *l = unit(3);
  dl_->ifd_porttype = 68;
  snprintf(l->ifl_dialer->dl_sub_name, sizeof l->ifl_dialer->dl_sub_name, "mo1");
  l->ifl_dialer->dl_sub_configured = 1;
  // The field starts at 12345, so an answer of 0 proves that the call wrote it and did not merely
  // leave it alone.
  auto next_hop_via = [&] {
    rnh_t nh{};
    nh.rnh_sub_iflindex = 12345;
    EXPECT_EQ(rt_pfe_nh_pseudo_ifstate_pre_op(1, &nh, l), 0);
    return nh.rnh_sub_iflindex;
  };
  struct step {
    const char *what;
    bool changing, unsettled;
    uint32_t via;
  };
  // One column serves two checks: a nonzero next-hop unit also means that the subordinate must be
  // reported as up.
  auto expect = [&](const step &s) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(dialer_ifl_in_call_change(l), s.changing);
    EXPECT_EQ(dialer_ifl_call_unsettled(l), s.unsettled);
    EXPECT_EQ(if_dl_subordinate_up(l), s.via != 0 ? 1 : 0);
    EXPECT_EQ(next_hop_via(), s.via);
  };
  // A unit without a call is not changing, yet it counts as unsettled: settled means up, not
  // merely quiet.
  expect({"no call", false, true, 0});
  dialer_start_ppp(l);
  expect({"negotiating", true, true, mo0->ifl_index});
  // The timer handler looks at the LCP state. Opened by then, the call becomes settled and the
  // unit stays clear of hard down; the state 2 used in the previous test led to the opposite.
  l->ifl_ppp->pp_lcp_state = LCP_STATE_OPENED;
  dialer_ppp_timeout_handler(reinterpret_cast<void *>(static_cast<uintptr_t>(l->ifl_index)));
  expect({"up", false, false, mo0->ifl_index});
  EXPECT_EQ(l->ifl_status & 0x1, 0u) << "opened in time";
  dialer_stop_ppp(l);
  expect({"ended", false, true, 0});
  // Whatever its record says, a unit of another device is no dialer unit.
  ifl_t *plain = h_.unit(mo, 1, 963);
  dialer_ifl rec{};
  rec.dl_call_state = DIALER_CONNECTING;
  plain->ifl_dialer = &rec;
  EXPECT_FALSE(dialer_ifl_in_call_change(plain));
  EXPECT_FALSE(dialer_ifl_call_unsettled(plain));
  plain->ifl_dialer = nullptr;
  EXPECT_EQ(if_dl_subordinate_up(nullptr), 0);
  l->ifl_ppp->pp_lcp_state = 0;
}

}  // namespace

namespace {

TEST_F(dialer, AMultilinkDialerMonitorsItsFilteredFamiliesUntilReset) {
  ifl_t *l = unit(2, 30);
  iff_t inet{}, inet6{}, iso{};
  inet.iff_af = IF_AF_INET;
  inet6.iff_af = IF_AF_INET6;
  iso.iff_af = 7;
  // The unfiltered family stands between the two filtered ones, so a walk that stopped at the
  // first family without a filter would miss the last one and its bit below.
  inet.iff_next = &iso;
  iso.iff_next = &inet6;
  inet.iff_filter.iffl_u16[IFF_FILTER_DIALER] = 1;
  inet6.iff_filter.iffl_u16[IFF_FILTER_DIALER] = 1;
  for (iff_t *f : {&inet, &iso, &inet6}) f->iff_ifl = l;
  l->ifl_iffs = &inet;

  // Operation 1 puts the unit under monitoring and 2 takes it off again. Setting marks both
  // callers as wanting the call and adds a bit for each filtered family; the family in the middle
  // adds none.
  dialer_ml_set_reset_state(l, 1);
  EXPECT_EQ(l->ifl_dialer->dl_ml_set, 1u);
  EXPECT_TRUE(dflt_find_ifl_in_list(l->ifl_index));
  EXPECT_EQ(state(l), DFLT_CONNECT_PFE | DFLT_CONNECT_KERNEL | DFLT_INET | DFLT_INET6) << "idle cleared";
  EXPECT_EQ(calls_wanted(), 1) << "one call wanted for the first filtered family only";
  EXPECT_EQ(dflt_get_interesting_info(l), 1);

  // Reset: off the list, idle, neither caller wants the call, hard-down
  // states lifted.
  l->ifl_status |= 0x1 | 0x8;
  inet6.iff_flags |= 0x4;
  pppoe_test_changes.clear();
  dialer_ml_set_reset_state(l, 2);
  EXPECT_EQ(l->ifl_dialer->dl_ml_set, 0u);
  EXPECT_FALSE(dflt_find_ifl_in_list(l->ifl_index));
  EXPECT_EQ(state(l), DFLT_IDLE);
  EXPECT_EQ(dflt_get_interesting_info(l), 0);
  EXPECT_EQ(l->ifl_status & (0x1 | 0x8), 0u);
  EXPECT_EQ(inet6.iff_flags & 0x4, 0u);
  // The exact match also shows that the reset posts no change of 16: just the lifted hard-down
  // state is announced.
  EXPECT_EQ(pppoe_test_changes, (std::vector<std::pair<ifl_t *, uint32_t>>{{l, 0x1}}));

  // Other operations, and a unit with no filtered family, change nothing.
  dialer_ml_set_reset_state(l, 3);
  EXPECT_EQ(state(l), DFLT_IDLE);
  inet.iff_filter.iffl_u16[IFF_FILTER_DIALER] = inet6.iff_filter.iffl_u16[IFF_FILTER_DIALER] = 0;
  pppoe_test_changes.clear();
  dialer_ml_set_reset_state(l, 1);
  EXPECT_FALSE(dflt_find_ifl_in_list(l->ifl_index));
  EXPECT_EQ(state(l), DFLT_IDLE);
  EXPECT_TRUE(pppoe_test_changes.empty());
  dialer_ml_set_reset_state(nullptr, 1);
  l->ifl_iffs = nullptr;
}

std::vector<std::pair<std::string, int>> dialer_msgs;
int dialer_msg_answer;
// Records the device's name and the message code and gives back whatever answer the test has
// chosen, which is how the failing disconnect is brought about.
int record_msg(ifd_t *ifd, ifl_t *, int code) {
  dialer_msgs.emplace_back(ifd->ifd_name, code);
  return dialer_msg_answer;
}
constexpr struct if_dialer_ops kMsgOps = {nullptr, nullptr, record_msg};

TEST_F(dialer, AMultilinkDialersNegotiationTimerDropsTheCallWhenNoLinkCame) {
  ifd_t *ml = h_.device("ml0", 52);
  ml->ifd_media.ifm_class = DIALER_ML_IFD_TYPE;
  // The record is added by hand because unit() builds on dl_. Being in units_, it is still
  // detached by TearDown, and the reference r stays valid when l_plain() adds another record
  // further down.
  rec &r = units_.emplace_back();
  r.ifl = h_.unit(ml, 0, 980);
  r.d.dl_filter[0] = DFLT_IDLE;
  r.ifl->ifl_dialer = &r.d;
  ifl_t *l = r.ifl;
  static struct ml_bundle bundle;
  bundle = {};
  l->ifl_ml = &bundle;
  dialer_msgs.clear();
  dialer_msg_answer = 0;
  if_dialer_set_ops(ml, &kMsgOps);

  // Armed once while no link is present, 3 s more for each option.
  const uint8_t opts[2] = {0x20, 0x10};
  dialer_check_set_multilink_timeout(l, opts);
  dialer_check_set_multilink_timeout(l, opts);
  ASSERT_EQ(pppoe_test_timeouts.size(), 1u);
  // 10 s plus 3 s for each of the two option bytes makes 16. The second call added no timeout, as
  // the first left dl_ml_timer set.
  EXPECT_EQ(pppoe_test_timeouts[0], std::make_pair(&dialer_ppp_timeout_handler, 16 * hz));
  EXPECT_EQ(r.d.dl_ml_timer, DIALER_ML_TIMER);
  EXPECT_TRUE(is_dialer_connecting(l));  // a multilink dialer connects while its timer is armed
  EXPECT_TRUE(is_dialer_transitioning(l));
  dialer_check_set_multilink_timeout(l_plain(), opts);  // not a multilink dialer
  EXPECT_EQ(pppoe_test_timeouts.size(), 1u);

  // The timer runs out with no link: the unit goes hard down.
  pppoe_test_changes.clear();
  dialer_ppp_timeout_handler(reinterpret_cast<void *>(static_cast<uintptr_t>(l->ifl_index)));
  // The handler clears the mark, and without that the next call could not arm the timer again.
  EXPECT_EQ(r.d.dl_ml_timer, 0);
  EXPECT_FALSE(is_dialer_connecting(l));
  EXPECT_NE(l->ifl_status & 0x1, 0u);
  EXPECT_EQ(pppoe_test_changes, (std::vector<std::pair<ifl_t *, uint32_t>>{{l, 0x1}}));

  // Negotiation ends with no link: the timer is cancelled, the dialer
  // state reset and the engine told to disconnect.
  dialer_check_set_multilink_timeout(l, nullptr);
  // With no options to read, just the basic 10 s are left.
  EXPECT_EQ(pppoe_test_timeouts.back(), std::make_pair(&dialer_ppp_timeout_handler, 10 * hz));
  dialer_ml_set_reset_state(l, 1);
  dialer_check_reset_multilink_timeout(l);
  EXPECT_EQ(r.d.dl_ml_timer, 0);
  EXPECT_EQ(r.d.dl_ml_set, 0u);
  // The bit left by the timeout above is lifted by the same reset.
  EXPECT_EQ(l->ifl_status & 0x1, 0u);
  EXPECT_EQ(dialer_msgs, (std::vector<std::pair<std::string, int>>{{"ml0", DIALER_MSG_DISCONNECT}}));
  EXPECT_FALSE(logged("Disconnect message to PFE failed"));
  dialer_msg_answer = EIO;
  // The timer is already off here, yet the disconnect is sent all the same: it depends on the
  // missing link and not on the timer. An error from the device is logged.
  dialer_check_reset_multilink_timeout(l);
  EXPECT_TRUE(logged("ml0.0 Disconnect message to PFE failed\n"));

  // With a link present nothing is armed, dropped or put hard down.
  bundle.ml_links[0].ms_ifl_index = 77;
  dialer_msgs.clear();
  const size_t armed = pppoe_test_timeouts.size();
  dialer_check_set_multilink_timeout(l, opts);
  EXPECT_EQ(pppoe_test_timeouts.size(), armed);
  dialer_check_reset_multilink_timeout(l);
  EXPECT_TRUE(dialer_msgs.empty());
  dialer_ppp_timeout_handler(reinterpret_cast<void *>(static_cast<uintptr_t>(l->ifl_index)));
  EXPECT_EQ(l->ifl_status & 0x1, 0u);
  // The operations and the bundle are taken off again so that nothing later in the fixture's
  // teardown goes through them.
  if_dialer_set_ops(ml, nullptr);
  l->ifl_ml = nullptr;
}

// A unit of media class 20 is a dialer unit only while its bundle carries
// a dialer record.
TEST_F(dialer, AMultilinkDialerUnitIsADialerWhileItsBundleHasItsDialer) {
  ifd_t *ml = h_.device("ml1", 53);
  ml->ifd_media.ifm_class = 20;
  ifl_t *l = h_.unit(ml, 0, 981);
  EXPECT_FALSE(ifl_is_dialer(l));  // no bundle
  struct ml_bundle bundle = {};
  l->ifl_ml = &bundle;
  // Its address alone is used, as the bundle's dialer reference. The four rows run through both
  // conditions and show that reference and flag are needed together.
  int record = 0;
  for (const auto &[ref, flag, want] : {std::tuple{false, 0u, false}, {true, 0u, false}, {false, 1u, false},
                                        {true, 1u, true}}) {
    bundle.ml_dialer = ref ? &record : nullptr;
    bundle.ml_dialer_flag = flag;
    EXPECT_EQ(ifl_is_dialer(l), want) << ref << " " << flag;
  }
  ml->ifd_media.ifm_class = 21;  // another class: never
  EXPECT_FALSE(ifl_is_dialer(l));
  l->ifl_ml = nullptr;
}

// The subordinate is found in two steps, the device by its configured name and then that device's
// unit 0. If either is missing, both results are null.
TEST_F(dialer, TheSubordinateIsTheNamedDeviceAndItsUnitZero) {
  ifd_t *mo = h_.device("mo0", 60);
  ifl_t *mo1 = h_.unit(mo, 1, 961);
  ifl_t *l = unit(1);
  dialer_ifl *d = l->ifl_dialer;
  struct row {
    const char *what;
    const char *name;
    bool configured;
    bool unit0;
    bool found;
    const char *log;
  };
  const row rows[] = {
      {"no unit 0", "mo0", true, false, false, "if_dl_get_subordinate: No sub ifl\n"},
      {"nothing configured", "mo0", false, true, false, nullptr},
      {"no such device", "mo9", true, true, false, "if_dl_get_subordinate: No sub ifd\n"},
      {"an empty name", "", true, true, false, "if_dl_get_subordinate: No sub ifd\n"},
      {"the device and its unit 0", "mo0", true, true, true, nullptr},
  };  // unit 0 is made once, after the first row
  ifl_t *mo0 = nullptr;
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    kmem::log().clear();
    snprintf(d->dl_sub_name, sizeof d->dl_sub_name, "%s", r.name);
    d->dl_sub_configured = r.configured;
    if (r.unit0 && mo0 == nullptr) mo0 = h_.unit(mo, 0, 960);
    // Starts at a real but wrong unit, so a null afterwards shows that a failed lookup clears the
    // caller's pointer too.
    ifl_t *out = mo1;
    ifd_t *sub = if_dl_get_subordinate(l, &out);
    EXPECT_EQ(sub, r.found ? mo : nullptr);
    EXPECT_EQ(out, r.found ? mo0 : nullptr);
    // A row without a log text demands a silent run: having nothing configured is no error, unlike
    // a name that leads nowhere.
    if (r.log != nullptr) EXPECT_TRUE(logged(r.log));
    else EXPECT_TRUE(kmem::log().empty());
  }
  ifl_t *out = mo1;
  EXPECT_EQ(if_dl_get_subordinate(mo1, &out), nullptr) << "not a dialer unit";
  EXPECT_EQ(out, nullptr);
}

// Units here are created, refused and deleted by dialer_iflconfig itself, so their dialer and PPP
// records belong to that code and not to the fixture.
class dialer_units : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry and its methods last for the whole process, so each is set up once, and the
    // registry comes first because the second check looks into it.
    if (rts_ifstate_registry == nullptr) rts_ifstate_kern_init(nullptr);
    if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
    kmem::log().clear();
    pppoe_test_changes.clear();
    dl_ = h_.device("dl1", 51);
    dl_->ifd_media.ifm_class = DIALER_IFD_TYPE;  // a PPP dialer
    dl_->ifd_media.ifd_link = 4;
    dl_->ifd_mtu = 1500;
  }
  void TearDown() override {
    // Asks for the first unit until none is left. The assertion leaves the function if a delete
    // fails; the loop would otherwise find the same unit forever. Families are detached first
    // because a unit that has some refuses deletion with EISCONN.
    while (ifl_t *l = ifl_findnext(dl_, nullptr)) {
      l->ifl_iffs = nullptr;
      ASSERT_EQ(dialer_iflconfig(dl_, l, IFOP_DELETE, nullptr, nullptr), 0);
    }
  }
  int add(ifl_t **out, const uint8_t *addr = nullptr, uint8_t encap = 0) {
    iflconfig_req r{};
    r.ilr_index = 950;
    r.ilr_addr = const_cast<struct sockaddr *>(reinterpret_cast<const struct sockaddr *>(addr));
    ifl_encap_rec e{};
    e.ier_encap = encap;
    r.ilr_encap = &e;
    return dialer_iflconfig(dl_, nullptr, IFOP_ADD, &r, out);
  }
  bool logged(const std::string &text) {
    for (const auto &e : kmem::log())
      if (e.second.find(text) != std::string::npos) return true;
    return false;
  }
  iftest::hierarchy h_;
  ifd_t *dl_ = nullptr;
};

TEST_F(dialer_units, AddsCheckTheirRequestAndStartIdle) {
  ifl_t *l = nullptr;
  // The first byte is the address length: 16 is refused where the accepted address below has 18.
  // The next address has the right length but 6 at byte 8, where the accepted one has 23.
  uint8_t bad_len[18] = {16, 18};
  bad_len[8] = 23;
  EXPECT_EQ(add(&l, bad_len), EINVAL);
  EXPECT_TRUE(logged("dl1: sdl address length 16 is invalid"));
  uint8_t bad_type[18] = {18, 18};
  bad_type[8] = 6;
  EXPECT_EQ(add(&l, bad_type), EINVAL);
  EXPECT_EQ(add(&l, nullptr, 12), EINVAL);
  EXPECT_TRUE(logged("dl1: encap 12 is invalid"));
  // None of the three refusals may leave a unit behind.
  EXPECT_EQ(ifl_findnext(dl_, nullptr), nullptr);

  uint8_t addr[18] = {18, 18};
  addr[8] = 23;
  // Bytes 12 and 13 become the unit's PPP flags, low byte first: 0x21 and 0x01 give 0x0121, which
  // is 0x100, 0x20 and 0x1 together.
  addr[12] = 0x20 | 0x01;
  addr[13] = 0x01;
  ASSERT_EQ(add(&l, addr), 0);
  EXPECT_TRUE(logged("dialer_iflconfig: op 1"));
  EXPECT_EQ(l->ifl_link_type, 4);
  EXPECT_EQ(l->ifl_encap, 17);
  EXPECT_NE(l->ifl_status & 0x10, 0u);
  EXPECT_EQ(dflt_get_filter_info(l)[0], DFLT_IDLE);
  EXPECT_EQ(l->ifl_ppp->ppp_mflags & (0x20 | 0x100 | 0x1), 0x20 | 0x100 | 0x1);
  ifl_t *again = nullptr;
  EXPECT_EQ(add(&again), EEXIST);

  // A monitored unit with families stays; without them it goes and leaves
  // the monitor list.
  dflt_process_interesting_pkt_trigger(l, IF_AF_INET);
  ASSERT_TRUE(dflt_find_ifl_in_list(l->ifl_index));
  iff_t fake{};
  l->ifl_iffs = &fake;
  EXPECT_EQ(dialer_iflconfig(dl_, l, IFOP_DELETE, nullptr, nullptr), EISCONN);
  l->ifl_iffs = nullptr;
  // Kept because the unit is gone after the delete, while the monitor list still has to be asked
  // about it.
  const uint32_t index = l->ifl_index;
  // Every option block the daemon's options made goes with the unit.
  ASSERT_EQ(uppp_ifl_alloc_common_options(l), 0);
  ASSERT_EQ(uppp_ifl_alloc_restart_timers(l), 0);
  ASSERT_EQ(uppp_ifl_alloc_pap(l), 0);
  EXPECT_EQ(dialer_iflconfig(dl_, l, IFOP_DELETE, nullptr, nullptr), 0);
  EXPECT_FALSE(dflt_find_ifl_in_list(index));
  EXPECT_EQ(dialer_iflconfig(dl_, nullptr, 9, nullptr, nullptr), EOPNOTSUPP);
  // Lets the idle timer run over the emptied list so that it stops, since this fixture's TearDown
  // does not do so.
  dflt_idle_timeout_handler(nullptr);
}

TEST_F(dialer_units, ACiscoHdlcDeviceGivesCiscoUnits) {
  // Changed before the add, because the unit takes its link type and encapsulation from the device
  // when it is made: 6 gives 5 and 18 here, where 4 gave 4 and 17.
  dl_->ifd_media.ifd_link = 6;
  ifl_t *l = nullptr;
  ASSERT_EQ(add(&l), 0);
  EXPECT_EQ(l->ifl_link_type, 5);
  EXPECT_EQ(l->ifl_encap, 18);
  EXPECT_NE(l->ifl_ppp->pp_cisco & PP_CISCO_HDLC_MODE, 0);
}

}  // namespace
