// interim: the aggregate core's per-peer arrays of bundle units and the
// services channel maps are not built. A bundle unit keeps its per-peer
// array in its platform-data pointer and has no residual source; no
// services channel can be taken.

#include "net/if_var.h"
#include "netpfe/pfe_platform.h"
#include "sys/errno.h"

extern "C" {

__weak struct if_pfe_ifstats ***if_pfe_aggr_get_stats_addr(struct ifl *ifl) {
  return reinterpret_cast<struct if_pfe_ifstats ***>(&ifl->ifl_platform_data);
}

__weak struct if_pfe_ifstats *if_pfe_aggr_get_residual_src(struct ifl *, struct pfe_peer *) { return nullptr; }

__weak int if_pfe_services_channel_op(int, uint32_t *channel) { return channel == nullptr ? EINVAL : ENOSPC; }
__weak int if_pfe_services_tunnel_channel_op(int, uint32_t *channel) { return channel == nullptr ? EINVAL : ENOSPC; }

}  // extern "C"
