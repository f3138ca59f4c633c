#pragma once
// interim: delayed releases whose holder has no replication record (the
// next-hop or route kind is not registered, as in the layers' own tests)
// wait here until rts_delay_unref_ack_all, which stands for the
// acknowledgement of every change that was pending when they were asked.
// Holders with a record wait on it (netrtsock/rtsock_ifstate_nh.h).

#include "net/rt_nexthop.h"
#include "sys/cdefs.h"

__BEGIN_DECLS
// Drops the reference on `nh` (through `done` when given) at the next
// rts_delay_unref_ack_all.
void rnh_delay_unref_op(rnh_t *nh, void (*done)(rnh_t *nh));
void rts_delay_unref_ack_all(void);
unsigned rts_delay_unref_pending(void);
__END_DECLS
