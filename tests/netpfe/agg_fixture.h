#pragma once
// Bundles of a generic kind over member links configured as Ethernet
// ports: a bundle device record of the core's own layout with the
// generic member-link operations (or a redundant-link-services-like kind
// whose unit bandwidth stays fixed), member devices with a chosen speed,
// each unit carrying an aggregate-member family that names its bundle
// unit, on the virtual clock. The change bits reported for each unit are
// read back, with the log and the calls the
// next-hop and membership-message stand-ins recorded.

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "../net/ifnet_fixture.h"
#include "../netrtsock/rts_fixture.h"
#include "idl/ifmsg_idl.h"
#include "kmem_hooks.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_agg_tree.h"
#include "net/if_tree.h"
#include "netpfe/if_pfe_agg.h"
#include "hook_calls.h"
#include "netpfe/if_pfe.h"
#include "netpfe/pfestat.h"
#include "netpfe/rt_pfe_agg.h"
#include "netrtsock/rts_if_ifstate.h"
#include "peer_ipc_fixture.h"
#include "platform/qrv_syscaps.h"

extern "C" int agg_nh_result;
extern "C" int agg_msg_result;
extern "C" int __real_if_msg_agg_add(struct ifl *bundle, struct ifl *member, struct pfe_peer *peer);

namespace tnpt {

// Every unit change reported, in order (ifl_change is watched on its way
// in, tests/netpfe/if_pfe_cfg_test.cc).
std::vector<std::pair<ifl_t *, uint32_t>> &agg_ifl_changes();
}  // namespace tnpt
extern void (*ifl_change_observer)(ifl_t *l, uint32_t bits);
namespace tnpt {

constexpr uint64_t kGig = 1000000000ull;

// The generic member-link operations, as the container and SA kinds fill them.
inline const struct agg_ifd_ops kGenericOps = {
    .linkstate_ifd_change = aggr_linkstate_ifd_change,
    .num_child_links = aggr_num_child_links,
    .link_op = aggr_link_op,
};
// A kind whose unit bandwidth never follows its members, numbered after "rlsq".
inline const struct agg_ifd_ops kFixedBandwidthOps = {
    .linkstate_ifd_change = aggr_linkstate_ifd_change,
    .is_ifl_bandwidth_updatable = [](ifl_t *) -> uint8_t { return 0; },
    .get_agg_num = [](ifd_t *b) -> const char * { return b->ifd_name + 4; },
    .num_child_links = aggr_num_child_links,
    .link_op = aggr_link_op,
};

// Over the plain peer fixture, or one that also runs engines (pfestat_fixture.h).
template <class Base>
class AggT : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    rtst::route_clients_init();
    if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
    h_ = std::make_unique<iftest::hierarchy>();
    ASSERT_EQ(rts_ifstate_client_open(&client_, IFSTATE_CLIENT_PFE_PEER, ~0ull >> 14, 0, 0, 0, "agg"), 0);
    agg_ptree_flush();
    if_pfe_hook_ncalls = 0;
    agg_nh_result = agg_msg_result = 0;
    saved_links_ = agg_max_links;
    saved_replica_ = qrv_cap_p->replica;
    qrv_cap_p->replica = 0;
    kmem::log().clear();
    agg_ifl_changes().clear();
    ifl_change_observer = [](ifl_t *l, uint32_t bits) { agg_ifl_changes().emplace_back(l, bits); };
  }
  void TearDown() override {
    for (struct agg_ifd &b : bundles_)
      if (b.hold_running) untimeout(agg_bundlestate_ifd_hold_timeout, &b.ifd, b.hold);
    // The aggregate next-hop records the bundle units were given on the way.
    for (struct agg_ifd &b : bundles_)
      for (ifl_t *l = ifl_findnext(&b.ifd, nullptr); l != nullptr; l = ifl_findnext(&b.ifd, l))
        rt_pfe_nh_agg_info_free(l);
    for (struct agg_ifd &b : bundles_) {
      ift_remove(&ifdevtable, b.ifd.ifd_index);
      ifd_remove(&b.ifd);
    }
    if (client_ != nullptr) rts_ifstate_client_close(client_);
    ifl_change_observer = nullptr;
    agg_ptree_flush();
    agg_max_links = saved_links_;
    qrv_cap_p->replica = saved_replica_;
    h_.reset();
    Base::TearDown();
  }

  static struct ifmedia *media(ifd_t *d) { return reinterpret_cast<struct ifmedia *>(&d->ifd_media); }

  // A bundle device as its driver creates it: down, minimum links 1.
  ifd_t *bundle(const char *name, uint16_t index, uint16_t porttype = 30, const struct agg_ifd_ops *ops = &kGenericOps) {
    struct agg_ifd &b = bundles_.emplace_back();
    memset(&b, 0, sizeof b);
    strncpy(b.ifd.ifd_name, name, IFD_NAMELEN);
    b.ifd.ifd_index = index;
    b.ifd.ifd_status = 0x1;
    b.ifd.ifd_porttype = porttype;
    b.ifd.ifd_agg_ops = ops;
    b.ifd.ifd_media.ifm_fpc_slot = IFM_FPC_NONE;  // on no card of its own
    media(&b.ifd)->min_links = 1;
    (void)ift_insert(&ifdevtable, &b.ifd, index);
    ifd_add(&b.ifd);
    return &b.ifd;
  }
  // A bundle unit, down until its members bring it up; its change flags are watched.
  ifl_t *bundle_unit(ifd_t *b, uint32_t unit, uint32_t index) {
    ifl_t *l = h_->unit(b, unit, index, 0x1);
    l->ifl_agg.unit = static_cast<uint16_t>(unit);
    return l;
  }
  // An Ethernet port of the given speed.
  ifd_t *port(const std::string &name, uint16_t index, uint64_t speed = kGig) {
    ifd_t *d = h_->device(name, index, IFDF_PRESENT);
    d->ifd_porttype = 5;
    d->ifd_media.ifm_class = 3;
    media(d)->speed = speed;
    return d;
  }
  // A unit of a port whose aggregate-member family names `bundle_name`.
  ifl_t *member(ifd_t *d, uint32_t unit, uint32_t index, const char *bundle_name) {
    ifl_t *l = h_->unit(d, unit, index);
    l->ifl_bandwidth = media(d)->speed;
    iff_t *f = h_->family(l, 45);
    f->iff_agg.name_len = static_cast<uint8_t>(strlen(bundle_name));
    memcpy(f->iff_agg.name, bundle_name, f->iff_agg.name_len);
    return l;
  }
  // The member's port goes down or comes back, as the device code reports it.
  static void set_link(ifd_t *d, bool up) {
    if (up)
      d->ifd_status &= ~0x1u;
    else
      d->ifd_status |= 0x1u;
    agg_linkstate_ifd_change(d);
  }
  // The change bits reported for a unit since the last look.
  static uint32_t reported(ifl_t *l) {
    uint32_t f = 0;
    auto &seen = agg_ifl_changes();
    for (auto it = seen.begin(); it != seen.end();)
      if (it->first == l) {
        f |= it->second;
        it = seen.erase(it);
      } else {
        ++it;
      }
    return f;
  }
  static bool up(const ifd_t *d) { return !(d->ifd_status & 0x1); }
  static bool up(const ifl_t *l) { return !(l->ifl_status & 0x1); }
  static struct agg_ifd *rec(ifd_t *b) { return agg_ifd_of(b); }
  // The lines logged since the log was cleared, with their priorities.
  static std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto &[pri, text] : kmem::log()) out.push_back(std::to_string(pri) + " " + text);
    return out;
  }
  static bool logged(const std::string &text) {
    for (const auto &[pri, t] : kmem::log())
      if (t == text) return true;
    return false;
  }
  static std::vector<std::string> hooks() {
    std::vector<std::string> out;
    // The entry the suites' own link changes pass is recorded on its way in.
    for (int i = 0; i < if_pfe_hook_ncalls; i++)
      if (strcmp(if_pfe_hook_calls[i].what, "agg_linkstate_ifd_change") != 0) out.push_back(if_pfe_hook_calls[i].what);
    return out;
  }

  std::unique_ptr<iftest::hierarchy> h_;
  std::deque<struct agg_ifd> bundles_;
  struct rts_ifcl *client_ = nullptr;
  int saved_links_ = 8;
  int32_t saved_replica_ = 0;
};
using Agg = AggT<PeerIpc>;

}  // namespace tnpt
