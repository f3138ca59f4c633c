#pragma once
// MPLS input of a received packet.

#include "sys/cdefs.h"

struct mbuf;

__BEGIN_DECLS
void tag_recv_input(struct mbuf *m);
__END_DECLS
