// Generic raw sockets. A domain that carries whole messages to daemons
// (key management, for one) allocates a raw control block per socket and
// hands every incoming message to raw_input, which copies it to each
// socket whose family, protocol and addresses match. raw_init also hooks
// the link protocols that serve their own queues into network dispatch.

#include "net/raw_cb.h"

#include "net/netisr.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/stat.h"
#include "sys/systm.h"

list_head<struct rawcb> rawcb_list;
struct mtx rawcb_mtx;

// The link protocols' own software interrupts.
extern "C" {
netisr_t atm_oam_intr, atm_intr, fr_recv_LMI, sppp_softintr, arpintr, lacp_softintr, ethoam_lfm_softintr,
    ethoam_cfm_softintr, mfr_softintr;
}

namespace {

struct link_isr {
  int num;
  netisr_t *handler;
};
constexpr link_isr kLinkIsrs[] = {
    {8, atm_oam_intr},   {10, atm_intr},           {7, fr_recv_LMI},          {6, sppp_softintr},
    {5, arpintr},        {18, lacp_softintr},      {24, ethoam_lfm_softintr}, {25, ethoam_cfm_softintr},
    {16, mfr_softintr},
};

bool same_address(const struct sockaddr *want, const struct sockaddr *have) {
  return have != nullptr && memcmp(want, have, want->sa_len) == 0;
}

// Appends a copy of the packet, or the packet itself, with its source.
void deliver(struct socket *so, struct mbuf *m, const struct sockaddr *src) {
  if (sbappendaddr(&so->so_rcv, src, m, nullptr) == 0) {
    m_freem(m);
    return;
  }
  sorwakeup(so);
}

// ---- requests ----

int raw_uabort(struct socket *so) {
  struct rawcb *rp = sotorawcb(so);
  if (rp == nullptr) return EINVAL;
  soisdisconnected(so);
  raw_disconnect(rp);
  return 0;
}

int raw_uattach(struct socket *so, int proto, struct thread *td) {
  if (sotorawcb(so) == nullptr) return EINVAL;
  if (td != nullptr) {
    int error = suser(td);
    if (error != 0) return error;
  }
  return raw_attach(so, proto);
}

int raw_ubind(struct socket *, struct sockaddr *, struct thread *) { return EINVAL; }
int raw_uconnect(struct socket *, struct sockaddr *, struct thread *) { return EINVAL; }

// A socket that never had a foreign address still leaves the list when it
// closes, so that no block outlives its socket.
int raw_udetach(struct socket *so) {
  struct rawcb *rp = sotorawcb(so);
  if (rp == nullptr) return EINVAL;
  raw_detach(rp);
  return 0;
}

int raw_udisconnect(struct socket *so) {
  struct rawcb *rp = sotorawcb(so);
  if (rp == nullptr) return EINVAL;
  if (rp->rcb_faddr == nullptr) return ENOTCONN;
  raw_disconnect(rp);
  soisdisconnected(so);
  return 0;
}

int raw_upeeraddr(struct socket *so, struct sockaddr **nam) {
  struct rawcb *rp = sotorawcb(so);
  if (rp == nullptr) return EINVAL;
  if (rp->rcb_faddr == nullptr) return ENOTCONN;
  *nam = sodupsockaddr(rp->rcb_faddr, M_WAITOK);
  return 0;
}

int raw_usockaddr(struct socket *so, struct sockaddr **nam) {
  struct rawcb *rp = sotorawcb(so);
  if (rp == nullptr) return EINVAL;
  if (rp->rcb_laddr == nullptr) return EINVAL;
  *nam = sodupsockaddr(rp->rcb_laddr, M_WAITOK);
  return 0;
}

int raw_usense(struct socket *so, struct stat *sb) {
  if (sotorawcb(so) == nullptr) return EINVAL;
  return pru_sense_null(so, sb);
}

int raw_ushutdown(struct socket *so) {
  if (sotorawcb(so) == nullptr) return EINVAL;
  socantsendmore(so);
  return 0;
}

int raw_usend(struct socket *so, int, struct mbuf *m, struct sockaddr *nam, struct mbuf *control, struct thread *) {
  struct rawcb *rp = sotorawcb(so);
  int error = 0;
  if (control != nullptr && control->m_len != 0) error = EOPNOTSUPP;
  else if (rp == nullptr) error = EINVAL;
  else if (nam != nullptr && rp->rcb_faddr != nullptr) error = EISCONN;
  else if (nam == nullptr && rp->rcb_faddr == nullptr) error = ENOTCONN;
  else if (so->so_proto->pr_output == nullptr) error = EOPNOTSUPP;
  if (control != nullptr) m_freem(control);
  if (error != 0) {
    m_freem(m);
    return error;
  }
  // An address given with the send is the foreign address of this send only.
  if (nam != nullptr) rp->rcb_faddr = nam;
  error = so->so_proto->pr_output(m, so);
  if (nam != nullptr) rp->rcb_faddr = nullptr;
  return error;
}

int raw_uaccept(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }
int raw_ucontrol(struct socket *, u_long, void *, struct ifnet *, struct thread *) { return EOPNOTSUPP; }
int raw_ulisten(struct socket *, struct thread *) { return EOPNOTSUPP; }
int raw_urcvd(struct socket *, int) { return EOPNOTSUPP; }
int raw_urcvoob(struct socket *, struct mbuf *, int) { return EOPNOTSUPP; }
void raw_usetlabel(struct socket *) {}

}  // namespace

struct pr_usrreqs raw_usrreqs = {
    .pru_abort = raw_uabort,
    .pru_accept = raw_uaccept,
    .pru_attach = raw_uattach,
    .pru_bind = raw_ubind,
    .pru_connect = raw_uconnect,
    .pru_connect2 = pru_connect2_notsupp,
    .pru_control = raw_ucontrol,
    .pru_detach = raw_udetach,
    .pru_disconnect = raw_udisconnect,
    .pru_listen = raw_ulisten,
    .pru_peeraddr = raw_upeeraddr,
    .pru_rcvd = raw_urcvd,
    .pru_rcvoob = raw_urcvoob,
    .pru_send = raw_usend,
    .pru_sense = raw_usense,
    .pru_shutdown = raw_ushutdown,
    .pru_sockaddr = raw_usockaddr,
    .pru_sosend = sosend,
    .pru_soreceive = soreceive,
    .pru_sopoll = sopoll,
    .pru_sosetlabel = raw_usetlabel,
};

void raw_init(void) {
  if (!mtx_initialized(&rawcb_mtx)) mtx_init(&rawcb_mtx, "rawcb", nullptr, MTX_DEF);
  rawcb_list_t::of(rawcb_list).init();
  for (const link_isr &r : kLinkIsrs) netisr_register(r.num, r.handler, nullptr, 0);
}

void raw_ctlinput(int, struct sockaddr *, void *) {}

int raw_attach(struct socket *so, int proto) {
  struct rawcb *rp = sotorawcb(so);
  if (rp == nullptr) return ENOBUFS;
  int error = soreserve(so, RAWSNDQ, RAWRCVQ);
  if (error != 0) return error;
  rp->rcb_socket = so;
  const struct domain *dom = so->so_proto != nullptr ? so->so_proto->pr_domain : nullptr;
  rp->rcb_proto.sp_family = static_cast<uint16_t>(dom != nullptr ? dom->dom_family : 0);
  rp->rcb_proto.sp_protocol = static_cast<uint16_t>(proto);
  mtx_guard g(&rawcb_mtx);
  rawcb_list_t::of(rawcb_list).insert_head(rp);
  return 0;
}

void raw_detach(struct rawcb *rp) {
  struct socket *so = rp->rcb_socket;
  so_pcb_release(so);
  {
    mtx_guard g(&rawcb_mtx);
    rawcb_list_t::remove(rp);
  }
  free(rp, M_PCB);
}

void raw_disconnect(struct rawcb *rp) {
  if (rp->rcb_socket->so_state & SS_NOFDREF) raw_detach(rp);
}

void raw_input(struct mbuf *m, const struct sockproto *proto, const struct sockaddr *src,
               const struct sockaddr *dst) {
  struct socket *last = nullptr;
  mtx_guard g(&rawcb_mtx);
  for (struct rawcb *rp : iterate(rawcb_list_t::of(rawcb_list))) {
    if (rp->rcb_proto.sp_family != proto->sp_family) continue;
    if (rp->rcb_proto.sp_protocol != 0 && rp->rcb_proto.sp_protocol != proto->sp_protocol) continue;
    if (rp->rcb_laddr != nullptr && !same_address(rp->rcb_laddr, dst)) continue;
    if (rp->rcb_faddr != nullptr && !same_address(rp->rcb_faddr, src)) continue;
    if (last != nullptr) {
      struct mbuf *n = m_copym(m, 0, M_COPYALL, M_NOWAIT);
      if (n != nullptr) deliver(last, n, src);
    }
    last = rp->rcb_socket;
  }
  if (last != nullptr) deliver(last, m, src);
  else m_freem(m);
}
