#pragma once
// Steering of IPv4 output to service next hops.

#include "net/if_var.h"
#include "sys/cdefs.h"

struct mbuf;

__BEGIN_DECLS
// Whether a packet leaving through the family belongs to a service: 0 it
// does not; non-zero with *service set, send it to that service next hop;
// non-zero without, the check consumed the packet.
int in_services_output_check(iff_t *iff, struct mbuf *m, struct rnh **service);
// Sends a packet through a service next hop (consumed); an errno.
int in_services_rnhoutput_internal(struct rnh *service, struct mbuf *m, int arg, int output, int flags);
__END_DECLS
