// interim: the protocol control blocks, their route cache and the per-table
// TCP segment sizes are not built. The port tick and the route-cache timer
// have nothing to age and are not re-armed; a table's delete has no segment
// sizes to drop. The definitions are weak so that each layer replaces its own.

#include "netinet/ip_var.h"
#include "sys/cdefs.h"

extern "C" {
__weak void ipport_tick(void *) {}
__weak void in_rttimo(void *) {}
__weak void tcpmss_rtb_aux_delete(struct rtb *) {}
}
