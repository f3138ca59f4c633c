// The own next hop of a point-to-point family: the one next hop its link
// handler makes and keeps in the family until the family goes.
// interim: the IPv6 handlers do not keep their own next hop yet (every
// point-to-point IPv4 handler keeps it); for their families the next-hop
// request for a plain unicast next hop stands for it (the handlers make it
// once and answer the same one after). They replace this weak definition.

#include "net/if_family.h"
#include "net/nh_request.h"
#include "net/rt_neighbours.h"

extern "C" __weak struct rnh *iff_own_nexthop(struct iff *iff, struct rtb *rtb) {
  if (iff == nullptr) return nullptr;
  if (iff->iff_own_nh != nullptr) return iff->iff_own_nh;
  if (!rt_iff_has_nhrequest(iff)) return nullptr;
  rnh_t *nh = nullptr;
  if (rt_iff_nhrequest(iff, rtb, RNH_UNICAST, nullptr, 0, 0, nullptr, &nh) != 0) return nullptr;
  return nh;
}
