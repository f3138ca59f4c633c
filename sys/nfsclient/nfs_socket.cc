// The client's RPC transport: every call in progress is on one queue, and
// a reply finds its call there by transaction id, feeding the round-trip
// estimators and the congestion window on the way.

#include "nfsclient/nfs_socket.h"

#include "nfs4client/nfs4_socket.h"
#include "nfsclient/nfs.h"
#include "nfsclient/nfsargs.h"
#include "nfsclient/nfsmount.h"
#include "netinet/in.h"
#include "netinet/ip_var.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pktopts.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/mbuf.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/malloc.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/sched.h"
#include "sys/socketvar.h"
#include "sys/signalvar.h"
#include "sys/systm.h"

// Calls in progress. nfs_request links a call before its first send, sleeps in nfs_reply, and
// unlinks and frees it itself; the receive upcalls, the timer and nfs_nmcancelreqs only set fields
// or flags on a queued call and wake its requester. The congestion window, time-out count and
// estimators live in the mount and are shared by its calls.
tailq<nfsreq, &nfsreq::r_chain> nfs_reqq;
// nfs_reqq_mtx covers the queue and the attaching of replies. nfs_reply_mtx pairs the sleep on a
// call with its wakeup.
struct mtx nfs_reqq_mtx, nfs_reply_mtx;
struct callout nfs_callout;
// Clock ticks between two runs of nfs_timer. Round trips and time-outs are counted in these
// periods, and nfs_connect divides by it, so it must be set to a non-zero value before the first
// connection.
int nfs_ticks;
int nfs_realign_test, nfs_realign_count;

// Timing class of each procedure: 1 attributes, 2 lookups, 3 reads, 4
// writes, 0 not timed.
const int proct[NFS_NPROCS] = {0, 1, 0, 2, 1, 3, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 3, 3, 0, 0, 0, 0, 0};
// Multiplier for the time-out, indexed by nm_timeouts - 1. With a base of 10 periods and three
// time-outs in a row, index 2 gives 8 and the next wait is 80 periods.
const int nfs_backoff[8] = {2, 4, 8, 16, 32, 64, 128, 256};

namespace {

// The signals that end a call on an interruptible mount.
constexpr int nfs_sig_set[] = {SIGINT, SIGTERM, SIGHUP, SIGKILL, SIGSTOP, SIGQUIT};

// Taking nfs_reply_mtx keeps the wakeup from falling between a requester's last look at its call
// and its msleep, both of which happen under that mutex.
void wakeup_nfsreq(struct nfsreq *rep) {
  mtx_guard g(&nfs_reply_mtx);
  wakeup(rep);
}

// Ceiling of r_rexmit. Hard mounts get r_retry = 101, which a count capped at 100 cannot reach, so
// the timer does not give up on their calls.
constexpr int NFS_MAXREXMIT = 100;
// Must not exceed the length of nfs_backoff, since nm_timeouts - 1 indexes that table.
constexpr int NFS_MAXTIMEOUTS = 8;

// The retransmission time-out of a timed call: the estimators of its
// class, scaled back (smoothed by 8, deviation by 4).
int nfs_rto(const struct nfsmount *nmp, int cls) { return nfsm_rto(nmp->nm_srtt[cls - 1], nmp->nm_sdrtt[cls - 1], cls); }

}  // namespace

// Socket buffers are sized for this many packets; nfs_connect clamps it to 2 through 64.
int nfs_bufpackets = 4;
int nfs_reconnects;
// Seconds to wait before repeating a call that a version 3 server answered with "try later".
int nfs3_jukebox_delay = 10;
int nfs_tprintf_initial_delay = 12;
int nfs_tprintf_delay = 30;

namespace {

// Socket option levels and names of the protocols the client tunes.
constexpr int kLevelIp = 0, kLevelIpv6 = 41, kLevelTcp = 6;
constexpr int kTcpNodelay = 1;
constexpr int kProtoTcp = 6;

int setopt_int(struct socket *so, int level, int name, int val) {
  return so_setsockopt(so, level, name, &val, sizeof val);
}

// Binds to a reserved port of the address's family, when it has them.
int bind_resvport(struct socket *so, int family, struct thread *td) {
  int level, name, len;
  if (family == AF_INET) {
    level = kLevelIp, name = IP_PORTRANGE, len = sizeof(struct sockaddr_in);
  } else if (family == AF_INET6) {
    level = kLevelIpv6, name = IPV6_PORTRANGE, len = sizeof(struct sockaddr_in6);
  } else {
    // Other families have no port range option here, so the socket stays unbound and this counts
    // as success.
    return 0;
  }
  // With the low range selected, binding to port 0 lets the stack choose a free reserved port. The
  // default range is put back afterwards. An error on the way leaves the low range set, but
  // nfs_connect then closes the socket.
  int error = setopt_int(so, level, name, IP_PORTRANGE_LOW);
  if (error != 0) return error;
  // All zero means the wildcard address and port 0 in either family; sa_len tells sobind how much
  // of it to read.
  struct sockaddr_in6 any = {};  // the larger of the two
  auto *sa = reinterpret_cast<struct sockaddr *>(&any);
  sa->sa_len = static_cast<uint8_t>(len);
  sa->sa_family = static_cast<uint8_t>(family);
  error = sobind(so, sa, td);
  if (error != 0) return error;
  return setopt_int(so, level, name, IP_PORTRANGE_DEFAULT);
}

void nfs_clnt_tcp_soupcall(struct socket *so, void *arg, int waitflag);
void nfs_clnt_udp_soupcall(struct socket *so, void *arg, int waitflag);

}  // namespace

// Overwrites nm_so without closing it, so an existing socket must go through nfs_disconnect first.
// On failure nm_so is null again. rep may be null; it only lets a signal or a terminated call end
// the wait for the connection.
int nfs_connect(struct nfsmount *nmp, struct nfsreq *rep) {
  struct thread *td = &thread0;  // sockets are made and connected for the kernel
  // A new stream begins with a record mark. Parser state left from the old connection would make
  // the upcall take the first mark for reply data.
  if (nmp->nm_sotype == SOCK_STREAM) {
    mtx_lock(&nmp->nm_nfstcpstate.rs_mtx);
    nmp->nm_nfstcpstate.rs_flags |= NFS_TCP_EXPECT_RPCMARKER;
    nmp->nm_nfstcpstate.rs_resid = 0;
    mtx_unlock(&nmp->nm_nfstcpstate.rs_mtx);
  }
  nmp->nm_so = nullptr;
  struct sockaddr *saddr = nmp->nm_nam;
  // The socket is made with the mount's credentials when it has them, not with those of whichever
  // thread happens to reconnect.
  struct ucred *cred = nmp->nm_mountp != nullptr && nmp->nm_mountp->mnt_cred != nullptr ? nmp->nm_mountp->mnt_cred
                                                                                       : td->td_ucred;
  struct socket *so;
  int error = socreate(saddr->sa_family, &so, nmp->nm_sotype, nmp->nm_soproto, cred, td);
  if (error != 0) return error;
  nmp->nm_so = so;
  // Kept in the mount because nfs_send and nfs_timer look at PR_CONNREQUIRED on each send.
  nmp->nm_soflags = so->so_proto->pr_flags;

  if (nmp->nm_rtblidx >= 1 && (error = setopt_int(so, kLevelIp, IP_TABLE_INDEX, nmp->nm_rtblidx)) != 0) goto bad;
  if ((nmp->nm_flag & NFSMNT_RESVPORT) && (error = bind_resvport(so, saddr->sa_family, td)) != 0) goto bad;

  if (nmp->nm_flag & NFSMNT_NOCONN) {
    // A protocol that must connect cannot serve a mount that asked for an unconnected socket.
    if (nmp->nm_soflags & PR_CONNREQUIRED) {
      error = ENOTCONN;
      goto bad;
    }
  } else {
    error = soconnect(so, saddr, td);
    if (error != 0) goto bad;
    // Wait for the connection, or for a signal that ends it on an
    // interruptible mount.
    SOCK_LOCK(so);
    // The sleep is without PCATCH, so signals do not break it. Waking at least every two seconds
    // gives nfs_sigintr a chance to notice them.
    while ((so->so_state & SS_ISCONNECTING) && so->so_error == 0) {
      (void)msleep(&so->so_timeo, SOCK_MTX(so), PSOCK, "nfscon", 2 * hz);
      if ((so->so_state & SS_ISCONNECTING) && so->so_error == 0 && rep != nullptr &&
          (error = nfs_sigintr(nmp, rep, rep->r_td)) != 0) {
        so->so_state &= ~SS_ISCONNECTING;
        SOCK_UNLOCK(so);
        goto bad;
      }
    }
    // The error is taken off the socket as it is reported.
    if (so->so_error != 0) {
      error = so->so_error;
      so->so_error = 0;
      SOCK_UNLOCK(so);
      goto bad;
    }
    SOCK_UNLOCK(so);
  }
  // Bounds blocking socket calls to 12 seconds for receiving and 5 for sending, so a stalled peer
  // cannot hold a sender, and with it the send lock, indefinitely.
  so->so_rcv.sb_timeo = 12 * hz;
  so->so_snd.sb_timeo = 5 * hz;

  {
    // For example, a setting of 1 gives 2 packets, 4 stays 4, and 100 gives 64.
    int pktscale = imax(2, imin(nfs_bufpackets, 64));
    u_long sndreserve, rcvreserve;
    // Each packet is the largest data transfer plus header room. Message sockets also allow for
    // directory replies larger than nm_rsize; streams add the four-byte record mark.
    if (nmp->nm_sotype == SOCK_DGRAM || nmp->nm_sotype == SOCK_SEQPACKET) {
      sndreserve = static_cast<u_long>(nmp->nm_wsize + NFS_MAXPKTHDR) * pktscale;
      rcvreserve = static_cast<u_long>(imax(nmp->nm_rsize, nmp->nm_readdirsize) + NFS_MAXPKTHDR) * pktscale;
    } else if (nmp->nm_sotype == SOCK_STREAM) {
      // Keepalives uncover a dead peer on an idle connection, and no-delay stops small requests
      // from waiting for earlier data to be acknowledged. Both are optional, so failures are
      // ignored.
      if (nmp->nm_soflags & PR_CONNREQUIRED) (void)setopt_int(so, SOL_SOCKET, SO_KEEPALIVE, 1);
      if (so->so_proto->pr_protocol == kProtoTcp) (void)setopt_int(so, kLevelTcp, kTcpNodelay, 1);
      sndreserve = static_cast<u_long>(nmp->nm_wsize + NFS_MAXPKTHDR + NFSX_UNSIGNED) * pktscale;
      rcvreserve = static_cast<u_long>(nmp->nm_rsize + NFS_MAXPKTHDR + NFSX_UNSIGNED) * pktscale;
    } else {
      panic("nfscon sotype");
    }
    error = soreserve(so, sndreserve, rcvreserve);
    if (error != 0) goto bad;
  }
  // The argument and handler are in place before SB_UPCALL is raised, all under the buffer lock,
  // so an upcall cannot run with half of them set.
  SOCKBUF_LOCK(&so->so_rcv);
  so->so_rcv.sb_flags |= SB_NOINTR;
  so->so_upcallarg = nmp;
  so->so_upcall = nmp->nm_sotype == SOCK_STREAM ? nfs_clnt_tcp_soupcall : nfs_clnt_udp_soupcall;
  so->so_rcv.sb_flags |= SB_UPCALL;
  SOCKBUF_UNLOCK(&so->so_rcv);
  SOCKBUF_LOCK(&so->so_snd);
  so->so_snd.sb_flags |= SB_NOINTR;
  SOCKBUF_UNLOCK(&so->so_snd);

  // A second, scaled by 8, for every class; no deviation yet; room for 16
  // calls in the window.
  for (int i = 0; i < 4; i++) {
    // In timer periods, the unit of r_rtt. With hz 1000 and nfs_ticks 100 there are 10 periods in
    // a second, stored as 80.
    nmp->nm_srtt[i] = (hz / nfs_ticks) << 3;
    nmp->nm_sdrtt[i] = 0;
  }
  nmp->nm_cwnd = NFS_MAXCWND / 2;
  nmp->nm_sent = 0;
  nmp->nm_timeouts = 0;
  return 0;

bad:
  nfs_disconnect(nmp);
  return error;
}

// Called with the mount's send lock held, so one thread at a time replaces the socket. It retries
// until a connection succeeds, sleeping between attempts, and fails only with EIO or EINTR; other
// errors, such as a refused connection, just lead to another attempt.
int nfs_reconnect(struct nfsreq *rep) {
  struct nfsmount *nmp = rep->r_nmp;
  nfs_reconnects++;
  nfs_disconnect(nmp);
  int error;
  while ((error = nfs_connect(nmp, rep)) != 0) {
    // Folded together so that callers see one code for an interrupted call.
    if (error == ERESTART) error = EINTR;
    if (error == EIO || error == EINTR) return error;
    (void)tsleep(&lbolt, PSOCK, "nfscon", 0);
  }
  // Cleared only once the new socket is up. While the flag is set the stream upcall reads nothing,
  // and requesters in nfs_reply keep choosing to reconnect.
  if (nmp->nm_sotype == SOCK_STREAM) {
    mtx_lock(&nmp->nm_nfstcpstate.rs_mtx);
    nmp->nm_nfstcpstate.rs_flags &= ~NFS_TCP_FORCE_RECONNECT;
    mtx_unlock(&nmp->nm_nfstcpstate.rs_mtx);
  }
  // Everything outstanding on the old connection goes again.
  mtx_lock(&nfs_reqq_mtx);
  // This marks rep too, which is how nfs_reply comes to resend it after reconnecting.
  for (struct nfsreq *r : iterate(nfs_reqq))
    if (r->r_nmp == nmp) r->r_flags |= R_MUSTRESEND;
  mtx_unlock(&nfs_reqq_mtx);
  return 0;
}

// Does nothing without a socket, so it may be called repeatedly. The upcall is detached under the
// receive buffer lock before closing, so that data arriving during the shutdown does not start a
// new upcall with this mount.
void nfs_disconnect(struct nfsmount *nmp) {
  struct socket *so = nmp->nm_so;
  if (so == nullptr) return;
  nmp->nm_so = nullptr;
  SOCKBUF_LOCK(&so->so_rcv);
  so->so_upcallarg = nullptr;
  so->so_upcall = nullptr;
  so->so_rcv.sb_flags &= ~SB_UPCALL;
  SOCKBUF_UNLOCK(&so->so_rcv);
  (void)soshutdown(so, SHUT_WR);
  (void)soclose(so);
}

void nfs_safedisconnect(struct nfsmount *nmp) { nfs_disconnect(nmp); }

// Consumes top on every path. A return of 0 does not prove the call left: R_MUSTRESEND is set when
// it still has to be sent, so callers must test both.
int nfs_send(struct socket *so, struct sockaddr *nam, struct mbuf *top, struct nfsreq *rep) {
  int error = nfs_sigintr(rep->r_nmp, rep, rep->r_td);
  if (error != 0) {
    m_freem(top);
    return error;
  }
  // The connection is being replaced; the requester will send the call again once there is a
  // socket.
  if (so == nullptr) {
    rep->r_flags |= R_MUSTRESEND;
    m_freem(top);
    return 0;
  }
  // Cleared before sending, not after, so that a reconnect mark raised by the upcall during the
  // send is kept.
  rep->r_flags &= ~R_MUSTRESEND;
  // A connected socket already has its destination; the address is passed only on an unconnected
  // one.
  struct sockaddr *sendnam =
      (rep->r_nmp->nm_soflags & PR_CONNREQUIRED) || (so->so_state & SS_ISCONNECTED) ? nullptr : nam;
  int flags = rep->r_nmp->nm_sotype == SOCK_SEQPACKET ? MSG_EOR : 0;
  error = so->so_proto->pr_usrreqs->pru_sosend(so, sendnam, nullptr, top, nullptr, flags, curthread);
  // A shortage of buffers passes. The call stays without R_SENT, and nfs_timer sends it later as a
  // first transmission.
  if (error == ENOBUFS && so->so_type == SOCK_DGRAM) {
    rep->r_flags |= R_MUSTRESEND;
    return 0;
  }
  if (error == 0) return 0;
  // Idle servers close their connections: a broken pipe is no news.
  if (error != EPIPE)
    kern_log(LOG_INFO, "nfs send error %d for server %s\n", error, rep->r_nmp->nm_mountp->mnt_stat.f_mntfromname);
  // An interruption or forced unmount outranks the transport's error, and the call is then not
  // marked for another send.
  int sigerr = nfs_sigintr(rep->r_nmp, rep, rep->r_td);
  if (sigerr != 0)
    error = sigerr;
  else
    rep->r_flags |= R_MUSTRESEND;
  // Only interruptions, EIO, a send time-out and a broken pipe reach the caller. ECONNRESET, for
  // example, becomes 0 with R_MUSTRESEND left set.
  if (error != EINTR && error != ERESTART && error != EIO && error != EWOULDBLOCK && error != EPIPE) error = 0;
  return error;
}

// For an interruptible sleep the signal mask is narrowed to nfs_sig_set for its duration, so that
// an unrelated signal does not abort the call. Without PCATCH signals cannot end the sleep and the
// mask is left alone.
int nfs_msleep(struct thread *td, void *ident, struct mtx *mtx, int priority, const char *wmesg, int timo) {
  if (!(priority & PCATCH)) return msleep(ident, mtx, priority, wmesg, timo);
  struct __sigset oldset;
  nfs_set_sigmask(td, &oldset);
  int error = msleep(ident, mtx, priority, wmesg, timo);
  nfs_restore_sigmask(td, &oldset);
  return error;
}

int nfs_tsleep(struct thread *td, void *ident, int priority, const char *wmesg, int timo) {
  return nfs_msleep(td, ident, nullptr, priority, wmesg, timo);
}

namespace {

// Sets force-reconnect and has every call of the mount sent again once its
// requester has reconnected.
void nfs_mark_for_reconnect(struct nfsmount *nmp) {
  // The upcall cannot reconnect by itself, because nfs_connect sleeps. The flag goes up before the
  // wakeups so that the requesters find it when they look.
  mtx_lock(&nmp->nm_nfstcpstate.rs_mtx);
  nmp->nm_nfstcpstate.rs_flags |= NFS_TCP_FORCE_RECONNECT;
  mtx_unlock(&nmp->nm_nfstcpstate.rs_mtx);
  mtx_lock(&nfs_reqq_mtx);
  for (struct nfsreq *rep : iterate(nfs_reqq)) {
    if (rep->r_nmp != nmp) continue;
    rep->r_flags |= R_MUSTRESEND;
    wakeup_nfsreq(rep);
  }
  mtx_unlock(&nfs_reqq_mtx);
}

// At least `bytes` can be read at once, or nothing more will come.
bool nfstcp_readable(struct socket *so, int bytes) {
  SOCKBUF_LOCK(&so->so_rcv);
  // End of stream and errors count as readable on purpose: the receive that follows then fails and
  // starts the reconnection, where waiting for more bytes would hang.
  bool ready = so->so_rcv.sb_cc >= static_cast<u_int>(bytes) || (so->so_rcv.sb_state & SS_CANTRCVMORE) ||
               so->so_error != 0;
  SOCKBUF_UNLOCK(&so->so_rcv);
  return ready;
}

// Receives exactly `len` bytes of the stream without waiting; false (the
// mount marked for reconnection) when the stream cannot give them.
bool nfstcp_receive(struct socket *so, struct nfsmount *nmp, int len, struct mbuf **mp) {
  struct uio auio = {};
  auio.remaining = len;
  auio.space = SEG_SYS;
  auio.rw = DIR_READ;
  int rcvflg = MSG_DONTWAIT | MSG_SOCALLBCK;
  *mp = nullptr;
  int error = so->so_proto->pr_usrreqs->pru_soreceive(so, nullptr, &auio, mp, nullptr, &rcvflg);
  // A reset by the server is ordinary and not logged, but it still leads to reconnection below.
  if (error != 0 && error != ECONNRESET)
    kern_log(LOG_ERR, "nfs/tcp clnt: Error %d reading socket, tearing down TCP connection\n", error);
  // A short read comes back without an error. If 4 bytes are wanted and the stream ends after 2,
  // remaining is 2 and the connection is given up, since the record boundary is lost.
  if (error != 0 || auio.remaining > 0) {
    m_freem(*mp);
    *mp = nullptr;
    nfs_mark_for_reconnect(nmp);
    return false;
  }
  return true;
}

// Alternates between reading a record mark and reading the record it announces, until the buffer
// holds no complete piece. The position is kept in nm_nfstcpstate, so a record arriving in parts
// is resumed by a later upcall.
void nfs_clnt_tcp_soupcall(struct socket *so, void *arg, int) {
  auto *nmp = static_cast<struct nfsmount *>(arg);
  auto &rs = nmp->nm_nfstcpstate;
  mtx_lock(&rs.rs_mtx);
  bool force = rs.rs_flags & NFS_TCP_FORCE_RECONNECT;
  mtx_unlock(&rs.rs_mtx);
  // The connection is already condemned; what is left in it will not be parsed.
  if (force) return;
  for (;;) {
    mtx_lock(&rs.rs_mtx);
    bool expect_mark = rs.rs_flags & NFS_TCP_EXPECT_RPCMARKER;
    int resid = rs.rs_resid;
    mtx_unlock(&rs.rs_mtx);
    struct mbuf *mp;
    if (expect_mark) {
      if (!nfstcp_readable(so, NFSX_UNSIGNED)) return;
      if (!nfstcp_receive(so, nmp, NFSX_UNSIGNED, &mp)) return;
      uint8_t mark[NFSX_UNSIGNED];
      m_copydata(mp, 0, NFSX_UNSIGNED, mark);
      m_freem(mp);
      // The top bit marks the last fragment and is not part of the length: 0x80000064 is 100
      // bytes.
      uint32_t len = fxdr_get(mark) & ~0x80000000u;
      // After an unusable length there is no way to find the next mark in the stream, so the
      // connection has to be replaced.
      if (nfsm_reclen(fxdr_get(mark)) == 0) {
        kern_log(LOG_ERR, "%s (%d) from nfs server %s\n", "impossible packet length", static_cast<int>(len),
                 nmp->nm_mountp->mnt_stat.f_mntfromname);
        nfs_mark_for_reconnect(nmp);
        return;
      }
      mtx_lock(&rs.rs_mtx);
      rs.rs_resid = static_cast<int>(len);
      rs.rs_flags &= ~NFS_TCP_EXPECT_RPCMARKER;
      mtx_unlock(&rs.rs_mtx);
      continue;
    }
    if (resid == 0) return;
    // Waits for the entire record, so a reply is handed on in one chain.
    if (!nfstcp_readable(so, resid)) return;
    if (!nfstcp_receive(so, nmp, resid, &mp)) return;
    // Ready for the next mark before the reply is handed over; nfs_clnt_match_xid takes ownership
    // of mp.
    mtx_lock(&rs.rs_mtx);
    rs.rs_resid = 0;
    rs.rs_flags |= NFS_TCP_EXPECT_RPCMARKER;
    mtx_unlock(&rs.rs_mtx);
    nfs_clnt_match_xid(so, nmp, mp);
  }
}

// Takes datagrams until the socket has no more, one reply in each. An error merely ends the loop,
// since nfs_timer recovers lost datagrams by retransmission.
void nfs_clnt_udp_soupcall(struct socket *so, void *arg, int) {
  auto *nmp = static_cast<struct nfsmount *>(arg);
  for (;;) {
    struct uio auio = {};
    // Larger than a datagram can be, so each receive takes one whole.
    auio.remaining = 1000000000;
    auio.space = SEG_SYS;
    auio.rw = DIR_READ;
    struct mbuf *mp = nullptr, *control = nullptr;
    int rcvflg = MSG_DONTWAIT;
    int error = so->so_proto->pr_usrreqs->pru_soreceive(so, nullptr, &auio, &mp, &control, &rcvflg);
    m_freem(control);
    if (error != 0 || mp == nullptr) {
      m_freem(mp);
      return;
    }
    nfs_clnt_match_xid(so, nmp, mp);
  }
}

}  // namespace

// Must not sleep, as it runs inside the receive upcall; hence M_NOWAIT, and an ENOMEM that the
// caller answers by dropping the reply.
int nfs_realign(struct mbuf **pm, int) {
  nfs_realign_test++;
  bool copied = false;
  int error = nfsm_realign(pm, M_NOWAIT, &copied);
  if (copied) nfs_realign_count++;
  return error;
}

// Owns mp: it is either attached to the waiting call or freed. A dropped reply is not fatal,
// because the call stays queued and times out like a lost one.
void nfs_clnt_match_xid(struct socket *, struct nfsmount *nmp, struct mbuf *mp) {
  if (nfs_realign(&mp, 5 * NFSX_UNSIGNED) == ENOMEM) {
    m_freem(mp);
    nfsstats.rpcinvalid++;
    return;
  }
  struct nfsm_dcursor d = {mp, mtod(mp, uint8_t *)};
  // The first word is the transaction id, the second the message direction. Both are compared as
  // they lie on the wire, the form r_xid is kept in.
  auto *tl = static_cast<uint8_t *>(nfsm_dissect_xx_nonblock(2 * NFSX_UNSIGNED, &d));
  if (tl == nullptr || nfsm_word(tl + 4) != rpc_reply) {
    m_freem(mp);
    nfsstats.rpcinvalid++;
    return;
  }
  uint32_t xid = nfsm_word(tl);

  mtx_lock(&nfs_reqq_mtx);
  struct nfsreq *rep = nullptr;
  for (struct nfsreq *r : iterate(nfs_reqq)) {
    // A call that already has its reply is passed over, so a duplicate caused by a retransmission
    // ends up counted as unexpected and freed.
    if (r->r_mrep == nullptr && r->r_xid == xid) {
      rep = r;
      break;
    }
  }
  if (rep == nullptr) {
    mtx_unlock(&nfs_reqq_mtx);
    nfsstats.rpcunexpected++;
    m_freem(mp);
    return;
  }
  rep->r_mrep = mp;
  // The cursor stands just past the two words read here; nfs_request goes on decoding from it.
  rep->r_md = d;
  // Additive increase of the window for each reply.
  nfsm_cwnd_reply(&nmp->nm_cwnd, nmp->nm_sent);
  // R_SENT stands for one slot in nm_sent. Clearing the two together keeps nfs_request from giving
  // the slot back a second time when it unlinks the call.
  if (rep->r_flags & R_SENT) {
    rep->r_flags &= ~R_SENT;
    nmp->nm_sent -= NFS_CWNDSCALE;
  }
  // R_TIMING is set only for procedures of class 1 to 4, so the index is 0 to 3. The timer clears
  // it on a retransmitted datagram, whose reply could belong to either copy.
  if (rep->r_flags & R_TIMING) {
    // Smoothed round trip scaled by 8, deviation by 4.
    int c = proct[rep->r_procnum] - 1;
    nfsm_rtt_sample(&nmp->nm_srtt[c], &nmp->nm_sdrtt[c], rep->r_rtt);
  }
  // The server is answering again, so the back-off starts afresh for the whole mount.
  nmp->nm_timeouts = 0;
  // Done with the queue locked: the requester must take that lock to unlink the call, so it cannot
  // free rep before this is over.
  wakeup_nfsreq(rep);
  mtx_unlock(&nfs_reqq_mtx);
}

bool nfs_sig_pending(struct __sigset set) {
  for (int sig : nfs_sig_set)
    if (SIGISMEMBER(set, sig)) return true;
  return false;
}

// Returns 0 to go on, EIO for a terminated call or a forced unmount, and EINTR for a signal. The
// EIO tests come before the NFSMNT_INT test, so they also free callers on uninterruptible mounts.
int nfs_sigintr(struct nfsmount *nmp, struct nfsreq *rep, struct thread *td) {
  if (nmp->nm_flag & NFSMNT_NFSV4) return nfs4_sigintr(nmp, rep, td);
  if (rep != nullptr && (rep->r_flags & R_SOFTTERM)) return EIO;
  if (nmp->nm_mountp != nullptr && (nmp->nm_mountp->mnt_kern_flag & MK_FORCED_UNMOUNT)) return EIO;
  if (!(nmp->nm_flag & NFSMNT_INT) || td == nullptr) return 0;
  struct proc *p = td->td_proc;
  PROC_LOCK(p);
  // Signals pending for the process or the thread, less those the thread blocks and those the
  // process ignores.
  struct __sigset pending = p->p_siglist;
  for (int i = 0; i < 4; i++) pending.__bits[i] = (pending.__bits[i] | td->td_siglist.__bits[i]) & ~td->td_sigmask.__bits[i];
  if (p->p_sigacts != nullptr) {
    mtx_lock(&p->p_sigacts->ps_mtx);
    for (int i = 0; i < 4; i++) pending.__bits[i] &= ~p->p_sigacts->ps_sigignore.__bits[i];
    mtx_unlock(&p->p_sigacts->ps_mtx);
  }
  PROC_UNLOCK(p);
  return nfs_sig_pending(pending) ? EINTR : 0;
}

// Blocks everything but the signals in nfs_sig_set that the thread has open and the process does
// not ignore. If SIGINT was blocked and SIGTERM was open, only SIGTERM of the two can end the
// sleep. The previous mask goes to oldset for nfs_restore_sigmask.
void nfs_set_sigmask(struct thread *td, struct __sigset *oldset) {
  if (td == nullptr) td = curthread;
  struct proc *p = td->td_proc;
  struct __sigset newset;
  for (uint32_t &w : newset.__bits) w = ~0u;
  PROC_LOCK(p);
  if (p->p_sigacts != nullptr) mtx_lock(&p->p_sigacts->ps_mtx);
  for (int sig : nfs_sig_set) {
    bool ignored = p->p_sigacts != nullptr && SIGISMEMBER(p->p_sigacts->ps_sigignore, sig);
    if (!SIGISMEMBER(td->td_sigmask, sig) && !ignored) SIGDELSET(newset, sig);
  }
  if (p->p_sigacts != nullptr) mtx_unlock(&p->p_sigacts->ps_mtx);
  PROC_UNLOCK(p);
  (void)kern_sigprocmask(td, SIG_SETMASK, &newset, oldset, 0);
}

void nfs_restore_sigmask(struct thread *td, struct __sigset *set) {
  if (td == nullptr) td = curthread;
  (void)kern_sigprocmask(td, SIG_SETMASK, set, nullptr, 0);
}

// Callers hold nfs_reqq_mtx. The call stays on the queue: its requester wakes, sees R_SOFTTERM,
// and does the unlinking and freeing. The window slot is returned here at most once, guarded by
// R_SENT.
void nfs_softterm(struct nfsreq *rep) {
  rep->r_flags |= R_SOFTTERM;
  if (rep->r_flags & R_SENT) {
    rep->r_nmp->nm_sent -= NFS_CWNDSCALE;
    rep->r_flags &= ~R_SENT;
  }
  wakeup_nfsreq(rep);
}

void nfs_timer(void *) {
  mtx_lock(&Giant);
  mtx_lock(&nfs_reqq_mtx);
  time_t now = time_uptime;
  for (struct nfsreq *rep : iterate(nfs_reqq)) {
    struct nfsmount *nmp = rep->r_nmp;
    if (rep->r_mrep != nullptr || (rep->r_flags & R_SOFTTERM)) continue;
    // An interrupted call is not sent again; its requester will end it.
    if (nfs_sigintr(nmp, rep, rep->r_td) != 0) continue;
    // Complains after more than two retransmissions or a failed resend, and then no more often
    // than nm_tprintf_delay seconds for each call.
    if (nmp->nm_tprintf_initial_delay != 0 && (rep->r_rexmit > 2 || (rep->r_flags & R_RESENDERR)) &&
        rep->r_lastmsg + nmp->nm_tprintf_delay < now) {
      rep->r_lastmsg = static_cast<int>(now);
      nfs_down(rep, nmp, rep->r_td, "not responding", 0, NFSSTA_TIMEO);
    }
    // A negative r_rtt means the call is waiting to be sent, for want of window, buffer space or a
    // socket. It skips the clock and is tried on every run.
    if (rep->r_rtt >= 0) {
      rep->r_rtt++;
      int cls = proct[rep->r_procnum];
      // Estimators exist only for timed classes; class 0 and mounts with fixed timers use
      // nm_timeo.
      int timeo = (nmp->nm_flag & NFSMNT_DUMBTIMR) || cls == 0 ? nmp->nm_timeo : nfs_rto(nmp, cls);
      if (nmp->nm_timeouts > 0) timeo *= nfs_backoff[nmp->nm_timeouts - 1];
      if (rep->r_rtt <= timeo) continue;
      // Shared by the mount, so one slow call lengthens the wait of the others too, until a reply
      // resets it.
      if (nmp->nm_timeouts < NFS_MAXTIMEOUTS) nmp->nm_timeouts++;
    }
    // Out of retries, which happens on soft mounts; nfs_reply then normally reports ETIMEDOUT.
    if (rep->r_rexmit >= rep->r_retry) {
      nfsstats.rpctimeouts++;
      nfs_softterm(rep);
      continue;
    }
    if (nmp->nm_sotype != SOCK_DGRAM) {
      // The requester resends, reconnecting first when it must.
      if (++rep->r_rexmit > NFS_MAXREXMIT) rep->r_rexmit = NFS_MAXREXMIT;
      rep->r_flags |= R_MUSTRESEND;
      wakeup_nfsreq(rep);
      rep->r_rtt = 0;
      continue;
    }
    struct socket *so = nmp->nm_so;
    if (so == nullptr) continue;
    // Set before trying: if there is no room or no memory the call stays at -1 and is tried again
    // on the next run, without waiting out another time-out.
    rep->r_rtt = -1;
    // Resend only with room for the whole call, within the window.
    struct mbuf *m;
    // A call with R_SENT already holds its slot and may be repeated even when the window is full;
    // a first transmission needs nm_sent below nm_cwnd.
    if (sbspace(&so->so_snd) >= rep->r_mreq->m_pkthdr.len &&
        ((nmp->nm_flag & NFSMNT_DUMBTIMR) || (rep->r_flags & R_SENT) || nmp->nm_sent < nmp->nm_cwnd) &&
        (m = m_copym(rep->r_mreq, 0, M_COPYALL, M_NOWAIT)) != nullptr) {
      mtx_unlock(&nfs_reqq_mtx);
      struct sockaddr *to = (nmp->nm_flag & NFSMNT_NOCONN) ? nmp->nm_nam : nullptr;
      int error = so->so_proto->pr_usrreqs->pru_send(so, 0, m, to, nullptr, curthread);
      mtx_lock(&nfs_reqq_mtx);
      if (error != 0) {
        // On a connectionless socket a failed send is treated as passing, and the error is cleared
        // so that it does not fail the next operation.
        if (!(nmp->nm_soflags & PR_CONNREQUIRED) && error != EINTR && error != EIO && error != ERESTART &&
            error != EWOULDBLOCK)
          so->so_error = 0;
        rep->r_flags |= R_RESENDERR;
      } else {
        rep->r_flags &= ~R_RESENDERR;
        if (rep->r_flags & R_SENT) {
          // A retransmission: its round trip says nothing, and the window
          // halves.
          rep->r_flags &= ~R_TIMING;
          if (++rep->r_rexmit > NFS_MAXREXMIT) rep->r_rexmit = NFS_MAXREXMIT;
          nfsm_cwnd_rexmit(&nmp->nm_cwnd);
          nfsstats.rpcretries++;
        } else {
          rep->r_flags |= R_SENT;
          nmp->nm_sent += NFS_CWNDSCALE;
        }
        rep->r_rtt = 0;
      }
    }
  }
  mtx_unlock(&nfs_reqq_mtx);
  mtx_unlock(&Giant);
  // Rearms itself after each pass; nfs_request starts the timer with the first queued call and
  // stops it after the last.
  callout_reset(&nfs_callout, nfs_ticks, nfs_timer, nullptr);
}

void nfs_msg(struct thread *td, const char *server, const char *msg, int error) {
  struct proc *p = td != nullptr ? td->td_proc : nullptr;
  if (error != 0)
    tprintf(p, LOG_INFO, "nfs server %s: %s, error %d\n", server, msg, error);
  else
    tprintf(p, LOG_INFO, "nfs server %s: %s\n", server, msg);
}

void nfs_down(struct nfsreq *rep, struct nfsmount *nmp, struct thread *td, const char *msg, int error, int flags) {
  if (nmp == nullptr) return;
  // The state bit limits the event to one for each outage, however many calls time out.
  if ((flags & NFSSTA_TIMEO) && !(nmp->nm_state & NFSSTA_TIMEO)) {
    vfs_event_signal(&nmp->nm_mountp->mnt_stat.f_fsid, VQ_NOTRESP, 0);
    nmp->nm_state |= NFSSTA_TIMEO;
  }
  // Remembered so that nfs_up announces the recovery only for a call that had complained.
  if (rep != nullptr) rep->r_flags |= R_TPRINTFMSG;
  nfs_msg(td, nmp->nm_mountp->mnt_stat.f_mntfromname, msg, error);
}

// With a null rep the message is printed unconditionally. The recovery event is separate and fires
// once, when the mount's time-out state is cleared.
void nfs_up(struct nfsreq *rep, struct nfsmount *nmp, struct thread *td, const char *msg, int flags) {
  if (nmp == nullptr) return;
  if (rep == nullptr || (rep->r_flags & R_TPRINTFMSG)) nfs_msg(td, nmp->nm_mountp->mnt_stat.f_mntfromname, msg, 0);
  if ((flags & NFSSTA_TIMEO) && (nmp->nm_state & NFSSTA_TIMEO)) {
    nmp->nm_state &= ~NFSSTA_TIMEO;
    vfs_event_signal(&nmp->nm_mountp->mnt_stat.f_fsid, VQ_NOTRESP, 1);
  }
}

// A sleeping lock kept as a bit in nm_state, which serializes sends and reconnections on a mount.
// A non-zero return means that the lock is not held.
int nfs_sndlock(struct nfsreq *rep) {
  int *statep = &rep->r_nmp->nm_state;
  int slpflag = (rep->r_nmp->nm_flag & NFSMNT_INT) ? PCATCH : 0, slptimeo = 0;
  while (*statep & NFSSTA_SNDLOCK) {
    int error = nfs_sigintr(rep->r_nmp, rep, rep->r_td);
    if (error != 0) return error;
    *statep |= NFSSTA_WANTSND;
    (void)tsleep(statep, slpflag | (PZERO - 1), "nfsndlck", slptimeo);
    // A signal that is not one of ours must not spin us: from now on the
    // sleeps are timed instead.
    if (slpflag == PCATCH) {
      slpflag = 0;
      slptimeo = 2 * hz;
    }
  }
  *statep |= NFSSTA_SNDLOCK;
  return 0;
}

void nfs_sndunlock(struct nfsreq *rep) {
  int *statep = &rep->r_nmp->nm_state;
  if ((*statep & NFSSTA_SNDLOCK) == 0) panic("nfs sndunlock");
  *statep &= ~NFSSTA_SNDLOCK;
  // Wakes all the waiters; each tests the bit again, and one of them gets the lock.
  if (*statep & NFSSTA_WANTSND) {
    *statep &= ~NFSSTA_WANTSND;
    wakeup(statep);
  }
}

// Terminates the mount's unanswered calls, then waits for their requesters to unlink them. Returns
// EBUSY if some are still queued at the end.
int nfs_nmcancelreqs(struct nfsmount *nmp) {
  mtx_lock(&nfs_reqq_mtx);
  for (struct nfsreq *rep : iterate(nfs_reqq)) {
    // A call that has its reply is finishing by itself, and a terminated one has already been
    // woken.
    if (rep->r_nmp != nmp || rep->r_mrep != nullptr || (rep->r_flags & R_SOFTTERM)) continue;
    nfs_softterm(rep);
  }
  mtx_unlock(&nfs_reqq_mtx);
  // Up to 30 looks, each followed by a sleep of at most a second. nfs_request's wakeup on the
  // queue ends a sleep early and still uses up a look.
  for (int i = 0; i < 30; i++) {
    bool left = false;
    mtx_lock(&nfs_reqq_mtx);
    for (struct nfsreq *rep : iterate(nfs_reqq)) left = left || rep->r_nmp == nmp;
    mtx_unlock(&nfs_reqq_mtx);
    if (!left) return 0;
    (void)tsleep(&nfs_reqq, PSOCK, "nfscancel", hz);
  }
  return EBUSY;
}

namespace {

// Waits for the reply of a call, resending and reconnecting on streams as
// the upcalls and the timer ask.
int nfs_reply(struct nfsreq *rep) {
  struct nfsmount *nmp = rep->r_nmp;
  // True for sequenced packets as well as byte streams; only datagrams are resent by the timer
  // itself.
  bool stream = nmp->nm_sotype != SOCK_DGRAM;
  int error;
  // Held until the call has nothing left to send. Every return inside the block below must release
  // it.
  if (stream && (error = nfs_sndlock(rep)) != 0) return error;
  for (;;) {
    if (stream) {
    again:
      // Looked at again after each reconnection, because the reply or a termination may have come
      // while this thread slept. A reply wins over a termination.
      mtx_lock(&nfs_reqq_mtx);
      bool have = rep->r_mrep != nullptr, term = rep->r_flags & R_SOFTTERM;
      mtx_unlock(&nfs_reqq_mtx);
      if (have) {
        nfs_sndunlock(rep);
        return 0;
      }
      if (term) {
        nfs_sndunlock(rep);
        return EINTR;
      }
      bool force = false;
      if (nmp->nm_so != nullptr && nmp->nm_sotype == SOCK_STREAM) {
        mtx_lock(&nmp->nm_nfstcpstate.rs_mtx);
        force = nmp->nm_nfstcpstate.rs_flags & NFS_TCP_FORCE_RECONNECT;
        mtx_unlock(&nmp->nm_nfstcpstate.rs_mtx);
      }
      if (nmp->nm_so == nullptr || force) {
        error = nfs_reconnect(rep);
        if (error != 0) {
          nfs_sndunlock(rep);
          return error;
        }
        goto again;
      }
      // A loop, since nfs_send can return 0 and still leave R_MUSTRESEND set.
      while (rep->r_flags & R_MUSTRESEND) {
        struct mbuf *m = m_copym(rep->r_mreq, 0, M_COPYALL, M_WAITOK);
        nfsstats.rpcretries++;
        error = nfs_send(nmp->nm_so, nmp->nm_nam, m, rep);
        if (error != 0) {
          // An interruption ends the call; another error, such as a broken pipe, is met by
          // reconnecting and starting over.
          if (error == EINTR || error == ERESTART || (error = nfs_reconnect(rep)) != 0) {
            nfs_sndunlock(rep);
            return error;
          }
          goto again;
        }
      }
      // Released before the wait, so that other calls can be sent while this one waits for its
      // reply.
      nfs_sndunlock(rep);
    }
    int slpflag = (nmp->nm_flag & NFSMNT_INT) ? PCATCH : 0;
    error = 0;
    mtx_lock(&nfs_reply_mtx);
    for (;;) {
      mtx_lock(&nfs_reqq_mtx);
      // Rechecked after every wake, with nfs_reply_mtx held up to the msleep, so that a reply
      // attached in between is not missed.
      bool done = rep->r_mrep != nullptr || (rep->r_flags & R_SOFTTERM) ||
                  (stream && (rep->r_flags & R_MUSTRESEND));
      mtx_unlock(&nfs_reqq_mtx);
      if (done || error != 0) break;
      error = nfs_msleep(rep->r_td, rep, &nfs_reply_mtx, slpflag | (PZERO - 1), "nfsreq", 0);
    }
    mtx_unlock(&nfs_reply_mtx);
    // Applies even if a reply has just been attached; nfs_request then frees it.
    if (error == EINTR || error == ERESTART) return EINTR;
    if (rep->r_flags & R_SOFTTERM) return ETIMEDOUT;
    // A connection to mend or a call to send again. Sequenced-packet
    // mounts end their wait on must-resend too, and resend as streams do
    // rather than return without a reply.
    if (stream && rep->r_mrep == nullptr) {
      bool force = false;
      if (nmp->nm_sotype == SOCK_STREAM) {
        mtx_lock(&nmp->nm_nfstcpstate.rs_mtx);
        force = nmp->nm_nfstcpstate.rs_flags & NFS_TCP_FORCE_RECONNECT;
        mtx_unlock(&nmp->nm_nfstcpstate.rs_mtx);
      }
      if (force || (rep->r_flags & R_MUSTRESEND)) {
        // The top of the loop expects the send lock to be held, so it is taken again before going
        // back.
        if ((error = nfs_sndlock(rep)) != 0) return error;
        continue;
      }
    }
    return error;
  }
}

}  // namespace

// Consumes mrest on its own paths. On success the caller owns *mrp, and d stands just past the
// status word. A version 3 error status also hands over the reply, flagged by NFSERR_RETERR; after
// other errors there is no reply to free.
int nfs_request(struct vnode *vp, struct mbuf *mrest, int procnum, struct thread *td, struct ucred *cred,
                struct mbuf **mrp, struct nfsm_dcursor *d) {
  struct nfsmount *nmp = VFSTONFS(vp->v_mount);
  if (vp->v_mount->mnt_kern_flag & MK_FORCED_UNMOUNT) {
    m_freem(mrest);
    return ESTALE;
  }
  if (nmp->nm_flag & NFSMNT_NFSV4) return nfs4_request(vp, mrest, procnum, td, cred, mrp, d);
  auto *rep = static_cast<struct nfsreq *>(malloc(sizeof(struct nfsreq), M_NFSREQ, M_WAITOK | M_ZERO));
  rep->r_nmp = nmp;
  rep->r_vp = vp;
  rep->r_td = td;
  rep->r_procnum = procnum;
  // Backdated so that the first complaint comes after the shorter initial delay. With delays of 12
  // and 30 seconds it is set 18 seconds into the past, and the timer's 30-second test passes once
  // more than 12 seconds have gone by.
  rep->r_lastmsg = static_cast<int>(time_uptime) - (nmp->nm_tprintf_delay - nmp->nm_tprintf_initial_delay);

  if (cred->cr_ngroups < 1) panic("nfsreq nogrps");
  // Five fixed words, then one for each supplementary group; the first group is in the fixed part.
  // Five groups under a limit of 16 give 20 + 4 * 4 = 36 bytes.
  int auth_len = 20 + 4 * imin(cred->cr_ngroups - 1, nmp->nm_numgrps);
  int mrest_len = m_length(mrest, nullptr);
  struct mbuf *mheadend;
  uint32_t *xidp;
  struct mbuf *m = nfsm_rpchead(cred, nmp->nm_flag, procnum, RPCAUTH_UNIX, auth_len, mrest, mrest_len, &mheadend,
                                &xidp);
  // The stream record mark goes in front; the id word stays where it is.
  if (nmp->nm_sotype == SOCK_STREAM) {
    m = m_prepend_room(m, NFSX_UNSIGNED, M_WAITOK);
    // The mark does not count itself: a chain of 104 bytes with the mark announces 100.
    txdr_put(mtod(m, uint8_t *), nfsm_recmark(static_cast<uint32_t>(m->m_pkthdr.len - NFSX_UNSIGNED)));
  }
  rep->r_mreq = m;
  auto *xidw = reinterpret_cast<uint8_t *>(xidp);
  rep->r_xid = nfsm_word(xidw);

  int error;
  for (;;) {
    rep->r_retry = (nmp->nm_flag & NFSMNT_SOFT) ? nmp->nm_retry : NFS_MAXREXMIT + 1;
    rep->r_rtt = rep->r_rexmit = 0;
    rep->r_flags = proct[procnum] > 0 ? R_TIMING : 0;
    rep->r_mrep = nullptr;
    nfsstats.rpcrequests++;

    mtx_lock(&nfs_reqq_mtx);
    if (nfs_reqq.empty()) callout_reset(&nfs_callout, nfs_ticks, nfs_timer, nullptr);
    // Queued before it is sent, so that even an immediate reply finds its call.
    nfs_reqq.insert_tail(rep);
    mtx_unlock(&nfs_reqq_mtx);

    error = 0;
    // Without a socket or, for datagrams, without room in the window, nothing is sent here. The
    // timer sends a waiting datagram, and on other sockets nfs_reply reconnects first.
    if (nmp->nm_so != nullptr &&
        (nmp->nm_sotype != SOCK_DGRAM || (nmp->nm_flag & NFSMNT_DUMBTIMR) || nmp->nm_sent < nmp->nm_cwnd)) {
      error = nfs_sndlock(rep);
      if (error == 0) {
        // Only a copy is sent; the original is kept for retransmissions.
        struct mbuf *copy = m_copym(m, 0, M_COPYALL, M_WAITOK);
        error = nfs_send(nmp->nm_so, nmp->nm_nam, copy, rep);
        nfs_sndunlock(rep);
      }
      mtx_lock(&nfs_reqq_mtx);
      // A slot is taken only if the call really went out. The reply may already have been matched
      // by now, in which case the slot is returned when the call is unlinked below.
      if (error == 0 && !(rep->r_flags & R_MUSTRESEND)) {
        nmp->nm_sent += NFS_CWNDSCALE;
        rep->r_flags |= R_SENT;
      }
      mtx_unlock(&nfs_reqq_mtx);
    } else {
      rep->r_rtt = -1;
    }
    // A broken pipe is left to nfs_reply, which finds R_MUSTRESEND set and mends the connection.
    if (error == 0 || error == EPIPE) error = nfs_reply(rep);

    mtx_lock(&nfs_reqq_mtx);
    // From here a late reply no longer finds this call, so r_mrep cannot change any more.
    nfs_reqq.remove(rep);
    if (nfs_reqq.empty()) callout_stop(&nfs_callout);
    if (rep->r_flags & R_SENT) {
      rep->r_flags &= ~R_SENT;
      nmp->nm_sent -= NFS_CWNDSCALE;
    }
    mtx_unlock(&nfs_reqq_mtx);
    // Whoever waits for the mount's calls to go may look again.
    wakeup(&nfs_reqq);

    if (error == 0) {
      mtx_lock(&Giant);
      nfs_up(rep, nmp, td, "is alive again", NFSSTA_TIMEO);
      mtx_unlock(&Giant);
    }
    struct mbuf *mrep = rep->r_mrep;
    if (error != 0) {
      // A reply can be attached even though the wait failed, for instance when a signal arrived
      // together with it.
      m_freem(mrep);
      m_freem(rep->r_mreq);
      free(rep, M_NFSREQ);
      return error;
    }
    if (mrep == nullptr) panic("nfs_request: rep->r_mrep shouldn't be NULL if no error\n");

    struct nfsm_dcursor md = rep->r_md;
    error = nfsm_rpcreply(&md);
    uint8_t *tl = error == 0 ? static_cast<uint8_t *>(nfsm_dissect_xx(NFSX_UNSIGNED, &md)) : nullptr;
    // The reply ended before its status word.
    if (error == 0 && tl == nullptr) error = EBADRPC;
    if (error != 0) {
      m_freem(mrep);
      m_freem(rep->r_mreq);
      free(rep, M_NFSREQ);
      return error;
    }
    int status = static_cast<int>(fxdr_get(tl));
    if (status == 0) {
      *mrp = mrep;
      *d = md;
      m_freem(rep->r_mreq);
      free(rep, M_NFSREQ);
      return 0;
    }
    if ((nmp->nm_flag & NFSMNT_NFSV3) && status == NFSERR_TRYLATER) {
      m_freem(mrep);
      time_t until = time_second + nfs3_jukebox_delay;
      while (time_second < until) (void)tsleep(&lbolt, PSOCK, "nqnfstry", 0);
      // A new id makes this a new call to the server rather than a repeat of the refused one, and
      // a late reply to the old id will not match. Zero is skipped: 0xffffffff is followed by 1.
      if (++nfs_xid == 0) nfs_xid++;
      rep->r_xid = txdr_unsigned(nfs_xid);
      // Written into the saved request in place, so the copies sent from now on carry the new id.
      nfsm_setword(xidw, rep->r_xid);
      continue;
    }
    // The server no longer knows the file, so the cached names leading to it are dropped.
    if (status == ESTALE) cache_purge(vp);
    // Version 3 replies can carry attributes after an error status, so the caller gets the reply
    // to decode and free.
    if (nmp->nm_flag & NFSMNT_NFSV3) {
      *mrp = mrep;
      *d = md;
      error = status | NFSERR_RETERR;
    } else {
      m_freem(mrep);
      error = status;
    }
    m_freem(rep->r_mreq);
    free(rep, M_NFSREQ);
    return error;
  }
}
