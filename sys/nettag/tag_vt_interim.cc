// interim: label switching is not built yet, so no labelled next hop is
// stacked on a vt unit's next hop: the request is refused, and a labelled
// next hop that reached a vt family is simply released.

#include "net/rt_nexthop.h"
#include "nettag/tag_nh.h"
#include "sys/cdefs.h"
#include "sys/errno.h"

__weak int tag_vt_nhrequest(struct rtb *, struct rnh *, struct rnh **out, const uint8_t *) {
  *out = nullptr;
  return EOPNOTSUPP;
}
__weak void tag_vt_nhfree(struct rnh *nh) { rnh_free(nh); }
