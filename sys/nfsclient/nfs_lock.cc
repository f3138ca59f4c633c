// Advisory locks on NFS version 2/3 files go to a user-space lock daemon
// through /dev/nfslock: the requester packs its lock into a request record
// and queues it; the daemon reads the queue, settles the lock with the
// server, and writes back an answer that wakes the requester. A request
// nobody answers is sent again every 20 seconds for as long as the daemon
// has the device open.

#include "nfsclient/nfs_lock.h"

#include "nfsclient/nfsargs.h"
#include "nfsclient/nfsmount.h"
#include "nfsclient/nfsnode.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/queue.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "sys/vnode.h"

MALLOC_DEFINE(M_NFSLOCK, "NFS lock", "NFS lock request");
MALLOC_DEFINE(M_NLMINFO, "nlminfo", "NFS lock process structure");

namespace {

constexpr int kResendSeconds = 20;
constexpr int64_t kOffMax = INT64_MAX;

// A queued request: the record the daemon reads, linked on the queue by a
// link of its own, so that no kernel address is ever in the record.
struct nfslock_item {
  tailq_entry<nfslock_item> link;
  struct nfslock_req msg;
};

struct mtx nfslock_mtx;
int nfslock_isopen;  // nfslock_mtx
tailq<nfslock_item, &nfslock_item::link> nfslock_list;  // nfslock_mtx
struct cdev *nfslock_dev;

struct cdevsw nfslock_cdevsw = {
    D_VERSION, 0, "nfslock", nfslock_open, nullptr, nfslock_close, nfslock_read, nfslock_write,
};

// The range of a lock as the lock daemon can send it.
int check_range(const struct flock *fl) {
  // An end-relative start cannot be checked here: the daemon does it.
  if (fl->l_whence == SEEK_END) return 0;
  if (fl->l_whence != SEEK_SET && fl->l_whence != SEEK_CUR) return EINVAL;
  if (fl->l_start < 0) return EINVAL;
  if (fl->l_len < 0) {
    // The bytes before the start.
    if (fl->l_start == 0 || fl->l_start + fl->l_len < 0) return EINVAL;
  } else if (fl->l_len > 0 && fl->l_len - 1 > kOffMax - fl->l_start) {
    return EOVERFLOW;
  }
  return 0;
}

// The process's lock record, made on its first request.
struct nlminfo *lock_record(struct proc *p) {
  if (p->p_nlminfo == nullptr) {
    auto *info = static_cast<struct nlminfo *>(malloc(sizeof(struct nlminfo), M_NLMINFO, M_WAITOK | M_ZERO));
    struct timeval start = p->p_stats->p_start;
    timevaladd(&start, &boottime);
    info->start_sec = static_cast<int32_t>(start.tv_sec);
    info->start_usec = static_cast<int32_t>(start.tv_usec);
    p->p_nlminfo = info;
  }
  return static_cast<struct nlminfo *>(p->p_nlminfo);
}

void fill_request(struct vop_advlock_args *ap, struct thread *td, struct nlminfo *info, struct nfslock_req *msg) {
  struct vnode *vp = ap->a_vp;
  struct nfsnode *np = VTONFS(vp);
  struct nfsmount *nmp = VFSTONFS(vp->v_mount);
  bzero(msg, sizeof *msg);
  msg->nl_version = NFSLOCK_REQ_VERSION;
  msg->nl_pid = td->td_proc->p_pid;
  msg->nl_start_sec = info->start_sec;
  msg->nl_start_usec = info->start_usec;
  msg->nl_seq = ++info->msg_seq;
  msg->nl_fl = *ap->a_fl;
  msg->nl_wait = ap->a_flags & F_WAIT;
  msg->nl_getlk = ap->a_op == F_GETLK;
  if (nmp->nm_nam != nullptr) {
    size_t len = nmp->nm_nam->sa_len;
    bcopy(nmp->nm_nam, msg->nl_addr, len < sizeof msg->nl_addr ? len : sizeof msg->nl_addr);
  }
  msg->nl_nfsv3 = nmp->nm_flag & NFSMNT_NFSV3;
  msg->nl_fh_len = msg->nl_nfsv3 ? np->n_fhsize : NFSX_V2FH;
  size_t fhlen = static_cast<size_t>(msg->nl_fh_len);
  bcopy(np->n_fhp, msg->nl_fh, fhlen < sizeof msg->nl_fh ? fhlen : sizeof msg->nl_fh);
  cru2x(td->td_ucred, &msg->nl_cred);
}

}  // namespace

int nfslock_open(struct cdev *, int, int, struct thread *) {
  mtx_guard g(&nfslock_mtx);
  if (nfslock_isopen) return EOPNOTSUPP;
  nfslock_isopen = 1;
  return 0;
}

int nfslock_close(struct cdev *, int, int, struct thread *) {
  tailq<nfslock_item, &nfslock_item::link> dropped;
  dropped.init();
  {
    mtx_guard g(&nfslock_mtx);
    nfslock_isopen = 0;
    while (nfslock_item *it = nfslock_list.first()) {
      nfslock_list.remove(it);
      dropped.insert_tail(it);
    }
  }
  while (nfslock_item *it = dropped.first()) {
    dropped.remove(it);
    free(it, M_NFSLOCK);
  }
  return 0;
}

int nfslock_read(struct cdev *, struct uio *uio, int) {
  if (uio->remaining != static_cast<int32_t>(sizeof(struct nfslock_req))) return EOPNOTSUPP;
  mtx_lock(&nfslock_mtx);
  while (nfslock_list.empty()) {
    int error = msleep(&nfslock_list, &nfslock_mtx, PSOCK | PCATCH, "nfslockd", 0);
    if (error != 0) {
      mtx_unlock(&nfslock_mtx);
      return error;
    }
  }
  nfslock_item *it = nfslock_list.first();
  nfslock_list.remove(it);
  mtx_unlock(&nfslock_mtx);
  int error = uiomove(&it->msg, sizeof it->msg, uio);
  free(it, M_NFSLOCK);
  return error;
}

int nfslock_write(struct cdev *, struct uio *uio, int) {
  if (uio->remaining != static_cast<int32_t>(sizeof(struct nfslock_ans))) return EOPNOTSUPP;
  struct nfslock_ans ans;
  int error = uiomove(&ans, sizeof ans, uio);
  if (error != 0) return error;
  return nfslockdans(curthread, &ans);
}

int nfslock_send(const struct nfslock_req *msg) {
  auto *it = static_cast<nfslock_item *>(malloc(sizeof(nfslock_item), M_NFSLOCK, M_WAITOK | M_ZERO));
  mtx_lock(&nfslock_mtx);
  if (!nfslock_isopen) {
    mtx_unlock(&nfslock_mtx);
    free(it, M_NFSLOCK);
    return EOPNOTSUPP;
  }
  it->msg = *msg;
  nfslock_list.insert_tail(it);
  wakeup(&nfslock_list);
  mtx_unlock(&nfslock_mtx);
  return 0;
}

int nfs_dolock(struct vop_advlock_args *ap) {
  struct thread *td = curthread;
  struct proc *p = td->td_proc;
  int error = check_range(ap->a_fl);
  if (error != 0) return error;

  struct nlminfo *info = lock_record(p);
  struct nfslock_req msg;
  fill_request(ap, td, info, &msg);
  info->answered = 0;
  for (;;) {
    error = nfslock_send(&msg);
    if (error != 0) return error;
    // Unlocks succeed at once from the caller's point of view.
    if (msg.nl_fl.l_type == F_UNLCK) return 0;
    // An answer that came before we went to sleep is taken at once.
    if (info->answered) break;
    error = tsleep(info, PUSER, "lockd", kResendSeconds * hz);
    if (error == 0 && info->answered) break;
    if (error != 0 && error != EWOULDBLOCK) return error;
    // Timed out: the same request, same sequence number, once more.
  }

  if (ap->a_op == F_GETLK && info->retcode == 0) {
    if (info->set_getlk_pid)
      ap->a_fl->l_pid = info->getlk_pid;
    else
      ap->a_fl->l_type = F_UNLCK;
  }
  return info->retcode;
}

int nfslockdans(struct thread *td, const struct nfslock_ans *ansp) {
  int error = suser(td);
  if (error != 0 && td->td_ucred->cr_svuid != 0) return error;
  if (ansp->la_version != NFSLOCK_ANS_VERSION) return EINVAL;
  struct proc *p = pfind(ansp->la_pid);
  if (p == nullptr) return ESRCH;
  auto *info = static_cast<struct nlminfo *>(p->p_nlminfo);
  // A stale answer, or one for an earlier process with the same pid.
  if (info == nullptr || (ansp->la_seq != -1 && (info->start_sec != ansp->la_start_sec ||
                                                  info->start_usec != ansp->la_start_usec ||
                                                  info->msg_seq != ansp->la_seq))) {
    PROC_UNLOCK(p);
    return EPIPE;
  }
  info->retcode = ansp->la_errno;
  info->set_getlk_pid = ansp->la_getlk_pid_set;
  info->getlk_pid = ansp->la_getlk_pid;
  info->answered = 1;
  wakeup(info);
  PROC_UNLOCK(p);
  return 0;
}

void nlminfo_release(struct proc *p) {
  free(p->p_nlminfo, M_NLMINFO);
  p->p_nlminfo = nullptr;
}

int nfslock_modevent(struct module *, int type, void *) {
  if (type != MOD_LOAD) return EOPNOTSUPP;
  if (bootverbose) printf("nfslock: pseudo-device\n");
  mtx_init(&nfslock_mtx, "nfslock", nullptr, MTX_DEF);
  nfslock_list.init();
  nlminfo_release_p = nlminfo_release;
  nfslock_dev = make_dev(&nfslock_cdevsw, 0, UID_ROOT, GID_KMEM, 0600, "nfslock");
  return 0;
}

namespace {
moduledata_t nfslock_mod = {"nfslock", nfslock_modevent, nullptr};
}
DECLARE_MODULE(nfslock, nfslock_mod, SI_SUB_DRIVERS, SI_ORDER_ANY);
MODULE_VERSION(nfslock, 1);
