// interim: ISO CLNS is not built: the ISO loopback family has no link
// operations, and an ISO family on an lsi unit is refused with
// EPFNOSUPPORT.

#include "netiso/iso_pseudo.h"

#include "sys/cdefs.h"
#include "sys/errno.h"

extern "C" {
extern __weak const struct iff_procs iso_loop_procs = {};
__weak int iso_lsi_iffconfig(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **out, struct iff_filter *) {
  *out = nullptr;
  return EPFNOSUPPORT;
}
}
