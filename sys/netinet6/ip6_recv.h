#pragma once
// IPv6 input of a packet whose receiving interface is set.

#include "sys/cdefs.h"

struct mbuf;

__BEGIN_DECLS
void ip6_recv_input(struct mbuf *m);
__END_DECLS
