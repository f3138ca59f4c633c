// interim: aggregate next hops towards the forwarding engines are not built
// yet, so no next hop is a member of an aggregate, none has an aggregate
// parent unit or child next hops to mark, and none depends on one.

#include "netpfe/rt_pfe_agg.h"

#include "sys/cdefs.h"

__weak int rt_pfe_agg_child_nh(const struct rnh *) { return 0; }
__weak struct rts_ifstate *rt_pfe_nh_agg_get_dependents(struct rnh *, struct rts_ifcl *) { return nullptr; }
__weak struct ifl *rt_pfe_get_agg_pifl(const struct rnh *) { return nullptr; }
__weak void rt_pfe_agg_cnh_set_pfe(struct rnh *) {}
