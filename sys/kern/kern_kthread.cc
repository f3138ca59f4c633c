// Kernel processes: the start records of the daemons and the handshake by
// which shutdown parks them. A suspend request is signal 17's bit in the
// target's pending set; both sides sleep on that set, so the suspender is
// woken when the daemon reaches its check point and the daemon when the
// request is withdrawn.

#include "sys/errno.h"
#include "sys/kthread.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/systm.h"

namespace {
constexpr int kSuspendPri = 104;

bool suspend_requested(const struct proc *p) { return SIGISMEMBER(p->p_siglist, KPROC_SUSPEND_SIG); }
void *suspend_chan(struct proc *p) { return &p->p_siglist; }
}  // namespace

extern "C" void kproc_start(const void *record) {
  auto *kp = static_cast<const struct kproc_record *>(record);
  int error = kthread_create(reinterpret_cast<void (*)(void *)>(kp->function), nullptr, kp->process, 0, 0, "%s",
                             kp->name);
  if (error != 0) panic("kproc_start: %s: error %d", kp->name, error);
}

extern "C" int kthread_suspend(struct proc *p, int timo) {
  PROC_LOCK(p);
  if ((p->p_flag & P_KTHREAD) == 0) {
    PROC_UNLOCK(p);
    return EINVAL;
  }
  SIGADDSET(p->p_siglist, KPROC_SUSPEND_SIG);
  wakeup(p);
  return msleep(suspend_chan(p), &p->p_mtx, kSuspendPri | PDROP, "suspkt", timo);
}

extern "C" int kthread_resume(struct proc *p) {
  PROC_LOCK(p);
  if ((p->p_flag & P_KTHREAD) == 0) {
    PROC_UNLOCK(p);
    return EINVAL;
  }
  SIGDELSET(p->p_siglist, KPROC_SUSPEND_SIG);
  PROC_UNLOCK(p);
  wakeup(suspend_chan(p));
  return 0;
}

extern "C" void kthread_suspend_check(struct proc *p) {
  PROC_LOCK(p);
  while (suspend_requested(p)) {
    wakeup(suspend_chan(p));
    msleep(suspend_chan(p), &p->p_mtx, kSuspendPri, "ktsusp", 0);
  }
  PROC_UNLOCK(p);
}
