// The VPLS family of ATM units: a customer-edge member of its instance,
// whose one unicast next hop is also the next hop of the unit's first
// circuit. Frames of ATM units are bridged by the forwarding engines only:
// the software path releases them.

#include "net/if_atm.h"
#include "net/if_family.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/if_var_req.h"
#include "net/rt_nexthop.h"
#include "netvpls/vpls_flood_nh.h"
#include "netvpls/vpls_hw.h"
#include "netvpls/vpls_iff.h"
#include "netvpls/vpls_media.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/socket.h"

namespace {

// Adds, changes and removes the VPLS family on an ATM unit through the shared family helpers,
// supplying the procedures that differ. The family owns one next hop in iff_own_nh, and the unit's
// first circuit holds a second pointer to it in vn_nh. Each path that replaces or frees the next
// hop clears the circuit's pointer first, so that it is not left pointing at freed memory.
constexpr uint32_t kNhChanged = 0x2;

struct vpci_node *first_vc(ifl_t *ifl) { return ifl != nullptr ? atm_vcnode_of(ifvc_findnext(ifl, nullptr)) : nullptr; }

int vpls_atm_output(rnh_t *nh, struct mbuf *m, int flags) { return vpls_ether_output(nh, m, flags); }
int vpls_atm_tag_output(rnh_t *nh, struct mbuf *m, int flags) { return vpls_ether_tag_output(nh, m, flags); }
const struct vpls_nh_outputs outputs = {vpls_atm_output, vpls_atm_tag_output};

// The first circuit no longer names the next hop.
void vc_unlink(iff_t *iff, const rnh_t *nh) {
  struct vpci_node *vn = first_vc(iff->iff_ifl);
  // The pointer is cleared only if it still names this next hop; one that was set to another
  // stays.
  if (vn != nullptr && vn->vn_nh == nh) vn->vn_nh = nullptr;
}

int vpls_atm_nhrequest(struct rtb *, iff_t *iff, int kind, uint8_t, uint8_t, const void *, uint32_t, uint32_t,
                       uint8_t request_type, void *, const uint8_t *tag, rnh_t **out) {
  *out = nullptr;
  if (iff == nullptr || iff->iff_ifl == nullptr) return EINVAL;
  if (kind != RNH_UNICAST || (request_type != 0 && request_type != 7)) return EINVAL;
  rnh_t *old = iff->iff_own_nh;
  // The helper may replace the family's next hop, so the circuit lets go of the old one
  // beforehand. Afterwards it is linked to whatever iff_own_nh holds, even when the helper
  // returned an error and the old one stayed.
  if (old != nullptr) vc_unlink(iff, old);
  const int error = vpls_family_unicast_nh(iff, &iff->iff_own_nh, &outputs, vpls_family_nh_index(0), tag, 0, out);
  if (struct vpci_node *vn = first_vc(iff->iff_ifl); vn != nullptr && iff->iff_own_nh != nullptr)
    vn->vn_nh = iff->iff_own_nh;
  return error;
}

void vpls_atm_nh_free(rnh_t *nh) {
  if (iff_t *iff = nh->rnh_iff) {
    vc_unlink(iff, nh);
    // Both references are dropped before the next hop is freed; a family that already owns a
    // different one keeps it.
    if (iff->iff_own_nh == nh) iff->iff_own_nh = nullptr;
  }
  rnh_free(nh);
}

int vpls_atm_getrewrite(rnh_t *, int, void **) { return 0; }

int vpls_atm_ifchange(iff_t *iff, uint32_t, uint32_t flags) {
  if ((flags & kNhChanged) && iff->iff_own_nh != nullptr) rnh_change(iff->iff_own_nh);
  return 0;
}

const struct iff_procs vpls_atm_procs = {
    .nhresolve = nullptr, .nhrequest = vpls_atm_nhrequest, .rtrequest = nullptr, .moutput = nullptr,
    .ifarequest = nullptr, .nhfree = vpls_atm_nh_free, .getrewrite = vpls_atm_getrewrite, .mfilter = nullptr,
    .ifchange = vpls_atm_ifchange, .stats = vpls_iff_generic_stats, .spare = nullptr, .output = nullptr,
    .arpoutput = nullptr, .setrewrite = nullptr, .setlocal = nullptr, .arpoffset = nullptr, .driver_nh = nullptr,
    .getenaddr = nullptr, .getl2len = nullptr};

int family_add(ifl_t *ifl, struct iffconfig_req *req, iff_t **out, struct iff_filter *filter) {
  // Instance 0 is refused before anything is made, so there is nothing to undo.
  if (req->ifr_rtb_id == 0) return EINVAL;
  const struct vpls_family_spec spec = {"vpls_atm_iffconfig", &vpls_atm_procs, sizeof(iff_t), 1, false};
  iff_t *iff = nullptr;
  if (int error = vpls_family_make(&spec, ifl, req, filter, &iff)) return error;
  // An internal unit is no member of the instance's flood lists.
  if (!ifl_is_private(ifl)) (void)vpls_CE_nexthop_record(iff, 1);
  *out = iff;
  return 0;
}

int family_change(iff_t *iff, struct iffconfig_req *req, struct iff_filter *filter) {
  bool filters = false;
  if (filter != nullptr)
    if (int error = iff_copy_filter(iff, filter, &filters)) return error;
  // Copied filters already count as a change when the common data is compared.
  int changed = filters ? 1 : 0;
  const int error = vpls_iff_aux_change_common_data(iff, req, &changed);
  if (error == 0) iff_change(iff);
  return error;
}

void family_delete(ifl_t *ifl, iff_t *iff) {
  (void)vpls_CE_nexthop_record(iff, 3);
  vpls_iff_aux_delete_common_data(iff);
  // The circuit is unlinked while iff_own_nh still names the next hop, because the release that
  // follows gives it up.
  if (rnh_t *nh = iff->iff_own_nh) vc_unlink(iff, nh);
  vpls_family_release_nh(iff);
  vpls_family_free(ifl, iff);
}

}  // namespace

extern "C" {

int vpls_atm_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  static const struct vpls_family_ops ops = {family_add, family_change, family_delete};
  return vpls_family_config(&ops, ifl, iff, op, req, out, req != nullptr ? req->ifr_filter : nullptr);
}

int vpls_atm_input(ifl_t *, struct mbuf *m) {
  // The frame is consumed here, so the caller must not touch it after the call, and 0 reports it
  // as handled.
  m_freem(m);
  return 0;
}

}  // extern "C"
