// interim: the forwarding-engine next-hop layer's container
// next hops are not built yet. Its requests are counted and succeed, so
// that a backup's replayed requests take their course.

#include "net/nh_request.h"
#include "netpfe/rt_pfe_nh.h"

extern "C" {
unsigned rnh_cont_request_calls;
}

__weak int rnh_cont_request(int, uint32_t, nh_idx_t, struct rnh_req_ext *, uint32_t) {
  rnh_cont_request_calls++;
  return 0;
}
