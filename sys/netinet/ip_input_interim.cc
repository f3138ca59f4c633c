// interim: IPv4 input, options, forwarding and output are not built. Local
// delivery reassembles fragments and frees the packets it would hand to the
// protocol switch (no loopback filter, no protocols); the consumers of the
// five input queues free what they are given; output and fragmentation have
// no forwarding-engine tag routines. The definitions are weak so that each
// layer replaces its own.

#include "netinet/ip_var.h"

#include "sys/cdefs.h"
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


__weak int ip_l3output_required(struct mbuf *, rnh_t *) { return 0; }
__weak int usp_add_update_pfe_tag(struct mbuf *, void *) { return 0; }
__weak int usp_add_update_pfe_tag_in_ip_frag(struct mbuf *, void *) { return 0; }
__weak int usp_parse_cmsg_to_pfe_tag(struct mbuf *, void *) { return 0; }
}
