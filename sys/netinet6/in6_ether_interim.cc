// interim: the IPv6 family over Ethernet units is not built; the family is refused.

#include "net/if_ethersubr_ext.h"
#include "sys/cdefs.h"
#include "sys/errno.h"

extern "C" __weak int in6_ether_iffconfig(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **, struct iff_filter *) {
  return EPFNOSUPPORT;
}
