// Container next hops as the engines see them: a container unit with
// member units of its own, unicast next hops on it sent to the test peer
// and read back by the peer's decoder (child index, member unit, weight,
// readiness per entry), members joining and leaving, the engines'
// acknowledgements arriving on a script (at once, late or never), and the
// replication of the child indexes to a backup routing engine, which must
// rebuild the same indexes from the two records.

#include "rt_pfe_peer.h"

#include "../net/ifnet_fixture.h"
#include "idl/rts_idl.h"
#include "kernel_names.h"
#include "kmem_hooks.h"
#include "libkern/itable.h"
#include "net/if_local.h"
#include "net/if_var.h"
#include "net/nh_index.h"
#include "net/nh_request.h"
#include "net/rt_neighbours.h"
#include "net/rt_nexthop.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_ae.h"
#include "netpfe/pfe_platform.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/rt_pfe_cont.h"
#include "netpfe/rt_pfe_nh.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_ifstate_nh.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rts_rnhmsg.h"
#include "netrtsock/rtsm.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

// What the cases watch of the layers around: the next hops announced as
// changed, and (when a case sets it) which interface-state records the
// client has still to see.
namespace conttest {
std::vector<nh_idx_t> changed;
const std::set<const struct rts_ifstate *> *unseen;
struct ifl *pifl;  // the aggregate parent unit the cases give every next hop
}  // namespace conttest

extern "C" {
void __real_rnh_change(rnh_t *rnh);
void __wrap_rnh_change(rnh_t *rnh) {
  conttest::changed.push_back(rnh->rnh_index);
  __real_rnh_change(rnh);
}
struct rts_ifstate *__real_rts_ifstate_chk_if_interesting(struct rts_ifcl *client, struct rts_ifstate *ifs,
                                                          int adds_only);
struct rts_ifstate *__wrap_rts_ifstate_chk_if_interesting(struct rts_ifcl *client, struct rts_ifstate *ifs,
                                                          int adds_only) {
  if (conttest::unseen == nullptr) return __real_rts_ifstate_chk_if_interesting(client, ifs, adds_only);
  return conttest::unseen->count(ifs) != 0 ? ifs : nullptr;
}
struct ifl *__real_rt_pfe_get_agg_pifl(const struct rnh *rnh);
struct ifl *__wrap_rt_pfe_get_agg_pifl(const struct rnh *rnh) {
  return conttest::pifl != nullptr ? conttest::pifl : __real_rt_pfe_get_agg_pifl(rnh);
}
}

namespace tnpt {
namespace {

constexpr uint8_t kFamContLink = 59;
constexpr uint16_t kPortContainer = 108;

// One entry of a unicast message as the peer read it.
struct entry {
  uint32_t child, member;
  uint16_t weight;
  uint8_t ready;
  bool operator==(const entry &o) const {
    return child == o.child && member == o.member && weight == o.weight && ready == o.ready;
  }
};
std::ostream &operator<<(std::ostream &os, const entry &e) {
  return os << "{child " << e.child << ", member " << e.member << ", weight " << e.weight << ", ready "
            << int(e.ready) << "}";
}

uint32_t be32(const bytes &b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

std::vector<entry> entries_of(const tnp_peer::rt_msg &m) {
  std::vector<entry> out;
  if (!m.raw.count("entries")) return out;
  const bytes &b = m.raw.at("entries");
  for (size_t at = 0; at + 16 <= b.size(); at += 16)
    out.push_back({be32(b, at), be32(b, at + 4), static_cast<uint16_t>(b[at + 8] << 8 | b[at + 9]), b[at + 12]});
  return out;
}

class rt_pfe_nh_cont : public RtPeer {
 protected:
  void SetUp() override {
    RtPeer::SetUp();
    if (rnhtable == nullptr) if_nh_tables_init(nhid_reserved_size(4), 192);
    if (rnhconttable == nullptr) rnhconttable = itable32_create(0, 0);
    if (rnh_cont_pend_table == nullptr) rnh_cont_pend_table = itable32_create(0, 0);
    // Index 0 names no next hop; a bare index space of other suites would
    // hand it out.
    static rnh_t zero_holder;
    if (nhid_insert_idx(&zero_holder, 0) == 0) nhid_invalidate_idx(0);
    saved_agg_ = use_agg_nh;
    saved_supported_ = platform_supports_agg_nh;
    use_agg_nh = 0;
    platform_supports_agg_nh = 1;
    h_ = std::make_unique<iftest::hierarchy>();
    cdev_ = h_->device("ci-0", 12, IFDF_PRESENT);
    cdev_->ifd_porttype = kPortContainer;
    cont_ = h_->unit(cdev_, 0, 71);
    ASSERT_EQ(rt_pfe_cont_info_alloc_and_set(cont_), 0);
    cfam_ = h_->family(cont_, IF_AF_INET);
  }
  void TearDown() override {
    for (auto &n : nhs_) {
      (void)rt_pfe_nh_cont_ifstate_pre_op(3, n->nh());
      rt_pfe_nh_cont_cnh_free(n->nh()->rnh_index);
    }
    nhs_.clear();
    set_replicated(false);
    drain_pending();
    rt_pfe_cont_info_free(cont_);
    h_.reset();
    use_agg_nh = saved_agg_;
    platform_supports_agg_nh = saved_supported_;
    RtPeer::TearDown();
  }

  struct pfe_peer *engine() {
    struct pfe_peer *p = online_peer();
    for (int s = 1; s <= 40; s++) take(p, 6, s);
    return p;
  }

  // A member unit at a position of the container: its own device (present
  // on the engines unless asked otherwise) and container-link family.
  ifl_t *member(int pos, uint32_t ifl_index, bool present = true) {
    ifd_t *d = h_->device("ge-0/0/" + std::to_string(pos), static_cast<uint16_t>(20 + pos),
                          present ? IFDF_PRESENT : 0);
    ifl_t *u = h_->unit(d, 0, ifl_index);
    iff_t *f = h_->family(u, kFamContLink);
    f->iff_agg.bundle = cont_;
    f->iff_agg.slot = static_cast<uint8_t>(pos);
    cont_->ifl_agg.members[pos] = u;
    return u;
  }
  iff_t *fam(ifl_t *m) { return m->ifl_iffs; }
  int join(ifl_t *m) { return rt_pfe_nh_container_ciff_add(cont_, fam(m)); }

  struct nh_holder {
    alignas(8) uint8_t mem[sizeof(rnh_t) + RNH_TAG_LEN] = {};
    rnh_t *nh() { return reinterpret_cast<rnh_t *>(mem); }
  };
  // A unicast next hop on the container unit, through its pre-add.
  rnh_t *next_hop(nh_idx_t index, int expect = 0) {
    auto n = std::make_unique<nh_holder>();
    rnh_t *nh = n->nh();
    nh->rnh_index = index;
    nh->rnh_type = RNH_UNICAST;
    nh->rnh_af = IF_AF_INET;
    nh->rnh_iff = cfam_;
    EXPECT_EQ(rt_pfe_nh_cont_ifstate_pre_op(1, nh), expect);
    nhs_.push_back(std::move(n));
    return nh;
  }
  int send(struct pfe_peer *p, rnh_t *nh, int op = 1) {
    return rt_pfe_nh_cont_ifstate_ucast_op(p, op, nh, cont_);
  }
  // The one message that reached the peer since the last look.
  tnp_peer::rt_msg one(struct pfe_peer *p) {
    std::vector<tnp_peer::rt_msg> msgs = got(p);
    EXPECT_EQ(msgs.size(), 1u);
    if (msgs.empty()) return {};
    EXPECT_TRUE(msgs[0].faults.empty()) << faults(msgs[0]);
    return msgs[0];
  }
  std::vector<entry> sent(struct pfe_peer *p, rnh_t *nh, int op = 1) {
    EXPECT_EQ(send(p, nh, op), 0);
    return entries_of(one(p));
  }
  static bool index_free(nh_idx_t i) {
    const uint8_t replica = qrv_cap_p->replica;
    qrv_cap_p->replica = 0;  // a backup panics on a taken index
    rnh_t probe = {};
    const bool free_now = rnh_index_alloc(&probe, i, NHID_RANGE_REGULAR) == 0;
    if (free_now) nhid_remove_idx(i);
    qrv_cap_p->replica = replica;
    return free_now;
  }
  static void set_replicated(bool on) { qrv_cap_p->replica = on ? 1 : 0; }
  static void drain_pending() {
    uint32_t i = 0;
    while (void *e = itable32_getnext(rnh_cont_pend_table, nullptr, &i, ITABLE_WALK_ALL)) {
      itable32_remove(rnh_cont_pend_table, &i);
      kern_free(e, M_DEVBUF);
    }
  }

  std::unique_ptr<iftest::hierarchy> h_;
  ifd_t *cdev_ = nullptr;
  ifl_t *cont_ = nullptr;
  iff_t *cfam_ = nullptr;
  std::vector<std::unique_ptr<nh_holder>> nhs_;
  int saved_agg_ = 0, saved_supported_ = 0;
  aeifd_t ae_{};
};

TEST_F(rt_pfe_nh_cont, NoMembersOrNoRecordSendsThePlainMessage) {
  struct pfe_peer *p = engine();
  rnh_t *nh = next_hop(0x300);
  EXPECT_TRUE(nh->rnh_kflags & RNHKF_CONT_PENDING);
  for (int op : {1, 2}) {
    EXPECT_EQ(send(p, nh, op), 0);
    tnp_peer::rt_msg m = one(p);
    EXPECT_EQ(m["n"], 0u) << "op " << op;
    EXPECT_FALSE(m.raw.count("entries") && !m.raw.at("entries").empty());
  }
  // A next hop the container never saw: logged, and plain.
  const size_t from = kmem::log().size();
  nh_holder stray;
  stray.nh()->rnh_index = 0x301;
  stray.nh()->rnh_type = RNH_UNICAST;
  stray.nh()->rnh_iff = cfam_;
  EXPECT_EQ(send(p, stray.nh(), 2), 0);
  EXPECT_EQ(one(p)["n"], 0u);
  // A bundle of another kind, which has no container record: none is
  // looked for.
  cdev_->ifd_porttype = 30;
  void *record = cont_->ifl_agg.nh_info;
  cont_->ifl_agg.nh_info = nullptr;
  EXPECT_EQ(send(p, nh, 1), 0);
  EXPECT_EQ(one(p)["n"], 0u);
  cont_->ifl_agg.nh_info = record;
  cdev_->ifd_porttype = kPortContainer;
  bool logged = false;
  for (size_t i = from; i < kmem::log().size(); i++)
    logged |= kmem::log()[i].second == "Couldn't find child nexthop info for nexthop 769\n";
  EXPECT_TRUE(logged);
}

TEST_F(rt_pfe_nh_cont, EachMemberGetsAChildAndAnAbsentDeviceNone) {
  struct pfe_peer *p = engine();
  ifl_t *a = member(0, 81), *absent = member(1, 82, false), *c = member(2, 83);
  for (ifl_t *m : {a, absent, c}) ASSERT_EQ(join(m), 0);
  EXPECT_TRUE(fam(a)->iff_flags & RT_PFE_CONT_CIFF_READY) << "no next hops yet: ready at once";
  EXPECT_FALSE(fam(absent)->iff_flags & RT_PFE_CONT_CIFF_READY) << "a member not on the engines is not joined";
  rnh_t *nh = next_hop(0x310);
  const struct rt_pfe_nh_cont_info *r = rt_pfe_nh_cont_info_get_frm_cont_table(0x310);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->nh, nh);
  EXPECT_NE(r->children[0], 0u);
  EXPECT_EQ(r->children[1], 0u);
  EXPECT_NE(r->children[2], 0u);
  EXPECT_NE(r->children[0], r->children[2]);
  EXPECT_FALSE(index_free(r->children[0])) << "a child's index is held";
  EXPECT_EQ(nhid_lookup_idx(r->children[0]), nullptr) << "and names no next hop";
  EXPECT_EQ(sent(p, nh), (std::vector<entry>{{r->children[0], 81, 0, 1}, {r->children[2], 83, 0, 1}}));
  // The message carries the next hop's own protocol and labels beside the
  // entries: a push of one label.
  nh->rnh_kflags |= RNHKF_IS_TAG;
  uint8_t *tag = reinterpret_cast<uint8_t *>(nh) + sizeof(rnh_t);
  tag[0] = 2;     // push
  tag[1] = 0x10;  // class from byte 2
  const uint32_t label = 0x12345;
  memcpy(tag + 4, &label, 4);
  EXPECT_EQ(send(p, nh), 0);
  tnp_peer::rt_msg labelled = one(p);
  EXPECT_EQ(labelled["proto"], 4u);
  EXPECT_EQ(labelled["nlabels"], 1u);
  EXPECT_EQ(entries_of(labelled).size(), 2u);
  nh->rnh_kflags &= ~RNHKF_IS_TAG;
  // A second add of the same next hop keeps its children.
  const uint32_t first = r->children[0];
  EXPECT_EQ(rt_pfe_nh_cont_ifstate_pre_op(1, nh), 0);
  EXPECT_EQ(rt_pfe_nh_cont_info_get_frm_cont_table(0x310)->children[0], first);
}

TEST_F(rt_pfe_nh_cont, ReadinessAndStateOfTheMembers) {
  struct pfe_peer *p = engine();
  ifl_t *a = member(0, 81), *b = member(1, 82);
  ASSERT_EQ(join(a), 0);
  ASSERT_EQ(join(b), 0);
  rnh_t *nh = next_hop(0x320);
  const struct rt_pfe_nh_cont_info *r = rt_pfe_nh_cont_info_get_frm_cont_table(0x320);
  struct {
    const char *what;
    uint32_t dev_status, ifl_status;
    uint8_t ready;
  } cases[] = {
      {"up", 0, 0, 1},
      {"device state 0x01", 0x01, 0, 0},
      {"device state 0x02", 0x02, 0, 0},
      {"device state 0x08", 0x08, 0, 0},
      {"device state 0x04 is no obstacle", 0x04, 0, 1},
      {"unit state 0x02", 0, 0x02, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    b->ifl_dev->ifd_status = c.dev_status;
    b->ifl_status = c.ifl_status;
    EXPECT_EQ(sent(p, nh, 2), (std::vector<entry>{{r->children[0], 81, 0, 1}, {r->children[1], 82, 0, c.ready}}));
  }
  b->ifl_dev->ifd_status = 0;
  b->ifl_status = 0;
  // A member family of another code is never safe.
  fam(b)->iff_af = IF_AF_INET;
  EXPECT_EQ(sent(p, nh, 2), (std::vector<entry>{{r->children[0], 81, 0, 1}}))
      << "no member family: no entry";
  fam(b)->iff_af = kFamContLink;
}

// The script of one join: how many engines acknowledge, and when.
TEST_F(rt_pfe_nh_cont, AJoinIsResentNotReadyUntilEveryEngineAcknowledged) {
  struct pfe_peer *p = engine();
  ifl_t *a = member(0, 81);
  ASSERT_EQ(join(a), 0);
  rnh_t *n1 = next_hop(0x330), *n2 = next_hop(0x331);
  ifl_t *b = member(1, 82);
  conttest::changed.clear();
  ASSERT_EQ(join(b), 0);
  EXPECT_EQ(conttest::changed, (std::vector<nh_idx_t>{0x330, 0x331})) << "each next hop announced again";
  const struct rt_pfe_nh_cont_info *r1 = rt_pfe_nh_cont_info_get_frm_cont_table(0x330);
  const struct rt_pfe_nh_cont_info *r2 = rt_pfe_nh_cont_info_get_frm_cont_table(0x331);
  EXPECT_EQ(r1->pending, 0x2u);
  EXPECT_EQ(r2->pending, 0x2u);
  EXPECT_EQ(fam(b)->iff_agg.cnh_unacked, 2u);
  EXPECT_NE(r1->children[1], r2->children[1]);
  EXPECT_EQ(sent(p, n1, 2), (std::vector<entry>{{r1->children[0], 81, 0, 1}, {r1->children[1], 82, 0, 0}}));

  // Engines answer on a script: a step at which every engine had
  // acknowledged a next hop completes it; "never" leaves it waiting.
  struct step {
    rnh_t *nh;
    bool all_engines;  // false: one engine still has it unacknowledged
  };
  const std::vector<step> script = {{n1, false}, {n2, false}, {n1, true}};
  for (const step &s : script)
    if (s.all_engines) rt_pfe_nh_cont_nh_ack(s.nh);
  EXPECT_EQ(r1->pending, 0u);
  EXPECT_EQ(r2->pending, 0x2u) << "never acknowledged by every engine";
  EXPECT_EQ(fam(b)->iff_agg.cnh_unacked, 1u);
  EXPECT_EQ(sent(p, n1, 2)[1].ready, 0) << "ready only when all its next hops are";
  // The late acknowledgement of the second next hop makes the member ready.
  rt_pfe_nh_cont_nh_ack(n2);
  EXPECT_EQ(fam(b)->iff_agg.cnh_unacked, 0u);
  EXPECT_TRUE(fam(b)->iff_flags & RT_PFE_CONT_CIFF_READY);
  EXPECT_EQ(sent(p, n2, 2), (std::vector<entry>{{r2->children[0], 81, 0, 1}, {r2->children[1], 82, 0, 1}}));
  // A repeated acknowledgement counts nothing.
  rt_pfe_nh_cont_nh_ack(n2);
  EXPECT_EQ(fam(b)->iff_agg.cnh_unacked, 0u);
  // A member that was ready and joins again without having left keeps its
  // children and waits anew.
  const uint32_t kept = r1->children[0];
  ASSERT_EQ(join(a), 0);
  EXPECT_EQ(r1->children[0], kept);
  EXPECT_EQ(r1->pending, 0x1u);
  EXPECT_EQ(fam(a)->iff_agg.cnh_unacked, 2u);
  EXPECT_FALSE(fam(a)->iff_flags & RT_PFE_CONT_CIFF_READY);
  rt_pfe_nh_cont_nh_ack(n1);
  rt_pfe_nh_cont_nh_ack(n2);
  EXPECT_TRUE(fam(a)->iff_flags & RT_PFE_CONT_CIFF_READY);
  EXPECT_FALSE(index_free(kept));
}

// Through the interface-state engine: its acknowledgement completes the
// children, and freeing the next hop's record releases them.
TEST_F(rt_pfe_nh_cont, TheInterfaceStateRecordAcknowledgesAndFrees) {
  if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
  bool registered = false;
  if (rts_ifstate_methods_of(RTS_IFSTATE_RNH) == nullptr) {
    ASSERT_EQ(rts_ifstate_register(RTS_IFSTATE_RNH, rts_rnh_methods(), 1), 0);
    registered = true;
  }
  ifl_t *a = member(0, 81);
  ASSERT_EQ(join(a), 0);
  rnh_t *nh = rnh_alloc2(sizeof(rnh_t), 0, 0);
  ASSERT_NE(nh, nullptr);
  nh->rnh_type = RNH_UNICAST;
  nh->rnh_af = IF_AF_INET;
  nh->rnh_iff = cfam_;
  rts_rnh_ifstate_attach(nh);
  ASSERT_NE(nh->rnh_ifstate, nullptr);
  ASSERT_EQ(rt_pfe_nh_cont_ifstate_pre_op(1, nh), 0);
  const nh_idx_t index = nh->rnh_index;
  ifl_t *b = member(1, 82);
  ASSERT_EQ(join(b), 0);
  EXPECT_EQ(fam(b)->iff_agg.cnh_unacked, 1u);
  conttest::pifl = cont_;  // the bundle layer's answer for a next hop on the unit
  rts_ifstate_ack(nh->rnh_ifstate);
  conttest::pifl = nullptr;
  EXPECT_EQ(fam(b)->iff_agg.cnh_unacked, 0u);
  EXPECT_TRUE(fam(b)->iff_flags & RT_PFE_CONT_CIFF_READY);
  const uint32_t c0 = rt_pfe_nh_cont_info_get_frm_cont_table(index)->children[0];
  const uint32_t c1 = rt_pfe_nh_cont_info_get_frm_cont_table(index)->children[1];
  ASSERT_EQ(rt_pfe_nh_cont_ifstate_pre_op(3, nh), 0);
  rts_rnh_ifstate_detach(nh);  // no client holds it: freed at once
  EXPECT_EQ(rt_pfe_nh_cont_info_get_frm_cont_table(index), nullptr);
  EXPECT_TRUE(index_free(c0));
  EXPECT_TRUE(index_free(c1));
  rnh_free(nh);
  if (registered) rts_ifstate_registry[RTS_IFSTATE_RNH] = {};
}

// Before a container next hop a client sees, per member position, the
// first of the member family, unit and device it has not seen yet.
TEST_F(rt_pfe_nh_cont, DependentsAreTheMembersFamilyUnitAndDevice) {
  ifl_t *a = member(0, 81), *b = member(2, 83);
  rnh_t *nh = next_hop(0x3C0);
  struct rts_ifstate recs[6] = {};
  struct rts_ifstate *const fa = &recs[0], *const ua = &recs[1], *const da = &recs[2];
  struct rts_ifstate *const fb = &recs[3], *const ub = &recs[4], *const db = &recs[5];
  fam(a)->iff_ifstate = fa, a->ifl_ifstate = ua, a->ifl_dev->ifd_ifstate = da;
  fam(b)->iff_ifstate = fb, b->ifl_ifstate = ub, b->ifl_dev->ifd_ifstate = db;
  struct {
    const char *what;
    std::set<const struct rts_ifstate *> unseen;
    struct rts_ifstate *want;
  } cases[] = {
      {"all seen", {}, nullptr},
      {"the first member's family before its unit and device", {fa, ua, da, fb}, fa},
      {"its unit before its device", {ua, da}, ua},
      {"its device", {da, ub}, da},
      {"the next member when the first is seen", {ub, db}, ub},
      {"the next member's device", {db}, db},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    conttest::unseen = &c.unseen;
    EXPECT_EQ(rt_pfe_nh_cont_get_dependents(nh, nullptr), c.want);
  }
  conttest::unseen = nullptr;
  for (ifl_t *m : {a, b}) fam(m)->iff_ifstate = m->ifl_ifstate = m->ifl_dev->ifd_ifstate = nullptr;
}

TEST_F(rt_pfe_nh_cont, ANextHopThatGoesCountsItsPendingAcknowledgements) {
  ifl_t *a = member(0, 81);
  ASSERT_EQ(join(a), 0);
  rnh_t *n1 = next_hop(0x340), *n2 = next_hop(0x341);
  ifl_t *b = member(1, 82);
  ASSERT_EQ(join(b), 0);
  EXPECT_EQ(fam(b)->iff_agg.cnh_unacked, 2u);
  // Deleted: it leaves the container's table but stays in the global one
  // until its interface-state record is freed.
  EXPECT_EQ(rt_pfe_nh_cont_ifstate_pre_op(3, n1), 0);
  EXPECT_EQ(fam(b)->iff_agg.cnh_unacked, 1u);
  EXPECT_NE(rt_pfe_nh_cont_info_get_frm_cont_table(0x340), nullptr);
  // No longer unicast: the same.
  n2->rnh_type = RNH_DISCARD;
  EXPECT_EQ(rt_pfe_nh_cont_ifstate_pre_op(2, n2), 0);
  EXPECT_EQ(fam(b)->iff_agg.cnh_unacked, 0u);
  EXPECT_TRUE(fam(b)->iff_flags & RT_PFE_CONT_CIFF_READY);
  // Freeing the record releases the children.
  const uint32_t child = rt_pfe_nh_cont_info_get_frm_cont_table(0x340)->children[1];
  rt_pfe_nh_cont_cnh_free(0x340);
  EXPECT_EQ(rt_pfe_nh_cont_info_get_frm_cont_table(0x340), nullptr);
  EXPECT_TRUE(index_free(child));
  // Unicast again before its record was freed: the stale record goes with
  // its children and a fresh one is made.
  const struct rt_pfe_nh_cont_info *stale = rt_pfe_nh_cont_info_get_frm_cont_table(0x341);
  const uint32_t old_child = stale->children[1];
  n2->rnh_type = RNH_UNICAST;
  EXPECT_EQ(rt_pfe_nh_cont_ifstate_pre_op(2, n2), 0);
  const struct rt_pfe_nh_cont_info *fresh = rt_pfe_nh_cont_info_get_frm_cont_table(0x341);
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh->children[1], 0u);
  EXPECT_EQ(fresh->pending, 0u);
  if (fresh->children[1] != old_child) EXPECT_TRUE(index_free(old_child));
}

TEST_F(rt_pfe_nh_cont, BrokenInvariantsPanic) {
  ifl_t *a = member(0, 81);
  ASSERT_EQ(join(a), 0);
  rnh_t *nh = next_hop(0x3D0);
  // A pending child whose member counts no outstanding acknowledgement.
  rt_pfe_nh_cont_info_get_frm_cont_table(0x3D0)->pending = 0x1;
  EXPECT_DEATH(rt_pfe_nh_cont_nh_ack(nh),
               "rt_pfe_nh_cont_decrement_ack_count: Unexpected pending nh count for ge-0/0/0.0");
  rt_pfe_nh_cont_info_get_frm_cont_table(0x3D0)->pending = 0;
  // A container unit without its record.
  void *saved = cont_->ifl_agg.nh_info;
  cont_->ifl_agg.nh_info = nullptr;
  EXPECT_DEATH((void)rt_pfe_nh_cont_ifstate_pre_op(1, nh), "cont_info != NULL");
  cont_->ifl_agg.nh_info = saved;
}

TEST_F(rt_pfe_nh_cont, ADepartingMembersChildrenStayHeldUntilItsRecordIsFreed) {
  ifl_t *a = member(0, 81), *b = member(1, 82);
  ASSERT_EQ(join(a), 0);
  ASSERT_EQ(join(b), 0);
  next_hop(0x350);
  next_hop(0x351);
  const uint32_t c1 = rt_pfe_nh_cont_info_get_frm_cont_table(0x350)->children[1];
  const uint32_t c2 = rt_pfe_nh_cont_info_get_frm_cont_table(0x351)->children[1];
  rt_pfe_nh_cont_store_cnh_indices(fam(b));
  EXPECT_EQ(rt_pfe_nh_cont_info_get_frm_cont_table(0x350)->children[1], 0u);
  EXPECT_EQ(rt_pfe_nh_cont_info_get_frm_cont_table(0x351)->children[1], 0u);
  EXPECT_FALSE(index_free(c1));
  struct rts_iff_snap snap = {};
  rts_cont_iff_ifstate_detach(fam(b), &snap);
  EXPECT_EQ(fam(b)->iff_agg.cnh_saved, nullptr);
  ASSERT_EQ(snap.cnh_saved_count, 2u);
  EXPECT_FALSE(index_free(c2)) << "held while clients still read the deletion";
  rts_cont_iff_ifstate_free(&snap);
  EXPECT_TRUE(index_free(c1));
  EXPECT_TRUE(index_free(c2));
}

TEST_F(rt_pfe_nh_cont, IndexExhaustionTakesBackTheJoin) {
  ifl_t *a = member(0, 81);
  ASSERT_EQ(join(a), 0);
  next_hop(0x360);
  next_hop(0x361);
  ifl_t *b = member(1, 82);
  // Exhaust the index space from here on.
  const uint32_t saved_max = nhid_get_rnhtable_maxindex();
  rnh_t first = {};
  ASSERT_EQ(rnh_index_alloc(&first, 0, NHID_RANGE_REGULAR), 0);
  nhid_remove_idx(first.rnh_index);
  nhid_set_maxidx(first.rnh_index + 4);
  std::vector<nh_idx_t> held;
  for (;;) {
    rnh_t probe = {};
    if (rnh_index_alloc(&probe, 0, NHID_RANGE_REGULAR) != 0) break;
    held.push_back(probe.rnh_index);
    nhid_invalidate_idx(probe.rnh_index);
    if (held.size() > 200000) break;
  }
  // Leave exactly one index: the first next hop's child takes it.
  ASSERT_FALSE(held.empty());
  nhid_remove_idx(held.back());
  held.pop_back();
  EXPECT_EQ(join(b), ENOMEM);
  EXPECT_EQ(rt_pfe_nh_cont_info_get_frm_cont_table(0x360)->children[1], 0u);
  EXPECT_EQ(rt_pfe_nh_cont_info_get_frm_cont_table(0x361)->children[1], 0u);
  EXPECT_EQ(rt_pfe_nh_cont_info_get_frm_cont_table(0x360)->pending, 0u);
  EXPECT_EQ(rt_pfe_nh_cont_info_get_frm_cont_table(0x361)->pending, 0u);
  for (nh_idx_t i : held) nhid_remove_idx(i);
  nhid_set_maxidx(saved_max);
  EXPECT_EQ(join(b), 0);
}

// Aggregated Ethernet bundles are containers while aggregate next hops
// are off: weights under link protection, readiness by LACP.
TEST_F(rt_pfe_nh_cont, AnEthernetBundleWeighsItsMembersUnderLinkProtection) {
  struct pfe_peer *p = engine();
  aeifd_t *ae = &ae_;
  strncpy(ae->ifd.ifd_name, "ae0", IFD_NAMELEN);
  ae->ifd.ifd_index = 40;
  ae->ifd.ifd_porttype = AE_PORTTYPE_AE;
  ae->ifd.ifd_flags = IFDF_PRESENT;
  ifl_t *bundle = h_->unit(&ae->ifd, 0, 90);
  ASSERT_EQ(rt_pfe_cont_info_alloc_and_set(bundle), 0);
  iff_t *bfam = h_->family(bundle, IF_AF_INET);
  ifl_t *m[2];
  for (int i = 0; i < 2; i++) {
    ifd_t *d = h_->device("ge-1/0/" + std::to_string(i), static_cast<uint16_t>(41 + i), IFDF_PRESENT);
    d->ifd_bundle = &ae->ifd;
    ae->ae_links[i].aec_ifd = d;
    m[i] = h_->unit(d, 0, 91 + i);
    iff_t *f = h_->family(m[i], 45);
    f->iff_agg.bundle = bundle;
    f->iff_agg.slot = static_cast<uint8_t>(i);
    bundle->ifl_agg.members[i] = m[i];
    ASSERT_EQ(rt_pfe_nh_container_ciff_add(bundle, f), 0);
  }
  nh_holder h;
  rnh_t *nh = h.nh();
  nh->rnh_index = 0x370;
  nh->rnh_type = RNH_UNICAST;
  nh->rnh_iff = bfam;
  ASSERT_EQ(rt_pfe_nh_cont_ifstate_pre_op(1, nh), 0);
  const struct rt_pfe_nh_cont_info *r = rt_pfe_nh_cont_info_get_frm_cont_table(0x370);
  auto msg = [&] {
    EXPECT_EQ(rt_pfe_nh_cont_ifstate_ucast_op(p, 2, nh, bundle), 0);
    return entries_of(one(p));
  };
  struct {
    const char *what;
    uint8_t lacp_mode, mux0, mux1, protection, active0, active1;
    std::vector<entry> want;
  } cases[] = {
      {"no LACP, no protection", AE_LACP_OFF, 0, 0, 0, 0, 0,
       {{r->children[0], 91, 1, 1}, {r->children[1], 92, 1, 1}}},
      {"protection: the standby weighs 100", AE_LACP_OFF, 0, 0, 1, 1, 0,
       {{r->children[0], 91, 1, 1}, {r->children[1], 92, 100, 1}}},
      {"after a switch the weights swap", AE_LACP_OFF, 0, 0, 1, 0, 1,
       {{r->children[0], 91, 100, 1}, {r->children[1], 92, 1, 1}}},
      {"LACP: ready only collecting and distributing", AE_LACP_ACTIVE, AE_MUX_COLLECTING_DISTRIBUTING, 2, 0, 0, 0,
       {{r->children[0], 91, 1, 1}, {r->children[1], 92, 1, 0}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ae->aeifd_lacp.options.mode = c.lacp_mode;
    ae->ae_links[0].aec_mux_state = c.mux0;
    ae->ae_links[1].aec_mux_state = c.mux1;
    ae->ae_agg_config[9] = c.protection;
    ae->ae_links[0].aec_active = c.active0;
    ae->ae_links[1].aec_active = c.active1;
    EXPECT_EQ(msg(), c.want);
  }
  // With aggregate next hops on, no weight is computed.
  ae->aeifd_lacp.options.mode = AE_LACP_OFF;
  use_agg_nh = 1;
  ae->ifd.ifd_porttype = kPortContainer;  // still a container unit
  EXPECT_EQ(msg(), (std::vector<entry>{{r->children[0], 91, 0, 1}, {r->children[1], 92, 0, 1}}));
  use_agg_nh = 0;
  ae->ifd.ifd_porttype = AE_PORTTYPE_AE;
  (void)rt_pfe_nh_cont_ifstate_pre_op(3, nh);
  rt_pfe_nh_cont_cnh_free(0x370);
  rt_pfe_cont_info_free(bundle);
}

// ---- replication ----

// The two records of a next hop, as the master appends them to its
// routing-socket message.
struct appended {
  std::vector<uint32_t> children, members;
};
appended append_of(rnh_t *nh, int *error) {
  struct mbuf *mem = nullptr;
  struct rts_hdr hdr = {};
  struct rts_msg_info *slots[RTSM_MAX_INFO] = {};
  hdr.info = slots;
  appended a;
  *error = rnh_cont_append_cnh_tlv(nh, &hdr, &mem);
  for (uint32_t i = 0; i < hdr.info_count; i++) {
    const struct rts_msg_info *info = hdr.info[i];
    if (info->type == RNHTLV_CONT_CNH_INDICES)
      a.children.assign(info->u.rnhtlv_cont_cnh_indices.nhs,
                        info->u.rnhtlv_cont_cnh_indices.nhs + info->u.rnhtlv_cont_cnh_indices.nhs_count);
    if (info->type == RNHTLV_CONT_CIFL_INDICES)
      a.members.assign(info->u.rnhtlv_cont_cifl_indices.ifls,
                       info->u.rnhtlv_cont_cifl_indices.ifls + info->u.rnhtlv_cont_cifl_indices.ifls_count);
  }
  if (mem != nullptr) rtsm_mbuf_free(mem);
  return a;
}

// A replicated request's records as the routing socket hands them over.
struct request_records {
  std::vector<uint32_t> children, members;
  struct rnh_tlv t[2];
  const struct rnh_tlv *list[2];
  struct rnh_req_ext ext = {};
  request_records(std::vector<uint32_t> c, std::vector<uint32_t> m) : children(std::move(c)), members(std::move(m)) {
    t[0] = {RNHTLV_CONT_CNH_INDICES, static_cast<uint32_t>(4 * children.size()), children.data()};
    t[1] = {RNHTLV_CONT_CIFL_INDICES, static_cast<uint32_t>(4 * members.size()), members.data()};
    list[0] = &t[0];
    list[1] = &t[1];
    ext.rnhx_tlvs = list;
    ext.rnhx_ntlvs = 2;
  }
};

TEST_F(rt_pfe_nh_cont, TheRecordsCarryOnlyPositionsWithChildAndMember) {
  ifl_t *a = member(0, 81), *absent = member(1, 82, false);
  member(3, 84);
  ASSERT_EQ(join(a), 0);
  ASSERT_EQ(join(absent), 0);
  rnh_t *nh = next_hop(0x380);
  const struct rt_pfe_nh_cont_info *r = rt_pfe_nh_cont_info_get_frm_cont_table(0x380);
  int error = -1;
  appended got_records = append_of(nh, &error);
  EXPECT_EQ(error, 0);
  std::vector<uint32_t> want_children(16, 0), want_members(16, 0);
  want_children[0] = r->children[0];
  want_children[3] = r->children[3];
  want_members[0] = 81;
  want_members[3] = 84;
  EXPECT_EQ(got_records.children, want_children);
  EXPECT_EQ(got_records.members, want_members);
  // Nothing without a record.
  nh_holder other;
  other.nh()->rnh_index = 0x381;
  other.nh()->rnh_iff = cfam_;
  appended none = append_of(other.nh(), &error);
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(none.children.empty() && none.members.empty());
}

TEST_F(rt_pfe_nh_cont, TheBackupRebuildsTheMastersIndexes) {
  ifl_t *a = member(0, 81), *b = member(1, 82);
  // The master's children, as its records name them (member order differs
  // from position order on purpose).
  request_records add({0x901, 0x902}, {82, 81});
  set_replicated(true);
  ASSERT_EQ(join(a), 0);
  ASSERT_EQ(join(b), 0);
  ASSERT_EQ(rnh_cont_request(1, 71, 0x390, &add.ext, 0), 0);
  EXPECT_EQ(rt_pfe_nh_cont_info_get_frm_cont_table(0x390), nullptr) << "pending until the next hop exists";
  EXPECT_TRUE(index_free(0x901));
  rnh_t *nh = next_hop(0x390);
  const struct rt_pfe_nh_cont_info *r = rt_pfe_nh_cont_info_get_frm_cont_table(0x390);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->children[0], 0x902u);
  EXPECT_EQ(r->children[1], 0x901u);
  EXPECT_FALSE(index_free(0x901));
  EXPECT_FALSE(index_free(0x902));
  int error = -1;
  appended again = append_of(nh, &error);
  EXPECT_EQ(again.children[0], 0x902u);
  EXPECT_EQ(again.members[1], 82u);
  // A change adds the child of a member that had none and reserves it.
  member(2, 83);
  request_records change({0x901, 0x902, 0x903}, {82, 81, 83});
  EXPECT_EQ(rnh_cont_request(2, 71, 0x390, &change.ext, 0), 0);
  EXPECT_EQ(r->children[2], 0x903u);
  EXPECT_FALSE(index_free(0x903));
  // A pre-add on the backup without the master's records fails.
  next_hop(0x391, ENOENT);
  EXPECT_EQ(rt_pfe_nh_cont_info_get_frm_cont_table(0x391), nullptr);
  // A delete drops a pending record.
  ASSERT_EQ(rnh_cont_request(1, 71, 0x392, &add.ext, 0), 0);
  EXPECT_EQ(rnh_cont_request(3, 0, 0x392, nullptr, 0), 0);
  next_hop(0x392, ENOENT);
}

// A neighbour that moved to another unit on the backup hands its record
// over; once its change is read everywhere the record's children go.
TEST_F(rt_pfe_nh_cont, AMovedNeighbourHandsOverItsRecord) {
  member(0, 81);
  set_replicated(true);
  request_records add({0x921}, {81});
  ASSERT_EQ(rnh_cont_request(1, 71, 0x3B0, &add.ext, 0), 0);
  rnh_t *nh = next_hop(0x3B0);
  ASSERT_NE(rt_pfe_nh_cont_info_get_frm_cont_table(0x3B0), nullptr);
  EXPECT_EQ(rnh_cont_rep_process_mac_move(71, 71, 0x3B0), nullptr) << "same unit, no move";
  EXPECT_FALSE(rnh_cont_is_mac_move_detected(71, 0x3B0)) << "no pending record beside the live one";
  struct rt_pfe_nh_cont_info *r = rnh_cont_rep_process_mac_move(71, 65, 0x3B0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->nh, nh);
  EXPECT_EQ(rt_pfe_nh_cont_info_get_frm_cont_table(0x3B0), nullptr) << "out of the global table";
  EXPECT_FALSE(index_free(0x921));
  (void)rt_pfe_nh_cont_ifstate_pre_op(3, nh);  // out of the container's table too
  rt_pfe_nh_subs_cleanup_cont_info(r);
  EXPECT_TRUE(index_free(0x921));
  set_replicated(false);
  EXPECT_EQ(rnh_cont_rep_process_mac_move(71, 65, 0x3B0), nullptr) << "a master hands nothing over";
  EXPECT_DEATH(rt_pfe_nh_subs_cleanup_cont_info(nullptr), "cont_nh_info != NULL");
}

TEST_F(rt_pfe_nh_cont, WhatTheBackupRefuses) {
  member(0, 81);
  set_replicated(true);
  request_records ok({0x911}, {81});
  request_records uneven({0x911, 0x912}, {81});
  request_records children_only({0x911}, {});
  children_only.ext.rnhx_ntlvs = 1;
  request_records neither({}, {});
  neither.ext.rnhx_ntlvs = 0;
  struct {
    const char *what;
    int op;
    uint32_t ifl;
    struct rnh_req_ext *ext;
    int want;
  } cases[] = {
      {"child and member counts differ", 1, 71, &uneven.ext, EINVAL},
      {"the same on a change", 2, 71, &uneven.ext, EINVAL},
      {"no such unit", 1, 999, &ok.ext, ENOENT},
      {"one record only: the counts differ", 1, 71, &children_only.ext, EINVAL},
      {"neither record", 1, 71, &neither.ext, 0},
      {"no message", 1, 71, nullptr, 0},
      {"another operation", 5, 71, &ok.ext, EOPNOTSUPP},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rnh_cont_request(c.op, c.ifl, 0x3A0, c.ext, 0), c.want);
    uint32_t i = 0;
    EXPECT_EQ(itable32_getnext(rnh_cont_pend_table, nullptr, &i, ITABLE_WALK_ALL), nullptr) << "nothing made";
  }
  EXPECT_TRUE(index_free(0x911));
  // A child index the master names that a next hop here already holds is
  // refused when the next hop comes, without a panic, and nothing is left.
  rnh_t *holder = rnh_alloc2(sizeof(rnh_t), 0x931, 0);
  ASSERT_NE(holder, nullptr);
  request_records taken({0x931}, {81});
  ASSERT_EQ(rnh_cont_request(1, 71, 0x3A1, &taken.ext, 0), 0);
  next_hop(0x3A1, EEXIST);
  EXPECT_EQ(rt_pfe_nh_cont_info_get_frm_cont_table(0x3A1), nullptr);
  EXPECT_EQ(nhid_lookup_idx(0x931), holder);
  rnh_free(holder);
  set_replicated(false);
  EXPECT_DEATH((void)rnh_cont_request(1, 71, 0x3A0, &ok.ext, 0), "rnh_cont_request: not on replicated RE");
}

}  // namespace
}  // namespace tnpt
