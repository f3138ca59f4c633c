// interim: the serial-link keepalive timer is not built: a unit put on its
// list is only marked as listed (no echo request is ever sent and no missed
// interval counted), and a Cisco HDLC unit sends no out-of-sequence
// keepalives.

#include "net/if_sppp.h"
#include "sys/cdefs.h"

extern "C" {
__weak void sppp_addifl_to_list(ifl_t *ifl) {
  if (struct ppp_ifl *pp = ppp_ifl_of(ifl)) pp->pp_lflags |= PP_ADDED;
}
__weak void sppp_delifl_from_list(ifl_t *ifl) {
  if (struct ppp_ifl *pp = ppp_ifl_of(ifl)) pp->pp_lflags &= ~PP_ADDED;
}
__weak void sppp_send_ooseq(ifl_t *) {}
}
