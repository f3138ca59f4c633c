// interim: the IPv4 link procedures are not built here: an address gets no
// local next hop of its own, no donor hears of address changes, and local
// next hops are not released.

#include "net/if_var.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"
#include "sys/errno.h"

extern "C" {
__weak int in_nhlocal(const void *, iff_t *, rnh_t **out) {
  *out = nullptr;
  return ENOENT;
}
__weak void in_nhfree(rnh_t *) {}
__weak void in_unnum_donor_ifa_op(int, iff_t *, ifa_t *) {}
}
