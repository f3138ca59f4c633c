// The client's RPC transport: every call in progress is on one queue, and
// a reply finds its call there by transaction id, feeding the round-trip
// estimators and the congestion window on the way.

#include "nfsclient/nfs_socket.h"

#include "nfs4client/nfs4_vnops.h"
#include "nfsclient/nfs.h"
#include "nfsclient/nfsargs.h"
#include "nfsclient/nfsmount.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/mbuf.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/socketvar.h"
#include "sys/signalvar.h"
#include "sys/systm.h"

tailq<nfsreq, &nfsreq::r_chain> nfs_reqq;
struct mtx nfs_reqq_mtx, nfs_reply_mtx;
struct callout nfs_callout;
int nfs_ticks;
int nfs_realign_test, nfs_realign_count;

// Timing class of each procedure: 1 attributes, 2 lookups, 3 reads, 4
// writes, 0 not timed.
const int proct[NFS_NPROCS] = {0, 1, 0, 2, 1, 3, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 3, 3, 0, 0, 0, 0, 0};
const int nfs_backoff[8] = {2, 4, 8, 16, 32, 64, 128, 256};

namespace {

// The signals that end a call on an interruptible mount.
constexpr int nfs_sig_set[] = {SIGINT, SIGTERM, SIGHUP, SIGKILL, SIGSTOP, SIGQUIT};

void wakeup_nfsreq(struct nfsreq *rep) {
  mtx_guard g(&nfs_reply_mtx);
  wakeup(rep);
}

constexpr int NFS_MAXREXMIT = 100;
constexpr int NFS_MAXTIMEOUTS = 8;
constexpr uint32_t VQ_NOTRESP = 1;

// The retransmission time-out of a timed call: the estimators of its
// class, scaled back (smoothed by 8, deviation by 4).
int nfs_rto(const struct nfsmount *nmp, int cls) {
  int srtt = nmp->nm_srtt[cls - 1], sdrtt = nmp->nm_sdrtt[cls - 1];
  if (cls <= 2) return ((srtt + 3) / 4 + sdrtt + 1) / 2;
  return (srtt + 7) / 8 + sdrtt + 1;
}

bool aligned(const struct mbuf *m) {
  return (m->m_len & 3) == 0 && (reinterpret_cast<uintptr_t>(m->m_data) & 3) == 0;
}

}  // namespace

// interim: there is no transport yet; no mount can connect.
int nfs_connect(struct nfsmount *, struct nfsreq *) { return EOPNOTSUPP; }

// interim: there is no transport yet; a mount never has a socket to close.
void nfs_disconnect(struct nfsmount *nmp) { nmp->nm_so = nullptr; }

int nfs_realign(struct mbuf **pm, int) {
  nfs_realign_test++;
  struct mbuf **where = pm;
  while (*where != nullptr && aligned(*where)) where = &(*where)->m_next;
  if (*where == nullptr) return 0;
  // The rest of the chain, from the first misaligned buffer on, is copied
  // into aligned buffers.
  struct mbuf *bad = *where;
  uint32_t hdr = bad->m_flags & M_PKTHDR;
  struct mbuf *n = bad->m_len >= MCLMIN ? m_getclust(M_NOWAIT, MT_DATA, static_cast<int>(hdr))
                                        : hdr ? m_gethead(M_NOWAIT, MT_DATA) : m_getone(M_NOWAIT, MT_DATA);
  if (n == nullptr) return ENOMEM;
  n->m_len = 0;
  if (hdr) n->m_pkthdr.len = 0;
  for (struct mbuf *m = bad; m != nullptr; m = m->m_next) {
    if (!m_append(n, m->m_len, m->m_data)) {
      m_freem(n);
      return ENOMEM;
    }
  }
  if (hdr) {
    int32_t len = n->m_pkthdr.len;
    m_move_pkthdr(n, bad);
    n->m_pkthdr.len = len;
  }
  *where = n;
  m_freem(bad);
  nfs_realign_count++;
  return 0;
}

void nfs_clnt_match_xid(struct socket *, struct nfsmount *nmp, struct mbuf *mp) {
  if (nfs_realign(&mp, 5 * NFSX_UNSIGNED) == ENOMEM) {
    m_freem(mp);
    nfsstats.rpcinvalid++;
    return;
  }
  struct nfsm_dcursor d = {mp, mtod(mp, uint8_t *)};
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
  rep->r_md = d;
  // Additive increase of the window for each reply.
  if (nmp->nm_cwnd <= nmp->nm_sent) {
    nmp->nm_cwnd += (NFS_CWNDSCALE * NFS_CWNDSCALE + (nmp->nm_cwnd >> 1)) / nmp->nm_cwnd;
    if (nmp->nm_cwnd > NFS_MAXCWND) nmp->nm_cwnd = NFS_MAXCWND;
  }
  if (rep->r_flags & R_SENT) {
    rep->r_flags &= ~R_SENT;
    nmp->nm_sent -= NFS_CWNDSCALE;
  }
  if (rep->r_flags & R_TIMING) {
    // Smoothed round trip scaled by 8, deviation by 4.
    int c = proct[rep->r_procnum] - 1;
    int delta = rep->r_rtt + 1 - (nmp->nm_srtt[c] >> 3);
    nmp->nm_srtt[c] += delta;
    if (delta < 0) delta = -delta;
    nmp->nm_sdrtt[c] += delta - (nmp->nm_sdrtt[c] >> 2);
  }
  nmp->nm_timeouts = 0;
  wakeup_nfsreq(rep);
  mtx_unlock(&nfs_reqq_mtx);
}

bool nfs_sig_pending(struct __sigset set) {
  for (int sig : nfs_sig_set)
    if (SIGISMEMBER(set, sig)) return true;
  return false;
}

int nfs_sigintr(struct nfsmount *nmp, struct nfsreq *rep, struct thread *td) {
  if (nmp->nm_flag & NFSMNT_NFSV4) return nfs4_sigintr(nmp, rep, td);
  if (rep != nullptr && (rep->r_flags & R_SOFTTERM)) return EIO;
  if (nmp->nm_mountp != nullptr && (nmp->nm_mountp->mnt_kern_flag & MK_FORCED_UNMOUNT)) return EIO;
  if (!(nmp->nm_flag & NFSMNT_INT) || td == nullptr) return 0;
  struct proc *p = td->td_proc;
  PROC_LOCK(p);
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
    if (nfs_sigintr(nmp, rep, rep->r_td) != 0) continue;
    if (nmp->nm_tprintf_initial_delay != 0 && (rep->r_rexmit > 2 || (rep->r_flags & R_RESENDERR)) &&
        rep->r_lastmsg + nmp->nm_tprintf_delay < now) {
      rep->r_lastmsg = static_cast<int>(now);
      nfs_down(rep, nmp, rep->r_td, "not responding", 0, NFSSTA_TIMEO);
    }
    if (rep->r_rtt >= 0) {
      rep->r_rtt++;
      int cls = proct[rep->r_procnum];
      int timeo = (nmp->nm_flag & NFSMNT_DUMBTIMR) || cls == 0 ? nmp->nm_timeo : nfs_rto(nmp, cls);
      if (nmp->nm_timeouts > 0) timeo *= nfs_backoff[nmp->nm_timeouts - 1];
      if (rep->r_rtt <= timeo) continue;
      if (nmp->nm_timeouts < NFS_MAXTIMEOUTS) nmp->nm_timeouts++;
    }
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
    // interim: there is no transport yet, so no datagram mount has a
    // socket to resend through.
    if (nmp->nm_so == nullptr) continue;
  }
  mtx_unlock(&nfs_reqq_mtx);
  mtx_unlock(&Giant);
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
  if ((flags & NFSSTA_TIMEO) && !(nmp->nm_state & NFSSTA_TIMEO)) {
    vfs_event_signal(&nmp->nm_mountp->mnt_stat.f_fsid, VQ_NOTRESP, 0);
    nmp->nm_state |= NFSSTA_TIMEO;
  }
  if (rep != nullptr) rep->r_flags |= R_TPRINTFMSG;
  nfs_msg(td, nmp->nm_mountp->mnt_stat.f_mntfromname, msg, error);
}

void nfs_up(struct nfsreq *rep, struct nfsmount *nmp, struct thread *td, const char *msg, int flags) {
  if (nmp == nullptr) return;
  if (rep == nullptr || (rep->r_flags & R_TPRINTFMSG)) nfs_msg(td, nmp->nm_mountp->mnt_stat.f_mntfromname, msg, 0);
  if ((flags & NFSSTA_TIMEO) && (nmp->nm_state & NFSSTA_TIMEO)) {
    nmp->nm_state &= ~NFSSTA_TIMEO;
    vfs_event_signal(&nmp->nm_mountp->mnt_stat.f_fsid, VQ_NOTRESP, 1);
  }
}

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
  if (*statep & NFSSTA_WANTSND) {
    *statep &= ~NFSSTA_WANTSND;
    wakeup(statep);
  }
}

int nfs_nmcancelreqs(struct nfsmount *nmp) {
  mtx_lock(&nfs_reqq_mtx);
  for (struct nfsreq *rep : iterate(nfs_reqq)) {
    if (rep->r_nmp != nmp || rep->r_mrep != nullptr || (rep->r_flags & R_SOFTTERM)) continue;
    nfs_softterm(rep);
  }
  mtx_unlock(&nfs_reqq_mtx);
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
