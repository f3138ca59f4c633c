// What the interface-state engine asks of replicated next hops.
// interim: next hops do not reach the interface-state chain yet (their
// handlers are not written), so no type-6 record exists: a next hop's type
// reads as an ordinary one, and its acknowledgement and multicast
// acknowledgement completions have nothing to complete. Weak so that tests
// can stand in for the next-hop handlers.

#include "netrtsock/rtsock_ifstate_kern.h"

extern "C" __attribute__((weak)) int rts_rnh_ifstate_nh_type(struct rts_ifstate *) { return 0; }
extern "C" __attribute__((weak)) void rts_rnh_ifstate_process_ack(struct rts_ifstate *) {}
extern "C" __attribute__((weak)) void rts_rnh_ifstate_mnh_ack(struct rts_ifstate *) {}
