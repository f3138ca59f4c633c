#pragma once
// What other layers ask of IPv6 neighbour discovery: host routes of
// neighbours whose MAC is known (see netinet/if_arp.h for their IPv4 twins).

#include "netinet/if_arp.h"

__BEGIN_DECLS
struct rtentry *ip6_rtmatch(int kind, const void *addr, uint32_t ifindex, struct rtb *rtb);
struct rtentry *nd6_rtclone(struct rtb *rtb, struct rtentry *cover, const void *addr, const uint8_t *mac,
                            uint32_t ifindex);
int nd6_rtrequest(struct rtb *rtb, int op, uint16_t plen, const void *addr, uint8_t type, uint32_t ifindex);
void nd6_rnh_set_mac(rnh_t *nh, const uint8_t *mac);
// The MAC of a neighbour's next hop, NULL when it has none.
const uint8_t *nd6_rnh_mac(const rnh_t *nh);
// Neighbour next hops on IRB units whose layer-2 unit went down or up: 1
// when the neighbour layer is done with the next hop, else 0; the post
// process runs once after a batch of downs.
int nd6_process_l2ifl_down(rnh_t *nh);
int nd6_process_l2ifl_up(rnh_t *nh);
void nd6_l2ifl_down_post_process(void);
__END_DECLS
