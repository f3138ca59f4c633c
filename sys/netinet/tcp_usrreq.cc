// The requests of TCP sockets: attach, bind, listen, connect, accept,
// send, receive notification, out-of-band receive, shutdown, disconnect,
// abort, detach and the address queries, with the active open and the
// state changes of the user's close.

#include "netinet/tcp_var.h"

#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "netinet/in_var.h"
#include "netinet/tcp_seq.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_subr.h"
#include "sys/callout.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/jail.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/ucred.h"

// Turns the calls made on a TCP socket into steps of its connection's state machine, through one
// handler table for IPv4 sockets and one for IPv6 sockets, which share the handlers that do not
// depend on the address family. Apart from attach and the address queries, the handlers written
// here build a `request`, which locks the registry, then the PCB, and finds the control block. A
// step that may free the connection returns null, and the handler passes that to follow() so that
// no freed PCB is unlocked. Opens by connect and by send meet in start_open; orderly closes meet
// in tcp_usrclosed.
int tcp_sendspace = 32768;
// tcp_attach reads both sizes when it reserves a socket's buffers, so a change through the sysctls
// below reaches sockets attached afterwards.
int tcp_recvspace = 65536;

namespace {

// Both lengths are compared with sa_len for equality, so a longer address is refused as well as a
// shorter one.
constexpr int kSinLen = 16;
constexpr int kSin6Len = 28;
constexpr int kLingerTime = 120;     // seconds a linger of 0 becomes at attach
constexpr uint32_t kImplicitWnd = 4096;  // send window of an open by send
constexpr uint8_t kOobHave = 0x1;    // the out-of-band byte is held
constexpr uint8_t kOobHad = 0x2;     // and was read

void start_open(struct tcpcb *tp);

// Matches ::ffff:a.b.c.d by its first 12 bytes; the last four, the IPv4 address itself, are not
// looked at.
bool v4mapped(const uint8_t a[16]) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return memcmp(a, prefix, sizeof prefix) == 0;
}

// Null before attach, and again once tcp_twstart has cut the socket off from its PCB.
struct inpcb *sotoinpcb(struct socket *so) { return static_cast<struct inpcb *>(so->so_pcb); }

// A request that comes without a thread is judged by the credentials the socket holds.
struct ucred *cred_of(struct socket *so, struct thread *td) { return td != nullptr ? td->td_ucred : so->so_cred; }

// For a send refused before its data is queued, while both chains still belong to the handler;
// either may be absent.
void release(struct mbuf *m, struct mbuf *control) {
  if (m != nullptr) m_freem(m);
  if (control != nullptr) m_freem(control);
}

// The frame of a request: the registry lock, the socket's PCB locked, its
// connection. What a request frees it marks with gone(); the locks still
// held are released on the way out, the PCB's first.
class request {
 public:
  // The registry lock comes before the PCB's lock, the same order attach follows, and it is held
  // while so_pcb is read.
  explicit request(struct socket *so) {
    mtx_lock(&tcbinfo.mtx);
    registry_ = true;
    inp_ = sotoinpcb(so);
    if (inp_ == nullptr) return;
    mtx_lock(&inp_->mtx);
    // In time-wait proto_cb points to a tcptw, not a control block, so tp_ stays null while inp_
    // is set. Handlers can thus tell a time-wait connection from a socket without a PCB.
    if (!(inp_->version & PCBV_TIMEWAIT)) tp_ = intotcpcb(inp_);
  }
  ~request() {
    if (inp_ != nullptr) mtx_unlock(&inp_->mtx);
    release_registry();
  }
  // A copy would unlock the same mutexes a second time.
  request(const request &) = delete;
  request &operator=(const request &) = delete;

  struct tcpcb *tp() const { return tp_; }
  struct inpcb *inp() const { return inp_; }
  // Lets a handler go on under the PCB's lock alone; the flag keeps the destructor from unlocking
  // the registry again. Handlers call it only after the binds, opens and closes of their request
  // are done.
  void release_registry() {
    if (registry_) mtx_unlock(&tcbinfo.mtx);
    registry_ = false;
  }
  // The connection after a step that may have freed it.
  struct tcpcb *follow(struct tcpcb *tp) {
    // The PCB's lock went away with the PCB, so the destructor must not touch it.
    if (tp == nullptr) inp_ = nullptr;
    tp_ = tp;
    return tp;
  }

 private:
  bool registry_ = false;
  struct inpcb *inp_ = nullptr;
  struct tcpcb *tp_ = nullptr;
};

// An IPv4 address request: 16 bytes, not multicast.
int check_address(const struct sockaddr *nam) {
  // An IPv6 address of 28 bytes fails here with EINVAL, before the cast below reads it as a
  // sockaddr_in.
  if (nam == nullptr || nam->sa_len != kSinLen) return EINVAL;
  const auto *sin = reinterpret_cast<const struct sockaddr_in *>(nam);
  if (sin->sin_family == AF_INET && in_is_multicast(sin->sin_addr.s_addr)) return EAFNOSUPPORT;
  return 0;
}

int tcp_usr_attach(struct socket *so, int, struct thread *) {
  mtx_guard registry(&tcbinfo.mtx);
  if (sotoinpcb(so) != nullptr) return EISCONN;
  if (int error = tcp_attach(so)) return error;
  // tcp_disconnect takes a linger of 0 as an order to drop the connection, so a 0 already present
  // at attach becomes 120; a 0 set later keeps that effect.
  if ((so->so_options & SO_LINGER) && so->so_linger == 0) so->so_linger = kLingerTime;
  return 0;
}

int tcp_usr_bind(struct socket *so, struct sockaddr *nam, struct thread *td) {
  if (int error = check_address(nam)) return error;
  request r(so);
  // Null both for a socket without a PCB and for a connection in time-wait.
  if (r.tp() == nullptr) return EINVAL;
  return in_pcbbind(r.inp(), nam, cred_of(so, td));
}

int tcp_usr_listen(struct socket *so, struct thread *td) {
  request r(so);
  if (r.tp() == nullptr) return EINVAL;
  // Held from the check to solisten_proto, so the socket cannot change in between.
  SOCK_LOCK(so);
  int error = solisten_proto_check(so);
  // A socket that was never bound listens on a port the bind picks.
  if (error == 0 && r.inp()->local_port == 0) error = in_pcbbind(r.inp(), nullptr, cred_of(so, td));
  if (error == 0) {
    r.tp()->state = TCPS_LISTEN;
    solisten_proto(so);
  }
  SOCK_UNLOCK(so);
  return error;
}

int tcp_usr_connect(struct socket *so, struct sockaddr *nam, struct thread *td) {
  if (int error = check_address(nam)) return error;
  struct sockaddr_in sin;
  // A copy, because a jail may have the address rewritten and the caller's must stay as it was.
  memcpy(&sin, nam, sizeof sin);
  if (td != nullptr && td->td_ucred != nullptr && jailed(td->td_ucred))
    prison_remote_ip(td->td_ucred, 0, &sin.sin_addr.s_addr);
  request r(so);
  if (r.tp() == nullptr) return EINVAL;
  if (int error = tcp_connect(r.tp(), reinterpret_cast<struct sockaddr *>(&sin), td)) return error;
  // tcp_connect only moves the connection to SYN-SENT; the SYN itself goes out here.
  return tcp_output(r.tp());
}

int tcp_usr_accept(struct socket *so, struct sockaddr **nam) {
  request r(so);
  // Tests the PCB and not the control block, as the peer's address is all that is needed and a PCB
  // in time-wait has it too.
  if (r.inp() == nullptr) return EINVAL;
  r.release_registry();
  if (so->so_state & SS_ISDISCONNECTED) return ECONNABORTED;
  *nam = in_sockaddr(r.inp()->foreign_port, &r.inp()->foreign_addr.ipa_v4);
  return *nam != nullptr ? 0 : ENOMEM;
}

int tcp_usr_disconnect(struct socket *so) {
  request r(so);
  if (r.tp() == nullptr) return EINVAL;
  // A connection not yet established is freed at once, so the result has to go through follow().
  r.follow(tcp_disconnect(r.tp()));
  return 0;
}

int tcp_usr_detach(struct socket *so) { return tcp_usr_disconnect(so); }

int tcp_usr_abort(struct socket *so) {
  request r(so);
  if (r.tp() == nullptr) return EINVAL;
  r.follow(tcp_drop(r.tp(), ECONNABORTED));
  return 0;
}

int tcp_usr_shutdown(struct socket *so) {
  request r(so);
  if (r.tp() == nullptr) return EINVAL;
  socantsendmore(so);
  // A connection that was closed or listening is freed by tcp_usrclosed and has nothing to send;
  // otherwise this output lets the FIN follow the queued data.
  if (struct tcpcb *tp = r.follow(tcp_usrclosed(r.tp()))) return tcp_output(tp);
  return 0;
}

int tcp_usr_rcvd(struct socket *so, int) {
  request r(so);
  if (r.tp() == nullptr) return EINVAL;
  r.release_registry();
  // The reader has made room in the receive buffer, and tcp_output decides whether the larger
  // window is worth announcing.
  return tcp_output(r.tp());
}

int tcp_usr_rcvoob(struct socket *so, struct mbuf *m, int flags) {
  request r(so);
  struct tcpcb *tp = r.tp();
  if (tp == nullptr) return EINVAL;
  r.release_registry();
  // EINVAL when no urgent data was announced, when the byte is left in the normal stream, or when
  // it was already read.
  if ((so->so_oobmark == 0 && !(so->so_rcv.sb_state & SS_RCVATMARK)) || (so->so_options & SO_OOBINLINE) ||
      (tp->oobflags & kOobHad))
    return EINVAL;
  // The urgent mark is known, but its byte has not arrived yet.
  if (!(tp->oobflags & kOobHave)) return EWOULDBLOCK;
  m->m_len = 1;
  *mtod(m, uint8_t *) = tp->iobc;
  // The tests above leave kOobHave set and kOobHad clear, so flipping both turns 0x1 into 0x2: the
  // byte is gone and a second read gets EINVAL. A peek skips this and can be repeated.
  if (!(flags & MSG_PEEK)) tp->oobflags ^= kOobHave | kOobHad;
  return 0;
}

// The open a send with an address makes of a connection not yet opened.
int implicit_connect(struct tcpcb *tp, struct sockaddr *nam, struct thread *td) {
  // From SYN-SENT on the peer is fixed, and an address given with the send is ignored.
  if (nam == nullptr || tp->state >= TCPS_SYN_SENT) return 0;
  // A mapped address is no IPv6 destination: it takes the IPv4 open, which
  // refuses its length, rather than an IPv6 open towards ::ffff:a.b.c.d.
  const bool v6 = nam->sa_len == kSin6Len &&
                  !v4mapped(reinterpret_cast<const struct sockaddr_in6 *>(nam)->sin6_addr.s6_addr);
  if (int error = v6 ? tcp6_connect(tp, nam, td) : tcp_connect(tp, nam, td)) return error;
  // No segment of the peer has announced a window yet, so one is assumed until it does.
  tp->snd_wnd = kImplicitWnd;
  tcp_mss(tp, -1);
  return 0;
}

int tcp_usr_send(struct socket *so, int flags, struct mbuf *m, struct sockaddr *nam, struct mbuf *control,
                 struct thread *td) {
  request r(so);
  if (r.tp() == nullptr) {
    release(m, control);
    // ECONNRESET when the PCB is gone, EINVAL when it is in time-wait.
    return r.inp() == nullptr ? ECONNRESET : EINVAL;
  }
  if (control != nullptr) {
    // TCP takes no control data: an empty control buffer is dropped, one with contents fails the
    // send.
    if (control->m_len != 0) {
      release(m, control);
      return EINVAL;
    }
    m_freem(control);
  }
  struct tcpcb *tp = r.tp();
  if (!(flags & PRUS_OOB)) {
    // From here the send buffer owns m, so the error returns below must not free it.
    sbappendstream(&so->so_snd, m);
    if (int error = implicit_connect(tp, nam, td)) return error;
    if (flags & PRUS_EOF) {
      socantsendmore(so);
      // May free the connection, so the registry lock is kept until after this step.
      tp = r.follow(tcp_usrclosed(tp));
    }
    r.release_registry();
    if (tp == nullptr) return 0;
    // Set for this one output call only, so the hint that more data follows does not outlast the
    // send.
    if (flags & PRUS_MORETOCOME) tp->flags |= TCB_MORETOCOME;
    int error = tcp_output(tp);
    tp->flags &= ~TCB_MORETOCOME;
    return error;
  }
  SOCKBUF_LOCK(&so->so_snd);
  sbappendstream_locked(&so->so_snd, m);
  SOCKBUF_UNLOCK(&so->so_snd);
  if (int error = implicit_connect(tp, nam, td)) return error;
  r.release_registry();
  // Points just past the last queued byte: with snd_una 1000 and 300 bytes in the buffer, the new
  // ones included, it is 1300. It must follow both the append, which raises sb_cc, and the
  // implicit open, where start_open sets snd_up back to the initial sequence number.
  tp->snd_up = tp->snd_una + so->so_snd.sb_cc;
  tp->flags |= TCB_FORCEDATA;
  int error = tcp_output(tp);
  tp->flags &= ~TCB_FORCEDATA;
  return error;
}

int tcp_sockaddr(struct socket *so, struct sockaddr **nam) { return in_setsockaddr(so, nam, &tcbinfo); }
int tcp_peeraddr(struct socket *so, struct sockaddr **nam) { return in_setpeeraddr(so, nam, &tcbinfo); }

// ---- IPv6 sockets, which also reach IPv4 through mapped addresses -------------


// An IPv6 address request: 28 bytes, not multicast.
int check_address6(const struct sockaddr *nam) {
  if (nam == nullptr || nam->sa_len != kSin6Len) return EINVAL;
  const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(nam);
  if (sin6->sin6_family == AF_INET6_CODE && in6_is_multicast(sin6->sin6_addr.s6_addr)) return EAFNOSUPPORT;
  return 0;
}

// Only the families in use change; PCBV_IPV6_PROTO stays, since tcp_twclose picks the kind of
// detach by it.
void carry_v4_only(struct inpcb *inp) {
  inp->version = static_cast<uint8_t>((inp->version & ~PCBV_IPV6) | PCBV_IPV4);
}
void carry_v6_only(struct inpcb *inp) {
  inp->version = static_cast<uint8_t>((inp->version & ~PCBV_IPV4) | PCBV_IPV6);
}

int tcp6_usr_bind(struct socket *so, struct sockaddr *nam, struct thread *td) {
  if (int error = check_address6(nam)) return error;
  request r(so);
  if (r.tp() == nullptr) return EINVAL;
  struct inpcb *inp = r.inp();
  // Starts with IPv6 alone and widens below: the unspecified address serves both families, a
  // mapped one moves the socket to IPv4. With PCBF_V6_ONLY neither happens, and the address goes
  // to the IPv6 bind as it is.
  carry_v6_only(inp);
  const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(nam);
  if (!(inp->flags & PCBF_V6_ONLY)) {
    if (in6_is_unspecified(sin6->sin6_addr.s6_addr)) {
      inp->version |= PCBV_IPV4;
    } else if (v4mapped(sin6->sin6_addr.s6_addr)) {
      struct sockaddr_in sin;
      in6_sin6_2_sin(&sin, sin6);
      carry_v4_only(inp);
      return in_pcbbind(inp, reinterpret_cast<struct sockaddr *>(&sin), cred_of(so, td));
    }
  }
  return in6_pcbbind(inp, nam, cred_of(so, td));
}

int tcp6_usr_listen(struct socket *so, struct thread *td) {
  request r(so);
  if (r.tp() == nullptr) return EINVAL;
  struct inpcb *inp = r.inp();
  SOCK_LOCK(so);
  int error = solisten_proto_check(so);
  // A socket bound earlier keeps the families its bind chose; only an unbound one has them set
  // here.
  if (error == 0 && inp->local_port == 0) {
    inp->version |= PCBV_IPV6;
    if (!(inp->flags & PCBF_V6_ONLY)) inp->version |= PCBV_IPV4;
    error = in6_pcbbind(inp, nullptr, cred_of(so, td));
  }
  if (error == 0) {
    r.tp()->state = TCPS_LISTEN;
    solisten_proto(so);
  }
  SOCK_UNLOCK(so);
  return error;
}

int tcp6_usr_connect(struct socket *so, struct sockaddr *nam, struct thread *td) {
  if (int error = check_address6(nam)) return error;
  const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(nam);
  request r(so);
  if (r.tp() == nullptr) return EINVAL;
  struct inpcb *inp = r.inp();
  // A mapped destination is reached over IPv4, so the connection is opened by tcp_connect, and a
  // socket restricted to IPv6 refuses it.
  if (v4mapped(sin6->sin6_addr.s6_addr)) {
    if (inp->flags & PCBF_V6_ONLY) return EINVAL;
    struct sockaddr_in sin;
    in6_sin6_2_sin(&sin, sin6);
    carry_v4_only(inp);
    if (int error = tcp_connect(r.tp(), reinterpret_cast<struct sockaddr *>(&sin), td)) return error;
    return tcp_output(r.tp());
  }
  carry_v6_only(inp);
  inp->conn_flags |= PCB_CONN_V6;
  if (int error = tcp6_connect(r.tp(), nam, td)) return error;
  return tcp_output(r.tp());
}

int tcp6_usr_accept(struct socket *so, struct sockaddr **nam) {
  request r(so);
  if (r.inp() == nullptr) return EINVAL;
  r.release_registry();
  if (so->so_state & SS_ISDISCONNECTED) return ECONNABORTED;
  // An IPv4 peer of an IPv6 socket is reported as a mapped address, so the caller gets the IPv6
  // form in both cases.
  struct inpcb *inp = r.inp();
  *nam = (inp->version & PCBV_IPV4) ? in6_v4mapsin6_sockaddr(inp->foreign_port, &inp->foreign_addr.ipa_v4)
                                    : in6_sockaddr(inp->foreign_port, in6p_faddr(inp));
  return *nam != nullptr ? 0 : ENOMEM;
}

int tcp6_sockaddr(struct socket *so, struct sockaddr **nam) { return in6_mapped_sockaddr(so, nam); }
int tcp6_peeraddr(struct socket *so, struct sockaddr **nam) { return in6_mapped_peeraddr(so, nam); }

}  // namespace

int tcp_attach(struct socket *so) {
  // If either buffer has no size yet, both are reserved anew.
  if (so->so_snd.sb_hiwat == 0 || so->so_rcv.sb_hiwat == 0) {
    if (int error = soreserve(so, static_cast<u_long>(tcp_sendspace), static_cast<u_long>(tcp_recvspace)))
      return error;
  }
  if (int error = in_pcballoc(so, &tcbinfo, "tcpinp")) return error;
  struct inpcb *inp = sotoinpcb(so);
  // The caller holds the registry lock, which keeps the lock order.
  mtx_lock(&inp->mtx);
  if (inp->version & PCBV_IPV6_PROTO) {
    inp->version |= PCBV_IPV6;
    // -1 stands for no hop limit set on the socket; in6_selecthlim then finds one.
    in6p(inp)->hlim = -1;
  } else {
    inp->version |= PCBV_IPV4;
  }
  struct tcpcb *tp = tcp_newtcpcb(inp);
  if (tp == nullptr) {
    // The caller still owns the socket, so the no-descriptor mark is hidden during the detach to
    // keep it from freeing the socket, then put back. The PCB's lock goes with the PCB, hence no
    // unlock on this path.
    uint16_t nofd = so->so_state & SS_NOFDREF;
    so->so_state &= static_cast<uint16_t>(~SS_NOFDREF);
    in_pcbdetach(inp);
    so->so_state |= nofd;
    return ENOBUFS;
  }
  tp->state = TCPS_CLOSED;
  mtx_unlock(&inp->mtx);
  return 0;
}

int tcp_connect(struct tcpcb *tp, struct sockaddr *nam, struct thread *td) {
  struct inpcb *inp = tp->inpcb;
  struct socket *so = inp->socket;
  struct ucred *cred = cred_of(so, td);
  if (inp->local_port == 0) {
    if (int error = in_pcbbind(inp, nullptr, cred)) return error;
  }
  // The setup works on these copies, so a refused destination leaves the PCB's addresses as they
  // were.
  struct in_addr laddr = inp->local_addr.ipa_v4, faddr;
  uint16_t lport = inp->local_port, fport;
  struct inpcb *other;
  if (int error = in_pcbconnect_setup(inp, nam, &laddr, &lport, &faddr, &fport, &other, cred)) return error;
  inp->local_addr.ipa_v4 = laddr;
  inp->foreign_addr.ipa_v4 = faddr;
  inp->foreign_port = fport;
  // The hash place depends on the addresses and ports, so the PCB is moved once they are set;
  // otherwise lookups for the peer's segments would miss it.
  in_pcbrehash(inp);

  (void)tcp_getkey(tp, &inp->local_addr.ipa_v4, &inp->foreign_addr.ipa_v4, inp->local_port, inp->foreign_port, 1);
  // Comes last, because the initial sequence number is made for a connection whose addresses and
  // ports are settled.
  start_open(tp);
  return 0;
}

int tcp6_connect(struct tcpcb *tp, struct sockaddr *nam, struct thread *td) {
  struct inpcb *inp = tp->inpcb;
  struct ucred *cred = cred_of(inp->socket, td);
  if (inp->local_port == 0) {
    if (int error = in6_pcbbind(inp, nullptr, cred)) return error;
  }
  if (int error = in6_pcbconnect(inp, nam, cred)) return error;
  (void)tcp_getkey(tp, in6p_laddr(inp), in6p_faddr(inp), inp->local_port, inp->foreign_port, 1);
  start_open(tp);
  return 0;
}

namespace {

// The common end of an active open: the signature's SACK rule, the window
// scale, and SYN-SENT with the keepalive timer and the initial sequence.
void start_open(struct tcpcb *tp) {
  struct socket *so = tp->inpcb->socket;
  // A TCP header has room for 40 bytes of options and a signature takes a good part of it, so
  // signed connections go without SACK.
  if (tp->flags & (TCB_MD5SIG | TCB_KEYAUTH)) tp->sack_enable = 0;
  tp->flags |= TCB_ACTIVE_OPEN;

  // Finds the smallest shift at which a 16-bit window can cover the receive buffer. For 65536
  // bytes, 65535 << 0 falls short and 65535 << 1 is enough, so the scale is 1; a buffer of 65535
  // needs none.
  while (tp->request_r_scale < TCP_MAX_WINSHIFT &&
         (static_cast<u_long>(TCP_MAXWIN) << tp->request_r_scale) < so->so_rcv.sb_hiwat)
    tp->request_r_scale++;

  soisconnecting(so);
  tcpstat.conn_attempts++;
  tp->state = TCPS_SYN_SENT;
  // During the open the keepalive timer limits how long the peer may take to answer.
  callout_reset(tp->keep_timer, tcp_keepinit, tcp_timer_keep, tp);
  tp->iss = tcp_new_isn(tp);
  // Nothing is sent or acknowledged yet, so all the send marks start at the same number, the one
  // the SYN will use.
  tp->bw_rtseq = tp->snd_recover = tp->snd_up = tp->snd_max = tp->snd_nxt = tp->snd_una = tp->iss;
}

}  // namespace

struct tcpcb *tcp_disconnect(struct tcpcb *tp) {
  struct socket *so = tp->inpcb->socket;
  // Before ESTABLISHED there is no finished handshake to close in order, so the connection goes at
  // once.
  if (tp->state < TCPS_ESTABLISHED) return tcp_close(tp);
  // Linger on with a time of 0 asks for an abortive close: queued data is given up, and no error
  // is reported.
  if ((so->so_options & SO_LINGER) && so->so_linger == 0) return tcp_drop(tp, 0);
  soisdisconnecting(so);
  // Nobody will read the input any more; unsent output stays and goes out ahead of the FIN.
  sbflush(&so->so_rcv);
  tp = tcp_usrclosed(tp);
  if (tp != nullptr) (void)tcp_output(tp);
  return tp;
}

// Moves the state for a close by the user but sends nothing; the caller runs tcp_output. Null when
// the connection was freed.
struct tcpcb *tcp_usrclosed(struct tcpcb *tp) {
  switch (tp->state) {
    case TCPS_CLOSED:
    case TCPS_LISTEN:
      tp->state = TCPS_CLOSED;
      return tcp_close(tp);
    case TCPS_SYN_SENT:
    case TCPS_SYN_RECEIVED:
      // The handshake is not finished, so the FIN is only noted and the state stays until it is.
      tp->flags |= TCB_NEEDFIN;
      break;
    case TCPS_ESTABLISHED:
      tp->state = TCPS_FIN_WAIT_1;
      break;
    case TCPS_CLOSE_WAIT:
      tp->state = TCPS_LAST_ACK;
      break;
    // The user's side was closed before, so a repeated close changes no state.
    default:
      break;
  }
  // The states set above rank below FIN-WAIT-2, so this is for a close that finds the connection
  // already there or in time-wait.
  if (tp->state >= TCPS_FIN_WAIT_2) {
    soisdisconnected(tp->inpcb->socket);
    // Without a limit, a peer that never sends its FIN would hold the connection forever.
    if (tp->state == TCPS_FIN_WAIT_2) callout_reset(tp->twomsl_timer, tcp_maxidle, tcp_timer_2msl, tp);
  }
  return tp;
}

struct pr_usrreqs tcp_usrreqs = {
    .pru_abort = tcp_usr_abort,
    .pru_accept = tcp_usr_accept,
    .pru_attach = tcp_usr_attach,
    .pru_bind = tcp_usr_bind,
    .pru_connect = tcp_usr_connect,
    .pru_connect2 = nullptr,
    .pru_control = in_control,
    .pru_detach = tcp_usr_detach,
    .pru_disconnect = tcp_usr_disconnect,
    .pru_listen = tcp_usr_listen,
    .pru_peeraddr = tcp_peeraddr,
    .pru_rcvd = tcp_usr_rcvd,
    .pru_rcvoob = tcp_usr_rcvoob,
    .pru_send = tcp_usr_send,
    .pru_sense = nullptr,
    .pru_shutdown = tcp_usr_shutdown,
    .pru_sockaddr = tcp_sockaddr,
    .pru_sosend = nullptr,
    .pru_soreceive = nullptr,
    .pru_sopoll = nullptr,
    .pru_sosetlabel = in_pcbsosetlabel,
};

// Attach is shared because tcp_attach tells the family by PCBV_IPV6_PROTO, and send because
// implicit_connect goes by the length and form of the address given.
struct pr_usrreqs tcp6_usrreqs = {
    .pru_abort = tcp_usr_abort,
    .pru_accept = tcp6_usr_accept,
    .pru_attach = tcp_usr_attach,
    .pru_bind = tcp6_usr_bind,
    .pru_connect = tcp6_usr_connect,
    .pru_connect2 = nullptr,
    .pru_control = nullptr,
    .pru_detach = tcp_usr_detach,
    .pru_disconnect = tcp_usr_disconnect,
    .pru_listen = tcp6_usr_listen,
    .pru_peeraddr = tcp6_peeraddr,
    .pru_rcvd = tcp_usr_rcvd,
    .pru_rcvoob = tcp_usr_rcvoob,
    .pru_send = tcp_usr_send,
    .pru_sense = nullptr,
    .pru_shutdown = tcp_usr_shutdown,
    .pru_sockaddr = tcp6_sockaddr,
    .pru_sosend = nullptr,
    .pru_soreceive = nullptr,
    .pru_sopoll = nullptr,
    .pru_sosetlabel = in_pcbsosetlabel,
};

SYSCTL_DECL(_net_inet_tcp);
namespace {
// A buffer size takes what a socket's own buffer option takes: at least a
// byte, and no more than a buffer may reserve.
int sysctl_buffer_space(SYSCTL_HANDLER_ARGS) {
  int *space = static_cast<int *>(oidp->oid_arg1);
  // The new value is read into a copy, so a refused one leaves the setting untouched.
  int v = *space;
  int error = sysctl_handle_int(oidp, &v, 0, req);
  // Without a new value this was only a read, and there is nothing to check or store.
  if (error != 0 || req->newptr == nullptr) return error;
  if (v < 1 || static_cast<u_long>(v) > sb_max_adj) return EINVAL;
  *space = v;
  return 0;
}
}  // namespace
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, sendspace, CTLTYPE_INT | CTLFLAG_RW, &tcp_sendspace, 0, sysctl_buffer_space,
            "I", "Maximum outgoing TCP datagram size");
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, recvspace, CTLTYPE_INT | CTLFLAG_RW, &tcp_recvspace, 0, sysctl_buffer_space,
            "I", "Maximum incoming TCP datagram size");

// ---- probes for the layers above ----

namespace {
constexpr int kProtoTcp = 6;
// The probes accept any socket, and so_pcb may be taken for a TCP PCB only once the protocol is
// known.
bool is_tcp(const struct socket *so) {
  return so != nullptr && so->so_proto != nullptr && so->so_proto->pr_protocol == kProtoTcp &&
         so->so_type == SOCK_STREAM;
}
}  // namespace

// The mark is the time of the last segment heard before the probe; one
// heard in this very tick already answers it, as the peer spoke after the
// question was put.
int tcp_probe_now(struct socket *so, uint32_t *mark) {
  if (!is_tcp(so)) return EOPNOTSUPP;
  request r(so);
  struct tcpcb *tp = r.tp();
  // The range also takes in connections that are partly closed, but leaves out LAST-ACK,
  // FIN-WAIT-2 and time-wait.
  if (tp == nullptr || tp->state < TCPS_ESTABLISHED || tp->state > TCPS_CLOSING) return ENOTCONN;
  *mark = tp->rcvtime == static_cast<uint32_t>(ticks) ? tp->rcvtime - 1 : tp->rcvtime;
  // Sent after the mark is taken and under the PCB's lock, so an answer cannot slip in before the
  // mark.
  tcp_keepalive_send(tp);
  return 0;
}

int tcp_heard_since(struct socket *so, uint32_t mark) {
  if (!is_tcp(so)) return 0;
  request r(so);
  struct tcpcb *tp = r.tp();
  // With ticks at 500, a last segment from 480 gives mark 480, and this stays 0 until another
  // arrives; one from 500 gives 499, and this is 1 at once. Testing for inequality also works when
  // the tick counter wraps. A connection that is gone counts as not heard.
  return tp != nullptr && tp->rcvtime != mark;
}
