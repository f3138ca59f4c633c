// interim: label switching is not built; no labelled next hop can be
// stacked on a PPP, Cisco HDLC or PPPoE family's next hop, so requests
// and resolutions that name a label are refused, and a tagged next hop,
// which none can be, is detached.

#include "nettag/tag_ppp.h"

#include "net/rt_nexthop.h"
#include "sys/errno.h"

extern "C" {
__weak int tag_pppnhresolve(struct rtb *, struct rnh *, uint16_t, const void *, struct rnh **out, const uint8_t *) {
  *out = nullptr;
  return EOPNOTSUPP;
}
__weak int tag_pppnhrequest(struct rtb *, struct rnh *, struct rnh **out, const uint8_t *) {
  *out = nullptr;
  return EOPNOTSUPP;
}
__weak void tag_ppp_nhfree(struct rnh *nh) { rnh_detach(nh); }
__weak int tag_pppoe_nhresolve(struct rtb *, struct rnh *, uint16_t, const void *, struct rnh **out,
                               const uint8_t *) {
  *out = nullptr;
  return EOPNOTSUPP;
}
__weak int tag_pppoenhrequest(struct rtb *, struct rnh *, struct rnh **out, const uint8_t *) {
  *out = nullptr;
  return EOPNOTSUPP;
}
__weak void tag_pppoe_nhfree(struct rnh *nh) { rnh_detach(nh); }
}
