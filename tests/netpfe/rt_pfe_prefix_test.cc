// Routes towards the forwarding engines: which route of a prefix the
// engines hold after an add, change or delete, which routes may go there,
// and the transit-host knob.
#include <gtest/gtest.h>

#include <cstring>

#include "idl/sysconf_idl.h"
#include "net/if_local.h"
#include "net/route.h"
#include "net/rt_nexthop.h"
#include "netpfe/rt_pfe_prefix.h"
#include "netrtsock/rtsock_sysconf.h"

namespace {
rtentry_t *first_override;
bool override_on;
}  // namespace

extern "C" rtentry_t *__real_rt_first(rtentry_t *rt);
extern "C" rtentry_t *__wrap_rt_first(rtentry_t *rt) { return override_on ? first_override : __real_rt_first(rt); }

namespace {

constexpr uint16_t kPfe = 0x0080;

// A prefix with two routes, first then second, both replicated.
class rt_pfe_prefix_choice : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto *r : {first(), second(), other()}) {
      memset(r, 0, sizeof(storage_[0]));
      r->rt_ifstate = reinterpret_cast<struct rts_ifstate *>(&dummy_);
      r->rt_type = 1;
    }
    first()->rt_chain = second();
    first_override = first();
    override_on = true;
  }
  void TearDown() override { override_on = false; }
  rtentry_t *first() { return reinterpret_cast<rtentry_t *>(storage_[0]); }
  rtentry_t *second() { return reinterpret_cast<rtentry_t *>(storage_[1]); }
  rtentry_t *other() { return reinterpret_cast<rtentry_t *>(storage_[2]); }
  alignas(8) uint8_t storage_[3][sizeof(rtentry_t) + 16];
  uint64_t dummy_[8] = {};
};

TEST_F(rt_pfe_prefix_choice, TheRouteTheEnginesHoldByOperationPositionAndFlag) {
  enum who { NONE, FIRST, SECOND, OTHER };
  struct {
    int op;
    who rt, old;
    bool first_pfe, second_pfe, other_pfe;
    who want_new, want_old;
  } cases[] = {
      {RT_PFE_PREFIX_ADD, FIRST, NONE, false, true, false, FIRST, SECOND},
      {RT_PFE_PREFIX_ADD, FIRST, NONE, false, false, false, FIRST, NONE},
      {RT_PFE_PREFIX_ADD, SECOND, NONE, true, false, false, NONE, NONE},
      // A change that names the entry it replaced.
      {RT_PFE_PREFIX_CHANGE, FIRST, OTHER, false, false, true, FIRST, OTHER},
      {RT_PFE_PREFIX_CHANGE, FIRST, OTHER, false, false, false, FIRST, NONE},
      {RT_PFE_PREFIX_CHANGE, SECOND, OTHER, false, false, true, NONE, NONE},
      // A change in place.
      {RT_PFE_PREFIX_CHANGE, FIRST, NONE, true, false, false, FIRST, FIRST},
      {RT_PFE_PREFIX_CHANGE, FIRST, NONE, false, true, false, FIRST, SECOND},
      {RT_PFE_PREFIX_CHANGE, FIRST, FIRST, false, false, false, FIRST, NONE},
      {RT_PFE_PREFIX_CHANGE, SECOND, NONE, true, false, false, NONE, NONE},
      {RT_PFE_PREFIX_CHANGE, SECOND, NONE, false, true, false, FIRST, SECOND},
      {RT_PFE_PREFIX_CHANGE, SECOND, NONE, false, false, false, FIRST, NONE},
      {RT_PFE_PREFIX_DELETE, FIRST, NONE, true, false, false, SECOND, FIRST},
      {RT_PFE_PREFIX_DELETE, FIRST, NONE, false, false, false, SECOND, NONE},
      {RT_PFE_PREFIX_DELETE, SECOND, NONE, true, true, false, NONE, NONE},
  };
  auto route = [&](who w) -> rtentry_t * {
    switch (w) {
      case FIRST: return first();
      case SECOND: return second();
      case OTHER: return other();
      default: return nullptr;
    }
  };
  int i = 0;
  for (const auto &c : cases) {
    first()->rt_flags = c.first_pfe ? kPfe : 0;
    second()->rt_flags = c.second_pfe ? kPfe : 0;
    other()->rt_flags = c.other_pfe ? kPfe : 0;
    rtentry_t *n = reinterpret_cast<rtentry_t *>(1), *o = reinterpret_cast<rtentry_t *>(1);
    const int r = rt_pfe_prefix_proc_compute(c.op, 2, route(c.rt), route(c.old), &n, &o);
    EXPECT_EQ(n, route(c.want_new)) << "case " << i;
    EXPECT_EQ(o, route(c.want_old)) << "case " << i;
    EXPECT_EQ(r != 0, c.want_new != NONE || c.want_old != NONE) << "case " << i;
    i++;
  }
}

TEST_F(rt_pfe_prefix_choice, RoutesTheEnginesNeverTake) {
  rtentry_t *n, *o;
  for (uint8_t type : {uint8_t{2}, uint8_t{10}, uint8_t{12}, uint8_t{14}}) {
    first()->rt_type = type;
    EXPECT_FALSE(rt_pfe_prefix_is_candidate(first(), 2)) << int(type);
    second()->rt_flags = kPfe;
    EXPECT_EQ(rt_pfe_prefix_proc_compute(RT_PFE_PREFIX_ADD, 2, first(), nullptr, &n, &o), 1);
    EXPECT_EQ(n, nullptr) << "type " << int(type) << " is not sent";
    EXPECT_EQ(o, second()) << "the route it replaces still goes";
  }
  first()->rt_type = 1;
  EXPECT_TRUE(rt_pfe_prefix_is_candidate(first(), 2));
  // A multicast-group route needs its group next hop.
  first()->rt_type = 13;
  EXPECT_FALSE(rt_pfe_prefix_is_candidate(first(), 2));
  rnh_t group = {};
  group.rnh_type = RNH_MGROUP;
  first()->rt_nh = &group;
  EXPECT_TRUE(rt_pfe_prefix_is_candidate(first(), 2));
  first()->rt_nh = nullptr;
  first()->rt_type = 1;
  // Families above 61, routes without records and prefixes whose first
  // route has none choose nothing.
  EXPECT_EQ(rt_pfe_prefix_proc_compute(RT_PFE_PREFIX_ADD, 62, first(), nullptr, &n, &o), 0);
  EXPECT_EQ(n, nullptr);
  second()->rt_ifstate = nullptr;
  EXPECT_EQ(rt_pfe_prefix_proc_compute(RT_PFE_PREFIX_CHANGE, 2, second(), nullptr, &n, &o), 0);
  first()->rt_ifstate = nullptr;
  second()->rt_ifstate = reinterpret_cast<struct rts_ifstate *>(&dummy_);
  EXPECT_EQ(rt_pfe_prefix_proc_compute(RT_PFE_PREFIX_CHANGE, 2, second(), nullptr, &n, &o), 0);
}

TEST(rt_pfe_prefix, TheTransitKnobIsStoredAndRead) {
  const int saved = rt_pfe_transit_host;
  struct rts_sysconf_msg m = {};
  m.transit_host = 0;
  rt_pfe_transit_knob_set(&m);
  EXPECT_EQ(rt_pfe_transit_host, 0);
  m.transit_host = 7;
  rt_pfe_transit_knob_get(&m);
  EXPECT_EQ(m.transit_host, 0u);
  m.transit_host = 1;
  rt_pfe_transit_knob_set(&m);
  EXPECT_EQ(rt_pfe_transit_host, 1);
  rt_pfe_transit_host = saved;
}

}  // namespace
