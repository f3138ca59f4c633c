// interim: the forwarding-side device configuration and the services
// drivers are not built yet: no device has an engine address and no unit a
// services channel.

#include "netpfe/if_pfe_ifmsg.h"

extern "C" {
__weak uint32_t if_pfe_get_ifd_pfe_addrlen(const struct ifd *) { return 0; }
__weak void if_pfe_get_ifd_pfe_addr(const struct ifd *, const struct ifl *, uint8_t *, uint8_t *kind) {
  *kind = 0;
}
__weak int if_pfe_services_ifl_channel_get(uint32_t, uint32_t *, uint32_t *) { return 0; }
}
