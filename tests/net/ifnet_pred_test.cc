// Interface predicates, underlying devices, next-hop slots, settable flags,
// primary addresses of unnumbered families and unit redundancy.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ifnet_fixture.h"
#include "kmem_hooks.h"
#include "net/if_irb.h"
#include "net/if_local.h"
#include "net/if_pred.h"
#include "net/if_unnumbered.h"
#include "net/if_var_calls.h"
#include "net/route.h"
#include "net/rt_neighbours.h"
#include "net/rt_nexthop.h"
#include "netrtsock/rts_rtlisteners.h"
#include "sys/mbuf.h"
#include "sys/kernel.h"

namespace {

// Interface predicates and lookups are run against units built by the fixture, with stubs for the
// calls that lead into next hops, PPPoE, tunnels, ownership and timers. Functions taking a next
// hop get a fake_nh through a void pointer, and the stubbed accessors read the answers from it;
// the one real next hop is mapped to a fake record instead. The stubs answer from variables in
// this namespace, which the fixture or the test sets first. The later tests cover redundancy,
// underlying devices, unnumbered families and the reports for packets on an unexpected family.
struct fake_nh {
  iff_t *iff;
  int type;
  uint32_t l2;
  bool multirt;
};
// The unit under a PPPoE unit, and the unit a subscriber tunnel token names.
struct tunnel {
  ifl_t *pppoe_under;
  ifl_t *token;
} tun;
// One real next hop the accessors describe through a fake record, and the
// forwarding-side announcements made for it.
const rnh_t *real_nh;
fake_nh real_view;
std::vector<int> real_nh_pre_ops;
// Accessors may be handed either a fake record or the real next hop. Comparing addresses first
// keeps the real one, which has another layout, from being read as a fake_nh.
const fake_nh *view(const void *nh) {
  return nh == real_nh ? &real_view : static_cast<const fake_nh *>(nh);
}
bool owner_is_us, dialer_pool;
std::vector<std::string> timer_calls;

}  // namespace

extern "C" {
iff_t *__wrap_rnh_iff_of(const void *nh) { return view(nh)->iff; }
int __wrap_rnh_type_of(const void *nh) { return view(nh)->type; }
uint32_t __wrap_rnh_l2_ifl_index(const void *nh) { return view(nh)->l2; }
bool __wrap_rnh_is_indr_multirt(const void *nh) { return view(nh)->multirt; }
int __real_rt_pfe_nh_ifstate_pre_op(int op, rnh_t *nh);
int __wrap_rt_pfe_nh_ifstate_pre_op(int op, rnh_t *nh) {
  // Outside the IRB test real_nh is null, so without the separate null check a null next hop would
  // be recorded here instead of going on to the real function.
  if (nh == nullptr || nh != real_nh) return __real_rt_pfe_nh_ifstate_pre_op(op, nh);
  real_nh_pre_ops.push_back(op);
  return 0;
}
ifl_t *__wrap_pppoe_uintf_find(ifl_t *) { return tun.pppoe_under; }
ifl_t *__wrap_sul_tunnel_token_ifl(const ifl_t *) { return tun.token; }
bool __wrap_sul_is_ifd_owner(const ifd_t *) { return owner_is_us; }
bool __wrap_ifl_has_dialer_pool(const ifl_t *) { return dialer_pool; }
// The callback is not run; only the delay is recorded, and the function pointer is checked to be
// the redundancy timeout.
struct callout_handle __wrap_timeout(timeout_t *fn, void *arg, int ticks) {
  timer_calls.push_back("timeout " + std::to_string(ticks));
  EXPECT_EQ(fn, if_pfe_ifl_redundancy_active_timeout);
  // The returned handle must be non-null, so that a later untimeout can be told from one made
  // without a pending timer. Being static, the callout outlives this call.
  static struct callout c;
  (void)arg;
  return {&c};
}
void __wrap_untimeout(timeout_t *, void *, struct callout_handle h) {
  timer_calls.push_back(h.callout != nullptr ? "untimeout" : "untimeout none");
}
}

namespace {

class ifnet_pred : public ::testing::Test {
 protected:
  void SetUp() override {
    kmem::log().clear();
    tun = {};
    owner_is_us = dialer_pool = false;
    timer_calls.clear();
    use_agg_nh = 1;
    qrv_cap_p->replica = 0;
  }
  // These two are globals of the code under test, so they are put back here to keep the last loop
  // value or row from reaching another test.
  void TearDown() override {
    use_agg_nh = 1;
    qrv_cap_p->replica = 0;
  }
  ifl_t *unit_on(uint16_t porttype, uint16_t index = 0) {
    // Both counters are static and keep rising from one test to the next in the same run, starting
    // at unit 100 and device 20. Indexes such as 999 and 4321 can therefore stand for units that
    // do not exist.
    static uint32_t next_index = 100;
    static uint16_t next_dev = 20;
    ifd_t *d = h.device("dev" + std::to_string(next_dev), index ? index : next_dev);
    next_dev++;
    d->ifd_media.ifm_porttype = porttype;
    return h.unit(d, 0, next_index++);
  }
  iftest::hierarchy h;
};

TEST_F(ifnet_pred, PortTypePredicates) {
  struct row {
    uint16_t porttype;
    int agg_nh;
    bool aggregate, agg_ether, container, pseudo, spans, nh_pseudo;
  };
  const row rows[] = {
      {29, 1, true, true, false, false, true, true},
      {29, 0, true, true, true, false, true, true},
      {104, 1, true, true, false, false, true, true},
      {104, 0, true, true, true, false, true, true},
      {108, 1, true, true, true, false, false, true},
      {30, 1, true, false, false, false, false, true},
      {79, 1, true, false, false, false, false, true},
      {37, 1, false, false, false, false, true, true},
      {80, 1, false, false, false, false, true, true},
      {67, 1, false, false, false, true, false, false},
      {68, 1, false, false, false, true, false, false},
      {97, 1, false, false, false, false, false, true},
      {1, 1, false, false, false, false, false, false},
  };
  // Each row gets a new unit with a family, so one port type is seen through the unit, its device
  // and a next hop. Types 29 and 104 are containers only while use_agg_nh is 0, whereas 108 is one
  // even with the setting at 1.
  for (const row &r : rows) {
    use_agg_nh = r.agg_nh;
    ifl_t *u = unit_on(r.porttype);
    fake_nh nh{h.family(u, 2), 1, 0, false};
    std::string what = std::to_string(r.porttype) + " use_agg_nh " + std::to_string(r.agg_nh);
    EXPECT_EQ(is_aggregate_ifl(u), r.aggregate) << what;
    EXPECT_EQ(is_aggregate_ether_ifl(u), r.agg_ether) << what;
    EXPECT_EQ(is_container_ifl(u), r.container) << what;
    EXPECT_EQ(is_container_ifd(u->ifl_dev), r.container) << what;
    EXPECT_EQ(is_pseudo_ifl(u), r.pseudo) << what;
    EXPECT_EQ(ifl_can_span_fes(u), r.spans) << what;
    EXPECT_EQ(rnh_net_is_device_from_nh_pseudo(&nh), r.nh_pseudo) << what;
  }
  // A unit without a device has no port type to look at. It has to answer false like a null
  // pointer does, and not be followed through its null ifl_dev.
  ifl_t orphan{};
  for (const ifl_t *u : {static_cast<const ifl_t *>(nullptr), static_cast<const ifl_t *>(&orphan)}) {
    EXPECT_FALSE(is_aggregate_ifl(u));
    EXPECT_FALSE(is_aggregate_ether_ifl(u));
    EXPECT_FALSE(is_pseudo_ifl(u));
    EXPECT_FALSE(ifl_is_dialer(u));
  }
  EXPECT_FALSE(is_container_ifd(nullptr));

  // The value 2 shows that the setting is compared with 1: family 45 is a container link for 0 and
  // 2 but not for 1. Families 59 and 2 do not depend on it.
  for (int agg : {0, 1, 2}) {
    use_agg_nh = agg;
    EXPECT_TRUE(iff_af_is_container_link(59));
    EXPECT_EQ(iff_af_is_container_link(45), agg != 1);
    EXPECT_FALSE(iff_af_is_container_link(2));
  }
  for (uint16_t i = 1; i < 10; i++) {
    ifd_t d{};
    d.ifd_index = i;
    EXPECT_EQ(is_internal_link(&d), i == 2 || i == 3 || i == 7 || i == 8) << i;
  }
  ifl_t *u = unit_on(1);
  // Class 27 is a dialer by itself and class 20 only together with a dialer pool. For class 3 the
  // pool makes no difference.
  for (auto [cls, pool, want] : {std::tuple{27, false, true}, std::tuple{20, false, false},
                                 std::tuple{20, true, true}, std::tuple{3, true, false}}) {
    u->ifl_dev->ifd_media.ifm_class = static_cast<uint8_t>(cls);
    dialer_pool = pool;
    EXPECT_EQ(ifl_is_dialer(u), want) << cls;
  }
  // The modes exclude one another: each of 1, 2 and 3 satisfies one predicate, and 0 and 4 satisfy
  // none.
  for (uint8_t mode = 0; mode < 5; mode++) {
    u->ifl_dev->ifd_media.ifm_unidir = mode;
    EXPECT_EQ(ifd_is_unidirectional_parent(u->ifl_dev), mode == 1);
    EXPECT_EQ(ifd_is_unidirectional_tx(u->ifl_dev), mode == 2);
    EXPECT_EQ(ifd_is_unidirectional_rx(u->ifl_dev), mode == 3);
  }
}

TEST_F(ifnet_pred, RedundancyStateAndTheWaitTimer) {
  ifl_t *standby = unit_on(1);
  // A unit without redundancy state counts as active and has working status 0, so callers need not
  // allocate anything for units that are not redundant.
  EXPECT_TRUE(ifl_redundancy_is_active(standby));
  EXPECT_EQ(ifl_redundancy_get_working_status(standby), 0u);
  ASSERT_EQ(ifl_alloc_redundancy_state(standby), 0);
  void *st = standby->ifl_redundancy;
  // A second allocation must return success and keep the existing record. Replacing it would lose
  // the partner and the state stored there.
  ASSERT_EQ(ifl_alloc_redundancy_state(standby), 0);
  EXPECT_EQ(standby->ifl_redundancy, st);
  auto *r = static_cast<struct ifl_redundancy *>(st);
  r->ifr_state = IFL_REDUNDANCY_STANDBY;
  r->ifr_working_status = 5;
  strcpy(r->ifr_partner, "ae-partner");
  r->ifr_partner_unit = 4;
  EXPECT_FALSE(ifl_redundancy_is_active(standby));
  // The partner is looked up by device name and unit number. No such device exists yet, so the
  // lookup gives null and the unit's own status, 5, is reported.
  EXPECT_EQ(ifl_get_redundant_ifl(standby), nullptr);
  EXPECT_EQ(ifl_redundancy_get_working_status(standby), 5u);

  // On a backup engine the wait is the master's business.
  qrv_cap_p->replica = 1;
  ifl_redundancy_start_active_wait_timer(standby);
  EXPECT_TRUE(timer_calls.empty());
  qrv_cap_p->replica = 0;
  ifl_redundancy_start_active_wait_timer(standby);
  EXPECT_EQ(timer_calls, std::vector<std::string>{"timeout " + std::to_string(10 * hz)});
  ifl_redundancy_stop_active_wait_timer(standby);
  // The first stop cancels the timer and the second finds none pending, so the list grows from one
  // entry to two and not to three.
  ifl_redundancy_stop_active_wait_timer(standby);
  EXPECT_EQ(timer_calls.size(), 2u);
  EXPECT_EQ(timer_calls[1], "untimeout");

  // With its partner found (and active) there is nothing to wait for.
  ifd_t *pd = h.device("ae-partner", 30);
  ifl_t *partner = h.unit(pd, 4, 300);
  EXPECT_EQ(ifl_get_redundant_ifl(standby), partner);
  // The partner has no redundancy state of its own and so counts as active, which turns the
  // reported status from the stored 5 into 2. Once it is marked standby below, the stored 5 shows
  // again.
  EXPECT_EQ(ifl_redundancy_get_working_status(standby), 2u);
  ifl_redundancy_start_active_wait_timer(standby);
  EXPECT_EQ(timer_calls.size(), 2u);
  ASSERT_EQ(ifl_alloc_redundancy_state(partner), 0);
  static_cast<struct ifl_redundancy *>(partner->ifl_redundancy)->ifr_state = IFL_REDUNDANCY_STANDBY;
  EXPECT_EQ(ifl_redundancy_get_working_status(standby), 5u);

  timer_calls.clear();
  ifl_free_redundancy_state(partner);
  r->ifr_partner_unit = 5;  // a partner that cannot be found: the timer starts
  ifl_redundancy_start_active_wait_timer(standby);
  // The state is freed while the wait is pending, and this must cancel the timer too: the list
  // shows the start followed by a real untimeout.
  ifl_free_redundancy_state(standby);
  EXPECT_EQ(timer_calls, (std::vector<std::string>{"timeout " + std::to_string(10 * hz), "untimeout"}));
  EXPECT_EQ(standby->ifl_redundancy, nullptr);
  // Both redundancy records, the partner's and the standby's, have been handed back, so no block
  // of this type may be left.
  EXPECT_EQ(kmem::blocks(M_IFLOGICAL), 0);
}

TEST_F(ifnet_pred, UnderlyingDevices) {
  // A demultiplexing unit names the unit under it by index and generation.
  ifl_t *tunnel = unit_on(107);
  ifl_t *under = unit_on(1);
  // The generation number has to agree with the one the tunnel recorded. Otherwise a unit that was
  // deleted and added again under the same index would be taken for the old one.
  under->ifl_gennum = 140;
  tunnel->ifl_demux_uindex = under->ifl_index;
  tunnel->ifl_demux_ugen = 140;
  EXPECT_EQ(ifl_get_l2ifd(tunnel), under->ifl_dev);
  // Deleted and added again: a new generation number.
  under->ifl_gennum = 141;
  // The lookup does not fail when the reference is stale; it falls back to the tunnel's own device
  // and logs one line at level 7.
  EXPECT_EQ(ifl_get_l2ifd(tunnel), tunnel->ifl_dev);
  std::string msg = "ifl_get_l2ifd: invalid underlying interface (" + std::to_string(under->ifl_index) +
                    ") for ifl " + tunnel->ifl_dev->ifd_name + ".0.\n";
  ASSERT_EQ(kmem::log().size(), 1u);
  EXPECT_EQ(kmem::log()[0], (std::pair<int, std::string>{7, msg}));
  kmem::log().clear();
  tunnel->ifl_demux_uindex = 0;  // none recorded
  EXPECT_EQ(ifl_get_l2ifd(tunnel), tunnel->ifl_dev);
  ASSERT_EQ(kmem::log().size(), 1u);
  EXPECT_EQ(kmem::log()[0].second, "ifl_get_l2ifd: invalid underlying interface (0) for ifl " +
                                       std::string(tunnel->ifl_dev->ifd_name) + ".0.\n");

  // A PPPoE unit lies on the device of the unit its session runs over.
  kmem::log().clear();
  ifl_t *pseudo = unit_on(67);
  tun = {under, nullptr};
  EXPECT_EQ(ifl_get_l2ifd(pseudo), under->ifl_dev);
  ifd_t gone_dev{};
  snprintf(gone_dev.ifd_name, IFD_NAMELEN, "gone");
  // This unit is built on the stack and is not part of the hierarchy. It is turned down although
  // it has a device, and the message names that device instead of printing an index.
  ifl_t gone{};
  gone.ifl_dev = &gone_dev;
  tun.pppoe_under = &gone;
  EXPECT_EQ(ifl_get_l2ifd(pseudo), pseudo->ifl_dev);
  ASSERT_EQ(kmem::log().size(), 1u);
  EXPECT_EQ(kmem::log()[0].second, std::string("ifl_get_l2ifd: invalid underlying interface (gone) for ifl ") +
                                       pseudo->ifl_dev->ifd_name + ".0.\n");
  tun.pppoe_under = nullptr;
  EXPECT_EQ(ifl_get_l2ifd(pseudo), pseudo->ifl_dev);
  EXPECT_EQ(ifl_get_l2ifd(nullptr), nullptr);

  // A subscriber device's unit lies on the device of its tunnel token.
  ifl_t *sub = unit_on(1);
  tun.token = under;
  EXPECT_EQ(ifl_get_phy_ifd(sub), sub->ifl_dev);  // no owner
  // Only the address of this variable is used, as a non-null owner mark; its value is not needed.
  int owner;
  sub->ifl_dev->ifd_owner = &owner;
  EXPECT_EQ(ifl_get_phy_ifd(sub), under->ifl_dev);
  // An owned device whose token leads to no unit falls back to the unit's own device, just as a
  // device without an owner does.
  tun.token = nullptr;
  EXPECT_EQ(ifl_get_phy_ifd(sub), sub->ifl_dev);
  EXPECT_EQ(ifl_get_phy_ifd(nullptr), nullptr);
}

TEST_F(ifnet_pred, NextHopSlotsAndEngineNextHops) {
  ifl_t *port = unit_on(1);
  port->ifl_dev->ifd_media.ifm_fpc_slot = 3;
  ifl_t *unknown = unit_on(0);
  unknown->ifl_dev->ifd_media.ifm_fpc_slot = 4;
  ifl_t *agg = unit_on(29);
  // Slot 255 is also the answer when no slot can be found. The aggregate still counts as an engine
  // next hop, so the slot alone does not tell whether a next hop belongs to the engines.
  agg->ifl_dev->ifd_media.ifm_fpc_slot = 255;
  ifl_t *local = unit_on(0);
  // The index is overwritten after creation, because unit 0 is a special case: next-hop type 7 on
  // it gives slot 0, while another type falls through to the unknown port type and gives 255.
  local->ifl_index = 0;
  iff_t *fport = h.family(port, 2), *funk = h.family(unknown, 2), *fagg = h.family(agg, 2),
        *flocal = h.family(local, 2);
  iff_t orphan_family{};
  struct {
    const char *what;
    fake_nh nh;
    uint8_t slot;
    bool pfe;
  } const rows[] = {
      {"a port", {fport, 1, 0, false}, 3, true},
      {"unknown port type", {funk, 1, 0, false}, 255, false},
      {"aggregate without slot", {fagg, 1, 0, false}, 255, true},
      {"resolve on unit 0", {flocal, 7, 0, false}, 0, true},
      {"another type on unit 0", {flocal, 1, 0, false}, 255, false},
      {"local types 8-14", {fport, 8, 0, false}, 3, false},
      {"type 14", {fport, 14, 0, false}, 3, false},
      {"type 15", {fport, 15, 0, false}, 3, true},
      {"indirect multi-route", {fport, 1, 0, true}, 3, false},
      {"no family", {nullptr, 1, 0, false}, 255, false},
      {"family without unit", {&orphan_family, 1, 0, false}, 255, false},
  };
  // Slot and engine membership are separate answers. Types 8 to 14 and indirect multi-route next
  // hops keep the port's slot 3 but are not engine next hops; type 15, just past the range, is one
  // again.
  for (auto &r : rows) {
    EXPECT_EQ(rnh_net_get_slot_from_nh(&r.nh), r.slot) << r.what;
    EXPECT_EQ(if_nh_is_pfe(&r.nh), r.pfe) << r.what;
  }
  EXPECT_EQ(rnh_net_get_slot_from_nh(nullptr), 255);

  // Routing-and-bridging next hops naming an aggregated Ethernet unit.
  ifl_t *irb = unit_on(80);
  iff_t *firb = h.family(irb, 2);
  // To answer true, the next hop must be on an IRB unit and its layer-2 index must lead to an
  // aggregated Ethernet unit. The other four records each break one of these conditions.
  fake_nh to_agg{firb, 1, agg->ifl_index, false}, to_port{firb, 1, port->ifl_index, false},
      to_none{firb, 1, 0, false}, to_missing{firb, 1, 999, false}, not_irb{fport, 1, agg->ifl_index, false};
  EXPECT_TRUE(is_irb_l2_intf_aggregate_ifl(&to_agg));
  EXPECT_FALSE(is_irb_l2_intf_aggregate_ifl(&to_port));
  EXPECT_FALSE(is_irb_l2_intf_aggregate_ifl(&to_none));
  EXPECT_FALSE(is_irb_l2_intf_aggregate_ifl(&to_missing));
  EXPECT_FALSE(is_irb_l2_intf_aggregate_ifl(&not_irb));
}

TEST_F(ifnet_pred, AnIrbNeighbourLeavingAnAggregateMemberIsWithdrawnFromTheEngines) {
  ifl_t *agg = unit_on(29), *port = unit_on(1), *irb = unit_on(80), *plain = unit_on(1);
  iff_t *firb = h.family(irb, 2), *fplain = h.family(plain, 2);
  rnh_t nh{};
  real_nh = &nh;
  struct {
    const char *what;
    iff_t *family;
    uint8_t state;
    uint32_t l2;
    bool withdrawn;
  } const rows[] = {
      {"marked, on an aggregate", firb, 2, agg->ifl_index, true},
      {"unmarked", firb, 0, agg->ifl_index, false},
      {"state 1", firb, 1, agg->ifl_index, false},
      {"state 3", firb, 3, agg->ifl_index, false},
      {"marked, on a port", firb, 2, port->ifl_index, false},
      {"marked, no layer-2 unit", firb, 2, 0, false},
      {"marked, not an IRB next hop", fplain, 2, agg->ifl_index, false},
  };
  for (auto &r : rows) {
    // State 3 contains the bit of state 2 and still must not withdraw anything, so the state is
    // compared as a whole value and not tested as a bit.
    nh.rnh_xflags = r.state;
    real_view = {r.family, 2, r.l2, false};
    real_nh_pre_ops.clear();
    irb_l2_interface_change(&nh);
    EXPECT_EQ(real_nh_pre_ops, r.withdrawn ? std::vector<int>{3} : std::vector<int>{}) << r.what;
  }
  irb_l2_interface_change(nullptr);
  // nh lives on this test's stack. If its address stayed in real_nh, a later fake record placed at
  // the same address would be answered from real_view.
  real_nh = nullptr;
}

TEST_F(ifnet_pred, SettableFlagsAndFilterLists) {
  ifl_t *u = unit_on(1);
  ifd_t *d = u->ifl_dev;
  int owner;
  struct {
    bool backup, owned, ours;
    uint32_t want;
  } const rows[] = {
      {false, false, false, IFD_CANSET_FLAGS},
      {true, false, false, IFD_CANSET_FLAGS_REPLICA},
      {false, true, false, IFD_CANSET_FLAGS_REPLICA},
      {false, true, true, IFD_CANSET_FLAGS},
      {true, true, true, IFD_CANSET_FLAGS_REPLICA},
  };
  // Being a backup decides first: the last row is owned by us and still gets the replica set. On a
  // master, only a device owned by someone else is restricted in the same way.
  for (auto &r : rows) {
    qrv_cap_p->replica = r.backup;
    d->ifd_owner = r.owned ? &owner : nullptr;
    owner_is_us = r.ours;
    EXPECT_EQ(ifd_canset_flags_get(d), r.want);
  }
  // A device kind's record with its 802 list right after the generic part.
  struct {
    ifd_t ifd;
    void *list;
  } kind{};
  int devlist, unitlist;
  kind.list = &devlist;
  u->ifl_802_filters = &unitlist;
  // With no flag set, the list is read from the memory behind the generic part, so the ifd_t
  // passed in must really be the first member of a larger record.
  EXPECT_EQ(ifd_i802_filter_list(&kind.ifd, u), &devlist);
  kind.ifd.ifd_kflags = IFDK_OWN_802;
  EXPECT_EQ(ifd_i802_filter_list(&kind.ifd, u), &unitlist);
  // An IRB unit keeps its own list, whatever the device's flags say.
  kind.ifd.ifd_media.ifm_porttype = 80;
  // The flag is cleared again so that the unit's list can only be chosen because of the port type.
  kind.ifd.ifd_kflags = 0;
  EXPECT_EQ(ifd_i802_filter_list(&kind.ifd, u), &unitlist);
}

TEST_F(ifnet_pred, PrimaryAddressOfUnnumberedFamilies) {
  EXPECT_EQ(iff_primary_addr(nullptr), nullptr);
  ifl_t *donor_unit = unit_on(1);
  iff_t *donor = h.family(donor_unit, 2);
  ifa_t *donor_addr = h.address(donor, nullptr);
  donor->iff_primary = donor_addr;
  EXPECT_EQ(iff_primary_addr(donor), donor_addr);

  // The donor's index is kept right behind the generic family record, so an unnumbered family has
  // to be allocated with this tail.
  struct {
    iff_t iff;
    struct iff_unnum un;
  } borrower{};
  borrower.iff.iff_af = 2;
  borrower.iff.iff_flags = IFFF_UNNUMBERED;
  ifa_t own{};
  // The borrower gets an address of its own to show that it is ignored: while the unnumbered flag
  // is set, the result is the donor's address or null.
  borrower.iff.iff_primary = &own;
  borrower.un.iffu_donor = donor_unit->ifl_index;
  EXPECT_EQ(iff_primary_addr(&borrower.iff), donor_addr);
  borrower.un.iffu_donor = 999;
  EXPECT_EQ(iff_primary_addr(&borrower.iff), nullptr);
  // The valid donor is restored first, so the null results that follow come from the family code
  // and not from the lookup of unit 999.
  borrower.un.iffu_donor = donor_unit->ifl_index;
  borrower.iff.iff_af = 62;
  EXPECT_EQ(iff_primary_addr(&borrower.iff), nullptr);
  // The donor unit has only a family with code 2, so a search for 28 on it finds nothing.
  borrower.iff.iff_af = 28;  // the donor is looked up by the borrower's own code
  EXPECT_EQ(iff_primary_addr(&borrower.iff), nullptr);
}

// Mismatch reports: what the listener heard, and the key the table gave.
struct mismatch {
  int af;
  uint32_t unit;
  uint16_t bits;
  uint8_t key0;
};
std::vector<mismatch> mismatches;
int heard(void *, int16_t af, uint32_t unit, uint16_t bits, const uint8_t *key) {
  mismatches.push_back({af, unit, bits, key[0]});
  return 0;
}
int prefix_result;
std::vector<uint16_t> prefix_asked;
int table_prefix(struct rtb *, struct mbuf *, uint16_t plen, uint8_t *key) {
  prefix_asked.push_back(plen);
  // The key is filled in even when an error is returned, so the row with EINVAL shows that the
  // result code decides and not the presence of key bytes.
  key[0] = 0xa5;
  return prefix_result;
}

TEST_F(ifnet_pred, PacketsOnAnUnexpectedFamilyAreReportedWithTheirKey) {
  static struct route_procs procs = {};
  procs.rp_getprefix = table_prefix;
  static struct rtb table = {};
  table.rtb_procs = &procs;
  ifl_t *u = unit_on(1);
  // Family 25 gets a table and a place on the unit like the other two. Its row without a report is
  // then due to the code itself and not to a failed lookup.
  for (int af : {2, 28, 25}) {
    iff_t *f = h.family(u, static_cast<uint8_t>(af), 7);
    (void)f;
    ASSERT_EQ(ift_insert(&rt_table_list[af].ri_ift, &table, 7), 0);
  }
  struct mbuf m;
  memset(&m, 0, sizeof m);
  m.m_pkthdr.rcvif = u->ifl_index;
  mismatches.clear();
  prefix_asked.clear();
  prefix_result = 0;

  // This has to run before the listener is registered. It shows that without one the table is not
  // even asked for a key.
  if_mismatch_notify(2, &m);
  EXPECT_TRUE(mismatches.empty()) << "no listener, no report";
  EXPECT_TRUE(prefix_asked.empty());
  ASSERT_EQ(rts_ifmmregister(0, heard, nullptr), 1);
  struct {
    const char *what;
    int af;
    uint32_t rcvif;
    int prefix;
    std::vector<uint16_t> asked;
    size_t reports;
  } rows[] = {
      {"IPv4: a 104-bit key", 2, u->ifl_index, 0, {104}, 1},
      {"IPv6: a 256-bit key", 28, u->ifl_index, 0, {256}, 1},
      {"family 25 has no key", 25, u->ifl_index, 0, {}, 0},
      {"no such family on the unit", 37, u->ifl_index, 0, {}, 0},
      {"no such unit", 2, 4321, 0, {}, 0},
      {"code 62", 62, u->ifl_index, 0, {}, 0},
      {"the table gives no key", 2, u->ifl_index, EINVAL, {104}, 0},
  };
  // Each row sets the packet's receiving unit and the table's answer, then checks how far the call
  // got: an empty list of lengths means it stopped before the table, and a length without a report
  // means the table refused.
  for (const auto &r : rows) {
    mismatches.clear();
    prefix_asked.clear();
    prefix_result = r.prefix;
    m.m_pkthdr.rcvif = r.rcvif;
    if_mismatch_notify(r.af, &m);
    EXPECT_EQ(prefix_asked, r.asked) << r.what;
    ASSERT_EQ(mismatches.size(), r.reports) << r.what;
    if (r.reports == 1) {
      EXPECT_EQ(mismatches[0].af, r.af) << r.what;
      EXPECT_EQ(mismatches[0].unit, u->ifl_index) << r.what;
      // The listener must be told the same key length that was asked of the table, 104 or 256
      // bits.
      EXPECT_EQ(mismatches[0].bits, r.asked[0]) << r.what;
      EXPECT_EQ(mismatches[0].key0, 0xa5) << r.what;
    }
  }
  ASSERT_EQ(rts_ifmmregister(1, heard, nullptr), 1);
  // The tables are taken out again because rt_table_list is global: a later test would otherwise
  // find index 7 occupied and pointing at this table.
  for (int af : {2, 28, 25}) ift_remove(&rt_table_list[af].ri_ift, 7);
}

}  // namespace
