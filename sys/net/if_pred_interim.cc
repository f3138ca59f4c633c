// What the interface predicates need of their neighbours.
// interim: tunnels and subscriber units and the dialer layer are not built
// yet: no unit has tunnel data, token or dialer pool and this engine owns
// no subscriber device. Each of those layers replaces its weak definitions here.

#include "net/if_pred.h"

extern "C" {
__weak bool if_tunnel_underlying_ifl(const ifl_t *, uint32_t *, uint32_t *) { return false; }
__weak const char *if_tunnel_ifd_name(const ifl_t *) { return nullptr; }
__weak ifl_t *sul_tunnel_token_ifl(const ifl_t *) { return nullptr; }
__weak bool sul_is_ifd_owner(const ifd_t *) { return false; }
__weak bool ifl_has_dialer_pool(const ifl_t *) { return false; }
}
