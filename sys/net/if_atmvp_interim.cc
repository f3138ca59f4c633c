// interim: OAM and the management unit are not built: a path marked up by
// OAM only takes the up flag, and the ILMI VC of the management unit is
// not removed with its path's F4 VC.

#include "net/if_atm.h"
#include "sys/cdefs.h"

extern "C" {
__weak void atm_oamf4_up(ifd_t *, struct vpci_node *, struct atmvp *vp, int, int up) {
  if (vp == nullptr) return;
  if (up) vp->avp_flags |= ATMVP_UP;
  else vp->avp_flags &= static_cast<uint16_t>(~ATMVP_UP);
}
__weak void atm_ilmivc_delete(ifd_t *, ifl_t *) {}
}
