// interim: the services drivers are not built yet: no unit has a services
// channel.

#include "netpfe/if_pfe_ifmsg.h"

extern "C" {
__weak int if_pfe_services_ifl_channel_get(uint32_t, uint32_t *, uint32_t *) { return 0; }
}
