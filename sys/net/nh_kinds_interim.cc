// interim: multicast and
// composite next hops are not built yet; their requests are refused as not
// supported until each kind's handler replaces its line (these are weak).

#include "net/nh_request.h"
#include "net/rt_request.h"
#include "sys/errno.h"

__weak int rnh_mcast_request(struct rnh_req *, struct rtb *) { return EOPNOTSUPP; }
__weak int rnh_comp_request(struct rnh_req *) { return EOPNOTSUPP; }

// interim: no multicast next hop exists, so no route has outgoing
// interfaces to expand.
__weak int rt_expand_oif(struct rtb *, struct rtentry *, struct rtentry *, nh_idx_t) { return 0; }
