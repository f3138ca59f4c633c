// interim: label switching is not built; no labelled next hop can be
// stacked on a frame-relay or multilink family's next hop, so requests and
// resolutions that name a label are refused, and a tagged next hop, which
// none can be, is detached.

#include "nettag/tag_frame.h"

#include "net/rt_nexthop.h"
#include "sys/cdefs.h"
#include "sys/errno.h"

extern "C" {
__weak int tag_frame_nhrequest(struct rtb *, struct rnh *, struct rnh **out, const uint8_t *) {
  *out = nullptr;
  return EOPNOTSUPP;
}
__weak void tag_frame_nhfree(struct rnh *nh) { rnh_detach(nh); }
__weak int tag_mfr_nhresolve(struct rtb *, struct rnh *, uint16_t, const void *, struct rnh **out, const uint8_t *) {
  *out = nullptr;
  return EOPNOTSUPP;
}
__weak int tag_mfr_nhrequest(struct rtb *, struct rnh *, struct rnh **out, const uint8_t *) {
  *out = nullptr;
  return EOPNOTSUPP;
}
__weak void tag_mfr_nhfree(struct rnh *nh) { rnh_detach(nh); }
__weak void tag_mlppp_nhfree(struct rnh *nh) { rnh_detach(nh); }
}
