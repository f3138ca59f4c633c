// The control blocks of TNP sockets: one per socket on tcblist, newest
// first; binding, connecting and ephemeral ports; the user requests of raw
// and datagram sockets; and delivery to raw sockets.

#include "nettnp/tnp_usrreq.h"

#include "nettnp/rdp.h"
#include "nettnp/tnp.h"
#include "nettnp/ttp.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/param.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_TCB, "tcb", "TNP control blocks");

list_head<struct tcb> tcblist;
int tnp_port_ephemeral_last = TNP_PORT_EPHEMERAL_LO;
unsigned long tcb_sendspace = 65536;
unsigned long tcb_recvspace = 65536;

SYSCTL_DECL(_net_tnp);
SYSCTL_ULONG(_net_tnp, OID_AUTO, sendspace, CTLFLAG_RW, &tcb_sendspace, 0, "Maximum outgoing TNP datagram size");
SYSCTL_ULONG(_net_tnp, OID_AUTO, recvspace, CTLFLAG_RW, &tcb_recvspace, 0, "Maximum incoming TNP datagram size");

namespace {

tcb_list &tcbs() { return tcb_list::of(tcblist); }

// The protocol class of a control block, by its socket's type; a block of
// any other type is a broken list.
bool tcb_in_class(struct tcb *tp, int proto, const char *who) {
  struct socket *so = tp->tcb_socket;
  switch (so->so_type) {
    case SOCK_RAW:
      return tp->tcb_proto == proto;
    case SOCK_DGRAM:
      return proto == TNP_PROTO_UDP;
    case SOCK_SEQPACKET:
      return proto == TNP_PROTO_RDP;
    default:
      panic("%s: tcb %p so %p type 0x%x\n", who, tp, so, so->so_type);
  }
}

struct sockaddr_tnp tnp_sockaddr(uint32_t addr, uint16_t port_net) {
  return sockaddr_tnp{sizeof(struct sockaddr_tnp), AF_TNP, port_net, addr};
}

bool tcb_is_raw(const struct tcb *tp) { return tp->tcb_socket->so_type == SOCK_RAW; }

}  // namespace

void tnp_tcblist_init(void) { tcbs().init(); }

uint32_t tcb_local_addr(const struct tcb *tp) { return tp->tcb_laddr.stnp_addr; }

struct mbuf *tnp_m_prepend(struct mbuf *m, int len) { return m_prepend_room(m, len, M_NOWAIT); }

// ---- control blocks ---------------------------------------------------------

int tcb_attach(struct socket *so, int proto) {
  if (so->so_snd.sb_hiwat == 0 || so->so_rcv.sb_hiwat == 0) {
    int error = soreserve(so, tcb_sendspace, tcb_recvspace);
    if (error != 0) return error;
  }
  auto *tp = static_cast<struct tcb *>(malloc(sizeof(struct tcb), M_TCB, M_NOWAIT | M_ZERO));
  if (tp == nullptr) return ENOBUFS;
  tp->tcb_socket = so;
  switch (so->so_type) {
    case SOCK_STREAM:
    case SOCK_SEQPACKET: {
      if (proto != TNP_PROTO_RDP) panic("tcb_attach() socket type/proto mismatch");
      struct rdp_conn *rc = rdp_conn_alloc();
      if (rc == nullptr) {
        free(tp, M_TCB);
        return ENOBUFS;
      }
      rdp_conn_init(rc, tp);
      tp->tcb_ppcb = rc;
      tp->tcb_proto = TNP_PROTO_RDP;
      break;
    }
    case SOCK_DGRAM:
      tp->tcb_proto = TNP_PROTO_UDP;
      break;
    case SOCK_RAW:
      tp->tcb_proto = static_cast<uint8_t>(proto);
      break;
    default:
      free(tp, M_TCB);
      return EINVAL;
  }
  tcbs().insert_head(tp);
  so->so_pcb = tp;
  return 0;
}

void tcb_detach(struct tcb *tp) {
  struct socket *so = tp->tcb_socket;
  const int type = so->so_type;
  so_pcb_release(so);
  tcb_list::remove(tp);
  if (tp->tcb_proto == TNP_PROTO_RDP && tp->tcb_ppcb != nullptr) rdp_conn_set_state(tp->tcb_ppcb, RDP_STATE_CLOSED);
  if (type == SOCK_STREAM || type == SOCK_SEQPACKET) {
    if (tp->tcb_ppcb == nullptr)
      printf("tcb_detach null ppcb\n");
    else
      rdp_conn_free(tp->tcb_ppcb);
  }
  free(tp, M_TCB);
}

uint16_t tnp_alloc_port(int proto) {
  for (int pass = 0; pass < 2; pass++) {
    for (int port = tnp_port_ephemeral_last; port < TNP_PORT_EPHEMERAL_HI; port++) {
      if (tnp_tcblookup(htons(static_cast<uint16_t>(port)), 0, 0, proto, 1) == nullptr) {
        tnp_port_ephemeral_last = port + 1;
        return static_cast<uint16_t>(port);
      }
    }
    tnp_port_ephemeral_last = TNP_PORT_EPHEMERAL_LO;
  }
  // Every port of the class is taken: port 0, which callers refuse.
  return 0;
}

// An allocated port in network order, or 0 when the class has none left.
static uint16_t tcb_new_port(struct tcb *tp) { return htons(tnp_alloc_port(tp->tcb_proto)); }

int tcb_bind(struct tcb *tp, const struct sockaddr_tnp *addr) {
  if (addr == nullptr) {
    uint16_t port = tcb_new_port(tp);
    if (port == 0) return EADDRNOTAVAIL;
    tp->tcb_laddr = tnp_sockaddr(0, port);
    return 0;
  }
  tp->tcb_laddr = *addr;
  const uint32_t a = addr->stnp_addr;
  if (a != 0 && !tnp_addr_is_local(a) && a != tnp_addr_chassis_server && a != TNP_ADDR_BROADCAST) {
    tp->tcb_laddr = sockaddr_tnp{};
    return EADDRNOTAVAIL;
  }
  if (addr->stnp_port == 0) {
    uint16_t port = tcb_new_port(tp);
    if (port == 0) {
      tp->tcb_laddr = sockaddr_tnp{};
      return EADDRNOTAVAIL;
    }
    tp->tcb_laddr.stnp_port = port;
  } else if (!(tp->tcb_socket->so_options & SO_REUSEPORT) &&
             tnp_tcblookforport(tp, addr->stnp_port, tp->tcb_proto) != nullptr) {
    tp->tcb_laddr = sockaddr_tnp{};
    return EADDRNOTAVAIL;
  }
  return 0;
}

int tcb_connect(struct tcb *tp, const struct sockaddr_tnp *addr) {
  if (!tcb_is_raw(tp) && tp->tcb_laddr.stnp_port == 0) {
    tp->tcb_laddr.stnp_len = sizeof(struct sockaddr_tnp);
    tp->tcb_laddr.stnp_family = AF_TNP;
    tp->tcb_laddr.stnp_port = tcb_new_port(tp);
  }
  tp->tcb_faddr = *addr;
  soisconnected(tp->tcb_socket);
  return 0;
}

int tcb_disconnect(struct tcb *tp) {
  if (tp->tcb_faddr.stnp_addr == 0) return ENOTCONN;
  tp->tcb_faddr.stnp_addr = 0;
  tp->tcb_faddr.stnp_port = 0;
  return 0;
}

struct sockaddr *tcb_getaddr(const struct sockaddr_tnp *addr) {
  struct sockaddr_tnp sa = tnp_sockaddr(addr->stnp_addr, addr->stnp_port);
  return sodupsockaddr(reinterpret_cast<const struct sockaddr *>(&sa), M_NOWAIT);
}

int tcb_output(struct tcb *tp, struct mbuf *m) {
  switch (tp->tcb_socket->so_type) {
    case SOCK_DGRAM:
      return tnp_udp_output(m, tp);
    case SOCK_RAW:
      return tnp_output_internal(m, tp->tcb_faddr.stnp_addr, 0, tp->tcb_proto, nullptr, tp, 0);
    case SOCK_SEQPACKET:
      m_freem(m);
      return EINVAL;
    default:
      panic("tcb_output()");
  }
}

int tcb_register_destructor(struct socket *so, void (*fn)(int state), int arg) {
  // Only a TNP socket's protocol block is a tcb.
  if (so == nullptr || so->so_proto == nullptr || so->so_proto->pr_domain == nullptr ||
      so->so_proto->pr_domain->dom_family != AF_TNP)
    return EINVAL;
  struct tcb *tp = sotcb(so);
  if (tp == nullptr || !(tp->tcb_flags & TCB_REPLICATION)) return EINVAL;
  tp->tcb_destructor = fn;
  tp->tcb_destructor_arg = arg;
  return 0;
}

// ---- lookups ----------------------------------------------------------------

struct tcb *tnp_tcblookup(uint16_t lport, uint32_t faddr, uint16_t fport, int proto, int wildcard) {
  for (struct tcb *tp = tcbs().first(); tp != nullptr; tp = tcb_list::next(tp))
    if (tcb_in_class(tp, proto, "tnp_tcblookup") && tp->tcb_faddr.stnp_addr == faddr &&
        tp->tcb_faddr.stnp_port == fport && tp->tcb_laddr.stnp_port == lport)
      return tp;
  if (!wildcard) return nullptr;
  for (struct tcb *tp = tcbs().first(); tp != nullptr; tp = tcb_list::next(tp))
    if (tcb_in_class(tp, proto, "tnp_tcblookup") && tp->tcb_faddr.stnp_addr == 0 && tp->tcb_faddr.stnp_port == 0 &&
        tp->tcb_laddr.stnp_port == lport)
      return tp;
  return nullptr;
}

struct tcb *tnp_tcblookforport(const struct tcb *self, uint16_t port, int proto) {
  for (struct tcb *tp = tcbs().first(); tp != nullptr; tp = tcb_list::next(tp)) {
    if (tp == self || !tcb_in_class(tp, proto, "tnp_tcblookforport")) continue;
    if (tp->tcb_laddr.stnp_port == port) return tp;
    if (tnp_addr_is_local(tp->tcb_faddr.stnp_addr) && tp->tcb_faddr.stnp_port == port) return tp;
  }
  return nullptr;
}

void tnp_rawinput(struct mbuf *m, uint32_t src, int proto) {
  struct tcb *tp = tnp_tcblookup(0, src, 0, proto, 1);
  if (tp == nullptr) {
    m_freem(m);
    return;
  }
  struct socket *so = tp->tcb_socket;
  struct sockaddr_tnp from = tnp_sockaddr(src, 0);
  if (sbappendaddr(&so->so_rcv, reinterpret_cast<const struct sockaddr *>(&from), m, nullptr) == 0) {
    m_freem(m);
    return;
  }
  sorwakeup(so);
}

// ---- user requests of raw and datagram sockets --------------------------------

namespace {

int tnp_usr_abort(struct socket *so) {
  struct tcb *tp = sotcb(so);
  if (tp == nullptr) return EINVAL;
  tcb_detach(tp);
  soisdisconnected(so);
  return 0;
}

int tnp_usr_accept(struct socket *so, struct sockaddr **nam) {
  struct tcb *tp = sotcb(so);
  if (tp == nullptr) return EINVAL;
  *nam = tcb_getaddr(&tp->tcb_faddr);
  return 0;
}

int tnp_usr_attach(struct socket *so, int proto, struct thread *td) {
  if (so->so_type == SOCK_RAW && td != nullptr) {
    int error = suser(td);
    if (error != 0) return error;
  }
  return tcb_attach(so, proto);
}

const struct sockaddr_tnp *as_tnp(const struct sockaddr *nam) {
  return reinterpret_cast<const struct sockaddr_tnp *>(nam);
}

// A user's address must be a whole TNP socket address.
bool tnp_addr_ok(const struct sockaddr *nam) {
  return nam != nullptr && nam->sa_len >= sizeof(struct sockaddr_tnp) && nam->sa_family == AF_TNP;
}

int tnp_usr_bind(struct socket *so, struct sockaddr *nam, struct thread *) {
  struct tcb *tp = sotcb(so);
  if (tp == nullptr || tcb_is_raw(tp)) return EINVAL;
  if (nam != nullptr && !tnp_addr_ok(nam)) return EINVAL;
  return tcb_bind(tp, nam != nullptr ? as_tnp(nam) : nullptr);
}

int tnp_usr_connect(struct socket *so, struct sockaddr *nam, struct thread *) {
  struct tcb *tp = sotcb(so);
  if (tp == nullptr || tcb_is_raw(tp) || !tnp_addr_ok(nam)) return EINVAL;
  return tcb_connect(tp, as_tnp(nam));
}

int tnp_usr_control(struct socket *, u_long, void *, struct ifnet *, struct thread *) { return EOPNOTSUPP; }

int tnp_usr_detach(struct socket *so) {
  struct tcb *tp = sotcb(so);
  if (tp == nullptr) return EINVAL;
  tcb_detach(tp);
  return 0;
}

int tnp_usr_disconnect(struct socket *so) {
  struct tcb *tp = sotcb(so);
  if (tp == nullptr || tcb_is_raw(tp)) return EINVAL;
  int error = tcb_disconnect(tp);
  soisdisconnected(so);
  return error;
}

int tnp_usr_listen(struct socket *, struct thread *) { return EOPNOTSUPP; }

int tnp_usr_peeraddr(struct socket *so, struct sockaddr **nam) {
  struct tcb *tp = sotcb(so);
  if (tp == nullptr) return EINVAL;
  if (tp->tcb_faddr.stnp_addr == 0) return ENOTCONN;
  *nam = tcb_getaddr(&tp->tcb_faddr);
  return 0;
}

int tnp_usr_rcvd(struct socket *, int) { return EOPNOTSUPP; }
int tnp_usr_rcvoob(struct socket *, struct mbuf *, int) { return EOPNOTSUPP; }

int tnp_usr_send(struct socket *so, int, struct mbuf *m, struct sockaddr *nam, struct mbuf *control,
                 struct thread *) {
  struct tcb *tp = sotcb(so);
  int error = 0;
  if (tp == nullptr) {
    error = EINVAL;
  } else if (nam != nullptr && !tnp_addr_ok(nam)) {
    error = EINVAL;
  } else if (nam != nullptr && tp->tcb_proto == TNP_PROTO_TTP && tcb_is_raw(tp)) {
    if (control != nullptr) m_freem(control);
    return tnp_output_internal(m, as_tnp(nam)->stnp_addr, 0, TNP_PROTO_TTP, nullptr, tp, 0);
  } else if (nam != nullptr) {
    if (tp->tcb_faddr.stnp_addr != 0)
      error = EISCONN;
    else
      tcb_connect(tp, as_tnp(nam));
  } else if (tp->tcb_faddr.stnp_addr == 0) {
    error = ENOTCONN;
  }
  if (error == 0) {
    error = tcb_output(tp, m);
    m = nullptr;  // taken by the output in every case
    if (nam != nullptr) (void)tcb_disconnect(tp);
  }
  if (control != nullptr) m_freem(control);
  if (error != 0 && m != nullptr) m_freem(m);
  return error;
}

int tnp_usr_sense(struct socket *so, struct stat *) { return sotcb(so) == nullptr ? EINVAL : 0; }

int tnp_usr_shutdown(struct socket *so) {
  if (sotcb(so) == nullptr) return EINVAL;
  socantsendmore(so);
  return 0;
}

int tnp_usr_sockaddr(struct socket *so, struct sockaddr **nam) {
  struct tcb *tp = sotcb(so);
  // A bound block without address has only its port: that is still a name.
  if (tp == nullptr || (tp->tcb_laddr.stnp_addr == 0 && tp->tcb_laddr.stnp_port == 0)) return EINVAL;
  *nam = tcb_getaddr(&tp->tcb_laddr);
  return 0;
}

}  // namespace

// The requests of TNP sockets, with the attach and detach of their kind;
// built by the compiler, since the kernel image runs no constructors.
constexpr struct pr_usrreqs tnp_requests(int (*attach)(struct socket *, int, struct thread *),
                                         int (*detach)(struct socket *)) {
  return {
      .pru_abort = tnp_usr_abort,
      .pru_accept = tnp_usr_accept,
      .pru_attach = attach,
      .pru_bind = tnp_usr_bind,
      .pru_connect = tnp_usr_connect,
      .pru_connect2 = pru_connect2_notsupp,
      .pru_control = tnp_usr_control,
      .pru_detach = detach,
      .pru_disconnect = tnp_usr_disconnect,
      .pru_listen = tnp_usr_listen,
      .pru_peeraddr = tnp_usr_peeraddr,
      .pru_rcvd = tnp_usr_rcvd,
      .pru_rcvoob = tnp_usr_rcvoob,
      .pru_send = tnp_usr_send,
      .pru_sense = tnp_usr_sense,
      .pru_shutdown = tnp_usr_shutdown,
      .pru_sockaddr = tnp_usr_sockaddr,
      .pru_sosend = sosend,
      .pru_soreceive = soreceive,
      .pru_sopoll = sopoll,
      .pru_sosetlabel = pru_sosetlabel_null,
  };
}

struct pr_usrreqs tnp_usrreqs = tnp_requests(tnp_usr_attach, tnp_usr_detach);
// The TTP socket's requests: those above but its own attach and detach.
struct pr_usrreqs ttp_usrreqs = tnp_requests(ttp_usr_attach, ttp_usr_detach);
