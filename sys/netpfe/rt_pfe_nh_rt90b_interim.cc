// interim: the redirect of a
// bundle's deleted next hop and the bridge-domain index of units are not
// built yet; the stand-ins here decide nothing.

#include "net/if_var.h"
#include "net/rt_nexthop.h"
#include "netpfe/rt_pfe_nh.h"
#include "netpfe/rt_pfe_prefix.h"
#include "sys/errno.h"

extern "C" {

__weak rnh_t *rt_pfe_nh_redirect_of(const struct rts_rnh_snap *) { return nullptr; }
__weak uint32_t ifl_bridge_domain_index(const ifl_t *) { return 0; }

}  // extern "C"
