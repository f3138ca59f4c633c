// interim: the frame-relay sender and rewrites are not built; no labelled
// next hop can be stacked on a frame-relay family's next hop, so requests
// that name a label are refused, and a tagged next hop, which none can be,
// is detached.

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
}

// interim: the frame-relay sender of labelled next hops is not built; none
// can be made over a frame-relay family (see above), so a packet reaching
// it is dropped.
#include "nettag/tag_output.h"
#include "nettag/tag_var.h"
extern "C" {
__weak int tag_frame_output(struct rnh *, struct mbuf *m, int) {
  tag_drop(m, nullptr);
  return EOPNOTSUPP;
}
__weak int tag_frame_raw_output(struct rnh *, const uint8_t *, struct mbuf *m, int) {
  tag_drop(m, nullptr);
  return EOPNOTSUPP;
}
}
