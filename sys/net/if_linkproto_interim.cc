// interim: the link protocols that serve their own queues (ATM and its
// OAM cells, frame-relay management, synchronous PPP, multilink frame
// relay, LACP and Ethernet OAM) are not built yet; their software
// interrupts have nothing queued and return.

#include "net/netisr.h"
#include "sys/cdefs.h"
#include "sys/mbuf.h"

extern "C" {
__weak void atm_oam_intr(struct mbuf *) {}
__weak void atm_intr(struct mbuf *) {}
__weak void fr_recv_LMI(struct mbuf *) {}
__weak void sppp_softintr(struct mbuf *) {}
__weak void mfr_softintr(struct mbuf *) {}
__weak void lacp_softintr(struct mbuf *) {}
__weak void ethoam_lfm_softintr(struct mbuf *) {}
__weak void ethoam_cfm_softintr(struct mbuf *) {}
}
