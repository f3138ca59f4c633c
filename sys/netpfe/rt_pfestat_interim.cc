// interim: the forwarding-engine route-class statistics are not built yet.
// With no engine to ask, a route-class query answers no records and a
// clear clears nothing.

#include "netpfe/rt_pfestat.h"

__weak int dfw_pfe_rt_stats_get(int, uint16_t, uint32_t, uint8_t, uint8_t, struct mbuf **answer, struct iff *) {
  *answer = nullptr;
  return 0;
}

__weak int dfw_pfe_rt_stats_clear(int, uint16_t, uint32_t, uint8_t, struct iff *) { return 0; }
