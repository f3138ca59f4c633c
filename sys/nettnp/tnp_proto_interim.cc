// interim: the TNP sockets, datagrams, RDP and TTP are not built yet. Their
// user requests refuse every socket, their input routines drop what the
// network layer hands them, and the control blocks hold no address.

#include "nettnp/tnp.h"

#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"

namespace {
int attach_refused(struct socket *, int, struct thread *) { return EPROTONOSUPPORT; }

struct pr_usrreqs refusing() {
  struct pr_usrreqs u = nousrreqs;
  u.pru_attach = attach_refused;
  return u;
}
}  // namespace

struct pr_usrreqs tnp_usrreqs = refusing();
struct pr_usrreqs rdp_usrreqs = refusing();
struct pr_usrreqs ttp_usrreqs = refusing();

extern "C" {
int rdp_ctloutput(struct socket *, struct sockopt *) { return ENOPROTOOPT; }
void rdp_init(void) {}
void rdp_fasttimo(void) {}
void rdp_slowtimo(void) {}
void tnp_tcblist_init(void) {}
uint32_t tcb_local_addr(const struct tcb *) { return 0; }
void tnp_rdp_input(struct mbuf *m) { m_freem(m); }
void tnp_udp_input(struct mbuf *m) { m_freem(m); }
void tnp_rawinput(struct mbuf *m, uint32_t, int) { m_freem(m); }
void if_pfe_ttp_input(struct mbuf *m) { m_freem(m); }
int ttp_appendrcvbuf(struct mbuf *) { return EHOSTUNREACH; }
}
