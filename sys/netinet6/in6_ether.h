#pragma once
// The IPv6 family of Ethernet-like units: what neighbour discovery calls
// of it.

#include "net/if_var.h"
#include "sys/cdefs.h"

__BEGIN_DECLS
// Sends a neighbour-discovery message: the packet starts at its IPv6
// header, `hdr` is the link header to put in front (destination MAC first,
// hdrlen bytes) or NULL. Always consumes the packet.
int in6_ether_ndoutput(iff_t *iff, struct mbuf *m, int hdrlen, const uint8_t *hdr, const uint8_t dst[16]);
__END_DECLS
