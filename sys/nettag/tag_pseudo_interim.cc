// interim: label switching is not built; an MPLS family on an lsi, vt,
// IPsec or services unit is refused with EPFNOSUPPORT.

#include "nettag/tag_pseudo.h"

#include "sys/cdefs.h"
#include "sys/errno.h"

namespace {
int refuse(iff_t **out) {
  *out = nullptr;
  return EPFNOSUPPORT;
}
}  // namespace

extern "C" {
__weak int tag_lsi_iffconfig(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **out, struct iff_filter *) {
  return refuse(out);
}
__weak int tag_vt_iffconfig(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **out, struct iff_filter *) {
  return refuse(out);
}
__weak int tag_ipsec_iffconfig(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **out, struct iff_filter *) {
  return refuse(out);
}
__weak int tag_services_iffconfig(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **out, struct iff_filter *) {
  return refuse(out);
}
}
