// interim: multicast next hops are not built yet; their requests are
// refused as not supported until their handler replaces the line (weak).

#include "net/nh_request.h"
#include "net/rt_request.h"
#include "sys/errno.h"

__weak int rnh_mcast_request(struct rnh_req *, struct rtb *) { return EOPNOTSUPP; }

// interim: no multicast next hop exists, so no route has outgoing
// interfaces to expand.
__weak int rt_expand_oif(struct rtb *, struct rtentry *, struct rtentry *, nh_idx_t) { return 0; }
