// interim: the forwarding-engine route layer's aggregate child next hops and the backup engine's aggregate unit and family handling are not built; no next hop has a member family, and the backup applies nothing for aggregates
// Stand-ins for what routing-engine replication asks of the forwarding-engine
// route layer.

#include "netpfe/rt_pfe_agg.h"
#include "netpfe/rt_pfe_nh.h"

__attribute__((weak)) struct iff *rt_pfe_nh_get_child_iff(rnh_t *) { return nullptr; }
__attribute__((weak)) void rt_pfe_agg_slave_update_ifl(struct pfe_peer *, int, struct ifl *) {}
__attribute__((weak)) void rt_pfe_agg_slave_update_iff(struct pfe_peer *, int, struct iff *) {}
