#pragma once
// What the routing socket asks of the forwarding-engine route layer and of
// backup-engine replication for routes: which route of a prefix the
// forwarding engines should have, and whether a route is replicated.

#include "sys/cdefs.h"

struct rtentry;
typedef struct rnh rnh_t;

#define RT_PFE_PREFIX_ADD 1
#define RT_PFE_PREFIX_CHANGE 2
#define RT_PFE_PREFIX_DELETE 3

__BEGIN_DECLS
// After an add, change or delete of rt in a table of family af (a change
// may name the entry it replaced): the route the engines should now have
// (*new_pfe) and the one that loses RTF_PFE (*old_pfe); nonzero when either
// is set.
int rt_pfe_prefix_proc_compute(int op, int af, struct rtentry *rt, struct rtentry *old, struct rtentry **new_pfe,
                               struct rtentry **old_pfe);
// Whether a route of the family goes to the backup routing engine.
int rt_re_prefix_is_candidate(int af, struct rtentry *rt);
__END_DECLS

// ---- prefix updates towards the forwarding engines ----
#include "netpfe/rt_pfe.h"
#include "netpfe/rt_pfe_msg.h"
#include "sys/types.h"
struct pfe_peer;
struct rts_ifstate;
struct rts_rt_snap;

__BEGIN_DECLS
// Whether a route of the family may go to the forwarding engines.
int rt_pfe_prefix_is_candidate(struct rtentry *rt, int af);
// Update slots of routes and route classes: non-zero when done.
int rt_pfe_prefix_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int rt_class_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
// The route slot of the backup engine's view of its forwarding engines:
// applies nothing and leaves every route pending (0).
int rt_slave_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);

// Sends the resolve answers engines wait for once a prefix was sent.
int rt_pfe_nh_resolve_ifstate_update(struct pfe_peer *peer, struct rtentry *rt, rnh_t *nh);
__END_DECLS
