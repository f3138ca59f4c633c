// interim: the backup routines of routes and next hops (the backup's has-next-hop marks) are not written; these apply nothing
// Stand-ins for what the backup-engine peer calls of its neighbours.

#include "netpfe/pfe_peer86d_interim.h"

__attribute__((weak)) int rt_slave_re_update(struct pfe_peer *, int, struct rts_ifstate *, void *) { return 0; }
__attribute__((weak)) int rnh_slave_re_update(struct pfe_peer *, int, struct rts_ifstate *, void *) { return 0; }
