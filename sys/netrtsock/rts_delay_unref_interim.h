#pragma once
// interim: the interface-state engine's delayed releases are not built yet.
// A release waits here until rts_delay_unref_ack_all, which stands for the
// acknowledgement of every change that was pending when it was asked.

#include "net/rt_nexthop.h"
#include "sys/cdefs.h"

__BEGIN_DECLS
// Drops the reference `holder` has on `nh` once the change is acknowledged.
void rnh_delay_unref(rnh_t *holder, rnh_t *nh);
void rts_delay_unref_ack_all(void);
unsigned rts_delay_unref_pending(void);
__END_DECLS
