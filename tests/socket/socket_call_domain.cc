// The test domain of the socket calls' fixtures (socket_call_domain.h).
#include "socket_call_domain.h"

#include <cstddef>

#include "kernel_names.h"
#include "mbuf_zones.h"
#include "sys/domain.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/resourcevar.h"
#include "sys/ucred.h"
#include "sys/errno.h"  // the kernel's numbers, whatever the headers above brought

extern "C" {
extern int maxsockets;
extern struct mtx dom_mtx, accept_filter_mtx;
void domaininit(void *);
void net_add_domain(void *);
}

namespace scall {

domain_state &ds() {
  static domain_state s;
  return s;
}

namespace {

// Per-socket state that t_attach hangs on so_pcb. peer holds no reference; name is an M_SONAME
// copy that t_detach frees.
struct pcb {
  struct socket *peer;
  struct sockaddr *name;  // as bound
};
pcb *pcb_of(struct socket *so) { return static_cast<pcb *>(so->so_pcb); }
// The low three bits of the first data byte pick one of the eight slots, so bytes 1 and 9 share
// slot 1. An address of two bytes or less has no data byte and gets slot 0.
int index_of(const struct sockaddr *sa) { return sa->sa_len > 2 ? static_cast<uint8_t>(sa->sa_data[0]) & 7 : 0; }

struct sockaddr *name_of(struct socket *so) {
  return so != nullptr && pcb_of(so) != nullptr ? pcb_of(so)->name : nullptr;
}
struct sockaddr *dup_or_null(struct sockaddr *sa) { return sa != nullptr ? sodupsockaddr(sa, M_WAITOK) : nullptr; }

// A failed reserve returns before the pcb is allocated, leaving nothing to undo here. M_ZERO
// starts peer and name as null.
int t_attach(struct socket *so, int, struct thread *) {
  int error = soreserve(so, ds().reserve, ds().reserve);
  if (error != 0) return error;
  so->so_pcb = kern_malloc(sizeof(pcb), M_PCB, M_WAITOK | M_ZERO);
  return 0;
}

// Clears the back link only if it points here, since a datagram connect links one way: with A
// connected to B and B to C, detaching A must leave B's link to C alone.
void unlink_peer(struct socket *so) {
  pcb *p = pcb_of(so);
  if (p->peer != nullptr && pcb_of(p->peer) != nullptr && pcb_of(p->peer)->peer == so) pcb_of(p->peer)->peer = nullptr;
  p->peer = nullptr;
}

int t_detach(struct socket *so) {
  pcb *p = pcb_of(so);
  if (p == nullptr) return 0;
  unlink_peer(so);
  // Both tables hold plain pointers, so the slots are emptied before the socket goes; the index
  // can then be bound again.
  for (auto &b : ds().bound)
    if (b == so) b = nullptr;
  for (auto &l : ds().listeners)
    if (l == so) l = nullptr;
  if (p->name != nullptr) kern_free(p->name, M_SONAME);
  so->so_pcb = nullptr;
  kern_free(p, M_PCB);
  return 0;
}

int t_abort(struct socket *so) {
  soisdisconnected(so);
  t_detach(so);
  // sotryfree expects both locks held, taken accept before socket, and releases them itself.
  ACCEPT_LOCK();
  SOCK_LOCK(so);
  sotryfree(so);
  return 0;
}

int t_bind(struct socket *so, struct sockaddr *nam, struct thread *) {
  // A name shorter than its own length and family bytes names nothing (and
  // a copy of it could not be read back).
  if (nam->sa_len < offsetof(struct sockaddr, sa_data)) return EINVAL;
  const auto *b = reinterpret_cast<const uint8_t *>(nam);
  // Recorded ahead of the checks below, so a bind they refuse shows up here as well.
  ds().last_bind.assign(b, b + nam->sa_len);
  int i = index_of(nam);
  // A socket is bound once: a second name would take a slot and a copy
  // that nothing releases.
  if (pcb_of(so)->name != nullptr) return EINVAL;
  if (ds().bound[i] != nullptr) return EADDRINUSE;
  ds().bound[i] = so;
  pcb_of(so)->name = sodupsockaddr(nam, M_WAITOK);
  return 0;
}

int t_listen(struct socket *so, struct thread *) {
  // One hold of the lock spans the check and the change to listening, so the state cannot change
  // in between.
  SOCK_LOCK(so);
  int error = solisten_proto_check(so);
  if (error == 0) solisten_proto(so);
  SOCK_UNLOCK(so);
  // An unbound listener gets no slot, so t_connect cannot reach it.
  if (error == 0 && name_of(so) != nullptr) ds().listeners[index_of(name_of(so))] = so;
  return error;
}

void link_pair(struct socket *a, struct socket *b) {
  pcb_of(a)->peer = b;
  pcb_of(b)->peer = a;
}

int t_connect(struct socket *so, struct sockaddr *nam, struct thread *) {
  const int i = index_of(nam);
  if (so->so_type == SOCK_DGRAM) {
    if (ds().bound[i] == nullptr) return ECONNREFUSED;
    pcb_of(so)->peer = ds().bound[i];
    soisconnected(so);
    return 0;
  }
  // Tested before the listener lookup, so a held connect returns 0 even for an index nobody
  // listens on.
  if (ds().hold_connect) {
    soisconnecting(so);
    return 0;
  }
  struct socket *head = ds().listeners[i];
  if (head == nullptr) return ECONNREFUSED;
  // Status 0 queues so2 on the head as incomplete; soisconnected(so2) below moves it to the
  // completed queue, where accept finds it. An overfull queue gives null.
  struct socket *so2 = sonewconn(head, 0);
  if (so2 == nullptr) return ECONNREFUSED;
  // Linked before either side is marked connected, so an accept woken by that can find the
  // client's name through peer.
  link_pair(so, so2);
  soisconnected(so);
  soisconnected(so2);
  return 0;
}

int t_connect2(struct socket *a, struct socket *b) {
  link_pair(a, b);
  soisconnected(a);
  soisconnected(b);
  return 0;
}

int t_disconnect(struct socket *so) {
  unlink_peer(so);
  soisdisconnected(so);
  return 0;
}

int t_shutdown(struct socket *so) {
  socantsendmore(so);
  if (pcb_of(so)->peer != nullptr) socantrcvmore(pcb_of(so)->peer);
  return 0;
}

// so is the accepted side, so its peer is the client. A client that is unbound or already unlinked
// gives a null name.
int t_accept(struct socket *so, struct sockaddr **nam) {
  *nam = dup_or_null(name_of(pcb_of(so)->peer));
  return 0;
}
int t_sockaddr(struct socket *so, struct sockaddr **nam) {
  *nam = dup_or_null(name_of(so));
  return 0;
}
int t_peeraddr(struct socket *so, struct sockaddr **nam) {
  *nam = dup_or_null(name_of(pcb_of(so)->peer));
  return 0;
}
// What the peer has not read yet stays in the sender's buffer, so a
// sender waits for its reader.
int t_rcvd(struct socket *so, int) {
  struct socket *peer = pcb_of(so)->peer;
  if (peer == nullptr) return 0;
  SOCKBUF_LOCK(&peer->so_snd);
  // The sender's buffer mirrors what is unread here: with 100 bytes in so_snd and 40 left in
  // so_rcv, 60 were read and are dropped.
  sbdrop_locked(&peer->so_snd, static_cast<int>(peer->so_snd.sb_cc - so->so_rcv.sb_cc));
  // The wakeup also releases the buffer lock, so no unlock follows.
  sowwakeup_locked(peer);
  return 0;
}

// The protocol's own form of the data it was handed.
struct mbuf *as_data(struct mbuf *m) {
  for (struct mbuf *n = m; n != nullptr; n = n->m_next) n->m_type = MT_DATA;
  return m;
}

int stream_send(struct socket *so, int, struct mbuf *m, struct sockaddr *, struct mbuf *control, struct thread *) {
  m_freem(control);
  struct socket *peer = pcb_of(so)->peer;
  if (peer == nullptr) {
    m_freem(m);
    return ENOTCONN;
  }
  as_data(m);
  // Copied first, because sbappendstream gives m to the send buffer, which may merge and free its
  // mbufs. Sending 10 bytes adds 10 to both so_snd and the peer's so_rcv.
  struct mbuf *copy = m_copym(m, 0, M_COPYALL, M_WAITOK);
  sbappendstream(&so->so_snd, m);
  SOCKBUF_LOCK(&peer->so_rcv);
  sbappendstream_locked(&peer->so_rcv, copy);
  sorwakeup_locked(peer);
  return 0;
}

int dgram_send(struct socket *so, int, struct mbuf *m, struct sockaddr *nam, struct mbuf *control,
               struct thread *) {
  struct socket *to = nam != nullptr ? ds().bound[index_of(nam)] : pcb_of(so)->peer;
  // Source address for unbound senders, as a PR_ADDR record has to begin with one.
  static struct sockaddr anon = {4, kFamily, {0}};
  struct sockaddr *src = name_of(so) != nullptr ? name_of(so) : &anon;
  if (to != nullptr) {
    SOCKBUF_LOCK(&to->so_rcv);
    // Only a successful append takes over m and control. When it fails they are still ours, and so
    // is the lock, so all three are released below.
    if (sbappendaddr_locked(&to->so_rcv, src, as_data(m), control)) {
      sorwakeup_locked(to);
      return 0;
    }
    SOCKBUF_UNLOCK(&to->so_rcv);
  }
  m_freem(m);
  m_freem(control);
  return to == nullptr ? ECONNREFUSED : ENOBUFS;
}

int t_control(struct socket *, u_long, void *, struct ifnet *, struct thread *) { return EOPNOTSUPP; }

struct pr_usrreqs stream_usrreqs = {
    .pru_abort = t_abort, .pru_accept = t_accept, .pru_attach = t_attach, .pru_bind = t_bind,
    .pru_connect = t_connect, .pru_connect2 = t_connect2, .pru_control = t_control, .pru_detach = t_detach,
    .pru_disconnect = t_disconnect, .pru_listen = t_listen, .pru_peeraddr = t_peeraddr, .pru_rcvd = t_rcvd,
    .pru_send = stream_send, .pru_shutdown = t_shutdown, .pru_sockaddr = t_sockaddr,
};
struct pr_usrreqs dgram_usrreqs = {
    .pru_abort = t_abort, .pru_attach = t_attach, .pru_bind = t_bind, .pru_connect = t_connect,
    .pru_connect2 = t_connect2, .pru_control = t_control, .pru_detach = t_detach, .pru_disconnect = t_disconnect,
    .pru_peeraddr = t_peeraddr, .pru_send = dgram_send, .pru_shutdown = t_shutdown, .pru_sockaddr = t_sockaddr,
};

struct domain calldomain;
// PR_WANTRCVD makes the receive path call t_rcvd; without it the stream sender's buffer would not
// drain. PR_ATOMIC keeps each datagram send one record.
struct protosw callsw[] = {
    {.pr_type = SOCK_STREAM, .pr_domain = &calldomain, .pr_protocol = kStream,
     .pr_flags = PR_CONNREQUIRED | PR_WANTRCVD, .pr_usrreqs = &stream_usrreqs},
    {.pr_type = SOCK_DGRAM, .pr_domain = &calldomain, .pr_protocol = kDgram,
     .pr_flags = PR_ATOMIC | PR_ADDR | PR_RIGHTS, .pr_usrreqs = &dgram_usrreqs},
};

struct mtx uid_mtx;
struct uidinfo uid;
struct ucred *cred;  // made by crget; the fixture's reference is never dropped

void start_once() {
  static bool started;
  if (started) return;
  started = true;
  mbuf_zones_start();
  // A fixture that ran the lock start-up records made these already.
  if (!mtx_initialized(&dom_mtx)) mtx_init(&dom_mtx, "domain list", nullptr, MTX_DEF);
  if (!mtx_initialized(&so_global_mtx)) mtx_init(&so_global_mtx, "so_glabel", nullptr, MTX_DEF);
  if (!mtx_initialized(&accept_mtx)) mtx_init(&accept_mtx, "accept", nullptr, MTX_DEF);
  if (!mtx_initialized(&accept_filter_mtx)) mtx_init(&accept_filter_mtx, "accept_filter_mtx", nullptr, MTX_DEF);
  mtx_init(&uid_mtx, "uid", nullptr, MTX_DEF);
  uid.ui_uid = 1001;
  uid.ui_ref = 1;
  uid.ui_mtxp = &uid_mtx;
  cred = crget();
  cred->cr_uid = 1001;
  cred->cr_ngroups = 1;
  cred->cr_groups[0] = 20;
  cred->cr_uidinfo = &uid;
  // Has to be set before domaininit, since the socket zone takes its cap from it.
  maxsockets = 64;
  calldomain.dom_family = kFamily;
  calldomain.dom_name = "sockcall";
  calldomain.dom_protosw = callsw;
  calldomain.dom_protoswNPROTOSW = callsw + sizeof(callsw) / sizeof(callsw[0]);
  domaininit(nullptr);
  net_add_domain(&calldomain);
}

}  // namespace

void start_sockets() { start_once(); }

// Takes at most eight words; those not given are zero. td_retval[0] is cleared first, so a call
// that sets no result returns 0 and not the previous call's value.
int call_words(struct thread *td, int (*fn)(struct thread *, const uint32_t *), std::initializer_list<uint32_t> args) {
  uint32_t a[8] = {};
  int i = 0;
  for (uint32_t v : args) a[i++] = v;
  td->td_retval[0] = 0;
  int error = fn(td, a);
  return error != 0 ? -error : td->td_retval[0];
}
struct ucred *sock_cred() { return cred; }

}  // namespace scall
