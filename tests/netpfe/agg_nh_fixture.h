#pragma once
// Bundles whose units carry unicast next hops: the generic bundle fixture
// over the route-reading test peer, with the next-hop index space and its
// replication records set up, parent next hops made on a bundle unit's
// family as the route layer makes them, and an aggregated-Ethernet device
// of the driver's own layout for the cases that need its link table.

#include <memory>
#include <vector>

#include "agg_fixture.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/nh_index.h"
#include "net/rt_nexthop.h"
#include "netpfe/if_pfe_ae.h"
#include "netpfe/pfe_platform.h"
#include "netpfe/rt_pfe_agg.h"
#include "netpfe/rt_pfe_nh_agg.h"
#include "netrtsock/rtsock_ifstate_nh.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "rt_pfe_peer.h"

namespace tnpt {

class AggNh : public AggT<RtPeer> {
 protected:
  void SetUp() override {
    AggT<RtPeer>::SetUp();
    if (rnhnoreftable == nullptr) if_nh_tables_init(nhid_reserved_size(4), 192);
    if (rts_ifstate_methods_of(RTS_IFSTATE_RNH) == nullptr)
      ASSERT_EQ(rts_ifstate_register(RTS_IFSTATE_RNH, rts_rnh_methods(), 1), 0);
    saved_agg_ = platform_supports_agg_nh;
    saved_use_ = use_agg_nh;
    platform_supports_agg_nh = 1;
    use_agg_nh = 1;
  }
  void TearDown() override {
    // Parents go first, taking their children; then the bundle units' records.
    for (rnh_t *nh : parents_) rnh_free(nh);
    parents_.clear();
    for (ifl_t *u : units_) rt_pfe_nh_agg_info_free(u);
    qrv_cap_p->replica = 0;
    platform_supports_agg_nh = saved_agg_;
    use_agg_nh = saved_use_;
    for (auto &ae : aes_) {
      ift_remove(&ifdevtable, ae->ifd.ifd_index);
      ifd_remove(&ae->ifd);
    }
    AggT<RtPeer>::TearDown();
  }

  // A bundle unit whose record the case frees at the end.
  ifl_t *agg_unit(ifd_t *b, uint32_t unit, uint32_t index, uint8_t af = 2) {
    ifl_t *u = bundle_unit(b, unit, index);
    h_->family(u, af);
    units_.push_back(u);
    return u;
  }
  // A unicast next hop on the unit's first family, announced as the route
  // layer announces it (index 0: a new one).
  rnh_t *parent(ifl_t *unit, nh_idx_t index = 0, bool announce = true) {
    rnh_t *nh = rnh_alloc2_with_tag(sizeof(rnh_t) + RNH_TAG_LEN, index, 0, 0);
    EXPECT_NE(nh, nullptr);
    if (nh == nullptr) return nullptr;
    nh->rnh_type = RNH_UNICAST;
    nh->rnh_iff = unit->ifl_iffs;
    nh->rnh_pfe = 1;
    if (announce)
      rnh_attach(nh);
    else
      rts_rnh_ifstate_attach(nh);
    parents_.push_back(nh);
    return nh;
  }
  void drop(rnh_t *nh) {
    std::erase(parents_, nh);
    rnh_free(nh);
  }
  // A member unit of the given member family on a port of that speed.
  ifl_t *link(const std::string &port_name, uint16_t dev_index, uint32_t index, const char *bundle_name,
              uint64_t speed = kGig, uint8_t af = 46) {
    ifl_t *m = member(port(port_name, dev_index, speed), 0, index, bundle_name);
    m->ifl_iffs->iff_af = af;
    return m;
  }

  static rt_pfe_nh_agg_info *info(ifl_t *u) { return rt_pfe_nh_agg_info_of(u); }
  // The children of a parent: member ifl index -> child next hop.
  static std::map<uint32_t, rnh_t *> children(ifl_t *u, const rnh_t *p) {
    std::map<uint32_t, rnh_t *> out;
    rt_pfe_nh_elem *e = rt_pfe_nh_get(info(u), p->rnh_index);
    for (rt_pfe_agg_child *c = e != nullptr ? e->children : nullptr; c != nullptr; c = c->pnext)
      out[c->member->ifl->ifl_index] = c->nh;
    return out;
  }
  struct pfe_peer *engine() {
    struct pfe_peer *p = online_peer();
    for (int s = 1; s <= 40; s++) take(p, 6, s);
    return p;
  }

  // An aggregated-Ethernet device record with link-table entries the cases fill.
  aeifd_t *ae_device(const char *name, uint16_t index) {
    auto &ae = aes_.emplace_back(std::make_unique<aeifd_t>());
    memset(ae.get(), 0, sizeof(aeifd_t));
    strncpy(ae->ifd.ifd_name, name, IFD_NAMELEN);
    ae->ifd.ifd_index = index;
    ae->ifd.ifd_porttype = AE_PORTTYPE_AE;
    ae->aeifd_lacp.options.mode = AE_LACP_OFF;  // as the driver makes it
    ae->ifd.ifd_media.ifm_fpc_slot = IFM_FPC_NONE;
    (void)ift_insert(&ifdevtable, &ae->ifd, index);
    ifd_add(&ae->ifd);
    return ae.get();
  }

  std::vector<rnh_t *> parents_;
  std::vector<ifl_t *> units_;
  std::vector<std::unique_ptr<aeifd_t>> aes_;
  int saved_agg_ = 1, saved_use_ = 1;
};

}  // namespace tnpt
