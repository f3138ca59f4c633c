// interim: the forwarding-engine statistics layer is not built yet. With
// no engine to ask, a route-class query answers no records, a clear
// clears nothing, and a next-hop query completes at once with the
// kernel's own counts.

#include "netpfe/rt_pfestat.h"

#include "net/rt_nexthop.h"

extern "C" void rts_rnhsm_reply(struct socket *so, rnh_t *nh, uint64_t packets, uint64_t bytes, uint32_t seq);

__weak int dfw_pfe_rt_stats_get(int, uint16_t, uint32_t, uint8_t, uint8_t, struct mbuf **answer, struct iff *) {
  *answer = nullptr;
  return 0;
}

__weak int dfw_pfe_rt_stats_clear(int, uint16_t, uint32_t, uint8_t, struct iff *) { return 0; }

__weak int rt_pfe_nh_get_stats(struct socket *so, uint32_t seq, uint32_t, struct rnh *first, const uint32_t *,
                               uint64_t packets, uint64_t bytes) {
  if (!(first->rnh_flags & RNHF_DETACHED)) rts_rnhsm_reply(so, first, packets, bytes, seq);
  return 0;
}
