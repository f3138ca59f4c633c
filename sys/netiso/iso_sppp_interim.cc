// interim: the cross-connect family of serial units is not built: its
// requests are refused with EPFNOSUPPORT.

#include "netiso/iso_sppp_interim.h"

#include "sys/errno.h"

extern "C" {
__weak int ccc_ppp_iffconfig(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **, uint32_t) {
  return EPFNOSUPPORT;
}
}
