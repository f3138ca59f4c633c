// The run queue and the switch.
// interim: there is one context and no run queue. A kernel thread is a
// record with its start function; a thread put on the run queue runs its
// function at once, in the caller's context, unless it is running already
// (then it sees the new work before it switches away). A thread that
// switches away returns from its function to that run point. Threads that
// sleep other than by switching away (the task-queue thread) wait for the
// scheduler: they are created but never run. The scheduler and the
// kernel-thread code replace this file.

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched_interim.h"
#include "sys/stdarg.h"
#include "sys/systm.h"

#include "machine/cpufunc.h"
#include "machine/cpuregs.h"

MALLOC_DEFINE(M_KTHREAD_INTERIM, "kthread", "kernel threads");

int kthread_create_interim_error;

namespace {
struct kthread_rec {
  struct proc p;
  struct thread td;
  void (*func)(void *);
  void *arg;
  char name[20];
};

kthread_rec *rec_of(struct thread *td) {
  return reinterpret_cast<kthread_rec *>(reinterpret_cast<char *>(td) - offsetof(kthread_rec, td));
}
pid_t next_pid = 100;
}  // namespace

extern "C" int kthread_create(void (*func)(void *), void *arg, struct proc **newpp, int flags, int, const char *fmt,
                              ...) {
  if (kthread_create_interim_error != 0) return kthread_create_interim_error;
  auto *r = static_cast<kthread_rec *>(malloc(sizeof(kthread_rec), M_KTHREAD_INTERIM, M_WAITOK | M_ZERO));
  r->func = func;
  r->arg = arg;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(r->name, sizeof(r->name), fmt, ap);
  va_end(ap);
  mtx_init(&r->p.p_mtx, "process lock", nullptr, MTX_DEF);
  r->p.p_pid = next_pid++;
  r->td.td_proc = &r->p;
  r->td.td_state = (flags & RFSTOPPED) ? TDS_INHIBITED : TDS_CAN_RUN;
  if (newpp != nullptr) *newpp = &r->p;
  return 0;
}

extern "C" void kthread_exit(int) {}

extern "C" struct thread *kthread_first_thread(struct proc *p) {
  return &reinterpret_cast<kthread_rec *>(reinterpret_cast<char *>(p) - offsetof(kthread_rec, p))->td;
}

namespace {
// Threads made runnable while interrupts were disabled (under a spin
// mutex): they run at the next run point.
struct thread *runq_first;
struct thread **runq_lastp = &runq_first;

void run_now(struct thread *td) {
  kthread_rec *r = rec_of(td);
  td->td_state = TDS_RUNNING;
  r->func(r->arg);
  // The body returned: it either waits again (inhibited) or ended.
  if (td->td_state == TDS_RUNNING) td->td_state = TDS_INACTIVE;
}
}  // namespace

extern "C" void setrunqueue(struct thread *td, int) {
  if (td->td_state == TDS_RUNNING || td->td_state == TDS_RUNQ) return;
  if ((read_eflags() & PSL_I) == 0) {
    td->td_state = TDS_RUNQ;
    td->td_runq_next = nullptr;
    *runq_lastp = td;
    runq_lastp = &td->td_runq_next;
    return;
  }
  run_now(td);
  sched_run_interim();
}

extern "C" void sched_run_interim(void) {
  if ((read_eflags() & PSL_I) == 0) return;
  while (runq_first != nullptr) {
    struct thread *td = runq_first;
    runq_first = td->td_runq_next;
    if (runq_first == nullptr) runq_lastp = &runq_first;
    run_now(td);
  }
}

extern "C" int mi_switch_away(struct thread *) { return 0; }

// The scheduler lock exists before anything that may take it.
extern "C" void sched_lock_interim_init(void) {
  if (!mtx_initialized(&sched_lock)) mtx_init(&sched_lock, "sched lock", nullptr, MTX_SPIN | MTX_RECURSE);
}
namespace {
void sched_lock_boot(void *) { sched_lock_interim_init(); }
}  // namespace
SYSINIT(sched_lock, SI_SUB_TUNABLES, SI_ORDER_FIRST, sched_lock_boot, nullptr);

extern "C" void sched_prio(struct thread *td, int prio) { td->td_priority = prio; }

extern "C" void sched_clock(struct thread *) {}

// Critical sections.
// interim: nothing preempts yet; a critical section only counts its
// nesting, in the current thread once there is one (before that, in a
// counter of the boot context).
namespace {
int32_t boot_critnest;
int32_t *nesting() {
  struct thread *td = curthread;
  return td != nullptr ? &td->td_critnest : &boot_critnest;
}
}  // namespace

extern "C" void critical_enter(void) { (*nesting())++; }

extern "C" void critical_exit(void) {
  int32_t *n = nesting();
  KASSERT(*n > 0, ("critical_exit: not in a critical section"));
  (*n)--;
}
