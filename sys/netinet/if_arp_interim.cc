// interim: the link layer's VLAN records and the backup engine's channel
// to its master are not built yet. Until they are, no unit carries a VLAN
// id and a backup engine sends no resolve request to its master.

#include "netinet/if_arp.h"

#include "sys/cdefs.h"

extern "C" {
__weak uint32_t arp_ifl_vlan_id(const ifl_t *) { return 0; }
__weak void arp_send_resolve_request(rnh_t *, uint32_t, uint16_t, const uint8_t *) {}
}
