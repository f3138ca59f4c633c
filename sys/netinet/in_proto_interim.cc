// interim: TCP's requests and control input and the IPsec transforms are
// not built. The IPsec protocol-switch entries take a packet and free it,
// the control entries do nothing, and TCP's user requests refuse every
// socket. The definitions are weak so that each transport replaces its own.

#include "netinet/in_proto.h"

#include "sys/cdefs.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"

namespace {
int refuse_attach(struct socket *, int, struct thread *) { return EPROTONOSUPPORT; }

constexpr struct pr_usrreqs refusing() {
  return {pru_abort_notsupp,      pru_accept_notsupp,  refuse_attach,         pru_bind_notsupp,
          pru_connect_notsupp,    pru_connect2_notsupp, pru_control_notsupp,  pru_detach_notsupp,
          pru_disconnect_notsupp, pru_listen_notsupp,  pru_peeraddr_notsupp,  pru_rcvd_notsupp,
          pru_rcvoob_notsupp,     pru_send_notsupp,    pru_sense_null,        pru_shutdown_notsupp,
          pru_sockaddr_notsupp,   pru_sosend_notsupp,  pru_soreceive_notsupp, pru_sopoll_notsupp,
          pru_sosetlabel_null};
}
}  // namespace

extern "C" {
__weak struct pr_usrreqs tcp_usrreqs = refusing();

__weak void esp4_input(struct mbuf *m, int) { m_freem(m); }
__weak void ah4_input(struct mbuf *m, int) { m_freem(m); }

__weak void tcp_ctlinput(int, struct sockaddr *, void *) {}
__weak void es_ipsec_ctlinput(int, struct sockaddr *, void *) {}
__weak int tcp_ctloutput(struct socket *, struct sockopt *) { return ENOPROTOOPT; }

__weak void tcp_slowtimo(void) {}
}
