// interim: the backup routine of routes is not written; it applies nothing
// Stand-ins for what the backup-engine peer calls of its neighbours.

#include "netpfe/pfe_peer86d_interim.h"

__attribute__((weak)) int rt_slave_re_update(struct pfe_peer *, int, struct rts_ifstate *, void *) { return 0; }
