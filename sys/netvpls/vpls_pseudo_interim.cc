// interim: the VPLS families of lsi and vt units are not built: none can be
// configured (EPFNOSUPPORT) and none has values to report.

#include "netvpls/vpls_pseudo.h"

#include "sys/cdefs.h"
#include "sys/errno.h"

extern "C" {
__weak bool vpls_iff_values_get(const iff_t *, struct vpls_iff_values *) { return false; }
__weak int vpls_lsi_iffconfig(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **out, struct iff_filter *) {
  *out = nullptr;
  return EPFNOSUPPORT;
}
__weak int vpls_vt_iffconfig(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **out, struct iff_filter *) {
  *out = nullptr;
  return EPFNOSUPPORT;
}
}
