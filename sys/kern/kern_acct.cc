// Process accounting: while a file is named by acct, every exiting process
// appends one fixed-size record to it. A kernel process watches the free
// space of the file's file system and suspends the records below one mark
// and resumes them above another, so that accounting cannot fill a disk.

#include "sys/acct.h"

#include <bit>

#include "sys/param.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/tty.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"

#include "fs/devfs/devfs.h"

// The record is written as it lies in memory.
static_assert(std::endian::native == std::endian::little);

// The accounting file and the watcher, all under acct_sx.
struct vnode *acct_vp;
int acct_state;
int acct_suspended;
int acct_chkfreq = 15;

namespace {

struct sx acct_sx;
struct ucred *acct_cred;
int acct_flags;

int acct_suspend = 2;
int acct_resume = 4;

constexpr int kOpenFlags = FMODE_WRITE | O_APPEND;
constexpr int kAcctPri = 127;
constexpr uint32_t kMantissaMax = 8191;  // 13 bits
constexpr uint32_t kUsPerUnit = 15625;   // 1/64 s

int acct_disable(struct thread *td) {
  KASSERT(sx_xlocked(&acct_sx), ("acct_disable: acct_sx not held"));
  int error = vn_close(acct_vp, acct_flags, acct_cred, td != nullptr ? td : curthread);
  crfree(acct_cred);
  acct_vp = nullptr;
  acct_cred = nullptr;
  acct_flags = 0;
  kern_log(LOG_NOTICE, "Accounting disabled\n");
  return error;
}

uint16_t encode_tv(const struct timeval &tv) {
  return encode_comp_t(static_cast<uint32_t>(tv.tv_sec), static_cast<uint32_t>(tv.tv_usec));
}

// Statistics ticks of a time.
int64_t stat_ticks(const struct timeval &tv) { return static_cast<int64_t>(tv.tv_sec) * hz + tv.tv_usec / tick; }

// The record of p as it exits (steps 2-8).
void fill_record(struct proc *p, struct acct *ac) {
  *ac = {};
  PROC_LOCK(p);
  // The name and NULs after it: what follows the name in p_comm is stale.
  memcpy(ac->ac_comm, p->p_comm, strnlen(p->p_comm, sizeof ac->ac_comm));
  struct timeval ut, st;
  calcru(p, &ut, &st);
  ac->ac_utime = encode_tv(ut);
  ac->ac_stime = encode_tv(st);

  struct timeval start = p->p_stats->p_start;
  struct timeval born = boottime;
  timevaladd(&born, &start);
  ac->ac_btime = static_cast<uint32_t>(born.tv_sec);
  struct timeval elapsed;
  microuptime(&elapsed);
  timevalsub(&elapsed, &start);
  ac->ac_etime = encode_tv(elapsed);

  struct timeval cpu = ut;
  timevaladd(&cpu, &st);
  int64_t t = stat_ticks(cpu);
  const struct rusage &ru = p->p_stats->p_ru;
  if (t != 0)
    ac->ac_mem = static_cast<uint16_t>((static_cast<int64_t>(ru.ru_ixrss) + ru.ru_idrss + ru.ru_isrss) / t);
  ac->ac_io = encode_comp_t(static_cast<uint32_t>(ru.ru_inblock + ru.ru_oublock), 0);

  ac->ac_uid = p->p_ucred->cr_ruid;
  ac->ac_gid = p->p_ucred->cr_rgid;

  ac->ac_tty = ACCT_NODEV;
  if (struct session *sp = p->p_session; sp != nullptr) {
    SESS_LOCK(sp);
    if ((p->p_flag & P_CONTROLT) && sp->s_ttyp != nullptr && sp->s_ttyp->t_dev != nullptr)
      ac->ac_tty = static_cast<uint32_t>(dev2udev(sp->s_ttyp->t_dev));
    SESS_UNLOCK(sp);
  }
  ac->ac_flag = static_cast<uint8_t>(p->p_acflag);
  PROC_UNLOCK(p);
}

// Step 9: the record is written whatever file size the process may make.
void lift_fsize_limit(struct proc *p) {
  struct plimit *newlim = lim_alloc();
  PROC_LOCK(p);
  struct plimit *oldlim = p->p_limit;
  lim_copy(newlim, oldlim);
  newlim->pl_rlimit[RLIMIT_FSIZE].rlim_cur = RLIM_INFINITY;
  p->p_limit = newlim;
  PROC_UNLOCK(p);
  lim_free(oldlim);
}

// One round of the watcher, acct_sx held exclusively.
void acctwatch() {
  if (acct_vp == nullptr) {
    acct_state |= ACCT_EXITREQ;
    return;
  }
  bool giant = vfs_lock_giant(acct_vp);
  if (acct_vp->v_type == VBAD) {
    (void)acct_disable(nullptr);
    vfs_unlock_giant(giant);
    acct_state |= ACCT_EXITREQ;
    return;
  }
  struct statfs sb;
  int error = __vfs_statfs(acct_vp->v_mount, &sb, curthread);
  vfs_unlock_giant(giant);
  if (error != 0) return;
  const int64_t avail = sb.f_bavail, blocks = static_cast<int64_t>(sb.f_blocks);
  if (acct_suspended) {
    if (avail > static_cast<int64_t>(acct_resume) * blocks / 100) {
      acct_suspended = 0;
      kern_log(LOG_NOTICE, "Accounting resumed\n");
    }
  } else if (avail <= static_cast<int64_t>(acct_suspend) * blocks / 100) {
    acct_suspended = 1;
    kern_log(LOG_NOTICE, "Accounting suspended\n");
  }
}

// The "accounting" process: one watcher at a time, checking every
// kern.acct_chkfreq seconds until asked to leave.
void acct_thread(void *) {
  mtx_lock_spin(&sched_lock);
  sched_prio(curthread, kAcctPri);
  mtx_unlock_spin(&sched_lock);

  sx_xlock(&acct_sx);
  if (acct_state & ACCT_RUNNING) {
    sx_xunlock(&acct_sx);
    kthread_exit(0);
    return;
  }
  acct_state |= ACCT_RUNNING;
  while ((acct_state & ACCT_EXITREQ) == 0) {
    acctwatch();
    if (acct_state & ACCT_EXITREQ) break;
    sx_xunlock(&acct_sx);
    (void)tsleep(&acct_state, kAcctPri, "-", acct_chkfreq * hz);
    sx_xlock(&acct_sx);
  }
  acct_state = 0;
  sx_xunlock(&acct_sx);
  kthread_exit(0);
}

int sysctl_acct_chkfreq(SYSCTL_HANDLER_ARGS) {
  int value = acct_chkfreq;
  int error = sysctl_handle_int(oidp, &value, 0, req);
  if (error != 0 || req->newptr == nullptr) return error;
  if (value <= 0) return EINVAL;
  acct_chkfreq = value;
  return 0;
}

}  // namespace

void acct_init(void *) { sx_init(&acct_sx, "acct_sx"); }
SYSINIT(acct, SI_SUB_LOCK, SI_ORDER_MIDDLE, acct_init, nullptr);

SYSCTL_INT(_kern, OID_AUTO, acct_suspend, CTLFLAG_RW, &acct_suspend, 0,
           "percentage of free disk space below which accounting stops");
SYSCTL_INT(_kern, OID_AUTO, acct_resume, CTLFLAG_RW, &acct_resume, 0,
           "percentage of free disk space above which accounting resumes");
SYSCTL_PROC(_kern, OID_AUTO, acct_chkfreq, CTLTYPE_INT | CTLFLAG_RW, &acct_chkfreq, 0, sysctl_acct_chkfreq, "I",
            "frequency for checking the free space");
SYSCTL_INT(_kern, OID_AUTO, acct_suspended, CTLFLAG_RD, &acct_suspended, 0, "Accounting suspended or not");

uint16_t encode_comp_t(uint32_t s, uint32_t us) {
  uint32_t value = s * 64 + us / kUsPerUnit;
  uint32_t exponent = 0, round = 0;
  while (value > kMantissaMax) {
    round = value & 4;
    value >>= 3;
    exponent++;
  }
  if (round != 0) {
    value++;
    if (value > kMantissaMax) {
      value >>= 3;
      exponent++;
    }
  }
  return static_cast<uint16_t>(exponent * (kMantissaMax + 1) + value);
}

int kern_acct(struct thread *td, const char *path, enum uio_seg seg) {
  if (int error = suser(td)) return error;
  mtx_lock(&Giant);

  // The file is checked before the state is touched, so a bad name leaves
  // the old file in use.
  struct vnode *vp = nullptr;
  if (path != nullptr) {
    struct nameidata nd;
    NDINIT(&nd, LOOKUP, 0, seg, path, td);
    int flags = kOpenFlags | O_NOFOLLOW;
    int error = vn_open(&nd, &flags, 0, -1);
    if (error != 0) {
      mtx_unlock(&Giant);
      // A directory, which the open refuses for writing, is refused like
      // every other file that is not a regular one.
      return error == EISDIR ? EACCES : error;
    }
    bool giant = NDHASGIANT(&nd);
    NDFREE(&nd, ND_ONLY_BUFFER);
    vp = nd.ni_vp;
    (void)VOP_UNLOCK(vp, 0, td);
    if (vp->v_type != VREG) {
      (void)vn_close(vp, kOpenFlags, td->td_ucred, td);
      vfs_unlock_giant(giant);
      mtx_unlock(&Giant);
      return EACCES;
    }
    vfs_unlock_giant(giant);
  }

  sx_xlock(&acct_sx);
  acct_suspended = 0;
  int error = 0;
  if (acct_vp != nullptr) error = acct_disable(td);

  if (vp == nullptr) {
    if (acct_state & ACCT_RUNNING) {
      acct_state |= ACCT_EXITREQ;
      wakeup(&acct_state);
    }
    sx_xunlock(&acct_sx);
    mtx_unlock(&Giant);
    return error;
  }

  acct_vp = vp;
  acct_cred = crhold(td->td_ucred);
  acct_flags = kOpenFlags;
  if (acct_state & ACCT_RUNNING) {
    acct_state &= ~ACCT_EXITREQ;
  } else if (int kerror = kthread_create(acct_thread, nullptr, nullptr, 0, 0, "accounting"); kerror != 0) {
    (void)vn_close(acct_vp, acct_flags, acct_cred, td);
    crfree(acct_cred);
    acct_vp = nullptr;
    acct_cred = nullptr;
    acct_flags = 0;
    sx_xunlock(&acct_sx);
    mtx_unlock(&Giant);
    kern_log(LOG_NOTICE, "Unable to start accounting thread\n");
    return kerror;
  }
  sx_xunlock(&acct_sx);
  kern_log(LOG_NOTICE, "Accounting enabled\n");
  mtx_unlock(&Giant);
  return error;
}

// acct: path or null.
int sys_acct(struct thread *td, const uint32_t *args) {
  return kern_acct(td, reinterpret_cast<const char *>(static_cast<uintptr_t>(args[0])), SEG_USER);
}

int acct_process(struct thread *td) {
  if (acct_vp == nullptr || acct_suspended) return 0;
  sx_slock(&acct_sx);
  if (acct_vp == nullptr || acct_suspended) {
    sx_sunlock(&acct_sx);
    return 0;
  }
  struct proc *p = td->td_proc;
  struct acct ac;
  fill_record(p, &ac);
  lift_fsize_limit(p);

  bool giant = vfs_lock_giant(acct_vp);
  (void)VOP_LEASE(acct_vp, td, acct_cred, LEASE_WRITE);
  int error = vn_rdwr(DIR_WRITE, acct_vp, &ac, sizeof ac, 0, SEG_SYS, IOF_APPEND | IOF_UNIT, acct_cred, nullptr,
                      nullptr, td);
  vfs_unlock_giant(giant);
  sx_sunlock(&acct_sx);
  return error;
}
