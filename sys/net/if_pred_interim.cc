// What the interface predicates need of their neighbours.
// interim: the tunnels' underlying units and the dialer layer are not
// built yet: no unit names a unit under its tunnel or has a dialer pool.
// Each of those layers replaces its weak definitions here.

#include "net/if_pred.h"

extern "C" {
__weak bool if_tunnel_underlying_ifl(const ifl_t *, uint32_t *, uint32_t *) { return false; }
__weak const char *if_tunnel_ifd_name(const ifl_t *) { return nullptr; }
__weak bool ifl_has_dialer_pool(const ifl_t *) { return false; }
}
