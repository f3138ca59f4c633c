// Kernel processes: their creation by forking process 0, their exit, the
// start records of the daemons and the handshake by which shutdown parks
// them. A suspend request is signal 17's bit in the
// target's pending set; both sides sleep on that set, so the suspender is
// woken when the daemon reaches its check point and the daemon when the
// request is withdrawn.

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/signal.h"
#include "sys/stdarg.h"
#include "sys/sx.h"
#include "sys/systm.h"

namespace {
constexpr int kSuspendPri = 104;

bool suspend_requested(const struct proc *p) { return SIGISMEMBER(p->p_siglist, KPROC_SUSPEND_SIG); }
void *suspend_chan(struct proc *p) { return &p->p_siglist; }

// Locks p when it is a kernel process; false (unlocked) otherwise.
bool lock_kproc(struct proc *p) {
  PROC_LOCK(p);
  if (p->p_flag & P_KTHREAD) return true;
  PROC_UNLOCK(p);
  return false;
}

constexpr int kKprocForkFlags = FORK_PROC | FORK_SHARE_MEM | FORK_COPY_FDS | FORK_STOPPED;

// fork_exit calls a new thread's first function with its argument and
// frame; a kernel process's function takes the argument alone, so its
// first thread starts here and calls it through its own type.
void kproc_entry(void *arg, struct trapframe *) { curthread->td_kproc_body(arg); }

// A start record's function takes no argument at all.
void kproc_record_body(void *record) { static_cast<const struct kproc_record *>(record)->function(); }
}  // namespace

extern "C" int kthread_create(void (*func)(void *), void *arg, struct proc **newpp, int flags, int pages,
                              const char *fmt, ...) {
  char name[sizeof(proc0.p_comm)];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(name, sizeof(name), fmt, ap);
  va_end(ap);
  if (proc0.p_stats == nullptr) panic("kthread_create called too soon");

  struct proc *p2;
  int error = fork1(&thread0, flags | kKprocForkFlags, pages, &p2);
  if (error != 0) return error;
  if (newpp != nullptr) *newpp = p2;
  PROC_LOCK(p2);
  p2->p_flag |= P_SYSTEM | P_KTHREAD;
  mtx_lock(&p2->p_sigacts->ps_mtx);
  p2->p_sigacts->ps_flag |= SAF_NO_ZOMBIES;
  mtx_unlock(&p2->p_sigacts->ps_mtx);
  PROC_UNLOCK(p2);
  strlcpy(p2->p_comm, name, sizeof(p2->p_comm));
  struct thread *td = FIRST_THREAD_IN_PROC(p2);
  td->td_kproc_body = func;
  cpu_set_fork_handler(td, kproc_entry, arg);
  mtx_lock_spin(&sched_lock);
  td->td_state = TDS_CAN_RUN;
  if ((flags & FORK_STOPPED) == 0) setrunqueue(td, SRQ_BORING);
  mtx_unlock_spin(&sched_lock);
  return 0;
}

extern "C" struct thread *kthread_first_thread(struct proc *p) {
  return p->p_threads;
}

extern "C" void kthread_exit(int ecode) {
  struct thread *td = curthread;
  struct proc *p = td->td_proc;
  sx_xlock(&proctree_lock);
  PROC_LOCK(p);
  proc_reparent(p, initproc);
  PROC_UNLOCK(p);
  sx_xunlock(&proctree_lock);
  exit1(td, ecode << 8);
}

extern "C" void kproc_start(const void *record) {
  auto *kp = static_cast<const struct kproc_record *>(record);
  int error = kthread_create(kproc_record_body, const_cast<struct kproc_record *>(kp), kp->process, 0, 0, "%s",
                             kp->name);
  if (error != 0) panic("kproc_start: %s: error %d", kp->name, error);
}

extern "C" int kthread_suspend(struct proc *p, int timo) {
  if (!lock_kproc(p)) return EINVAL;
  SIGADDSET(p->p_siglist, KPROC_SUSPEND_SIG);
  wakeup(p);
  return msleep(suspend_chan(p), &p->p_mtx, kSuspendPri | PDROP, "suspkt", timo);
}

extern "C" int kthread_resume(struct proc *p) {
  if (!lock_kproc(p)) return EINVAL;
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
