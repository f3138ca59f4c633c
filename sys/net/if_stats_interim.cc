// What the statistics requests need of their neighbours.
// interim: the link layers' address-resolution counters and the
// spanning-tree layer are not built yet: nothing is added or cleared
// beside the kernel's counters. Each of those layers replaces its weak
// definitions here.

#include "net/if_stats.h"

extern "C" {
__weak void ifl_arp_stats_op(struct ifl *, int, struct ifallstats *) {}
__weak void ifd_stp_traffic_stats_update(struct ifd *, const uint32_t *, int) {}
}
