// interim: MPLS output is not built; a labelled next hop's output drops the
// packet as a discard next hop does.

#include "nettag/tag_nh.h"

#include "net/rt_nexthop.h"
#include "sys/cdefs.h"

__weak int tag_output(struct rnh *nh, struct mbuf *m, int flags) { return ifoutput_discard(nh, m, flags); }
