// Bundle membership towards the engines: "Ae add IFL" and "Ae remove IFL"
// read back by the test peer, sent once per join whichever of the bundle
// unit and the member family reaches a peer first, never for a member
// left out of its bundle, taken back when a join fails, and sent for
// the members of deleted bundle units and families. Every listener slot
// keeps its own bit: peers on slots 3 and 35 join and leave apart.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "agg_nh_fixture.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_agg_tree.h"
#include "netpfe/if_ci.h"
#include "netrtsock/rts_if_ifstate.h"
#include "peer/ifm_decode.h"
#include "sys/errno.h"

extern "C" uint32_t __real_rts_ifl_snap_parts(const void *snap);
extern "C" void __real_rt_pfe_agg_slave_update_ifl(struct pfe_peer *peer, int op, struct ifl *ifl);
extern "C" void __real_rt_pfe_agg_slave_update_iff(struct pfe_peer *peer, int op, struct iff *iff);

namespace ifpt {
extern std::vector<std::string> calls;
extern std::map<std::string, int> results;
}  // namespace ifpt

namespace tnpt {
namespace {

using tnp_peer::ifm_msg;

class agg_member : public AggNh {
 protected:
  void SetUp() override {
    AggNh::SetUp();
    b_ = bundle("as0", 40);
    bu_ = agg_unit(b_, 0, 0x1F4);
    p3_ = at_slot(add_peer({.type = 10, .index = 3, .so = connect_peer()}), 3);
    takes_membership(p3_);
    p35_ = at_slot(add_peer({.type = 10, .index = 35}), 35);
    takes_membership(p35_);
    ifpt::results.clear();
  }
  void TearDown() override {
    ifpt::results.clear();
    ifpt::calls.clear();
    AggNh::TearDown();
  }
  static void takes_membership(struct pfe_peer *p) {
    p->peer_rcv_table[PFE_RCV_IFM_CODES + IF_MSG_AGG_ADD] = PFE_RCV_ALWAYS;
    p->peer_rcv_table[PFE_RCV_IFM_CODES + IF_MSG_AGG_REMOVE] = PFE_RCV_ALWAYS;
  }
  // The peer moved to the given listener slot.
  static struct pfe_peer *at_slot(struct pfe_peer *p, int slot) {
    EXPECT_EQ(pfe_listeners[slot], nullptr);
    pfe_listeners[p->peer_listener_index] = nullptr;
    p->peer_listener_index = slot;
    pfe_listeners[slot] = p;
    return p;
  }
  // The replication records read so far, so that a delete stays queued
  // (with its snapshot) until the fixture's client goes.
  void read_all() {
    while (struct rts_ifstate *r = rts_ifstate_get_next(client_)) rts_ifstate_dispose(r, client_);
  }
  // Member unit `index` on port ge-0/0/<n>, linked into as0.0.
  ifl_t *linked(int n, uint32_t index) {
    ifl_t *m = link("ge-0/0/" + std::to_string(n), static_cast<uint16_t>(41 + n), index, "as0.0");
    EXPECT_EQ(agg_link_op(m, 1, 0), 0);
    return m;
  }
  // The interface messages peer 3 received since the last look.
  std::vector<ifm_msg> heard() {
    EXPECT_EQ(peer_flush(p3_), 0);
    std::vector<bytes> all = received();
    std::vector<bytes> fresh(all.begin() + static_cast<long>(std::min(seen_, all.size())), all.end());
    seen_ = all.size();
    std::vector<ifm_msg> out = tnp_peer::ifm_decode_all(fresh);
    for (const ifm_msg &m : out) EXPECT_TRUE(m.faults.empty());
    return out;
  }
  // {subtype, bundle, member} of each message heard.
  std::vector<std::vector<uint64_t>> summary() {
    std::vector<std::vector<uint64_t>> out;
    for (const ifm_msg &m : heard()) out.push_back({m.subtype, m["bundle"], m["member"]});
    return out;
  }
  static agg_bnode *node() { return agg_get_bnode_from_name("as0.0"); }
  static uint64_t bit(int slot) { return 1ull << slot; }

  ifd_t *b_ = nullptr;
  ifl_t *bu_ = nullptr;
  struct pfe_peer *p3_ = nullptr, *p35_ = nullptr;
};

using rows = std::vector<std::vector<uint64_t>>;

TEST_F(agg_member, ABundleUnitBeforeAnyMemberOnlyMakesItsNode) {
  ASSERT_EQ(node(), nullptr);
  EXPECT_EQ(rt_pfe_agg_join(bu_, p3_), 0);
  ASSERT_NE(node(), nullptr);
  EXPECT_EQ(node()->joined_mask, bit(3));
  EXPECT_TRUE(heard().empty());
  // A unit of no bundle kind is none of this layer's business.
  ifl_t *plain = h_->unit(port("ge-9/0/0", 90), 0, 900);
  EXPECT_EQ(rt_pfe_agg_join(plain, p3_), 0);
  EXPECT_EQ(agg_get_bnode_from_name("ge-9/0/0.0"), nullptr);
}

TEST_F(agg_member, AMemberAddedBeforeItsBundleIsAnnouncedWhenTheBundleJoins) {
  ifl_t *m = linked(0, 0x21);
  EXPECT_EQ(rt_pfe_agg_add(m->ifl_iffs, p3_), 0);
  EXPECT_EQ(node()->links[0].peer_mask, bit(3));
  EXPECT_TRUE(heard().empty()) << "the peer has not joined the bundle yet";
  EXPECT_EQ(rt_pfe_agg_join(bu_, p3_), 0);
  std::vector<ifm_msg> msgs = heard();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].type, 3);
  EXPECT_EQ(msgs[0].subtype, 87);
  EXPECT_EQ(msgs[0].payload, (bytes{0x00, 0x00, 0x01, 0xF4, 0x00, 0x00, 0x00, 0x21}));
  // A second member reaching the joined peer is announced at once.
  ifl_t *m2 = linked(1, 0x22);
  EXPECT_EQ(rt_pfe_agg_add(m2->ifl_iffs, p3_), 0);
  EXPECT_EQ(summary(), (rows{{87, 0x1F4, 0x22}}));
  // Families that are no members are ignored.
  iff_t *inet = h_->family(m2, 2);
  EXPECT_EQ(rt_pfe_agg_add(inet, p3_), 0);
  EXPECT_TRUE(heard().empty());
}

TEST_F(agg_member, AMemberLeftOutOfItsBundleIsNeverAnnouncedNorRemoved) {
  ifl_t *m = linked(0, 0x21);
  m->ifl_iffs->iff_flags |= 0x200;
  EXPECT_EQ(rt_pfe_agg_join(bu_, p3_), 0);
  EXPECT_EQ(rt_pfe_agg_add(m->ifl_iffs, p3_), 0);
  EXPECT_TRUE(heard().empty());
  EXPECT_EQ(node()->links[0].peer_mask, bit(3)) << "the peer saw the family all the same";
  // The family goes: its record keeps no member bits, so nothing is removed.
  rts_iff_ifstate_attach(m, m->ifl_iffs);
  read_all();
  struct rts_ifstate *ifs = m->ifl_iffs->iff_ifstate;
  rts_iff_ifstate_detach(m->ifl_iffs);
  EXPECT_EQ(rts_iff_snapshot(ifs)->agg_member, 0u);
  EXPECT_EQ(rt_pfe_agg_remove(&ifs->rts_ifs_ident, p3_), 0);
  EXPECT_TRUE(heard().empty());
}

TEST_F(agg_member, ListenerSlotsThreeAndThirtyFiveKeepTheirOwnBits) {
  ifl_t *m = linked(0, 0x21);
  EXPECT_EQ(rt_pfe_agg_join(bu_, p35_), 0);
  EXPECT_EQ(rt_pfe_agg_add(m->ifl_iffs, p35_), 0);
  EXPECT_EQ(node()->joined_mask, bit(35));
  EXPECT_EQ(node()->links[0].peer_mask, bit(35));
  // Slot 3 has seen neither: its join announces nothing.
  EXPECT_EQ(rt_pfe_agg_join(bu_, p3_), 0);
  EXPECT_TRUE(heard().empty());
  EXPECT_EQ(node()->joined_mask, bit(3) | bit(35));
  EXPECT_EQ(rt_pfe_agg_add(m->ifl_iffs, p3_), 0);
  EXPECT_EQ(summary(), (rows{{87, 0x1F4, 0x21}}));
  EXPECT_EQ(node()->links[0].peer_mask, bit(3) | bit(35));

  // The family goes: each peer that saw both hears the removal.
  rts_iff_ifstate_attach(m, m->ifl_iffs);
  read_all();
  struct rts_ifstate *ifs = m->ifl_iffs->iff_ifstate;
  rts_iff_ifstate_detach(m->ifl_iffs);
  const struct rts_iff_snap *s = rts_iff_snapshot(ifs);
  EXPECT_EQ(s->agg_joined, bit(3) | bit(35));
  EXPECT_EQ(s->agg_member, bit(3) | bit(35));
  EXPECT_EQ(s->agg_bundle_index, 0x1F4u);
  EXPECT_EQ(node()->links[0].ifl, nullptr) << "out of the name tree";
  EXPECT_EQ(rt_pfe_agg_remove(&ifs->rts_ifs_ident, p3_), 0);
  EXPECT_EQ(summary(), (rows{{88, 0x1F4, 0x21}}));
}

TEST_F(agg_member, ADeletedBundleUnitRemovesEachAnnouncedMemberFromEachJoinedPeer) {
  ifl_t *m1 = linked(0, 0x21), *m2 = linked(1, 0x22), *m3 = linked(2, 0x23);
  m3->ifl_iffs->iff_flags |= 0x200;  // never announced
  EXPECT_EQ(rt_pfe_agg_join(bu_, p3_), 0);
  EXPECT_EQ(rt_pfe_agg_join(bu_, p35_), 0);
  for (ifl_t *m : {m1, m2, m3}) EXPECT_EQ(rt_pfe_agg_add(m->ifl_iffs, p3_), 0);
  EXPECT_EQ(rt_pfe_agg_add(m1->ifl_iffs, p35_), 0);
  EXPECT_EQ(summary(), (rows{{87, 0x1F4, 0x21}, {87, 0x1F4, 0x22}}));

  rts_ifl_ifstate_attach(b_, bu_);
  read_all();
  struct rts_ifstate *ifs = bu_->ifl_ifstate;
  rts_ifl_ifstate_detach(bu_);
  const struct rts_ifl_snap *s = rts_ifl_snapshot(ifs);
  ASSERT_NE(s->agg_links, nullptr);
  EXPECT_EQ(s->agg_joined, bit(3) | bit(35));
  EXPECT_EQ(node()->joined_mask, 0u) << "cleared with the unit";
  // (The unit slot's cases of this program script rts_ifl_snap_parts.)
  EXPECT_EQ(__real_rts_ifl_snap_parts(s) & IFL_PART_AGGREGATE, static_cast<uint32_t>(IFL_PART_AGGREGATE));
  EXPECT_EQ(rt_pfe_pifl_update_del(&ifs->rts_ifs_ident, p3_), 0);
  EXPECT_EQ(summary(), (rows{{88, 0x1F4, 0x21}, {88, 0x1F4, 0x22}}));
  // Peer 35 saw only the first member.
  EXPECT_EQ(s->agg_links[0].peer_mask, bit(3) | bit(35));
  EXPECT_EQ(s->agg_links[1].peer_mask, bit(3));
  EXPECT_EQ(s->agg_links[2].ifl_index, 0u) << "the member left out is not listed";
}

TEST_F(agg_member, AJoinThatFailsMidwayLeavesThePeerAsIfItHadNeverJoined) {
  ifl_t *m = linked(0, 0x21);
  EXPECT_EQ(rt_pfe_agg_add(m->ifl_iffs, p3_), 0);
  EXPECT_EQ(rt_pfe_agg_join(bu_, p35_), 0);
  ifpt::results["if_pfe_cont_ifd_activate_op"] = ENOBUFS;
  kmem::log().clear();
  EXPECT_EQ(rt_pfe_agg_join(bu_, p3_), ENOBUFS);
  EXPECT_TRUE(logged("bundle as0: link[ge-0/0/0] add Activate message failed\n"));
  EXPECT_EQ(node()->joined_mask, bit(35)) << "only the other peer stays joined";
  EXPECT_EQ(summary(), (rows{{87, 0x1F4, 0x21}}));
  // Delivered again, the join goes through.
  ifpt::results.clear();
  EXPECT_EQ(rt_pfe_agg_join(bu_, p3_), 0);
  EXPECT_EQ(summary(), (rows{{87, 0x1F4, 0x21}}));
  EXPECT_EQ(node()->joined_mask, bit(3) | bit(35));
}

TEST_F(agg_member, TheBackupKeepsTheBitsOfItsPeersWithoutSending) {
  ifl_t *m = linked(0, 0x21);
  // (The routing-engine update cases of this program script the wrapped names.)
  __real_rt_pfe_agg_slave_update_ifl(p35_, 1, bu_);
  __real_rt_pfe_agg_slave_update_iff(p35_, 1, m->ifl_iffs);
  __real_rt_pfe_agg_slave_update_iff(p3_, 2, m->ifl_iffs);  // only adds count
  EXPECT_EQ(node()->joined_mask, bit(35));
  EXPECT_EQ(node()->links[0].peer_mask, bit(35));
  EXPECT_TRUE(heard().empty());
}

}  // namespace
}  // namespace tnpt
