// interim: IPv6 neighbour state is not built yet, so an interface-destination
// change has nothing of its own to do for an IPv6 address.

#include "net/rt_ifdest.h"

__weak void in6_rt_ifdest_request_ifa(struct ifa *, struct rtb *, uint32_t) {}
