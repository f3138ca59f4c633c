// The NFS server's sockets and threads: the nfssvc system call that hands
// sockets in and turns callers into server threads, the service loop that
// takes calls off the sockets, consults the cache, runs the procedures and
// sends the replies, the hand-out of sockets with work to idle threads, the
// gathering timer, teardown and the module event.

#include "nfsserver/nfs_srv.h"

#include "kern/uipc_syscalls.h"
#include "net/netisr.h"
#include "netinet/in.h"
#include "netinet6/in6_subr.h"
#include "nfsserver/nfsrvcache.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/systm.h"

// Server threads and client sockets meet here. nfssvc either puts a socket into service, with
// nfsrv_rcv as its upcall, or turns the calling thread into a server thread. Such a thread sleeps
// until nfsrv_wakenfsd hands it a socket or a flagged one waits, then reads it, takes a call, asks
// the reply cache, runs the procedure and sends the reply, staying while records remain. nfsd_mtx
// guards the lists and flags, ns_sref keeps a socket allocated while a thread uses it, and the
// last thread to leave tears everything down.
MALLOC_DEFINE(M_NFSSVC, "NFS srvsock", "NFS server socket");
MALLOC_DEFINE(M_NFSD, "NFS daemon", "NFS server thread and cache entry");

struct mtx nfsd_mtx;
MTX_SYSINIT(nfsd_mtx, &nfsd_mtx, "nfsd_mtx", MTX_DEF);

struct nfsrvstats nfsrvstats;
// Calls from ports 1024 and above get AUTH_TOOWEAK (all but NULL).
int nfs_privport;

SYSCTL_DECL(_vfs);
SYSCTL_NODE(_vfs, OID_AUTO, nfsrv, CTLFLAG_RW, nullptr, "NFS server");
SYSCTL_STRUCT(_vfs_nfsrv, OID_AUTO, nfsrvstats, CTLFLAG_RD, &nfsrvstats, nfsrvstats, "");
SYSCTL_INT(_vfs_nfsrv, OID_AUTO, nfs_privport, CTLFLAG_RW, &nfs_privport, 0, "");
SYSCTL_INT(_vfs_nfsrv, OID_AUTO, realign_test, CTLFLAG_RW, &nfsrv_realign_test, 0, "");
SYSCTL_INT(_vfs_nfsrv, OID_AUTO, realign_count, CTLFLAG_RW, &nfsrv_realign_count, 0, "");

// Sockets in service, and torn-down ones that a thread still refers to.
tailq<nfsrv_socket, &nfsrv_socket::ns_chain> nfssvc_sockhead;
// SLP_INIT while nfsrv_init rebuilds the lists, and SLP_WANTINIT when an nfssvc caller sleeps
// until it is done.
int nfssvc_sockhead_flag;
tailq<nfsd_thread, &nfsd_thread::nfsd_chain> nfsd_head;
// NFSD_CHECKSLP hints that some socket may carry SLP_DOREC, so a thread scans the list before it
// sleeps.
int nfsd_head_flag;
int nfsrv_numnfsd;
int nfsd_waiting;
struct callout nfsrv_callout;
int nfsrv_ticks;

// Indexed by version 3 procedure number; nfs_getreq has already renumbered version 2 calls. The
// final entry is the no-op, which answers calls refused during parsing.
nfsrv_proc_t *const nfsrv3_procs[NFS_NPROCS] = {
    nfsrv_null,    nfsrv_getattr, nfsrv_setattr,  nfsrv_lookup,     nfsrv3_access, nfsrv_readlink,
    nfsrv_read,    nfsrv_write,   nfsrv_create,   nfsrv_mkdir,      nfsrv_symlink, nfsrv_mknod,
    nfsrv_remove,  nfsrv_rmdir,   nfsrv_rename,   nfsrv_link,       nfsrv_readdir, nfsrv_readdirplus,
    nfsrv_statfs,  nfsrv_fsinfo,  nfsrv_pathconf, nfsrv_commit,     nfsrv_noop,
};

namespace {

// Socket buffers hold the largest call or reply, and a stream its mark.
constexpr u_long kSockReserve = NFS_MAXPACKET;

// The system call entry found at load, put back at unload.
uint32_t nfs_prev_nfssvc_sy_narg;
sy_call_t *nfs_prev_nfssvc_sy_call;
constexpr int kNfssvcCall = 155;
constexpr int kProtoTcp = 6, kLevelTcp = 6, kTcpNodelay = 1;
constexpr int kReservedPorts = 1024;

// The network's Giant, held for a whole nfssvc call or module event.
struct net_giant {
  // Decided once, so the destructor releases exactly what the constructor took even if
  // debug_mpsafenet changes in between.
  bool held;
  net_giant() : held(debug_mpsafenet == 0) {
    if (held) mtx_lock(&Giant);
  }
  ~net_giant() {
    if (held) mtx_unlock(&Giant);
  }
};

struct nfsd_addsock_args {
  int32_t sock;
  uint32_t name;  // user address of a socket address, or 0
  int32_t namelen;
};
// copyin fills this structure straight from user memory, so its layout is part of the system
// call's interface.
static_assert(sizeof(struct nfsd_addsock_args) == 12);

void set_int_option(struct socket *so, int level, int name) {
  int one = 1;
  (void)so_setsockopt(so, level, name, &one, sizeof one);
}

// Whether the oldest gathered write of the socket is due.
bool writes_due(const struct nfsrv_socket *slp) {
  // Looks at the head of the gather queue alone; an empty queue is not due.
  const struct nfsrv_request *nd = gather_queue(const_cast<struct nfsrv_socket *>(slp)).first();
  return nd != nullptr && nd->nd_time <= nfs_curusec();
}

// A thread gives its socket up when a record cannot be taken; records
// still queued behind one that could not be parsed go to the next free
// thread, as if they had just arrived, instead of waiting for more data.
void release_socket(struct nfsd_thread *nfsd, struct nfsrv_socket *slp) {
  if ((slp->ns_flag & SLP_VALID) != 0 && !slp->ns_rec.empty()) {
    slp->ns_flag |= SLP_DOREC;
    nfsd_head_flag |= NFSD_CHECKSLP;
  }
  nfsd->nfsd_slp = nullptr;
  nfsd->nfsd_flag &= ~NFSD_REQINPROG;
  // This comes last, because dropping the reference may free slp.
  nfsrv_slpderef(slp);
}

void free_request(struct nfsrv_request *nd) {
  if (nd == nullptr) return;
  nfsrv_freereq(nd);
}

// The port of an IPv4 or IPv6 socket address, host order; both keep it in
// the same place.
int port_of(const struct sockaddr *sa) {
  return ntohs(reinterpret_cast<const struct sockaddr_in *>(sa)->sin_port);
}

void complain_unprivileged(const struct sockaddr *sa) {
  char text[64];
  if (sa->sa_family == AF_INET6) {
    strlcpy(text, ip6_sprintf(reinterpret_cast<const struct sockaddr_in6 *>(sa)->sin6_addr.s6_addr), sizeof text);
  } else {
    const auto *a = reinterpret_cast<const uint8_t *>(&reinterpret_cast<const struct sockaddr_in *>(sa)->sin_addr);
    snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  }
  printf("NFS request from unprivileged port (%s:%d)\n", text, port_of(sa));
}

// Frames the reply for the wire and sends it on the socket the call came
// on. Returns the send's error.
int send_reply(struct nfsrv_socket *slp, struct nfsrv_request *nd, struct mbuf *m) {
  // The prepend may sleep, so the mutex is dropped. The thread's reference keeps slp allocated
  // meanwhile.
  mtx_unlock(&nfsd_mtx);
  int siz = m_length(m, nullptr);
  if (siz <= 0 || siz > NFS_MAXPACKET) {
    printf("mbuf siz=%d\n", siz);
    panic("Bad nfs svc reply");
  }
  m->m_pkthdr.len = siz;
  m->m_pkthdr.rcvif = null_ifl_idx;
  if (slp->ns_so->so_type == SOCK_STREAM) {
    m = m_prepend_room(m, NFSX_UNSIGNED, M_WAITOK);
    // The top bit says that this fragment is the last, and the length leaves out the mark itself:
    // a reply of 132 bytes gets 0x80000084. getstream_locked reads the same format.
    txdr_put(mtod(m, uint8_t *), 0x80000000u | static_cast<uint32_t>(siz));
  }
  mtx_lock(&nfsd_mtx);
  const bool connected = (slp->ns_so->so_proto->pr_flags & PR_CONNREQUIRED) != 0;
  // On a connection two replies must not interleave, so one thread sends at a time. Datagrams
  // stand alone and need no lock.
  if (connected) (void)nfs_slplock(slp, 1);
  int error;
  // Another thread may have torn the socket down while this one waited, so the flag is tested
  // after the lock is held. In that case nfsrv_send does not get the chain and it is freed here.
  if (slp->ns_flag & SLP_VALID) {
    mtx_unlock(&nfsd_mtx);
    error = nfsrv_send(slp->ns_so, nd->nd_nam2, m);
    mtx_lock(&nfsd_mtx);
  } else {
    error = EPIPE;
    m_freem(m);
  }
  if (nd->nd_nam2 != nullptr) {
    free(nd->nd_nam2, M_SONAME);
    nd->nd_nam2 = nullptr;
  }
  // A reply from the cache arrives with its request chain still attached, since no procedure ran
  // to free it.
  if (nd->nd_mreq != nullptr) {
    m_freem(nd->nd_mreq);
    nd->nd_mreq = nullptr;
  }
  // The teardown happens with the send lock still held, so the next sender finds SLP_VALID cleared
  // when it gets the lock.
  if (error == EPIPE) nfsrv_zapsock(slp);
  if (connected) nfs_slpunlock(slp);
  return error;
}

}  // namespace

// Gives a socket with work to the first idle thread, taking a reference on that thread's behalf.
// If none is idle, the socket is flagged for the next thread that looks for work.
void nfsrv_wakenfsd(struct nfsrv_socket *slp) {
  mtx_assert(&nfsd_mtx, MA_OWNED);
  if ((slp->ns_flag & SLP_VALID) == 0) return;
  for (struct nfsd_thread *nd = nfsd_head.first(); nd != nullptr; nd = nfsd_head.next(nd)) {
    if ((nd->nfsd_flag & NFSD_WAITING) == 0) continue;
    // Cleared here and not by the woken thread, so a second wake-up cannot choose the same thread
    // before it has run.
    nd->nfsd_flag &= ~NFSD_WAITING;
    if (nd->nfsd_slp != nullptr) panic("nfsd wakeup");
    slp->ns_sref++;
    nd->nfsd_slp = slp;
    wakeup(nd);
    return;
  }
  slp->ns_flag |= SLP_DOREC;
  nfsd_head_flag |= NFSD_CHECKSLP;
}

// Takes the socket's send lock. Returns 1 with the lock held, or 0 if it is taken and wait is 0.
// The sleep releases nfsd_mtx, so socket state read before the call has to be read again.
int nfs_slplock(struct nfsrv_socket *slp, int wait) {
  mtx_assert(&nfsd_mtx, MA_OWNED);
  if (!wait && (slp->ns_sendlock & SLP_SENDLOCK) != 0) return 0;
  // An unlock wakes all sleepers and one of them wins; the others must test again and renew
  // SLP_WANTSEND.
  while (slp->ns_sendlock & SLP_SENDLOCK) {
    slp->ns_sendlock |= SLP_WANTSEND;
    (void)msleep(&slp->ns_sendlock, &nfsd_mtx, PZERO - 1, "nfsslplck", 0);
  }
  slp->ns_sendlock |= SLP_SENDLOCK;
  return 1;
}

// The waiters' flag is cleared before the wake-up, and those that still have to wait set it again.
void nfs_slpunlock(struct nfsrv_socket *slp) {
  mtx_assert(&nfsd_mtx, MA_OWNED);
  if ((slp->ns_sendlock & SLP_SENDLOCK) == 0) panic("nfs slpunlock");
  slp->ns_sendlock &= ~SLP_SENDLOCK;
  if (slp->ns_sendlock & SLP_WANTSEND) {
    slp->ns_sendlock &= ~SLP_WANTSEND;
    wakeup(&slp->ns_sendlock);
  }
}

// Ends service on a socket and releases its file, address, buffered data, queued records and
// gathered writes. slp itself stays, because threads may still refer to it; nfsrv_slpderef or
// nfsrv_init frees it. SLP_VALID is cleared before the mutex is dropped, so others stop using the
// socket at once.
void nfsrv_zapsock(struct nfsrv_socket *slp) {
  mtx_assert(&nfsd_mtx, MA_OWNED);
  slp->ns_flag &= ~SLP_ALLFLAGS;
  struct file *fp = slp->ns_fp;
  // A null file means an earlier call has already done the rest.
  if (fp == nullptr) return;
  mtx_unlock(&nfsd_mtx);
  slp->ns_fp = nullptr;
  struct socket *so = slp->ns_so;
  // The upcall is detached under the buffer's lock and ahead of the shutdown, which could
  // otherwise call nfsrv_rcv for a socket on its way out.
  SOCKBUF_LOCK(&so->so_rcv);
  so->so_rcv.sb_flags &= ~SB_UPCALL;
  so->so_upcall = nullptr;
  so->so_upcallarg = nullptr;
  SOCKBUF_UNLOCK(&so->so_rcv);
  (void)soshutdown(so, 2);
  (void)closef(fp, nullptr);
  mtx_lock(&nfsd_mtx);
  if (slp->ns_nam != nullptr) {
    free(slp->ns_nam, M_SONAME);
    slp->ns_nam = nullptr;
  }
  m_freem(slp->ns_raw);
  slp->ns_raw = slp->ns_rawend = nullptr;
  slp->ns_cc = slp->ns_reclen = 0;
  m_freem(slp->ns_frag);
  slp->ns_frag = nullptr;
  while (!slp->ns_rec.empty()) {
    struct nfsrv_record *rec = slp->ns_rec.first();
    slp->ns_rec.remove_head();
    if (rec->nr_address != nullptr) free(rec->nr_address, M_SONAME);
    m_freem(rec->nr_packet);
    free(rec, M_NFSRVDESC);
  }
  // These writes were waiting to be gathered and get no reply now. One that is also in the hash is
  // unlinked there too before it is freed.
  while (struct nfsrv_request *nd = gather_queue(slp).first()) {
    nfsrv_tq::remove(nd);
    if (nd->nd_hash.le_prev != nullptr) nfsrv_whash::remove(nd);
    m_freem(nd->nd_mrep);
    m_freem(nd->nd_mreq);
    if (nd->nd_nam2 != nullptr) free(nd->nd_nam2, M_SONAME);
    nfsrv_freereq(nd);
  }
}

void nfsrv_slpderef(struct nfsrv_socket *slp) {
  mtx_assert(&nfsd_mtx, MA_OWNED);
  // A socket in service survives a count of zero, since being on the list counts as no reference.
  // A torn-down one is freed with its last user.
  if (--slp->ns_sref == 0 && (slp->ns_flag & SLP_VALID) == 0) {
    nfssvc_sockhead.remove(slp);
    free(slp, M_NFSSVC);
  }
}

// Empties the socket and thread lists, at module load with terminating 0 and when the last server
// thread leaves with 1. The caller holds nfsd_mtx.
void nfsrv_init(int terminating) {
  mtx_assert(&nfsd_mtx, MA_OWNED);
  if (nfssvc_sockhead_flag & SLP_INIT) panic("nfsd init");
  // nfsrv_zapsock drops nfsd_mtx, so the flag keeps nfssvc callers waiting until the lists are
  // consistent again.
  nfssvc_sockhead_flag |= SLP_INIT;
  if (terminating) {
    while (struct nfsrv_socket *slp = nfssvc_sockhead.first()) {
      if (slp->ns_flag & SLP_VALID) nfsrv_zapsock(slp);
      nfssvc_sockhead.remove(slp);
      free(slp, M_NFSSVC);
    }
    nfsrv_cleancache();
  } else {
    nfs_pub.np_valid = 0;
  }
  nfssvc_sockhead.init();
  nfssvc_sockhead_flag &= ~SLP_INIT;
  if (nfssvc_sockhead_flag & SLP_WANTINIT) {
    nfssvc_sockhead_flag &= ~SLP_WANTINIT;
    wakeup(&nfssvc_sockhead);
  }
  nfsd_head.init();
  nfsd_head_flag &= ~NFSD_CHECKSLP;
}

// Wakes a thread for a socket whose oldest gathered write is due, because no new data may arrive
// to do it, and then arms itself again.
void nfsrv_timer(void *) {
  mtx_lock(&nfsd_mtx);
  for (struct nfsrv_socket *slp = nfssvc_sockhead.first(); slp != nullptr; slp = nfssvc_sockhead.next(slp)) {
    if (writes_due(slp)) nfsrv_wakenfsd(slp);
  }
  mtx_unlock(&nfsd_mtx);
  callout_reset(&nfsrv_callout, nfsrv_ticks, nfsrv_timer, nullptr);
}

// Puts a socket into service. mynam is taken over whether the call succeeds or fails, and a
// separate hold is taken on fp, so the caller still drops its own reference.
int nfssvc_addsock(struct file *fp, struct sockaddr *mynam, struct thread *) {
  auto *so = static_cast<struct socket *>(fp->f_object);
  // A stream needs room for the record mark on top of the largest packet.
  u_long reserve = so->so_type == SOCK_STREAM ? kSockReserve + NFSX_UNSIGNED : kSockReserve;
  int error = soreserve(so, reserve, reserve);
  if (error != 0) {
    if (mynam != nullptr) free(mynam, M_SONAME);
    return error;
  }
  if (so->so_type == SOCK_STREAM) set_int_option(so, SOL_SOCKET, SO_KEEPALIVE);
  if (so->so_type == SOCK_STREAM && so->so_proto->pr_protocol == kProtoTcp) set_int_option(so, kLevelTcp, kTcpNodelay);
  SOCKBUF_LOCK(&so->so_rcv);
  // With SB_NOINTR cleared a signal can break a wait in the socket, and a zero timeout puts no
  // limit on that wait. The send side is set the same way.
  so->so_rcv.sb_flags &= ~SB_NOINTR;
  so->so_rcv.sb_timeo = 0;
  SOCKBUF_UNLOCK(&so->so_rcv);
  SOCKBUF_LOCK(&so->so_snd);
  so->so_snd.sb_flags &= ~SB_NOINTR;
  so->so_snd.sb_timeo = 0;
  SOCKBUF_UNLOCK(&so->so_snd);

  // A connection handed in without an address is known by its peer, which
  // the reserved-port check reads.
  if (mynam == nullptr && so->so_type == SOCK_STREAM && (so->so_state & SS_ISCONNECTED) != 0 &&
      so->so_proto->pr_usrreqs->pru_peeraddr != nullptr) {
    struct sockaddr *peer = nullptr;
    if (so->so_proto->pr_usrreqs->pru_peeraddr(so, &peer) == 0)
      mynam = peer;
    else if (peer != nullptr)
      free(peer, M_SONAME);
  }
  // M_ZERO leaves ns_flag at 0, so nfsrv_rcv ignores upcalls until SLP_VALID is set below.
  auto *slp = static_cast<struct nfsrv_socket *>(malloc(sizeof(struct nfsrv_socket), M_NFSSVC, M_WAITOK | M_ZERO));
  slp->ns_rec.init();
  mtx_lock(&nfsd_mtx);
  nfssvc_sockhead.insert_tail(slp);
  slp->ns_so = so;
  slp->ns_nam = mynam;
  file_hold(fp);
  slp->ns_fp = fp;
  mtx_unlock(&nfsd_mtx);

  SOCKBUF_LOCK(&so->so_rcv);
  so->so_upcallarg = slp;
  so->so_upcall = nfsrv_rcv;
  so->so_rcv.sb_flags |= SB_UPCALL;
  SOCKBUF_UNLOCK(&so->so_rcv);

  mtx_lock(&nfsd_mtx);
  // Data that arrived before the upcall was installed woke nobody, and an upcall before this point
  // was ignored. SLP_NEEDQ makes the first thread read the socket regardless.
  slp->ns_flag = SLP_VALID | SLP_NEEDQ;
  nfsrv_wakenfsd(slp);
  mtx_unlock(&nfsd_mtx);
  return 0;
}

// The life of one server thread; it returns when a signal stops it, either idle or in a send.
// nfsd_mtx is held through the loop except where a sleep or a called function drops it.
int nfssvc_nfsd(struct thread *td) {
  auto *nfsd = static_cast<struct nfsd_thread *>(malloc(sizeof(struct nfsd_thread), M_NFSD, M_WAITOK | M_ZERO));
  mtx_lock(&nfsd_mtx);
  nfsd->nfsd_td = td;
  nfsd_head.insert_tail(nfsd);
  nfsrv_numnfsd++;
  int cacherep = RC_DOIT;
  struct nfsrv_request *nd = nullptr;
  struct nfsrv_socket *slp;
  bool writes_todo = false;
  int error = 0;
  for (;;) {
    // With NFSD_REQINPROG set the thread still owns nfsd_slp, and the end of the previous pass has
    // already put the next call in nd, so no socket is chosen.
    if ((nfsd->nfsd_flag & NFSD_REQINPROG) == 0) {
      while (nfsd->nfsd_slp == nullptr && (nfsd_head_flag & NFSD_CHECKSLP) == 0) {
        nfsd->nfsd_flag |= NFSD_WAITING;
        nfsd_waiting++;
        // PCATCH lets a signal end the sleep, which is how an idle thread is stopped.
        error = msleep(nfsd, &nfsd_mtx, PSOCK | PCATCH, "-", 0);
        nfsd_waiting--;
        if (error != 0) {
          // The thread was told to stop while idle; a socket handed over
          // in the meantime goes back to the others.
          nfsd->nfsd_flag &= ~NFSD_WAITING;
          if (nfsd->nfsd_slp != nullptr) {
            slp = nfsd->nfsd_slp;
            nfsd->nfsd_slp = nullptr;
            // The socket is flagged for the others before this thread's reference goes, so its
            // work is not forgotten.
            slp->ns_flag |= SLP_DOREC;
            nfsd_head_flag |= NFSD_CHECKSLP;
            nfsrv_slpderef(slp);
          }
          goto done;
        }
      }
      if (nfsd->nfsd_slp == nullptr && (nfsd_head_flag & NFSD_CHECKSLP) != 0) {
        for (slp = nfssvc_sockhead.first(); slp != nullptr; slp = nfssvc_sockhead.next(slp)) {
          if ((slp->ns_flag & (SLP_VALID | SLP_DOREC)) == (SLP_VALID | SLP_DOREC)) {
            // Cleared as the socket is taken, so another scanning thread does not pick it up for
            // the same work.
            slp->ns_flag &= ~SLP_DOREC;
            slp->ns_sref++;
            nfsd->nfsd_slp = slp;
            break;
          }
        }
        // A full scan found nothing, so the hint is withdrawn; otherwise idle threads would keep
        // scanning and not sleep.
        if (slp == nullptr) nfsd_head_flag &= ~NFSD_CHECKSLP;
      }
      if ((slp = nfsd->nfsd_slp) == nullptr) continue;
      if (slp->ns_flag & SLP_VALID) {
        if (slp->ns_flag & SLP_DISCONN) {
          nfsrv_zapsock(slp);
        } else if (slp->ns_flag & SLP_NEEDQ) {
          // Cleared before the read, so that data arriving during it can set the flag again.
          slp->ns_flag &= ~SLP_NEEDQ;
          (void)nfs_slplock(slp, 1);
          // nfsrv_rcv drops nfsd_mtx while it receives. The send lock, taken just above, keeps a
          // second thread from reading the same stream and mixing up its order.
          nfsrv_rcv(slp->ns_so, slp, M_WAITOK);
          nfs_slpunlock(slp);
          // A bad mark or a lost connection found by this pass is acted
          // on now, not at the socket's next wake-up, which may never come.
          if (slp->ns_flag & SLP_DISCONN) nfsrv_zapsock(slp);
        }
        error = nfsrv_dorec(slp, nfsd, &nd);
        // No record could be taken, but gathered writes are due. nd is null here, and the loop
        // below runs nfsrv_writegather without a new call.
        if (error != 0 && writes_due(slp)) {
          error = 0;
          cacherep = RC_DOIT;
          writes_todo = true;
        } else {
          writes_todo = false;
        }
        nfsd->nfsd_flag |= NFSD_REQINPROG;
      }
    } else {
      error = 0;
      slp = nfsd->nfsd_slp;
    }
    // Either there is nothing to serve or the socket was torn down, so the thread gives it up and
    // looks for other work.
    if (error != 0 || (slp->ns_flag & SLP_VALID) == 0) {
      free_request(nd);
      nd = nullptr;
      release_socket(nfsd, slp);
      continue;
    }
    struct socket *so = slp->ns_so;
    if (nd != nullptr) {
      if (nd->nd_nam2 != nullptr) nd->nd_nam = nd->nd_nam2;
      else nd->nd_nam = slp->ns_nam;
      struct mbuf *mreq = nullptr;
      // RC_DOIT runs the procedure, RC_REPLY sends the saved reply returned in mreq, and RC_DROPIT
      // discards the call without an answer.
      cacherep = nfsrv_getcache(nd, &mreq);
      if (cacherep == RC_REPLY) nd->nd_mrep = mreq;
      // Without an address (a stream socket added without one) the caller
      // is treated as unprivileged.
      if (nfs_privport != 0 && nd->nd_procnum != NFSPROC_NULL &&
          (nd->nd_nam == nullptr || port_of(nd->nd_nam) >= kReservedPorts)) {
        // A saved reply the cache handed back is not sent.
        if (cacherep == RC_REPLY) {
          m_freem(nd->nd_mrep);
          nd->nd_mrep = nullptr;
        }
        // The call is turned into the no-op so that the refusal goes out through the normal reply
        // path.
        nd->nd_procnum = NFSPROC_NOOP;
        nd->nd_repstat = NFSERR_AUTHERR | AUTH_TOOWEAK;
        cacherep = RC_DOIT;
        if (nd->nd_nam != nullptr) {
          mtx_unlock(&nfsd_mtx);
          complain_unprivileged(nd->nd_nam);
          mtx_lock(&nfsd_mtx);
        }
      }
    }
    // Runs once for the call, then again for as long as gathered writes fall due.
    do {
      struct mbuf *mreq = nullptr;
      bool send = false;
      switch (cacherep) {
        case RC_DOIT: {
          int perr;
          // writes_todo is tested first because nd may be null then. Otherwise version 2 writes
          // are gathered if nfsrvw_procrastinate allows it. nd is passed by address because a
          // write kept in the gather queue must not be freed at the end of this pass.
          if (writes_todo || (nd->nd_procnum == NFSPROC_WRITE && (nd->nd_flag & ND_NFSV3) == 0 &&
                              nfsrvw_procrastinate > 0 && notstarted == 0)) {
            perr = nfsrv_writegather(&nd, slp, nfsd->nfsd_td, &mreq);
          } else {
            perr = nfsrv3_procs[nd->nd_procnum](nd, slp, nfsd->nfsd_td, &mreq);
          }
          // There is no reply to send yet, as for a write that is being held back.
          if (mreq == nullptr) break;
          // NFS errors are already inside the reply with perr 0. A non-zero perr means that
          // nothing is sent: the cache is told the call failed and the reply is thrown away.
          if (perr != 0 && perr != NFSERR_RETVOID) {
            nfsrvstats.srv_errs++;
            nfsrv_updatecache(nd, 0, mreq);
            if (nd->nd_nam2 != nullptr) {
              free(nd->nd_nam2, M_SONAME);
              nd->nd_nam2 = nullptr;
            }
            m_freem(mreq);
            break;
          }
          nfsrvstats.srvrpccnt[nd->nd_procnum]++;
          nfsrv_updatecache(nd, 1, mreq);
          nd->nd_mreq = nullptr;
          send = true;
          break;
        }
        case RC_REPLY:
          mreq = nd->nd_mrep;
          nd->nd_mrep = nullptr;
          send = true;
          break;
        case RC_DROPIT:
          m_freem(nd->nd_mreq);
          nd->nd_mreq = nullptr;
          if (nd->nd_nam2 != nullptr) {
            free(nd->nd_nam2, M_SONAME);
            nd->nd_nam2 = nullptr;
          }
          break;
      }
      if (send) {
        int serr = send_reply(slp, nd, mreq);
        // A signal during the send ends the thread. It returns the request and its socket
        // reference first, then leaves through the common exit.
        if (serr == EINTR || serr == ERESTART) {
          free_request(nd);
          nd = nullptr;
          nfsd->nfsd_slp = nullptr;
          nfsd->nfsd_flag &= ~NFSD_REQINPROG;
          nfsrv_slpderef(slp);
          error = serr;
          goto done;
        }
      }
      free_request(nd);
      nd = nullptr;
      // nd is null by now, so another pass serves the gather queue alone.
      writes_todo = writes_due(slp);
      if (writes_todo) cacherep = RC_DOIT;
    } while (writes_todo);
    (void)so;
    // The thread stays with its socket while records are queued, and NFSD_REQINPROG makes the next
    // pass start directly with nd.
    if (nfsrv_dorec(slp, nfsd, &nd) != 0) release_socket(nfsd, slp);
  }
done:
  nfsd_head.remove(nfsd);
  free(nfsd, M_NFSD);
  // The last thread out closes the remaining sockets and empties the cache.
  if (--nfsrv_numnfsd == 0) nfsrv_init(1);
  mtx_unlock(&nfsd_mtx);
  return error;
}

// The system call, for the superuser. a[0] selects the operation and a[1] is the user address of
// the socket arguments. With NFSSVC_NFSD the call returns when the server thread stops.
extern "C" int nfssvc(struct thread *td, const uint32_t *a) {
  int error = suser(td);
  if (error != 0) return error;
  net_giant g;
  mtx_lock(&nfsd_mtx);
  // Sockets and threads must not be added while nfsrv_init is rebuilding the lists.
  while (nfssvc_sockhead_flag & SLP_INIT) {
    nfssvc_sockhead_flag |= SLP_WANTINIT;
    (void)msleep(&nfssvc_sockhead, &nfsd_mtx, PSOCK, "nfsd init", 0);
  }
  mtx_unlock(&nfsd_mtx);
  const uint32_t flag = a[0];
  if (flag & NFSSVC_ADDSOCK) {
    struct nfsd_addsock_args args;
    error = copyin(reinterpret_cast<const void *>(static_cast<uintptr_t>(a[1])), &args, sizeof args);
    if (error != 0) return error;
    struct file *fp;
    error = fget(td, args.sock, &fp);
    if (error != 0) return error;
    // The kind is checked here because nfssvc_addsock casts f_object to a socket without looking.
    if (fp->f_kind != FTYPE_SOCKET) {
      (void)fdrop(fp, td);
      return ENOTSOCK;
    }
    struct sockaddr *nam = nullptr;
    // The address may be left out; for a connected stream nfssvc_addsock then asks the protocol
    // for the peer.
    if (args.name != 0 && args.namelen != 0) {
      error = getsockaddr(&nam, reinterpret_cast<const void *>(static_cast<uintptr_t>(args.name)),
                          static_cast<size_t>(args.namelen));
      if (error != 0) {
        (void)fdrop(fp, td);
        return error;
      }
    }
    error = nfssvc_addsock(fp, nam, td);
    (void)fdrop(fp, td);
  } else if (flag & NFSSVC_NFSD) {
    error = nfssvc_nfsd(td);
  } else {
    error = ENXIO;
  }
  // A signal is the normal way to stop a server thread, so it is reported as success.
  if (error == EINTR || error == ERESTART) error = 0;
  return error;
}

// Load sets up the cache, lists and timer before it installs the system call, so that no caller
// finds them half ready.
int nfsrv_modevent(struct module *, int type, void *) {
  net_giant g;
  switch (type) {
    case MOD_LOAD:
      // MTX_SYSINIT may have set the mutex up already.
      if (!mtx_initialized(&nfsd_mtx)) mtx_init(&nfsd_mtx, "nfsd_mtx", nullptr, MTX_DEF);
      // The timer's period is 10 ms in ticks, and at least one: hz 1000 gives 10500 / 1000 = 10,
      // and hz 10 gives 600 / 1000 = 0, raised to 1.
      nfsrv_ticks = imax(1, (hz * 10 + 500) / 1000);
      nfsrv_initcache();
      mtx_lock(&nfsd_mtx);
      nfsrv_init(0);
      mtx_unlock(&nfsd_mtx);
      // The timer runs without Giant when the network does.
      callout_init(&nfsrv_callout, debug_mpsafenet != 0);
      nfsrv_timer(nullptr);
      nfs_prev_nfssvc_sy_narg = sysent[kNfssvcCall].sy_narg;
      nfs_prev_nfssvc_sy_call = sysent[kNfssvcCall].sy_call;
      // Two arguments, and the call is entered without Giant; net_giant takes it inside when the
      // network needs it.
      sysent[kNfssvcCall].sy_narg = SYF_MPSAFE | 2;
      sysent[kNfssvcCall].sy_call = sysent_call<nfssvc>();
      return 0;
    case MOD_UNLOAD:
      // Server threads run this module's code, so it cannot go while one is left.
      if (nfsrv_numnfsd != 0) return EBUSY;
      (void)callout_stop(&nfsrv_callout);
      sysent[kNfssvcCall].sy_narg = nfs_prev_nfssvc_sy_narg;
      sysent[kNfssvcCall].sy_call = nfs_prev_nfssvc_sy_call;
      mtx_destroy(&nfsd_mtx);
      return 0;
    default:
      return EOPNOTSUPP;
  }
}

namespace {
moduledata_t nfsserver_mod = {"nfsserver", nfsrv_modevent, nullptr};
}
DECLARE_MODULE(nfsserver, nfsserver_mod, SI_SUB_VFS, SI_ORDER_ANY);
MODULE_VERSION(nfsserver, 1);
