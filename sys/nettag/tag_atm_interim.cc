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

// interim: the label family of ATM units is not built: its requests are
// refused.
#include "net/if_atm.h"
extern "C" __weak int tag_atm_iffconfig(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **, uint32_t) {
  return EPFNOSUPPORT;
}

// interim: the ATM sender of labelled next hops is not built; none can be
// made over an ATM family (see above), so a packet reaching it is dropped.
#include "nettag/tag_output.h"
#include "nettag/tag_var.h"
extern "C" {
__weak int tag_atm_output(struct rnh *, struct mbuf *m, int) {
  tag_drop(m, nullptr);
  return EOPNOTSUPP;
}
__weak int tag_atm_raw_output(struct rnh *, const uint8_t *, struct mbuf *m, int) {
  tag_drop(m, nullptr);
  return EOPNOTSUPP;
}
}
