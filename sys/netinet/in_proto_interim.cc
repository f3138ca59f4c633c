// interim: TCP's control input and socket options and the IPsec transforms
// are not built. The IPsec protocol-switch entries take a packet and free
// it, the control entries do nothing, and TCP refuses every socket option.
// The definitions are weak so that each transport replaces its own.

#include "netinet/in_proto.h"

#include "sys/cdefs.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"

extern "C" {
__weak void esp4_input(struct mbuf *m, int) { m_freem(m); }
__weak void ah4_input(struct mbuf *m, int) { m_freem(m); }

__weak void tcp_ctlinput(int, struct sockaddr *, void *) {}
__weak void es_ipsec_ctlinput(int, struct sockaddr *, void *) {}
__weak int tcp_ctloutput(struct socket *, struct sockopt *) { return ENOPROTOOPT; }
}
