#pragma once
// ISO CLNS input of a received packet.

#include "sys/cdefs.h"

struct mbuf;

__BEGIN_DECLS
void clnp_recv_input(struct mbuf *m);
__END_DECLS
