// What the route and next-hop layers call of their neighbours where the
// neighbour keeps the working form: the request in progress, and the host
// route requests handed to a family's own procedure.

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

// A host route request handed to the family's own procedure; families
// without one refuse it.
int rt_iff_rtrequest(struct iff *iff, struct rt_iff_request *r) {
  const struct iff_procs *p = iff->iff_procs;
  if (p == nullptr || p->rtrequest == nullptr) return EOPNOTSUPP;
  return p->rtrequest(r->rir_rtb, r->rir_op, r->rir_plen, r->rir_prefix, r->rir_rt_type, r->rir_ifl_index,
                      r->rir_nh_type, r->rir_nh_flags, r->rir_gateway, r->rir_out);
}


}  // extern "C"
