// What the statistics requests need of their neighbours.
// interim: the spanning-tree layer is not built yet: nothing is added or
// cleared beside the kernel's counters. It replaces its weak definition
// here.

#include "net/if_stats.h"

extern "C" {
__weak void ifd_stp_traffic_stats_update(struct ifd *, const uint32_t *, int) {}
}
