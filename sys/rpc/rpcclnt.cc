// The kernel's RPC client. Every outstanding call of every client is on one
// queue, oldest first; whichever thread holds a client's receive lock reads
// its socket and hands each reply to the call it belongs to. Datagram calls
// are resent by the timer within a congestion window, streams resend after
// reconnecting.

#include "rpc/rpcclnt.h"

#include "netinet/in.h"
#include "netinet/ip_var.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "nfs/nfsproto.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"

// Carries a remote call from argument chain to decoded reply. rpcclnt_request builds the header,
// queues a task and sends it, then rpcclnt_reply takes turns with other waiters at reading the
// socket until the task has its reply or an error; the request then unlinks the task and decodes
// what came. The timer sees only the queue and talks to waiting threads through r_flags:
// R_SOFTTERM ends a call, R_MUSTRESEND asks for another send. rpcclnt_init must run first, and a
// client goes through create, setup and connect before its first request.
MALLOC_DEFINE(M_RPC, "rpcclnt", "rpc state");

struct rpcstats_t rpcstats;
int rpcclnt_ticks;
struct callout rpcclnt_callout;
// Indexed by rc_timeouts - 1, so three time-outs in a row multiply the time-out by 8. The table
// needs RPC_MAXTIMEOUTS entries, because the timer lets rc_timeouts grow to that value.
const int rpcclnt_backoff[8] = {2, 4, 8, 16, 32, 64, 128, 256};
tailq<rpctask, &rpctask::r_chain> rpctask_q;

SYSCTL_NODE(_kern, OID_AUTO, rpc, CTLFLAG_RW, nullptr, "RPC Subsystem");
SYSCTL_UINT(_kern_rpc, OID_AUTO, retries, CTLFLAG_RD, &rpcstats.rpcretries, 0, "retries");
SYSCTL_UINT(_kern_rpc, OID_AUTO, request, CTLFLAG_RD, &rpcstats.rpcrequests, 0, "request");
SYSCTL_UINT(_kern_rpc, OID_AUTO, timeouts, CTLFLAG_RD, &rpcstats.rpctimeouts, 0, "timeouts");
SYSCTL_UINT(_kern_rpc, OID_AUTO, unexpected, CTLFLAG_RD, &rpcstats.rpcunexpected, 0, "unexpected");
SYSCTL_UINT(_kern_rpc, OID_AUTO, invalid, CTLFLAG_RD, &rpcstats.rpcinvalid, 0, "invalid");

namespace {

// The header words, in network order.
uint32_t rpc_call_w, rpc_vers_w, rpc_reply_w;

// The last transaction id drawn, global to every client.
uint32_t rpcclnt_xid;
bool rpcclnt_xid_touched;

// Guards the queue, the in-flight units, the window and the estimators
// between callers and the timer.
struct mtx rpctask_mtx;

// One call in flight costs 256 units rather than 1, so the window can grow by fractions of a call.
// The ceiling below is 8192 units, or 32 calls.
constexpr int RPC_CWNDSCALE = 256;
constexpr int RPC_MAXCWND = RPC_CWNDSCALE * 32;
// Ceiling for r_rexmit. A client without RPCCLNT_SOFT gets a retry limit of one more than this,
// which the counter can never reach.
constexpr int RPC_MAXREXMIT = 100;
constexpr int RPC_MAXTIMEOUTS = 8;
constexpr int RPC_MAXPKTHDR = 404;
constexpr int RPC_MAXPACKET = 32768 + RPC_MAXPKTHDR;
constexpr int kLevelTcp = 6, kTcpNodelay = 1, kProtoTcp = 6;

// The signals that end a call on an interruptible client.
constexpr int rpc_sig_set[] = {SIGINT, SIGTERM, SIGHUP, SIGKILL, SIGQUIT};

// Reads the protocol flags that rpcclnt_connect copies from the socket, so the answer means
// something only after a socket has been created once.
bool connection_oriented(const struct rpcclnt *rpc) { return (rpc->rc_soflags & PR_CONNREQUIRED) != 0; }

int setopt_int(struct socket *so, int level, int name, int val) {
  return so_setsockopt(so, level, name, &val, sizeof val);
}

// The first id is fully random; later ones advance by a random 1 to 255. A zero step is drawn
// again, since it would give two successive calls the same id and a reply could then match either.
// Wrapping past 32 bits is harmless because ids are only compared for equality.
uint32_t next_xid() {
  if (!rpcclnt_xid_touched) {
    rpcclnt_xid = arc4random();
    rpcclnt_xid_touched = true;
    return rpcclnt_xid;
  }
  uint32_t step;
  do step = arc4random() & 0xff;
  while (step == 0);
  rpcclnt_xid += step;
  return rpcclnt_xid;
}

// Classes count from 1 while the arrays count from 0. Class 0 means untimed and would index before
// the arrays, so the caller must rule it out first.
int rpcclnt_rto(const struct rpcclnt *rpc, int cls) { return nfsm_rto(rpc->rc_srtt[cls - 1], rpc->rc_sdrtt[cls - 1], cls); }

// Marks a call as given up; its own thread notices the flag and returns EINTR. The window unit
// goes back here, and R_SENT is cleared with it so that the cleanup in rpcclnt_request does not
// subtract the same 256 twice. Callers hold rpctask_mtx.
void rpcclnt_softterm(struct rpctask *task) {
  task->r_flags |= R_SOFTTERM;
  if (task->r_flags & R_SENT) {
    task->r_rpcclnt->rc_sent -= RPC_CWNDSCALE;
    task->r_flags &= ~R_SENT;
  }
}

void rpcclnt_msg(struct thread *td, const char *server, const char *msg) {
  struct proc *p = td != nullptr ? td->td_proc : nullptr;
  tprintf(p, LOG_INFO, "nfs server %s: %s\n", server, msg);
}

// A sleeping lock made of two bits in rc_flag: `held` marks the owner, `wanted` tells the owner
// that somebody sleeps. On an error the lock has not been taken and must not be released. Both
// locks of a client sleep on the same address, so a wakeup may be for the other lock and the loop
// has to test the bit again.
int rpcclnt_lock(struct rpctask *task, int held, int wanted, const char *wmesg) {
  struct rpcclnt *rpc = task->r_rpcclnt;
  int slpflag = (rpc->rc_flag & RPCCLNT_INT) ? PCATCH : 0, slptimeo = 0;
  while (rpc->rc_flag & held) {
    int error = rpcclnt_sigintr(rpc, task, task->r_td);
    if (error != 0) return error;
    rpc->rc_flag |= wanted;
    (void)tsleep(rpc, slpflag | (PZERO - 1), wmesg, slptimeo);
    // Only the first sleep can be broken by a signal. A pending signal that rpcclnt_sigintr does
    // not count would otherwise end every later sleep at once and spin the loop; from here on
    // signals are polled every two seconds instead.
    if (slpflag == PCATCH) {
      slpflag = 0;
      slptimeo = 2 * hz;
    }
  }
  rpc->rc_flag |= held;
  return 0;
}

void rpcclnt_unlock(struct rpcclnt *rpc, int held, int wanted, const char *what) {
  if (!(rpc->rc_flag & held)) panic("%s", what);
  rpc->rc_flag &= ~held;
  // All sleepers are woken and the wanted bit is dropped with them; those that lose the race set
  // it again before they go back to sleep.
  if (rpc->rc_flag & wanted) {
    rpc->rc_flag &= ~wanted;
    wakeup(rpc);
  }
}

int rpcclnt_sndlock(struct rpctask *task) { return rpcclnt_lock(task, RPCCLNT_SNDLOCK, RPCCLNT_WANTSND, "rpcsndlck"); }
void rpcclnt_sndunlock(struct rpcclnt *rpc) { rpcclnt_unlock(rpc, RPCCLNT_SNDLOCK, RPCCLNT_WANTSND, "rpc sndunlock"); }
int rpcclnt_rcvlock(struct rpctask *task) { return rpcclnt_lock(task, RPCCLNT_RCVLOCK, RPCCLNT_WANTRCV, "rpcrcvlk"); }
void rpcclnt_rcvunlock(struct rpcclnt *rpc) { rpcclnt_unlock(rpc, RPCCLNT_RCVLOCK, RPCCLNT_WANTRCV, "nfs rcvunlock"); }

}  // namespace

// Consumes `top` on every path, also when nothing is sent, so callers that may need to resend pass
// a copy. A return of 0 does not prove that the call went out: R_MUSTRESEND on the task tells the
// difference.
int rpcclnt_send(struct socket *so, struct sockaddr *nam, struct mbuf *top, struct rpctask *task) {
  struct rpcclnt *rpc = task != nullptr ? task->r_rpcclnt : nullptr;
  if (task != nullptr && (task->r_flags & R_SOFTTERM)) {
    m_freem(top);
    return EINTR;
  }
  if (so == nullptr) {
    if (task != nullptr) task->r_flags |= R_MUSTRESEND;
    m_freem(top);
    return 0;
  }
  // Cleared before the send, not after it, so that a failure below can set it again and the resend
  // loop in rpcclnt_receive sees the outcome of this attempt.
  if (task != nullptr) task->r_flags &= ~R_MUSTRESEND;
  // Without a request the socket itself says how it sends.
  const bool connection = rpc != nullptr ? connection_oriented(rpc) : (so->so_proto->pr_flags & PR_CONNREQUIRED) != 0;
  const int sotype = rpc != nullptr ? rpc->rc_sotype : so->so_type;
  // A connected socket already knows its peer, so the address is given only for an unconnected
  // datagram socket.
  struct sockaddr *to = connection || (so->so_state & SS_ISCONNECTED) ? nullptr : nam;
  int flags = sotype == SOCK_SEQPACKET ? MSG_EOR : 0;
  int error = so->so_proto->pr_usrreqs->pru_sosend(so, to, nullptr, top, nullptr, flags, curthread);
  if (error == 0) return 0;
  if (task != nullptr) {
    kern_log(LOG_INFO, "rpc send error %d for service %s\n", error, rpc->rc_prog->prog_name);
    if (task->r_flags & R_SOFTTERM)
      error = EINTR;
    else
      task->r_flags |= R_MUSTRESEND;
  } else {
    kern_log(LOG_INFO, "rpc service send error %d\n", error);
  }
  // Only errors that callers act on pass through: signals, a would-block and a broken pipe.
  // ENOBUFS, for example, comes back as 0 with R_MUSTRESEND set when there is a task.
  if (error != EINTR && error != ERESTART && error != EWOULDBLOCK && error != EPIPE) error = 0;
  return error;
}

namespace {

// Reads with wait-all until `len` bytes came or the stream fails.
int stream_read(struct socket *so, int len, struct mbuf **mp, int *got, bool retry_signals, struct rpctask *task) {
  struct uio auio = {};
  auio.remaining = len;
  auio.space = SEG_SYS;
  auio.rw = DIR_READ;
  *mp = nullptr;
  int error;
  // A receive may end early with part of the data, so the pieces are chained and the uio keeps
  // count of what is still missing. With retry_signals the loop also rides out EINTR and ERESTART,
  // which the body of a record needs: leaving halfway would make the next reader take body bytes
  // for a record mark.
  do {
    struct mbuf *m = nullptr;
    int rcvflg = MSG_WAITALL;
    error = so->so_proto->pr_usrreqs->pru_soreceive(so, nullptr, &auio, &m, nullptr, &rcvflg);
    if (m != nullptr) {
      if (*mp == nullptr)
        *mp = m;
      else
        m_cat(*mp, m);
    }
    if (error == EWOULDBLOCK && !retry_signals && (task->r_flags & R_SOFTTERM)) return EINTR;
  } while ((error == EWOULDBLOCK || (retry_signals && (error == EINTR || error == ERESTART))) && auio.remaining > 0);
  *got = len - static_cast<int>(auio.remaining);
  return error;
}

// Reads one whole message; the caller holds the receive lock. On success *mp is the caller's, and
// on failure it is null. The send lock is taken first on connected types because the socket may
// have to be replaced or the call resent before there is anything to read.
int rpcclnt_receive(struct rpctask *task, struct sockaddr **aname, struct mbuf **mp, struct thread *td) {
  struct rpcclnt *rpc = task->r_rpcclnt;
  *mp = nullptr;
  *aname = nullptr;
  int error;
  if (rpc->rc_sotype != SOCK_DGRAM) {
    if ((error = rpcclnt_sndlock(task)) != 0) return error;
  tryagain:
    // Reached again after each reconnect, since the call may have been given up while the thread
    // slept. Every exit before the unlock further down has to release the send lock.
    if (task->r_mrep != nullptr || (task->r_flags & R_SOFTTERM)) {
      rpcclnt_sndunlock(rpc);
      return EINTR;
    }
    if (rpc->rc_so == nullptr) {
      if ((error = rpcclnt_reconnect(task, td)) != 0) {
        rpcclnt_sndunlock(rpc);
        return error;
      }
      goto tryagain;
    }
    // A reconnect marks the calls of the client for resending, and this is where a waiting thread
    // resends its own. A copy goes out because r_mreq must survive for further attempts. The loop
    // tests the flag and not the error, as rpcclnt_send reports some failed sends as 0.
    while (task->r_flags & R_MUSTRESEND) {
      struct mbuf *m = m_copym(task->r_mreq, 0, M_COPYALL, M_WAITOK);
      rpcstats.rpcretries++;
      error = rpcclnt_send(rpc->rc_so, rpc->rc_name, m, task);
      if (error != 0) {
        // A signal ends the call; any other error means a new connection, and if that succeeds the
        // resend starts over on the new socket.
        if (error == EINTR || error == ERESTART || (error = rpcclnt_reconnect(task, td)) != 0) {
          rpcclnt_sndunlock(rpc);
          return error;
        }
        goto tryagain;
      }
    }
    // Released before the blocking read, so that other threads can send their calls while this one
    // waits for a reply.
    rpcclnt_sndunlock(rpc);
    struct socket *so = rpc->rc_so;
    if (rpc->rc_sotype == SOCK_STREAM) {
      struct mbuf *mark = nullptr;
      int got = 0;
      error = stream_read(so, 4, &mark, &got, false, task);
      if (error == 0 && got < 4) {
        kern_log(LOG_INFO, "short receive (%zu/%zu) from rpc server %s\n", static_cast<size_t>(got), size_t{4},
                 rpc->rc_prog->prog_name);
        error = EPIPE;
      }
      uint32_t len = 0;
      if (error == 0) {
        uint8_t w[4];
        m_copydata(mark, 0, 4, w);
        // The top bit of the record mark is the last-fragment flag and the other 31 bits are the
        // length: 0x80000064 gives 100 bytes.
        len = fxdr_get(w) & ~0x80000000u;
      }
      m_freem(mark);
      // The limit is 32768 + 404 = 33172 bytes. A larger length suggests that the reader has lost
      // its place in the stream, so the error leads to a new connection below instead of a read.
      if (error == 0 && len > RPC_MAXPACKET) {
        kern_log(LOG_ERR, "%s (%d) from rpc server %s\n", "impossible packet length", static_cast<int>(len),
                 rpc->rc_prog->prog_name);
        error = EFBIG;
      }
      if (error == 0) {
        error = stream_read(so, static_cast<int>(len), mp, &got, true, task);
        if (error == 0 && got < static_cast<int>(len)) {
          kern_log(LOG_INFO, "short receive (%d/%d) from rpc server %s\n", got, static_cast<int>(len),
                   rpc->rc_prog->prog_name);
          error = EPIPE;
        }
      }
    } else {
      struct uio auio = {};
      struct mbuf *control = nullptr;
      // Goes round again when the socket timed out or when only control data arrived. The uio is
      // rebuilt and earlier buffers are freed each time, so nothing carries over between rounds.
      do {
        auio = {};
        auio.remaining = 100000000;
        auio.space = SEG_SYS;
        auio.rw = DIR_READ;
        m_freem(control);
        control = nullptr;
        int rcvflg = 0;
        m_freem(*mp);
        *mp = nullptr;
        error = so->so_proto->pr_usrreqs->pru_soreceive(so, nullptr, &auio, mp, &control, &rcvflg);
        if (error == EWOULDBLOCK && (task->r_flags & R_SOFTTERM)) {
          m_freem(control);
          m_freem(*mp);
          *mp = nullptr;
          return EINTR;
        }
        if (error == 0 && *mp != nullptr && !(rcvflg & MSG_EOR)) printf("Egad!!\n");
      } while (error == EWOULDBLOCK || (error == 0 && *mp == nullptr && control != nullptr));
      m_freem(control);
      if (error == 0 && *mp == nullptr) error = EPIPE;
    }
    // Anything but a signal costs the connection. The send lock is taken again because the socket
    // is replaced, and the jump back resends this call on the new one. EPIPE, also used here for
    // an end of stream, is not logged.
    if (error != 0 && error != EINTR && error != ERESTART) {
      m_freem(*mp);
      *mp = nullptr;
      if (error != EPIPE) kern_log(LOG_INFO, "receive error %d from rpc server %s\n", error, rpc->rc_prog->prog_name);
      if ((error = rpcclnt_sndlock(task)) != 0) return error;
      rpcclnt_disconnect(rpc);
      if ((error = rpcclnt_reconnect(task, td)) != 0) {
        rpcclnt_sndunlock(rpc);
        return error;
      }
      goto tryagain;
    }
  } else {
    struct socket *so = rpc->rc_so;
    if (so == nullptr) return EACCES;
    // The sender's address is requested only from an unconnected socket; rpcclnt_reply frees it.
    struct sockaddr **getnam = (so->so_state & SS_ISCONNECTED) ? nullptr : aname;
    do {
      struct uio auio = {};
      auio.remaining = 1000000;
      auio.space = SEG_SYS;
      auio.rw = DIR_READ;
      int rcvflg = 0;
      error = so->so_proto->pr_usrreqs->pru_soreceive(so, getnam, &auio, mp, nullptr, &rcvflg);
      // The socket time-out set at connect time makes this test run every five seconds on soft and
      // interruptible clients. Without it a call given up by the timer would stay asleep in the
      // receive.
      if (error == EWOULDBLOCK && (task->r_flags & R_SOFTTERM)) return EINTR;
    } while (error == EWOULDBLOCK);
    if (error == 0 && *mp == nullptr) error = EPIPE;
  }
  if (error != 0) {
    m_freem(*mp);
    *mp = nullptr;
    return error;
  }
  bool copied = false;
  // Later code reads the reply as words, so the data is aligned here. When memory is short the
  // message is dropped with ENOBUFS; a datagram caller then just reads on, and the timer resends
  // the call.
  if (nfsm_realign(mp, M_NOWAIT, &copied) == ENOMEM) {
    m_freem(*mp);
    *mp = nullptr;
    return ENOBUFS;
  }
  return 0;
}

// Returns 0 once the caller's task has its reply, whoever read it. Each round takes the receive
// lock, reads one message and files it under the task with that id, so a thread may deliver
// replies for several others before its own arrives.
int rpcclnt_reply(struct rpctask *mine, struct thread *td) {
  struct rpcclnt *rpc = mine->r_rpcclnt;
  for (;;) {
    if (mine->r_flags & R_SOFTTERM) return EINTR;
    int error = rpcclnt_rcvlock(mine);
    if (error != 0) return error;
    // Another thread may have delivered the reply while this one waited for the lock. Reading now
    // could block for a message that never comes.
    if (mine->r_mrep != nullptr) {
      rpcclnt_rcvunlock(rpc);
      return 0;
    }
    struct sockaddr *nam;
    struct mbuf *mrep;
    error = rpcclnt_receive(mine, &nam, &mrep, td);
    rpcclnt_rcvunlock(rpc);
    if (error != 0) {
      if (error == EINTR || error == ERESTART || error == EWOULDBLOCK || error == EACCES) return error;
      if (connection_oriented(rpc)) return error;
      // An error on a datagram socket does not end the call. The latched error is cleared so that
      // the next receive does not fail on it again, and the timer goes on resending.
      if (rpc->rc_so != nullptr) rpc->rc_so->so_error = 0;
      continue;
    }
    free(nam, M_SONAME);
    struct nfsm_dcursor d = {mrep, mtod(mrep, uint8_t *)};
    // The first two words are the transaction id and the direction. Taking them moves the cursor,
    // which is then stored in r_md, so decoding starts at the reply status.
    auto *tl = static_cast<uint8_t *>(nfsm_dissect_xx_nonblock(8, &d));
    if (tl == nullptr) {
      m_freem(mrep);
      continue;
    }
    if (nfsm_word(tl + 4) != rpc_reply_w) {
      rpcstats.rpcinvalid++;
      m_freem(mrep);
      continue;
    }
    uint32_t xid = nfsm_word(tl);
    mtx_lock(&rpctask_mtx);
    struct rpctask *task = nullptr;
    for (struct rpctask *t : iterate(rpctask_q)) {
      // A task that already has its reply is skipped, so the second answer to a retransmitted call
      // finds no match and is counted as unexpected. The id is compared in network order, just as
      // it was stored.
      if (t->r_mrep == nullptr && t->r_xid == xid) {
        task = t;
        break;
      }
    }
    if (task == nullptr) {
      mtx_unlock(&rpctask_mtx);
      rpcstats.rpcunexpected++;
      m_freem(mrep);
      continue;
    }
    task->r_mrep = mrep;
    task->r_md = d;
    nfsm_cwnd_reply(&rpc->rc_cwnd, rpc->rc_sent);
    if (task->r_flags & R_SENT) {
      task->r_flags &= ~R_SENT;
      rpc->rc_sent -= RPC_CWNDSCALE;
    }
    // The timer clears R_TIMING when it retransmits, so only calls sent once feed the estimators.
    // After two sends nobody can tell which of them the reply answers.
    if (task->r_flags & R_TIMING) {
      int c = rpcclnt_proct(rpc, task->r_procnum) - 1;
      nfsm_rtt_sample(&rpc->rc_srtt[c], &rpc->rc_sdrtt[c], task->r_rtt);
    }
    // One matched reply ends the back-off for the whole client, not only for this call.
    rpc->rc_timeouts = 0;
    mtx_unlock(&rpctask_mtx);
    if (task == mine) return 0;
    if (mine->r_flags & R_GETONEREP) return 0;
  }
}

// The six call words and the credential, in one packet-header buffer when
// they fit, so that a record mark can go in front of them there.
int rpcclnt_buildheader(struct rpcclnt *rpc, int procnum, struct mbuf *mrest, struct ucred *cred,
                        struct mbuf **mheadend, uint32_t *xidp, struct mbuf **out) {
  uint32_t auth = rpc->rc_auth->auth_type;
  int credlen;
  // Bytes of credential plus verifier. The null form is two empty pairs of words, 16 bytes. The
  // Unix form has 8 bytes of type and length, five fixed words, one word per group and an 8-byte
  // null verifier: three groups give 8 + 32 + 8 = 48.
  if (auth == RPCAUTH_NULL)
    credlen = 16;
  else if (auth == RPCAUTH_UNIX)
    credlen = 8 + (5 + cred->cr_ngroups) * 4 + 8;
  else
    return EPROTONOSUPPORT;
  if (credlen > MLEN) panic("build > MLEN");
  struct mbuf *mb = m_gethead(M_WAITOK, MT_DATA);
  struct mbuf *cm = mb;
  // The data is placed at the end of the buffer to leave free space in front for the record mark.
  // If the credential does not fit behind the 24 bytes of call words, it goes into a second
  // buffer.
  int lead = 24 + credlen <= MHDRLEN ? 24 + credlen : 24;
  mb->m_data = mb->m_pktdat + MHDRLEN - lead;
  mb->m_len = 24;
  uint8_t *tl = mtod(mb, uint8_t *);
  *xidp = txdr_unsigned(next_xid());
  nfsm_setword(tl, *xidp);
  nfsm_setword(tl + 4, rpc_call_w);
  nfsm_setword(tl + 8, rpc_vers_w);
  txdr_put(tl + 12, rpc->rc_prog->prog_id);
  txdr_put(tl + 16, rpc->rc_prog->prog_version);
  txdr_put(tl + 20, static_cast<uint32_t>(procnum));
  if (lead == 24) {
    cm = m_getone(M_WAITOK, MT_DATA);
    cm->m_len = 0;
    mb->m_next = cm;
    tl = mtod(cm, uint8_t *);
  } else {
    tl += 24;
  }
  int n = 0;
  auto put = [&](uint32_t v) { txdr_put(tl + 4 * n++, v); };
  if (auth == RPCAUTH_NULL) {
    put(RPCAUTH_NULL), put(0);
  } else {
    put(RPCAUTH_UNIX), put(static_cast<uint32_t>((5 + cred->cr_ngroups) * 4));
    put(0), put(0), put(cred->cr_uid), put(cred->cr_groups[0]), put(static_cast<uint32_t>(cred->cr_ngroups));
    for (int i = 0; i < cred->cr_ngroups; i++) put(cred->cr_groups[i]);
  }
  put(RPCAUTH_NULL), put(0);
  if (auth != RPCAUTH_NULL && auth != RPCAUTH_UNIX) panic("inconsistent rpc auth type");
  if (cm == mb)
    mb->m_len += credlen;
  else
    cm->m_len = credlen;
  // The caller's arguments are linked, not copied. *mheadend remembers the last header buffer, so
  // that rpcclnt_request can cut the chain there and leave the arguments with their owner.
  cm->m_next = mrest;
  *mheadend = cm;
  mb->m_pkthdr.len = static_cast<int32_t>(m_length(mb, nullptr));
  mb->m_pkthdr.rcvif = null_ifl_idx;
  *out = mb;
  return 0;
}

// Works on a copy of the cursor and stores it back in reply->result only on success. A denied call
// gives EOPNOTSUPP for a version mismatch and EACCES for an authentication error; a reply that is
// cut short or has an unknown status gives EBADRPC.
int rpcclnt_decode_reply(struct rpc_reply_info *reply) {
  struct nfsm_dcursor d = reply->result;
  uint8_t *tl;
  int error;
  if ((error = rpcm_disct(&d, 4, &tl)) != 0) return error;
  reply->stat = fxdr_get(tl);
  if (reply->stat == 1) {
    if ((error = rpcm_disct(&d, 4, &tl)) != 0) return error;
    reply->detail = fxdr_get(tl);
    if (reply->detail == 0) {
      if ((error = rpcm_disct(&d, 8, &tl)) != 0) return error;
      reply->mismatch_low = fxdr_get(tl);
      reply->mismatch_high = fxdr_get(tl + 4);
      return EOPNOTSUPP;
    }
    if (reply->detail == 1) {
      if ((error = rpcm_disct(&d, 4, &tl)) != 0) return error;
      reply->autherr = fxdr_get(tl);
      return EACCES;
    }
    return EBADRPC;
  }
  if (reply->stat != 0) return EBADRPC;
  if ((error = rpcm_disct(&d, 8, &tl)) != 0) return error;
  reply->verf_type = fxdr_get(tl);
  reply->verf_size = fxdr_get(tl + 4);
  reply->verf = d;
  // The size is checked before it is rounded up and cast, so a huge value from the wire cannot
  // overflow. Opaque data is padded to whole words: a 5-byte verifier advances the cursor by 8.
  if (reply->verf_size > 400 || (error = rpc_adv(&d, static_cast<int>(nfsm_rndup(reply->verf_size)))) != 0)
    return EBADRPC;
  if ((error = rpcm_disct(&d, 4, &tl)) != 0) return error;
  reply->detail = fxdr_get(tl);
  if (reply->detail == 0) {
    // When the status word was the last in its buffer, the cursor moves to the start of the next
    // one, so that the result does not point past the end of the data.
    if (d.dpos == mtod(d.md, uint8_t *) + d.md->m_len) {
      if (d.md->m_next == nullptr) return EBADRPC;
      d.md = d.md->m_next;
      d.dpos = mtod(d.md, uint8_t *);
    }
    reply->result = d;
    return 0;
  }
  if (reply->detail == 2) {
    if ((error = rpcm_disct(&d, 8, &tl)) != 0) return error;
    reply->mismatch_low = fxdr_get(tl);
    reply->mismatch_high = fxdr_get(tl + 4);
    return EOPNOTSUPP;
  }
  return EPROTONOSUPPORT;
}

}  // namespace

void rpcclnt_init(void) {
  // Ten milliseconds in clock ticks, rounded, and at least 1: hz 1000 gives 10500 / 1000 = 10,
  // while hz 40 would give 0 and is raised to 1. All r_rtt and rc_timeo values count runs of this
  // length.
  rpcclnt_ticks = imax(1, (hz * 10 + 500) / 1000);
  rpcstats = {};
  rpc_call_w = txdr_unsigned(0);
  rpc_vers_w = txdr_unsigned(2);
  rpc_reply_w = txdr_unsigned(1);
  if (!mtx_initialized(&rpctask_mtx)) mtx_init(&rpctask_mtx, "rpctask", nullptr, MTX_DEF);
  rpctask_q.init();
  callout_init(&rpcclnt_callout, 0);
}

void rpcclnt_uninit(void) { callout_stop(&rpcclnt_callout); }

int rpcclnt_create(struct rpcclnt **rpc) {
  *rpc = static_cast<struct rpcclnt *>(malloc(sizeof(struct rpcclnt), M_RPC, M_WAITOK | M_ZERO));
  return 0;
}

// Frees the record alone. A socket still held in rc_so is not closed, so disconnect first.
void rpcclnt_destroy(struct rpcclnt *rpc) {
  if (rpc != nullptr) free(rpc, M_RPC);
}

// Stores the pointers it is given without copying, so the address, program and auth records must
// outlive the client. It overwrites rc_flag, lock bits included, and clears the timing table, so
// it belongs before any use and before a table is installed. Time-out, retry limit and dead
// threshold are left as they were.
int rpcclnt_setup(struct rpcclnt *clnt, struct rpc_program *program, struct sockaddr *addr, int sotype,
                  int soproto, struct rpc_auth *auth, int max_read_size, int max_write_size, int flags) {
  if (clnt == nullptr || program == nullptr || addr == nullptr || auth == nullptr || program->prog_name == nullptr)
    return EFAULT;
  clnt->rc_prog = program;
  clnt->rc_name = addr;
  clnt->rc_sotype = sotype;
  clnt->rc_soproto = soproto;
  clnt->rc_auth = auth;
  clnt->rc_rsize = max_read_size;
  clnt->rc_wsize = max_write_size;
  clnt->rc_flag = flags;
  clnt->rc_proctlen = 0;
  clnt->rc_proct = nullptr;
  return 0;
}

int rpcclnt_connect(struct rpcclnt *rpc, struct thread *td) {
  if (rpc == nullptr) return EFAULT;
  struct sockaddr *saddr = rpc->rc_name;
  struct socket *so;
  rpc->rc_so = nullptr;
  int error = socreate(saddr->sa_family, &so, rpc->rc_sotype, rpc->rc_soproto, td->td_ucred, td);
  if (error != 0) return error;
  rpc->rc_so = so;
  rpc->rc_soflags = so->so_proto->pr_flags;

  if (saddr->sa_family == AF_INET) {
    // The bind to port 0 below then picks a port from the low, reserved range. It is done as
    // thread0 because such ports need privilege that the calling thread may lack.
    if ((error = setopt_int(so, 0, IP_PORTRANGE, IP_PORTRANGE_LOW)) != 0) goto bad;
    struct sockaddr_in any = {};
    any.sin_len = sizeof any;
    any.sin_family = AF_INET;
    if ((error = sobind(so, reinterpret_cast<struct sockaddr *>(&any), &thread0)) != 0) goto bad;
    if ((error = setopt_int(so, 0, IP_PORTRANGE, IP_PORTRANGE_DEFAULT)) != 0) goto bad;
  }

  if (rpc->rc_flag & RPCCLNT_NOCONN) {
    if (connection_oriented(rpc)) {
      error = ENOTCONN;
      goto bad;
    }
  } else {
    if ((error = soconnect(so, saddr, td)) != 0) goto bad;
    SOCK_LOCK(so);
    // The condition is tested under the socket lock and again after each sleep of at most two
    // seconds. The loop ends when the connection is settled or an error is posted.
    while ((so->so_state & SS_ISCONNECTING) && so->so_error == 0)
      (void)msleep(&so->so_timeo, SOCK_MTX(so), PSOCK, "rpc", 2 * hz);
    if (so->so_error != 0) {
      error = so->so_error;
      so->so_error = 0;
      SOCK_UNLOCK(so);
      goto bad;
    }
    SOCK_UNLOCK(so);
  }
  // Soft and interruptible clients wake every five seconds to see whether their call was given up;
  // others wait without limit. The buffers are marked SB_NOINTR below, so signals do not break
  // these waits themselves.
  if (rpc->rc_flag & (RPCCLNT_SOFT | RPCCLNT_INT)) {
    so->so_rcv.sb_timeo = 5 * hz;
    so->so_snd.sb_timeo = 5 * hz;
  } else {
    so->so_rcv.sb_timeo = 0;
    so->so_snd.sb_timeo = 0;
  }
  {
    // Datagrams get room for one largest message, the other types for two. With an rc_wsize of
    // 8192 that is 8596 bytes for a datagram socket and (8192 + 404 + 4) * 2 = 17200 for a stream,
    // where the extra 4 is the record mark.
    u_long snd, rcv;
    if (rpc->rc_sotype == SOCK_DGRAM) {
      snd = static_cast<u_long>(rpc->rc_wsize + RPC_MAXPKTHDR);
      rcv = static_cast<u_long>(rpc->rc_rsize + RPC_MAXPKTHDR);
    } else if (rpc->rc_sotype == SOCK_SEQPACKET) {
      snd = static_cast<u_long>(rpc->rc_wsize + RPC_MAXPKTHDR) * 2;
      rcv = static_cast<u_long>(rpc->rc_rsize + RPC_MAXPKTHDR) * 2;
    } else {
      if (connection_oriented(rpc)) (void)setopt_int(so, SOL_SOCKET, SO_KEEPALIVE, 1);
      if (so->so_proto->pr_protocol == kProtoTcp) (void)setopt_int(so, kLevelTcp, kTcpNodelay, 1);
      snd = static_cast<u_long>(rpc->rc_wsize + RPC_MAXPKTHDR + 4) * 2;
      rcv = static_cast<u_long>(rpc->rc_rsize + RPC_MAXPKTHDR + 4) * 2;
    }
    if ((error = soreserve(so, snd, rcv)) != 0) goto bad;
  }
  SOCKBUF_LOCK(&so->so_rcv);
  so->so_rcv.sb_flags |= SB_NOINTR;
  SOCKBUF_UNLOCK(&so->so_rcv);
  SOCKBUF_LOCK(&so->so_snd);
  so->so_snd.sb_flags |= SB_NOINTR;
  SOCKBUF_UNLOCK(&so->so_snd);

  for (int i = 0; i < 4; i++) {
    // Starts each class at a round trip of one second, in timer runs scaled by 8: hz 1000 with 10
    // ticks a run gives 100 << 3 = 800.
    rpc->rc_srtt[i] = (hz / rpcclnt_ticks) << 3;
    rpc->rc_sdrtt[i] = 0;
  }
  rpc->rc_cwnd = RPC_MAXCWND / 2;
  rpc->rc_sent = 0;
  rpc->rc_timeouts = 0;
  return 0;

bad:
  rpcclnt_disconnect(rpc);
  return error;
}

// Tries until a connection stands, sleeping on lbolt between attempts; only a signal error from
// the connect ends it. Calls sent on the old socket will not be answered on the new one, so every
// queued call of this client is marked for resending.
int rpcclnt_reconnect(struct rpctask *task, struct thread *td) {
  struct rpcclnt *rpc = task->r_rpcclnt;
  rpcclnt_disconnect(rpc);
  int error;
  while ((error = rpcclnt_connect(rpc, td)) != 0) {
    if (error == EINTR || error == ERESTART) return EINTR;
    (void)tsleep(&lbolt, PSOCK, "rpccon", 0);
  }
  mtx_guard g(&rpctask_mtx);
  for (struct rpctask *t : iterate(rpctask_q))
    if (t->r_rpcclnt == rpc) t->r_flags |= R_MUSTRESEND;
  return 0;
}

void rpcclnt_disconnect(struct rpcclnt *rpc) {
  struct socket *so = rpc->rc_so;
  if (so == nullptr) return;
  // Cleared before the close, so that code testing rc_so during the shutdown already finds the
  // client disconnected.
  rpc->rc_so = nullptr;
  (void)soshutdown(so, SHUT_RDWR);
  (void)soclose(so);
}

// Holding the receive lock guarantees that no thread is reading the socket while it is closed. The
// dummy task has no thread and no flags, so the signal check cannot fail the lock.
void rpcclnt_safedisconnect(struct rpcclnt *rpc) {
  struct rpctask dummy = {};
  dummy.r_rpcclnt = rpc;
  while (rpcclnt_rcvlock(&dummy) != 0) {
  }
  rpcclnt_disconnect(rpc);
  rpcclnt_rcvunlock(rpc);
}

int rpcclnt_request(struct rpcclnt *rpc, struct mbuf *mrest, int procnum, struct thread *td, struct ucred *cred,
                    struct rpc_reply_info *reply) {
  auto *task = static_cast<struct rpctask *>(malloc(sizeof(struct rpctask), M_RPC, M_WAITOK | M_ZERO));
  task->r_rpcclnt = rpc;
  task->r_procnum = procnum;
  task->r_td = td;
  struct mbuf *m, *mheadend;
  int error = rpcclnt_buildheader(rpc, procnum, mrest, cred, &mheadend, &task->r_xid, &m);
  if (error != 0) {
    free(task, M_RPC);
    return error;
  }
  if (rpc->rc_sotype == SOCK_STREAM) {
    m = m_prepend_room(m, 4, M_WAITOK);
    // The mark holds the length without its own four bytes: a chain of 124 bytes with the mark
    // gives 0x80000078, that is 120 with the last-fragment bit.
    txdr_put(mtod(m, uint8_t *), 0x80000000u | static_cast<uint32_t>(m->m_pkthdr.len - 4));
  }
  task->r_mreq = m;
  task->r_retry = (rpc->rc_flag & RPCCLNT_SOFT) ? rpc->rc_retry : RPC_MAXREXMIT + 1;
  task->r_rtt = task->r_rexmit = 0;
  task->r_flags = rpcclnt_proct(rpc, procnum) > 0 ? R_TIMING : 0;
  rpcstats.rpcrequests++;

  // Queued before it is sent, because a reply may arrive at once and another thread must be able
  // to find the task. The first task in an empty queue also starts the timer.
  mtx_lock(&rpctask_mtx);
  if (rpctask_q.empty()) callout_reset(&rpcclnt_callout, rpcclnt_ticks, rpcclnt_timer, nullptr);
  rpctask_q.insert_tail(task);
  bool send_now = rpc->rc_so != nullptr && (rpc->rc_sotype != SOCK_DGRAM || (rpc->rc_flag & RPCCLNT_DUMBTIMR) ||
                                            rpc->rc_sent < rpc->rc_cwnd);
  // A datagram held back by the window, or any call without a socket, gets -1. The timer takes
  // that as not sent yet and tries without counting a time-out; connected types are sent from
  // rpcclnt_receive.
  if (!send_now) task->r_rtt = -1;
  mtx_unlock(&rpctask_mtx);

  if (send_now) {
    if (connection_oriented(rpc)) error = rpcclnt_sndlock(task);
    if (error == 0) {
      error = rpcclnt_send(rpc->rc_so, rpc->rc_name, m_copym(m, 0, M_COPYALL, M_WAITOK), task);
      if (connection_oriented(rpc)) rpcclnt_sndunlock(rpc);
    }
    mtx_lock(&rpctask_mtx);
    if (error == 0 && !(task->r_flags & R_MUSTRESEND)) {
      rpc->rc_sent += RPC_CWNDSCALE;
      task->r_flags |= R_SENT;
    }
    mtx_unlock(&rpctask_mtx);
  }
  // EPIPE is no reason to give up: the send has set R_MUSTRESEND, and the receive path reconnects
  // and resends.
  if (error == 0 || error == EPIPE) error = rpcclnt_reply(task, td);

  mtx_lock(&rpctask_mtx);
  rpctask_q.remove(task);
  if (rpctask_q.empty()) callout_stop(&rpcclnt_callout);
  // Still set when the call ended without a reply; the unit must go back or the window would stay
  // smaller for good.
  if (task->r_flags & R_SENT) {
    task->r_flags &= ~R_SENT;
    rpc->rc_sent -= RPC_CWNDSCALE;
  }
  mtx_unlock(&rpctask_mtx);
  wakeup(&rpctask_q);

  if (error == 0 && (task->r_flags & R_TPRINTFMSG)) {
    mtx_lock(&Giant);
    rpcclnt_msg(td, rpc->rc_prog->prog_name, "is alive again");
    mtx_unlock(&Giant);
  }
  // Cuts off the caller's arguments before the chain is freed, as `mrest` is not ours to free.
  mheadend->m_next = nullptr;
  m_freem(task->r_mreq);
  *reply = {};
  reply->mrep = task->r_mrep;
  reply->result = task->r_md;
  struct mbuf *mrep = task->r_mrep;
  free(task, M_RPC);
  // A transport failure leaves no reply buffer. If only the decoding fails, reply->mrep stays set
  // and the caller has to free it.
  if (error != 0) {
    m_freem(mrep);
    reply->mrep = nullptr;
    return error;
  }
  if (mrep == nullptr) panic("rpcreply nil");
  return rpcclnt_decode_reply(reply);
}

int rpcclnt_sigintr(struct rpcclnt *rpc, struct rpctask *task, struct thread *td) {
  if (rpc == nullptr) return EFAULT;
  if (task != nullptr && (task->r_flags & R_SOFTTERM)) return EINTR;
  if (!(rpc->rc_flag & RPCCLNT_INT) || td == nullptr) return 0;
  struct proc *p = td->td_proc;
  PROC_LOCK(p);
  struct __sigset pending = p->p_siglist;
  bool any = false;
  // Only a shortcut: with no signal pending at all the set need not be searched. Blocked and
  // ignored signals are removed from the copy, so a SIGINT that the process ignores does not end a
  // call.
  for (uint32_t w : pending.__bits) any = any || w != 0;
  for (int i = 0; i < 4; i++) pending.__bits[i] &= ~td->td_sigmask.__bits[i];
  if (p->p_sigacts != nullptr) {
    mtx_lock(&p->p_sigacts->ps_mtx);
    for (int i = 0; i < 4; i++) pending.__bits[i] &= ~p->p_sigacts->ps_sigignore.__bits[i];
    mtx_unlock(&p->p_sigacts->ps_mtx);
  }
  PROC_UNLOCK(p);
  if (!any) return 0;
  for (int sig : rpc_sig_set)
    if (SIGISMEMBER(pending, sig)) return EINTR;
  return 0;
}

// Marks the unanswered calls, then waits for their own threads to take them off the queue. It
// looks up to 30 times, sleeping on lbolt in between, and returns EBUSY if a call is still queued.
int rpcclnt_cancelreqs(struct rpcclnt *rpc) {
  mtx_lock(&rpctask_mtx);
  for (struct rpctask *t : iterate(rpctask_q))
    if (t->r_rpcclnt == rpc && t->r_mrep == nullptr && !(t->r_flags & R_SOFTTERM)) rpcclnt_softterm(t);
  mtx_unlock(&rpctask_mtx);
  for (int i = 0; i < 30; i++) {
    bool left = false;
    mtx_lock(&rpctask_mtx);
    for (struct rpctask *t : iterate(rpctask_q)) left = left || t->r_rpcclnt == rpc;
    mtx_unlock(&rpctask_mtx);
    if (!left) return 0;
    (void)tsleep(&lbolt, PSOCK, "nfscancel", 0);
  }
  return EBUSY;
}

void rpcclnt_timer(void *) {
  mtx_lock(&Giant);
  mtx_lock(&rpctask_mtx);
  for (struct rpctask *task : iterate(rpctask_q)) {
    struct rpcclnt *rpc = task->r_rpcclnt;
    if (task->r_mrep != nullptr || (task->r_flags & R_SOFTTERM)) continue;
    if (rpcclnt_sigintr(rpc, task, task->r_td) != 0) {
      rpcclnt_softterm(task);
      continue;
    }
    // Tasks at -1 skip the clock and go straight to the send attempt. For the others, an estimate
    // of 20 runs after three time-outs in a row becomes 20 * 8 = 160, and the call times out on
    // run 161.
    if (task->r_rtt >= 0) {
      task->r_rtt++;
      int cls = rpcclnt_proct(rpc, task->r_procnum);
      int timeo = (rpc->rc_flag & RPCCLNT_DUMBTIMR) || cls == 0 ? rpc->rc_timeo : rpcclnt_rto(rpc, cls);
      if (rpc->rc_timeouts > 0) timeo *= rpcclnt_backoff[rpc->rc_timeouts - 1];
      if (task->r_rtt <= timeo) continue;
      if (rpc->rc_timeouts < RPC_MAXTIMEOUTS) rpc->rc_timeouts++;
    }
    if (!(task->r_flags & R_TPRINTFMSG) && task->r_rexmit > rpc->rc_deadthresh) {
      task->r_flags |= R_TPRINTFMSG;
      rpcclnt_msg(task->r_td, rpc->rc_prog->prog_name, "not responding");
    }
    if (task->r_rexmit >= task->r_retry) {
      rpcstats.rpctimeouts++;
      rpcclnt_softterm(task);
      continue;
    }
    // A stream transport retransmits by itself, so here only the count rises. It still feeds the
    // "not responding" message and the retry limit of soft clients.
    if (rpc->rc_sotype != SOCK_DGRAM) {
      if (++task->r_rexmit > RPC_MAXREXMIT) task->r_rexmit = RPC_MAXREXMIT;
      continue;
    }
    struct socket *so = rpc->rc_so;
    if (so == nullptr) continue;
    // Stays -1 if the socket buffer is full, the window is shut or no buffer is free, so the next
    // run tries again without charging another time-out.
    task->r_rtt = -1;
    struct mbuf *m;
    if (sbspace(&so->so_snd) >= task->r_mreq->m_pkthdr.len &&
        ((rpc->rc_flag & RPCCLNT_DUMBTIMR) || (task->r_flags & R_SENT) || rpc->rc_sent < rpc->rc_cwnd) &&
        (m = m_copym(task->r_mreq, 0, M_COPYALL, M_NOWAIT)) != nullptr) {
      struct sockaddr *to = (rpc->rc_flag & RPCCLNT_NOCONN) ? rpc->rc_name : nullptr;
      mtx_unlock(&rpctask_mtx);
      int error = so->so_proto->pr_usrreqs->pru_send(so, 0, m, to, nullptr, curthread);
      mtx_lock(&rpctask_mtx);
      if (error != 0) {
        if (!connection_oriented(rpc) && error != EINTR && error != ERESTART && error != EWOULDBLOCK)
          so->so_error = 0;
      } else {
        // R_SENT tells a retransmission from a first send. The first takes a window unit; a repeat
        // already holds one, shrinks the window and gives up its timing.
        if (task->r_flags & R_SENT) {
          task->r_flags &= ~R_TIMING;
          if (++task->r_rexmit > RPC_MAXREXMIT) task->r_rexmit = RPC_MAXREXMIT;
          nfsm_cwnd_rexmit(&rpc->rc_cwnd);
          rpcstats.rpcretries++;
        } else {
          task->r_flags |= R_SENT;
          rpc->rc_sent += RPC_CWNDSCALE;
        }
        task->r_rtt = 0;
      }
    }
  }
  mtx_unlock(&rpctask_mtx);
  mtx_unlock(&Giant);
  callout_reset(&rpcclnt_callout, rpcclnt_ticks, rpcclnt_timer, nullptr);
}

int rpcclnt_proct(struct rpcclnt *rpc, int procnum) {
  // Procedures outside the table, or a client without one, count as untimed and use the fixed
  // rc_timeo.
  if (rpc->rc_proct == nullptr || procnum >= rpc->rc_proctlen || procnum < 0) return 0;
  return rpc->rc_proct[procnum];
}

int rpcm_disct(struct nfsm_dcursor *d, int n, uint8_t **out) {
  // The bytes must be contiguous and so fit in a single header buffer. A larger n is a programming
  // error, not bad input, hence the panic.
  if (n > MHDRLEN) panic("rpc S too big");
  *out = static_cast<uint8_t *>(nfsm_dissect_xx_nonblock(n, d));
  return *out == nullptr ? EBADRPC : 0;
}

int rpc_adv(struct nfsm_dcursor *d, int n) { return nfsm_adv_xx(n, d); }
