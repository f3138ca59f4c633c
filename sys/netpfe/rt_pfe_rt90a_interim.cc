// interim: the next-hop slot's flush request is not built: no next hop
// asks for an early flush.

#include "netpfe/rt_pfe_msg.h"

extern "C" {
__weak int rt_pfe_nh_flush_requested(struct rts_ifstate *) { return 0; }
}
