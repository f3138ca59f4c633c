// interim: the routing socket's requests on neighbours are not built
// beyond a delete: a configured neighbour's host route and its next hop go
// together; adds and changes are refused.

#include "netinet6/nd6.h"

#include "net/route.h"
#include "sys/cdefs.h"
#include "sys/errno.h"

extern "C" __weak int nd6_rtrequest(struct rtb *rtb, int op, uint16_t plen, const void *addr, uint8_t type,
                                    uint32_t ifindex) {
  if (op != 3) return EOPNOTSUPP;
  if (rtb == nullptr || rtb->rtb_ops == nullptr) return EADDRNOTAVAIL;
  rtentry_t *rt = rtb->rtb_ops->rn_find(rtb, plen, addr, type, ifindex, 0, 0);
  if (rt == nullptr || !nd6_is_neighbor_type(rt->rt_nh)) return EADDRNOTAVAIL;
  nd6_free(reinterpret_cast<struct nd6nh *>(rt->rt_nh), ND6_FREE_ROUTE);
  return 0;
}
