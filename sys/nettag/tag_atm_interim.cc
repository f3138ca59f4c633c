// interim: label switching is not built; no labelled next hop can be
// stacked on an ATM family's next hop, so requests and resolutions that
// name a label are refused, and a tagged next hop, which none can be, is
// detached.

#include "nettag/tag_atm.h"

#include "net/rt_nexthop.h"
#include "sys/errno.h"

extern "C" {
__weak int tag_atmnhresolve(struct rtb *, struct rnh *, uint16_t, const void *, struct rnh **out, const uint8_t *) {
  *out = nullptr;
  return EOPNOTSUPP;
}
__weak int tag_atmnhrequest(struct rtb *, struct rnh *, struct rnh **out, const uint8_t *) {
  *out = nullptr;
  return EOPNOTSUPP;
}
__weak void tag_atm_nhfree(struct rnh *nh) { rnh_detach(nh); }
}
