// What the statistics requests need of their neighbours.
// interim: the forwarding-engine interface layer (engine statistics
// blocks), the link layers' address-resolution counters and the
// spanning-tree layer are not built yet: replies carry no engine block and
// nothing is added or cleared beside the kernel's counters. Each of those
// layers replaces its weak definitions here.

#include "net/if_stats.h"

extern "C" {
__weak void *if_pfe_alloc_tlv_stat(struct ifd *) { return nullptr; }
__weak void *if_pfe_alloc_l_tlv_stat(struct ifl *) { return nullptr; }
__weak void if_pfe_free_tlv_stat(void *) {}
__weak void if_pfe_free_l_tlv_stat(void *) {}
__weak void ifl_arp_stats_op(struct ifl *, int, struct ifallstats *) {}
__weak void ifd_stp_traffic_stats_update(struct ifd *, const uint32_t *, int) {}
}
