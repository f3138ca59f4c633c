// interim: aggregate next hops towards the forwarding engines are not built
// yet, so no next hop is a member of an aggregate, none has an aggregate
// parent unit or child next hops to mark, and none depends on one. An SA
// unit's multicast next hops and its membership on a backup are recorded
// (if_pfe_hook_record) and go no further.

#include "netpfe/rt_pfe_agg.h"

#include "sys/cdefs.h"
#include "net/if_var.h"
#include "netpfe/pfe_stat87b_interim.h"

__weak int rt_pfe_agg_child_nh(const struct rnh *) { return 0; }
__weak struct rts_ifstate *rt_pfe_nh_agg_get_dependents(struct rnh *, struct rts_ifcl *) { return nullptr; }
__weak struct ifl *rt_pfe_get_agg_pifl(const struct rnh *) { return nullptr; }
__weak void rt_pfe_agg_cnh_set_pfe(struct rnh *) {}
__weak void rt_pfe_nh_agg_mnh_attach(struct ifl *ifl, void *, void *) {
  if_pfe_hook_record("rt_pfe_nh_agg_mnh_attach", nullptr, ifl, 0, nullptr, 0, 0);
}
__weak void rt_pfe_nh_agg_membership_change(struct ifl *bundle, uint32_t value) {
  if_pfe_hook_record("rt_pfe_nh_agg_membership_change", nullptr, bundle, value, nullptr, 0, 0);
}
