#pragma once
// What other layers read of label next hops.

#include "net/rt_nexthop.h"
#include "sys/cdefs.h"

__BEGIN_DECLS
// The IP next hop a label next hop names, when it has a valid label area
// and is not detached; NULL otherwise.
rnh_t *tag_ipnhfind(rnh_t *nh);
__END_DECLS
