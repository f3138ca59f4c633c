// interim: the st device layer is not built; its family configuration
// hands IPv4 families to their link handler and refuses every other
// family, and the device's own output is whatever the unit's device sets.

#include "net/if_st.h"

#include "net/if_var_req.h"
#include "netinet/in_st.h"
#include "sys/errno.h"

extern "C" __weak int st_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                   uint32_t) {
  uint8_t af = iff != nullptr ? iff->iff_af : req != nullptr ? req->ifr_af : 0;
  if (af != IF_AF_INET) return EAFNOSUPPORT;
  return in_st_iffconfig(ifl, iff, op, req, out, nullptr);
}
