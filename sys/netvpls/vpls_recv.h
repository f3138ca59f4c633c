#pragma once
// The VPLS forwarding core: the entry every producer of VPLS frames calls,
// its queue and software interrupt, snooping, and sending on and flooding
// to the units of an instance.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct ifl;
struct ifbd;
struct ifqueue;

__BEGIN_DECLS
extern struct ifqueue vpls_intrq;  // vplsq_maxlen frames, 200,000 bytes
extern int vplsq_maxlen;           // 200
extern int vpls_max_intr_pkts;     // a run takes this many frames and one more
extern int vpls_hw_mac_learning;   // the products that learn in hardware set it
// Queues a frame received on its receive index's unit; consumes it.
void vpls_recv_input(struct mbuf *m);
// Network software interrupt 17: drains the queue, learning each frame's
// source and, where the platform asks, forwarding or flooding it.
void vpls_intr(struct mbuf *unused);
// Offers an IPv4 frame to the VPLS sockets: 1 when one took it (the
// caller must not touch it again), 0 when the caller keeps it.
int vpls_l3_intercept(uint16_t type, struct mbuf *m, int double_tagged);
// Sends a frame on a unit, tagging or untagging it to the unit's VLANs;
// consumes it.
void bridge_ifl_send(struct ifl *ifl, struct mbuf *m);
// A copy of the frame to the member's unit unless it arrived there.
void bridge_broadcast(struct ifbd *member, struct mbuf *m);
void vpls_core_init(void *);
__END_DECLS
