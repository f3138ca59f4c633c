// interim: address resolution is not built yet; no family resolves with it
// and no next hop carries its VRRP pair.

#include "netinet/if_arp.h"
#include "sys/errno.h"

extern "C" __weak int arp_ifarequest(iff_t *, int, uint16_t, void *, uint16_t, void *, uint16_t, void *, uint16_t,
                                     void *, uint16_t, void *, uint16_t, uint16_t, ifa_t **) {
  return EOPNOTSUPP;
}

extern "C" __weak uint8_t *arp_rnh_vrrp(rnh_t *) { return nullptr; }
