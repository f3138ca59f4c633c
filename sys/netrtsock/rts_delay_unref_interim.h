#pragma once
// interim: delayed releases whose holder has no replication record (the
// next-hop kind is not registered, or the IRB expansion's releases, whose
// route record is not named yet) wait here until rts_delay_unref_ack_all,
// which stands for the acknowledgement of every change that was pending
// when they were asked. Holders with a record wait on it
// (netrtsock/rtsock_ifstate_nh.h).

#include "net/rt_nexthop.h"
#include "sys/cdefs.h"

struct rtb;
struct rtentry;

__BEGIN_DECLS
// Drops the reference `holder` has on `nh` once the change is acknowledged.
void rnh_delay_unref(rnh_t *holder, rnh_t *nh);  // netrtsock/rtsock_ifstate_nh.cc
// The same for a route's second next hop, with a completion that drops the
// reference itself.
void rnh_delay_unref_op(rnh_t *nh, void (*done)(rnh_t *nh));
// Marks a route's replication record changed for one client kind
// (netrtsock/rtsock_ifstate_rt.cc).
void rts_rt_ifstate_change_for_type(struct rtb *rtb, struct rtentry *rt, int type);
void rts_delay_unref_ack_all(void);
unsigned rts_delay_unref_pending(void);
__END_DECLS
