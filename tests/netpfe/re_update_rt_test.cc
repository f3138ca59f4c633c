// Route tables, routes, next hops, name tables and mesh groups towards the
// other routing engines: which routes are offered at all, what is never
// sent, what waits, the next hops' send rules, and what the far end of a
// real connection gets.

#include <gtest/gtest.h>

#include "re_update_fixture.h"

#include "idl/nexthop_idl.h"
#include "idl/route_idl.h"
#include "net/nh_composite.h"
#include "net/nh_flood.h"
#include "net/nh_index.h"
#include "net/route.h"
#include "net/rt_nexthop.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_ifstate_nh.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "netrtsock/rtsock_mesh.h"
#include "netrtsock/rtsock_ntbl.h"
#include "netrtsock/rts_rtcos.h"
#include "netpfe/rt_pfe_prefix.h"
#include "netvpls/vpls_mesh.h"

// The forwarding-engine route layer's answers, scripted by the cases.
static bool home_wait;
// SetUp puts this answer and home_wait back to null and false, so a case that scripts either one
// need not undo it for the next.
static struct iff *child_iff;
// The linker's --wrap option sends calls to rt_pfe_nh_home_lcc_check here. Both arguments are
// ignored, so the scripted answer holds for every peer and next hop at once.
extern "C" int __wrap_rt_pfe_nh_home_lcc_check(struct pfe_peer *, rnh_t *) { return home_wait; }
extern "C" struct iff *__wrap_rt_pfe_nh_get_child_iff(rnh_t *) { return child_iff; }

namespace tnpt {
namespace {

constexpr uint8_t kAf = 2;

// Adds one route table with its default route, and a requesting daemon, to the base fixture. A
// case makes next hops and routes with nexthop() and route(), then hands their records to the
// update functions through offer(), or directly once the object is gone. Routes hold references on
// next hops, so teardown has to take the routes first.
class ReUpdateRt : public ReUpdate {
 protected:
  void SetUp() override {
    ReUpdate::SetUp();
    home_wait = false;
    child_iff = nullptr;
    // Registration of a record type outlives a case, so it is done only when the type has no
    // methods yet. The same holds for the three types after it.
    if (rts_ifstate_methods_of(RTS_IFSTATE_RT) == nullptr) rts_rt_ifstate_init(nullptr);
    if (rts_ifstate_methods_of(RTS_IFSTATE_RTCOS) == nullptr) rts_rtcos_ifstate_init(nullptr);
    if (rts_ifstate_methods_of(RTS_IFSTATE_NTBL) == nullptr) rts_ntbl_ifstate_init(nullptr);
    if (rts_ifstate_methods_of(RTS_IFS_MESH_GROUP) == nullptr) rts_mesh_group_ifstate_init(nullptr);
    // The next-hop tables are also made once and then shared by the cases that follow, which is
    // why TearDown has to give back each index taken.
    if (rnhnoreftable == nullptr) if_nh_tables_init(nhid_reserved_size(4), 192);
    // The changes come from a daemon's request, as replicated ones do.
    daemon_ = std::make_unique<struct rtcb>();
    daemon_->rtcb_type = 0;
    rts_set_current_rtcb(daemon_.get());
    table_.rtb_af = kAf;
    table_.rtb_id = 0;
    defrt_ = rt_alloc(0, "", RTT_PERMANENT, 0, 0, nullptr, nullptr);
    ASSERT_EQ(rn_init(&table_, 0, defrt_), 0);
  }
  // The walk frees the routes while the table still exists, and only afterwards are the case's own
  // next-hop references dropped. The other way round, a next hop would still be referenced by its
  // routes, the count test below would not see zero, and the next hop would be left behind.
  void TearDown() override {
    rn_free(
        &table_,
        [](void *t, rtentry_t *rt) {
          // The record is detached while the route is still there, because the detach takes the
          // route as its argument. A route without a record is just freed.
          if (rt->rt_ifstate != nullptr) rts_rt_ifstate_detach(static_cast<rtb *>(t), rt);
          rt_free(rt);
          return 0;
        },
        &table_);
    // A next hop without the release mark outlives its last reference: the
    // case frees it, or its index stays taken for the cases after it.
    for (rnh_t *nh : held_) {
      // The mark is read before the reference is dropped, since a marked next hop may be gone
      // after rnh_unhold. For the same reason the condition two lines down tests released first
      // and looks at the count only for an unmarked one.
      const bool released = (nh->rnh_flags & RNHF_RELEASE) != 0;
      rnh_unhold(nh);
      if (!released && nh->rnh_refcnt == 0) rnh_free(nh);
    }
    rts_set_current_rtcb(nullptr);
    ntbl_reset();
    ReUpdate::TearDown();
  }
  rnh_t *nexthop(uint8_t type = RNH_UNICAST, uint16_t kflags = 0, uint8_t flags = RNHF_RELEASE) {
    // Flood and composite next hops start with the common part and have fields of their own behind
    // it. With the plain length, the send-rules case would write the flood kind past the end of
    // the allocation.
    const uint32_t len = type == RNH_COMPOSITE ? sizeof(struct rnh_comp)
                         : type == RNH_FLOOD   ? sizeof(struct rnh_flood)
                                               : sizeof(struct rnh);
    rnh_t *nh = rnh_alloc2(len, 0, 0);
    EXPECT_NE(nh, nullptr);
    nh->rnh_type = type;
    // The type and both flag words are in place before rnh_attach, so whatever the attach reads
    // from them is what the case asked for. Fields set on the returned next hop come after the
    // attach.
    nh->rnh_flags = flags;
    nh->rnh_kflags = kflags;
    rnh_attach(nh);
    rnh_hold(nh);  // the case's own reference: its routes may come and go
    held_.push_back(nh);
    return nh;
  }
  rtentry_t *route(uint32_t key, rnh_t *nh, uint8_t type = RTT_USER, uint16_t flags = 0) {
    // The key is laid out high byte first: 0x0a000003 becomes the bytes 0a 00 00 03. With 32
    // passed as the length, keys that differ in one bit are still separate routes.
    const uint8_t k[4] = {uint8_t(key >> 24), uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key)};
    rtentry_t *rt = rt_add(&table_, 32, k, 0, type, flags, 0, nh, nullptr);
    EXPECT_NE(rt, nullptr);
    return rt;
  }
  // The next hop goes; its record keeps the snapshot.
  void release(rnh_t *nh) {
    // The entry leaves held_ before the free, or TearDown would drop a reference on a next hop
    // that no longer exists.
    std::erase(held_, nh);
    rnh_free(nh);
  }
  // Offers the record of a live object, with the address of the object's own record pointer as its
  // owner. The result is 1 when the peer is done with the record, sent or not, and 0 when it must
  // be offered again. For a delete the object is gone, so those cases call the update function
  // themselves with a null owner.
  int offer(struct pfe_peer *p, int op, rtentry_t *rt) { return rt_re_update(p, op, rt->rt_ifstate, &rt->rt_ifstate); }
  int offer(struct pfe_peer *p, int op, rnh_t *nh) { return rnh_re_update(p, op, nh->rnh_ifstate, &nh->rnh_ifstate); }

  rtb table_{};
  rtentry_t *defrt_ = nullptr;
  std::unique_ptr<struct rtcb> daemon_;
  // Holds one reference for each next hop that nexthop() made and release() has not freed.
  std::vector<rnh_t *> held_;
};

using re_update_rt = ReUpdateRt;
using re_update_rt_death = ReUpdateRt;

// ---- which routes go to the engines ----

TEST_F(re_update_rt, CandidateRoutesByTypeOriginAndNextHop) {
  // These next hops, and the routes built in the loop, are plain zeroed structures that sit in no
  // table and have no record, because the check is handed just the origin and the route.
  rnh_t unicast{}, group{};
  unicast.rnh_type = RNH_UNICAST;
  group.rnh_type = RNH_MGROUP;
  // For type 7 the origin and both flag bits count together. Origin 50 with 0x2020 is refused,
  // while origin 50 with 0x2000 alone, or origin 2 with 0x2020, is accepted.
  struct cand_case {
    const char *what;
    uint8_t type;
    int origin;
    uint16_t flags;
    // Decides type 13: the route is wanted with an RNH_MGROUP next hop and refused with a unicast
    // one.
    rnh_t *nh;
    int want;
  } const cases[] = {
      {"no type", 0, 2, 0, &unicast, 0},          {"daemon 1", 1, 2, 0, &unicast, 1},
      {"daemon 2", 2, 2, 0, &unicast, 1},         {"daemon 3", 3, 2, 0, &unicast, 1},
      {"daemon 4", 4, 2, 0, &unicast, 0},         {"permanent", 5, 2, 0, &unicast, 1},
      {"kernel 6", 6, 2, 0, &unicast, 0},         {"address", 7, 2, 0x2020, &unicast, 1},
      {"address, origin 50", 7, 50, 0, &unicast, 1}, {"address, origin 50, one bit", 7, 50, 0x2000, &unicast, 1},
      {"own address, origin 50", 7, 50, 0x2020, &unicast, 0}, {"kernel 8", 8, 2, 0, &unicast, 0},
      {"destination", 9, 2, 0, &unicast, 1},      {"address down", 10, 2, 0, &unicast, 1},
      {"kernel 11", 11, 2, 0, &unicast, 0},       {"destination down", 12, 2, 0, &unicast, 1},
      {"group", 13, 2, 0, &group, 1},             {"clone", 13, 2, 0, &unicast, 0},
      {"interface clone", 14, 2, 0, &unicast, 0},
  };
  for (const cand_case &c : cases) {
    SCOPED_TRACE(c.what);
    rtentry_t rt{};
    rt.rt_type = c.type;
    rt.rt_flags = c.flags;
    rt.rt_nh = c.nh;
    EXPECT_EQ(rt_re_prefix_is_candidate(c.origin, &rt), c.want);
  }
  rnh_t hidden{};
  hidden.rnh_type = RNH_UNICAST;
  hidden.rnh_kflags = RNHKF_PRIVATE;
  rtentry_t priv{};
  // Type 1 at origin 2 is accepted in the table above as "daemon 1", so the refusal here can come
  // only from the private next hop.
  priv.rt_type = 1;
  priv.rt_nh = &hidden;
  ASSERT_TRUE(rt_is_private(&priv));
  EXPECT_EQ(rt_re_prefix_is_candidate(2, &priv), 0) << "a private route never";
}

// A non-candidate route's record is kept from routing-engine clients at
// the source: it is never offered to them.
TEST_F(re_update_rt, RoutesThatAreNoCandidatesAreNotQueuedForEngines) {
  // The peer is made before the routes, so that its client already exists when their records are
  // attached and their operations are handed out.
  struct pfe_peer *p = engine();
  rnh_t *nh = nexthop();
  rtentry_t *kernel = route(0x0a000001, nh, 6);
  rtentry_t *daemon = route(0x0a000002, nh, RTT_USER);
  EXPECT_EQ(rts_ifstate_ops(kernel->rt_ifstate, p->peer_ifs_client), 0);
  EXPECT_NE(rts_ifstate_ops(daemon->rt_ifstate, p->peer_ifs_client), 0);
}

// ---- routes ----

TEST_F(re_update_rt, RouteAddAndDeleteWithTheirHandles) {
  struct pfe_peer *p = engine();
  rnh_t *nh = nexthop();
  rtentry_t *rt = route(0x0a000003, nh);
  // The record pointer is kept aside because rt must not be read after rt_delete. From then on the
  // delete is offered from the record alone, with a null owner.
  struct rts_ifstate *rec = rt->rt_ifstate;
  EXPECT_EQ(offer(p, IFS_MSG_ADD, rt), 1);
  seen(p, rec);
  rt_delete(&table_, rt);
  EXPECT_EQ(rt_re_update(p, IFS_MSG_DEL, rec, nullptr), 1);
  std::vector<re_heard> got = heard(p);
  ASSERT_EQ(got.size(), 2u);
  for (const re_heard &h : got) {
    EXPECT_EQ(h.type, RE_IPC_RT);
    EXPECT_EQ(h.subtype, RE_RT_SUBTYPE);
    // The handle comes from the record and not from the route, which lets the far end match a
    // delete to its earlier add once the route is gone.
    EXPECT_EQ(decode(h).handle, re_update_handle(rec));
  }
  EXPECT_EQ(decode(got[0]).op, IFS_MSG_ADD);
  EXPECT_EQ(decode(got[1]).op, IFS_MSG_DEL);
}

// Consumed and sent are different things here: the three offers below all return 1, yet the far
// end hears nothing.
TEST_F(re_update_rt, ExcludedRoutesAreNeverSent) {
  struct pfe_peer *p = engine();
  rnh_t *nh = nexthop();
  rtentry_t *excluded = route(0x0a000004, nh);
  // The bit is set on the live route after its record was attached, so the add has to look at the
  // route itself. The delete further down has no route left and can go only by the record.
  excluded->rt_flags |= 0x0040;
  EXPECT_EQ(offer(p, IFS_MSG_ADD, excluded), 1);
  struct rts_ifstate *rec = excluded->rt_ifstate;
  seen(p, rec);
  rt_delete(&table_, excluded);
  EXPECT_EQ(rt_re_update(p, IFS_MSG_DEL, rec, nullptr), 1);
  // A permanent route does get a record, as the assertion checks, but its delete is held back too.
  rtentry_t *permanent = route(0x0a000005, nh, RTT_PERMANENT);
  rec = permanent->rt_ifstate;
  ASSERT_NE(rec, nullptr);
  seen(p, rec);
  rt_delete(&table_, permanent);
  EXPECT_EQ(rt_re_update(p, IFS_MSG_DEL, rec, nullptr), 1);
  EXPECT_TRUE(heard(p).empty());
}

// A delete whose snapshot holds a kernel route (type 6) leaves as a
// daemon route (type 2); other types as they are.
TEST_F(re_update_rt, KernelRouteDeleteGoesAsADaemonRoute) {
  struct pfe_peer *p = engine();
  rnh_t *nh = nexthop();
  for (uint8_t type : {uint8_t{6}, uint8_t{3}}) {
    SCOPED_TRACE(int{type});
    // The route is added as type 2 so that the engine has an interest in its record. A route added
    // as type 6 would have no operations pending for the engine, and there would be no delete to
    // look at.
    rtentry_t *rt = route(0x0a000006 + type, nh, 2);
    struct rts_ifstate *rec = rt->rt_ifstate;
    ASSERT_NE(rec, nullptr);
    seen(p, rec);
    rt_delete(&table_, rt);
    // The type is overwritten in the snapshot, past its const, because a route added as type 2
    // leaves no other type there. The route is already deleted, so the snapshot is the one place
    // the delete can take it from.
    const_cast<struct rts_rt_snap *>(rts_rt_snapshot(rec))->rt_type = type;
    EXPECT_EQ(rt_re_update(p, IFS_MSG_DEL, rec, nullptr), 1);
    std::vector<re_heard> got = heard(p);
    ASSERT_EQ(got.size(), 1u);
    uint8_t sent_type = 0;
    ASSERT_TRUE(with_decoded(got[0].body, [&](const struct rts_msg &m) { sent_type = m.u.rt_msg->rt_f5; }));
    EXPECT_EQ(sent_type, type == 6 ? 2 : 3);
  }
}

// A route whose unicast next hop its home forwarding engine lacks waits:
// nothing is sent, the record stays pending and goes once the engine has
// the next hop.
TEST_F(re_update_rt, HomeCheckWaitKeepsTheRouteUntilTheEngineHasTheNextHop) {
  struct pfe_peer *p = engine(PFE_PEER_TYPE_LCC_RE, 3);
  rnh_t *nh = nexthop(RNH_UNICAST, RNHKF_HOME_CHECK);
  rtentry_t *rt = route(0x0a000010, nh);
  home_wait = true;
  EXPECT_EQ(offer(p, IFS_MSG_ADD, rt), 0);
  EXPECT_TRUE(heard(p).empty());
  EXPECT_NE(rts_ifstate_ops(rt->rt_ifstate, p->peer_ifs_client), 0) << "still pending";
  // Only the scripted answer changes between the two offers, so the wait depends on what the layer
  // says at the time of the offer and not on anything remembered from the first attempt.
  home_wait = false;
  EXPECT_EQ(offer(p, IFS_MSG_ADD, rt), 1);
  ASSERT_EQ(heard(p).size(), 1u);
  // Without the check bit the next hop never waits.
  rtentry_t *other = route(0x0a000011, nexthop());
  home_wait = true;
  EXPECT_EQ(offer(p, IFS_MSG_ADD, other), 1);
}

// ---- next hops ----

// The send rules, first match wins; a next hop no rule sends is consumed
// unsent.
TEST_F(re_update_rt, NextHopSendRules) {
  struct pfe_peer *p = engine(PFE_PEER_TYPE_LCC_RE, 4);
  ifl_t *l = unit(device("ge-1/0/0", 60), 0, 90);
  iff_t *f = family(l, 2);
  // Many rows differ from a neighbour in one field, to pin a rule to it. Bit 0x0008 with a family
  // sends an add but not a change, and without the family it does not send the add either. Bit
  // 0x0200 sends an RNH_LOCAL change that the last row, without it, leaves unsent.
  struct rule_case {
    const char *what;
    int op;
    uint8_t type;
    uint16_t kflags;
    uint8_t flags;
    // Any rule for this word shows only with the other inputs empty: 7 sends an RNH_LOCAL change,
    // while 0 leaves it to the remaining rules.
    uint32_t token;
    bool iff;
    bool sent;
  } const cases[] = {
      {"unicast add, replicated", IFS_MSG_ADD, RNH_UNICAST, 0x2000, 0, 0, false, true},
      {"unicast change, replicated", IFS_MSG_CHG, RNH_UNICAST, 0x2000, 0, 0, false, true},
      {"unicast add", IFS_MSG_ADD, RNH_UNICAST, 0, 0, 0, false, false},
      {"any with adders", IFS_MSG_CHG, RNH_LOCAL, 0x0200, 0, 0, false, true},
      {"flood the layer propagates", IFS_MSG_ADD, RNH_FLOOD, 0, 0, 0, false, true},
      {"flood of kind 4", IFS_MSG_ADD, RNH_FLOOD, 0, 0, 0, false, false},
      {"broadcast", IFS_MSG_ADD, RNH_BCAST, 0, 0, 0, false, false},
      {"add with a backup family", IFS_MSG_ADD, RNH_LOCAL, 0x0008, 0, 0, true, true},
      {"add with the bit, no family", IFS_MSG_ADD, RNH_LOCAL, 0x0008, 0, 0, false, false},
      {"change with a backup family", IFS_MSG_CHG, RNH_LOCAL, 0x0008, 0, 0, true, false},
      {"aggregate word", IFS_MSG_CHG, RNH_LOCAL, 0, 0, 7, false, true},
      {"nothing", IFS_MSG_CHG, RNH_LOCAL, 0, RNHF_RELEASE, 0, false, false},
  };
  for (const rule_case &c : cases) {
    SCOPED_TRACE(c.what);
    rnh_t *nh = nexthop(c.type, c.kflags, c.flags);
    // In the flood rows the expected result also picks the input: a row marked as sent gets kind 1
    // and the other gets kind 4. A new flood row with another kind needs a column of its own.
    if (c.type == RNH_FLOOD) reinterpret_cast<struct rnh_flood *>(nh)->rnhf_kind = c.sent ? 1 : 4;
    nh->rnh_token = c.token;
    nh->rnh_iff = c.iff ? f : nullptr;
    EXPECT_EQ(offer(p, c.op, nh), 1);
    std::vector<re_heard> got = heard(p);
    ASSERT_EQ(got.size(), c.sent ? 1u : 0u);
    if (!c.sent) continue;
    EXPECT_EQ(got[0].type, RE_IPC_NH);
    EXPECT_EQ(got[0].subtype, RE_RNH_SUBTYPE);
    EXPECT_EQ(decode(got[0]).handle, re_update_handle(nh->rnh_ifstate));
    uint8_t sent_type = 0;
    ASSERT_TRUE(with_decoded(got[0].body, [&](const struct rts_msg &m) { sent_type = m.u.rnh_msg->type; }));
    // The add with a backup family leaves as RNH_UNICAST although the next hop is RNH_LOCAL. The
    // other rows that are sent keep their own type.
    EXPECT_EQ(sent_type, c.iff && c.op == IFS_MSG_ADD ? RNH_UNICAST : c.type) << "the backup next-hop type";
    nh->rnh_iff = nullptr;
  }
  // The peer is of the type for which a sent delete does ask for an acknowledgement, as the next
  // case shows, so zero here means that adds and changes do not.
  EXPECT_EQ(p->peer_ack_required, 0) << "no delete yet";
}

// A delete is sent by its release mark; to a line-card-chassis engine it
// wants an acknowledgement.
TEST_F(re_update_rt, NextHopDeleteFromItsSnapshot) {
  for (uint32_t type : {PFE_PEER_TYPE_SLAVE, PFE_PEER_TYPE_LCC_RE}) {
    SCOPED_TRACE(type);
    struct pfe_peer *p = engine(type, type == PFE_PEER_TYPE_LCC_RE ? 5 : 0);
    rnh_t *nh = nexthop(RNH_LOCAL, 0, RNHF_RELEASE);
    rnh_t *kept = nexthop(RNH_LOCAL, 0, 0);
    // Both records are read out before release() frees the next hops they belong to.
    struct rts_ifstate *rec = nh->rnh_ifstate, *kept_rec = kept->rnh_ifstate;
    seen(p, rec);
    seen(p, kept_rec);
    release(nh);
    release(kept);
    EXPECT_EQ(rnh_re_update(p, IFS_MSG_DEL, rec, nullptr), 1);
    EXPECT_EQ(rnh_re_update(p, IFS_MSG_DEL, kept_rec, nullptr), 1);
    std::vector<re_heard> got = heard(p);
    ASSERT_EQ(got.size(), 1u) << "only the next hop released with its last user";
    EXPECT_EQ(decode(got[0]).op, IFS_MSG_DEL);
    EXPECT_EQ(decode(got[0]).handle, re_update_handle(rec));
    EXPECT_EQ(p->peer_ack_required, type == PFE_PEER_TYPE_LCC_RE ? 1 : 0);
    p->peer_ack_required = 0;
  }
}

// A don't-propagate next hop is consumed without a message and without
// moving the backup's chain.
TEST_F(re_update_rt, DontPropagateIsConsumedWithoutAdvance) {
  struct pfe_peer *p = engine();
  // Bit 0x0200 alone would send the next hop, as the "any with adders" row shows. With both bits
  // set and nothing heard, the don't-propagate bit must win over the send rules.
  rnh_t *nh = nexthop(RNH_LOCAL, RNHKF_NO_PROPAGATE | 0x0200);
  // Clearing the seen flag and pointing the backup's next acknowledgement at this record sets up a
  // chain that has come just this far. An advance would show as the flag set again or the pointer
  // moved on.
  nh->rnh_ifstate->rts_ifs_ident.flags &= static_cast<uint8_t>(~IFS_SLAVE_SEEN);
  p->peer_slave_next_ack = nh->rnh_ifstate;
  EXPECT_EQ(offer(p, IFS_MSG_ADD, nh), 1);
  EXPECT_TRUE(heard(p).empty());
  EXPECT_EQ(p->peer_slave_next_ack, nh->rnh_ifstate);
  EXPECT_EQ(nh->rnh_ifstate->rts_ifs_ident.flags & IFS_SLAVE_SEEN, 0);
  // A skipped one does move it.
  rnh_t *plain = nexthop(RNH_LOCAL, 0, 0);
  plain->rnh_ifstate->rts_ifs_ident.flags &= static_cast<uint8_t>(~IFS_SLAVE_SEEN);
  p->peer_slave_next_ack = plain->rnh_ifstate;
  // No send rule matches this change, so it too returns 1 without a message. Unlike the case
  // above, it passes through the chain's advance on the way, which is what tells the two kinds of
  // silence apart.
  EXPECT_EQ(offer(p, IFS_MSG_CHG, plain), 1);
  EXPECT_NE(plain->rnh_ifstate->rts_ifs_ident.flags & IFS_SLAVE_SEEN, 0);
}

// After an aggregate child's message its member family is queued again
// as a change for the routing engines.
TEST_F(re_update_rt, AggregateChildRequeuesItsMemberFamily) {
  struct pfe_peer *p = engine();
  iff_t *member = family(unit(device("ge-1/1/0", 61), 0, 91), 2);
  // Whatever the new family has pending is cleared first. Otherwise the change found at the end
  // could not be put down to the next hop's message.
  rts_ifstate_clear_ops(member->iff_ifstate, p->peer_ifs_client);
  ASSERT_EQ(rts_ifstate_ops(member->iff_ifstate, p->peer_ifs_client), 0);
  child_iff = member;
  const int saved_level = rts_ifstate_log_level;
  // The level is a global, so it is raised only for the log line checked below and put back by
  // hand at the end.
  rts_ifstate_log_level = IFS_LOGLVL_CONSUMER;
  rnh_t *nh = nexthop(RNH_LOCAL);
  // The non-zero word gets this RNH_LOCAL change sent. Without it, no send rule would match and no
  // message would go out for the re-queue to follow.
  nh->rnh_token = 9;
  EXPECT_EQ(offer(p, IFS_MSG_CHG, nh), 1);
  ASSERT_EQ(heard(p).size(), 1u);
  EXPECT_EQ(rts_ifstate_ops(member->iff_ifstate, p->peer_ifs_client), IFS_OPS_CHG);
  EXPECT_TRUE(logged("IFS_C:" + std::to_string(peer_index(p)) + ":rnh_re_update: op 2 error 0")) << log_text();
  rts_ifstate_log_level = saved_level;
}

// The next hop has no send-rule bit set, and a unicast add in that state is consumed unsent. The
// composite goes out all the same, under the common next-hop subtype and with its record's handle.
TEST_F(re_update_rt, CompositeNextHopsTheirOwnMessage) {
  struct pfe_peer *p = engine();
  rnh_t *nh = nexthop(RNH_COMPOSITE);
  EXPECT_EQ(offer(p, IFS_MSG_ADD, nh), 1);
  std::vector<re_heard> got = heard(p);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subtype, RE_RNH_SUBTYPE);
  re_decoded m = decode(got[0]);
  EXPECT_EQ(m.handle, re_update_handle(nh->rnh_ifstate));
  EXPECT_EQ(m.op, IFS_MSG_ADD);
}

TEST_F(re_update_rt_death, CompositeSlotRefusesOtherTypes) {
  struct pfe_peer *p = engine();
  rnh_t *nh = nexthop(RNH_LOCAL);
  // The statement runs in a child process, so the failed assertion ends that child and not the
  // test program. The expected text is the asserted condition itself, so rewording the assertion
  // breaks this case.
  EXPECT_DEATH((void)rnh_comp_re_update(p, IFS_MSG_ADD, nh->rnh_ifstate, nh), "rnh_type == RNH_COMPOSITE");
}

// ---- tables ----

// A table's add creates its table next hop on the far side: the next
// hop's own add is no longer pending for this peer, still for others.
TEST_F(re_update_rt, TableAddConsumesItsTableNextHopsAdd) {
  struct pfe_peer *p = engine();
  // The second engine is there to tell clearing one client's bit apart from clearing the whole
  // mask.
  struct rts_ifcl *other = engine(PFE_PEER_TYPE_LCC_RE, 6)->peer_ifs_client;
  rtb t{};
  t.rtb_id = 9;
  t.rtb_af = kAf;
  strlcpy(t.rtb_name, "blue.inet.0", sizeof t.rtb_name);
  rnh_t *tnh = nexthop(RNH_TABLE);
  t.rtb_table_nh = tnh;
  rts_rtb_ifstate_attach(&t);
  ASSERT_NE(t.rtb_ifstate, nullptr);
  // The mask has one bit for each client, at the client's id: id 3 is 1ull << 3, or 8. The bit
  // must be set beforehand, or finding it clear after the table's add would prove nothing.
  ASSERT_NE(tnh->rnh_ifstate->rts_ifs_add & (1ull << p->peer_ifs_client->rts_ifcl_id), 0u);
  EXPECT_EQ(rtb_re_update(p, IFS_MSG_ADD, t.rtb_ifstate, &t.rtb_ifstate), 1);
  EXPECT_EQ(tnh->rnh_ifstate->rts_ifs_add & (1ull << p->peer_ifs_client->rts_ifcl_id), 0u);
  EXPECT_NE(tnh->rnh_ifstate->rts_ifs_add & (1ull << other->rts_ifcl_id), 0u) << "another engine's add stays";
  // The pointer is copied out because the delete below runs from the record alone, after the table
  // has let go of it.
  struct rts_ifstate *rec = t.rtb_ifstate;
  seen(p, rec);
  rts_rtb_ifstate_detach(&t);
  EXPECT_EQ(rtb_re_update(p, IFS_MSG_DEL, rec, nullptr), 1);
  std::vector<re_heard> got = heard(p);
  ASSERT_EQ(got.size(), 2u);
  for (const re_heard &h : got) {
    EXPECT_EQ(h.type, RE_IPC_RT);
    EXPECT_EQ(h.subtype, RE_RTB_SUBTYPE);
    EXPECT_EQ(decode(h).handle, re_update_handle(rec));
  }
  EXPECT_EQ(decode(got[1]).op, IFS_MSG_DEL);
}

// ---- name tables and mesh groups ----

TEST_F(re_update_rt, NameTableEntriesAreLoggedAndSent) {
  struct pfe_peer *p = engine();
  // The index goes in by address, and whatever the request leaves there is used afterwards to find
  // the record and to build the expected log line.
  uint16_t index = 0, datalen = 2;
  const char *name = "gold";
  // Counts the four letters of "gold" without the terminating zero.
  uint32_t namelen = 4;
  const uint8_t data[2] = {1, 2};
  const uint8_t *dp = data;
  ASSERT_EQ(ntbl_request(IFS_MSG_ADD, 1, &index, &namelen, &name, &datalen, &dp), 0);
  struct rts_ifstate *rec = ntbl_get_ifstate(1, index);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(ntbl_re_update(p, IFS_MSG_ADD, rec, rec->rts_ifs_ptr), 1);
  EXPECT_TRUE(logged("ntbl_re_update (table 1, gold, " + std::to_string(index) + ": op 1)\n"));
  std::vector<re_heard> got = heard(p);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subtype, RE_NTBL_SUBTYPE);
  EXPECT_EQ(decode(got[0]).handle, re_update_handle(rec));
}

TEST_F(re_update_rt, MeshGroupsZeroAndOneAreNeverReplicated) {
  struct pfe_peer *p = engine();
  for (uint16_t gidx : {uint16_t{0}, uint16_t{1}, uint16_t{2}}) {
    SCOPED_TRACE(gidx);
    auto g = std::make_unique<struct mesh_group>();
    *g = {};
    g->mg_id = gidx;
    g->mg_family = kAf;
    strlcpy(g->mg_name, "mesh", sizeof g->mg_name);
    g->mg_name_len = 4;
    rts_mesh_group_ifstate_attach(g.get());
    struct rts_ifstate *rec = g->mg_ifstate;
    ASSERT_NE(rec, nullptr);
    // The pointer is set to the record before each of the two offers, so that an advance of the
    // backup's chain can be seen for the add and the delete separately.
    p->peer_slave_next_ack = rec;
    EXPECT_EQ(mesh_group_re_update(p, IFS_MSG_ADD, rec, &g->mg_ifstate), 1);
    if (gidx < 2) EXPECT_EQ(p->peer_slave_next_ack, rec) << "consumed without the chain's advance";
    seen(p, rec);
    rts_mesh_group_ifstate_detach(g.get());
    p->peer_slave_next_ack = rec;
    EXPECT_EQ(mesh_group_re_update(p, IFS_MSG_DEL, rec, nullptr), 1);
    std::vector<re_heard> got = heard(p);
    // Groups 0 and 1 leave neither message behind, even though both offers returned 1. Group 2
    // goes on to the checks below with its add and its delete.
    if (gidx < 2) {
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(p->peer_slave_next_ack, rec) << "the delete likewise";
      continue;
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].subtype, RE_MESH_SUBTYPE);
    EXPECT_EQ(decode(got[0]).handle, re_update_handle(rec));
    EXPECT_EQ(decode(got[1]).op, IFS_MSG_DEL);
  }
}

}  // namespace
}  // namespace tnpt
