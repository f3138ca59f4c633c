// interim: the IPv6 family of serial units is not built: its requests are
// refused with EPFNOSUPPORT.

#include "netinet6/in6_sppp_interim.h"

#include "sys/errno.h"

extern "C" __weak int in6_sppp_iffconfig(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **, uint32_t) {
  return EPFNOSUPPORT;
}
