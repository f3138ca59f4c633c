#pragma once
// Statistics requests of the routing socket relayed to the other routing
// engines of a multi-chassis system: each routine copies the request being
// served, marks the copy as relayed under the tracker's id, sends it to the
// engines that must answer and has the tracker wait for their closes.
// 0, 2 (the object is not here), 12 (no message), 22 (no tracker or
// request) or the peers' error.

#include "sys/cdefs.h"
#include "sys/types.h"

struct ifvc;
struct ifvp;
struct pfestat_req;
struct rts_ifstate;

__BEGIN_DECLS
int if_msg_ifvp_lcc_stats(struct ifvp *path, struct pfestat_req *req);
// Next-hop statistics: the closes are awaited from the engines of the
// caller's mask.
int rt_re_nh_get_stats(struct pfestat_req *req, uint32_t mask_lo, uint32_t mask_hi);
int rt_re_prefix_get_stats(struct pfestat_req *req, struct rts_ifstate *prefix);
int dfw_re_fwlog_get(struct pfestat_req *req);
int dfw_re_rt_class_stats_get(struct pfestat_req *req, struct rts_ifstate *first, struct rts_ifstate *second);
__END_DECLS
