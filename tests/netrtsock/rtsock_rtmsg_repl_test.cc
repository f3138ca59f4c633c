// Replication of routes, next hops, route tables and route CoS records:
// what each kind of client reads, in which order, and how long deleted
// objects keep what they name.

#include "rtmsg_repl_fixture.h"

#include "kernel_names.h"
#include "libkern/itable.h"
#include "net/dfw_store.h"
#include "net/if_var.h"
#include "net/rt_iflist.h"
#include "bridge_domains.h"
#include "netvpls/vpls_bd.h"
#include "net/nh_composite.h"
#include "net/nh_mcast.h"
#include "net/nh_rusage.h"
#include "net/nh_unilist.h"
#include "net/rt_cos.h"
#include "net/if_local.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_ifstate_nh.h"
#include "netinet/if_ipsec_if.h"
#include "netinet/in_mcast.h"
#include <cstdlib>
#include <functional>

#include "sys/errno.h"
#include "sys/malloc.h"

extern "C" int __wrap_rts_ifstate_op_ok(struct rts_ifcl *, struct rts_ifstate *, int) { return 1; }

// Label switching stands in here: a case says which next hop leads to a
// customer edge.
namespace {
const struct rnh *g_pe_ce_nh;
}
extern "C" int __wrap_tag_valid_pe_ce_op(const struct rnh *rnh) {
  return rnh != nullptr && rnh == g_pe_ce_nh ? 0 : EOPNOTSUPP;
}

// The forwarding-engine layer's container calls, watched: the aggregate
// parent a case gives a next hop, the next hops whose container state was
// acknowledged and the lists whose clean-up ran.
namespace {
const struct rnh *g_child;
struct ifl *g_parent;
std::vector<const struct rnh *> g_cont_acked;
std::vector<void *> g_cleaned;
}  // namespace
extern "C" struct ifl *__wrap_rt_pfe_get_agg_pifl(const struct rnh *rnh) {
  return rnh == g_child ? g_parent : nullptr;
}
extern "C" void __wrap_rt_pfe_nh_cont_nh_ack(struct rnh *rnh) { g_cont_acked.push_back(rnh); }
namespace {
std::vector<const struct rnh *> g_marked;  // aggregate children marked for the engines
}
extern "C" int __wrap_rt_pfe_agg_child_nh(const struct rnh *rnh) { return g_child != nullptr && rnh == g_child; }
extern "C" void __wrap_rt_pfe_agg_cnh_set_pfe(struct rnh *rnh) { g_marked.push_back(rnh); }
extern "C" void __wrap_rt_pfe_nh_subs_cleanup_cont_info(void *list) { g_cleaned.push_back(list); }

namespace {

using namespace rtmsg_repl_support;

constexpr uint8_t kFilterType = 40;  // a kind of the test standing for filters

// A daemon request of route type 2 (the route message) replicates to
// routing-engine peers as well; other requests reach daemons only.
TEST_F(rtmsg_repl, RoutesReachPeersByTheRequestThatMadeThem) {
  struct row {
    int rtcb_type;
    bool peers;
  };
  const row rows[] = {{2, true}, {0, true}, {13, true}, {7, false}, {1, false}};
  for (const row &r : rows) {
    SCOPED_TRACE("rtcb_type " + std::to_string(r.rtcb_type));
    reader *daemon = open(IFSTATE_CLIENT_USER_DAEMON);
    reader *peer = open(IFSTATE_CLIENT_RE_PEER);
    rnh_t *nh = nexthop();
    rtcb cb{};
    cb.rtcb_type = static_cast<uint8_t>(r.rtcb_type);
    rts_set_current_rtcb(&cb);
    rtentry_t *rt = route(0x0a010200, 24, nh);
    rts_set_current_rtcb(nullptr);
    EXPECT_EQ((rt->rt_flags & RTF_RE_REPLICA) != 0, r.peers);
    std::string add = "rt add 10.1.2.0/24 nh " + nh_name(nh);
    EXPECT_EQ(read(daemon), (std::vector<std::string>{"nh add " + nh_name(nh), add}));
    std::vector<std::string> want_peer = {"nh add " + nh_name(nh)};
    if (r.peers) want_peer.push_back(add);
    EXPECT_EQ(read(peer), want_peer);
    rt_delete(&table_, rt);
    read(daemon);
    read(peer);
    rts_ifstate_client_close(daemon->cl);
    rts_ifstate_client_close(peer->cl);
    daemon->cl = peer->cl = nullptr;
  }
  EXPECT_EQ(rts_ifstate_head, nullptr) << "every record freed once read";
}

// Daemons get every route of a prefix; an engine only the one selected,
// and a reselection reaches it as one change of the prefix.
TEST_F(rtmsg_repl, EnginesGetOneRoutePerPrefix) {
  reader *daemon = open(IFSTATE_CLIENT_USER_DAEMON);
  reader *engine = open(IFSTATE_CLIENT_PFE_PEER);
  rnh_t *a = nexthop(), *b = nexthop();
  rtentry_t *r1 = route(0x0a000000, 8, a, RTT_USER);
  rtentry_t *r2 = route(0x0a000000, 8, b, 7);
  ASSERT_EQ(rt_first(r1), rt_first(r2)) << "one prefix chain";
  rtentry_t *first = rt_first(r1);
  rtentry_t *other = first == r1 ? r2 : r1;
  std::string sel = "rt add 10.0.0.0/8 nh " + nh_name(first->rt_nh);
  std::string oth = "rt add 10.0.0.0/8 nh " + nh_name(other->rt_nh);
  // The selected route's next hop took its engine slot when the route was
  // chosen, which moved its record behind the other next hop's.
  EXPECT_EQ(read(daemon), (std::vector<std::string>{"nh add " + nh_name(other->rt_nh),
                                                    "nh add " + nh_name(first->rt_nh),
                                                    "rt add 10.0.0.0/8 nh " + nh_name(a),
                                                    "rt add 10.0.0.0/8 nh " + nh_name(b)}));
  EXPECT_EQ(first->rt_nh->rnh_pfe, 1);
  EXPECT_EQ(other->rt_nh->rnh_pfe, 0) << "no engine holds a route through it";
  std::vector<std::string> got = read(engine);
  EXPECT_EQ(std::count(got.begin(), got.end(), sel), 1) << ::testing::PrintToString(got);
  EXPECT_EQ(std::count(got.begin(), got.end(), oth), 0) << ::testing::PrintToString(got);
  EXPECT_TRUE(first->rt_flags & RTF_PFE);
  EXPECT_FALSE(other->rt_flags & RTF_PFE);

  // The selected route goes: the engine hears of the prefix once, as a
  // change to the other route, and never of the removed one.
  uint32_t other_nh = other->rt_nh->rnh_index;
  rt_delete(&table_, first);
  EXPECT_TRUE(other->rt_flags & RTF_PFE);
  std::vector<std::string> routes;
  for (const std::string &g : read(engine))
    if (g.rfind("rt ", 0) == 0) routes.push_back(g);
  EXPECT_EQ(routes, (std::vector<std::string>{"rt chg 10.0.0.0/8 nh " + std::to_string(other_nh)}));
  std::vector<std::string> d = read(daemon);
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d[0].rfind("rt del 10.0.0.0/8", 0), 0u) << d[0];
  rt_delete(&table_, other);
}

// An engine that has not read yet gets only the final selection.
TEST_F(rtmsg_repl, ASelectionMadeBeforeTheEngineReadsArrivesAsOneAdd) {
  reader *engine = open(IFSTATE_CLIENT_PFE_PEER);
  rnh_t *a = nexthop(), *b = nexthop();
  rtentry_t *r1 = route(0x0b000000, 8, a, RTT_USER);
  rtentry_t *r2 = route(0x0b000000, 8, b, 7);
  rtentry_t *first = rt_first(r1);
  rtentry_t *other = first == r1 ? r2 : r1;
  rt_delete(&table_, first);
  std::vector<std::string> got = read(engine);
  std::vector<std::string> routes;
  for (auto &g : got)
    if (g.rfind("rt ", 0) == 0) routes.push_back(g);
  EXPECT_EQ(routes, (std::vector<std::string>{"rt add 11.0.0.0/8 nh " + nh_name(other->rt_nh)}));
  rt_delete(&table_, other);
}

// The delete built from the snapshot still names the prefix, the table and
// the next hop; the prefix travels in whole words.
TEST_F(rtmsg_repl, ADeletedRoutesDeleteCarriesPrefixTableAndNextHop) {
  struct row {
    uint16_t plen;
    uint32_t key;
    uint32_t blob;
  };
  const row rows[] = {{32, 0x0a010203, 4}, {24, 0x0a010200, 4}, {0, 0, 0}};
  for (const row &r : rows) {
    SCOPED_TRACE("plen " + std::to_string(r.plen));
    reader *daemon = open(IFSTATE_CLIENT_USER_DAEMON);
    rnh_t *nh = nexthop();
    uint8_t k[4] = {uint8_t(r.key >> 24), uint8_t(r.key >> 16), uint8_t(r.key >> 8), uint8_t(r.key)};
    // A second default next to the permanent one is refused by the tree:
    // the /0 case uses a route of its own type.
    rtentry_t *rt = rt_add(&table_, r.plen, k, 0, r.plen == 0 ? 7 : RTT_USER, 0, 0, nh, nullptr);
    ASSERT_NE(rt, nullptr);
    rt->rt_table_id = 9;
    rt->rt_lrid = 0;
    read(daemon);
    rts_ifstate *ifs = rt->rt_ifstate;
    ASSERT_NE(ifs, nullptr);
    uint32_t index = nh->rnh_index;
    rt_delete(&table_, rt);
    const rts_rt_snap *s = rts_rt_snapshot(ifs);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->nh_index, index);
    EXPECT_EQ(rts_rtdelmlen(ifs), 188 + static_cast<int>(r.blob));
    rts_rt_info info;
    ASSERT_EQ(rts_ifstate_info(ifs, &info), RTS_RT_INFO_LEN);
    EXPECT_EQ(info.table_id, 9);
    EXPECT_EQ(info.nh_index, index);
    EXPECT_EQ(info.plen, r.plen);
    EXPECT_EQ(memcmp(info.prefix, k, (r.plen + 7) / 8), 0);
    EXPECT_EQ(read(daemon)[0], "rt del " + ip_of(k, r.plen) + " nh " + std::to_string(index));
    rts_ifstate_client_close(daemon->cl);
    daemon->cl = nullptr;
  }
}


// A route's statistics family follows its table's family; a label route
// whose 32-bit label is the index of a unit with a family 47, 40 or 50
// record counts for that family, and a change looks again.
TEST_F(rtmsg_repl, ARoutesStatisticsFamilyFollowsItsTableAndLabelUnit) {
  struct itable32 *saved[3] = {iftable[40], iftable[47], iftable[50]};
  for (int af : {40, 47, 50}) iftable[af] = itable32_create(0, 0);
  ifl_t units[3] = {};
  uint32_t at[2] = {0x501, 0x502};
  ASSERT_EQ(itable32_insert(iftable[47], &units[0], &at[0]), 0);
  ASSERT_EQ(itable32_insert(iftable[40], &units[1], &at[1]), 0);
  struct row {
    const char *what;
    uint8_t af;
    uint32_t key;
    uint16_t plen;
    uint8_t want;
  };
  const row rows[] = {
      {"IPv4", 2, 0x0a010200, 24, 2},
      {"IPv6", 28, 0x20010db8, 32, 6},
      {"a family without an engine code", 3, 0x0a000000, 8, 1},
      {"a label of no unit", 37, 0x00ffff01, 32, 5},
      {"a label naming a family-47 unit", 37, at[0], 32, 23},
      {"a label naming a family-40 unit", 37, at[1], 32, 14},
      {"a label prefix of 20 bits", 37, at[0], 20, 5},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    table_.rtb_af = r.af;
    rtentry_t *rt = route(r.key, r.plen, nexthop());
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->rt_statfam, r.want);
    rt_delete(&table_, rt);
  }
  // The unit's family-50 record appears later: the route's next change
  // counts it for family 50.
  table_.rtb_af = 37;
  uint32_t late = 0x00000777;
  rtentry_t *rt = route(late, 32, nexthop());
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->rt_statfam, 5);
  ASSERT_EQ(itable32_insert(iftable[50], &units[2], &late), 0);
  rts_rt_ifstate_change(&table_, rt, nullptr);
  EXPECT_EQ(rt->rt_statfam, 27);
  rt_delete(&table_, rt);
  table_.rtb_af = kAf;
  itable32_remove(iftable[50], &late);
  itable32_remove(iftable[47], &at[0]);
  itable32_remove(iftable[40], &at[1]);
  for (int i = 0; i < 3; i++) {
    int af = i == 0 ? 40 : i == 1 ? 47 : 50;
    itable32_destroy(iftable[af]);
    kern_free(iftable[af], M_ITABLE32);
    iftable[af] = saved[i];
  }
}

// ---------------------------------------------------------------- next hops

// A route whose next hop is replaced keeps the old one referenced until
// every client has read the change; then the old next hop goes.
TEST_F(rtmsg_repl, AReplacedNextHopLivesUntilEveryClientSawTheChange) {
  reader *daemon = open(IFSTATE_CLIENT_USER_DAEMON);
  reader *engine = open(IFSTATE_CLIENT_PFE_PEER);
  rnh_t *a = nexthop(), *b = nexthop();
  rtentry_t *rt = route(0x0c000000, 8, a);
  read(daemon);
  read(engine);
  uint32_t ai = a->rnh_index;
  rtentry_t *now = rt_change(&table_, rt, b);
  ASSERT_NE(now, nullptr);
  rt_free(rt);  // the replaced entry, as the route layer's callers do
  ASSERT_NE(now->rt_ifstate, nullptr) << "the record moved to the new entry";
  EXPECT_EQ(rts_ifstate_of(&now->rt_ifstate->rts_ifs_ident)->rts_ifs_ptr, &now->rt_ifstate);
  EXPECT_EQ(nhid_lookup_idx(ai), a) << "held for the clients that have not read the change";
  EXPECT_EQ(a->rnh_refcnt, 1u);
  EXPECT_EQ(read(daemon), (std::vector<std::string>{"rt chg 12.0.0.0/8 nh " + nh_name(b)}));
  EXPECT_EQ(nhid_lookup_idx(ai), a) << "the engine has not read it yet";
  std::vector<std::string> e = read(engine);
  EXPECT_NE(std::find(e.begin(), e.end(), "rt chg 12.0.0.0/8 nh " + nh_name(b)), e.end())
      << ::testing::PrintToString(e);
  EXPECT_EQ(nhid_lookup_idx(ai), nullptr) << "released once both read the change";
  read(daemon);
  read(engine);
  rt_delete(&table_, now);
}

// A release handed to a route's record with a completion of its own (the
// IRB expansion's replaced next hop) runs once every client has read the
// route's change; without a record it runs at once.
rnh_t *g_completed;
void completed(rnh_t *nh) {
  g_completed = nh;
  rnh_unhold(nh);
}

TEST_F(rtmsg_repl, AReleaseOnARouteRecordWaitsForEveryClient) {
  reader *daemon = open(IFSTATE_CLIENT_USER_DAEMON);
  reader *other = open(IFSTATE_CLIENT_USER_DAEMON);
  rnh_t *kept = nexthop();
  rtentry_t *rt = route(0x0d000000, 8, nexthop());
  read(daemon);
  read(other);
  rnh_hold(kept);
  const uint32_t ki = kept->rnh_index;
  const uint32_t req = rts_ifs_stats.rnh_delayed_unref_req, done = rts_ifs_stats.rnh_delayed_unref_done;
  g_completed = nullptr;
  rts_rt_ifstate_change(&table_, rt, nullptr);
  rnh_delay_ifs_unref_op(rt->rt_ifstate, kept, completed);
  EXPECT_EQ(rts_ifs_stats.rnh_delayed_unref_req, req + 1);
  read(daemon);
  EXPECT_EQ(g_completed, nullptr) << "the other daemon has not read the change";
  read(other);
  EXPECT_EQ(g_completed, kept);
  EXPECT_EQ(nhid_lookup_idx(ki), nullptr) << "the completion's release was the last";
  EXPECT_EQ(rts_ifs_stats.rnh_delayed_unref_done, done) << "the completion counts itself";

  rnh_t *alone = nexthop();
  rnh_hold(alone);
  g_completed = nullptr;
  rnh_delay_ifs_unref_op(nullptr, alone, completed);
  EXPECT_EQ(g_completed, alone) << "without a record nothing reads the holder: the release is at once";
  rt_delete(&table_, rt);
  read(daemon);
  read(other);
}

// The nodes of a kind on a record's substructure list.
std::vector<rts_ifs_subs *> subs_of(rts_ifstate *ifs, uint8_t kind) {
  std::vector<rts_ifs_subs *> out;
  auto *list = static_cast<rts_ifs_subs_list *>(rts_ifstate_methods_of(ifs->rts_ifs_ident.type)->get_handle(ifs, 1));
  for (rts_ifs_subs *n = list->first(); n != nullptr; n = list->next(n))
    if (n->kind == kind) out.push_back(n);
  return out;
}

// A composite's replaced derived next hops go as one delayed request on
// its record, released together once every client has read the change.
TEST_F(rtmsg_repl, ReplacedDerivedNextHopsGoAsOneRequestOnceEveryClientRead) {
  reader *daemon = open(IFSTATE_CLIENT_USER_DAEMON);
  reader *engine = open(IFSTATE_CLIENT_PFE_PEER);
  rnh_t *d1 = nexthop(), *d2 = nexthop(), *keep = nexthop();
  for (rnh_t *d : {d1, d2, keep}) rnh_hold(d);  // the composite's references
  auto *c = reinterpret_cast<struct rnh_comp *>(rnh_alloc2(sizeof(struct rnh_comp), 0, 0));
  ASSERT_NE(c, nullptr);
  c->rnhc_head.rnh_type = RNH_COMPOSITE;
  uint16_t func = 3;  // no dependencies to wait for
  c->rnh_comp_func = &func;
  rnh_attach(&c->rnhc_head);
  read(daemon);
  read(engine);
  auto *old = static_cast<rnh_comp_idlist *>(kern_malloc(sizeof(rnh_comp_idlist) + 8, M_RTNEXTHOP, M_WAITOK));
  old->nhs = old->ids;
  old->count = 2;
  old->ids[0] = d1->rnh_index;
  old->ids[1] = d2->rnh_index;
  const uint32_t i1 = d1->rnh_index, i2 = d2->rnh_index;
  rnh_change(&c->rnhc_head);
  ASSERT_EQ(rnh_comp_delay_unref(&c->rnhc_head, 2, old), 0);
  EXPECT_EQ(subs_of(c->rnhc_head.rnh_ifstate, RTS_SUBS_RNH_UNREF).size(), 0u) << "no member-by-member drops";
  ASSERT_EQ(subs_of(c->rnhc_head.rnh_ifstate, RTS_SUBS_COMP_DERIVED).size(), 1u);
  EXPECT_EQ(d1->rnh_refcnt, 1u);
  read(daemon);
  EXPECT_EQ(nhid_lookup_idx(i1), d1) << "the engine has not read the change";
  EXPECT_EQ(nhid_lookup_idx(i2), d2);
  read(engine);
  EXPECT_EQ(nhid_lookup_idx(i1), nullptr) << "released with the last reader";
  EXPECT_EQ(nhid_lookup_idx(i2), nullptr);
  EXPECT_EQ(keep->rnh_refcnt, 1u) << "only the listed next hops";
  EXPECT_EQ(subs_of(c->rnhc_head.rnh_ifstate, RTS_SUBS_COMP_DERIVED).size(), 0u);
  EXPECT_EQ(rnh_comp_delay_unref(&c->rnhc_head, 2, nullptr), 0) << "no list, nothing to do";
  c->rnh_comp_func = nullptr;
  rnh_free(&c->rnhc_head);
  rnh_unhold(keep);
  read(daemon);
  read(engine);
}

// An IRB neighbour's container information is cleaned up by a change-kind
// node on its route's record once every client has read the change; a
// caller's own completion takes the default's place, and without a record
// it runs at once.
void irb_done(rts_ifs_subs *node, int, int) { g_cleaned.push_back(rt_delay_irb_cnh_list(node)); }

TEST_F(rtmsg_repl, AnIrbContainerCleanUpWaitsForEveryClientOfTheRoute) {
  reader *daemon = open(IFSTATE_CLIENT_USER_DAEMON);
  reader *engine = open(IFSTATE_CLIENT_PFE_PEER);
  rtentry_t *rt = route(0x0e000000, 8, nexthop());
  read(daemon);
  read(engine);
  int info = 0, mine = 0, alone = 0;
  g_cleaned.clear();
  const uint32_t req = rts_ifs_stats.rt_delayed_unref_req, done = rts_ifs_stats.rt_delayed_unref_done;
  rts_rt_ifstate_change(&table_, rt, nullptr);
  rt_delay_irb_cnh_unref(rt->rt_ifstate, &info, nullptr);
  rt_delay_irb_cnh_unref(rt->rt_ifstate, &mine, irb_done);
  auto nodes = subs_of(rt->rt_ifstate, RTS_SUBS_IRB_CNH);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0]->add, 0u) << "requested as a change";
  EXPECT_NE(nodes[0]->chg, 0u);
  EXPECT_EQ(rts_ifs_stats.rt_delayed_unref_req, req + 2);
  read(daemon);
  EXPECT_TRUE(g_cleaned.empty()) << "the engine has not read the change";
  read(engine);
  EXPECT_EQ(g_cleaned, (std::vector<void *>{&info, &mine}));
  EXPECT_EQ(rts_ifs_stats.rt_delayed_unref_done, done + 2);
  rt_delay_irb_cnh_unref(nullptr, &alone, nullptr);
  EXPECT_EQ(g_cleaned.back(), &alone);
  rt_delay_irb_cnh_unref(rt->rt_ifstate, nullptr, nullptr);
  EXPECT_EQ(subs_of(rt->rt_ifstate, RTS_SUBS_IRB_CNH).size(), 0u) << "no list, no node";
  rt_delete(&table_, rt);
  read(daemon);
  read(engine);
}

// The acknowledgement of a next hop completes its container state when its
// aggregate parent is a container unit.
TEST_F(rtmsg_repl, AnAcknowledgementReachesTheContainerOfANextHop) {
  ifd_t dev{};
  ifl_t parent{};
  parent.ifl_dev = &dev;
  struct row {
    const char *what;
    uint16_t porttype;
    bool parent;
    bool deleted;
    bool acked;
  } rows[] = {
      {"a container parent", 108, true, false, true},
      {"an aggregated Ethernet parent while aggregate next hops are in use", 29, true, false, false},
      {"no aggregate parent", 108, false, false, false},
      {"a deleted next hop", 108, true, true, false},
  };
  const int saved_agg = use_agg_nh;
  use_agg_nh = 1;
  reader *daemon = open(IFSTATE_CLIENT_USER_DAEMON);
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    dev.ifd_porttype = r.porttype;
    rnh_t *nh = nexthop();
    g_child = nh;
    g_parent = r.parent ? &parent : nullptr;
    g_cont_acked.clear();
    rts_ifstate *ifs = nh->rnh_ifstate;
    ASSERT_NE(ifs, nullptr);
    read(daemon);                   // so that a delete stays pending
    if (r.deleted) rnh_detach(nh);  // unreferenced: freed, its delete still pending
    rts_ifstate_ack(ifs);
    EXPECT_EQ(g_cont_acked, r.acked ? std::vector<const struct rnh *>{nh} : std::vector<const struct rnh *>{});
    if (!r.deleted) rnh_detach(nh);
    read(daemon);
  }
  use_agg_nh = saved_agg;
  g_child = nullptr;
  g_parent = nullptr;  // this frame's unit
}

// A next hop that gets its engine slot is announced anew to the engines
// and as changed to the backup engine; an aggregate child only to the
// engines, and its parent's bookkeeping is left alone. The slot is set
// once.
TEST_F(rtmsg_repl, AnEngineSlotReannouncesTheNextHop) {
  struct row {
    const char *what;
    bool child;
  } rows[] = {{"a plain next hop", false}, {"an aggregate child", true}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    reader *daemon = open(IFSTATE_CLIENT_USER_DAEMON);
    reader *engine = open(IFSTATE_CLIENT_PFE_PEER);
    reader *peer = open(IFSTATE_CLIENT_RE_PEER);
    rnh_t *nh = nexthop();
    rnh_hold(nh);
    for (reader *c : {daemon, engine, peer}) read(c);
    g_child = r.child ? nh : nullptr;
    g_marked.clear();
    rnh_traverse_arg arg{};
    arg.rta_pfe = 3;
    ASSERT_EQ(rnh_set_pfe(nh, &arg), 0);
    EXPECT_EQ(nh->rnh_pfe, 3);
    EXPECT_EQ(read(engine), std::vector<std::string>{"nh add " + nh_name(nh)});
    EXPECT_EQ(read(peer), r.child ? std::vector<std::string>{} : std::vector<std::string>{"nh chg " + nh_name(nh)});
    EXPECT_EQ(read(daemon), std::vector<std::string>{});
    EXPECT_EQ(g_marked, r.child ? std::vector<const struct rnh *>{} : std::vector<const struct rnh *>{nh});
    arg.rta_pfe = 5;
    ASSERT_EQ(rnh_set_pfe(nh, &arg), 0);
    EXPECT_EQ(nh->rnh_pfe, 3);
    EXPECT_EQ(read(engine), std::vector<std::string>{}) << "a second slot changes nothing";
    g_child = nullptr;
    rnh_unhold(nh);
    for (reader *c : {daemon, engine, peer}) {
      read(c);
      rts_ifstate_client_close(c->cl);
      c->cl = nullptr;
    }
  }
}

// The marker of an expanded next hop's record survives into its delete.
TEST_F(rtmsg_repl, ANextHopsRecordMarkerReachesItsSnapshot) {
  reader *daemon = open(IFSTATE_CLIENT_USER_DAEMON);
  rnh_t *nh = nexthop();
  rnh_hold(nh);
  read(daemon);
  rts_rnh_ifstate_set_marker(nh, 1);
  struct rts_ifstate *ifs = nh->rnh_ifstate;
  ASSERT_NE(ifs, nullptr);
  rnh_unhold(nh);
  const rts_rnh_snap *s = rts_rnh_snapshot(ifs);
  ASSERT_NE(s, nullptr) << "deleted, its delete pending for the daemon";
  EXPECT_EQ(s->word0 & 0xffu, 1u);
  read(daemon);
}

// A deleted next hop's index is not handed out again while a client still
// has its delete pending.
TEST_F(rtmsg_repl, ADeletedNextHopsIndexIsNotReusedWhileItsDeleteIsPending) {
  reader *engine = open(IFSTATE_CLIENT_PFE_PEER);
  rnh_t *nh = nexthop();
  uint32_t idx = nh->rnh_index;
  read(engine);
  rnh_free(nh);
  rnh_t *probe = rnh_alloc2(sizeof(struct rnh), idx, 0);
  EXPECT_EQ(probe, nullptr) << "index " << idx << " is still the deleted next hop's";
  rnh_t *other = rnh_alloc2(sizeof(struct rnh), 0, 0);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other->rnh_index, idx);
  EXPECT_EQ(read(engine), (std::vector<std::string>{"nh del " + std::to_string(idx)}));
  probe = rnh_alloc2(sizeof(struct rnh), idx, 0);
  ASSERT_NE(probe, nullptr) << "free once every client read the delete";
  EXPECT_EQ(probe->rnh_index, idx);
  rnh_free(probe);
  rnh_free(other);
  read(engine);
}

// An interface list that goes with its next hop keeps its id until every
// client has seen the next hop's delete; a list another holder keeps is
// not the next hop's to give back.
TEST_F(rtmsg_repl, AListsIdIsNotReusedWhileItsNextHopsDeleteIsPending) {
  reader *engine = open(IFSTATE_CLIENT_PFE_PEER);
  const uint32_t members[2] = {7001, 7002};
  auto find = [&](uint16_t requested, struct iflist **out) {
    qrv_cap_p->replica = 1;  // the members need no units
    int error = iflt_find_idl(members, 2, IFLT_RPF, out, requested);
    qrv_cap_p->replica = 0;
    return error;
  };
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "the list is shared" : "the next hop holds the list alone");
    struct iflist *list = nullptr;
    ASSERT_EQ(find(0, &list), 0);
    const uint16_t id = list->ifle_index;
    rnh_t *nh = nullptr;
    ASSERT_EQ(iflt_nhrequest(0, 1, list, &nh, 0), 0);
    if (!shared) iflt_free(list, IFLT_RPF);
    read(engine);
    const uint32_t nh_index = nh->rnh_index;
    iflt_nhfree(nh);
    struct iflist *other = nullptr;
    if (shared) {
      EXPECT_EQ(list->ifle_refcnt, 1u);
      iflt_free(list, IFLT_RPF);
    }
    EXPECT_EQ(find(id, &other) == 0, shared) << "list id " << id << (shared ? " is free" : " is still taken");
    if (other != nullptr) iflt_free(other, IFLT_RPF);
    EXPECT_EQ(read(engine), (std::vector<std::string>{"nh del " + std::to_string(nh_index)}));
    ASSERT_EQ(find(id, &other), 0) << "free once every client read the delete";
    EXPECT_EQ(other->ifle_index, id);
    iflt_free(other, IFLT_RPF);
  }
}

// A multicast next hop's index, its children's indexes and the id of the
// list it held alone stay taken until every client has seen its delete.
TEST_F(rtmsg_repl, AMulticastNextHopsIndexesAndListStayTakenWhileItsDeleteIsPending) {
  reader *engine = open(IFSTATE_CLIENT_PFE_PEER);
  const uint32_t members[2] = {7101, 7102};
  auto find = [&](uint16_t requested, struct iflist **out) {
    qrv_cap_p->replica = 1;  // the members need no units
    int error = iflt_find_idl(members, 2, IFLT_IPV4_MCAST, out, requested);
    qrv_cap_p->replica = 0;
    return error;
  };
  struct iflist *list = nullptr;
  ASSERT_EQ(find(0, &list), 0);
  const uint16_t id = list->ifle_index;
  struct mnh *m = nullptr;
  ASSERT_EQ(mnh_nhalloc(0, 1, 0, list, 0, discard_output, 2, 2, &m), 0);
  iflt_free(list, IFLT_IPV4_MCAST);  // the next hop holds the list alone now
  rnh_attach(&m->mnh_rnh);
  m->mnh_rnh.rnh_af = 2;  // what the IPv4 family of its default table gives it
  ASSERT_EQ(m->mnh_nchildren, 2u);
  const std::vector<nh_idx_t> indexes = {m->mnh_rnh.rnh_index, m->mnh_children[0]->rnh_index,
                                         m->mnh_children[1]->rnh_index};
  read(engine);
  mnh_mnhfree(&m->mnh_rnh);
  for (nh_idx_t i : indexes) EXPECT_EQ(rnh_alloc2(sizeof(struct rnh), i, 0), nullptr) << "index " << i << " is taken";
  struct iflist *other = nullptr;
  EXPECT_NE(find(id, &other), 0) << "list id " << id << " is taken";
  EXPECT_EQ(read(engine), (std::vector<std::string>{"nh del " + std::to_string(indexes[0])}));
  for (nh_idx_t i : indexes) {
    rnh_t *probe = rnh_alloc2(sizeof(struct rnh), i, 0);
    ASSERT_NE(probe, nullptr) << "index " << i << " is free once every client read the delete";
    rnh_free(probe);
  }
  ASSERT_EQ(find(id, &other), 0) << "list id " << id << " is free again";
  iflt_free(other, IFLT_IPV4_MCAST);
}

// A unicast list reaches no client before each of its members, even when
// a member changed after the list was queued.
TEST_F(rtmsg_repl, AListNeverPrecedesItsMembers) {
  reader *daemon = open(IFSTATE_CLIENT_USER_DAEMON);
  rnh_t *m1 = nexthop(), *m2 = nexthop();
  auto *list = reinterpret_cast<struct rnhlist *>(rnh_alloc2(sizeof(struct rnhlist) + 3 * sizeof(rnhlist_key), 0, 0));
  ASSERT_NE(list, nullptr);
  rnhlist_member members[2] = {{m1, 1, 0}, {m2, 1, 0}};
  list->rnhl_nhops = 2;
  list->rnhl_members = members;
  list->rnhl_head.rnh_type = RNH_UNILIST;
  rnh_attach(&list->rnhl_head);
  rnh_change(m1);  // m1 now stands behind the list on the chain
  EXPECT_EQ(read(daemon), (std::vector<std::string>{"nh add " + nh_name(m2), "nh add " + nh_name(m1),
                                                    "nh add " + nh_name(&list->rnhl_head)}));
  list->rnhl_members = nullptr;
  list->rnhl_nhops = 0;
  rnh_free(&list->rnhl_head);
  rnh_free(m1);
  rnh_free(m2);
  read(daemon);
}

// A group next hop waits for its target, an IPsec bundle next hop for the
// encrypt next hop it leads to.
TEST_F(rtmsg_repl, GroupAndBundleNextHopsFollowTheNextHopTheyLeadTo) {
  reader *daemon = open(IFSTATE_CLIENT_USER_DAEMON);
  rnh_t *target = nexthop();
  auto *group = reinterpret_cast<struct in_mgroup_nh *>(rnh_alloc2(sizeof(struct in_mgroup_nh), 0, 0));
  ASSERT_NE(group, nullptr);
  group->mg_head.rnh_type = RNH_MGROUP;
  group->mg_target = target;
  rnh_attach(&group->mg_head);
  rnh_change(target);  // the target now stands behind the group on the chain
  EXPECT_EQ(read(daemon), (std::vector<std::string>{"nh add " + nh_name(target), "nh add " + nh_name(&group->mg_head)}));

  auto *sa = static_cast<struct ipsec_iff *>(calloc(1, sizeof(struct ipsec_iff)));
  sa->is_iff.iff_procs = &ipsec_iffprocs;
  auto crypto = [&] {
    auto *nh = reinterpret_cast<struct ipsec_rnh *>(rnh_alloc2(sizeof(struct ipsec_rnh), 0, 0));
    nh->in_rnh.rnh_type = RNH_CRYPTO;
    nh->in_rnh.rnh_iff = &sa->is_iff;
    return nh;
  };
  sa->is_encrypt_nh = crypto();
  rnh_attach(&sa->is_encrypt_nh->in_rnh);
  sa->is_bundle_nh = crypto();
  rnh_attach(&sa->is_bundle_nh->in_rnh);
  rnh_change(&sa->is_encrypt_nh->in_rnh);
  EXPECT_EQ(read(daemon), (std::vector<std::string>{"nh add " + nh_name(&sa->is_encrypt_nh->in_rnh),
                                                    "nh add " + nh_name(&sa->is_bundle_nh->in_rnh)}));

  rnh_free(&sa->is_bundle_nh->in_rnh);
  rnh_free(&sa->is_encrypt_nh->in_rnh);
  free(sa);
  group->mg_target = nullptr;
  rnh_free(&group->mg_head);
  rnh_free(target);
  read(daemon);
}

// Composite functions 3 and 4 name no next hop that must come first; the
// others wait for their members.
TEST_F(rtmsg_repl, CompositeFunctionsThreeAndFourHaveNoDependencies) {
  struct row {
    uint16_t func;
    bool waits;
  };
  for (const row r : {row{3, false}, row{4, false}, row{1, true}}) {
    SCOPED_TRACE("function " + std::to_string(r.func));
    reader *engine = open(IFSTATE_CLIENT_PFE_PEER);
    rnh_t *member = nexthop();
    uint16_t func = r.func;
    uint32_t ids[1] = {member->rnh_index};
    auto *nhl = static_cast<rnh_comp_idlist *>(calloc(1, sizeof(rnh_comp_idlist) + 4));
    nhl->nhs = ids;
    nhl->count = 1;
    auto *c = reinterpret_cast<struct rnh_comp *>(rnh_alloc2(sizeof(struct rnh_comp), 0, 0));
    ASSERT_NE(c, nullptr);
    c->rnhc_head.rnh_type = RNH_COMPOSITE;
    c->rnh_comp_func = &func;
    c->rnh_comp_nh_list = nhl;
    rnh_attach(&c->rnhc_head);
    rts_ifstate *dep = rts_rnh_methods()->depend(engine->cl, &c->rnhc_head.rnh_ifstate);
    EXPECT_EQ(dep, r.waits ? member->rnh_ifstate : nullptr);
    c->rnh_comp_func = nullptr;
    c->rnh_comp_nh_list = nullptr;
    ::free(nhl);
    rnh_free(&c->rnhc_head);
    rnh_free(member);
    read(engine);
    rts_ifstate_client_close(engine->cl);
    engine->cl = nullptr;
  }
}

// Two interests in one (index, prefix) merge their clients; another prefix
// or index is a second interest; index 0 or one no next hop has is refused.
TEST_F(rtmsg_repl, ResolveInterestsMergePerIndexAndPrefix) {
  reader *e1 = open(IFSTATE_CLIENT_PFE_PEER);
  reader *e2 = open(IFSTATE_CLIENT_PIC_PEER);
  rnh_t *res = nexthop(RNH_RESOLVE);
  rnh_t *nh = nexthop();
  rtentry_t *host = route(0x0a000001, 32, nh);
  rtentry_t *net = route(0x0a000000, 24, nh);
  EXPECT_EQ(rts_rnh_resolve_ifstate_attach(host, nh, res->rnh_index, e1->cl), 0);
  EXPECT_EQ(rts_rnh_resolve_ifstate_attach(host, nh, res->rnh_index, e2->cl), 0);
  EXPECT_EQ(rts_rnh_resolve_ifstate_attach(net, nh, res->rnh_index, e1->cl), 0);
  EXPECT_EQ(rts_rnh_resolve_ifstate_attach(host, nh, 0, e1->cl), EINVAL);
  EXPECT_EQ(rts_rnh_resolve_ifstate_attach(host, nh, 0xfffff, e1->cl), EINVAL);
  int n = 0;
  uint64_t both = (1ull << e1->cl->rts_ifcl_id) | (1ull << e2->cl->rts_ifcl_id);
  for (rts_rnh_resolve *i = rts_rnh_resolve_list(nh->rnh_ifstate); i != nullptr; i = i->next, n++) {
    EXPECT_EQ(i->index, res->rnh_index);
    EXPECT_EQ(i->clients, i->plen == 32 ? both : 1ull << e1->cl->rts_ifcl_id) << "plen " << i->plen;
  }
  EXPECT_EQ(n, 2);
  EXPECT_EQ(rts_ifs_stats.resolve_interests, 2u);
  // Without a client every engine and service card interested in next hops.
  while (rts_rnh_resolve *i = rts_rnh_resolve_list(nh->rnh_ifstate)) rts_rnh_resolve_ident_free(nh->rnh_ifstate, i);
  EXPECT_EQ(rts_rnh_resolve_ifstate_attach(host, nh, res->rnh_index, nullptr), 0);
  ASSERT_NE(rts_rnh_resolve_list(nh->rnh_ifstate), nullptr);
  EXPECT_EQ(rts_rnh_resolve_list(nh->rnh_ifstate)->clients, both);
  rt_delete(&table_, host);
  rt_delete(&table_, net);
  EXPECT_EQ(rts_ifs_stats.resolve_interests, 0u) << "a deleted next hop drops its interests";
  rnh_free(res);
  read(e1);
  read(e2);
}

// ---------------------------------------------------------------- CoS records

// A CoS record's index is given back only when its replication record is
// freed: until every client read the delete, a new record may not take it.
TEST_F(rtmsg_repl, ACosIndexIsFreedOnlyAtRecordFree) {
  reader *engine = open(IFSTATE_CLIENT_PFE_PEER);
  rnh_t *nh = nexthop();
  rtentry_t *rt = route(0x0d000000, 8, nh);
  rt_cos_entry e[] = {{1, 0, 5}};
  rt_cos_uinfo info{1, 3, 0, e, 1};
  ASSERT_EQ(rt_cos_add_rtdata(rt, &info), 0);
  uint16_t idx = rt->rt_cos->rcd_index;
  rts_ifstate *cos = rt->rt_cos->rcd_ifstate;
  ASSERT_NE(cos, nullptr);
  std::vector<std::string> got = read(engine);
  EXPECT_NE(std::find(got.begin(), got.end(), "cos add " + std::to_string(idx)), got.end());
  rt_cos_delete_rtdata(rt);
  // The record still describes the index that is gone.
  uint8_t out[12];
  EXPECT_EQ(rts_ifstate_methods_of(RTS_IFSTATE_RTCOS)->ifstate_info(nullptr, &cos->rts_ifs_ident, nullptr), 12);
  ASSERT_EQ(rts_ifstate_info(cos, out), 12);
  uint16_t shown;
  memcpy(&shown, out, 2);
  EXPECT_EQ(shown, idx);
  char line[64];
  rts_ifstate_methods_of(RTS_IFSTATE_RTCOS)->log(cos, "X", line, sizeof line);
  EXPECT_STREQ(line, ("X  RTCOS: index " + std::to_string(idx) + " \n").c_str());
  rt_cos_entry e2[] = {{2, 1, 6}};
  rt_cos_uinfo again{1, 4, idx, e2, 1};
  EXPECT_NE(rt_cos_add_rtdata(rt, &again), 0) << "index " << idx << " held";
  EXPECT_EQ(read(engine), (std::vector<std::string>{"cos del " + std::to_string(idx)}));
  EXPECT_EQ(rt_cos_add_rtdata(rt, &again), 0) << "free at record free";
  EXPECT_EQ(rt->rt_cos->rcd_index, idx);
  rt_delete(&table_, rt);
  read(engine);
}

// A route depends on its CoS record: an engine reads the record first.
TEST_F(rtmsg_repl, ARouteFollowsItsNextHopAndCosRecord) {
  rnh_t *nh = nexthop();
  rtentry_t *rt = route(0x0e000000, 8, nh);
  rt_cos_entry e[] = {{0, 0, 1}};
  rt_cos_uinfo info{1, 2, 0, e, 1};
  ASSERT_EQ(rt_cos_add_rtdata(rt, &info), 0);
  rnh_change(nh);  // behind the route now
  reader *engine = open(IFSTATE_CLIENT_PFE_PEER, 1);
  std::vector<std::string> got = read(engine);
  auto at = [&](const std::string &p) {
    return std::find_if(got.begin(), got.end(), [&](const std::string &g) { return g.rfind(p, 0) == 0; });
  };
  ASSERT_NE(at("rt add"), got.end()) << ::testing::PrintToString(got);
  EXPECT_LT(at("nh add " + nh_name(nh)), at("rt add")) << ::testing::PrintToString(got);
  EXPECT_LT(at("cos add"), at("rt add")) << ::testing::PrintToString(got);
  rt_delete(&table_, rt);
  read(engine);
}

// ---------------------------------------------------------------- filters

// Tables and next hops that name a firewall filter reach a client only
// after the filter's record, whichever of them was queued first.
TEST_F(rtmsg_repl, TablesAndNextHopsFollowTheFiltersTheyName) {
  // A filter record of a kind of the test's own, at index 7.
  static const rts_ifstate_methods filter_kind = {};
  ASSERT_EQ(rts_ifstate_register(kFilterType, &filter_kind, 0), 0);
  if (dfw_tables == nullptr) dfw_tables = itable32_create(0, 0);
  uint32_t index = 7;
  dfw_t filter{};
  filter.dfw_index = index;
  ASSERT_EQ(itable32_insert(dfw_tables, &filter, &index), 0);
  readers.push_back(std::make_unique<reader>());
  reader *engine = readers.back().get();
  ASSERT_EQ(rts_ifstate_client_open(&engine->cl, IFSTATE_CLIENT_PFE_PEER, kInterests | (1ull << kFilterType), 0, 0, 0,
                                    "test"),
            0);
  rtb t{};
  t.rtb_af = kAf;
  t.rtb_id = 3;
  t.rtb_repl_list[2] = 7;
  rts_rtb_ifstate_attach(&t);
  rnh_t *nh = nexthop();
  nh->rnh_msg_word = 7;
  rnh_change(nh);
  auto *rec = static_cast<rts_ifstate *>(kern_malloc(sizeof(rts_ifstate), M_IFSTATE, M_WAITOK | M_ZERO));
  rts_ifstate_new(rec, kFilterType, reinterpret_cast<rts_ifstate **>(&filter.dfw_ifstate), nullptr, 0, IFS_ENQ_TAIL);
  std::vector<std::string> got = read(engine);
  EXPECT_EQ(got, (std::vector<std::string>{"other", "rtb add", "nh add " + nh_name(nh)}));
  rts_rtb_ifstate_detach(&t);
  rnh_free(nh);
  rts_ifstate_selective_del(rec, ifstate_all_clients_mask, 1);
  read(engine);  // the queue frees the filter's record
  itable32_remove(dfw_tables, &index);
}

// A record of the test's own kind, standing for an object a next hop may
// depend on, hung in `slot` after the next hop changed: an engine that must
// see the object first reads it before the next hop.
constexpr uint8_t kStandInType = 41;
void register_stand_in_kind() {
  static const rts_ifstate_methods kind = {};
  if (rts_ifstate_methods_of(kStandInType) == nullptr) ASSERT_EQ(rts_ifstate_register(kStandInType, &kind, 0), 0);
}
void expect_order(rtmsg_repl_support::reader *engine, rnh_t *nh, rts_ifstate **slot, bool depends,
                  const std::function<std::vector<std::string>(rtmsg_repl_support::reader *)> &read) {
  rnh_change(nh);
  auto *rec = static_cast<rts_ifstate *>(kern_malloc(sizeof(rts_ifstate), M_IFSTATE, M_WAITOK | M_ZERO));
  rts_ifstate_new(rec, kStandInType, slot, nullptr, 0, IFS_ENQ_TAIL);
  const std::string add = "nh add " + std::to_string(nh->rnh_index);
  EXPECT_EQ(read(engine), depends ? (std::vector<std::string>{"other", add}) : (std::vector<std::string>{add, "other"}));
  rts_ifstate_selective_del(rec, ifstate_all_clients_mask, 1);
}

// What an engine must have before a next hop, beyond its members: the
// unit itself for some encapsulations, the family objects of the next
// hop's own family, and for interface lists the VPLS and IRB units'
// records. Each case hangs a record of the test's own kind where the next
// hop would look, after the next hop: a dependency brings it first.
TEST_F(rtmsg_repl, EngineDependenciesOfUnitsFamiliesAndBridgeDomains) {
  ASSERT_NO_FATAL_FAILURE(register_stand_in_kind());
  struct itable32 *saved[3] = {iftable[0], iftable[28], iftable[50]};
  for (int af : {0, 28, 50}) iftable[af] = itable32_create(0, 0);

  ifd_t dev{};
  ifl_t unit{}, member{};
  iff_t fam{}, own6{}, other6{}, vpls{};
  unit.ifl_index = 900;
  member.ifl_index = 902;
  fam.iff_af = kAf;
  fam.iff_ifl = &unit;
  uint32_t at = 900, other_at = 901, member_at = 902;
  ASSERT_EQ(itable32_insert(iftable[0], &unit, &at), 0);
  ASSERT_EQ(itable32_insert(iftable[0], &member, &member_at), 0);
  ASSERT_EQ(itable32_insert(iftable[28], &own6, &at), 0);
  ASSERT_EQ(itable32_insert(iftable[28], &other6, &other_at), 0);

  struct row {
    const char *what;
    bool depends;
    // Sets up the next hop and returns the slot the test's record goes in.
    rts_ifstate **(*arrange)(rnh_t *nh, ifd_t &dev, ifl_t &unit, ifl_t &member, iff_t &fam, iff_t &own6,
                             iff_t &other6, iff_t &vpls);
  };
  const row rows[] = {
      {"a unit of encapsulation 17", true,
       [](rnh_t *nh, ifd_t &, ifl_t &u, ifl_t &, iff_t &f, iff_t &, iff_t &, iff_t &) {
         u.ifl_encap = 17;
         nh->rnh_iff = &f;
         return &u.ifl_ifstate;
       }},
      {"a unit of another encapsulation", false,
       [](rnh_t *nh, ifd_t &, ifl_t &u, ifl_t &, iff_t &f, iff_t &, iff_t &, iff_t &) {
         u.ifl_encap = 3;
         nh->rnh_iff = &f;
         return &u.ifl_ifstate;
       }},
      {"its own family on its unit", true,
       [](rnh_t *nh, ifd_t &, ifl_t &, ifl_t &, iff_t &f, iff_t &own6, iff_t &, iff_t &) {
         nh->rnh_iff = &f;
         nh->rnh_af = 28;
         return &own6.iff_ifstate;
       }},
      {"its own family on the unit it names", true,
       [](rnh_t *nh, ifd_t &, ifl_t &, ifl_t &, iff_t &f, iff_t &, iff_t &other6, iff_t &) {
         nh->rnh_iff = &f;
         nh->rnh_af = 28;
         nh->rnh_ifl_index = 901;
         return &other6.iff_ifstate;
       }},
      {"the family-50 object of a VPLS unit in its list", true,
       [](rnh_t *, ifd_t &d, ifl_t &u, ifl_t &, iff_t &, iff_t &, iff_t &, iff_t &v) {
         d.ifd_media.ifd_link = 20;
         u.ifl_dev = &d;
         uint32_t i = 900;
         EXPECT_EQ(itable32_insert(iftable[50], &v, &i), 0);
         return &v.iff_ifstate;
       }},
      {"a bridge-domain member of an IRB unit in its list", true,
       [](rnh_t *, ifd_t &d, ifl_t &u, ifl_t &m, iff_t &, iff_t &, iff_t &, iff_t &) {
         d.ifd_porttype = 80;
         u.ifl_dev = &d;
         struct bridge_domain *bd = bdt::domain(5);
         EXPECT_NE(bd, nullptr);
         if (bd == nullptr) return &m.ifl_ifstate;
         bd->bd_irb = u.ifl_index;
         bdt::members(bd, {902});
         return &m.ifl_ifstate;
       }},
      {"the membership of a bridge-domain member of an IRB unit in its list", true,
       [](rnh_t *, ifd_t &d, ifl_t &u, ifl_t &m, iff_t &, iff_t &, iff_t &, iff_t &) {
         d.ifd_porttype = 80;
         u.ifl_dev = &d;
         struct bridge_domain *bd = bdt::domain(5);
         EXPECT_NE(bd, nullptr);
         if (bd == nullptr) return &m.ifl_ifstate;
         bd->bd_irb = u.ifl_index;
         bdt::members(bd, {902});
         return &bd->bd_members->ifs;
       }},
      {"a member link's device of an aggregate unit in its list", true,
       [](rnh_t *, ifd_t &d, ifl_t &u, ifl_t &, iff_t &, iff_t &, iff_t &, iff_t &) {
         static ifd_t link_dev;
         static ifl_t link;
         link_dev = ifd_t{};
         link = ifl_t{};
         link.ifl_index = 903;
         link.ifl_dev = &link_dev;
         d.ifd_porttype = 104;  // an aggregated-Ethernet bundle
         u.ifl_dev = &d;
         u.ifl_agg.members[0] = &link;
         return &link_dev.ifd_ifstate;
       }},
  };
  readers.push_back(std::make_unique<reader>());
  reader *engine = readers.back().get();
  ASSERT_EQ(rts_ifstate_client_open(&engine->cl, IFSTATE_CLIENT_PFE_PEER, kInterests | (1ull << kStandInType), 0, 0,
                                    0, "test"),
            0);
  auto reader_of = [this](reader *c) { return read(c); };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    dev = ifd_t{};
    unit.ifl_dev = nullptr;
    unit.ifl_encap = 0;
    unit.ifl_agg.members[0] = nullptr;
    alignas(struct iflist) uint8_t list_mem[sizeof(struct iflist) + sizeof(uint32_t)] = {};
    auto *list = reinterpret_cast<struct iflist *>(list_mem);
    list->ifle_count = 1;
    list->ifle_members[0] = 900;
    const bool via_list = strstr(r.what, "list") != nullptr;
    rnh_t *nh = via_list ? nexthop(RNH_IFLIST, sizeof(struct rnh_iflist)) : nexthop();
    if (via_list) reinterpret_cast<struct rnh_iflist *>(nh)->rnhi_list = list;
    rts_ifstate **slot = r.arrange(nh, dev, unit, member, fam, own6, other6, vpls);
    expect_order(engine, nh, slot, r.depends, reader_of);
    if (via_list) reinterpret_cast<struct rnh_iflist *>(nh)->rnhi_list = nullptr;
    nh->rnh_iff = nullptr;
    rnh_free(nh);
    read(engine);
    *slot = nullptr;
    bdt::clear();
    uint32_t i = 900;
    itable32_remove(iftable[50], &i);
  }
  uint32_t keys[] = {900, 901, 902};
  for (uint32_t k : keys) {
    itable32_remove(iftable[0], &k);
    itable32_remove(iftable[28], &k);
  }
  for (int i = 0; i < 3; i++) {
    int af = i == 0 ? 0 : i == 1 ? 28 : 50;
    itable32_destroy(iftable[af]);
    kern_free(iftable[af], M_ITABLE32);
    iftable[af] = saved[i];
  }
}

// A label route standing for a VPLS unit reaches a client after that
// unit's VPLS family; a label route of any other length does not wait.
TEST_F(rtmsg_repl, ALabelRouteOfAVplsUnitWaitsForTheUnitsFamily) {
  ASSERT_NO_FATAL_FAILURE(register_stand_in_kind());
  struct itable32 *saved = iftable[50];
  iftable[50] = itable32_create(0, 0);
  iff_t vpls{};
  uint32_t unit = 0x00000777;
  ASSERT_EQ(itable32_insert(iftable[50], &vpls, &unit), 0);
  readers.push_back(std::make_unique<reader>());
  reader *daemon = readers.back().get();
  ASSERT_EQ(rts_ifstate_client_open(&daemon->cl, IFSTATE_CLIENT_USER_DAEMON, kInterests | (1ull << kStandInType), 0,
                                    0, 0, "test"),
            0);
  table_.rtb_af = 37;
  struct row {
    uint16_t plen;
    bool waits;
  };
  for (const row r : {row{32, true}, row{20, false}}) {
    SCOPED_TRACE("prefix length " + std::to_string(r.plen));
    rnh_t *nh = nexthop();
    rtentry_t *rt = route(unit, r.plen, nh);
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->rt_statfam, r.waits ? 27 : 5);
    auto *rec = static_cast<rts_ifstate *>(kern_malloc(sizeof(rts_ifstate), M_IFSTATE, M_WAITOK | M_ZERO));
    rts_ifstate_new(rec, kStandInType, &vpls.iff_ifstate, nullptr, 0, IFS_ENQ_TAIL);
    std::vector<std::string> got = read(daemon);
    ASSERT_EQ(got.size(), 3u) << ::testing::PrintToString(got);
    EXPECT_EQ(got[0], "nh add " + nh_name(nh));
    EXPECT_EQ(got[r.waits ? 1 : 2], "other") << ::testing::PrintToString(got);
    EXPECT_EQ(got[r.waits ? 2 : 1].rfind("rt add ", 0), 0u) << ::testing::PrintToString(got);
    rt_delete(&table_, rt);
    rts_ifstate_selective_del(rec, ifstate_all_clients_mask, 1);
    read(daemon);
  }
  table_.rtb_af = kAf;
  itable32_remove(iftable[50], &unit);
  itable32_destroy(iftable[50]);
  kern_free(iftable[50], M_ITABLE32);
  iftable[50] = saved;
}

// A next hop whose label leads to a customer edge waits for the MPLS
// family of its unit.
TEST_F(rtmsg_repl, ACustomerEdgeLabelWaitsForItsUnitsMplsFamily) {
  ASSERT_NO_FATAL_FAILURE(register_stand_in_kind());
  struct itable32 *saved = iftable[37];
  iftable[37] = itable32_create(0, 0);
  ifl_t unit{};
  unit.ifl_index = 910;
  iff_t inet{}, mpls{};
  inet.iff_af = kAf;
  inet.iff_ifl = &unit;
  mpls.iff_af = 37;
  mpls.iff_ifl = &unit;
  uint32_t at = 910;
  ASSERT_EQ(itable32_insert(iftable[37], &mpls, &at), 0);
  readers.push_back(std::make_unique<reader>());
  reader *engine = readers.back().get();
  ASSERT_EQ(rts_ifstate_client_open(&engine->cl, IFSTATE_CLIENT_PFE_PEER, kInterests | (1ull << kStandInType), 0, 0,
                                    0, "test"),
            0);
  for (bool pe_ce : {true, false}) {
    SCOPED_TRACE(pe_ce ? "a customer-edge label" : "another label");
    rnh_t *nh = nexthop();
    nh->rnh_iff = &inet;
    g_pe_ce_nh = pe_ce ? nh : nullptr;
    expect_order(engine, nh, &mpls.iff_ifstate, pe_ce, [this](reader *c) { return read(c); });
    g_pe_ce_nh = nullptr;
    nh->rnh_iff = nullptr;
    rnh_free(nh);
    read(engine);
    mpls.iff_ifstate = nullptr;
  }
  itable32_remove(iftable[37], &at);
  itable32_destroy(iftable[37]);
  kern_free(iftable[37], M_ITABLE32);
  iftable[37] = saved;
}
}  // namespace
