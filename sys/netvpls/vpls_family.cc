// The steps every link kind's VPLS family takes when it is made: the
// family record with the request's flags, its filters, the unit's VPLS
// record, the attachment to the unit and the common VPLS data, undone in
// reverse order when one fails.

#include "net/if_family.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/if_var_req.h"
#include "net/rt_nexthop.h"
#include "netrtsock/qrv_caps.h"
#include "netvpls/vpls_iff.h"
#include "netvpls/vpls_media.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t kFlagsMask = 0x29FFF93B, kBackupFlagsMask = 0x29FFF93F, kFlags2Mask = 0x3641FE;
constexpr uint8_t kUnicastNhFlag = 8;

const char *name_of(const ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "?"; }

}  // namespace

extern "C" {

void vpls_family_release_slot(rnh_t **slot) {
  if (rnh_t *nh = *slot) {
    *slot = nullptr;
    rnh_detach(nh);
  }
}

void vpls_family_release_nh(iff_t *iff) { vpls_family_release_slot(&iff->iff_own_nh); }

nh_idx_t vpls_family_nh_index(uint32_t index) {
  nh_idx_t nh_index = index;
  if (nh_index == 0) {
    uint32_t aux = 0;
    rnh_addi_get_nhindex(&nh_index, &aux);
  }
  return nh_index;
}

int vpls_family_unicast_nh(iff_t *iff, rnh_t **slot, const struct vpls_nh_outputs *outs, nh_idx_t index,
                           const uint8_t *tag, uint8_t nh_flags, rnh_t **out) {
  const rnh_output_t output = tag != nullptr ? outs->vno_tag : outs->vno_plain;
  if (rnh_t *old = *slot) {
    if (old->rnh_output == output && (tag == nullptr || rnh_compare_tag(old, tag) == 0)) {
      *out = old;
      return 0;
    }
    vpls_family_release_slot(slot);
  }
  rnh_t *nh = rnh_alloc2_with_tag(sizeof(rnh_t) + RNH_TAG_LEN, index, ifl_is_private(iff->iff_ifl), 0);
  if (nh == nullptr) return ENOMEM;
  nh->rnh_output = output;
  nh->rnh_iff = iff;
  nh->rnh_af = AF_VPLS;
  nh->rnh_type = RNH_UNICAST;
  nh->rnh_flags |= kUnicastNhFlag | nh_flags;
  nh->rnh_ifl_index = iff->iff_ifl->ifl_index;
  nh->rnh_rtb_id = iff->iff_rtb_id;
  if (tag != nullptr) rnh_set_tag(nh, tag);
  rnh_attach(nh);
  *slot = nh;
  *out = nh;
  return 0;
}

int vpls_family_make(const struct vpls_family_spec *spec, ifl_t *ifl, struct iffconfig_req *req,
                     struct iff_filter *filter, iff_t **out) {
  *out = nullptr;
  auto *iff = static_cast<iff_t *>(malloc(spec->vfs_size, M_IFFAMILY, M_NOWAIT | M_ZERO));
  if (iff == nullptr) return ENOMEM;
  iff->iff_procs = spec->vfs_procs;
  iff->iff_af = AF_VPLS;
  iff->iff_rtb_id = req->ifr_rtb_id;
  iff->iff_mtu = ifl->ifl_mtu;
  iff->iff_ifl = ifl;
  if (spec->vfs_flags) {
    const uint32_t w0 = req->ifr_flags[0] & (qrv_backup_replicated() ? kBackupFlagsMask : kFlagsMask);
    iff->iff_flags = uint64_t{req->ifr_flags[1] & kFlags2Mask} << 32 | w0;
  }
  bool filters = false;
  if (filter != nullptr)
    if (int error = iff_copy_filter(iff, filter, &filters)) {
      free(iff, M_IFFAMILY);
      return error;
    }
  auto unwind = [&](bool record) {
    if (record) (void)vpls_iff_aux_op(iff, 3, ifl->ifl_index, 0);
    iff_free_filter(iff);
    free(iff, M_IFFAMILY);
  };
  if (int error = vpls_iff_aux_op(iff, 1, ifl->ifl_index, spec->vfs_ce_facing)) {
    kern_log(LOG_ERR, "%s() error [%s] in attaching vpls iff aux data for %s.%d", spec->vfs_fn, strerror(error),
             name_of(ifl), static_cast<int>(ifl->ifl_subunit));
    unwind(false);
    return error;
  }
  if (int error = iff_attach(ifl, iff)) {
    kern_log(LOG_ERR, "%s() error [%s] in attaching family to ifl \n", spec->vfs_fn, strerror(error));
    unwind(true);
    return error;
  }
  int changed = 0;
  if (int error = vpls_iff_aux_add_common_data(iff, req->ifr_infos, &changed, req->ifr_ninfos)) {
    kern_log(LOG_ERR, "%s() error [%s] in adding vpls iff common data for %s.%d", spec->vfs_fn, strerror(error),
             name_of(ifl), static_cast<int>(ifl->ifl_subunit));
    vpls_family_release_nh(iff);
    iff_detach(iff);
    unwind(true);
    return error;
  }
  if (changed) iff_change(iff);
  *out = iff;
  return 0;
}

void vpls_family_free(ifl_t *ifl, iff_t *iff) {
  iff_detach(iff);
  (void)vpls_iff_aux_op(iff, 3, ifl->ifl_index, 0);
  iff_free_filter(iff);
  free(iff, M_IFFAMILY);
}

int vpls_family_config(const struct vpls_family_ops *ops, ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req,
                       iff_t **out, struct iff_filter *filter) {
  if (iff == nullptr && ifl != nullptr) iff = iff_find(ifl, AF_VPLS);
  switch (op) {
    case IFOP_ADD:
      *out = nullptr;
      if (ifl == nullptr || req == nullptr) return EINVAL;
      return ops->vfo_add(ifl, req, out, filter);
    case IFOP_CHANGE:
      if (req == nullptr || iff == nullptr || iff->iff_af != AF_VPLS) return EINVAL;
      *out = iff;
      return ops->vfo_change(iff, req, filter);
    case IFOP_DELETE:
      if (iff == nullptr || iff->iff_af != AF_VPLS) return EINVAL;
      ops->vfo_delete(ifl, iff);
      *out = nullptr;
      return 0;
    default:
      *out = nullptr;
      return EOPNOTSUPP;
  }
}

}  // extern "C"
