// What the forwarding-side frame calls of the layers that come later.
// interim: container activation, tunnel PIC updates, DLCI ioctl
// deliveries and the scheduling information of DLCI units are not
// written yet; the stand-ins send nothing and answer 0 (a
// tunnel unit has no address).

#include "netpfe/if_pfe_if88b_interim.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "netpfe/if_pfe.h"
#include "netpfe/pfe_peer.h"
#include "sys/errno.h"

extern "C" {

__weak int if_pfe_cont_ifl_activate_op(struct ifl *, struct pfe_peer *) { return 0; }
__weak int if_pfe_cont_ifd_activate_op(struct ifd *, struct pfe_peer *) { return 0; }
__weak int if_pfe_cont_ciff_change(struct iff *, struct pfe_peer *) { return 0; }
__weak int if_pfe_tun_encap_update(struct pfe_peer *, int, struct ifs_ident *, struct ifl *) { return 0; }
__weak int if_pfe_tun_ifl_get_addr(struct ifl *, uint8_t *len, uint8_t *) {
  *len = 0;
  return 0;
}
}
