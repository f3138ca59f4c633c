// What the forwarding-side frame asks of link layers and tunnels.
// interim: PPP counters and user-space PPP information are not built yet,
// and no layer but multilink adds link information.

#include "net/if_tunnel.h"
#include "net/if_var.h"
#include "net/if_spppsubr.h"
#include "sys/errno.h"

extern "C" {
__weak const uint8_t *ppp_ifl_stats_record(struct ifl *) { return nullptr; }
}
