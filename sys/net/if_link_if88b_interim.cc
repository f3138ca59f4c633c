// What the forwarding-side frame asks of link layers and tunnels.
// interim: tunnel units (but the least IP-IP and GRE units of
// if_tunnel_interim.cc on tunnel devices, port type 13), the up state of dialer subordinates, logical-tunnel peers, PPP counters and user-space PPP
// information are not built yet: only those units are tunnels to
// the forwarding side (dialer units' subordinates: net/if_dialer.h), no unit has a peer,
// and no layer but multilink adds link information.

#include "net/if_tunnel.h"
#include "net/if_var.h"
#include "netpfe/if_pfe_if88b_interim.h"
#include "sys/errno.h"

extern "C" {
__weak int if_is_tunnel_ifl(const struct ifl *ifl) {
  return ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_porttype == 13 &&
         if_tunnel_ptr_from_ifl_ptr(ifl) != nullptr;
}
__weak int if_dl_subordinate_up(struct ifl *) { return 0; }
__weak struct ifl *lt_peer_ifl(struct ifl *) { return nullptr; }
__weak const uint8_t *ppp_ifl_stats_record(struct ifl *) { return nullptr; }
}
