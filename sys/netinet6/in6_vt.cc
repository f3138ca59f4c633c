// IPv6 on vt and label-switched units. A vt family takes the device MTU
// and asks the vt layer for its one next hop when it is made; a failure
// there is logged and the next request tries again. Requests and releases
// of that next hop are the IPv4 vt family's, which do not depend on the
// family. An lsi family has no
// next hop and no addresses of its own: its procedures are empty.

#include "netinet6/in6_vt.h"

#include "net/if_family.h"
#include "net/if_vt.h"
#include "netinet/in_pseudo.h"
#include "netinet/in_vt.h"
#include "netinet6/in6.h"
#include "nettag/tag_nh.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

const struct iff_procs in6_vt_iffprocs = {
    .nhrequest = in_vt_nhrequest,
    .nhfree = in_vt_nhfree,
    .getrewrite = vpn_tun_getrewrite,
};

struct iff_procs in6_lsi_procs = {};

namespace {

using namespace in_pseudo;

constexpr int kAf = AF_INET6_CODE;
constexpr uint8_t kModeAdd = 0;
constexpr uint32_t kLsiMinMtu = 64;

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
      if (int e = vpn_tun_nh_alloc(f, iff_nh_index(), RNH_UNICAST, kModeAdd, 0, &nh))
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

int in6_lsi_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                      struct iff_filter *filter) {
  *out = nullptr;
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
