// IPv4 over vt units: the family takes the device MTU, and its one next
// hop is the vt layer's; labelled next hops stack on it.

#include "netinet/in_vt.h"

#include "net/if_family.h"
#include "net/if_vt.h"
#include "netinet/in.h"
#include "netinet/in_pseudo.h"
#include "nettag/tag_nh.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

using namespace in_pseudo;

constexpr uint8_t kNhState = 0x4;

uint64_t masked_flags(const struct iffconfig_req *req) { return request_flags(req, 0); }

}  // namespace

const struct iff_procs in_vt_iffprocs = {
    .nhrequest = in_vt_nhrequest,
    .nhfree = in_vt_nhfree,
    .getrewrite = vpn_tun_getrewrite,
};

int in_vt_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                    struct iff_filter *filter) {
  *out = nullptr;
  switch (op) {
    case IFOP_ADD: {
      auto *f = static_cast<iff_t *>(malloc(sizeof(iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
      if (f == nullptr) return ENOMEM;
      f->iff_procs = &in_vt_iffprocs;
      f->iff_flags = masked_flags(req);
      f->iff_af = AF_INET_CODE;
      f->iff_rtb_id = req->ifr_rtb_id;
      f->iff_mtu = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_mtu : 0;
      f->iff_ifl = ifl;
      int error = iff_attach_filtered(ifl, f, filter);
      if (error != 0) {
        iff_free_filter(f);
        free(f, M_IFFAMILY);
        return error;
      }
      if (f->iff_own_nh != nullptr) panic("%s(): Found attached nexthop during iff ADD\n", "in_vt_iffconfig");
      rnh_t *nh = nullptr;
      if (int e = vpn_tun_nh_alloc(f, iff_nh_index(), RNH_UNICAST, kNhState, 0, &nh))
        kern_log(LOG_ERR, "%s(): error %s during NH creation\n", "in_vt_iffconfig", strerror(e));
      *out = f;
      return 0;
    }
    case IFOP_CHANGE: {
      *out = iff;
      bool changed = false;
      if (filter != nullptr)
        if (int e = iff_copy_filter(iff, filter, &changed); e != 0) return e;
      uint64_t flags = masked_flags(req);
      if (!same_request_flags(req, iff->iff_flags)) {
        iff->iff_flags = flags;
        iff_change(iff);
      }
      return 0;
    }
    case IFOP_DELETE:
      if (rnh_t *nh = iff->iff_own_nh) {
        iff->iff_own_nh = nullptr;
        rnh_detach(nh);
      }
      tag_iff_nhdelete(iff);
      iff_detach(iff);
      iff_free_filter(iff);
      free(iff, M_IFFAMILY);
      return 0;
    default: return EOPNOTSUPP;
  }
}

int in_vt_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t, uint8_t, const void *, uint32_t index, uint32_t,
                    uint8_t tag_flag, void *, const uint8_t *tag, rnh_t **out) {
  *out = nullptr;
  if (type != RNH_UNICAST) return EPFNOSUPPORT;
  if (tag_flag != 0) return EINVAL;
  rnh_t *nh = iff->iff_own_nh;
  if (nh == nullptr) (void)vpn_tun_nh_alloc(iff, index, RNH_UNICAST, kNhState, 0, &nh);
  if (tag != nullptr && nh != nullptr) return tag_vt_nhrequest(rtb, nh, out, tag);
  *out = nh;
  return 0;
}

void in_vt_nhfree(rnh_t *nh) {
  if (nh->rnh_kflags & RNHKF_IS_TAG) {
    tag_vt_nhfree(nh);
    return;
  }
  tag_rnh_detach(nh->rnh_index);
  iff_t *iff = nh->rnh_iff;
  if (iff != nullptr && iff->iff_own_nh == nh) iff->iff_own_nh = nullptr;
  rnh_detach(nh);
}
