// interim: IPv4 route lookup is not built. A packet's prefix is its
// destination masked to the length asked for, and the route of a host
// address on a unit is the tree's exact find.

#include "netinet/ip_var.h"

#include "net/if_unnumbered.h"
#include "netinet/in_rttable.h"
#include "sys/cdefs.h"

namespace {
const struct in_rttable_family kIpv4 = {2, 32, 4, 16, nullptr, nullptr, nullptr, 0, "ip_init", 4};
}

extern "C" __weak int ip_prefix(struct rtb *, struct mbuf *m, uint16_t plen, uint8_t *prefix) {
  return in_rttable_prefix(&kIpv4, m, plen, prefix);
}

extern "C" __weak struct rtentry *ip_rtfind(const void *addr, int type, uint32_t ifindex, int, int,
                                            struct rtb *rtb) {
  return rtb != nullptr ? rn_find(rtb, 32, addr, type, ifindex, 0, 0) : nullptr;
}
