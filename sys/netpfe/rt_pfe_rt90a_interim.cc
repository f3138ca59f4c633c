// interim: the flow-aggregator channel and the
// next-hop slot's flush request are not built: starting a channel does
// nothing, and no next hop asks for an early flush.

#include "netpfe/rt_pfe_msg.h"

extern "C" {
__weak void pfe_aggr_init(void) {}
__weak int rt_pfe_nh_flush_requested(struct rts_ifstate *) { return 0; }
}
