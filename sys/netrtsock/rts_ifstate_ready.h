#pragma once
// Whether replication records wait for a routing socket in asynchronous
// mode: what the socket layer's read filter asks of the routing socket.

#include "sys/cdefs.h"

struct socket;

__BEGIN_DECLS
int rts_ifstate_ready(struct socket *so);
__END_DECLS
