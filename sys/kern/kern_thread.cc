// Threads and thread groups: their zones (each thread item keeps its kernel
// stack, sleep queue and turnstile across reuse), thread ids, linking into a
// process, exit with deferred freeing, and the suspension and
// single-threading that exec, exit, fork and stops rely on.

#include "sys/param.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/sleepqueue.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/turnstile.h"
#include "sys/umtx.h"
#include "sys/kse.h"
#include "sys/unr.h"
#include "sys/vmmeter.h"

#include "vm/uma.h"
#include "vm/vm_extern.h"

// Threads and groups come from two zones. Items that cannot be freed on the spot are stashed on
// zombie lists until thread_reap, run before each thread allocation, gives them back. Suspension
// works by counts: thread_single marks the process, nudges the other threads and suspends itself
// until the counts show it alone. The others come through thread_suspend_check, where they stop,
// return an error or exit, and the last one to stop or leave wakes the single thread. The process
// lock covers the process flags, and sched_lock the thread states and suspension counts.
int max_threads_per_proc = 1500;
int max_groups_per_proc = 1500;
int max_threads_hits;
int thread_debug;
int thr_scope;
int thr_concurrency;
int virtual_cpu;
struct mtx kse_zombie_lock;

SYSCTL_NODE(_kern, OID_AUTO, threads, CTLFLAG_RW, 0, "thread allocation");
SYSCTL_INT(_kern_threads, OID_AUTO, debug, CTLFLAG_RW, &thread_debug, 0, "thread debug");
SYSCTL_INT(_kern_threads, OID_AUTO, max_threads_per_proc, CTLFLAG_RW, &max_threads_per_proc, 0,
           "Limit on threads per proc");
SYSCTL_INT(_kern_threads, OID_AUTO, max_groups_per_proc, CTLFLAG_RW, &max_groups_per_proc, 0,
           "Limit on thread groups per proc");
SYSCTL_INT(_kern_threads, OID_AUTO, max_threads_hits, CTLFLAG_RD, &max_threads_hits, 0, "");
SYSCTL_INT(_kern_threads, OID_AUTO, thr_scope, CTLFLAG_RW, &thr_scope, 0, "sys or proc scope scheduling");
SYSCTL_INT(_kern_threads, OID_AUTO, thr_concurrency, CTLFLAG_RW, &thr_concurrency, 0,
           "a concurrency value if not default");

namespace {
constexpr int kTidMin = 100000;
constexpr int kTidMax = 2147483647;

uma_zone_t thread_zone;
uma_zone_t ksegrp_zone;
struct mtx tid_lock;
struct unrhdr *tid_unrhdr;
struct thread *zombie_threads;
struct ksegrp *zombie_ksegrps;

// ---- zone hooks ----

int thread_ctor(void *mem, int, void *, int) {
  auto *td = static_cast<struct thread *>(mem);
  td->td_state = TDS_INACTIVE;
  td->td_oncpu = NOCPU;
  td->td_tid = alloc_unr(tid_unrhdr);
  td->td_critnest = 1;
  td->td_standin = nullptr;
  td->td_upcall = nullptr;
  td->td_mailbox = nullptr;
  td->td_kflags = 0;
  td->td_uuticks = td->td_usticks = 0;
  return 0;
}

void thread_dtor(void *mem, int, void *) {
  auto *td = static_cast<struct thread *>(mem);
  free_unr(tid_unrhdr, static_cast<u_int>(td->td_tid));
  td->td_tid = 0;
  sched_newthread(td);
}

int thread_init(void *mem, int, int flags) {
  auto *td = static_cast<struct thread *>(mem);
  // A slab taken without waiting (the later slabs of a bucket fill) gets
  // no threads: a kernel stack is grabbed page by page, waiting for pages
  // as long as it takes, and every item of a fresh slab would take one.
  if (flags & M_NOWAIT) return ENOMEM;
  vm_thread_new(td, 0);
  cpu_thread_setup(td);
  td->td_sleepqueue = sleepq_alloc();
  td->td_turnstile = turnstile_alloc();
  td->td_umtxq = umtxq_alloc();
  sched_newthread(td);
  return 0;
}

void thread_fini(void *mem, int) {
  auto *td = static_cast<struct thread *>(mem);
  umtxq_free(td->td_umtxq);
  turnstile_free(td->td_turnstile);
  sleepq_free(td->td_sleepqueue);
  vm_thread_dispose(td);
}

int ksegrp_ctor(void *mem, int size, void *, int) {
  auto *kg = static_cast<struct ksegrp *>(mem);
  // The size covers the scheduler's private part behind the structure, so both are cleared, and
  // kg_sched points just past the ksegrp.
  bzero(mem, static_cast<size_t>(size));
  kg->kg_sched = reinterpret_cast<struct kg_sched *>(kg + 1);
  return 0;
}

// ---- the process's lists (process lock) ----

void remove_from(struct thread **headp, struct thread *td, struct thread *thread::*link) {
  for (struct thread **pp = headp; *pp != nullptr; pp = &((*pp)->*link)) {
    if (*pp == td) {
      *pp = td->*link;
      td->*link = nullptr;
      return;
    }
  }
}

bool stop_is_exactly_single(const struct proc *p) { return (p->p_flag & P_STOPPED_MASK) == P_STOPPED_SINGLE; }
bool suspended(const struct thread *td) { return (td->td_inhibitors & TDI_SUSPENDED) != 0; }
bool sleeping_interruptibly(const struct thread *td) {
  return td->td_wchan != nullptr && (td->td_flags & TDF_SINTR) != 0;
}

// The threads that must still stop or exit before the caller is alone.
int remaining_for(const struct proc *p, int mode) {
  switch (mode) {
    case SINGLE_MODE_EXIT:
      return p->p_numthreads;
    case SINGLE_MODE_BOUNDARY:
      return p->p_numthreads - p->p_boundary_count;
    default:
      return p->p_numthreads - p->p_suspcount;
  }
}

// One pass over the others: each is asked to come to the boundary, and the
// inhibited ones are pushed the way the mode wants (sched_lock held).
void nudge_others(struct proc *p, struct thread *self, int mode) {
  for (struct thread *td2 = p->p_threads; td2 != nullptr; td2 = td2->td_pnext) {
    if (td2 == self) continue;
    td2->td_flags |= TDF_ASTPENDING;
    if (td2->td_state != TDS_INHIBITED) continue;
    switch (mode) {
      case SINGLE_MODE_EXIT:
        // A suspended or sleeping thread must run before it can exit, and TDF_DBSUSPEND could hold
        // it again in thread_suspend_check.
        td2->td_flags &= ~TDF_DBSUSPEND;
        if (suspended(td2)) thread_unsuspend_one(td2);
        if (sleeping_interruptibly(td2)) sleepq_abort(td2, EINTR);
        break;
      case SINGLE_MODE_BOUNDARY:
        // Threads suspended at the boundary stay there; one suspended elsewhere must run on to
        // reach it.
        if (suspended(td2) && (td2->td_flags & TDF_BOUNDARY) == 0) thread_unsuspend_one(td2);
        if (sleeping_interruptibly(td2)) sleepq_abort(td2, ERESTART);
        break;
      default:
        // A thread in an interruptible sleep is suspended where it is, so it counts at once
        // without having to run.
        if (!suspended(td2) && sleeping_interruptibly(td2) && (td2->td_inhibitors & TDI_IWAIT_OR_SLEEP) != 0)
          thread_suspend_one(td2);
        break;
    }
  }
}

// Gives up the processor as one step of a wait on other threads: the
// process lock is released around the switch and retaken after it.
void switch_unlocked(struct proc *p, int flags) {
  PROC_UNLOCK(p);
  mi_switch(flags, nullptr);
  mtx_unlock_spin(&sched_lock);
  PROC_LOCK(p);
  mtx_lock_spin(&sched_lock);
}
}  // namespace

extern "C" void threadinit(void) {
  mtx_init(&tid_lock, "TID lock", nullptr, MTX_DEF);
  tid_unrhdr = new_unrhdr(kTidMin, kTidMax, &tid_lock);
  // thread0 does not go through thread_ctor, so it gets its id here, before the zone can hand out
  // any.
  thread0.td_tid = alloc_unr(tid_unrhdr);
  thread_zone = uma_zcreate("THREAD", static_cast<size_t>(sched_sizeof_thread()), thread_ctor, thread_dtor,
                            thread_init, thread_fini, UMA_ALIGN_CACHE, 0);
  ksegrp_zone = uma_zcreate("KSEGRP", static_cast<size_t>(sched_sizeof_ksegrp()), ksegrp_ctor, nullptr, nullptr,
                            nullptr, UMA_ALIGN_CACHE, 0);
  mtx_init(&kse_zombie_lock, "kse zombie lock", nullptr, MTX_SPIN);
  kseinit();
}

extern "C" int thread_zone_ready(void) { return thread_zone != nullptr; }

extern "C" struct thread *thread_alloc(void) {
  thread_reap();
  return static_cast<struct thread *>(uma_zalloc(thread_zone, M_WAITOK));
}

extern "C" void thread_free(struct thread *td) {
  cpu_thread_clean(td);
  uma_zfree(thread_zone, td);
}

extern "C" struct ksegrp *ksegrp_alloc(void) {
  return static_cast<struct ksegrp *>(uma_zalloc(ksegrp_zone, M_WAITOK));
}

extern "C" void ksegrp_free(struct ksegrp *kg) { uma_zfree(ksegrp_zone, kg); }

extern "C" void proc_linkup(struct proc *p, struct ksegrp *kg, struct thread *td) {
  if (p == &proc0 && p->p_vmspace == nullptr) p->p_vmspace = &vmspace0;
  p->p_ksegrps = nullptr;
  p->p_threads = nullptr;
  p->p_suspended = nullptr;
  p->p_suspendedlastp = &p->p_suspended;
  p->p_numksegrps = 0;
  p->p_numthreads = 0;
  ksegrp_link(kg, p);
  thread_link(td, kg);
}

extern "C" void ksegrp_link(struct ksegrp *kg, struct proc *p) {
  // The group starts out empty whatever it held before, so it has to be linked before its threads
  // are.
  kg->kg_threads = nullptr;
  kg->kg_runq_first = nullptr;
  kg->kg_runq_lastp = &kg->kg_runq_first;
  kg->kg_proc = p;
  kg->kg_numthreads = 0;
  kg->kg_upcalls.lh_first = nullptr;
  kg->kg_numupcalls = 0;
  p->p_numksegrps++;
  kg->kg_next = p->p_ksegrps;
  p->p_ksegrps = kg;
}

extern "C" void ksegrp_unlink(struct ksegrp *kg) {
  struct proc *p = kg->kg_proc;
  for (struct ksegrp **pp = &p->p_ksegrps; *pp != nullptr; pp = &(*pp)->kg_next) {
    if (*pp == kg) {
      *pp = kg->kg_next;
      break;
    }
  }
  p->p_numksegrps--;
  // Once the shared group is gone, the next process-scope creation must prepare a new one instead
  // of using a stashed one.
  if (p->p_procscopegrp == kg) p->p_procscopegrp = nullptr;
}

// Needs kg_proc to be set already. Flags set before this call are lost, since td_flags and
// td_kflags are zeroed.
extern "C" void thread_link(struct thread *td, struct ksegrp *kg) {
  struct proc *p = kg->kg_proc;
  td->td_state = TDS_INACTIVE;
  td->td_proc = p;
  td->td_ksegrp = kg;
  td->td_flags = 0;
  td->td_kflags = 0;
  td->td_contested = nullptr;
  callout_init(&td->td_slpcallout, 1);
  td->td_pnext = p->p_threads;
  p->p_threads = td;
  td->td_kgnext = kg->kg_threads;
  kg->kg_threads = td;
  p->p_numthreads++;
  kg->kg_numthreads++;
}

extern "C" void thread_unlink(struct thread *td) {
  struct proc *p = td->td_proc;
  struct ksegrp *kg = td->td_ksegrp;
  remove_from(&p->p_threads, td, &thread::td_pnext);
  remove_from(&kg->kg_threads, td, &thread::td_kgnext);
  p->p_numthreads--;
  kg->kg_numthreads--;
}

// Serves places where the zone cannot be entered, such as under sched_lock. The thread keeps its
// credential until thread_reap drops it.
extern "C" void thread_stash(struct thread *td) {
  mtx_lock_spin(&kse_zombie_lock);
  td->td_zombienext = zombie_threads;
  zombie_threads = td;
  mtx_unlock_spin(&kse_zombie_lock);
}

extern "C" void ksegrp_stash(struct ksegrp *kg) {
  mtx_lock_spin(&kse_zombie_lock);
  // kg_next is reused as the zombie link, so the group must be off the process's list first.
  kg->kg_next = zombie_ksegrps;
  zombie_ksegrps = kg;
  mtx_unlock_spin(&kse_zombie_lock);
}

extern "C" void thread_reap(void) {
  // An unlocked look: a thread stashed meanwhile waits for the next reap.
  if (zombie_threads == nullptr && zombie_ksegrps == nullptr) return;
  mtx_lock_spin(&kse_zombie_lock);
  // Both lists are detached whole under the spin lock and freed after its release, since freeing
  // may take mutexes that block. Each next link is read before its item goes.
  struct thread *td = zombie_threads;
  struct ksegrp *kg = zombie_ksegrps;
  zombie_threads = nullptr;
  zombie_ksegrps = nullptr;
  mtx_unlock_spin(&kse_zombie_lock);
  while (td != nullptr) {
    struct thread *next = td->td_zombienext;
    if (td->td_ucred != nullptr) {
      crfree(td->td_ucred);
      td->td_ucred = nullptr;
    }
    thread_free(td);
    td = next;
  }
  while (kg != nullptr) {
    struct ksegrp *next = kg->kg_next;
    ksegrp_free(kg);
    kg = next;
  }
  kse_GC();
}

// Enter with both the process lock and sched_lock held; the process lock is dropped here and
// control does not come back. A threaded process must have another thread left, or this panics.
extern "C" void thread_exit(void) {
  struct thread *td = curthread;
  struct proc *p = td->td_proc;
  struct ksegrp *kg = td->td_ksegrp;
  mtx_assert(&sched_lock, MA_OWNED);

  if (td->td_standin != nullptr) {
    thread_stash(td->td_standin);
    td->td_standin = nullptr;
  }
  cpu_thread_exit(td);
  sched_thread_exit(td);

  struct bintime now, run;
  binuptime(&now);
  // Charges the process with the time since the last switch: with switchtime at 10.0 and now at
  // 10.3, 0.3 seconds are added. switchtime then moves to now, so the next thread is not charged
  // for the same span.
  run = now;
  bintime_sub(&run, PCPU_PTR(switchtime));
  bintime_add(&p->p_runtime, &run);
  PCPU_SET(switchtime, now);
  PCPU_SET(switchticks, ticks);
  cnt.v_swtch++;

  if (cpu_hog_checking_enable)
    check_kernel_exec_time();
  else if (PCPU_GET(exec_start).sec != 0)
    PCPU_PTR(exec_start)->sec = 0, PCPU_PTR(exec_start)->usec = 0;
  update_exec_reason(td, 0, 0);

  // The children's usage joins the zombie's final record.
  if (p->p_numthreads == 1 && p->p_ru != nullptr && p->p_stats != nullptr) {
    struct rusage_ext rux;
    proc_rux(p, &rux);
    ruadd(p->p_ru, &rux, &p->p_stats->p_cru, &p->p_crux);
    proc_set_rux(p, &rux);
  }

  if (p->p_flag & P_HADTHREADS) {
    if (p->p_numthreads == 1) panic("thread_exit: Last thread exiting on its own");
    thread_unlink(td);
    sched_exit_thread(p->p_threads, td);
    // The unlink lowered p_numthreads, so this may be the last thread waited for. With 3 threads
    // of which 2 are suspended, the single one among them, the count falls to 2, equals
    // p_suspcount, and the single thread is woken.
    if (stop_is_exactly_single(p) && p->p_numthreads == p->p_suspcount && p->p_singlethread != nullptr)
      thread_unsuspend_one(p->p_singlethread);
    upcall_remove(td);
    if (kg->kg_numthreads == 0) {
      sched_exit_ksegrp(p->p_ksegrps, td);
      sched_set_concurrency(kg, 0);
      ksegrp_unlink(kg);
      ksegrp_stash(kg);
    }
    PROC_UNLOCK(p);
    td->td_ksegrp = nullptr;
    // The thread still runs on its own kernel stack, so it cannot be freed here and is left in the
    // per-CPU deadthread slot.
    PCPU_SET(deadthread, td);
  } else {
    PROC_UNLOCK(p);
  }
  td->td_state = TDS_INACTIVE;
  cpu_throw(td, choosethread());
  panic("I'm a teapot!");
}

extern "C" void thread_wait(struct proc *p) {
  struct thread *td = p->p_threads;
  KASSERT(p->p_numthreads == 1, ("thread_wait: %d threads left", p->p_numthreads));
  if (struct thread *standin = td->td_standin) {
    if (standin->td_ucred != nullptr) {
      crfree(standin->td_ucred);
      standin->td_ucred = nullptr;
    }
    thread_free(standin);
    td->td_standin = nullptr;
  }
  cpu_thread_clean(td);
  if (td->td_ucred != nullptr) {
    crfree(td->td_ucred);
    td->td_ucred = nullptr;
  }
  thread_reap();
}

extern "C" void thread_unthread(struct thread *td) {
  struct proc *p = td->td_proc;
  upcall_remove(td);
  p->p_flag &= ~(P_SA | P_HADTHREADS);
  td->td_mailbox = nullptr;
  td->td_pflags &= ~(TDP_SA | TDP_CAN_UNBIND);
  if (td->td_standin != nullptr) {
    thread_stash(td->td_standin);
    td->td_standin = nullptr;
  }
  if (td->td_ksegrp != nullptr) sched_set_concurrency(td->td_ksegrp, 1);
}

// Returns 0 when the caller is alone or the process is unthreaded, and 1 when another thread is
// already the single one. Exit mode clears the stop before returning; in the other modes it lasts
// until thread_single_end. The process lock is dropped while waiting, so anything read under it
// before the call may have changed.
extern "C" int thread_single(int mode) {
  struct thread *td = curthread;
  struct proc *p = td->td_proc;
  mtx_assert(&p->p_mtx, MA_OWNED);
  if ((p->p_flag & P_HADTHREADS) == 0) return 0;
  if (p->p_singlethread != nullptr && p->p_singlethread != td) return 1;

  if (mode == SINGLE_MODE_EXIT) {
    p->p_flag |= P_SINGLE_EXIT;
    p->p_flag &= ~P_SINGLE_BOUNDARY;
  } else {
    p->p_flag &= ~P_SINGLE_EXIT;
    if (mode == SINGLE_MODE_BOUNDARY)
      p->p_flag |= P_SINGLE_BOUNDARY;
    else
      p->p_flag &= ~P_SINGLE_BOUNDARY;
  }
  p->p_flag |= P_STOPPED_SINGLE;
  mtx_lock_spin(&sched_lock);
  p->p_singlethread = td;
  int remaining = remaining_for(p, mode);
  while (remaining != 1) {
    // While another stop is in force too, the others are not nudged and the caller just suspends
    // itself. In the default mode a nudge can itself suspend the last thread, hence the second
    // count.
    if (stop_is_exactly_single(p)) {
      nudge_others(p, td, mode);
      remaining = remaining_for(p, mode);
      if (remaining == 1) break;
    }
    thread_stopped(p);
    thread_suspend_one(td);
    switch_unlocked(p, SW_VOL);
    remaining = remaining_for(p, mode);
  }
  if (mode == SINGLE_MODE_EXIT) {
    p->p_singlethread = nullptr;
    p->p_flag &= ~(P_STOPPED_SINGLE | P_SINGLE_EXIT);
    thread_unthread(td);
  }
  mtx_unlock_spin(&sched_lock);
  return 0;
}

extern "C" void thread_single_end(void) {
  struct proc *p = curthread->td_proc;
  mtx_assert(&p->p_mtx, MA_OWNED);
  p->p_flag &= ~(P_STOPPED_SINGLE | P_SINGLE_EXIT | P_SINGLE_BOUNDARY);
  mtx_lock_spin(&sched_lock);
  p->p_singlethread = nullptr;
  p->p_procscopegrp = nullptr;
  // If another kind of stop remains, the suspended threads stay as they are; thread_unsuspend can
  // release them later.
  if (p->p_numthreads > 1 && (p->p_flag & P_STOPPED_MASK) == 0)
    while (p->p_suspended != nullptr) thread_unsuspend_one(p->p_suspended);
  mtx_unlock_spin(&sched_lock);
}

// With return_instantly set, a request to exit or to reach the boundary comes back as EINTR or
// ERESTART for the caller to unwind with. With zero the thread counts as being at the boundary
// while it is suspended. The loop tests again after each resume, as a stop may still be in force.
extern "C" int thread_suspend_check(int return_instantly) {
  struct thread *td = curthread;
  struct proc *p = td->td_proc;
  mtx_assert(&p->p_mtx, MA_OWNED);
  while ((p->p_flag & P_STOPPED_MASK) || ((p->p_flag & P_TRACED) && (td->td_flags & TDF_DBSUSPEND))) {
    if (stop_is_exactly_single(p) && p->p_singlethread == td) return 0;
    if ((p->p_flag & P_SINGLE_EXIT) && return_instantly) return EINTR;
    if (stop_is_exactly_single(p) && (p->p_flag & P_SINGLE_BOUNDARY) && return_instantly) return ERESTART;
    mtx_lock_spin(&sched_lock);
    thread_stopped(p);
    if ((p->p_flag & P_SINGLE_EXIT) && p->p_singlethread != td) thread_exit();
    thread_suspend_one(td);
    if (!return_instantly) {
      p->p_boundary_count++;
      td->td_flags |= TDF_BOUNDARY;
    }
    // The last thread to stop wakes the single one, whose own suspension is counted too: with 4
    // threads, p_suspcount has to reach 4.
    if (stop_is_exactly_single(p) && p->p_numthreads == p->p_suspcount && p->p_singlethread != nullptr)
      thread_unsuspend_one(p->p_singlethread);
    PROC_UNLOCK(p);
    mi_switch(SW_INVOL, nullptr);
    if (!return_instantly) {
      p->p_boundary_count--;
      td->td_flags &= ~TDF_BOUNDARY;
    }
    mtx_unlock_spin(&sched_lock);
    PROC_LOCK(p);
  }
  return 0;
}

extern "C" void thread_suspend_one(struct thread *td) {
  struct proc *p = td->td_proc;
  mtx_assert(&sched_lock, MA_OWNED);
  p->p_suspcount++;
  td->td_state = TDS_INHIBITED;
  td->td_inhibitors |= TDI_SUSPENDED;
  td->td_suspnext = nullptr;
  if (p->p_suspendedlastp == nullptr) p->p_suspendedlastp = &p->p_suspended;
  *p->p_suspendedlastp = td;
  p->p_suspendedlastp = &td->td_suspnext;
}

extern "C" void thread_unsuspend_one(struct thread *td) {
  struct proc *p = td->td_proc;
  mtx_assert(&sched_lock, MA_OWNED);
  remove_from(&p->p_suspended, td, &thread::td_suspnext);
  // The removed thread may have been the tail, so the tail pointer is found again from the head.
  p->p_suspendedlastp = &p->p_suspended;
  while (*p->p_suspendedlastp != nullptr) p->p_suspendedlastp = &(*p->p_suspendedlastp)->td_suspnext;
  td->td_inhibitors &= ~TDI_SUSPENDED;
  if (td->td_inhibitors == 0) td->td_state = TDS_CAN_RUN;
  p->p_suspcount--;
  setrunnable(td);
}

// With no stop left, every suspended thread is released. Under single-threading alone, only the
// single thread is, and only when all threads are suspended.
extern "C" void thread_unsuspend(struct proc *p) {
  mtx_assert(&sched_lock, MA_OWNED);
  if ((p->p_flag & P_STOPPED_MASK) == 0) {
    while (p->p_suspended != nullptr) thread_unsuspend_one(p->p_suspended);
  } else if (stop_is_exactly_single(p) && p->p_numthreads == p->p_suspcount && p->p_singlethread != nullptr) {
    thread_unsuspend_one(p->p_singlethread);
  }
}

// Zero lets the thread go to sleep; another value is the error to end the sleep with. The single
// thread is exempt from the two single-threading tests, so it can still sleep while the others are
// held.
extern "C" int thread_sleep_check(struct thread *td) {
  struct proc *p = td->td_proc;
  if ((p->p_flag & P_HADTHREADS) == 0) return 0;
  if (p->p_singlethread != td) {
    if (p->p_flag & P_SINGLE_EXIT) return EINTR;
    if (p->p_flag & P_SINGLE_BOUNDARY) return ERESTART;
  }
  if (td->td_flags & TDF_INTERRUPT) return td->td_intrval;
  return 0;
}

