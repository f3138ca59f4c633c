#pragma once
// VPLS input of a received packet.

#include "sys/cdefs.h"

struct mbuf;

__BEGIN_DECLS
void vpls_recv_input(struct mbuf *m);
__END_DECLS
