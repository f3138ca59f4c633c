// interim: IPv4 forwarding is not built yet; its exact route find is the
// least the unnumbered donors need: a host route (32 bits) of the type, or
// with a two-type code such as 0xc9 of either type, on the unit index, in
// the given table. IPv4 forwarding replaces it.

#include "net/if_unnumbered.h"
#include "net/route.h"

extern "C" struct rtentry *ip_rtfind(const void *addr, int type, uint32_t ifindex, int, int,
                                     struct rtb *rtb) {
  if (addr == nullptr || rtb == nullptr) return nullptr;
  return rn_find(rtb, IN_HOST_PLEN, addr, type, ifindex, 0, 0);
}
