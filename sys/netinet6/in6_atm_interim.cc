// interim: IPv6 over ATM is not built: the IPv6 family of ATM units is
// refused.

#include "net/if_atm.h"
#include "sys/errno.h"

extern "C" __weak int in6_atm_iffconfig(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **, uint32_t) {
  return EPFNOSUPPORT;
}
