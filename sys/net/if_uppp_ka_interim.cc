// interim: the serial-link keepalive timer and the synchronous PPP layer
// are not built: a unit put on the keepalive list is only marked as listed
// (no echo request is ever sent and no missed interval counted), a Cisco
// HDLC unit sends no out-of-sequence keepalives and no next hop's link
// header is rebuilt when the compression flags change.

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
__weak void sppp_update_rnh(ifl_t *) {}
}
