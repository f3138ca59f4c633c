// interim: the forwarding-engine next-hop layer's aggregate and container
// next hops are not built yet. Their requests are counted and succeed, so
// that a backup's replayed requests take their course.

#include "net/nh_request.h"
#include "netpfe/rt_pfe_nh.h"

extern "C" {
unsigned rnhagg_request_calls, rnh_cont_request_calls;
}

__weak int rnhagg_request(int, nh_idx_t, uint32_t, uint32_t) {
  rnhagg_request_calls++;
  return 0;
}

__weak int rnh_cont_request(int, uint32_t, nh_idx_t, struct rnh_req_ext *, uint32_t) {
  rnh_cont_request_calls++;
  return 0;
}

// interim: the platform's derived next hops of composite next hops are not
// built yet. It requires derived next hops exactly when it is handed some,
// builds none, and vetoes nothing; its calls are counted for tests.
#include "net/nh_composite.h"

extern "C" {
unsigned rnh_comp_alloc_derived_calls;
}

__weak int rnh_comp_alloc_derived_nh(int, rnh_t *, struct rnh_comp_idlist *derived, int *out_required) {
  rnh_comp_alloc_derived_calls++;
  *out_required = derived != nullptr;
  return 0;
}
__weak int rnh_comp_platform_proc_add(struct rnh_req *, rnh_t *) { return 0; }
__weak int rnh_comp_platform_proc_change(struct rnh_req *, rnh_t *) { return 0; }
