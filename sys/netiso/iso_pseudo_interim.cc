// interim: the ISO family of label-switched units is not built; its
// requests are refused with EPFNOSUPPORT.

#include "netiso/iso_pseudo.h"

#include "sys/cdefs.h"
#include "sys/errno.h"

extern "C" {
__weak int iso_lsi_iffconfig(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **out, struct iff_filter *) {
  *out = nullptr;
  return EPFNOSUPPORT;
}
}
