// interim: the aggregate core's per-peer arrays of bundle units are not
// built. A bundle unit keeps its per-peer array in its platform-data
// pointer and has no residual source.

#include "net/if_var.h"
#include "netpfe/pfe_platform.h"
#include "sys/errno.h"

extern "C" {

__weak struct if_pfe_ifstats ***if_pfe_aggr_get_stats_addr(struct ifl *ifl) {
  return reinterpret_cast<struct if_pfe_ifstats ***>(&ifl->ifl_platform_data);
}

__weak struct if_pfe_ifstats *if_pfe_aggr_get_residual_src(struct ifl *, struct pfe_peer *) { return nullptr; }

}  // extern "C"
