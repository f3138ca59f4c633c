// interim: segment signing and the SACK scoreboard are not built. No
// connection finds a key, and the scoreboard holds no hole. The
// definitions are weak so that each layer replaces its own.

#include "netinet/tcp_var.h"

#include "sys/cdefs.h"

__weak void *tcp_getkey(struct tcpcb *, const void *, const void *, uint16_t, uint16_t, int) { return nullptr; }
__weak void *tcp_keyauth_elem(struct tcpcb *, uint8_t *) { return nullptr; }
__weak void tcp_compute_digest(struct mbuf *, void *, struct tcphdr *, int, int, uint8_t *, void *, void *) {}
__weak void tcp_sack_adjust(struct tcpcb *) {}
__weak struct sackhole *tcp_sack_output(struct tcpcb *, int *sack_bytes_rexmt) {
  *sack_bytes_rexmt = 0;
  return nullptr;
}
