// VPLS instance tables through the route layer: what an add makes and
// refuses, what a delete refuses and keeps, the table next hop, the
// family's TLV hook, the flush of learned routes, the deletion identity's
// tokens and the private table of line-card products.

#include <cstdio>
#include <cstring>
#include <vector>

#include "bridge_domains.h"
#include "net/if_tree.h"
#include "net/if_local.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "netvpls/vpls_rtb.h"
#include "netvpls/vpls_stat.h"
#include "netvpls/vpls_token.h"
#include "platform/qrv_prodinfo.h"
#include "rts_fixture.h"
#include "sys/errno.h"
#include "sys/socket.h"

namespace {

constexpr uint16_t kTable = 21;

struct rt_table_req request(uint16_t id, const char *name, uint32_t def_type = RNH_DISCARD) {
  struct rt_table_req req = {};
  req.rtr_id = id;
  req.rtr_af = AF_VPLS;
  req.rtr_def_nh_type = def_type;
  req.rtr_name = name;
  req.rtr_namelen = static_cast<uint32_t>(strlen(name) + 1);
  req.rtr_lrname = "null";
  req.rtr_lrnamelen = 5;
  return req;
}

class vpls_tables : public rtst::Rts {
 protected:
  void SetUp() override {
    Rts::SetUp();
    bdt::clear();
    bdt::vpls_start();
    // Tables replicate: their deletion identity waits for the clients.
    if (rts_ifstate_methods_of(RTS_IFSTATE_RTB) == nullptr) rts_rt_ifstate_init(nullptr);
  }
  void TearDown() override {
    for (uint16_t id : {kTable, uint16_t{22}, uint16_t{1}})
      if (struct rtb *t = rt_table_get(AF_VPLS, id)) {
        (void)t->rtb_ops->rn_walk(t, nullptr, RNW_ALL, 0, nullptr, [](void *arg, rtentry_t *rt) {
          if (rt->rt_plen != 0) rt_delete(static_cast<struct rtb *>(arg), rt);
          return 0;
        }, t);
        EXPECT_EQ(bdt::delete_table(id), 0) << id;
      }
    bdt::clear();
    Rts::TearDown();
  }
  static bool no_perm_nh(const struct rtb *rtb) {
    for (rnh_t *nh : rtb->rtb_perm_nh)
      if (nh != nullptr) return false;
    return true;
  }
};

// An added table has its discard, reject and local next hops on the local
// family, whose next-hop operations are the family's, a default route of
// type 5 with flag 0x20 added to the request's, its instance record and
// its VPLS fields (no VLAN, no default domain in a bridge-domain
// instance).
TEST_F(vpls_tables, AddMakesItsFurniture) {
  struct rt_table_req req = request(kTable, "vpls-a", RNH_REJECT);
  req.rtr_def_flags = 0x0100;
  struct rtb *t = nullptr;
  ASSERT_EQ(rt_table_request(1, &req, &t, nullptr), 0);
  ASSERT_NE(t, nullptr);
  iff_t *local = iff_find(ifl_find(&ifd_local, kTable), AF_VPLS);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->iff_procs, &vpls_null_procs);
  struct row {
    int type;
    rnh_output_t output;
  };
  for (const row &r : {row{RNH_DISCARD, discard_output}, row{RNH_REJECT, discard_output}}) {
    rnh_t *nh = nullptr;
    ASSERT_EQ(vpls_getnh(t, r.type, 0, kTable, &nh), 0) << r.type;
    EXPECT_EQ(nh->rnh_output, r.output);
    EXPECT_EQ(nh->rnh_iff, local);
    EXPECT_EQ(nh->rnh_rtb_id, kTable);
  }
  rnh_t *lnh = rt_table_perm_nh(t, RNH_LOCAL);
  ASSERT_NE(lnh, nullptr);
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(lnh->rnh_output(lnh, m, 1), 0) << "the local next hop takes the frame and frees it";
  rnh_t *nh = reinterpret_cast<rnh_t *>(1);
  EXPECT_EQ(vpls_getnh(t, RNH_UNICAST, 0, kTable, &nh), EOPNOTSUPP);
  EXPECT_EQ(nh, nullptr);
  EXPECT_EQ(vpls_getnh(t, RNH_LOCAL, 0, kTable, &nh), EOPNOTSUPP) << "only discard, reject and table";

  const uint8_t key[8] = {0, 0, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  rtentry_t *def = rn_lookup(t, key);
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->rt_plen, 0);
  EXPECT_EQ(def->rt_type, 5);
  EXPECT_EQ(def->rt_flags & 0x0120, 0x0120) << "the request's flags and 0x20";
  EXPECT_EQ(def->rt_nh, rt_table_perm_nh(t, RNH_REJECT));
  EXPECT_EQ(t->rtb_counters[RTB_CNT_ROUTES], 1u);

  ASSERT_NE(get_vpls_rtb_aux(kTable), nullptr);
  const struct vpls_rtb *v = vpls_rtb_of(t);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->vrtb_vtag[0], 4095);
  EXPECT_EQ(v->vrtb_vtag[1], 4095);
  EXPECT_NE(v->vrtb_default_bd, 0xffff) << "a plain instance has its default domain";
  EXPECT_EQ(vpls_tlv_info(255, t, nullptr, 0), 11) << "a plain instance reports 11 TLVs";
  EXPECT_EQ(vpls_tlv_info(0, t, nullptr, 0), 0);
  EXPECT_EQ(vpls_tlv_info(2, t, nullptr, 0), -1);
  EXPECT_EQ(get_vpls_rtb_aux(kTable)->vaux_max_learnt, 5000u) << "a new instance's default MAC limit";
  struct vpls_rtb_tlv limit = {};
  limit.type = 1;
  const uint32_t seven = 7;
  memcpy(limit.value, &seven, 4);
  EXPECT_EQ(vpls_tlv_info(1, t, &limit, 1), 1);
  EXPECT_EQ(get_vpls_rtb_aux(kTable)->vaux_max_learnt, 7u);

  struct rtb *bd = bdt::make_table(22);
  ASSERT_NE(bd, nullptr);
  EXPECT_EQ(vpls_rtb_of(bd)->vrtb_default_bd, 0xffff) << "a bridge-domain instance has none";
  EXPECT_EQ(vpls_tlv_info(255, bd, nullptr, 0), 10);
  EXPECT_EQ(vpls_rtb_of(rt_table_get(AF_INET, 0)), nullptr) << "other families have no VPLS fields";
}

// Adds that are refused leave nothing behind: no local unit or no local
// family (22, logged), a default type other than discard and reject (22).
TEST_F(vpls_tables, RefusedAddsLeaveNothing) {
  struct vpls_table_rec {
    struct vpls_table rec = {};
    vpls_table_rec(uint16_t id) {
      rec.vt_rtb.rtb_af = AF_VPLS;
      rec.vt_rtb.rtb_id = id;
      snprintf(rec.vt_rtb.rtb_name, sizeof rec.vt_rtb.rtb_name, "lonely");
    }
  };
  vpls_table_rec no_unit(4000);
  ASSERT_EQ(ifl_find(&ifd_local, 4000), nullptr);
  EXPECT_EQ(vpls_rttable_op(&no_unit.rec.vt_rtb, 1, 0, RNH_DISCARD), EINVAL);
  EXPECT_TRUE(logged("vpls_rttable_op(): adding route-table 4000 (lonely) without a local ifl"));
  EXPECT_TRUE(no_perm_nh(&no_unit.rec.vt_rtb));

  // A unit of .local. without the VPLS family.
  struct iflconfig_req unit = {};
  unit.ilr_subunit = 4001;
  ifl_t *ifl = nullptr;
  ASSERT_EQ(local_iflconfig(&ifd_local, nullptr, IFOP_ADD, &unit, &ifl, 0), 0);
  vpls_table_rec no_family(4001);
  EXPECT_EQ(vpls_rttable_op(&no_family.rec.vt_rtb, 1, 0, RNH_DISCARD), EINVAL);
  EXPECT_TRUE(logged("vpls_rttable_op(): adding route-table 4001 (lonely) without a local family"));
  EXPECT_TRUE(no_perm_nh(&no_family.rec.vt_rtb));
  EXPECT_EQ(local_iflconfig(&ifd_local, ifl, IFOP_DELETE, nullptr, nullptr, 0), 0);

  for (uint32_t type : {uint32_t{RNH_UNICAST}, uint32_t{RNH_RECEIVE}}) {
    struct rt_table_req req = request(kTable, "vpls-bad", type);
    struct rtb *t = nullptr;
    EXPECT_EQ(rt_table_request(1, &req, &t, nullptr), EINVAL) << type;
    EXPECT_EQ(rt_table_get(AF_VPLS, kTable), nullptr);
    EXPECT_EQ(get_vpls_rtb_aux(kTable), nullptr);
  }
  // On a unit with the family the next hops are made, then undone.
  ASSERT_NE(bdt::make_table(22), nullptr);
  vpls_table_rec bad_type(22);
  EXPECT_EQ(vpls_rttable_op(&bad_type.rec.vt_rtb, 1, 0, RNH_UNICAST), EINVAL);
  EXPECT_TRUE(no_perm_nh(&bad_type.rec.vt_rtb)) << "no permanent next hop is left";
  EXPECT_EQ(bad_type.rec.vt_rtb.rtb_procs, nullptr);
  EXPECT_EQ(vpls_rttable_op(&no_unit.rec.vt_rtb, 9, 0, 0), EOPNOTSUPP);
  EXPECT_EQ(vpls_rttable_op(&no_unit.rec.vt_rtb, 2, 0, 0), 0);
}

// A delete is refused while a flood next hop holds the table or a learned
// route remains, and the refused delete keeps the instance's record; the
// last release completes it.
TEST_F(vpls_tables, BusyDeleteKeepsTheInstanceRecord) {
  struct rtb *t = bdt::make_table(kTable, 0);
  ASSERT_NE(t, nullptr);
  const uint16_t def_bd = vpls_rtb_of(t)->vrtb_default_bd;
  ASSERT_NE(bd_lookup_index(def_bd), nullptr);
  t->rtb_refcnt++;  // as a flood next hop of the table does
  EXPECT_EQ(bdt::delete_table(kTable), EBUSY);
  EXPECT_NE(get_vpls_rtb_aux(kTable), nullptr) << "the record stays with a refused delete";
  EXPECT_NE(bd_lookup_index(def_bd), nullptr);
  EXPECT_EQ(rt_table_get(AF_VPLS, kTable), t);
  rt_table_release(t);  // the flood next hop goes
  EXPECT_EQ(rt_table_get(AF_VPLS, kTable), nullptr);
  EXPECT_EQ(get_vpls_rtb_aux(kTable), nullptr);
  EXPECT_EQ(bd_lookup_index(def_bd), nullptr) << "the default domain went with the record";

  // A learned route in the table: busy until it is flushed.
  t = bdt::make_table(kTable);
  ASSERT_NE(t, nullptr);
  rnh_t *discard = rt_table_perm_nh(t, RNH_DISCARD);
  const uint8_t mac[8] = {0, 0, 0x02, 0, 0, 0, 0, 0x01};
  ASSERT_NE(rt_add(t, 64, mac, 0, 3, 0, 0, discard, nullptr), nullptr);
  EXPECT_EQ(bdt::delete_table(kTable), EBUSY);
  EXPECT_NE(get_vpls_rtb_aux(kTable), nullptr);
  EXPECT_EQ(delete_learnt_routes(t, 7), 0);
  EXPECT_EQ(rt_table_get(AF_VPLS, kTable), nullptr) << "with the route gone the marked table goes";
  EXPECT_EQ(get_vpls_rtb_aux(kTable), nullptr);
}

// The flush deletes learned routes and keeps flood, token and static
// source MAC routes; its only request is 7.
TEST_F(vpls_tables, FlushTakesLearnedRoutesOnly) {
  struct rtb *t = bdt::make_table(kTable);
  ASSERT_NE(t, nullptr);
  rnh_t *discard = rt_table_perm_nh(t, RNH_DISCARD);
  struct row {
    uint8_t last;
    uint8_t type;
    uint16_t flags;
    bool stays;
  } rows[] = {
      {1, 3, 0x0000, false},  // learned
      {2, 3, 0x0010, false},  // learned, flags from the next hop
      {3, 5, 0x0001, true},   // static source MAC
      {4, 3, 0x0020, true},   // not a learned MAC
  };
  for (const row &r : rows) {
    const uint8_t mac[8] = {0, 0, 0x02, 0, 0, 0, 0, r.last};
    ASSERT_NE(rt_add(t, 64, mac, 0, r.type, 0, r.flags, discard, nullptr), nullptr) << int(r.last);
  }
  EXPECT_EQ(delete_learnt_routes(t, 6), EOPNOTSUPP);
  struct rt_table_req req = request(kTable, "vpls-21");
  struct rtb *out = nullptr;
  EXPECT_EQ(rt_table_request(7, &req, &out, nullptr), 0);
  for (const row &r : rows) {
    const uint8_t mac[8] = {0, 0, 0x02, 0, 0, 0, 0, r.last};
    const rtentry_t *rt = rn_lookup(t, mac);
    EXPECT_EQ(rt != nullptr && rt->rt_plen == 64, r.stays) << int(r.last);
  }
  EXPECT_EQ(t->rtb_counters[RTB_CNT_ROUTES], 3u);
}

// The table next hop of an instance is made once and given again; a
// missing instance is ENOENT; the family frees its table next hops.
TEST_F(vpls_tables, TableNextHopIsReused) {
  struct rtb *t = bdt::make_table(kTable);
  ASSERT_NE(t, nullptr);
  struct rtb *other = bdt::make_table(22);
  ASSERT_NE(other, nullptr);
  rnh_t *a = nullptr, *b = nullptr;
  ASSERT_EQ(vpls_getnh(other, RNH_TABLE, 0, kTable, &a), 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->rnh_type, RNH_TABLE);
  EXPECT_EQ(a, t->rtb_table_nh);
  ASSERT_EQ(vpls_nhrequest(t, nullptr, RNH_TABLE, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &b), 0);
  EXPECT_EQ(b, a) << "the second request gets the same next hop";
  rnh_t *none = reinterpret_cast<rnh_t *>(1);
  EXPECT_EQ(vpls_getnh(t, RNH_TABLE, 0, 3999, &none), ENOENT);
  EXPECT_EQ(none, nullptr);
}

// A deleted table's identity keeps its tokens until every client saw the
// delete; then the default token is freed.
TEST_F(vpls_tables, DeletionIdentityFreesTheDefaultToken) {
  struct rtb *t = bdt::make_table(kTable);
  ASSERT_NE(t, nullptr);
  uint32_t token = 0;
  static int object;
  ASSERT_EQ(vpls_token_alloc(&token, &object, 0, VPLS_TOKEN_FLOOD), 0);
  ASSERT_EQ(vpls_token_lookup(token), &object);
  vpls_rtb_of(t)->vrtb_default_token = token;
  vpls_rtb_of(t)->vrtb_flood_token = 0x30005;
  struct rts_ifstate *ifs = t->rtb_ifstate;
  ASSERT_NE(ifs, nullptr);
  ASSERT_EQ(bdt::delete_table(kTable), 0);
  EXPECT_EQ(vpls_token_lookup(token), nullptr) << "no client holds the delete: the token went with the identity";
}

// A deleted table's default route leaves the change queue as a delete of
// its own, told from its snapshot: an engine reading the queue afterwards,
// and one that opens its client afresh, never meet the freed route.
TEST_F(vpls_tables, TheDefaultRouteLeavesTheQueueWithItsTable) {
  static const rts_ifstate_client_methods quiet = {
      nullptr, [](struct rts_ifcl **, uint64_t *) {}, [](struct rts_ifcl **) {}};
  if (client_methods[IFSTATE_CLIENT_PFE_PEER] == nullptr)
    rts_ifstate_client_type_register(IFSTATE_CLIENT_PFE_PEER, &quiet);
  static struct rts_ifcl *before, *after;
  ASSERT_EQ(rts_ifstate_client_open(&before, IFSTATE_CLIENT_PFE_PEER, 1ull << RTS_IFSTATE_RT, 0, 0, 0, "before"), 0);
  struct rtb *t = bdt::make_table(kTable);
  ASSERT_NE(t, nullptr);
  const uint8_t key[8] = {};
  rtentry_t *def = rn_lookup(t, key);
  ASSERT_NE(def, nullptr);
  struct rts_ifstate *rec = def->rt_ifstate;
  ASSERT_NE(rec, nullptr);
  int adds = 0;
  while (struct rts_ifstate *r = rts_ifstate_get_next(before)) {
    adds += r == rec && rts_ifsops_to_op(r, before) == 1;
    rts_ifstate_dispose(r, before);
  }
  EXPECT_EQ(adds, 1) << "the engine has read the default route";
  ASSERT_EQ(bdt::delete_table(kTable), 0);
  int deletes = 0;
  while (struct rts_ifstate *r = rts_ifstate_get_next(before)) {
    if (r == rec) {
      EXPECT_EQ(rts_ifsops_to_op(r, before), 3);
      EXPECT_EQ(r->rts_ifs_ptr, nullptr) << "the record no longer names the route";
      const struct rts_rt_snap *snap = rts_rt_snapshot(r);
      ASSERT_NE(snap, nullptr);
      EXPECT_EQ(snap->plen, 0);
      EXPECT_EQ(snap->rt_type, 5);
      EXPECT_EQ(snap->table_id, kTable);
      deletes++;
    }
    rts_ifstate_dispose(r, before);
  }
  EXPECT_EQ(deletes, 1);
  ASSERT_EQ(rts_ifstate_client_open(&after, IFSTATE_CLIENT_PFE_PEER, 1ull << RTS_IFSTATE_RT, 0, 0, 0, "after"), 0);
  while (struct rts_ifstate *r = rts_ifstate_get_next(after)) {
    EXPECT_NE(r, rec);
    rts_ifstate_dispose(r, after);
  }
  rts_ifstate_client_close(after);
  rts_ifstate_client_close(before);
}

// Line-card products get the private table 1 at start-up; others none.
TEST_F(vpls_tables, PrivateTableOnLineCardProducts) {
  const int product = qrv_product_type;
  struct row {
    int product;
    bool made;
  } rows[] = {{34, false}, {21, true}};
  for (const row &r : rows) {
    qrv_product_type = r.product;
    EXPECT_EQ(vpls_init_final(), 0);
    struct rtb *t = rt_table_get(AF_VPLS, 1);
    EXPECT_EQ(t != nullptr, r.made) << r.product;
    if (t != nullptr) {
      EXPECT_STREQ(t->rtb_name, "__quorval_private1__");
      EXPECT_EQ(bdt::delete_table(1), 0);
    }
  }
  qrv_product_type = product;
}

}  // namespace
