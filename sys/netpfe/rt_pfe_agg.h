#pragma once
// Aggregate next hops towards the forwarding engines, as messages and
// replication ask about them.

#include "sys/cdefs.h"

struct rnh;

__BEGIN_DECLS
// 1 for a member next hop of an aggregate, else 0.
int rt_pfe_agg_child_nh(const struct rnh *rnh);
__END_DECLS
