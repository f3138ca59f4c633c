#pragma once
// What the route and next-hop messages ask of address resolution: the
// families that resolve with it, the expiry of a resolved next hop and the
// VRRP pair its next hops keep.

#include "libkern/patricia.h"
#include "net/if_var.h"
#include "net/rt_nexthop.h"
#include "netinet/in.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;

// One IPv4 neighbour on an Ethernet-like link: the next-hop head, the
// neighbour's address, its place in a timer queue, the packets waiting for
// it and, once resolved, the link header that frames packets to it.
// Broadcast and receive next hops of a subnet stop after an_dst.
struct arpnh {
  rnh_t an_rnh;
  struct sockaddr_in an_dst;
  struct patnode arp_patnode;  // in a timer queue; key: an_expire, big-endian
  uint8_t an_patkey[4];
  uint32_t an_expire;
  struct arpnh *an_next;       // next entry of the same expiry in the queue
  struct mbuf *an_hold_head;   // packets waiting for resolution
  struct mbuf *an_hold_tail;
  struct arpnh *an_base;       // a labelled next hop's plain entry
  uint16_t an_tries;
  uint8_t an_vrrp_resolved;
  uint8_t an_vrid;
  uint8_t an_queue;            // timer queue 0-3, ARP_NOQUEUE in none
  uint8_t an_hold_count;
  uint8_t an_l2len;            // link header length; 0 until first built
  uint8_t an_macoff;           // offset of the neighbour's MAC in an_rewrite
  uint8_t an_rewrite[];        // the link family's getl2len bytes
};
#define ARP_NOQUEUE 255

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
int arp_rtrequest(struct rtb *rtb, int op, uint16_t plen, const void *addr, uint8_t type, uint32_t ifindex,
                  const void *lladdr, struct rtentry **out);
void arp_rnh_set_mac(rnh_t *nh, const uint8_t *mac);
// What the IPv4 and IPv6 forms share, by prefix length.
struct rtentry *in_host_rtmatch(uint16_t plen, const void *addr, uint32_t ifindex, struct rtb *rtb);
struct rtentry *in_host_rtclone(struct rtb *rtb, rnh_t *resolve, uint16_t plen, const void *addr,
                                const uint8_t *mac, uint32_t ifindex);
int in_host_rtrequest(struct rtb *rtb, int op, uint16_t plen, const void *addr, uint8_t type, uint32_t ifindex);
void in_host_rnh_set_mac(rnh_t *nh, const uint8_t *mac);
const uint8_t *in_host_rnh_mac(const rnh_t *nh);

// The slots ARP fills in the Ethernet-like families' tables.
int arp_nhresolve(struct rtb *rtb, rnh_t *resolve, uint16_t plen, const void *gateway, rnh_t **out,
                  const uint8_t *tag);
int arp_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
                  uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag,
                  rnh_t **out);
void arp_nhfree(rnh_t *nh);
int arp_mfilter(iff_t *iff, int op, uint16_t plen, const void *group);
// ARP frames the Ethernet input queues for the ARP software interrupt.
extern struct ifqueue arpintrq;

// What the link families call: the rewrite query of kinds 0 (the header),
// 2 (the MAC bytes) and 3; the family's attach, detach and change; a
// change of the unit's hardware address; whether VRRP-resolved entries
// answer with the virtual MAC.
int arp_getrewrite(struct arpnh *an, int kind, void **out);
int arp_iffattach(ifl_t *ifl, iff_t *iff);
void arp_iffdetach(iff_t *iff);
int arp_iffchange(iff_t *iff, uint32_t word, uint32_t flags, uint32_t flags2);
void arp_ifaddrchange(iff_t *iff);
int arp_get_vrrp_aware(void);
// Unnumbered families: the donor-change callback and the release of the
// borrower's next-hop table (2 when it has none).
int arp_handle_donor_ifa_update(int op, ifa_t *donor_ifa, iff_t *donor, iff_t *borrower);
int arp_cleanup_iff_unnum_nhs_table(iff_t *iff);
__END_DECLS
