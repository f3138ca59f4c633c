// What the interface list needs of the protocols.
// interim: no protocol control block carries a route table yet, so every
// family is listed; the protocols replace this weak definition.

#include "net/if_ioctl.h"

extern "C" {
__weak bool so_pcb_rtb_id(struct socket *, uint16_t *) { return false; }
}
