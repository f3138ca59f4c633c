// interim: service and composite next hops are not built yet; their
// requests are refused as not supported until each kind's handler replaces
// its line (these are weak).

#include "net/nh_request.h"
#include "net/rt_request.h"
#include "sys/errno.h"

__weak int rnh_service_request(struct rnh_req *, rnh_t *, struct rtb *) { return EOPNOTSUPP; }
__weak int rnh_comp_request(struct rnh_req *) { return EOPNOTSUPP; }

