// interim: segment signing is not built: no connection holds a key. The
// definitions are weak so that the signing layer replaces them.

#include "netinet/tcp_var.h"

#include "sys/cdefs.h"

__weak void tcp_freekey(struct tcpcb *tp) { tp->sig_sa = nullptr; }
__weak int tcp_keyauth_maclen(const struct tcpcb *) { return 0; }
