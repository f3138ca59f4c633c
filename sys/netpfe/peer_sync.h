#pragma once
// What the routing socket asks of the forwarding-engine peers after a
// request: push the pending interface-state work at once.

#include "sys/cdefs.h"
#include "sys/types.h"

__BEGIN_DECLS
void peer_update_synchronous(int flag);
// Calls made so far and the flag of the last one.
extern uint32_t peer_update_synchronous_calls;
extern int peer_update_synchronous_last;
__END_DECLS
