// interim: segment signing is not built. No connection finds a key. The
// definitions are weak so that the signing layer replaces them.

#include "netinet/tcp_var.h"

#include "sys/cdefs.h"

__weak void *tcp_getkey(struct tcpcb *, const void *, const void *, uint16_t, uint16_t, int) { return nullptr; }
__weak void *tcp_keyauth_elem(struct tcpcb *, uint8_t *) { return nullptr; }
__weak void tcp_compute_digest(struct mbuf *, void *, struct tcphdr *, int, int, uint8_t *, void *, void *) {}
