// What the forwarding-side frame calls of the layers that come later.
// interim: the aggregate membership (a member unit's join, add, removal
// and delete), DLCI ioctl deliveries and the scheduling information of
// DLCI units are not written yet; the stand-ins send nothing and answer 0.

#include "netpfe/if_pfe_if88b_interim.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "netpfe/if_pfe.h"
#include "netpfe/pfe_peer.h"
#include "sys/errno.h"

extern "C" {

__weak int rt_pfe_agg_join(struct ifl *, struct pfe_peer *) { return 0; }
__weak int rt_pfe_agg_add(struct iff *, struct pfe_peer *) { return 0; }
__weak int rt_pfe_agg_remove(struct ifs_ident *, struct pfe_peer *) { return 0; }
__weak int rt_pfe_pifl_update_del(struct ifs_ident *, struct pfe_peer *) { return 0; }
}
