// interim: ISO's input queue (software interrupt 4) is not built: a packet
// goes straight to ISO input. The ISO and cross-connect families of serial
// units are not built either: their requests are refused with
// EPFNOSUPPORT.

#include "netiso/iso_sppp_interim.h"

#include "netiso/clnp_recv.h"
#include "sys/errno.h"

extern "C" {
__weak void esis_queue_input(struct mbuf *m) { clnp_recv_input(m); }
__weak int iso_sppp_iffconfig(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **, uint32_t) {
  return EPFNOSUPPORT;
}
__weak int ccc_ppp_iffconfig(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **, uint32_t) {
  return EPFNOSUPPORT;
}
}
