#pragma once
// What IPv6 over ATM and frame relay share: a unit is point-to-point (one
// circuit, the family's header on every next hop) or multipoint (a static
// /128 neighbour route with a circuit of its own for each neighbour, the
// subnet route rejecting); the address requests that keep neighbours with
// the address that covers them.

#include "net/if_var.h"
#include "net/route.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"

struct rtb;

// The link's part.
struct in6_circuit_ops {
  // A next hop of a type, with its destination (prefix bytes, plen bits)
  // or none; NULL for a type the link does not make.
  rnh_t *(*co_nhalloc)(int type, iff_t *iff, const uint8_t *dst, uint16_t plen, uint32_t index);
  // A point-to-point unit's destination next hop takes the family's header.
  void (*co_p2p_dest)(iff_t *iff, rnh_t *nh);
  rnh_output_t co_output;  // of unicast next hops, neighbours' included
  void (*co_nhfree)(rnh_t *nh);
  void (*co_rtdelete)(ifl_t *ifl, rtentry_t *rt);  // a neighbour route, its circuit and next hop go
  void (*co_rtchange)(ifa_t *ifa, rtentry_t *rt);  // a neighbour next hop serves another address
};

__BEGIN_DECLS
// Multipoint is every unit that is not point-to-point.
bool in6_circuit_multipoint(const ifl_t *ifl);
// A static neighbour's /128 route: type 9 or 12 through a unicast next
// hop of the link.
bool in6_circuit_is_neighbour(const struct in6_circuit_ops *ops, const rtentry_t *rt);
// The unit's /128 route of type 9 or 12 to addr, or NULL.
rtentry_t *in6_circuit_host_route(struct rtb *rtb, const uint8_t *addr, uint32_t ifindex);
// Whether an address of the family behind the subnet next hop (any with
// NULL) has addr as its local address.
bool in6_circuit_group_has_local(iff_t *iff, const rnh_t *subnet, const uint8_t *addr);
// Why the unit's device takes no packet: ENOBUFS when it refuses output
// for now (tested first; the caller counts it), ENETDOWN when it or the
// unit is down; else 0.
int in6_circuit_output_refused(const iff_t *iff);
// Address requests: add, delete (EINVAL when there is no such address),
// get and get next; other ops EOPNOTSUPP.
int in6_circuit_ifarequest(const struct in6_circuit_ops *ops, iff_t *iff, int op, uint16_t dlen, void *dst,
                           uint16_t llen, void *local, uint16_t len3, void *p3, uint16_t plen, uint16_t flags,
                           ifa_t **out);
__END_DECLS
