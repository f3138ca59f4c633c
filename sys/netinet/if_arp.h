#pragma once
// What the route and next-hop messages ask of address resolution: the
// families that resolve with it, the expiry of a resolved next hop and the
// VRRP pair its next hops keep.

#include "net/if_var.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"
#include "sys/types.h"

__BEGIN_DECLS
// The ifarequest operation of families that resolve with ARP.
int arp_ifarequest(struct iff *iff, int op, uint16_t len1, void *p1, uint16_t len2, void *p2,
                   uint16_t len3, void *p3, uint16_t len4, void *p4, uint16_t len5, void *p5,
                   uint16_t plen, uint16_t flags, struct ifa **out);
// A resolved next hop's expiry in tenths of a second of uptime, 0 when it
// has none.
uint32_t arp_rnh_expiry(const struct rnh *rnh);
void arp_rnh_set_expiry(const struct rnh *rnh, uint32_t expiry);
// Uptime in tenths of a second, the clock of the expiry times.
uint32_t arp_uptime_tenths(void);
// The two VRRP bytes of a next hop made by address resolution, or NULL
// when the next hop is not one of its own.
uint8_t *arp_rnh_vrrp(rnh_t *nh);
__END_DECLS
