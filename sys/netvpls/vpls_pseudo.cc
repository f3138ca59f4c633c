// The VPLS family of virtual-tunnel and label-switched units: the VE side
// of an instance, where pseudowires end. The family keeps the unit's VPLS
// record and common data; its members come from the pseudowire routes,
// not from here. A next-hop request without label tag answers the unit's
// interface next hop, the pseudowire's; a tagged one goes to the label
// code over the family's own discarding next hop.

#include "netvpls/vpls_pseudo.h"

#include "net/if_family.h"
#include "net/if_tree.h"
#include "net/if_vt.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "nettag/tag_nh.h"
#include "nettag/tag_pseudo.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock.h"
#include "netvpls/vpls_hw.h"
#include "netvpls/vpls_iff.h"
#include "netvpls/vpls_lt.h"
#include "netvpls/vpls_media.h"
#include "netvpls/vpls_rtb.h"
#include "netvpls/vpls_stat.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint8_t kNhState = 4;
constexpr uint16_t kNhKflags = 8;
// Where a family's values stand in its information and a backup's request.
constexpr uint32_t kValueKind = 5, kSlotMode = 19, kSlotMode1[2] = {1, 7}, kSlotOther[2] = {17, 18};

enum class kind { vt, lsi };

// The family with the values a backup engine is given for it.
struct pw_iff {
  iff_t pw_iff;
  struct vpls_iff_values pw_values;
};

int vpls_vt_nhrequest(struct rtb *rtb, iff_t *iff, int kind, uint8_t flags, uint8_t nh_byte, const void *gw,
                      uint32_t index, uint32_t ifl, uint8_t request_type, void *req, const uint8_t *tag, rnh_t **out);
int vpls_lsi_nhrequest(struct rtb *rtb, iff_t *iff, int kind, uint8_t flags, uint8_t nh_byte, const void *gw,
                       uint32_t index, uint32_t ifl, uint8_t request_type, void *req, const uint8_t *tag, rnh_t **out);
void vpls_vt_nhfree(rnh_t *nh);
void vpls_lsi_nhfree(rnh_t *nh);

const struct iff_procs vpls_vt_iffprocs = {
    .nhresolve = nullptr, .nhrequest = vpls_vt_nhrequest, .rtrequest = nullptr, .moutput = nullptr,
    .ifarequest = nullptr, .nhfree = vpls_vt_nhfree, .getrewrite = vpn_tun_getrewrite, .mfilter = nullptr,
    .ifchange = nullptr, .stats = vpls_iff_generic_stats, .spare = nullptr, .output = nullptr, .arpoutput = nullptr,
    .setrewrite = nullptr, .setlocal = nullptr, .arpoffset = nullptr, .driver_nh = nullptr,
    .getenaddr = nullptr, .getl2len = nullptr};

const struct iff_procs vpls_lsi_iffprocs = {
    .nhresolve = nullptr, .nhrequest = vpls_lsi_nhrequest, .rtrequest = nullptr, .moutput = nullptr,
    .ifarequest = nullptr, .nhfree = vpls_lsi_nhfree, .getrewrite = nullptr, .mfilter = nullptr,
    .ifchange = nullptr, .stats = vpls_iff_generic_stats, .spare = nullptr, .output = nullptr, .arpoutput = nullptr,
    .setrewrite = nullptr, .setlocal = nullptr, .arpoffset = nullptr, .driver_nh = nullptr,
    .getenaddr = nullptr, .getl2len = nullptr};

// The family's own next hop: discarding, made on first use.
int own_nh(kind k, iff_t *iff, uint32_t index, rnh_t **out) {
  if (k == kind::vt) return vpn_tun_nh_alloc(iff, index, RNH_UNICAST, kNhState, kNhKflags, out);
  if ((*out = iff->iff_own_nh) != nullptr) return 0;
  rnh_t *nh = rnh_alloc2(sizeof(rnh_t), index, iff->iff_ifl != nullptr && ifl_is_private(iff->iff_ifl));
  if (nh == nullptr) return ENOMEM;
  nh->rnh_type = RNH_UNICAST;
  nh->rnh_output = discard_output;
  nh->rnh_iff = iff;
  nh->rnh_flags |= kNhState;
  nh->rnh_kflags |= kNhKflags;
  rnh_attach(nh);
  iff->iff_own_nh = nh;
  *out = nh;
  return 0;
}

int nhrequest(kind k, struct rtb *rtb, iff_t *iff, uint32_t index, uint8_t request_type, void *req,
              const uint8_t *tag, rnh_t **out) {
  *out = nullptr;
  if (iff == nullptr || iff->iff_ifl == nullptr) return EINVAL;
  if (request_type != 0 && request_type != 7) return EINVAL;
  rnh_t *own = nullptr;
  if (int error = own_nh(k, iff, index, &own)) return error;
  if (tag != nullptr) return k == kind::vt ? tag_vt_nhrequest(rtb, own, out, tag) : tag_lsi_nhrequest(own, tag, out);
  if (qrv_backup_replicated()) {
    *out = own;
    return 0;
  }
  uint32_t flags = 0;
  rnh_t *pw = nullptr;
  if (vpls_iff_get_interface_nh(iff->iff_ifl->ifl_index, &flags, &pw) != 0 || pw == nullptr) {
    vpls_stat.vps_nonh++;
    return 0;  // no pseudowire yet: no next hop
  }
  if (request_type == 7 && req != nullptr) *static_cast<uint32_t *>(req) = flags;
  *out = pw;
  return 0;
}

int vpls_vt_nhrequest(struct rtb *rtb, iff_t *iff, int, uint8_t, uint8_t, const void *, uint32_t index, uint32_t,
                      uint8_t request_type, void *req, const uint8_t *tag, rnh_t **out) {
  return nhrequest(kind::vt, rtb, iff, index, request_type, req, tag, out);
}

int vpls_lsi_nhrequest(struct rtb *rtb, iff_t *iff, int, uint8_t, uint8_t, const void *, uint32_t index, uint32_t,
                       uint8_t request_type, void *req, const uint8_t *tag, rnh_t **out) {
  return nhrequest(kind::lsi, rtb, iff, index, request_type, req, tag, out);
}

// The last reference to a next hop of the family went: a labelled one goes
// back to the label code, which made it; the family's own goes too.
void nhfree(kind k, rnh_t *nh) {
  if (rnh_has_valid_tag(nh)) {
    if (k == kind::vt) tag_vt_nhfree(nh);
    else tag_lsi_nhfree(nh);
    return;
  }
  if (nh->rnh_iff != nullptr && nh->rnh_iff->iff_own_nh == nh) nh->rnh_iff->iff_own_nh = nullptr;
  rnh_free(nh);
}

void vpls_vt_nhfree(rnh_t *nh) { nhfree(kind::vt, nh); }

void vpls_lsi_nhfree(rnh_t *nh) { nhfree(kind::lsi, nh); }

// A backup is given its master's values for the family in the request's
// additional information: the mode, then two values the mode chooses.
void take_values(pw_iff *f) {
  const struct rtcb *rp = current_rtcb;
  if (!qrv_backup_replicated() || rp == nullptr || rp->rtcb_type != RTCB_TYPE_IFF || !rp->rtcb_addi_valid ||
      rp->rtcb_addi == nullptr)
    return;
  const auto *objs = static_cast<const struct if_idx_obj *>(rp->rtcb_addi);
  auto value = [objs](uint32_t slot, uint32_t *out) {
    if (slot < IFF_ADDI_OBJS && objs[slot].io_kind == kValueKind) *out = objs[slot].io_value;
  };
  struct vpls_iff_values &v = f->pw_values;
  value(kSlotMode, &v.vv_mode);
  if (v.vv_mode == 1) {
    value(kSlotMode1[0], &v.vv_value[0]);
    value(kSlotMode1[1], &v.vv_value[1]);
  } else {
    value(kSlotOther[0], &v.vv_value[2]);
    value(kSlotOther[1], &v.vv_value[3]);
  }
}

int family_add(kind k, ifl_t *ifl, struct iffconfig_req *req, iff_t **out, struct iff_filter *filter) {
  if (req->ifr_rtb_id == 0) return EINVAL;
  if (k == kind::lsi && get_vpls_rtb_aux(req->ifr_rtb_id) == nullptr) {
    vpls_stat.vps_noaux++;
    return ENOENT;
  }
  const struct vpls_family_spec spec = {k == kind::vt ? "vpls_vt_iffconfig" : "vpls_lsi_iffconfig",
                                        k == kind::vt ? &vpls_vt_iffprocs : &vpls_lsi_iffprocs, sizeof(pw_iff), 0,
                                        true};
  if (int error = vpls_family_make(&spec, ifl, req, filter, out)) return error;
  take_values(reinterpret_cast<pw_iff *>(*out));
  return 0;
}

void family_delete(kind k, ifl_t *ifl, iff_t *iff) {
  if (k == kind::vt) {
    vpls_iff_aux_delete_common_data(iff);
    vpls_family_release_nh(iff);
    tag_iff_nhdelete(iff);
  } else {
    vpls_family_release_nh(iff);
    tag_iff_nhdelete(iff);
    vpls_iff_aux_delete_common_data(iff);
  }
  vpls_family_free(ifl, iff);
}

int iffconfig(kind k, ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
              struct iff_filter *filter) {
  if (iff == nullptr && ifl != nullptr) iff = iff_find(ifl, AF_VPLS);
  switch (op) {
    case IFOP_ADD:
      *out = nullptr;
      if (ifl == nullptr || req == nullptr) return EINVAL;
      return family_add(k, ifl, req, out, filter);
    case IFOP_CHANGE: {
      if (req == nullptr || iff == nullptr || iff->iff_af != AF_VPLS) return EINVAL;
      *out = iff;
      int changed = 0;
      const int error = vpls_iff_aux_change_common_data(iff, req, &changed);
      if (error == 0) iff_change(iff);
      if (k == kind::vt || (req->ifr_change & 1)) return 0;
      return error;
    }
    case IFOP_DELETE:
      if (iff == nullptr || iff->iff_af != AF_VPLS) return EINVAL;
      family_delete(k, ifl, iff);
      *out = nullptr;
      return 0;
    default:
      *out = nullptr;
      return EOPNOTSUPP;
  }
}

bool pseudo_family(const iff_t *iff) {
  return iff != nullptr && (iff->iff_procs == &vpls_vt_iffprocs || iff->iff_procs == &vpls_lsi_iffprocs);
}

}  // namespace

extern "C" {

int vpls_vt_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                      struct iff_filter *filter) {
  return iffconfig(kind::vt, ifl, iff, op, req, out, filter);
}

int vpls_lsi_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                       struct iff_filter *filter) {
  return iffconfig(kind::lsi, ifl, iff, op, req, out, filter);
}

bool vpls_iff_values_get(const iff_t *iff, struct vpls_iff_values *out) {
  if (!pseudo_family(iff) || iff->iff_ifl == nullptr || vpls_iff_aux_table(iff->iff_ifl->ifl_index) == nullptr)
    return false;
  // Only a backup engine is given values for the family (its master's).
  const struct vpls_iff_values &v = reinterpret_cast<const pw_iff *>(iff)->pw_values;
  if (v.vv_mode == 0 && v.vv_value[0] == 0 && v.vv_value[1] == 0 && v.vv_value[2] == 0 && v.vv_value[3] == 0)
    return false;
  *out = v;
  return true;
}

}  // extern "C"
