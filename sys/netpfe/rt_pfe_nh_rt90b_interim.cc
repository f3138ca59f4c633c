// interim: the redirect of a
// bundle's deleted next hop, the bridge-domain index of units and the VPLS
// layer's reading of layer-2 address replies are not built yet; the
// stand-ins here decide nothing (the replies are only counted).

#include "net/if_var.h"
#include "net/rt_nexthop.h"
#include "netpfe/rt_pfe_nh.h"
#include "netpfe/rt_pfe_prefix.h"
#include "sys/errno.h"

extern "C" {

__weak rnh_t *rt_pfe_nh_redirect_of(const struct rts_rnh_snap *) { return nullptr; }
__weak uint32_t ifl_bridge_domain_index(const ifl_t *) { return 0; }

// VPLS: layer-2 address replies are counted.
unsigned vpls_l2addr_replies;
__weak void vpls_process_l2addr_msg(struct pfe_peer *, const uint8_t *, uint32_t) { vpls_l2addr_replies++; }

}  // extern "C"
