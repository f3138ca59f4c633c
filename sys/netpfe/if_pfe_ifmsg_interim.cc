// interim: the forwarding-engine interface core and drivers are not built
// yet: no device has an engine address, no unit a services channel, and
// there is no media layer to add to device messages.

#include "netpfe/if_pfe_ifmsg.h"

extern "C" {
__weak const struct if_pfe_sul_apis *if_pfe_drv_sul_get_apis(void) { return nullptr; }
__weak uint32_t if_pfe_get_ifd_pfe_addrlen(const struct ifd *) { return 0; }
__weak void if_pfe_get_ifd_pfe_addr(const struct ifd *, const struct ifl *, uint8_t *, uint8_t *kind) {
  *kind = 0;
}
__weak int if_pfe_services_ifl_channel_get(uint32_t, uint32_t *, uint32_t *) { return 0; }
}
