// The platform system call: twelve operations for the router's management
// processes (forwarding-engine and board resets, the watchdog flag of a
// process, FIPS reports and level, a fingerprint check of an open file,
// process events for a whole-system monitor, CPU binding), and the common
// handling of a FIPS failure.

#include "sys/qorvsys.h"

#include "platform/qrv_re_ops.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/imgact.h"
#include "sys/libkern.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/signal.h"
#include "sys/smp.h"
#include "sys/sx.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/veriexec.h"
#include "sys/vfs_syscalls.h"
#include "sys/vnode.h"

int fips_level;

int fips_error(struct thread *td, int code, const char *msg) {
  char prefix[64] = "";
  struct proc *p = td != nullptr ? td->td_proc : nullptr;
  if (p != nullptr)
    snprintf(prefix, sizeof prefix, "pid %d (%s), uid %d, ", p->p_pid, p->p_comm,
             td->td_ucred != nullptr ? static_cast<int>(td->td_ucred->cr_uid) : -1);
  kern_log(LOG_ERR, "%sFIPS error %d: %s", prefix, code, msg);
  if (securelevel > 0 && fips_level > 0 && code != FIPS_CODE_NOPANIC) panic("%sFIPS error %d: %s", prefix, code, msg);
  if (p == nullptr) return EPERM;
  PROC_LOCK(p);
  sigexit(td, SIGABRT);
}

namespace {

// Clears the watchdog flag of p and of each descendant that has it
// (proctree_lock held shared).
void clear_watchdog(struct proc *p) {
  bool lock = !mtx_owned(&p->p_mtx);
  if (lock) PROC_LOCK(p);
  p->p_rtflags &= ~PXF_WATCHDOG;
  if (lock) PROC_UNLOCK(p);
  for (struct proc *c = p->p_children.lh_first; c != nullptr; c = c->p_sibling.le_next)
    if (c->p_rtflags & PXF_WATCHDOG) clear_watchdog(c);
}

int report_fips_failure(struct thread *td, uint32_t uaddr) {
  char msg[256];
  struct fips_report rec;
  int error = copyin(reinterpret_cast<const void *>(static_cast<uintptr_t>(uaddr)), &rec, sizeof rec);
  if (error != 0) {
    snprintf(msg, sizeof msg, "botched call: error=%d", error);
    return fips_error(td, -1, msg);
  }
  int n = rec.length > 0 ? (rec.length < 255 ? rec.length : 255) : 0;
  int last = 0;
  if (n > 0) {
    last = copyin(reinterpret_cast<const void *>(static_cast<uintptr_t>(rec.message)), msg, static_cast<size_t>(n));
    if (last != 0) n = 0;
  }
  msg[n] = '\0';
  if (n == 0) snprintf(msg, sizeof msg, "unknown error=%d", last);
  return fips_error(td, rec.code, msg);
}

int veriexec_check_fd(struct thread *td, int fd) {
  struct file *fp;
  int error = getvnode(td->td_proc->p_fd, fd, &fp);
  if (error != 0) return error;
  struct vnode *vp = fp->f_vp;
  struct vattr va;
  image_params img = {};
  img.proc = td->td_proc;
  img.vp = vp;
  img.attr = &va;
  (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
  error = VOP_GETATTR(vp, &va, td->td_ucred, td);
  if (error == 0) error = check_veriexec(&img, 1, td);
  (void)VOP_UNLOCK(vp, 0, td);
  (void)fdrop(fp, td);
  return error;
}

int proc_events(struct thread *td, uint32_t uaddr) {
  if (int error = suser(td)) return error;
  struct qorvsys_proc_events req;
  int error = copyin(reinterpret_cast<const void *>(static_cast<uintptr_t>(uaddr)), &req, sizeof req);
  if (error != 0) return error;
  struct file *fp;
  if ((error = fget(td, req.kqueue_fd, &fp)) != 0) return error;
  struct kqueue *kq;
  if ((error = kqueue_aquire(fp, &kq)) != 0) {
    (void)fdrop(fp, td);
    return error;
  }
  sx_slock(&allproc_lock);
  for (struct proc *p = allproc.lh_first; p != nullptr && error == 0; p = p->p_list.le_next) {
    if ((p->p_flag & P_SYSTEM) && p != initproc) continue;
    struct kevent kev = {};
    kev.ident = static_cast<uint32_t>(p->p_pid);
    kev.filter = EVFILT_PROC;
    kev.flags = EV_ADD;
    kev.fflags = req.fflags;
    kev.udata = req.udata;
    error = kqueue_register(kq, &kev, td, 1);
  }
  sx_sunlock(&allproc_lock);
  kqueue_release(kq, 0);
  (void)fdrop(fp, td);
  return error;
}

// Commands 11 and 12 run without Giant, which is taken back as often as it
// was held on every path.
int cpu_binding(struct thread *td, int cmd, uint32_t uaddr) {
  int held = mtx_drop_giant();
  int error = 0;
  if (cmd == QORVSYS_CPU_BIND) {
    int32_t cpu = 0;
    error = copyin(reinterpret_cast<const void *>(static_cast<uintptr_t>(uaddr)), &cpu, sizeof cpu);
    if (error == 0 && (cpu < 0 || cpu >= 32 || (all_cpus & (1u << cpu)) == 0)) error = EPERM;
    if (error == 0) {
      mtx_lock_spin(&sched_lock);
      sched_bind(td, cpu);
      mtx_unlock_spin(&sched_lock);
    }
  } else {
    mtx_lock_spin(&sched_lock);
    if (sched_is_bound(td)) sched_unbind(td);
    mtx_unlock_spin(&sched_lock);
  }
  mtx_pickup_giant(held);
  return error;
}

}  // namespace

int sys_qorvsys(struct thread *td, const uint32_t *args) {
  uint32_t cmd = args[0], arg = args[1];
  struct proc *p = td->td_proc;
  switch (cmd) {
    case QORVSYS_PFE_DISCONNECT:
    case QORVSYS_SCB_RESET:
    case QORVSYS_CFEB_NMI:
      // Dropping every peer, resetting the board and interrupting the
      // forwarding engine are the administrator's, like command 10.
      if (int error = suser(td)) return error;
      if (cmd == QORVSYS_PFE_DISCONNECT)
        if_pfe_disconnect_all();
      else if (cmd == QORVSYS_SCB_RESET)
        (void)qrv_scb_restart(td);
      else
        (void)qrv_cfeb_nmi(td);
      return 0;
    case QORVSYS_WATCHDOG_SET: {
      bool lock = !mtx_owned(&p->p_mtx);
      if (lock) PROC_LOCK(p);
      p->p_rtflags |= PXF_WATCHDOG;
      if (lock) PROC_UNLOCK(p);
      return 0;
    }
    case QORVSYS_WATCHDOG_CLEAR:
      sx_slock(&proctree_lock);
      clear_watchdog(p);
      sx_sunlock(&proctree_lock);
      return 0;
    case QORVSYS_FIPS_ERROR:
      return report_fips_failure(td, arg);
    case QORVSYS_FIPS_SET_LEVEL: {
      if (td->td_ucred->cr_ruid != 0 || (veriexec_state & VERIEXEC_STATE_ENFORCE) == 0) return EPERM;
      auto level = static_cast<int32_t>(arg);
      if (level > fips_level && level <= FIPS_LEVEL_MAX) fips_level = level;
      td->td_retval[0] = fips_level;
      return 0;
    }
    case QORVSYS_FIPS_GET_LEVEL:
      td->td_retval[0] = fips_level;
      return 0;
    case QORVSYS_VERIEXEC_CHECK:
      return veriexec_check_fd(td, static_cast<int>(arg));
    case QORVSYS_PROC_EVENTS:
      return proc_events(td, arg);
    case QORVSYS_CPU_BIND:
    case QORVSYS_CPU_UNBIND:
      return cpu_binding(td, static_cast<int>(cmd), arg);
    default:
      kern_log(LOG_ERR, "Illegal Quorval syscall: process %p command %lu!\n", static_cast<void *>(p),
               static_cast<unsigned long>(cmd));
      return ENOENT;
  }
}
