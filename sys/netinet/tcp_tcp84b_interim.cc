// interim: segment signing is not built. No SA is ever found for the
// addresses of a response, so no response is signed; were an SA given, no
// key could be had for it and the segment would not be sent. The
// definitions are weak so that the signing layer replaces them.

#include "netinet/tcp_var.h"

#include "sys/cdefs.h"

__weak struct secasvar *tcp_getkey_subr(int, const char *, const void *, const void *, uint16_t, uint16_t, int) {
  return nullptr;
}
__weak int tcp_signature_len(struct secasvar *, struct keychain_elem **elem) {
  *elem = nullptr;
  return -1;
}
__weak void tcp_signature_put(uint8_t *, struct secasvar *, struct keychain_elem *, struct mbuf *, void *,
                              struct tcphdr *, int, int) {}
