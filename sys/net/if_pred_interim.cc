// What the interface predicates need of their neighbours.
// interim: the IRB next hop, tunnels and subscriber units and the dialer
// layer are not built yet: next hops answer no layer-2 unit, no unit has
// tunnel data or dialer pool and this engine owns no subscriber
// device. Each of those layers replaces its weak definitions here.

#include "net/if_pred.h"

extern "C" {
__weak uint32_t rnh_l2_ifl_index(const void *) { return 0; }
__weak bool if_tunnel_underlying_ifl(const ifl_t *, uint32_t *, uint32_t *) { return false; }
__weak const char *if_tunnel_ifd_name(const ifl_t *) { return nullptr; }
__weak bool ifl_has_dialer_pool(const ifl_t *) { return false; }
}
