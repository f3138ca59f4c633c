// Address scopes: the comparison that source selection uses, and the
// removal of the zone index that scoped addresses carry in their second
// 16-bit word inside the kernel.

#include "netinet6/in6_subr.h"
#include "netinet6/ip6_var.h"

extern "C" int scope6_in6_cmp_scope(const uint8_t a[16], const uint8_t b[16]) {
  return in6_addrscope(a) - in6_addrscope(b);
}

extern "C" int in6_clearscope(uint8_t addr[16]) {
  bool scoped = in6_is_linklocal(addr);
  if (in6_is_multicast(addr)) {
    int scope = addr[1] & 0xf;
    scoped = scope == IPV6_ADDR_SCOPE_NODELOCAL || scope == IPV6_ADDR_SCOPE_LINKLOCAL;
  }
  if (!scoped) return 0;
  int had = addr[2] != 0 || addr[3] != 0;
  addr[2] = addr[3] = 0;
  return had;
}
