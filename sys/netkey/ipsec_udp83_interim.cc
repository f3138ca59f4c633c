// interim: socket IPsec policies are not built; every received datagram
// is accepted and no socket is recorded in a sent packet, so output
// finds no association.

#include "netkey/ipsec_output.h"

#include "sys/cdefs.h"

extern "C" {
__weak int ipsec_set_so_in_mbuf(struct mbuf *, struct socket *) { return 0; }
__weak bool ipsec_is_inbound_pkt_valid(struct mbuf *, struct socket *, struct in_addr, struct in_addr, uint32_t,
                                       uint16_t) {
  return true;
}
}
