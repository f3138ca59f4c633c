// What the route and next-hop layers call of their neighbours where the
// neighbour keeps the working form: the request in progress, and stand-ins
// for the layers that are not built (weak: each layer replaces its part).

#include "net/rt_neighbours.h"

#include "net/if_var.h"
#include "net/nh_service.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_resolve.h"
#include "net/rt_request.h"
#include "net/rt_cos.h"
#include "net/rt_red.h"
#include "sys/errno.h"

extern "C" {

struct rt_request_view *rt_request_in_progress;
// Route and next-hop requests set the view for their duration (a test may
// stand in its own).
__weak struct rt_request_view *rt_current_request(void) { return rt_request_in_progress; }

// interim: the IPv4, MPLS and IPv6 statistics records that carry the
// used-first-next-hop counters are not built; the counters are kept here.
namespace {
uint32_t used_first[3];  // IPv4, MPLS and IPv6 statistics
}
__weak uint32_t *rt_used_first_nh_counter(int statfam) {
  switch (statfam) {
    case 2: return &used_first[0];
    case 5: return &used_first[1];
    case 6: return &used_first[2];
    default: return nullptr;
  }
}

// A host route request handed to the family's own procedure; families
// without one refuse it.
int rt_iff_rtrequest(struct iff *iff, struct rt_iff_request *r) {
  const struct iff_procs *p = iff->iff_procs;
  if (p == nullptr || p->rtrequest == nullptr) return EOPNOTSUPP;
  return p->rtrequest(r->rir_rtb, r->rir_op, r->rir_plen, r->rir_prefix, r->rir_rt_type, r->rir_ifl_index,
                      r->rir_nh_type, r->rir_nh_flags, r->rir_gateway, r->rir_out);
}


}  // extern "C"
