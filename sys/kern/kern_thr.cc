// The thread calls of one-kernel-thread-per-user-thread libraries:
// creation from a context or a parameter record, the caller's id, exit
// with a wake-up of a user word, signals to threads, and a private
// suspend and wake pair.

#include "sys/param.h"
#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/smp.h"
#include "sys/systm.h"
#include "sys/thr.h"
#include "sys/time.h"
#include "sys/ucred.h"

#include "machine/md_var.h"
#include "machine/ucontext.h"

// Both creation calls end in create_thread, which prepares the new thread privately, then links it
// under the process lock and sched_lock and puts it on a run queue. The exit call marks and wakes
// a user word before it takes any lock, then hands over to thread_exit. Suspend and wake share the
// TDF_THRWAKEUP flag, so a wake that comes first is kept for the next suspend. Arguments arrive as
// 32-bit words, and uaddr widens those that are user pointers.
extern int thr_scope, thr_concurrency;

extern "C" {
int kern_umtx_wake(struct thread *td, uint32_t uaddr, int n);
}

namespace {
constexpr int kWakeAll = 2147483647;

void *uaddr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

// A new thread group prepared from the creator's.
struct ksegrp *new_group(struct thread *td) {
  struct ksegrp *kg = ksegrp_alloc();
  // The bzero also wipes kg_sched, which ksegrp_ctor pointed at the scheduler's part behind the
  // structure, so the pointer is saved and put back. The group is on no process list yet: the
  // caller links it or frees it.
  struct kg_sched *s = kg->kg_sched;
  bzero(kg, sizeof(*kg));
  kg->kg_sched = s;
  kg->kg_runq_lastp = &kg->kg_runq_first;
  kg->kg_pri_class = td->td_ksegrp->kg_pri_class;
  kg->kg_user_pri = td->td_ksegrp->kg_user_pri;
  return kg;
}

// A zone item keeps what its last thread left: the state a new thread
// starts without (flags, waits, signal state, upcall links, tick counts)
// is cleared.
void clear_new_thread(struct thread *td) {
  td->td_flags = 0;
  td->td_inhibitors = 0;
  td->td_pflags = 0;
  td->td_dupfd = 0;
  td->td_sqqueue = 0;
  td->td_wchan = nullptr;
  td->td_wmesg = nullptr;
  td->td_owepreempt = 0;
  td->td_blocked = nullptr;
  td->td_lockname = nullptr;
  td->td_contested = nullptr;
  td->td_intr_nesting_level = 0;
  td->td_pinned = 0;
  td->td_mailbox = nullptr;
  td->td_standin = nullptr;
  td->td_upcall = nullptr;
  td->td_sticks = 0;
  td->td_uuticks = td->td_usticks = 0;
  td->td_intrval = 0;
  td->td_oldsigmask = {};
  td->td_sigmask = {};
  td->td_siglist = {};
  td->td_waitset = nullptr;
  td->td_sigstk = {};
  td->td_kflags = 0;
  td->td_xsig = 0;
  td->td_profil_addr = 0;
  td->td_profil_ticks = 0;
}

// With thr_concurrency at zero, 4 CPUs give 8; a nonzero setting is used as it stands.
int process_concurrency() { return thr_concurrency != 0 ? thr_concurrency : 2 * mp_ncpus; }

struct thread *thread_by_tid(struct proc *p, int32_t tid) {
  for (struct thread *t = p->p_threads; t != nullptr; t = t->td_pnext)
    if (t->td_tid == tid) return t;
  return nullptr;
}

int create_thread(struct thread *td, const struct mcontext *ctx, uint32_t entry, uint32_t arg, uint32_t stack_base,
                  uint32_t stack_size, uint32_t tls_base, uint32_t child_tid, uint32_t parent_tid, int flags,
                  int attr) {
  struct proc *p = td->td_proc;
  if (p->p_numksegrps >= max_groups_per_proc || p->p_numthreads >= max_threads_per_proc) return EPROCLIM;
  bool system_scope = (flags & THR_FLAG_SYSTEM_SCOPE) != 0;
  // A thr_scope of 1 forces process scope and 2 forces system scope; with another value the
  // caller's flag decides.
  if (thr_scope == 1) system_scope = false;
  if (thr_scope == 2) system_scope = true;

  struct thread *newtd = thread_alloc();
  int32_t tid = newtd->td_tid;
  int error = 0;
  // The id is stored through both pointers before the new thread can run, so neither side finds it
  // missing. A fault here costs only thread_free, since no credential is held yet.
  if (child_tid != 0) error = copyout(&tid, uaddr(child_tid), sizeof tid);
  if (error == 0 && parent_tid != 0) error = copyout(&tid, uaddr(parent_tid), sizeof tid);
  if (error != 0) {
    thread_free(newtd);
    return error;
  }
  clear_new_thread(newtd);
  newtd->td_base_pri = td->td_base_pri;
  newtd->td_priority = td->td_priority;
  newtd->td_proc = p;
  newtd->td_ucred = crhold(td->td_ucred);
  cpu_set_upcall(newtd, td);
  if (ctx != nullptr) {
    error = set_mcontext(newtd, ctx);
  } else {
    struct __sigaltstack stack = {stack_base, stack_size, 0};
    cpu_set_upcall_kse(newtd, entry, arg, &stack);
    error = cpu_set_user_tls(newtd, tls_base);
  }
  if (error != 0) {
    crfree(newtd->td_ucred);
    newtd->td_ucred = nullptr;
    thread_free(newtd);
    return error;
  }

  // On the first creation the creator's group becomes the shared process-scope group, so the loop
  // below finds it and allocates nothing.
  if ((p->p_flag & P_HADTHREADS) == 0) {
    p->p_procscopegrp = td->td_ksegrp;
    mtx_lock_spin(&sched_lock);
    sched_set_concurrency(td->td_ksegrp, process_concurrency());
    mtx_unlock_spin(&sched_lock);
  }
  struct ksegrp *kg = nullptr, *newkg = nullptr;
  if (system_scope) {
    newkg = kg = new_group(td);
    sched_init_concurrency(kg);
    PROC_LOCK(p);
  } else {
    PROC_LOCK(p);
    // The shared group can be missing after ksegrp_unlink or thread_single_end cleared it.
    // new_group may sleep in the allocator, so the process lock is dropped around it; if another
    // thread set a group meanwhile, the prepared one is freed and the loop condition picks up the
    // other.
    while ((kg = p->p_procscopegrp) == nullptr) {
      PROC_UNLOCK(p);
      struct ksegrp *prepared = new_group(td);
      PROC_LOCK(p);
      if (p->p_procscopegrp != nullptr) {
        ksegrp_free(prepared);
        continue;
      }
      p->p_procscopegrp = newkg = kg = prepared;
      sched_init_concurrency(kg);
      mtx_lock_spin(&sched_lock);
      sched_set_concurrency(kg, process_concurrency());
      mtx_unlock_spin(&sched_lock);
    }
  }
  p->p_flag |= P_HADTHREADS;
  newtd->td_sigmask = td->td_sigmask;
  mtx_lock_spin(&sched_lock);
  // ksegrp_link must come first: it empties the group's thread list and sets kg_proc, which
  // thread_link reads to find the process.
  if (newkg != nullptr) ksegrp_link(newkg, p);
  thread_link(newtd, kg);
  PROC_UNLOCK(p);
  if (newkg != nullptr) sched_fork_ksegrp(td, newkg);
  sched_fork_thread(td, newtd);
  newtd->td_state = TDS_CAN_RUN;
  // thread_link zeroes td_flags, so the attribute flag can be set only after it.
  if (flags & THR_FLAG_ATTR) {
    newtd->td_flags |= TDF_CREATE_ATTR;
    newtd->td_create_attr = static_cast<uint8_t>(attr);
  }
  setrunqueue(newtd, SRQ_BORING);
  mtx_unlock_spin(&sched_lock);
  return 0;
}
}  // namespace

extern "C" {

int thr_create(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  struct __ucontext ctx;
  if (int error = copyin(uaddr(a[0]), &ctx, sizeof ctx)) return error;
  return create_thread(td, &ctx.uc_mcontext, 0, 0, 0, 0, 0, a[1], 0, static_cast<int32_t>(a[2]), 0);
}

int thr_new(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  if (static_cast<int32_t>(a[1]) < static_cast<int32_t>(sizeof(struct thr_param))) return EINVAL;
  struct thr_param param;
  if (int error = copyin(uaddr(a[0]), &param, sizeof param)) return error;
  return create_thread(td, nullptr, param.start_func, param.arg, param.stack_base, param.stack_size, param.tls_base,
                       param.child_tid, param.parent_tid, param.flags, param.attr);
}

int thr_exit(struct thread *td, void *args) {
  uint32_t state = static_cast<const uint32_t *>(args)[0];
  struct proc *p = td->td_proc;
  // The user word is written and its waiters are woken before the locks are taken, because
  // touching user memory may fault and sleep. A failure of either does not stop the exit.
  if (state != 0) {
    (void)suword(uaddr(state), 1);
    (void)kern_umtx_wake(td, state, kWakeAll);
  }
  PROC_LOCK(p);
  mtx_lock_spin(&sched_lock);
  // thread_exit does not return and drops the process lock itself. The last thread is not ended
  // here: the call unlocks and returns 0.
  if (p->p_numthreads > 1) {
    thread_stopped(p);
    thread_exit();
  }
  mtx_unlock_spin(&sched_lock);
  PROC_UNLOCK(p);
  return 0;
}

int thr_self(struct thread *td, void *args) {
  int32_t tid = td->td_tid;
  return copyout(&tid, uaddr(static_cast<const uint32_t *>(args)[0]), sizeof tid);
}

int thr_kill(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  int32_t id = static_cast<int32_t>(a[0]);
  int sig = static_cast<int32_t>(a[1]);
  struct proc *p = td->td_proc;
  int error = 0;
  PROC_LOCK(p);
  if (id == -1) {
    if (sig < 0 || sig > _SIG_MAXSIG) {
      error = EINVAL;
    } else {
      error = ESRCH;
      for (struct thread *t = p->p_threads; t != nullptr; t = t->td_pnext) {
        if (t == td) continue;
        error = 0;
        if (sig == 0) break;
        tdsignal(t, sig, SIG_TO_THREAD);
      }
    }
  } else {
    struct thread *t = id == td->td_tid ? td : thread_by_tid(p, id);
    if (t == nullptr)
      error = ESRCH;
    else if (sig == 0)
      error = 0;
    else if (sig < 1 || sig > _SIG_MAXSIG)
      error = EINVAL;
    else
      tdsignal(t, sig, SIG_TO_THREAD);
  }
  PROC_UNLOCK(p);
  return error;
}

int thr_suspend(struct thread *td, void *args) {
  uint32_t at = static_cast<const uint32_t *>(args)[0];
  int ticks = 0;
  if (at != 0) {
    struct utimespec ts;
    if (int error = copyin(uaddr(at), &ts, sizeof ts)) return error;
    if (static_cast<uint32_t>(ts.tv_nsec) > 1000000000u) return EINVAL;
    if (ts.tv_sec == 0 && ts.tv_nsec == 0) return ETIMEDOUT;
    struct timeval tv = {ts.tv_sec, ts.tv_nsec / 1000};
    ticks = tvtohz(&tv);
  }
  struct proc *p = td->td_proc;
  PROC_LOCK(p);
  int error = 0;
  // A wake that came first left the flag set, so there is no sleep. The process lock is held from
  // this test until msleep releases it, and thr_wake sets the flag under the same lock, so no wake
  // can fall in between.
  if ((td->td_flags & TDF_THRWAKEUP) == 0) error = msleep(td, &p->p_mtx, td->td_priority | PCATCH, "lthr", ticks);
  if (td->td_flags & TDF_THRWAKEUP) {
    mtx_lock_spin(&sched_lock);
    td->td_flags &= ~TDF_THRWAKEUP;
    mtx_unlock_spin(&sched_lock);
    PROC_UNLOCK(p);
    return 0;
  }
  PROC_UNLOCK(p);
  if (error == EWOULDBLOCK) return ETIMEDOUT;
  // A restart would begin the relative timeout afresh, so a timed wait ends with EINTR; an untimed
  // one can be restarted.
  if (error == ERESTART && at != 0) return EINTR;
  return error;
}

int thr_wake(struct thread *td, void *args) {
  int32_t id = static_cast<int32_t>(static_cast<const uint32_t *>(args)[0]);
  struct proc *p = td->td_proc;
  PROC_LOCK(p);
  struct thread *t = thread_by_tid(p, id);
  if (t == nullptr) {
    PROC_UNLOCK(p);
    return ESRCH;
  }
  mtx_lock_spin(&sched_lock);
  // The flag goes up before wakeup because the sleeper tests it once msleep returns. It is a
  // single bit, so several wakes before one suspend count as one.
  t->td_flags |= TDF_THRWAKEUP;
  mtx_unlock_spin(&sched_lock);
  wakeup(t);
  PROC_UNLOCK(p);
  return 0;
}
}
