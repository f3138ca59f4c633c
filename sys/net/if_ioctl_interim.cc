// What the interface list needs of the protocols and next hops.
// interim: no protocol control block carries a route table yet (so every
// family is listed), and next hops with addresses come with the route and
// next-hop layer, which replaces these weak definitions.

#include "net/if_ioctl.h"

extern "C" {
__weak bool so_pcb_rtb_id(struct socket *, uint16_t *) { return false; }
__weak const struct sockaddr *rt_nh_addr(void *) { return nullptr; }
}
