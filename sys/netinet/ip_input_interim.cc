// interim: IPv4 input, reassembly, options, forwarding and output are not
// built. Local delivery and the consumers of the five input queues free
// what they are given; reassembly keeps no fragment queues (its record size
// is a placeholder for the zone); output and fragmentation have no
// forwarding-engine tag routines. The definitions are weak so that each
// layer replaces its own.

#include "netinet/ip_var.h"

#include "sys/cdefs.h"
#include "sys/mbuf.h"
#include "vm/uma.h"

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
  m_freem(m);
  return 0;
}
__weak void ipintr(struct mbuf *m) { m_freem(m); }
__weak void swi_ipopt(void *) { drain(&option_Q); }
__weak void swi_ipfwd(void *) { drain(&splfwd_Q); }
__weak void swi_ipmismatch(void *) { drain(&mismatch_Q); }

__weak extern const size_t ipq_record_size = 64;
__weak void maxnipq_update(void) { uma_zone_set_max(ipq_zone, maxnipq > 0 ? maxnipq : 0); }
__weak void ip_slowtimo(void) {}
__weak void ip_drain(void) {}

__weak int ip_l3output_required(struct mbuf *, rnh_t *) { return 0; }
__weak int usp_add_update_pfe_tag(struct mbuf *, void *) { return 0; }
__weak int usp_add_update_pfe_tag_in_ip_frag(struct mbuf *, void *) { return 0; }
__weak int usp_parse_cmsg_to_pfe_tag(struct mbuf *, void *) { return 0; }
}
