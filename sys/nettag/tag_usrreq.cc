// The label family's protocol domain. It registers the family with the
// other domains so that tag_init runs at start-up, and offers one raw
// protocol entry whose requests admit only the superuser and offer almost
// nothing: a socket of the family is never created.

#include "nettag/tag_var.h"

#include "net/raw_cb.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/ucred.h"

namespace {

bool superuser(const struct socket *so) { return so->so_cred != nullptr && so->so_cred->cr_uid == 0; }

// The common head of the requests that need the superuser and a control
// block: 0 to go on, else the error.
int check(struct socket *so) {
  if (!superuser(so)) return EACCES;
  return sotorawcb(so) == nullptr ? EINVAL : 0;
}

int tag_usr_abort(struct socket *so) {
  if (int error = check(so)) return error;
  soisdisconnected(so);
  raw_detach(sotorawcb(so));
  return 0;
}
int tag_usr_accept(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }
int tag_usr_attach(struct socket *so, int, struct thread *) { return superuser(so) ? EOPNOTSUPP : EACCES; }
int tag_usr_bind(struct socket *, struct sockaddr *, struct thread *) { return EOPNOTSUPP; }
int tag_usr_connect(struct socket *, struct sockaddr *, struct thread *) { return EOPNOTSUPP; }
int tag_usr_control(struct socket *, u_long, void *, struct ifnet *, struct thread *) { return tag_control(); }
int tag_usr_detach(struct socket *so) {
  if (int error = check(so)) return error;
  raw_detach(sotorawcb(so));
  return 0;
}
int tag_usr_disconnect(struct socket *) { return EOPNOTSUPP; }
int tag_usr_listen(struct socket *, struct thread *) { return EOPNOTSUPP; }
int tag_usr_peeraddr(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }
int tag_usr_rcvd(struct socket *, int) { return EOPNOTSUPP; }
int tag_usr_rcvoob(struct socket *, struct mbuf *, int) { return EOPNOTSUPP; }

// The family takes no messages from sockets: the packet is released.
int tag_ctl_output(struct sockaddr *, struct mbuf *m) {
  m_freem(m);
  return 0;
}

int tag_usr_send(struct socket *so, int, struct mbuf *m, struct sockaddr *addr, struct mbuf *control,
                 struct thread *) {
  if (control != nullptr) m_freem(control);
  int error = check(so);
  if (error == 0 && addr == nullptr) error = EINVAL;
  if (error != 0) {
    m_freem(m);
    return error;
  }
  return tag_ctl_output(addr, m);
}
int tag_usr_sense(struct socket *so, struct stat *) { return check(so); }
int tag_usr_shutdown(struct socket *so) {
  if (int error = check(so)) return error;
  socantsendmore(so);
  return 0;
}
int tag_usr_sockaddr(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }

void tag_ctlinput(int, struct sockaddr *, void *) {}
int tag_ctloutput(struct socket *, struct sockopt *) { panic("tag_ctloutput"); }
void tag_slowtimo() {}

void start_domain() { tag_init(); }

}  // namespace

struct pr_usrreqs tag_usrreqs = {
    .pru_abort = tag_usr_abort,
    .pru_accept = tag_usr_accept,
    .pru_attach = tag_usr_attach,
    .pru_bind = tag_usr_bind,
    .pru_connect = tag_usr_connect,
    .pru_connect2 = pru_connect2_notsupp,
    .pru_control = tag_usr_control,
    .pru_detach = tag_usr_detach,
    .pru_disconnect = tag_usr_disconnect,
    .pru_listen = tag_usr_listen,
    .pru_peeraddr = tag_usr_peeraddr,
    .pru_rcvd = tag_usr_rcvd,
    .pru_rcvoob = tag_usr_rcvoob,
    .pru_send = tag_usr_send,
    .pru_sense = tag_usr_sense,
    .pru_shutdown = tag_usr_shutdown,
    .pru_sockaddr = tag_usr_sockaddr,
    .pru_sosend = sosend,
    .pru_soreceive = soreceive,
    .pru_sopoll = sopoll,
    .pru_sosetlabel = nullptr,
};

struct protosw tagsw[] = {{
    .pr_type = SOCK_RAW,
    .pr_domain = &tagdomain,
    .pr_protocol = 0,
    .pr_flags = PR_ATOMIC | PR_ADDR,
    .pr_input = nullptr,
    .pr_output = nullptr,
    .pr_ctlinput = tag_ctlinput,
    .pr_ctloutput = tag_ctloutput,
    .pr_ousrreq = nullptr,
    .pr_init = nullptr,
    .pr_fasttimo = tag_slowtimo,
    .pr_slowtimo = nullptr,
    .pr_drain = nullptr,
    .pr_usrreqs = &tag_usrreqs,
}};

struct domain tagdomain = {
    .dom_family = AF_TAG_CODE,
    .dom_name = "tag-domain",
    .dom_init = start_domain,
    .dom_externalize = nullptr,
    .dom_dispose = nullptr,
    .dom_protosw = tagsw,
    .dom_protoswNPROTOSW = tagsw + 1,
    .dom_next = nullptr,
    .dom_rtattach = nullptr,
    .dom_rtoffset = 48,
    .dom_maxrtkey = 29,
};
DOMAIN_SET(tag);
