// interim: the ISO and cross-connect families of serial units are not
// built: their requests are refused with EPFNOSUPPORT.

#include "netiso/iso_sppp_interim.h"

#include "sys/errno.h"

extern "C" {
__weak int iso_sppp_iffconfig(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **, uint32_t) {
  return EPFNOSUPPORT;
}
__weak int ccc_ppp_iffconfig(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **, uint32_t) {
  return EPFNOSUPPORT;
}
}
