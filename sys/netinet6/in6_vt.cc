// IPv6 on vt and label-switched units. A vt family takes the device MTU
// and asks the vt layer for its one next hop when it is made; a failure
// there is logged and the next request tries again. Labelled next hops over
// it are the IPv6 customer-edge kind. An lsi family has no next hop and no
// addresses of its own: its procedures are empty.

#include "netinet6/in6_vt.h"

#include "net/if_family.h"
#include "net/if_vt.h"
#include "netinet/in_pseudo.h"
#include "netinet6/in6.h"
#include "net/rt_neighbours.h"
#include "nettag/tag_nh.h"
#include "nettag/tag_ppp.h"
#include "nettag/tag_var.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

const struct iff_procs in6_vt_iffprocs = {
    .nhrequest = in6_vt_nhrequest,
    .nhfree = in6_vt_nhfree,
    .getrewrite = vpn_tun_getrewrite,
};

struct iff_procs in6_lsi_procs = {};

namespace {

using namespace in_pseudo;

constexpr int kAf = AF_INET6_CODE;
constexpr uint8_t kModeAdd = 0;
constexpr uint32_t kLsiMinMtu = 64;
constexpr uint8_t kModeRequest = 0x4;
constexpr uint32_t kAddiNhKind = 1, kAddiNhSlot = 0;

// On a backup engine applying a replicated family request, the index it
// carries for the family's next hop; else 0 (allocate).
nh_idx_t replicated_family_index() {
  struct rt_request_view *rq = rt_current_request();
  if (!rt_is_replicated() || rq == nullptr || !rq->addi_valid) return 0;
  if (rq->addi == nullptr || rq->type != RTCB_TYPE_IFF)
    panic("Assertion %s (file %s, line %d) failed!", "addi && current_rtcb->rtcb_type == 7", __FILE__, __LINE__);
  for (unsigned i = 0; i < rq->naddi; i++)
    if (rq->addi[i].kind == kAddiNhKind && rq->addi[i].slot == kAddiNhSlot) return rq->addi[i].value;
  return 0;
}

uint32_t dev_mtu(const ifl_t *ifl) { return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_mtu : 0; }

void family_remove(iff_t *iff) {
  tag_iff_nhdelete(iff);
  iff_detach(iff);
  iff_free_filter(iff);
  free(iff, M_IFFAMILY);
}

}  // namespace

int in6_vt_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                     struct iff_filter *filter) {
  *out = nullptr;
  if (op != IFOP_DELETE && req != nullptr && filter == nullptr) filter = req->ifr_filter;
  switch (op) {
    case IFOP_ADD: {
      iff_t *f = nullptr;
      if (int e = family_make(ifl, sizeof(iff_t), &in6_vt_iffprocs, dev_mtu(ifl), req, filter, kAf, &f); e != 0)
        return e;
      if (f->iff_own_nh != nullptr) panic("%s(): Found attached nexthop during iff ADD\n", "in6_vt_iffconfig");
      rnh_t *nh = nullptr;
      if (int e = vpn_tun_nh_alloc(f, replicated_family_index(), RNH_UNICAST, kModeAdd, 0, &nh))
        kern_log(LOG_ERR, "%s(): error %s during NH creation\n", "in6_vt_iffconfig", strerror(e));
      *out = f;
      return 0;
    }
    case IFOP_CHANGE:
      *out = iff;
      return family_store(iff, iff->iff_mtu, req, filter);
    case IFOP_DELETE:
      if (rnh_t *nh = iff->iff_own_nh) {
        iff->iff_own_nh = nullptr;
        rnh_detach(nh);
      }
      family_remove(iff);
      return 0;
    default: return EOPNOTSUPP;
  }
}

// The vt layer's error is not the request's: the next request asks again.
int in6_vt_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t, uint8_t, const void *, uint32_t index, uint32_t,
                     uint8_t tag_flag, void *, const uint8_t *tag, rnh_t **out) {
  *out = nullptr;
  if (type != RNH_UNICAST) return EPFNOSUPPORT;
  if (tag_flag != 0) return EINVAL;
  rnh_t *nh = iff->iff_own_nh;
  if (nh == nullptr) (void)vpn_tun_nh_alloc(iff, index, RNH_UNICAST, kModeRequest, 0, &nh);
  if (tag != nullptr && nh != nullptr && memcmp(tag, null_tag, RNH_TAG_LEN) != 0)
    return tag_if_nhrequest_v6(rtb, nh, out, tag);
  *out = nh;
  return 0;
}

void in6_vt_nhfree(rnh_t *nh) {
  if (nh->rnh_kflags & RNHKF_IS_TAG) {
    tag_nhfree1(nh);
    return;
  }
  tag_rnh_detach(nh->rnh_index);
  iff_t *iff = nh->rnh_iff;
  if (iff != nullptr && iff->iff_own_nh == nh) iff->iff_own_nh = nullptr;
  rnh_detach(nh);
}

int in6_lsi_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                      struct iff_filter *filter) {
  *out = nullptr;
  if (op != IFOP_ADD && op != IFOP_CHANGE && op != IFOP_DELETE) return EOPNOTSUPP;
  if (op != IFOP_DELETE && req != nullptr && filter == nullptr) filter = req->ifr_filter;
  if (op != IFOP_DELETE && req != nullptr && req->ifr_mtu >= 1 && req->ifr_mtu < kLsiMinMtu) return EINVAL;
  uint32_t devmtu = dev_mtu(ifl);
  uint32_t mtu = req == nullptr || req->ifr_mtu == 0 || req->ifr_mtu >= devmtu ? devmtu : req->ifr_mtu;
  switch (op) {
    case IFOP_ADD: return family_make(ifl, sizeof(iff_t), &in6_lsi_procs, mtu, req, filter, kAf, out);
    case IFOP_CHANGE:
      *out = iff;
      return family_store(iff, mtu, req, filter);
    case IFOP_DELETE:
      family_remove(iff);
      return 0;
    default: return EOPNOTSUPP;
  }
}
