// interim: the sampling, monitoring and flow-aggregator channels, prefix
// statistics from the engines and the next-hop slot's flush request are
// not built: starting a channel does nothing, a prefix statistics query
// adds no engine counters, and no next hop asks for an early flush.

#include "netpfe/rt_pfe_msg.h"

#include "net/route.h"

extern "C" {
__weak void pfe_sample_init(void) {}
__weak void pfe_monitor_init(void) {}
__weak void pfe_aggr_init(void) {}
__weak int rt_pfe_prefix_get_stats(struct rtb *, rtentry_t *, void *) { return 0; }
__weak int rt_pfe_nh_flush_requested(struct rts_ifstate *) { return 0; }
}
