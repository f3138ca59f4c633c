// interim: ARP's family attach, change and address requests, its multicast
// filter, VRRP, IRB and unnumbered walks are not built yet. Until they are,
// families take no address requests through ARP, attach, detach and change
// go to the interface layer alone (a change stores the MTU and the flag
// words), an unnumbered family's next-hop table is released without
// walking its entries, no address runs VRRP, no unit is an IRB or carries a VLAN id,
// the device filter takes every hardware address without programming it,
// and an unnumbered family is one with the unnumbered flag, borrowing from
// its donor unit.

#include "netinet/if_arp.h"

#include "libkern/itable.h"
#include "net/if_family.h"
#include "net/if_unnumbered.h"
#include "net/rt_resolve.h"
#include "sys/cdefs.h"
#include "sys/errno.h"
#include "sys/malloc.h"

extern "C" {
__weak int arp_ifarequest(iff_t *, int, uint16_t, void *, uint16_t, void *, uint16_t, void *, uint16_t, void *,
                          uint16_t, void *, uint16_t, uint16_t, ifa_t **) {
  return EOPNOTSUPP;
}
__weak int arp_iffattach(ifl_t *ifl, iff_t *iff) {
  arpinit();
  return iff_attach(ifl, iff);
}
__weak void arp_iffdetach(iff_t *iff) { iff_detach(iff); }
__weak int arp_iffchange(iff_t *iff, uint32_t mtu, uint32_t flags, uint32_t flags2) {
  // The kernel's own bits of both words survive the change.
  uint32_t lo = flags | (static_cast<uint32_t>(iff->iff_flags) & 0xd60006c4u);
  uint32_t hi = flags2 | (static_cast<uint32_t>(iff->iff_flags >> 32) & 0xffc9be01u);
  iff->iff_mtu = mtu;
  iff->iff_flags = uint64_t{hi} << 32 | lo;
  iff_change(iff);
  return 0;
}
__weak void arp_ifaddrchange(iff_t *) {}
__weak int arp_mfilter(iff_t *, int, uint16_t, const void *) { return EOPNOTSUPP; }
__weak int arp_get_vrrp_aware(void) { return arp_vrrp_aware; }
__weak int arp_handle_donor_ifa_update(int, ifa_t *, iff_t *, iff_t *) { return 0; }
__weak int arp_cleanup_iff_unnum_nhs_table(iff_t *iff) {
  struct iff_unnum *un = iff_unnum_of(iff);
  if (un->iffu_nh_table == nullptr) return ENOENT;
  itable32_destroy(un->iffu_nh_table);
  free(un->iffu_nh_table, M_ITABLE32);
  un->iffu_nh_table = nullptr;
  return 0;
}

__weak void arp_remove_from_irb(struct arpnh *) {}
__weak void arp_add_to_irb_mac(struct arpnh *) {}
__weak void arp_set_underlying_iflindex(struct arpnh *an, uint32_t l2unit) { an->an_l2ifl = l2unit; }
__weak bool arp_is_irb_over_lt(const struct arpnh *) { return false; }
__weak uint32_t arp_irb_l2unit_of(struct mbuf *) { return 0; }
__weak int arp_add_mac(iff_t *, const uint8_t *) { return 0; }
__weak void arp_delete_mac(iff_t *, const uint8_t *) {}
__weak int arp_ifa_vrrp(const ifa_t *, uint8_t *group) {
  *group = 0;
  return 4;
}
__weak void arp_set_vrrp_source(struct arpnh *, uint8_t) {}
__weak bool arp_serve_vrrp_request(iff_t *, struct arpnh *, const uint8_t *) { return true; }
__weak uint32_t arp_ifl_vlan_id(const ifl_t *) { return 0; }
__weak void arp_send_resolve_request(rnh_t *, uint32_t, uint16_t, const uint8_t *) {}
__weak bool arp_iff_unnumbered(iff_t *iff) { return (iff->iff_flags & IFFF_UNNUMBERED) != 0; }
__weak iff_t *arp_donor_iff(iff_t *iff) {
  if (!(iff->iff_flags & IFFF_UNNUMBERED)) return iff;
  return rt_iff_lookup(iff->iff_af, iff_unnum_of(iff)->iffu_donor);
}
}
