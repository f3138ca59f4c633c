// interim: backup-engine replication candidates and the assignment of
// forwarding engines to next hops are not built yet: every route is a
// replication candidate, and a next hop keeps the engine it has.

#include "netpfe/rt_pfe_prefix.h"

__weak int rt_re_prefix_is_candidate(int, struct rtentry *) { return 1; }

__weak void rt_pfe_assign_nh(rnh_t *) {}
