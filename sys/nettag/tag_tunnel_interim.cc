// interim: the MPLS family of IP-IP units is not built; no labelled next
// hop can be stacked on an IP-IP family's next hop, so requests and
// resolutions that name a label are refused, and a tagged next hop, which
// none can be, is detached.

#include "nettag/tag_tunnel.h"

#include "net/rt_nexthop.h"
#include "sys/cdefs.h"
#include "sys/errno.h"

extern "C" {
__weak int tag_ipip_nhresolve(struct rtb *, struct rnh *, uint16_t, const void *, struct rnh **out, const uint8_t *) {
  *out = nullptr;
  return EOPNOTSUPP;
}
__weak int tag_ipip_nhrequest(struct rtb *, struct rnh *, struct rnh **out, const uint8_t *) {
  *out = nullptr;
  return EOPNOTSUPP;
}
__weak void tag_ipip_nhfree(struct rnh *nh) { rnh_detach(nh); }
}
