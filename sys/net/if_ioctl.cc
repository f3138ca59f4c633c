// Interface ioctls of the socket layer, promiscuous mode for packet
// capture, and the queue flush and discard routines of devices and next
// hops.

#include "net/if_ioctl.h"

#include "net/if_queue.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"

extern "C" void ifqflush(struct ifqueue *ifq) {
  while (struct mbuf *m = ifq_dequeue(ifq)) {
    m_freem(m);
    mtx_guard g(&ifq->ifq_mtx);
    ifq->ifq_drops++;
  }
}

extern "C" int ifoutput_discard(struct rnh *, struct mbuf *m, int) {
  m_freem(m);
  return EHOSTUNREACH;
}
