// What the interface list reads of next hops: the address a unit address's
// next hop carries. The record's layout stays with the next-hop layer.

#include "net/if_ioctl.h"
#include "net/rt_nexthop.h"

extern "C" const struct sockaddr *rt_nh_addr(void *nh) {
  return nh != nullptr ? static_cast<const struct sockaddr *>(static_cast<rnh_t *>(nh)->rnh_addr) : nullptr;
}
