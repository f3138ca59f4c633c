// interim: the assignment of forwarding engines to next hops is not built
// yet: a next hop keeps the engine it has.

#include "netpfe/rt_pfe_prefix.h"

__weak void rt_pfe_assign_nh(rnh_t *) {}
