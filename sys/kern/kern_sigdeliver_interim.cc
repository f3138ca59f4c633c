// Delivery of posted signals.
// interim: delivery proper (choosing a thread, stops and continues,
// tracing, core files) is not built. A posted signal is kept pending for
// the process (or the thread) and ends an interruptible sleep of a thread
// that does not block it; the lowest such signal takes its caught action
// or its default one: a signal that terminates ends the process, any other
// default is to discard it. The last synchronous signal of a trap is
// recorded for its callers. The definitions are weak: delivery proper
// replaces them.

#include "sys/param.h"
#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/signalvar.h"
#include "sys/sleepqueue.h"
#include "sys/systm.h"

#include "machine/md_var.h"

struct thread *trapsignal_last_td;
int trapsignal_last_sig;
u_long trapsignal_last_code;
int trapsignal_count;

namespace {
uint32_t handler_of(struct proc *p, int sig) {
  return p->p_sigacts != nullptr ? p->p_sigacts->ps_sigact[sig - 1] : SIG_DFL;
}

bool ignored(struct proc *p, int sig) {
  return p->p_sigacts != nullptr && SIGISMEMBER(p->p_sigacts->ps_sigignore, sig);
}

bool waits_for(struct thread *td, int sig) {
  return td->td_waitset != nullptr && SIGISMEMBER(*td->td_waitset, sig);
}

// Ends td's interruptible sleep for `sig` when td does not block it
// (sched_lock held).
bool wake_for(struct thread *td, int sig) {
  if (SIGISMEMBER(td->td_sigmask, sig) && !waits_for(td, sig)) return false;
  td->td_flags |= TDF_NEEDSIGCHK | TDF_ASTPENDING;
  if ((td->td_flags & TDF_SINTR) && td->td_wchan != nullptr) {
    struct sigacts *ps = td->td_proc->p_sigacts;
    bool intr = ps != nullptr && SIGISMEMBER(ps->ps_sigintr, sig);
    sleepq_abort(td, intr ? EINTR : ERESTART);
  }
  return true;
}
}  // namespace

extern "C" __weak void psignal(struct proc *p, int sig) {
  if (sig <= 0 || sig > _SIG_MAXSIG || ignored(p, sig)) return;
  SIGADDSET(p->p_siglist, sig);
  mtx_lock_spin(&sched_lock);
  bool woke = false;
  for (struct ksegrp *kg = p->p_ksegrps; kg != nullptr && !woke; kg = kg->kg_next)
    for (struct thread *td = kg->kg_threads; td != nullptr && !woke; td = td->td_kgnext) woke = wake_for(td, sig);
  mtx_unlock_spin(&sched_lock);
}

extern "C" __weak void tdsignal(struct thread *td, int sig) {
  if (sig <= 0 || sig > _SIG_MAXSIG || ignored(td->td_proc, sig)) return;
  SIGADDSET(td->td_siglist, sig);
  mtx_lock_spin(&sched_lock);
  wake_for(td, sig);
  mtx_unlock_spin(&sched_lock);
}

extern "C" __weak void signotify(struct thread *td) {
  struct proc *p = td->td_proc;
  struct __sigset set = p->p_siglist;
  for (int i = 0; i < 4; i++) set.__bits[i] = (set.__bits[i] | td->td_siglist.__bits[i]) & ~td->td_sigmask.__bits[i];
  if (sig_ffs(&set) == 0) return;
  mtx_lock_spin(&sched_lock);
  td->td_flags |= TDF_NEEDSIGCHK | TDF_ASTPENDING;
  mtx_unlock_spin(&sched_lock);
}

extern "C" __weak int cursig(struct thread *td) {
  struct proc *p = td->td_proc;
  for (;;) {
    struct __sigset set = p->p_siglist;
    for (int i = 0; i < 4; i++)
      set.__bits[i] = (set.__bits[i] | td->td_siglist.__bits[i]) & ~td->td_sigmask.__bits[i];
    int sig = sig_ffs(&set);
    if (sig == 0 || waits_for(td, sig)) return sig;
    uint32_t handler = handler_of(p, sig);
    int prop = sigprop(sig);
    bool drop = handler == SIG_IGN || (handler == SIG_DFL && (prop & (SIGPROP_KILL | SIGPROP_CORE)) == 0);
    if (!drop) return sig;
    SIGDELSET(p->p_siglist, sig);
    SIGDELSET(td->td_siglist, sig);
  }
}

extern "C" __weak void postsig(int sig) {
  struct thread *td = curthread;
  struct proc *p = td->td_proc;
  struct sigacts *ps = p->p_sigacts;
  SIGDELSET(p->p_siglist, sig);
  SIGDELSET(td->td_siglist, sig);
  uint32_t handler = handler_of(p, sig);
  if (handler == SIG_DFL) {
    if (sigprop(sig) & (SIGPROP_KILL | SIGPROP_CORE)) {
      if (ps != nullptr) mtx_unlock(&ps->ps_mtx);
      sigexit(td, sig);
    }
    return;
  }
  if (handler == SIG_IGN || ps == nullptr) return;
  struct __sigset returnmask = td->td_sigmask;
  if (td->td_pflags & TDP_OLDMASK) {
    returnmask = td->td_oldsigmask;
    td->td_pflags &= ~TDP_OLDMASK;
  }
  for (int i = 0; i < 4; i++) td->td_sigmask.__bits[i] |= ps->ps_catchmask[sig - 1].__bits[i];
  if (!SIGISMEMBER(ps->ps_signodefer, sig)) SIGADDSET(td->td_sigmask, sig);
  if (SIGISMEMBER(ps->ps_sigreset, sig)) {
    SIGDELSET(ps->ps_sigcatch, sig);
    if ((sigprop(sig) & SIGPROP_IGNORE) && sig != SIGCONT) SIGADDSET(ps->ps_sigignore, sig);
    ps->ps_sigact[sig - 1] = SIG_DFL;
  }
  u_long code = 0;
  if (p->p_sig == sig) {
    code = p->p_code;
    p->p_sig = 0;
    p->p_code = 0;
  }
  sendsig(handler, sig, &returnmask, code);
}

// Ends the process on a signal (process lock held).
extern "C" __weak void sigexit(struct thread *td, int sig) {
  PROC_UNLOCK(td->td_proc);
  exit1(td, sig & 0x7f);
}

extern "C" void trapsignal(struct thread *td, int sig, u_long code) {
  trapsignal_last_td = td;
  trapsignal_last_sig = sig;
  trapsignal_last_code = code;
  trapsignal_count++;
}
