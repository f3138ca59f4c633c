// Scheduler activations. An M:N thread library gives each thread group
// upcall slots, each with a mailbox in user memory. When a kernel thread
// running one of the library's user threads blocks, its reserve thread
// takes the upcall over and enters the library's upcall function; when the
// blocked thread comes back, its user context goes into the user thread's
// mailbox, on the group's completed list, for the next upcall to find and
// resume with kse_switchin. Processes that never called kse_create take
// none of these paths: every hook returns at once without PFL_SA.

#include "sys/kse.h"

#include "sys/param.h"
#include "sys/errno.h"
#include "sys/imgact.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/ptrace.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/sleepqueue.h"
#include "sys/smp.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"

#include "machine/md_var.h"
#include "machine/ucontext.h"
#include "vm/uma.h"

// Moves upcalls between kernel threads as they block and return, and carries user contexts between
// kernel and library. On kernel entry a thread learns from its upcall's mailbox which user thread
// it runs and may then lose the upcall; a switch that blocks hands the upcall to the reserve
// thread; the return path saves the context or enters the library function. A thread and its
// upcall point at each other through td_upcall and ku_owner. The process lock is taken before
// sched_lock, kse_zombie_lock nests inside both, and user memory is touched with none of them
// held.
extern struct mtx kse_zombie_lock;
extern int max_threads_hits;

namespace {

constexpr int kUpcallSleepPri = 360;
constexpr int kMaxThreadsPri = 360;

uma_zone_t upcall_zone;
// A stack of retired records linked through ku_zombie and guarded by kse_zombie_lock. upcall_stash
// pushes and kse_GC takes the whole stack at once.
struct kse_upcall *zombie_upcalls;

using upcall_list = list<kse_upcall, &kse_upcall::ku_link>;
upcall_list &upcalls_of(struct ksegrp *kg) { return upcall_list::of(kg->kg_upcalls); }

// User addresses are held as 32-bit values; going through uintptr_t zero-extends them where kernel
// pointers are wider.
void *uptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }
uint32_t mailbox_of(const struct thread *td) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(td->td_mailbox)); }
void set_mailbox(struct thread *td, uint32_t tm) { td->td_mailbox = uptr(tm); }

// Fault-safe user words; false on a fault.
bool store(uint32_t at, uint32_t v) { return suword(uptr(at), static_cast<int32_t>(v)) == 0; }
bool fetch(uint32_t at, uint32_t *v) {
  // A word of all ones cannot be told from a fault: the copy says which.
  return copyin(uptr(at), v, sizeof *v) == 0;
}

// The CPUs an upcall group may use.
int upcall_cpus() { return virtual_cpu != 0 ? virtual_cpu : mp_ncpus; }

bool traced(const struct proc *p) { return (p->p_flag & P_TRACED) != 0; }

void sigset_or(struct __sigset *a, const struct __sigset &b) {
  for (int i = 0; i < 4; i++) a->__bits[i] |= b.__bits[i];
}

// Changes a traced thread's single-step state, holding its process
// resident meanwhile.
void set_single_step(struct thread *td, bool on) {
  struct proc *p = td->td_proc;
  PROC_LOCK(p);
  // The hold count stands in for the lock, which is dropped while the ptrace call runs.
  p->p_lock++;
  PROC_UNLOCK(p);
  (void)(on ? ptrace_single_step(td) : ptrace_clear_single_step(td));
  PROC_LOCK(p);
  p->p_lock--;
  // The last hold to go wakes whoever sleeps on p_lock for an exiting process.
  if ((p->p_flag & P_WEXIT) && p->p_lock == 0) wakeup(&p->p_lock);
  PROC_UNLOCK(p);
}

void all_but_kill_and_stop(struct __sigset *set) {
  for (uint32_t &w : set->__bits) w = ~0u;
  set->__bits[0] &= ~SIG_CANTMASK_BITS;
}

// A mailbox the kernel cannot write: the library can no longer be served.
// Posting SIGSEGV would leave it pending for ever (upcall threads block
// every signal they can, and only the library reads the process's
// pending set), so the process ends by it at once.
[[noreturn]] void mailbox_fault(struct thread *td) {
  // sigexit is entered with the process lock held and does not come back, so nothing here unlocks
  // it.
  PROC_LOCK(td->td_proc);
  sigexit(td, SIGSEGV);
}

// ---- upcall records ----

struct kse_upcall *upcall_alloc() {
  // M_WAITOK may sleep, so no mutex may be held here; kse_create allocates before it takes its
  // locks. M_ZERO starts the record with no owner and no flags set.
  return static_cast<struct kse_upcall *>(uma_zalloc(upcall_zone, M_WAITOK | M_ZERO));
}

void upcall_free(struct kse_upcall *ku) { uma_zfree(upcall_zone, ku); }

// Appends at the tail, so the head stays the group's oldest upcall, which is the one kse_wakeup
// picks when it is given no mailbox. kse_create calls this with sched_lock held, which keeps the
// list and kg_numupcalls in step.
void upcall_link(struct kse_upcall *ku, struct ksegrp *kg) {
  upcall_list &l = upcalls_of(kg);
  ku->ku_link = {};
  if (l.empty()) {
    l.insert_head(ku);
  } else {
    struct kse_upcall *last = l.first();
    while (upcall_list::next(last) != nullptr) last = upcall_list::next(last);
    upcall_list::insert_after(last, ku);
  }
  ku->ku_ksegrp = kg;
  kg->kg_numupcalls++;
}

// kse_exit gets here with the spin lock sched_lock held, where memory cannot be given back to the
// zone, so the record is parked until kse_GC runs.
void upcall_stash(struct kse_upcall *ku) {
  mtx_lock_spin(&kse_zombie_lock);
  ku->ku_zombie = zombie_upcalls;
  zombie_upcalls = ku;
  mtx_unlock_spin(&kse_zombie_lock);
}

void upcall_unlink(struct kse_upcall *ku) {
  upcall_list::remove(ku);
  ku->ku_ksegrp->kg_numupcalls--;
  // Stashing comes last: once the record is on the zombie list, kse_GC on another CPU may free it.
  upcall_stash(ku);
}

// ---- reserve threads ----

void thread_alloc_spare(struct thread *td) {
  // A thread keeps at most one reserve, so repeated calls cost nothing. It is allocated ahead of
  // need because thread_switchout runs in the middle of a context switch, where it is too late to
  // allocate.
  if (td->td_standin != nullptr) return;
  struct thread *spare = thread_alloc();
  spare->td_standin = nullptr;
  spare->td_upcall = nullptr;
  spare->td_mailbox = nullptr;
  spare->td_kflags = 0;
  spare->td_uuticks = spare->td_usticks = 0;
  spare->td_proc = td->td_proc;
  spare->td_ucred = crhold(td->td_ucred);
  td->td_standin = spare;
}

// The caller's reserve thread becomes a new upcall thread that owns ku
// (scheduler lock held); it is not queued.
struct thread *thread_schedule_upcall(struct thread *td, struct kse_upcall *ku) {
  struct thread *td2 = td->td_standin;
  if (td2 == nullptr) panic("no reserve thread when scheduling an upcall");
  // The reserve is used up here; the caller gets another from thread_alloc_spare on a later kernel
  // entry or return.
  td->td_standin = nullptr;
  td2->td_base_pri = td->td_base_pri;
  td2->td_priority = td->td_priority;
  thread_link(td2, ku->ku_ksegrp);
  cpu_set_upcall(td2, td);
  td2->td_upcall = ku;
  ku->ku_owner = td2;
  td2->td_flags = 0;
  // With both flags set, the new thread's first pass through thread_userret enters the library
  // function. For a bound upcall kse_create clears TDP_SA again and sets up the user frame itself.
  td2->td_pflags = TDP_SA | TDP_UPCALLING;
  td2->td_state = TDS_CAN_RUN;
  td2->td_inhibitors = 0;
  td2->td_mailbox = nullptr;
  td2->td_siglist = {};
  all_but_kill_and_stop(&td2->td_sigmask);
  sched_fork_thread(td, td2);
  return td2;
}

// ---- the mailboxes ----

// Adds the thread's tick counts into its thread mailbox: 0, or -1
// without a mailbox.
int thread_update_usr_ticks(struct thread *td) {
  uint32_t tm = mailbox_of(td);
  if (tm == 0) return -1;
  struct {
    uint32_t at, *count;
  } counters[] = {{tm + TM_UTICKS, &td->td_uuticks}, {tm + TM_STICKS, &td->td_usticks}};
  // A zero counter is skipped without touching user memory. With 100 in the mailbox and 3 ticks
  // counted, the mailbox becomes 103 and the counter 0.
  for (auto &c : counters) {
    if (*c.count == 0) continue;
    uint32_t v;
    if (!fetch(c.at, &v) || !store(c.at, v + *c.count)) mailbox_fault(td);
    *c.count = 0;
  }
  return 0;
}

// Takes the signals owed now, while the thread still has its mailbox for
// their information (process lock held).
void take_owed_signals(struct thread *td) {
  struct proc *p = td->td_proc;
  mtx_lock_spin(&sched_lock);
  // The request is read and cleared in one step, before the scan, so a signal that arrives later
  // sets the flag afresh and is not lost.
  bool owed = (td->td_flags & TDF_NEEDSIGCHK) != 0;
  td->td_flags &= ~TDF_NEEDSIGCHK;
  mtx_unlock_spin(&sched_lock);
  if (!owed) return;
  mtx_lock(&p->p_sigacts->ps_mtx);
  for (int sig; (sig = cursig(td)) != 0;) postsig(sig);
  mtx_unlock(&p->p_sigacts->ps_mtx);
}

// Saves the thread's user context into its thread mailbox and puts the
// mailbox on the group's completed list. A fault ends the process with
// SIGILL.
int thread_export_context(struct thread *td, bool will_exit) {
  struct proc *p = td->td_proc;
  struct ksegrp *kg = td->td_ksegrp;
  uint32_t tm = mailbox_of(td);
  PROC_LOCK(p);
  take_owed_signals(td);
  if (will_exit) {
    // A thread about to end blocks everything, so no further signal is picked for it.
    for (uint32_t &w : td->td_sigmask.__bits) w = ~0u;
  }
  PROC_UNLOCK(p);

  struct mcontext mc;
  (void)get_mcontext(td, &mc, 0);
  // Zero in TM_LWP tells the library that no kernel thread runs this user thread any more.
  bool ok = copyout(&mc, uptr(tm + TM_MCONTEXT), sizeof mc) == 0 && store(tm + TM_LWP, 0);
  // User memory cannot be written under the process lock, so the head is read unlocked, stored as
  // this mailbox's next, and checked again under the lock. With head 0x1000 and tm 0x2000, next
  // becomes 0x1000 and the head 0x2000; if another thread pushed 0x3000 in between, the check
  // fails and the loop stores 0x3000 as next instead. The newest context is thus first on the
  // list.
  while (ok) {
    uint32_t head = kg->kg_completed;
    if (!store(tm + TM_NEXT, head)) {
      ok = false;
      break;
    }
    PROC_LOCK(p);
    if (head == kg->kg_completed) {
      kg->kg_completed = tm;
      // Cleared under the same lock as the push, so thread_by_mailbox does not find this thread
      // for a user thread that is already on the completed list.
      td->td_mailbox = nullptr;
      PROC_UNLOCK(p);
      break;
    }
    PROC_UNLOCK(p);
  }
  td->td_usticks = 0;
  if (!ok) {
    PROC_LOCK(p);
    sigexit(td, SIGILL);
  }
  return 0;
}

// Hands the completed list to the upcall's mailbox; EFAULT when the
// mailbox cannot be written.
int thread_link_mboxes(struct ksegrp *kg, struct kse_upcall *ku) {
  struct proc *p = kg->kg_proc;
  // The same store-then-check loop as in thread_export_context: the head is written to the mailbox
  // first, and the group's list is emptied only if no context was added meanwhile. Otherwise the
  // newer head is stored over the old one. From then on the chain belongs to the library. An empty
  // list stores 0.
  for (;;) {
    uint32_t head = kg->kg_completed;
    if (!store(ku->ku_mailbox + KM_COMPLETED, head)) return EFAULT;
    PROC_LOCK(p);
    if (head == kg->kg_completed) {
      kg->kg_completed = 0;
      PROC_UNLOCK(p);
      return 0;
    }
    PROC_UNLOCK(p);
  }
}

// The time of day into the upcall's mailbox; false on a fault.
bool store_time_of_day(const struct kse_upcall *ku) {
  struct timespec ts;
  nanotime(&ts);
  // Seconds and nanoseconds go out as two 32-bit words in a single copy.
  int32_t w[2] = {static_cast<int32_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec)};
  return copyout(w, uptr(ku->ku_mailbox + KM_TIMEOFDAY), sizeof w) == 0;
}

// Waits while the process has more threads than allowed and its upcalls
// leave room (process lock held).
void wait_for_thread_limit(struct thread *td) {
  struct proc *p = td->td_proc;
  if (p->p_numthreads <= max_threads_per_proc) return;
  max_threads_hits++;
  p->p_maxthrwaits++;
  while (p->p_numthreads > max_threads_per_proc) {
    // Each group counts for at least one thread. With a limit of 4 and two groups holding 3 and 0
    // upcalls, the sum is 3 + 1 = 4, so the upcalls alone fill the limit and waiting could not
    // bring the count below it.
    int upcalls = 0;
    for (struct ksegrp *kg = p->p_ksegrps; kg != nullptr; kg = kg->kg_next)
      upcalls += kg->kg_numupcalls != 0 ? kg->kg_numupcalls : 1;
    if (upcalls >= max_threads_per_proc) break;
    // The count is looked at again every tenth of a second. A wakeup or a signal ends the wait
    // even if the process is still over the limit.
    if (msleep(&p->p_numthreads, &p->p_mtx, kMaxThreadsPri | PCATCH, "maxthreads", hz / 10) != EWOULDBLOCK) break;
  }
  p->p_maxthrwaits--;
}

// The thread whose thread mailbox is tm, in any group of p (process lock held).
struct thread *thread_by_mailbox(struct proc *p, uint32_t tm) {
  for (struct thread *t = p->p_threads; t != nullptr; t = t->td_pnext)
    if (mailbox_of(t) == tm) return t;
  return nullptr;
}

// The checks every upcall call starts with: an upcall, and not while it
// may give it away.
bool holds_upcall(const struct thread *td) {
  return td->td_upcall != nullptr && (td->td_pflags & TDP_CAN_UNBIND) == 0;
}

int sysctl_kse_virtual_cpu(SYSCTL_HANDLER_ARGS) {
  // Reading shows the number in effect: on 8 CPUs an unset virtual_cpu reads as 8. Writing 2 lets
  // a group have two unbound upcalls, and writing 0 goes back to the real CPU count.
  int v = virtual_cpu != 0 ? virtual_cpu : mp_ncpus;
  int error = sysctl_handle_int(oidp, &v, 0, req);
  if (error != 0 || req->newptr == nullptr) return error;
  if (v < 0) return EINVAL;
  virtual_cpu = v;
  return 0;
}

}  // namespace

SYSCTL_DECL(_kern_threads);
SYSCTL_PROC(_kern_threads, OID_AUTO, virtual_cpu, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_kse_virtual_cpu, "I",
            "debug virtual cpus");

extern "C" {

// ---- the hooks of the rest of the kernel ----

void kseinit(void) {
  upcall_zone = uma_zcreate("UPCALL", sizeof(struct kse_upcall), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_CACHE, 0);
}

void kse_GC(void) {
  // An unlocked peek that spares the lock in the usual empty case; a record missed here is found
  // by a later call.
  if (zombie_upcalls == nullptr) return;
  mtx_lock_spin(&kse_zombie_lock);
  struct kse_upcall *ku = zombie_upcalls;
  zombie_upcalls = nullptr;
  mtx_unlock_spin(&kse_zombie_lock);
  while (ku != nullptr) {
    // The link lives inside the record, so it is read before the record is freed. Freeing happens
    // after the spin lock is dropped.
    struct kse_upcall *next = ku->ku_zombie;
    upcall_free(ku);
    ku = next;
  }
}

void upcall_remove(struct thread *td) {
  struct kse_upcall *ku = td->td_upcall;
  if (ku == nullptr) return;
  // Both directions of the link are cut before the record reaches the zombie list, so neither side
  // is left pointing at memory that kse_GC may free.
  ku->ku_owner = nullptr;
  upcall_unlink(ku);
  td->td_upcall = nullptr;
}

void thread_user_enter(struct thread *td) {
  struct proc *p = td->td_proc;
  if (p->p_flag & P_STOPPED) {
    PROC_LOCK(p);
    thread_suspend_check(0);
    PROC_UNLOCK(p);
  }
  if ((td->td_pflags & TDP_SA) == 0) return;
  struct kse_upcall *ku = td->td_upcall;
  if (ku == nullptr) return;
  thread_alloc_spare(td);
  uint32_t flags = ~0u, current = 0;
  // An unreadable flags word counts as all ones. That includes KMF_NOUPCALL, so the thread keeps
  // its upcall for this stay in the kernel.
  if (!fetch(ku->ku_mailbox + KM_FLAGS, &flags)) flags = ~0u;
  // The flags are sampled once per entry; thread_userret and kse_release go by this copy, not by
  // what the library writes meanwhile.
  ku->ku_mflags = flags;
  if (!fetch(ku->ku_mailbox + KM_CURTHREAD, &current)) current = 0;
  uint32_t tflags = 0;
  if (current == 0 || current == ~0u || (flags & KMF_NOUPCALL) || !fetch(current + TM_FLAGS, &tflags) ||
      (tflags & TMF_NOUPCALL)) {
    // No user thread is current, or one of the flags forbids upcalls: the library is in a critical
    // section. Without a mailbox and TDP_CAN_UNBIND the thread keeps its upcall even when it
    // sleeps.
    td->td_mailbox = nullptr;
    return;
  }
  set_mailbox(td, current);
  // Set only once the mailbox is known, since a thread that gives its upcall away needs the
  // mailbox to save its context in later.
  td->td_pflags |= TDP_CAN_UNBIND;
  uint32_t dflags = 0;
  if (traced(p) && fetch(current + TM_DFLAGS, &dflags) && (dflags & TMDF_SUSPEND)) {
    mtx_lock_spin(&sched_lock);
    // A debugger wants this user thread held. The flag keeps thread_userret off its fast path, so
    // the context goes back to the library instead of running on.
    if (td->td_upcall != nullptr) td->td_upcall->ku_flags |= UPF_DO_UPCALL;
    mtx_unlock_spin(&sched_lock);
  }
}

struct thread *thread_switchout(struct thread *td, int flags, struct thread *next) {
  struct proc *p = td->td_proc;
  // Only a sleep or a suspension of this thread alone gives the upcall away. A thread that is
  // merely preempted, or stopped along with its whole process, keeps it.
  bool blocking = td->td_wchan != nullptr || ((td->td_inhibitors & TDI_SUSPENDED) && (p->p_flag & P_STOPPED) == 0);
  if ((td->td_pflags & TDP_CAN_UNBIND) == 0 || td->td_upcall == nullptr || td->td_standin == nullptr || !blocking)
    return next;
  struct kse_upcall *ku = td->td_upcall;
  // td keeps td_mailbox but loses td_upcall. That pair is how thread_userret later recognises a
  // thread that has to complete its user context and end.
  ku->ku_owner = nullptr;
  td->td_upcall = nullptr;
  td->td_pflags &= ~TDP_CAN_UNBIND;
  struct thread *td2 = thread_schedule_upcall(td, ku);
  // If the switch already has a successor, or was involuntary, the upcall thread waits on the run
  // queue; otherwise the CPU goes straight to it.
  if ((flags & SW_INVOL) || next != nullptr) {
    setrunqueue(td2, SRQ_YIELDING);
    return next;
  }
  return td2;
}

// From the statistics clock, with the scheduler lock held.
void thread_statclock(int user) {
  struct thread *td = curthread;
  if ((td->td_pflags & TDP_SA) == 0) return;
  if (user) {
    // Requests an AST, so the thread passes through the kernel before it runs on in user mode, and
    // its ticks can reach the mailbox.
    td->td_flags |= TDF_ASTPENDING;
    td->td_uuticks++;
  } else if (td->td_mailbox != nullptr) {
    // System time is counted only while a user thread is current, since without its mailbox there
    // is nowhere to charge it.
    td->td_usticks++;
  }
}

void thread_userret(struct thread *td, struct trapframe *) {
  if ((td->td_pflags & TDP_SA) == 0) return;
  struct proc *p = td->td_proc;
  struct ksegrp *kg = td->td_ksegrp;
  struct kse_upcall *ku = td->td_upcall;
  int error = 0;

  // Without a mailbox the library itself was running, so there are no ticks to charge and no
  // context to save.
  bool critical = td->td_mailbox == nullptr;
  if (!critical) (void)thread_update_usr_ticks(td);

  if (td->td_pflags & TDP_CAN_UNBIND) {
    td->td_pflags &= ~TDP_CAN_UNBIND;
    mtx_lock_spin(&sched_lock);
    bool quiet = (td->td_flags & TDF_NEEDSIGCHK) == 0 && (ku->ku_flags & UPF_DO_UPCALL) == 0;
    mtx_unlock_spin(&sched_lock);
    // The signed difference stays right when ticks wraps. With kg_nextupcall at 1010, ticks 1005
    // gives -5 and the user thread goes on, while 1010 gives 0 and an upcall is made. A group
    // without a quantum makes an upcall each time.
    if (quiet && kg->kg_completed == 0 && kg->kg_upquantum != 0 && ticks - kg->kg_nextupcall < 0) {
      // The fast path: the user thread goes on, no upcall yet.
      if (!store_time_of_day(ku)) mailbox_fault(td);
      // The next kernel entry reads the current user thread from the mailbox afresh.
      td->td_mailbox = nullptr;
      ku->ku_mflags = 0;
      return;
    }
    (void)thread_export_context(td, false);
    td->td_pflags |= TDP_UPCALLING;
  } else if (td->td_mailbox != nullptr && ku == nullptr) {
    // It gave its upcall away while it slept: its user thread completes
    // and the kernel thread ends.
    (void)thread_export_context(td, true);
    PROC_LOCK(p);
    // An upcall asleep in kse_release can now pick up the context just completed.
    if (kg->kg_upsleeps != 0) wakeup(&kg->kg_completed);
    // thread_exit is entered with both the process lock and sched_lock held and does not return.
    mtx_lock_spin(&sched_lock);
    thread_stopped(p);
    thread_exit();
  }

  PROC_LOCK(p);
  wait_for_thread_limit(td);
  PROC_UNLOCK(p);
  ku = td->td_upcall;
  if (ku == nullptr) return;  // an upcall thread whose upcall went with kse_exit

  if (td->td_pflags & TDP_UPCALLING) {
    kg->kg_nextupcall = ticks + kg->kg_upquantum;
    td->td_pflags &= ~TDP_UPCALLING;
    mtx_lock_spin(&sched_lock);
    ku->ku_flags &= ~UPF_DO_UPCALL;
    mtx_unlock_spin(&sched_lock);
    // With KMF_NOUPCALL the user frame is left alone and the thread returns to where it entered
    // the kernel.
    if ((ku->ku_mflags & KMF_NOUPCALL) == 0) {
      // Rewrites the user frame so that the return lands in the library function, on the upcall's
      // own stack and with its mailbox. Clearing KM_CURTHREAD makes the library code a critical
      // section: the next kernel entry finds no current user thread and leaves the upcall bound.
      cpu_set_upcall_kse(td, ku->ku_func, ku->ku_mailbox, &ku->ku_stack);
      if (traced(p)) set_single_step(td, false);
      if (!store(ku->ku_mailbox + KM_LWP, static_cast<uint32_t>(td->td_tid)) ||
          !store(ku->ku_mailbox + KM_CURTHREAD, 0))
        error = EFAULT;
    }
    if (error == 0 && (ku->ku_mflags & KMF_NOCOMPLETED) == 0) error = thread_link_mboxes(kg, ku);
  }
  if (error == 0 && !critical && !store_time_of_day(ku)) error = EFAULT;

  if (error != 0) mailbox_fault(td);
  // The thread may have just come from being a reserve itself, so it needs one of its own before
  // it can block in its turn.
  thread_alloc_spare(td);
  ku->ku_mflags = 0;
  td->td_mailbox = nullptr;
  td->td_usticks = 0;
}

void thread_signal_add(struct thread *td, int sig) {
  struct proc *p = td->td_proc;
  struct __siginfo si;
  cpu_thread_siginfo(sig, 0, &si);
  // Entered and left with the process lock and ps_mtx held. Both are dropped for the copy, which
  // may fault and sleep; ps_mtx goes first and comes back last.
  mtx_unlock(&p->p_sigacts->ps_mtx);
  // Masked before the process lock goes, so the same signal is not taken again during the copy.
  SIGADDSET(td->td_sigmask, sig);
  PROC_UNLOCK(p);
  if (copyout(&si, uptr(mailbox_of(td) + TM_SYNCSIG), sizeof si) != 0) {
    PROC_LOCK(p);
    sigexit(td, SIGSEGV);
  }
  PROC_LOCK(p);
  mtx_lock(&p->p_sigacts->ps_mtx);
}

void thread_upcall_wanted(struct thread *td) {
  mtx_lock_spin(&sched_lock);
  if (td->td_upcall != nullptr) td->td_upcall->ku_flags |= UPF_DO_UPCALL;
  mtx_unlock_spin(&sched_lock);
}

int thread_copy_sync_siginfo(struct thread *td, const struct __siginfo *si) {
  return copyout(si, uptr(mailbox_of(td) + TM_SYNCSIG), sizeof *si);
}

void thread_continued(struct proc *p) {
  mtx_assert(&p->p_mtx, MA_OWNED);
  if (!traced(p) || (p->p_flag & P_SA) == 0) return;
  for (struct ksegrp *kg = p->p_ksegrps; kg != nullptr; kg = kg->kg_next) {
    struct thread *first = kg->kg_threads;
    // The first thread stands for its group: a group of bound threads has no TDP_SA and is passed
    // over.
    if (first == nullptr || (first->td_pflags & TDP_SA) == 0) continue;
    mtx_lock_spin(&sched_lock);
    for (struct kse_upcall *ku = upcalls_of(kg).first(); ku != nullptr; ku = upcall_list::next(ku))
      ku->ku_flags |= UPF_DO_UPCALL;
    mtx_unlock_spin(&sched_lock);
    // Upcalls asleep in kse_release are woken even though nothing has completed, so that they
    // return to the library.
    wakeup(&kg->kg_completed);
  }
}

// ---- the system calls ----

int kse_exit(struct thread *td, void *) {
  struct proc *p = td->td_proc;
  struct ksegrp *kg = td->td_ksegrp;
  if (!holds_upcall(td)) return EINVAL;
  struct kse_upcall *ku = td->td_upcall;
  PROC_LOCK(p);
  mtx_lock_spin(&sched_lock);
  // Counts the upcalls not yet on their way out, the caller's included. If the caller's is the
  // last and the group has other threads, their contexts would complete with no upcall left to
  // resume them.
  int staying = 0;
  for (struct kse_upcall *u = upcalls_of(kg).first(); u != nullptr; u = upcall_list::next(u))
    if ((u->ku_flags & UPF_EXITING) == 0) staying++;
  if (staying == 1 && kg->kg_numthreads > 1) {
    mtx_unlock_spin(&sched_lock);
    PROC_UNLOCK(p);
    return EDEADLK;
  }
  // Marked before the locks are dropped. Of two upcalls leaving at once, the second then counts
  // only itself and gets EDEADLK if the group still has other threads.
  ku->ku_flags |= UPF_EXITING;
  mtx_unlock_spin(&sched_lock);
  PROC_UNLOCK(p);

  int error = 0;
  if (!store(ku->ku_mailbox + KM_FLAGS, ku->ku_mflags | KMF_DONE)) error = EFAULT;
  if (error == 0 && (td->td_pflags & TDP_SA) == 0 && td->td_mailbox != nullptr &&
      !store(mailbox_of(td) + TM_LWP, 0))
    error = EFAULT;
  if (error != 0) mailbox_fault(td);
  PROC_LOCK(p);
  mtx_lock_spin(&sched_lock);
  upcall_remove(td);
  // thread_exit does not return, so the lines below run only for the last thread, which goes on as
  // the thread of an ordinary process.
  if (p->p_numthreads > 1) {
    thread_stopped(p);
    thread_exit();
  }
  thread_unthread(td);
  mtx_unlock_spin(&sched_lock);
  PROC_UNLOCK(p);
  return error;
}

int kse_release(struct thread *td, void *args) {
  uint32_t at = static_cast<const uint32_t *>(args)[0];
  struct proc *p = td->td_proc;
  struct ksegrp *kg = td->td_ksegrp;
  if (!holds_upcall(td)) return EINVAL;
  struct kse_upcall *ku = td->td_upcall;
  // Zero means sleep without a time limit, and stays so when no timeout is passed.
  int timo = 0;
  if (at != 0) {
    struct utimespec uts;
    if (int error = copyin(uptr(at), &uts, sizeof uts)) return error;
    struct timeval tv = {uts.tv_sec, static_cast<suseconds_t>(uts.tv_nsec / 1000)};
    timo = tvtohz(&tv);
  }
  if (td->td_pflags & TDP_SA) {
    // An unbound upcall does not come back after its call: the return path starts the library
    // function from the top.
    td->td_pflags |= TDP_UPCALLING;
  } else {
    // A bound thread returns normally. thread_user_enter skipped it for lack of TDP_SA, so its
    // mailbox flags are read here.
    uint32_t flags;
    if (!fetch(ku->ku_mailbox + KM_FLAGS, &flags)) {
      PROC_LOCK(p);
      sigexit(td, SIGSEGV);
    }
    ku->ku_mflags = flags;
  }
  PROC_LOCK(p);
  if (ku->ku_mflags & KMF_WAITSIGEVENT) {
    if ((p->p_flag & P_SIGEVENT) == 0 && (ku->ku_flags & UPF_DO_UPCALL) == 0) {
      // TKF_SIGNAL_WAIT and TKF_RELEASE_WAIT tell kse_wakeup which channel the owner sleeps on.
      td->td_kflags |= TKF_SIGNAL_WAIT;
      (void)msleep(&p->p_siglist, &p->p_mtx, kUpcallSleepPri | PCATCH, "ksesigwait", timo);
      td->td_kflags &= ~(TKF_SIGNAL_WAIT | TKF_WAKEUP);
    }
    p->p_flag &= ~P_SIGEVENT;
    // The pending set is copied under the lock and written out after it is dropped. The signals
    // stay pending in the process.
    struct __sigset caught = p->p_siglist;
    PROC_UNLOCK(p);
    (void)copyout(&caught, uptr(ku->ku_mailbox + KM_SIGSCAUGHT), sizeof caught);
    PROC_LOCK(p);
  } else if ((ku->ku_flags & UPF_DO_UPCALL) == 0 &&
             ((ku->ku_mflags & KMF_NOCOMPLETED) || kg->kg_completed == 0)) {
    // Reached only with nothing to do: no upcall asked for, and no completed context or none
    // wanted. The count lets threads that complete, and kse_wakeup, see that someone sleeps here.
    // Wakeup, timeout and signal all end in a return of 0.
    kg->kg_upsleeps++;
    td->td_kflags |= TKF_RELEASE_WAIT;
    (void)msleep(&kg->kg_completed, &p->p_mtx, kUpcallSleepPri | PCATCH, "kserel", timo);
    td->td_kflags &= ~(TKF_RELEASE_WAIT | TKF_WAKEUP);
    kg->kg_upsleeps--;
  }
  PROC_UNLOCK(p);
  mtx_lock_spin(&sched_lock);
  ku->ku_flags &= ~UPF_DO_UPCALL;
  mtx_unlock_spin(&sched_lock);
  return 0;
}

int kse_wakeup(struct thread *td, void *args) {
  uint32_t mbx = static_cast<const uint32_t *>(args)[0];
  struct proc *p = td->td_proc;
  if ((p->p_flag & P_SA) == 0) return EINVAL;
  PROC_LOCK(p);
  mtx_lock_spin(&sched_lock);
  struct kse_upcall *ku = nullptr;
  if (mbx != 0) {
    for (struct ksegrp *kg = p->p_ksegrps; kg != nullptr && ku == nullptr; kg = kg->kg_next)
      for (struct kse_upcall *u = upcalls_of(kg).first(); u != nullptr; u = upcall_list::next(u))
        if (u->ku_mailbox == mbx) {
          ku = u;
          break;
        }
  } else {
    struct ksegrp *kg = td->td_ksegrp;
    // Without a mailbox the caller's own group is meant, and the wakeup reaches all its sleepers
    // on kg_completed.
    if (kg->kg_upsleeps != 0) {
      mtx_unlock_spin(&sched_lock);
      wakeup(&kg->kg_completed);
      PROC_UNLOCK(p);
      return 0;
    }
    ku = upcalls_of(kg).first();
  }
  if (ku == nullptr) {
    mtx_unlock_spin(&sched_lock);
    PROC_UNLOCK(p);
    return ESRCH;
  }
  struct thread *owner = ku->ku_owner;
  if (owner == nullptr) panic("%s: no owner", "kse_wakeup");
  if ((owner->td_kflags & (TKF_RELEASE_WAIT | TKF_SIGNAL_WAIT)) && (owner->td_kflags & TKF_WAKEUP) == 0) {
    // Marks the sleeper as already woken. A second call before it has run takes the other branch
    // and leaves UPF_DO_UPCALL instead.
    owner->td_kflags |= TKF_WAKEUP;
    void *chan = (owner->td_kflags & TKF_RELEASE_WAIT) ? static_cast<void *>(&owner->td_ksegrp->kg_completed)
                                                       : static_cast<void *>(&p->p_siglist);
    mtx_unlock_spin(&sched_lock);
    sleepq_remove(owner, chan);
  } else {
    // The owner is not asleep, so the wakeup is remembered: its next kse_release finds the flag
    // and does not sleep.
    ku->ku_flags |= UPF_DO_UPCALL;
    mtx_unlock_spin(&sched_lock);
  }
  PROC_UNLOCK(p);
  return 0;
}

int kse_create(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  uint32_t mbx = a[0];
  bool newgroup = a[1] != 0;
  struct proc *p = td->td_proc;

  // 1-2. The mailbox, the kind of upcall and the CPU asked for.
  uint32_t m[KSE_MBX_SIZE / 4];
  if (int error = copyin(uptr(mbx), m, sizeof m)) return error;
  // KM_ constants are byte offsets, so dividing by 4 indexes the words of m. Everything below uses
  // this one copy, whatever the library writes to the mailbox meanwhile.
  uint32_t flags = m[KM_FLAGS / 4], current = m[KM_CURTHREAD / 4];
  int ncpu = upcall_cpus();
  bool bound = (flags & KMF_BOUND) != 0;
  if (bound) {
    if (current == 0) return EINVAL;
    ncpu = 1;
  }
  if ((flags & KMF_CPUREQ) && CPU_ABSENT(m[KM_CPU / 4] & 0x1f)) return EPERM;

  // 3-4. What the process and the caller allow.
  PROC_LOCK(p);
  // The process has already had threads of another kind, which cannot be mixed with upcalls.
  if ((p->p_flag & P_HADTHREADS) && (p->p_flag & P_SA) == 0) {
    PROC_UNLOCK(p);
    return EINVAL;
  }
  if (!newgroup && td->td_ksegrp->kg_numupcalls >= ncpu) {
    PROC_UNLOCK(p);
    return EPROCLIM;
  }
  bool first = (p->p_flag & P_SA) == 0;
  // Claimed under the process lock, so only one caller can see itself as first.
  if (first) p->p_flag |= P_SA | P_HADTHREADS;
  PROC_UNLOCK(p);
  if (bound && !newgroup && !first) return EINVAL;
  // A bound request has been refused above unless it is the first or brings a new group, so bound
  // is false when this test decides: it turns away a caller without TDP_SA, whose group is not an
  // upcall group.
  if (!newgroup && !first && ((td->td_pflags & TDP_SA) != 0) == bound) return EINVAL;

  // 5-6. The group.
  struct ksegrp *kg = td->td_ksegrp, *newkg = nullptr;
  if (newgroup) {
    newkg = ksegrp_alloc();
    // kg_sched was attached by ksegrp_alloc and has to survive the clearing. The run queue's tail
    // pointer must then point at the group's own head, which makes the queue empty.
    struct kg_sched *s = newkg->kg_sched;
    bzero(newkg, sizeof *newkg);
    newkg->kg_sched = s;
    newkg->kg_runq_lastp = &newkg->kg_runq_first;
    newkg->kg_pri_class = kg->kg_pri_class;
    newkg->kg_user_pri = kg->kg_user_pri;
    sched_init_concurrency(newkg);
    PROC_LOCK(p);
    if (p->p_numksegrps >= max_groups_per_proc) {
      PROC_UNLOCK(p);
      ksegrp_free(newkg);
      return EPROCLIM;
    }
    mtx_lock_spin(&sched_lock);
    ksegrp_link(newkg, p);
    mtx_unlock_spin(&sched_lock);
    PROC_UNLOCK(p);
    sched_fork_ksegrp(td, newkg);
    kg = newkg;
  }
  if (kg->kg_numupcalls == 0) {
    mtx_lock_spin(&sched_lock);
    sched_set_concurrency(kg, ncpu);
    mtx_unlock_spin(&sched_lock);
  }

  // 7. The upcall and the caller's reserve thread.
  struct kse_upcall *ku = upcall_alloc();
  ku->ku_mailbox = mbx;
  ku->ku_func = m[KM_FUNC / 4];
  ku->ku_stack = {m[KM_STACK / 4], m[KM_STACK / 4 + 1], static_cast<int32_t>(m[KM_STACK / 4 + 2])};
  thread_alloc_spare(td);

  // 8. Room in the group; the first upcall process's signals go to the
  // process, for an upcall thread to take.
  PROC_LOCK(p);
  mtx_lock_spin(&sched_lock);
  // The check that counts, since the locks were dropped for the allocations: two callers may both
  // have passed the first one. The refused record was never linked, so it is freed directly and
  // not through the zombie list.
  if (kg->kg_numupcalls >= ncpu) {
    mtx_unlock_spin(&sched_lock);
    PROC_UNLOCK(p);
    upcall_free(ku);
    return EPROCLIM;
  }
  if (first && !bound) {
    sigset_or(&p->p_siglist, td->td_siglist);
    td->td_siglist = {};
    all_but_kill_and_stop(&td->td_sigmask);
  }
  upcall_link(ku, kg);

  // 9. The quantum.
  uint32_t quantum = m[KM_QUANTUM / 4];
  if (quantum != 0) {
    // The quantum is in microseconds and tick is the length of a clock tick. With tick at 1000,
    // 20000 gives 20 ticks, and 500 gives 0, which is raised to 1. A quantum of 0 leaves the
    // group's setting as it was.
    kg->kg_upquantum = static_cast<int>(quantum / static_cast<uint32_t>(tick));
    if (kg->kg_upquantum < 1) kg->kg_upquantum = 1;
  }

  // 10. The owner: a new thread, or the caller.
  struct thread *owner;
  // A thread owns at most one upcall, so the caller takes this one only if it has none and stays
  // in its group.
  bool new_owner = newgroup || td->td_upcall != nullptr;
  if (new_owner) {
    owner = thread_schedule_upcall(td, ku);
  } else {
    owner = td;
    td->td_upcall = ku;
    ku->ku_owner = td;
  }
  mtx_unlock_spin(&sched_lock);
  PROC_UNLOCK(p);

  // 11-13. The owner's id in the mailboxes, its kind and its CPU.
  (void)store(mbx + KM_LWP, static_cast<uint32_t>(owner->td_tid));
  if (current != 0) (void)store(current + TM_LWP, static_cast<uint32_t>(owner->td_tid));
  if (!bound) {
    owner->td_pflags |= TDP_SA;
  } else {
    owner->td_pflags &= ~TDP_SA;
    // A bound thread keeps this mailbox; without TDP_SA the entry and return hooks leave it alone,
    // and it holds its upcall while it sleeps.
    set_mailbox(owner, current);
    if (new_owner) {
      // thread_userret does nothing for a bound thread, so its entry into the library function is
      // set up here. A caller that becomes the owner just returns from the system call.
      cpu_set_upcall_kse(owner, ku->ku_func, ku->ku_mailbox, &ku->ku_stack);
      if (traced(p)) set_single_step(owner, false);
    }
  }
  // The new owner is queued only at the end, after its flags, mailbox, frame and CPU are set,
  // because it may run as soon as it is queued.
  mtx_lock_spin(&sched_lock);
  if (flags & KMF_CPUREQ) {
    owner->td_flags |= TDF_CREATE_ATTR;
    owner->td_create_attr = static_cast<uint8_t>(m[KM_CPU / 4]);
  }
  // 14.
  if (new_owner) setrunqueue(owner, SRQ_BORING);
  mtx_unlock_spin(&sched_lock);
  return 0;
}

int kse_thr_interrupt(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  uint32_t tmbx = a[0];
  int cmd = static_cast<int32_t>(a[1]);
  int32_t data = static_cast<int32_t>(a[2]);
  struct proc *p = td->td_proc;
  if ((p->p_flag & P_SA) == 0) return EINVAL;

  switch (cmd) {
    case KSE_INTR_INTERRUPT:
    case KSE_INTR_RESTART: {
      PROC_LOCK(p);
      struct thread *t = thread_by_mailbox(p, tmbx);
      if (t == nullptr) {
        PROC_UNLOCK(p);
        return ESRCH;
      }
      mtx_lock_spin(&sched_lock);
      t->td_flags |= TDF_INTERRUPT | TDF_ASTPENDING;
      // A thread still holding its upcall is made to hand its context back to the library on its
      // return.
      if ((t->td_pflags & TDP_CAN_UNBIND) && t->td_upcall != nullptr) t->td_upcall->ku_flags |= UPF_DO_UPCALL;
      // EINTR makes the interrupted system call fail, while ERESTART has it started again.
      int value = cmd == KSE_INTR_INTERRUPT ? EINTR : ERESTART;
      t->td_intrval = value;
      // Only a sleep that allows interruption is cut short; in any other the flags wait for the
      // thread to come out.
      if (t->td_wchan != nullptr && (t->td_flags & TDF_SINTR)) sleepq_abort(t, value);
      mtx_unlock_spin(&sched_lock);
      PROC_UNLOCK(p);
      return 0;
    }
    case KSE_INTR_SENDSIG: {
      if (data > _SIG_MAXSIG) return EINVAL;
      PROC_LOCK(p);
      struct thread *t = thread_by_mailbox(p, tmbx);
      if (t == nullptr) {
        PROC_UNLOCK(p);
        return ESRCH;
      }
      // With 0 the call only tells whether a kernel thread has this mailbox.
      if (data >= 1) {
        mtx_lock_spin(&sched_lock);
        t->td_flags &= ~TDF_INTERRUPT;
        mtx_unlock_spin(&sched_lock);
        tdsignal(t, data, SIG_TO_THREAD);
      }
      PROC_UNLOCK(p);
      return 0;
    }
    case KSE_INTR_SIGEXIT:
      if (data < 1 || data > _SIG_MAXSIG) return EINVAL;
      PROC_LOCK(p);
      // sigexit does not return, so control never falls into the next case.
      sigexit(td, data);
    case KSE_INTR_DBSUSPEND: {
      if (td->td_pflags & TDP_SA) return EINVAL;
      struct kse_upcall *ku = td->td_upcall;
      uint32_t current = 0;
      if (ku == nullptr || !fetch(ku->ku_mailbox + KM_CURTHREAD, &current) || current == 0 || current == ~0u)
        return EINVAL;
      PROC_LOCK(p);
      // The suspend flag is in user memory, so the lock is dropped to read it, and tracing and
      // exit are checked anew on each round. The thread stays suspended until the flag is cleared,
      // tracing ends or the process is exiting.
      for (;;) {
        uint32_t dflags = 0;
        if (!traced(p) || (p->p_flag & P_SINGLE_EXIT)) break;
        PROC_UNLOCK(p);
        bool suspend = fetch(current + TM_DFLAGS, &dflags) && (dflags & TMDF_SUSPEND);
        PROC_LOCK(p);
        if (!suspend) break;
        mtx_lock_spin(&sched_lock);
        thread_stopped(p);
        // sched_lock is held from here through mi_switch, so a resume cannot slip in between
        // marking the thread suspended and switching away.
        thread_suspend_one(td);
        PROC_UNLOCK(p);
        mi_switch(SW_VOL, nullptr);
        mtx_unlock_spin(&sched_lock);
        PROC_LOCK(p);
      }
      PROC_UNLOCK(p);
      return 0;
    }
    case KSE_INTR_EXECVE: {
      struct kse_execve_args ea;
      // Here tmbx is the address of an argument block. It is copied in before the exec, which
      // replaces the address space it lies in.
      if (int error = copyin(uptr(tmbx), &ea, sizeof ea)) return error;
      struct image_args args;
      int error = exec_copyin_args(&args, reinterpret_cast<const char *>(uptr(ea.path)), EXEC_SEG_USER, ea.argv,
                                   ea.envp);
      if (error == 0) {
        error = kern_execve(td, &args, nullptr);
        exec_free_args(&args);
      }
      // Only a successful exec takes over the pending signals and the mask that the library kept
      // for the calling user thread; after a failure they are left alone.
      if (error == 0) {
        PROC_LOCK(p);
        sigset_or(&td->td_siglist, ea.sigpend);
        PROC_UNLOCK(p);
        (void)kern_sigprocmask(td, SIG_SETMASK, &ea.sigmask, nullptr, 0);
      }
      return error;
    }
    default:
      return EINVAL;
  }
}

int kse_switchin(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  uint32_t tmbx = a[0];
  int flags = static_cast<int32_t>(a[1]);
  struct proc *p = td->td_proc;
  if (!holds_upcall(td) || tmbx == 0) return EINVAL;
  struct kse_upcall *ku = td->td_upcall;
  auto *tm = static_cast<unsigned char *>(malloc(KSE_TMBX_SIZE, M_TEMP, M_WAITOK));
  int error = copyin(uptr(tmbx), tm, KSE_TMBX_SIZE);
  // The mailbox must name the new user thread before it runs, as thread_user_enter reads
  // KM_CURTHREAD on the next kernel entry.
  if (error == 0 && (flags & KSE_SWITCHIN_SETTMBX) && !store(ku->ku_mailbox + KM_CURTHREAD, tmbx)) error = EINVAL;
  if (error == 0) {
    struct mcontext mc;
    memcpy(&mc, tm + TM_MCONTEXT, sizeof mc);
    error = set_mcontext(td, &mc);
  }
  uint32_t dflags;
  memcpy(&dflags, tm + TM_DFLAGS, sizeof dflags);
  free(tm, M_TEMP);
  if (error != 0) return error;
  (void)store(tmbx + TM_LWP, static_cast<uint32_t>(td->td_tid));
  if (flags & KSE_SWITCHIN_SETTMBX) {
    set_mailbox(td, tmbx);
    // The thread now runs a user thread, in the same state thread_user_enter would give it, so it
    // may give its upcall away if it blocks before returning.
    td->td_pflags |= TDP_CAN_UNBIND;
  }
  if (traced(p)) {
    set_single_step(td, (dflags & TMDF_SSTEP) != 0);
    if (dflags & TMDF_SUSPEND) {
      mtx_lock_spin(&sched_lock);
      ku->ku_flags |= UPF_DO_UPCALL;
      mtx_unlock_spin(&sched_lock);
    }
  }
  // Keeps the system call return from writing a result over the registers that set_mcontext has
  // just loaded.
  return EJUSTRETURN;
}

}  // extern "C"
