// interim: the VPLS layer is not built: no frame is an OAM frame, no VPLS
// family of an lsi or vt unit can be configured (EPFNOSUPPORT) and none
// has values to report.

#include "netvpls/vpls_pseudo.h"

#include "sys/cdefs.h"
#include "sys/errno.h"

extern "C" {
__weak struct mbuf *if_vpls_oam_packet(struct mbuf *m, ifl_t *, int *is_vpls) {
  *is_vpls = 0;
  return m;
}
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
