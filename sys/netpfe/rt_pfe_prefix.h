#pragma once
// What the routing socket asks of the forwarding-engine route layer and of
// backup-engine replication for routes: which route of a prefix the
// forwarding engines should have, and whether a route is replicated.

#include "sys/cdefs.h"

struct rtentry;
typedef struct rnh rnh_t;

#define RT_PFE_PREFIX_ADD 1
#define RT_PFE_PREFIX_CHANGE 2
#define RT_PFE_PREFIX_DELETE 3

__BEGIN_DECLS
// After an add, change or delete of rt: the route the engines should now
// have (*new_pfe) and the one they have (*old_pfe); nonzero when either
// is to be applied.
int rt_pfe_prefix_proc_compute(int op, struct rtentry *rt, struct rtentry **new_pfe, struct rtentry **old_pfe);
// Whether a route of the family goes to the backup routing engine.
int rt_re_prefix_is_candidate(int af, struct rtentry *rt);
// Assigns a forwarding engine to a next hop and its components.
void rt_pfe_assign_nh(rnh_t *rnh);
__END_DECLS
