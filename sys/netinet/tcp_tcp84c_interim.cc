// interim: the SACK scoreboard is not built: it holds no hole. The
// definitions are weak so that each layer replaces its own.

#include "netinet/tcp_var.h"

#include "sys/cdefs.h"

__weak void tcp_sack_adjust(struct tcpcb *) {}
__weak struct sackhole *tcp_sack_output(struct tcpcb *, int *sack_bytes_rexmt) {
  *sack_bytes_rexmt = 0;
  return nullptr;
}
