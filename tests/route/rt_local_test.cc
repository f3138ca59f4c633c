// The local units of route tables on a started interface layer: the
// reserved tables on the reserved units, one unit per table id shared by
// the families, and the order in which a table's free takes its routes,
// next hops, replication record, local family, unit, name and logical
// router, with the texts of its failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kmem_hooks.h"
#include "net/if_local.h"
#include "net/if_tree.h"
#include "net/nh_index.h"
#include "net/rt_neighbours.h"
#include "net/rt_iflist.h"
#include "net/rt_request.h"
#include "net/rt_resolve.h"
#include "netinet6/ip6_var.h"
#include "sys/domain.h"
#include "netinet/ip_var.h"
#include "inet_start.h"
#include "sys/errno.h"

// The interface layer with the test device type, started once (if_tst.cc).
namespace tst {
void start();
}

namespace {

// What the table looked like at each step of its free that is visible
// from outside.
struct seen {
  std::string what;
  bool table_nh;     // the table still holds its table next hop
  bool perm_nh;      // ... its permanent next hops
  bool local_family; // its local family is still on its unit
  bool named;        // its name is still in the family's tree
};
std::vector<seen> g_seen;
struct rtb *g_watched;

void record(const char *what, struct rtb *rtb) {
  if (rtb != g_watched) return;
  bool perm = false;
  for (rnh_t *nh : rtb->rtb_perm_nh) perm |= nh != nullptr;
  g_seen.push_back({what, rtb->rtb_table_nh != nullptr, perm,
                    rt_table_local_iff(rtb, rtb->rtb_af) != nullptr,
                    rt_table_name_find(rtb->rtb_af, 0, rtb->rtb_name) == rtb});
}

}  // namespace

extern "C" {
void __real_rts_rtreport(int op, struct rtb *rtb, struct rtentry *rt, struct rtentry *old, const void *src);
void __wrap_rts_rtreport(int op, struct rtb *rtb, struct rtentry *rt, struct rtentry *old, const void *src) {
  if (op == 3) record(("route delete /" + std::to_string(rt->rt_plen)).c_str(), rtb);
  __real_rts_rtreport(op, rtb, rt, old, src);
}
void __real_rts_rtb_ifstate_detach(struct rtb *rtb);
void __wrap_rts_rtb_ifstate_detach(struct rtb *rtb) {
  record("table record detach", rtb);
  __real_rts_rtb_ifstate_detach(rtb);
}
}

namespace {

class route_local : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool started;
    if (!started) {
      started = true;
      tst::start();
      inet_start();
      net_add_domain(&inet6domain);
    }
    g_seen.clear();
    g_watched = nullptr;
    kmem::log().clear();
  }
  static rt_table_req req(int af, const char *name, uint8_t lrid = 0) {
    rt_table_req r{};
    r.rtr_af = static_cast<uint8_t>(af);
    r.rtr_id = RT_TABLE_ID_BY_NAME;
    r.rtr_name = name;
    r.rtr_namelen = static_cast<uint32_t>(strlen(name) + 1);
    r.rtr_lrid = lrid;
    r.rtr_options = 1;
    r.rtr_def_nh_type = RNH_REJECT;
    return r;
  }
  static rtb *add(int af, const char *name, uint8_t lrid = 0) {
    rt_table_req r = req(af, name, lrid);
    rtb *t = nullptr;
    EXPECT_EQ(rt_table_request(1, &r, &t, nullptr), 0) << name;
    return t;
  }
  static int del(rtb *t) {
    rt_table_req r = req(t->rtb_af, t->rtb_name);
    rtb *out = nullptr;
    return rt_table_request(3, &r, &out, nullptr);
  }
  static ifl_t *unit_of(uint16_t id) { return ifl_find(&ifd_local, id); }
};

TEST_F(route_local, TheReservedTablesSitOnTheReservedUnits) {
  struct row {
    int af;
    uint16_t id;
  } rows[] = {{2, 0}, {2, 1}, {2, 2}, {28, 0}, {28, 1}};
  for (const row &w : rows) {
    SCOPED_TRACE(std::to_string(w.af) + "/" + std::to_string(w.id));
    ifl_t *u = unit_of(w.id);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->ifl_index, w.id);
    iff_t *f = iff_find(u, static_cast<unsigned>(w.af));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->iff_rtb_id, w.id);
    EXPECT_EQ(rt_table_local_iff(rt_table_get(w.af, w.id), w.af), f);
  }
  EXPECT_EQ(iff_find(unit_of(2), 28), nullptr) << "IPv6 has no table 2";
}

TEST_F(route_local, TheTablesOfOneIdShareTheirUnit) {
  rtb *v4 = add(2, "blue"), *v6 = add(28, "blue");
  ASSERT_NE(v4, nullptr);
  ASSERT_NE(v6, nullptr);
  uint16_t id = v4->rtb_id;
  ifl_t *u = unit_of(id);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->ifl_dev, &ifd_local);
  EXPECT_GT(u->ifl_index, 2u);
  EXPECT_EQ(rt_table_local_iff(v4, 2)->iff_ifl, u);
  EXPECT_EQ(rt_table_local_iff(v6, 28)->iff_ifl, u);
  EXPECT_EQ(rt_table_local_iff(v4, 2)->iff_rtb_id, id);
  ASSERT_EQ(del(v4), 0);
  EXPECT_EQ(unit_of(id), u) << "the IPv6 table still has the id";
  EXPECT_EQ(iff_find(u, 2), nullptr);
  EXPECT_NE(iff_find(u, 28), nullptr);
  ASSERT_EQ(del(v6), 0);
  EXPECT_EQ(unit_of(id), nullptr);
}

TEST_F(route_local, ADaemonsResolveNextHopLeavesThroughTheLocalFamily) {
  rtb *t = rt_table_get(2, 0);
  rtr_parameters p{32, 3, 5};
  uint8_t k[4] = {10, 9, 9, 0};
  rnh_t *nh = nullptr;
  ASSERT_EQ(rtr_nhrequest(t, 24, k, RNH_RESOLVE, 0, nullptr, 0, RTR_DETAIL_KIND, &p, &nh), 0);
  EXPECT_EQ(nh->rnh_type, RNH_RESOLVE);
  EXPECT_EQ(nh->rnh_iff, rt_table_local_iff(t, 2));
  // Units of .local. are public (only units of other private devices are
  // private), and so is the next hop.
  EXPECT_FALSE(rnh_is_private(nh));
  EXPECT_GE(nh->rnh_index, nhid_get_public_base());
  rnh_free(nh);
}

TEST_F(route_local, AListNextHopLeavesThroughItsRoutersDefaultTableAndHoldsIt) {
  rtb *t = add(2, "lr7-main", 7);
  ASSERT_NE(t, nullptr);
  uint16_t id = t->rtb_id;
  uint32_t member = 1;  // .local..1
  iflist *l = nullptr;
  ASSERT_EQ(iflt_find_idl(&member, 1, IFLT_RPF, &l, 0), 0);
  rnh_t *nh = nullptr;
  ASSERT_EQ(iflt_nhrequest(0, 1, l, &nh, 7), 0);
  EXPECT_EQ(nh->rnh_iff, rt_table_local_iff(t, 2));
  EXPECT_EQ(t->rtb_refcnt, 1u);
  EXPECT_EQ(del(t), EBUSY);
  EXPECT_EQ(rt_table_get(2, id), t) << "held by the list next hop";
  iflt_free(l, IFLT_RPF);
  iflt_nhfree(nh);
  EXPECT_EQ(rt_table_get(2, id), nullptr) << "freed with the last holder";
  EXPECT_EQ(unit_of(id), nullptr);
}

TEST_F(route_local, AFreeTakesTheTableApartInItsOrder) {
  rtb *t = add(2, "green", 9);
  ASSERT_NE(t, nullptr);
  uint16_t id = t->rtb_id;
  g_watched = t;
  ASSERT_EQ(del(t), 0);
  // The table next hop goes first, the routes are deleted while the
  // permanent next hops stand, the record goes with the tree, and the
  // local family and the name go after it.
  std::vector<std::string> order;
  for (const seen &s : g_seen) {
    order.push_back(s.what);
    EXPECT_FALSE(s.table_nh) << s.what;
    EXPECT_TRUE(s.local_family) << s.what;
    EXPECT_TRUE(s.named) << s.what;
  }
  std::vector<std::string> want = {"route delete /32", "route delete /4", "route delete /32",
                                   "route delete /32", "table record detach"};
  EXPECT_EQ(order, want);
  ASSERT_EQ(g_seen.size(), want.size());
  EXPECT_TRUE(g_seen[0].perm_nh);
  EXPECT_FALSE(g_seen.back().perm_nh);
  EXPECT_EQ(unit_of(id), nullptr);
  EXPECT_EQ(rt_table_name_find(2, 0, "green"), nullptr);
  EXPECT_EQ(lr_get(9), nullptr);
  EXPECT_EQ(kmem::log().back().second, "lr_rtb_unref: Freeing logical router id 9\n");
}

TEST_F(route_local, AUnitThatKeepsAFamilyOfItsOwnIsLoggedNotDeleted) {
  rtb *t = add(2, "amber");
  ASSERT_NE(t, nullptr);
  uint16_t id = t->rtb_id;
  ifl_t *u = unit_of(id);
  struct iffconfig_req fr = {};
  fr.ifr_af = 7;
  fr.ifr_rtb_id = id;
  iff_t *stray = nullptr;
  ASSERT_EQ(local_iffconfig(u, nullptr, IFOP_ADD, &fr, &stray, 0), 0);
  ASSERT_EQ(del(t), 0);
  EXPECT_EQ(unit_of(id), u);
  bool logged = false;
  std::string want = "rt_table_free(): deletion of unit " + std::to_string(id) +
                     " of .local. failed at route-table deletion (";
  for (auto &l : kmem::log()) logged |= l.second.rfind(want, 0) == 0;
  EXPECT_TRUE(logged);
  iff_t *gone = nullptr;
  ASSERT_EQ(local_iffconfig(u, stray, IFOP_DELETE, nullptr, &gone, 0), 0);
  ASSERT_EQ(local_iflconfig(&ifd_local, u, IFOP_DELETE, nullptr, nullptr, 0), 0);
}

TEST_F(route_local, AFreeWithoutItsLocalFamilyOrUnitPanics) {
  rtb *t = add(2, "violet");
  ASSERT_NE(t, nullptr);
  ifl_t *u = unit_of(t->rtb_id);
  iff_t *gone = nullptr;
  ASSERT_EQ(local_iffconfig(u, iff_find(u, 2), IFOP_DELETE, nullptr, &gone, 0), 0);
  EXPECT_DEATH((void)del(t), "rt_table_free\\(\\): Could not find local family while deleting rtb violet");
  ASSERT_EQ(local_iflconfig(&ifd_local, u, IFOP_DELETE, nullptr, nullptr, 0), 0);
  EXPECT_DEATH((void)del(t), "rt_table_free\\(\\): Could not find local ifl while deleting rtb violet");
}

// The interface layer's start-up sizes the private next-hop range by the
// routing-engine type; each start runs in a fresh process.
TEST(route_local_start, ThePublicIndexesStartWhereTheEngineTypeSays) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct row {
    uint32_t re_type;
    int public_base;
  } rows[] = {{0, 512}, {25, 512}, {26, 1280}, {35, 1280}, {36, 512}};
  for (const row &w : rows)
    EXPECT_EXIT(
        {
          qrv_re_type = w.re_type;
          tst::start();
          rnh_t *nh = rnh_alloc(sizeof(struct rnh));
          bool ok = rnhtable_public_entry_start == w.public_base && nh != nullptr &&
                    nh->rnh_index == static_cast<uint32_t>(w.public_base) &&
                    nhid_get_extended_base() == 131070;
          exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << w.re_type;
}

}  // namespace
