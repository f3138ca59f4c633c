// Aggregate next hops: one child per usable member for every unicast
// parent on a bundle unit, children that follow members as they come and
// go, and the aggregate message that the test peer reads back with its
// balances, weights and the layer-2 rewrite that names each child's member.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "agg_nh_fixture.h"
#include "net/if_ml_platform.h"
#include "kmem_hooks.h"
#include "hook_calls.h"
#include "netpfe/if_pfe.h"
#include "netpfe/pfestat.h"
#include "net/nh_request.h"
#include "netpfe/rt_pfe_cont.h"
#include "netpfe/rt_pfe_nh.h"
#include "netrtsock/rts_if_ifstate.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"

extern "C" struct iff *__real_rt_pfe_nh_get_child_iff(rnh_t *rnh);

// The layer-2 unit the IRB next hops of a case leave by (0: none).
static uint32_t irb_l2_index;
extern "C" uint32_t __wrap_rnh_l2_ifl_index(const void *) { return irb_l2_index; }
// Whether a unit's bridge domain has an IRB unit, as the bridging layer
// answers it, unless a case says.
static int irb_in_domain = -1;
extern "C" bool __real_irb_l2ifl_has_irb_ifl(const ifl_t *ifl);
extern "C" bool __wrap_irb_l2ifl_has_irb_ifl(const ifl_t *ifl) {
  return irb_in_domain < 0 ? __real_irb_l2ifl_has_irb_ifl(ifl) : irb_in_domain != 0;
}

namespace tnpt {
namespace {

using tnp_peer::rt_msg;

class rt_pfe_nh_agg : public AggNh {
 protected:
  // as<n>.0 (index 500) with members on ports of the given speeds,
  // member units 30 + i, joined through the bundle core.
  // (tag n: as<n>, device indexes 40 + 10n, unit 500 + n, members 30 + 10n + i.)
  void bundle_of(std::vector<uint64_t> speeds, uint16_t porttype = 30, int tag = 0) {
    const std::string name = "as" + std::to_string(tag);
    const uint16_t base = static_cast<uint16_t>(40 + 10 * tag);
    b_ = bundle(name.c_str(), base, porttype);
    bu_ = agg_unit(b_, 0, 500 + static_cast<uint32_t>(tag));
    members_.clear();
    for (size_t i = 0; i < speeds.size(); i++) {
      members_.push_back(link("ge-" + std::to_string(tag) + "/0/" + std::to_string(i),
                              static_cast<uint16_t>(base + 1 + i), static_cast<uint32_t>(30 + 10 * tag + i),
                              (name + ".0").c_str(), speeds[i]));
      ASSERT_EQ(agg_link_op(members_.back(), 1, 0), 0);
    }
  }
  // The aggregate and the rewrite that follow it, read back.
  std::vector<rt_msg> sent(struct pfe_peer *p) {
    std::vector<rt_msg> msgs = got(p);
    for (const rt_msg &m : msgs) EXPECT_TRUE(m.faults.empty()) << faults(m);
    return msgs;
  }
  // child index -> {first word, second word} of an aggregate's entries.
  static std::map<uint64_t, std::pair<uint64_t, uint64_t>> entries(const rt_msg &m) {
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> out;
    for (uint64_t i = 0; i < m["n"]; i++) {
      const std::string k = std::to_string(i);
      out[m["child" + k]] = {m["word1_" + k], m["word2_" + k]};
    }
    return out;
  }
  static const struct rt_pfe_nh_agg_msg kArgs;
  ifd_t *b_ = nullptr;
  ifl_t *bu_ = nullptr;
  std::vector<ifl_t *> members_;
};
const struct rt_pfe_nh_agg_msg rt_pfe_nh_agg::kArgs = {2, 0, nullptr, nullptr, 0, 0};

TEST_F(rt_pfe_nh_agg, ThreeMembersGiveThreeChildrenAndTheMiddleOneLeavesWithOneChildPerParent) {
  bundle_of({kGig, kGig, kGig});
  struct pfe_peer *p = engine();
  rnh_t *a = parent(bu_), *b = parent(bu_);
  std::set<nh_idx_t> all;
  for (rnh_t *nh : {a, b}) {
    auto kids = children(bu_, nh);
    ASSERT_EQ(kids.size(), 3u);
    for (const auto &[member, c] : kids) {
      EXPECT_TRUE(rt_pfe_agg_child_nh(c));
      EXPECT_FALSE(rt_pfe_agg_child_nh(nh));
      EXPECT_EQ(rt_pfe_agg_child_parent(c), nh->rnh_index);
      EXPECT_EQ(rt_pfe_agg_child_member(c), member);
      EXPECT_EQ(c->rnh_iff, nh->rnh_iff) << "a child takes its parent's family";
      EXPECT_TRUE(c->rnh_flags & 0x10);
      all.insert(c->rnh_index);
    }
  }
  EXPECT_EQ(all.size(), 6u) << "every child has its own index";

  ASSERT_EQ(rt_pfe_nh_agg_ifstate_ucast_add(p, a, bu_, &kArgs), 0);
  std::vector<rt_msg> msgs = sent(p);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].subtype, 25) << "aggregate add";
  EXPECT_EQ(msgs[0]["index"], a->rnh_index);
  EXPECT_EQ(msgs[0]["ifl"], 500u);
  EXPECT_EQ(msgs[0]["n"], 3u);
  std::set<uint64_t> listed;
  for (const auto &[child, words] : entries(msgs[0])) {
    listed.insert(child);
    EXPECT_EQ(words, std::make_pair(uint64_t{0}, uint64_t{1})) << "equal speeds: no balance, weight 1";
  }
  std::set<uint64_t> want;
  for (const auto &[m, c] : children(bu_, a)) want.insert(c->rnh_index);
  EXPECT_EQ(listed, want);
  // The rewrite names each child with its member unit.
  EXPECT_EQ(msgs[1].subtype, 2);
  ASSERT_EQ(msgs[1]["n"], 3u);
  for (uint64_t i = 0; i < 3; i++) {
    const std::string k = std::to_string(i);
    EXPECT_EQ(children(bu_, a).at(static_cast<uint32_t>(msgs[1]["entry_ifl" + k]))->rnh_index,
              msgs[1]["entry" + k]);
  }

  // The middle member leaves: one child of each parent goes, and each
  // parent is queued again for the engines.
  const nh_idx_t gone_a = children(bu_, a).at(31)->rnh_index;
  while (struct rts_ifstate *r = rts_ifstate_get_next(client_)) rts_ifstate_dispose(r, client_);
  ASSERT_EQ(rts_ifstate_ops(a->rnh_ifstate, client_), 0);
  ASSERT_EQ(agg_link_op(members_[1], 3, 0), 0);
  for (rnh_t *nh : {a, b}) {
    auto kids = children(bu_, nh);
    EXPECT_EQ(kids.size(), 2u);
    EXPECT_EQ(kids.count(31), 0u);
    EXPECT_NE(rts_ifstate_ops(nh->rnh_ifstate, client_) & IFS_OPS_CHG, 0);
  }
  ASSERT_EQ(rt_pfe_nh_agg_ifstate_ucast_change(p, a, bu_, &kArgs), 0);
  msgs = sent(p);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].subtype, 27) << "aggregate change";
  EXPECT_EQ(msgs[0]["n"], 2u);
  EXPECT_EQ(entries(msgs[0]).count(gone_a), 0u);
  // A member already in the list adds nothing; a new one a child per parent.
  EXPECT_EQ(rt_pfe_nh_agg_add_ifl(bu_, members_[0]), 0);
  EXPECT_EQ(children(bu_, a).size(), 2u);
  ASSERT_EQ(agg_link_op(members_[1], 1, 0), 0);
  EXPECT_EQ(children(bu_, a).size(), 3u);
  EXPECT_EQ(children(bu_, b).size(), 3u);
}

TEST_F(rt_pfe_nh_agg, AParentWaitsForItsChildrenAndAChildForItsMembersFamily) {
  bundle_of({kGig});
  rts_iff_ifstate_attach(members_[0], members_[0]->ifl_iffs);
  rnh_t *nh = parent(bu_);
  rnh_t *child = children(bu_, nh).at(30);
  EXPECT_EQ(rt_pfe_nh_agg_get_dependents(child, client_), members_[0]->ifl_iffs->iff_ifstate)
      << "the member's family goes first";
  struct rts_ifstate *first = rt_pfe_nh_agg_get_dependents(nh, client_);
  EXPECT_TRUE(first == child->rnh_ifstate || first == members_[0]->ifl_iffs->iff_ifstate);
  while (struct rts_ifstate *r = rts_ifstate_get_next(client_)) rts_ifstate_dispose(r, client_);
  EXPECT_EQ(rt_pfe_nh_agg_get_dependents(nh, client_), nullptr) << "all of it sent";
  EXPECT_EQ(rt_pfe_nh_agg_get_dependents(child, client_), nullptr);
  rts_iff_ifstate_detach(members_[0]->ifl_iffs);
  while (struct rts_ifstate *r = rts_ifstate_get_next(client_)) rts_ifstate_dispose(r, client_);
}

TEST_F(rt_pfe_nh_agg, LinkProtectionWeighsTheActiveMemberOneAndTheOtherAHundred) {
  aeifd_t *ae = ae_device("ae0", 60);
  ae->ae_agg_config[9] = 1;  // link protection
  ifl_t *u = agg_unit(&ae->ifd, 0, 600);
  ifl_t *m[2];
  for (int i = 0; i < 2; i++) {
    m[i] = link("ge-1/0/" + std::to_string(i), static_cast<uint16_t>(61 + i), static_cast<uint32_t>(61 + i), "ae0.0",
                kGig, 45);
    m[i]->ifl_dev->ifd_bundle = &ae->ifd;
    ae->ae_links[i].aec_ifd = m[i]->ifl_dev;
    ASSERT_EQ(rt_pfe_nh_agg_add_ifl(u, m[i]), 0);
  }
  ae->ae_links[0].aec_active = 1;
  struct pfe_peer *p = engine();
  rnh_t *nh = parent(u);
  auto kids = children(u, nh);
  ASSERT_EQ(kids.size(), 2u);
  const uint64_t c0 = kids.at(61)->rnh_index, c1 = kids.at(62)->rnh_index;
  ASSERT_EQ(rt_pfe_nh_agg_ifstate_ucast_add(p, nh, u, &kArgs), 0);
  auto e = entries(sent(p).at(0));
  EXPECT_EQ(e.at(c0).second, 1u);
  EXPECT_EQ(e.at(c1).second, 100u);
  // The switch: the other member carries the traffic now.
  ae->ae_links[0].aec_active = 0;
  ae->ae_links[1].aec_active = 1;
  rt_pfe_agg_active_nh_update(u);
  ASSERT_EQ(rt_pfe_nh_agg_ifstate_ucast_change(p, nh, u, &kArgs), 0);
  e = entries(sent(p).at(0));
  EXPECT_EQ(e.at(c0).second, 100u);
  EXPECT_EQ(e.at(c1).second, 1u);
  // Without protection every weight is 1.
  ae->ae_agg_config[9] = 0;
  ASSERT_EQ(rt_pfe_nh_agg_ifstate_ucast_change(p, nh, u, &kArgs), 0);
  e = entries(sent(p).at(0));
  EXPECT_EQ(e.at(c0).second, 1u);
  EXPECT_EQ(e.at(c1).second, 1u);
}

TEST_F(rt_pfe_nh_agg, BalancesFollowUnequalSpeedsOnAggregatedSonetBundles) {
  const uint64_t k25 = 2500000000ull, k10 = 10 * kGig;
  const struct {
    const char *what;
    uint16_t porttype;
    std::vector<uint64_t> speeds;  // member 30 first
    std::vector<uint64_t> balances;  // in the message's order: the newest member first
  } cases[] = {
      {"2.5 and 10 Gbit/s", 30, {k10, k25}, {13107, 65535}},
      {"equal speeds", 30, {k10, k10}, {0, 0}},
      {"three members", 30, {kGig, kGig, 2 * kGig}, {32767, 49150, 65535}},
  };
  struct pfe_peer *p = engine();
  int tag = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    bundle_of(c.speeds, c.porttype, tag++);
    rnh_t *nh = parent(bu_);
    ASSERT_EQ(rt_pfe_nh_agg_ifstate_ucast_add(p, nh, bu_, &kArgs), 0);
    const rt_msg m = sent(p).at(0);
    ASSERT_EQ(m["n"], c.balances.size());
    for (size_t i = 0; i < c.balances.size(); i++)
      EXPECT_EQ(m["word1_" + std::to_string(i)], c.balances[i]) << "position " << i;
    drop(nh);
  }
}

TEST_F(rt_pfe_nh_agg, NoMembersSendsAPlainNextHopAndMissingChildrenWaitForARetry) {
  b_ = bundle("as0", 40);
  bu_ = agg_unit(b_, 0, 500);
  struct pfe_peer *p = engine();
  rnh_t *nh = parent(bu_);
  ASSERT_EQ(rt_pfe_nh_agg_ifstate_ucast_add(p, nh, bu_, &kArgs), 0);
  std::vector<rt_msg> msgs = sent(p);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].subtype, 1) << "a plain next hop";
  EXPECT_EQ(msgs[0]["ifl"], 500u);
  EXPECT_EQ(msgs[0]["index"], nh->rnh_index);

  // A next hop the update path has not prepared: the peer must wait.
  members_.push_back(link("ge-0/0/0", 41, 30, "as0.0"));
  ASSERT_EQ(agg_link_op(members_[0], 1, 0), 0);
  rnh_t *late = parent(bu_, 0, false);
  EXPECT_EQ(rt_pfe_nh_agg_ifstate_ucast_add(p, late, bu_, &kArgs), EAGAIN);
  EXPECT_TRUE(sent(p).empty());
  ASSERT_EQ(children(bu_, late).size(), 1u) << "made while the peer waited";
  ASSERT_EQ(rt_pfe_nh_agg_ifstate_ucast_add(p, late, bu_, &kArgs), 0);
  msgs = sent(p);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].subtype, 25);
  EXPECT_EQ(msgs[0]["n"], 1u);
  // Through the update slot: left pending, then done when delivered again.
  rnh_t *later = parent(bu_, 0, false);
  EXPECT_EQ(rt_pfe_nh_update(p, 1, later->rnh_ifstate, &later->rnh_ifstate), 0);
  EXPECT_TRUE(sent(p).empty());
  EXPECT_EQ(rt_pfe_nh_update(p, 1, later->rnh_ifstate, &later->rnh_ifstate), 1);
  msgs = sent(p);
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs[0].subtype, 25);
  EXPECT_EQ(msgs[0]["index"], later->rnh_index);
}

// When the last child of a parent goes, its deletion names the parent,
// which the engine is told to turn into a discard before the child goes.
TEST_F(rt_pfe_nh_agg, TheLastChildGoingTurnsItsParentIntoADiscard) {
  // A client that has still to read the deletions keeps the records.
  static const rts_ifstate_client_methods quiet = {
      nullptr, [](struct rts_ifcl **, uint64_t *) {}, [](struct rts_ifcl **) {}};
  if (client_methods[IFSTATE_CLIENT_PFE_PEER] == nullptr)
    rts_ifstate_client_type_register(IFSTATE_CLIENT_PFE_PEER, &quiet);
  struct rts_ifcl *reader = nullptr;
  ASSERT_EQ(rts_ifstate_client_open(&reader, IFSTATE_CLIENT_PFE_PEER, ~0ull, 0, 0, 0, "reader"), 0);
  bundle_of({kGig, kGig});
  rnh_t *nh = parent(bu_);
  auto kids = children(bu_, nh);
  ASSERT_EQ(kids.size(), 2u);
  struct rts_ifstate *first = kids.at(30)->rnh_ifstate, *last = kids.at(31)->rnh_ifstate;
  const nh_idx_t first_index = kids.at(30)->rnh_index, last_index = kids.at(31)->rnh_index;
  struct pfe_peer *p = engine();
  (void)sent(p);
  while (struct rts_ifstate *r = rts_ifstate_get_next(reader)) rts_ifstate_dispose(r, reader);
  ASSERT_EQ(rt_pfe_nh_agg_remove_ifl(bu_, members_[0]), 0);
  ASSERT_EQ(rt_pfe_nh_update(p, 3, first, nullptr), 1);
  std::vector<rt_msg> msgs = sent(p);
  ASSERT_EQ(msgs.size(), 1u) << "another child is left: only the delete";
  EXPECT_EQ(msgs[0]["index"], first_index);
  ASSERT_EQ(rt_pfe_nh_agg_remove_ifl(bu_, members_[1]), 0);
  ASSERT_EQ(rt_pfe_nh_update(p, 3, last, nullptr), 1);
  msgs = sent(p);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["index"], nh->rnh_index) << "the parent first";
  EXPECT_EQ(msgs[0]["type"], 0u) << "as a discard";
  EXPECT_EQ(msgs[1]["index"], last_index);
  drop(nh);
  rts_ifstate_client_close(reader);
}

TEST_F(rt_pfe_nh_agg, AChildDropsWhatItIsGiven) {
  bundle_of({kGig});
  rnh_t *nh = parent(bu_);
  rnh_t *child = children(bu_, nh).at(30);
  struct mbuf *m = m_getone(M_NOWAIT, MT_DATA);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(child->rnh_output(child, m, 0), EHOSTUNREACH);  // the packet is freed: no leak
  EXPECT_EQ(rt_pfe_get_cifl(child, nullptr, nullptr), members_[0]);
  EXPECT_EQ(rt_pfe_get_cifl(nh, nullptr, nullptr), nullptr);
  // A child's own change goes as a unicast next hop on its member unit.
  struct pfe_peer *p = engine();
  ASSERT_EQ(rt_pfe_nh_agg_ifstate_ucast_change(p, child, bu_, &kArgs), 0);
  std::vector<rt_msg> msgs = sent(p);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].subtype, 2);
  EXPECT_EQ(msgs[0]["index"], child->rnh_index);
  EXPECT_EQ(msgs[0]["ifl"], members_[0]->ifl_index);
  EXPECT_EQ(rt_pfe_nh_get(info(bu_), child->rnh_index), nullptr) << "a child is no parent";
  // (The routing-engine update cases of this program script the wrapped name.)
  EXPECT_EQ(__real_rt_pfe_nh_get_child_iff(child), members_[0]->ifl_iffs);
}

TEST_F(rt_pfe_nh_agg, WhichMembersGetChildren) {
  b_ = bundle("as0", 40);
  bu_ = agg_unit(b_, 0, 500);
  aeifd_t *ae = ae_device("ae0", 60);
  const struct {
    const char *what;
    uint8_t af;
    uint32_t dev_status, unit_status;
    ifd_t *bundle;  // the member device's bundle
    uint16_t lacp_mode;
    uint32_t mux;
    int safe;
  } cases[] = {
      {"container member", 59, 0x1, 0x1, nullptr, 0, 0, 1},
      {"other bundle kind, usable", 46, 0, 0, nullptr, 0, 0, 1},
      {"other bundle kind, device down", 46, 0x1, 0, nullptr, 0, 0, 0},
      {"other bundle kind, bit 0x08", 52, 0, 0x8, nullptr, 0, 0, 0},
      {"Ethernet member without LACP", 45, 0, 0, &ae->ifd, AE_LACP_OFF, 0, 1},
      {"Ethernet member without LACP, down", 45, 0x2, 0, &ae->ifd, AE_LACP_OFF, 0, 0},
      {"Ethernet member distributing", 45, 0, 0, &ae->ifd, AE_LACP_ACTIVE, AE_MUX_COLLECTING_DISTRIBUTING, 1},
      {"Ethernet member not distributing", 45, 0, 0, &ae->ifd, AE_LACP_ACTIVE, 2, 0},
      {"no member family", 2, 0, 0, nullptr, 0, 0, 0},
  };
  uint16_t dev = 70;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ifl_t *m = link("xe-0/0/" + std::to_string(dev), dev, dev, "as0.0", kGig, c.af);
    m->ifl_dev->ifd_status = c.dev_status;
    m->ifl_status = c.unit_status;
    m->ifl_dev->ifd_bundle = c.bundle;
    ae->aeifd_lacp.options.mode = c.lacp_mode;
    ae->ae_links[0] = {};
    ae->ae_links[0].aec_ifd = m->ifl_dev;
    ae->ae_links[0].aec_mux_state = c.mux;
    EXPECT_EQ(rt_pfe_safe_to_add_nh(m->ifl_iffs, m), c.safe);
    EXPECT_EQ(find_ifl_child_elem(dev), c.safe);
    dev++;
  }
  EXPECT_EQ(find_ifl_child_elem(4000), 0) << "no such unit";
}

// A redundant link-services bundle goes as a unicast list whose primary
// position (the last member that is the primary one, read where the
// bundle's encapsulation puts it) has second weight 5, the others 10.
TEST_F(rt_pfe_nh_agg, ALinkServicesBundlesPrimaryComesFromItsMembers) {
  const struct {
    const char *what;
    uint8_t encap;                 // the bundle's: 40 multilink PPP, 39 multilink frame relay
    std::vector<int> primaries;    // message positions whose member is marked primary
    int marked_at;                 // the encapsulation whose place is marked
    std::vector<uint64_t> weights;  // second weights in message order
  } cases[] = {
      {"no primary", ML_ENCAP_MLPPP, {}, ML_ENCAP_MLPPP, {5, 10}},
      {"the second is primary", ML_ENCAP_MLPPP, {1}, ML_ENCAP_MLPPP, {10, 5}},
      {"both: the last counts", ML_ENCAP_MLPPP, {0, 1}, ML_ENCAP_MLPPP, {10, 5}},
      {"frame relay reads its own place", ML_ENCAP_MFR, {1}, ML_ENCAP_MFR, {10, 5}},
      {"marked at the other place", ML_ENCAP_MFR, {1}, ML_ENCAP_MLPPP, {5, 10}},
  };
  struct pfe_peer *p = engine();
  int tag = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    bundle_of({kGig, kGig}, 79, tag++);
    b_->ifd_encap = c.encap;
    rnh_t *nh = parent(bu_);
    // Message positions follow the children, newest member first.
    const ifl_t *at[2] = {members_[1], members_[0]};
    for (int pos : c.primaries) ml_ifd_member_fields(at[pos]->ifl_dev, c.marked_at)->primary = 1;
    ASSERT_EQ(rt_pfe_nh_agg_ifstate_ucast_add(p, nh, bu_, &kArgs), 0);
    const rt_msg m = sent(p).at(0);
    ASSERT_EQ(m["n"], 2u);
    for (size_t i = 0; i < 2; i++) {
      EXPECT_EQ(m["word1_" + std::to_string(i)], c.weights[i]) << "position " << i;
      EXPECT_EQ(m["word2_" + std::to_string(i)], 10000u);
    }
    for (ifl_t *u : members_) ml_ifd_forget(u->ifl_dev);
    drop(nh);
  }
}

TEST_F(rt_pfe_nh_agg, AContainerBundleNeverGetsAggregateChildren) {
  b_ = bundle("ci0", 40, 108);
  bu_ = agg_unit(b_, 0, 500);
  ifl_t *m = link("ge-0/0/0", 41, 30, "ci0.0", kGig, 59);
  ASSERT_EQ(rt_pfe_cont_info_alloc_and_set(bu_), 0);
  const auto *cont = info(bu_);
  if_pfe_hook_ncalls = 0;
  EXPECT_EQ(rt_pfe_nh_agg_add_ifl(bu_, m), 0);
  EXPECT_EQ(info(bu_), cont) << "the container's record, no aggregate one";
  EXPECT_EQ(if_pfe_hook_count("rt_pfe_nh_container_ciff_add"), 1) << "the container's own path";
  EXPECT_EQ(rt_pfe_nh_agg_remove_ifl(bu_, m), 0);
  // Its multicast membership is the container record's.
  kmem::log().clear();
  rt_pfe_nh_agg_mnh_attach(bu_, nullptr, nullptr);
  rt_pfe_nh_agg_membership_change(bu_, 0);
  rt_pfe_agg_mnh_cleanup(bu_);
  for (const auto &[pri, text] : kmem::log()) EXPECT_EQ(text.find("Bad aggregate"), std::string::npos) << text;
  rt_pfe_cont_info_free(bu_);
}

TEST_F(rt_pfe_nh_agg, AnIsoNextHopOnABundleIsRefusedWithNothingAllocated) {
  bundle_of({kGig});
  ifl_t *iso_unit = agg_unit(b_, 1, 501, 7);
  const int64_t before = kmem::blocks(M_DEVBUF);
  rnh_t *nh = parent(iso_unit, 0, false);
  EXPECT_EQ(rt_pfe_nh_agg_ifstate_pre_op(1, nh), EPROTONOSUPPORT);
  EXPECT_TRUE(logged("rt_pfe_nh_agg_pre_add: aggregated not supported for ISO\n"));
  EXPECT_EQ(info(iso_unit), nullptr);
  EXPECT_EQ(kmem::blocks(M_DEVBUF), before);
  struct pfe_peer *p = engine();
  EXPECT_EQ(rt_pfe_nh_agg_ifstate_ucast_add(p, nh, iso_unit, &kArgs), EPROTONOSUPPORT) << "not left waiting";
  EXPECT_TRUE(sent(p).empty());
}

TEST_F(rt_pfe_nh_agg, AParentThatStopsBeingUnicastLosesItsChildren) {
  bundle_of({kGig, kGig});
  rnh_t *nh = parent(bu_);
  ASSERT_EQ(children(bu_, nh).size(), 2u);
  nh->rnh_type = RNH_DISCARD;
  EXPECT_EQ(rt_pfe_nh_agg_ifstate_pre_op(2, nh), 0);
  EXPECT_EQ(rt_pfe_nh_get(info(bu_), nh->rnh_index), nullptr);
  // Unicast again: a change makes it anew.
  nh->rnh_type = RNH_UNICAST;
  EXPECT_EQ(rt_pfe_nh_agg_ifstate_pre_op(2, nh), 0);
  EXPECT_EQ(children(bu_, nh).size(), 2u);
  // Its delete frees the element and both children; the deletion of the
  // child that goes last names the parent.
  while (struct rts_ifstate *r = rts_ifstate_get_next(client_)) rts_ifstate_dispose(r, client_);
  std::map<uint32_t, struct rts_ifstate *> records;
  for (const auto &[member, c] : children(bu_, nh)) records[member] = c->rnh_ifstate;
  const uint32_t index = nh->rnh_index;
  EXPECT_EQ(rt_pfe_nh_agg_ifstate_pre_op(3, nh), 0);
  EXPECT_EQ(rt_pfe_nh_get(info(bu_), index), nullptr);
  std::multiset<uint32_t> parents;
  for (const auto &[member, r] : records) {
    const struct rts_rnh_snap *snap = rts_rnh_snapshot(r);
    ASSERT_NE(snap, nullptr);
    EXPECT_EQ(snap->msg_data[1], member);
    parents.insert(snap->msg_data[0]);
  }
  EXPECT_EQ(parents, (std::multiset<uint32_t>{0, index}));
}

// An IRB next hop whose layer-2 unit is an aggregated-Ethernet unit.
TEST_F(rt_pfe_nh_agg, AnIrbNextHopReachesTheAggregateThroughItsLayerTwoUnit) {
  aeifd_t *ae = ae_device("ae0", 60);
  ifl_t *l2 = agg_unit(&ae->ifd, 0, 600, 50);
  ifl_t *m = link("ge-1/0/0", 61, 61, "ae0.0", kGig, 45);
  m->ifl_dev->ifd_bundle = &ae->ifd;
  ASSERT_EQ(rt_pfe_nh_agg_add_ifl(l2, m), 0);
  ifd_t *irb = h_->device("irb", 70);
  irb->ifd_porttype = 80;
  ifl_t *irb_unit = h_->unit(irb, 0, 700);
  h_->family(irb_unit, 2);
  irb_l2_index = 600;
  rnh_t *nh = parent(irb_unit);
  EXPECT_EQ(rt_pfe_get_agg_pifl(nh), l2);
  EXPECT_EQ(rt_pfe_get_agg_piff(nh), l2->ifl_iffs) << "the layer-2 unit's VPLS family";
  auto kids = children(l2, nh);
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(rt_pfe_irb_cnh_get_agg_pifl(kids.at(61)), l2);
  EXPECT_EQ(rt_pfe_agg_set_parent_nh2discard(nh), 0) << "its children exist";
  struct pfe_peer *p = engine();
  ASSERT_EQ(rt_pfe_nh_agg_ifstate_ucast_add(p, nh, l2, &kArgs), 0);
  const rt_msg msg = sent(p).at(0);
  EXPECT_EQ(msg.subtype, 25);
  EXPECT_EQ(msg["ifl"], 700u) << "the aggregate names the IRB unit";
  // Without a layer-2 unit the next hop is the IRB unit's own.
  irb_l2_index = 0;
  EXPECT_EQ(rt_pfe_get_agg_pifl(nh), nullptr);
  EXPECT_EQ(rt_pfe_agg_set_parent_nh2discard(nh), 1);
  irb_l2_index = 600;
  drop(nh);
  irb_l2_index = 0;
}

}  // namespace
}  // namespace tnpt

// ---- a backup routing engine ----

namespace tnpt {
namespace {

// as0.0 (unit 500) with member unit 33 on ge-0/0/3, on an engine that
// receives the master's replicated state.
class rt_pfe_nh_agg_backup : public AggNh {
 protected:
  void SetUp() override {
    AggNh::SetUp();
    qrv_cap_p->replica = 1;
    b_ = bundle("as0", 40);
    bu_ = agg_unit(b_, 0, 500);
    m_ = link("ge-0/0/3", 43, 33, "as0.0");
  }
  // The member joins the bundle (the backup then links its children).
  void join() { ASSERT_EQ(agg_link_op(m_, 1, 0), 0); }
  // The device side of the join without the member being linked yet.
  void named_only() { m_->ifl_dev->ifd_bundle = b_; }
  static size_t rep_parents(rt_pfe_nh_agg_info *i) {
    size_t n = 0;
    for (rt_pfe_rep_mnh *p = i != nullptr ? i->rep_parents : nullptr; p != nullptr; p = p->next) n++;
    return n;
  }
  static size_t reps_of(rt_pfe_nh_elem *e) {
    size_t n = 0;
    for (rt_pfe_rep_cnh *r = e != nullptr ? e->reps : nullptr; r != nullptr; r = r->pnext) n++;
    return n;
  }
  ifd_t *b_ = nullptr;
  ifl_t *bu_ = nullptr;
  ifl_t *m_ = nullptr;
};

TEST_F(rt_pfe_nh_agg_backup, TheMastersChildIndexIsKeptWhetherTheMemberLinksFirstOrLater) {
  for (bool member_first : {true, false}) {
    SCOPED_TRACE(member_first ? "member linked first" : "member linked later");
    if (member_first)
      join();
    else
      named_only();
    ASSERT_EQ(rnhagg_request(1, 777, 500, 33), 0);
    rt_pfe_rep_mnh *rp = rt_pfe_rep_mnh_get(info(bu_), 500);
    ASSERT_NE(rp, nullptr) << "recorded before the parent exists";
    ASSERT_NE(rp->children, nullptr);
    EXPECT_EQ(rp->children->child, 777u);
    EXPECT_EQ(rp->children->pnext, nullptr);

    rnh_t *p = parent(bu_, 500);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(rep_parents(info(bu_)), 0u) << "handed to the parent element";
    rt_pfe_nh_elem *e = rt_pfe_nh_get(info(bu_), 500);
    ASSERT_NE(e, nullptr);
    if (member_first) {
      ASSERT_EQ(children(bu_, p).size(), 1u);
      EXPECT_EQ(children(bu_, p).at(33)->rnh_index, 777u);
      EXPECT_EQ(reps_of(e), 0u) << "consumed by the child made";
      EXPECT_EQ(rt_pfe_rep_ifl_get(info(bu_), 33), nullptr) << "the record is freed";
    } else {
      EXPECT_TRUE(children(bu_, p).empty());
      EXPECT_EQ(reps_of(e), 1u) << "waits for its member";
      join();
      ASSERT_EQ(children(bu_, p).size(), 1u);
      EXPECT_EQ(children(bu_, p).at(33)->rnh_index, 777u);
      EXPECT_EQ(reps_of(e), 0u);
      EXPECT_EQ(rt_pfe_rep_ifl_get(info(bu_), 33), nullptr) << "the member's records went with them";
    }
    drop(p);
    ASSERT_EQ(agg_link_op(m_, 3, 0), 0);
    m_->ifl_dev->ifd_bundle = nullptr;
    rt_pfe_nh_agg_info_free(bu_);
  }
}

// A member already linked gets the children the master made since only
// when its bundle's bridge domain has an IRB unit (or on the VPLS
// products): otherwise the known member is not looked at again.
TEST_F(rt_pfe_nh_agg_backup, AKnownMemberIsLookedAtAgainWhenItsBridgeDomainHasAnIrbUnit) {
  for (bool irb : {false, true}) {
    SCOPED_TRACE(irb ? "an IRB unit in the domain" : "no IRB unit");
    join();
    rnh_t *p = parent(bu_, 500);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(children(bu_, p).empty()) << "the master's child is not known yet";
    ASSERT_EQ(rnhagg_request(1, 777, 500, 33), 0);
    irb_in_domain = irb ? 1 : 0;
    ASSERT_EQ(rt_pfe_nh_agg_add_ifl(bu_, m_), 0);
    irb_in_domain = -1;
    if (irb) {
      ASSERT_EQ(children(bu_, p).size(), 1u);
      EXPECT_EQ(children(bu_, p).at(33)->rnh_index, 777u);
    } else {
      EXPECT_TRUE(children(bu_, p).empty());
    }
    drop(p);
    ASSERT_EQ(agg_link_op(m_, 3, 0), 0);
    m_->ifl_dev->ifd_bundle = nullptr;
    rt_pfe_nh_agg_info_free(bu_);
  }
}

TEST_F(rt_pfe_nh_agg_backup, ASecondRecordForThePairReplacesItsIndex) {
  named_only();
  ASSERT_EQ(rnhagg_request(1, 777, 500, 33), 0);
  ASSERT_EQ(rnhagg_request(1, 778, 500, 33), 0);
  rt_pfe_rep_mnh *rp = rt_pfe_rep_mnh_get(info(bu_), 500);
  ASSERT_NE(rp, nullptr);
  ASSERT_NE(rp->children, nullptr);
  EXPECT_EQ(rp->children->child, 778u);
  EXPECT_EQ(rp->children->pnext, nullptr) << "no second record";
  join();
  rnh_t *p = parent(bu_, 500);
  EXPECT_EQ(children(bu_, p).at(33)->rnh_index, 778u);
}

TEST_F(rt_pfe_nh_agg_backup, ForgettingAChildWithParentZeroTakesItsEmptyMemberNode) {
  join();
  ASSERT_EQ(rnhagg_request(1, 777, 500, 33), 0);
  rnh_t *p = parent(bu_, 500);
  ASSERT_EQ(children(bu_, p).size(), 1u);
  ASSERT_NE(info(bu_)->members, nullptr);
  EXPECT_EQ(rnhagg_request(3, 777, 0, 33), 0);
  EXPECT_TRUE(children(bu_, p).empty());
  EXPECT_EQ(info(bu_)->members, nullptr) << "the member node had no children left";
  EXPECT_EQ(nhid_lookup_idx(777), nullptr);
  // A parent's records are all forgotten with op 3 and its index.
  ASSERT_EQ(rnhagg_request(1, 900, 600, 33), 0);
  ASSERT_NE(rt_pfe_rep_mnh_get(info(bu_), 600), nullptr);
  EXPECT_EQ(rnhagg_request(3, 900, 600, 33), 0);
  EXPECT_EQ(rt_pfe_rep_mnh_get(info(bu_), 600), nullptr);
}

TEST_F(rt_pfe_nh_agg_backup, RequestsNamingUnknownUnitsAreRefused) {
  const struct {
    const char *what;
    uint32_t member;
    bool named;
    const char *line;
  } cases[] = {
      {"no such member", 99, true, "rnhagg_request: cannot find child ifl 99\n"},
      {"member of no bundle", 33, false, "rnhagg_request: cannot find aggregate ifl for 33\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.named) named_only();
    kmem::log().clear();
    EXPECT_EQ(rnhagg_request(1, 777, 500, c.member), ENOENT);
    EXPECT_TRUE(logged(c.line));
    m_->ifl_dev->ifd_bundle = nullptr;
  }
  // A unicast parent that is no aggregate's, also when a record of the
  // pair was kept while the index named no next hop.
  named_only();
  ASSERT_EQ(rnhagg_request(1, 776, 501, 33), 0);
  rnh_t *plain = rnh_alloc2(sizeof(rnh_t), 501, 0);
  ASSERT_NE(plain, nullptr);
  plain->rnh_type = RNH_UNICAST;
  kmem::log().clear();
  ASSERT_EQ(rnhagg_request(1, 777, 501, 33), ENOENT);
  EXPECT_TRUE(logged("rnhagg_request: Couldn't find aggregate nexthop 501\n"));
  rt_pfe_rep_mnh *kept = rt_pfe_rep_mnh_get(info(bu_), 501);
  ASSERT_NE(kept, nullptr);
  ASSERT_NE(kept->children, nullptr);
  EXPECT_EQ(kept->children->child, 776u) << "the refused request changes no record";
  rnh_free(plain);
}

// Deleting a parent drops the records kept under its index only for an
// IRB parent; another parent's records wait for the master's deletes.
TEST_F(rt_pfe_nh_agg_backup, ADeletedParentKeepsItsRecordsUnlessItIsAnIrbUnits) {
  named_only();
  ASSERT_EQ(rnhagg_request(1, 900, 600, 33), 0);
  rnh_t *p = parent(bu_, 600, false);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(rt_pfe_nh_get(info(bu_), 600), nullptr) << "no element yet";
  EXPECT_EQ(rt_pfe_nh_agg_pre_delete(p, bu_), 0);
  rt_pfe_rep_mnh *kept = rt_pfe_rep_mnh_get(info(bu_), 600);
  ASSERT_NE(kept, nullptr) << "the records of a parent that is no IRB unit's stay";
  ASSERT_NE(kept->children, nullptr);
  EXPECT_EQ(kept->children->child, 900u);
  // The master's delete of the child, naming the parent, forgets them.
  EXPECT_EQ(rnhagg_request(3, 900, 600, 33), 0);
  EXPECT_EQ(rt_pfe_rep_mnh_get(info(bu_), 600), nullptr);
  drop(p);
}

TEST_F(rt_pfe_nh_agg_backup, TheMemberLeavingDropsItsChildrenAndRecords) {
  join();
  ASSERT_EQ(rnhagg_request(1, 777, 500, 33), 0);
  rnh_t *p = parent(bu_, 500);
  ASSERT_EQ(rnhagg_request(1, 779, 502, 33), 0);  // a parent still to come
  ASSERT_EQ(children(bu_, p).size(), 1u);
  EXPECT_EQ(rt_pfe_nh_agg_remove_ifl(bu_, m_), 0);
  EXPECT_TRUE(children(bu_, p).empty());
  EXPECT_EQ(rt_pfe_rep_ifl_get(info(bu_), 33), nullptr);
  EXPECT_EQ(m_->ifl_iffs->iff_agg.nh_name_len, 0);
}

TEST_F(rt_pfe_nh_agg_backup, TheNextHopLayerHandsReplicatedChildrenToTheRecords) {
  join();
  rnh_t *made = reinterpret_cast<rnh_t *>(0x1);
  struct rnh_unicast_req ur = {};
  ur.ur_op = 1;
  ur.ur_index = 777;
  ur.ur_agg_parent = 500;
  ur.ur_agg_child = 33;
  ur.ur_result = &made;
  ASSERT_EQ(rnh_unicast_request(&ur), 0);
  EXPECT_EQ(made, nullptr) << "no next hop is made for the master's child";
  ASSERT_NE(rt_pfe_rep_mnh_get(info(bu_), 500), nullptr);
  rnh_t *p = parent(bu_, 500);
  EXPECT_EQ(children(bu_, p).at(33)->rnh_index, 777u);
  ur.ur_op = 3;
  ur.ur_agg_parent = 0;
  ur.ur_rnh = p;  // any next hop: the delete of a member child names its member
  ASSERT_EQ(rnh_unicast_request(&ur), 0);
  EXPECT_TRUE(children(bu_, p).empty());
}

using rt_pfe_nh_agg_master_death = AggNh;
TEST_F(rt_pfe_nh_agg_master_death, AMasterNeverAsks) {
  EXPECT_DEATH((void)rnhagg_request(1, 777, 500, 33), "rnhagg_request: not on replicated RE");
  qrv_cap_p->replica = 1;
  EXPECT_DEATH((void)rnhagg_request(2, 777, 500, 33), "rnhagg_request: operation 2 not supported on replicated RE");
}

}  // namespace
}  // namespace tnpt
