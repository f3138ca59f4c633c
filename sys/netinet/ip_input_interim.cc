// interim: IPv4 input is not built. Local delivery reassembles fragments
// and frees the packets it would hand to the protocol switch (no loopback
// filter, no protocols); the consumers of the five input queues free what
// they are given; a locally originated packet for the host is left on the
// net queue. The definitions are weak so that input replaces them.

#include "netinet/ip_var.h"

#include "net/if_queue.h"
#include "sys/cdefs.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

namespace {
void drain(struct ifqueue *q) {
  for (;;) {
    struct mbuf *m;
    {
      mtx_guard g(&q->ifq_mtx);
      m = ifq_dequeue(q);
    }
    if (m == nullptr) return;
    m_freem(m);
  }
}
}  // namespace

extern "C" {
__weak int ip_input(rnh_t *, struct mbuf *m, int) {
  uint8_t ip[8];
  m_copydata(m, 0, sizeof ip, ip);
  if ((ip[6] & 0x3f) != 0 || ip[7] != 0) {
    if (maxnipq == 0) {
      ipstat.ips_fragments++;
      ipstat.ips_fragdropped++;
      m_freem(m);
      return 0;
    }
    m = ip_reass(m, (ip[0] & 0xf) * 4);
    if (m == nullptr) return 0;
  }
  m_freem(m);
  return 0;
}
__weak void ipintr(struct mbuf *m) { m_freem(m); }
__weak void swi_ipopt(void *) { drain(&option_Q); }
__weak void swi_ipfwd(void *) { drain(&splfwd_Q); }
__weak void swi_ipmismatch(void *) { drain(&mismatch_Q); }


// Local delivery of a locally originated packet: it waits on the net
// queue under its next hop's index, as input leaves it.
__weak int ip_local_input(struct mbuf *m, rnh_t *nh) {
  m->m_pkthdr.nh_idx = nh->rnh_index;
  int error;
  {
    mtx_guard g(&splnet_Q.ifq_mtx);
    error = ifq_enqueue(&splnet_Q, m);
  }
  if (error != 0) {
    m_freem(m);
    return ENOBUFS;
  }
  nh->rnh_refcnt++;
  return 0;
}
}
