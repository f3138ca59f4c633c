// interim: the Ethernet link layer is not built. Unit requests carry no
// VLAN record unless a test gives one, VLAN adds keep a copy of the record
// and are recorded, member driver states are what tests give
// the devices, and MAC and filter copies to members are recorded.

#include "net/if_ether_ae.h"

#include "net/if_802filter.h"
#include "net/if_ether.h"
#include "netpfe/pfe_stat87b_interim.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"

namespace {

constexpr int kStates = 32;
struct drv_state {
  ifd_t *ifd;
  uint8_t *state;
} states[kStates];

struct member_lacp {
  const iff_t *iff;
  struct ae_member_lacp lacp;
} lacps[kStates];

}  // namespace

extern "C" {

int ae_ether_member_lacp(const iff_t *iff, struct ae_member_lacp *out) {
  for (const member_lacp &m : lacps)
    if (m.iff == iff && iff != nullptr) {
      *out = m.lacp;
      return 0;
    }
  return ENOENT;
}

void ether_interim_set_member_lacp(const iff_t *iff, const struct ae_member_lacp *lacp) {
  for (member_lacp &m : lacps)
    if (m.iff == iff) {
      if (lacp == nullptr)
        m = {};
      else
        m.lacp = *lacp;
      return;
    }
  if (lacp == nullptr) return;
  for (member_lacp &m : lacps)
    if (m.iff == nullptr) {
      m = {iff, *lacp};
      return;
    }
}

int ether_interim_vid_error;
const struct ether_vlan_rec *(*ether_interim_req_vlan)(const struct iflconfig_req *req);

const struct ether_vlan_rec *ether_iflconfig_req_vlan(const struct iflconfig_req *req) {
  return ether_interim_req_vlan != nullptr ? ether_interim_req_vlan(req) : nullptr;
}

int ether_vid_add(ifl_t *ifl, const struct ether_vlan_rec *vlan, struct ether_vlan_rec **copy) {
  if_pfe_hook_record("ether_vid_add", ifl != nullptr ? ifl->ifl_dev : nullptr, ifl, vlan->evr_vid, nullptr, 0, 0);
  if (ether_interim_vid_error != 0) return ether_interim_vid_error;
  auto *c = static_cast<struct ether_vlan_rec *>(malloc(sizeof(struct ether_vlan_rec), M_IFLOGICAL, M_NOWAIT));
  if (c == nullptr) return ENOMEM;
  *c = *vlan;
  *copy = c;
  return 0;
}

void ether_vid_delete(ifl_t *ifl, const struct ether_vlan_rec *vlan) {
  if_pfe_hook_record("ether_vid_delete", ifl != nullptr ? ifl->ifl_dev : nullptr, ifl, vlan->evr_vid, nullptr, 0, 0);
}

void ether_do_ifchange(ifd_t *ifd, ifl_t *ifl, int, int flag) {
  if_pfe_hook_record("ether_do_ifchange", ifd, ifl, static_cast<uint32_t>(flag), nullptr, 0, 0);
}

uint8_t *ether_ifd_drv_state(ifd_t *ifd) {
  for (const drv_state &s : states)
    if (s.ifd == ifd && ifd != nullptr) return s.state;
  return nullptr;
}

void ether_interim_set_drv_state(ifd_t *ifd, uint8_t *state) {
  for (drv_state &s : states)
    if (s.ifd == ifd) {
      s.state = state;
      if (state == nullptr) s.ifd = nullptr;
      return;
    }
  if (state == nullptr) return;
  for (drv_state &s : states)
    if (s.ifd == nullptr) {
      s = {ifd, state};
      return;
    }
}

void i802_filter_free(void *tree) { i802_mac_filter_free(tree); }

int ae_cifd_filters(ifd_t *bundle, ifd_t *member, int op) {
  if_pfe_hook_record("ae_cifd_filters", member, nullptr, static_cast<uint32_t>(op), bundle, 0, 0);
  return 0;
}

void ae_update_cifd_macaddr(ifd_t *bundle, ifd_t *member) {
  if_pfe_hook_record("ae_update_cifd_macaddr", member, nullptr, 0, bundle, 0, 0);
}

}  // extern "C"
