// What unnumbered donors need of the route and next-hop layers and IPv6.
// interim: route tables, routes and next-hop indexes are not built yet, so
// no route is found or added (a donor with addresses cannot take borrowers
// until they exist) and next-hop tables have no limit; IPv6 has no sysctl
// node of its own yet, so its dump node is made here. The route and
// next-hop layers replace the weak definitions, IPv6 the node.

#include "net/if_unnumbered.h"
#include "sys/sysctl.h"

extern "C" {
__weak struct rtentry *rn_find(struct rtb *, uint16_t, const void *, int, uint32_t, uint16_t,
                               uint16_t) {
  return nullptr;
}
__weak struct rtentry *rt_add(struct rtb *, uint16_t, const void *, uint32_t, uint8_t, uint32_t,
                              uint16_t, struct rnh *, struct rt_data *) {
  return nullptr;
}
__weak void rt_delete(struct rtb *, struct rtentry *) {}
__weak struct rtentry *ip_rtfind(const void *, int, uint32_t, int, int, struct rtb *) {
  return nullptr;
}
__weak uint32_t nhid_get_rnhtable_maxindex(void) { return 0xffffffffu; }
__weak struct rnh *rt_route_nh(struct rtentry *) { return nullptr; }
}

SYSCTL_NODE(_net, OID_AUTO, inet6, CTLFLAG_RW, nullptr, "Internet6 Family");
