// interim: aggregate next hops towards the forwarding engines are not built
// yet, so no next hop is a member of an aggregate and none depends on one.

#include "netpfe/rt_pfe_agg.h"

#include "sys/cdefs.h"

__weak int rt_pfe_agg_child_nh(const struct rnh *) { return 0; }
__weak struct rts_ifstate *rt_pfe_nh_agg_get_dependents(struct rnh *, struct rts_ifcl *) { return nullptr; }
