// interim: reassembly and SACK are not built. The reassembly start makes
// only its zone, and no connection holds a scoreboard. The definitions
// are weak so that each layer replaces its own.

#include "netinet/tcp_var.h"

#include "sys/cdefs.h"
#include "sys/mbuf.h"
#include "vm/uma.h"

extern "C" {
__weak int tcp_reass_qsize;
__weak int tcp_do_sack;
}

namespace {
uma_zone_t reass_zone;
}

__weak void tcp_reass_init(void) {
  reass_zone = uma_zcreate("tcpreass", sizeof(struct tseg_qent), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
  uma_zone_set_max(reass_zone, nmbclusters / 16);
}
__weak void tcp_reass_free(struct tseg_qent *q) {
  m_freem(q->tqe_m);
  uma_zfree(reass_zone, q);
  tcp_reass_qsize--;
}
__weak void tcp_free_sackholes(struct tcpcb *) {}
__weak void tcp_clean_sackreport(struct tcpcb *tp) { tp->rcv_numsacks = 0; }
