#pragma once
// VLAN auto-configuration: frames the forwarding engine marks as belonging
// to a VLAN that no unit has yet wait on their own queue for the daemon
// that creates the unit, which reads them from raw-interface sockets.

#include "net/if_queue.h"
#include "net/if_var.h"
#include "sys/cdefs.h"

struct mbuf;

// Mbuf tags (cookie 0, no data) of the two kinds of marked frame, and the
// raw-interface protocols they go to.
#define MTAG_AUTOCONF_1 52
#define MTAG_AUTOCONF_2 53
#define RAW_IF_AUTOCONF_1 18
#define RAW_IF_AUTOCONF_2 19

#define AUTOCONF_QMAXLEN 200

__BEGIN_DECLS
extern struct ifqueue autoconf_intrq;
extern int autoconfqmaxlen;
extern int autoconf_max_intr_pkts;

void autoconf_init(void *unused);
// Queues a marked frame received on the unit: 0, or ENOBUFS when the
// queue is full; the frame is consumed in every case.
int autoconf_input(ifd_t *ifd, ifl_t *ifl, struct mbuf *m);
void autoconfintr(struct mbuf *unused);
__END_DECLS
