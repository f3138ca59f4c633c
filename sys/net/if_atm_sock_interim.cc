// interim: ATM sockets and inverse ATMARP are not built: ILMI frames for
// the sockets and ARP packets of routed VCs are counted and freed.

#include "net/if_atm.h"
#include "sys/cdefs.h"
#include "sys/mbuf.h"

uint32_t atm_usr_interim_frames, atm_arp_interim_packets;

extern "C" {
__weak void atm_usr_response(ifd_t *, struct mbuf *m, uint32_t, int) {
  atm_usr_interim_frames++;
  m_freem(m);
}

__weak int atm_arp(struct mbuf *m, ifl_t *, struct vpci_node *, int, uint32_t) {
  atm_arp_interim_packets++;
  m_freem(m);
  return 0;
}
}
