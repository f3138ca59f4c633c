// interim: segment reassembly and the SACK scoreboard are not built.
// Out-of-order segments are refused and counted, and no SACK block is ever
// recorded or acted on. The definitions are weak so that each layer
// replaces its own.

#include "netinet/tcp_var.h"

#include "sys/cdefs.h"
#include "sys/mbuf.h"

extern "C" {
// Nothing is ever queued: a call to drain the queue finds it empty.
__weak int tcp_reass(struct tcpcb *, struct tcphdr *th, int *tlenp, struct mbuf *m) {
  if (th == nullptr) return 0;
  tcpstat.reass_overflow_drops++;
  m_freem(m);
  *tlenp = 0;
  return 0;
}

__weak void tcp_sack_doack(struct tcpcb *, struct tcpopt *, uint32_t) {}
__weak void tcp_sack_partialack(struct tcpcb *, struct tcphdr *) {}
__weak void tcp_update_sack_list(struct tcpcb *, uint32_t, uint32_t) {}
}
