// interim: the queue counters' remote-counters record, the aggregate core's
// per-peer arrays of bundle units and the services channel maps are not
// built here yet. The record is made with both queue blocks; a bundle unit
// keeps its per-peer array in its platform-data pointer and has no residual
// source; no services channel can be taken.

#include "netpfe/pfe_platform_cfg89d_interim.h"

#include "net/if_var.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_qstats.h"
#include "netpfe/pfe_platform.h"
#include "sys/errno.h"
#include "sys/malloc.h"

extern "C" {

__weak int if_rpfe_counters_stats_alloc(struct if_pfe_ifd_context *ctx, uint16_t count) {
  if (ctx->remote_counters != nullptr) return 0;
  auto *c = static_cast<struct if_pfe_counters *>(malloc(sizeof(struct if_pfe_counters), M_IFSTAT, M_NOWAIT | M_ZERO));
  if (c == nullptr) return ENOMEM;
  if ((c->pc_egress = if_pfe_q_counter_block_alloc(count)) == nullptr ||
      (c->pc_chassis = if_pfe_q_counter_block_alloc(count)) == nullptr) {
    if_pfe_counters_free(c);
    return ENOMEM;
  }
  ctx->remote_counters = c;
  return 0;
}

__weak struct if_pfe_ifstats ***if_pfe_aggr_get_stats_addr(struct ifl *ifl) {
  return reinterpret_cast<struct if_pfe_ifstats ***>(&ifl->ifl_platform_data);
}

__weak struct if_pfe_ifstats *if_pfe_aggr_get_residual_src(struct ifl *, struct pfe_peer *) { return nullptr; }

__weak int if_pfe_services_channel_op(int, uint32_t *channel) { return channel == nullptr ? EINVAL : ENOSPC; }
__weak int if_pfe_services_tunnel_channel_op(int, uint32_t *channel) { return channel == nullptr ? EINVAL : ENOSPC; }

}  // extern "C"
