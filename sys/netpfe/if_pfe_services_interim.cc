// interim: the channel bookkeeping of services units (channel bit
// strings, unit trees, channel messages) is not built; the services
// driver's attach starts nothing until it is.

#include "netpfe/if_pfe_services.h"
#include "sys/cdefs.h"

extern "C" __weak void if_pfe_services_init(void) {}
