#pragma once
// The IPv6 family of Ethernet-like units: its configuration, its link
// table and the link routines that frame IPv6 for the unit's neighbours.

#include "net/if_var.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"

struct mbuf;
struct iffconfig_req;
struct iff_filter;

__BEGIN_DECLS
extern const struct iff_procs in6_ether_linkprocs;

[[nodiscard]] int in6_ether_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                      struct iff_filter *filter);
int in6_ether_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t ifl_change);
// Unicast through a neighbour's cached header, and multicast to the
// group's MAC.
int in6_ether_output(rnh_t *nh, struct mbuf *m, int flags);
int in6_ether_moutput(iff_t *iff, struct mbuf *m, rnh_t *nh);
// Sends a neighbour-discovery message: the packet starts at its IPv6
// header; `hdr` (hdrlen bytes, destination MAC first) names the
// destination MAC, or is NULL: then the group MAC of a multicast dst or
// the MAC of dst's interface identifier. Always consumes the packet.
int in6_ether_ndoutput(iff_t *iff, struct mbuf *m, int hdrlen, const uint8_t *hdr, const uint8_t dst[16]);
// The table's form of it: the destination is read from the packet.
int in6_ether_ndoutput_slot(iff_t *iff, struct mbuf *m, int hdrlen, const void *dst);
// Writes a neighbour's header for a MAC: 1 when written or changed.
int in6_ether_setrewrite(iff_t *iff, rnh_t *nh, const void *lladdr, ifd_t *ifd);
void in6_ether_setlocal(rnh_t *nh, const void *lladdr);
int in6_ether_getrewrite(rnh_t *nh, int kind, void **out);
int in6_ether_driver_nh(int op, rnh_t *nh);
int in6_ether_is_mcast(const uint8_t *mac);
int in6_ether_getl2len(iff_t *iff);
__END_DECLS
