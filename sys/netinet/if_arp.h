#pragma once
// What other layers read of address resolution: the address operation of
// the families that resolve with it, and the VRRP pair its next hops keep.

#include "net/if_var.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"
#include "sys/types.h"

__BEGIN_DECLS
int arp_ifarequest(iff_t *iff, int op, uint16_t len1, void *p1, uint16_t len2, void *p2, uint16_t len3, void *p3,
                   uint16_t len4, void *p4, uint16_t len5, void *p5, uint16_t plen, uint16_t flags, ifa_t **out);
// The two VRRP bytes of a next hop made by address resolution, or NULL
// when the next hop is not one of its own.
uint8_t *arp_rnh_vrrp(rnh_t *nh);
__END_DECLS
