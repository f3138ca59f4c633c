// What the forwarding-side frame asks of link layers and tunnels.
// interim: PPPoE rewrites and sessions,
// the up state of dialer subordinates, PPP counters and user-space PPP
// information are not built yet: no rewrite can be built, no PPPoE unit has an underlying
// unit (dialer units' subordinates: net/if_dialer.h),
// and no layer but multilink adds link information.

#include "net/if_tunnel.h"
#include "net/if_var.h"
#include "netpfe/if_pfe_if88b_interim.h"
#include "sys/errno.h"

extern "C" {
__weak int pppoe_setrewrite(struct ifl *, uint8_t *, uint8_t *len) {
  *len = 0;
  return EOPNOTSUPP;
}
__weak struct ifl *pppoe_uintf_find(struct ifl *) { return nullptr; }
__weak int pppoe_uintf_up(struct ifl *) { return 0; }
__weak int if_dl_subordinate_up(struct ifl *) { return 0; }
__weak const uint8_t *ppp_ifl_stats_record(struct ifl *) { return nullptr; }
}
