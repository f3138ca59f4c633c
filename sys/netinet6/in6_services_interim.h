#pragma once
// interim: IPv6 on services interfaces is not built; no IPv6 packet is
// steered to a service and nothing is sent through a service next hop.

#include "net/if_var.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"

struct mbuf;

__BEGIN_DECLS
// 0: send the packet normally; non-zero with *service set: send it there;
// non-zero without: it is refused.
int in6_services_output_check(iff_t *iff, struct mbuf *m, rnh_t **service);
int in6_services_rnhoutput_internal(rnh_t *nh, struct mbuf *m, int flags, int use_outifl, iff_t *iff);
__END_DECLS
