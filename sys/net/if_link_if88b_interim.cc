// What the forwarding-side frame asks of link layers and tunnels.
// interim: tunnel units, GSP cookies, PPPoE rewrites, logical-tunnel
// peers and LLC2 users are not built yet: no unit is a tunnel, no cookie
// or rewrite can be built, no unit has a peer and no device LLC2 users.

#include "net/if_var.h"
#include "netpfe/if_pfe_if88b_interim.h"
#include "sys/errno.h"

extern "C" {
__weak int if_is_tunnel_ifl(const struct ifl *) { return 0; }
__weak int if_tunnel_set_gsp_cookie(struct ifl *, uint8_t *) { return 0; }
__weak int pppoe_setrewrite(struct ifl *, uint8_t *, uint8_t *len) {
  *len = 0;
  return EOPNOTSUPP;
}
__weak struct ifl *pppoe_uintf_find(struct ifl *) { return nullptr; }
__weak struct ifl *lt_peer_ifl(struct ifl *) { return nullptr; }
__weak int check_llc2_ifd(struct ifd *) { return 0; }
}
