// interim: segment signing is not built. No signing key is ever found, so
// a segment is accepted exactly when it carries no signature option. The
// definitions are weak so that the signing layer replaces them.

#include "netinet/tcp_var.h"

#include "sys/cdefs.h"

extern "C" {
__weak int tcp_auth_ok(struct mbuf *, void *, struct tcphdr *, struct tcpopt *to, int, int, uint32_t, uint32_t,
                       void *sa) {
  return sa == nullptr && !(to->to_flags & (TOF_SIGNATURE | TOF_AUTH));
}
__weak uint32_t tcp_sa_sigflags(const void *) { return TCB_MD5SIG; }
}
