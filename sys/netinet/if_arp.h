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

// Host routes of neighbours whose MAC is known (ip_rtmatch's interface
// match finds the covering route): a host route of type 9 cloned from the
// covering resolve route with a unicast next hop carrying the MAC, its
// deletion (op 3: 0, or EADDRNOTAVAIL when there is no such route) and the
// MAC a resolved next hop rewrites frames with.
struct rtentry *arp_rtclone(struct rtb *rtb, struct rtentry *cover, const void *addr, const uint8_t *mac,
                            uint32_t ifindex);
int arp_rtrequest(struct rtb *rtb, int op, uint16_t plen, const void *addr, uint8_t type, uint32_t ifindex);
void arp_rnh_set_mac(rnh_t *nh, const uint8_t *mac);
// What the IPv4 and IPv6 forms share, by prefix length.
struct rtentry *in_host_rtmatch(uint16_t plen, const void *addr, uint32_t ifindex, struct rtb *rtb);
struct rtentry *in_host_rtclone(struct rtb *rtb, rnh_t *resolve, uint16_t plen, const void *addr,
                                const uint8_t *mac, uint32_t ifindex);
int in_host_rtrequest(struct rtb *rtb, int op, uint16_t plen, const void *addr, uint8_t type, uint32_t ifindex);
void in_host_rnh_set_mac(rnh_t *nh, const uint8_t *mac);
const uint8_t *in_host_rnh_mac(const rnh_t *nh);
__END_DECLS
