// interim: the forwarding-engine next-hop layer's aggregate next hops are
// not built yet. Their requests are counted and succeed, so that a
// backup's replayed requests take their course.

#include "net/nh_request.h"
#include "netpfe/rt_pfe_nh.h"

extern "C" {
unsigned rnhagg_request_calls;
}

__weak int rnhagg_request(int, nh_idx_t, uint32_t, uint32_t) {
  rnhagg_request_calls++;
  return 0;
}
