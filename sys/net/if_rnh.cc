// What the interface layer reads of next hops and routes: a next hop's
// family, type and address, and a route's next hop. The predicates, the
// unnumbered donors and the interface list ask through these, so that the
// records' layouts stay with their own layers.

#include "net/if_ioctl.h"
#include "net/if_pred.h"
#include "net/if_unnumbered.h"
#include "net/route.h"
#include "net/rt_nexthop.h"

extern "C" {

iff_t *rnh_iff_of(const void *nh) {
  return nh != nullptr ? static_cast<const rnh_t *>(nh)->rnh_iff : nullptr;
}

int rnh_type_of(const void *nh) { return nh != nullptr ? static_cast<const rnh_t *>(nh)->rnh_type : 0; }

const struct sockaddr *rt_nh_addr(void *nh) {
  return nh != nullptr ? static_cast<const struct sockaddr *>(static_cast<rnh_t *>(nh)->rnh_addr) : nullptr;
}

struct rnh *rt_route_nh(struct rtentry *rt) { return rt != nullptr ? rt->rt_nh : nullptr; }

}  // extern "C"
