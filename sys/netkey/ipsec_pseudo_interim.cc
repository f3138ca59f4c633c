// interim: the IPsec layer's family records are not built; an IPv4
// family on an IPsec tunnel unit is refused with EPFNOSUPPORT and counted.

#include "netkey/ipsec_if.h"
#include "netkey/ipsec_pseudo.h"
#include "sys/cdefs.h"
#include "sys/errno.h"

extern "C" __weak int in_ipsec_iffconfig(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **out,
                                         struct iff_filter *) {
  ipsec_if_recorded.iffconfig_calls++;
  *out = nullptr;
  return EPFNOSUPPORT;
}
