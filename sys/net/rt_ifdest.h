#pragma once
// Interface-destination requests: the state of an address's destination
// (peer) route and of the interface routes beneath it, and reads of the
// addresses by destination.

#include "net/route.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct ifa;

// What each route of an interface-destination walk is handed.
struct rt_ifdest_state_req {
  struct rtb *rdr_rtb;
  uint32_t rdr_state;  // bit 0: the destination is in its second state
};

#define RT_IFDEST_STATE_ON 0x1
#define IFAF_IFDEST_ON 0x4

__BEGIN_DECLS
[[nodiscard]] int rt_ifdest_request(int op, uint32_t ifl_index, uint16_t ifd_index, uint8_t namelen,
                                    const char *name, uint32_t unit, uint8_t af, uint32_t state,
                                    uint16_t dlen, const uint8_t *dest, struct ifa **out);
int rt_change_ifdest_state(void *req, rtentry_t *rt);
// The destination route of an address: the route of its first next hop.
rtentry_t *ifa_dest_route(const struct ifa *ifa);
// Neighbour: the IPv6 part of a destination state change for one address.
void in6_rt_ifdest_request_ifa(struct ifa *ifa, struct rtb *rtb, uint32_t state);
// The secondary prefix record a route refers to, or NULL (no route has one).
const uint8_t *rt_route_secondary_prefix(void *route, unsigned *plen);
__END_DECLS
