// interim: ARP's IRB layer is not built yet. Until it is, no unit is an
// IRB or carries a VLAN id, and a backup engine sends no resolve request
// to its master.

#include "netinet/if_arp.h"

#include "sys/cdefs.h"

extern "C" {
__weak void arp_remove_from_irb(struct arpnh *) {}
__weak void arp_add_to_irb_mac(struct arpnh *) {}
__weak void arp_set_underlying_iflindex(struct arpnh *an, uint32_t l2unit) { an->an_l2ifl = l2unit; }
__weak bool arp_is_irb_over_lt(const struct arpnh *) { return false; }
__weak uint32_t arp_irb_l2unit_of(struct mbuf *) { return 0; }
__weak uint32_t arp_ifl_vlan_id(const ifl_t *) { return 0; }
__weak void arp_send_resolve_request(rnh_t *, uint32_t, uint16_t, const uint8_t *) {}
}
