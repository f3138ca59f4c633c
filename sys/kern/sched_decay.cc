// The decay-usage scheduler for one processor: CPU use is charged to the
// thread group and decays once a second; runnable threads wait in 64
// priority bands; a better thread only asks the running one to reschedule.

#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kclock.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sleepqueue.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/turnstile.h"

#include "machine/md_var.h"

// Turns CPU use into priorities and decides which thread runs next. sched_clock adds to a group's
// kg_estcpu, schedcpu decays it, and resetpriority converts it to kg_user_pri, which
// resetpriority_thread and sched_userret carry to the threads. Threads enter the run queue through
// sched_add and leave through sched_choose or sched_rem, while sched_switch hands over the
// processor. Along the way these paths keep two tallies that must balance: sched_tdcnt, the load,
// and each group's free slots in skg_avail_opennings. Thread and group state is changed under
// sched_lock, which sched_switch expects to be held on entry.
int sched_quantum;
int sched_tdcnt;
int sched_followon, sched_pfollowons, sched_kgfollowons;
struct kse kse0;
struct kg_sched kg_sched0;
struct ksegrp ksegrp0;

namespace {
int ccpu = 1948;
int sched_preemption, ithread_preemption_skip, ithread_preemption_cnt;
char sched_name[] = "4BSD";
struct callout roundrobin_callout;

// Increments and decrements of sched_tdcnt both go through this test, so P_NOLOAD must not change
// while a thread is counted, or the load drifts. A thread with no process counts.
bool counted(struct thread *td) { return td->td_proc == nullptr || (td->td_proc->p_flag & P_NOLOAD) == 0; }
bool had_threads(struct thread *td) { return td->td_proc != nullptr && (td->td_proc->p_flag & P_HADTHREADS); }
struct kg_sched *kgs(struct thread *td) { return td->td_ksegrp != nullptr ? td->td_ksegrp->kg_sched : nullptr; }
uint32_t loadfactor(uint32_t load) { return 2 * load; }
// Scales usage by loadfac / (loadfac + FSCALE), so a busier system forgets more slowly. With a
// load average of 1, loadfac is 2 * FSCALE and 90 becomes 60; with a load of 0 the result is 0.
uint32_t decay_cpu(uint32_t loadfac, uint32_t cpu) { return (loadfac * cpu) / (loadfac + FSCALE); }

int sysctl_kern_quantum(SYSCTL_HANDLER_ARGS) {
  // The sysctl speaks microseconds while sched_quantum holds clock ticks. With tick at 1000,
  // writing 25500 stores 25 ticks and sets hogticks to 50.
  int new_val = sched_quantum * tick;
  int error = sysctl_handle_int(oidp, &new_val, 0, req);
  if (error != 0 || req->newptr == nullptr) return error;
  // Less than one tick would divide down to a quantum of zero.
  if (new_val < tick) return EINVAL;
  sched_quantum = new_val / tick;
  hogticks = 2 * sched_quantum;
  return 0;
}
}  // namespace

SYSCTL_NODE(_kern, OID_AUTO, sched, CTLFLAG_RD, 0, "Scheduler");
SYSCTL_STRING(_kern_sched, OID_AUTO, name, CTLFLAG_RD, sched_name, 0, "Scheduler name");
SYSCTL_PROC(_kern_sched, OID_AUTO, quantum, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_kern_quantum, "I",
            "Roundrobin scheduling quantum in microseconds");
SYSCTL_INT(_kern_sched, OID_AUTO, followon, CTLFLAG_RW, &sched_followon, 0, "allow threads to share a quantum");
SYSCTL_INT(_kern_sched, OID_AUTO, pfollowons, CTLFLAG_RD, &sched_pfollowons, 0,
           "number of followons done to a different ksegrp");
SYSCTL_INT(_kern_sched, OID_AUTO, kgfollowons, CTLFLAG_RD, &sched_kgfollowons, 0,
           "number of followons done in a ksegrp");
SYSCTL_INT(_kern_sched, OID_AUTO, preemption, CTLFLAG_RD, &sched_preemption, 0, "Kernel preemption enabled");
SYSCTL_INT(_kern_sched, OID_AUTO, ithread_preemption_skip, CTLFLAG_RD, &ithread_preemption_skip, 0,
           "ithread-initiated preemption skipped");
SYSCTL_INT(_kern_sched, OID_AUTO, ithread_preemption_cnt, CTLFLAG_RD, &ithread_preemption_cnt, 0,
           "ithread-initiated preemption");
SYSCTL_INT(_kern, OID_AUTO, ccpu, CTLFLAG_RD, &ccpu, 0, "");

extern "C" void maybe_resched(struct thread *td) {
  struct thread *running = lock_curthread();
  // Lower numbers are better priorities, and a tie leaves the running thread alone. Only a flag is
  // set here; the switch happens later.
  if (td->td_priority < running->td_priority) running->td_flags |= TDF_NEEDRESCHED;
}

// Queuing a thread adds it to the load and takes one of its group's slots. sched_rem reverses
// both, whereas sched_choose reverses neither, because a chosen thread keeps its charges while it
// runs and sched_switch releases them.
extern "C" void sched_add(struct thread *td, int flags) {
  struct kse *ke = td->td_kse;
  ke->ke_runq = &runq;
  if ((flags & SRQ_YIELDING) == 0) (void)maybe_preempt(td);
  if (counted(td)) sched_tdcnt++;
  if (struct kg_sched *s = kgs(td)) s->skg_avail_opennings--;
  runq_add(&runq, ke, flags);
  ke->ke_state = KES_ONRUNQ;
  maybe_resched(td);
}

extern "C" void sched_rem(struct thread *td) {
  struct kse *ke = td->td_kse;
  if (counted(td)) sched_tdcnt--;
  if (struct kg_sched *s = kgs(td)) s->skg_avail_opennings++;
  runq_remove(ke->ke_runq != nullptr ? ke->ke_runq : &runq, ke);
  ke->ke_state = KES_THREAD;
}

extern "C" struct kse *sched_choose(void) {
  struct kse *ke = runq_choose(&runq);
  if (ke != nullptr) {
    runq_remove(&runq, ke);
    ke->ke_state = KES_THREAD;
  }
  return ke;
}

extern "C" int sched_runnable(void) { return runq_check(&runq); }
extern "C" int sched_load(void) { return sched_tdcnt; }
extern "C" int sched_rr_interval(void) {
  // Supplies the default itself, so a caller that comes before sched_setup still gets a usable
  // interval.
  if (sched_quantum == 0) sched_quantum = hz / 10;
  return sched_quantum;
}
extern "C" uint32_t sched_pctcpu(struct thread *td) { return td->td_kse != nullptr ? td->td_kse->ke_pctcpu : 0; }

extern "C" void sched_priority(struct thread *td, u_char pri) {
  if (td->td_priority == pri) return;
  // A queued thread sits in a band picked by its priority, so the change must go through
  // adjustrunqueue; writing the field alone would leave it in the wrong band.
  if (td->td_state == TDS_RUNQ)
    adjustrunqueue(td, pri);
  else
    td->td_priority = pri;
}

extern "C" void sched_lend_prio(struct thread *td, u_char pri) {
  // The base priority is left untouched, so sched_unlend_prio can find its way back.
  td->td_flags |= TDF_BORROWING;
  sched_priority(td, pri);
}

extern "C" void sched_prio(struct thread *td, u_char pri) {
  td->td_base_pri = pri;
  // A better borrowed priority outlasts a change of base. A thread running at a borrowed 100 stays
  // there when its base becomes 140, but moves to 90 when its base becomes 90.
  if ((td->td_flags & TDF_BORROWING) && td->td_priority < pri) return;
  u_char old = static_cast<u_char>(td->td_priority);
  sched_priority(td, pri);
  // A thread blocked on a lock waits in a turnstile that depends on its priority, so the turnstile
  // is told the old value once the new one is in place.
  if ((td->td_inhibitors & TDI_LOCK) && old != td->td_priority) turnstile_adjust(td, old);
}

// The argument is the best priority still being lent to the thread. With a base of 180, a value of
// 120 keeps the loan going at 120, while 200 ends it and restores 180.
extern "C" void sched_unlend_prio(struct thread *td, u_char pri) {
  int base;
  // For a timeshare thread the group's kg_user_pri is used, since it may have moved on while the
  // thread's own base stood still.
  if (td->td_base_pri >= PRI_MIN_TIMESHARE && td->td_base_pri <= PRI_MAX_TIMESHARE && td->td_ksegrp != nullptr)
    base = td->td_ksegrp->kg_user_pri;
  else
    base = td->td_base_pri;
  if (pri < base) {
    sched_lend_prio(td, pri);
  } else {
    // The flag has to go first: with it still set, sched_prio would see the better borrowed
    // priority and return early.
    td->td_flags &= ~TDF_BORROWING;
    sched_prio(td, static_cast<u_char>(base));
  }
}

extern "C" void resetpriority(struct ksegrp *kg) {
  if (kg->kg_pri_class != PRI_TIMESHARE) return;
  int nice = kg->kg_proc != nullptr ? kg->kg_proc->p_nice : 0;
  // Eight units of usage cost one priority step, so with nice 0 a kg_estcpu of 80 gives PUSER + 30
  // before clamping to the timeshare range. Only the group's value changes here; threads pick it
  // up through resetpriority_thread or sched_userret.
  int pri = PUSER + 20 + static_cast<int>(kg->kg_estcpu / 8) + NICE_WEIGHT * nice;
  if (pri < PRI_MIN_TIMESHARE) pri = PRI_MIN_TIMESHARE;
  if (pri > PRI_MAX_TIMESHARE) pri = PRI_MAX_TIMESHARE;
  kg->kg_user_pri = static_cast<uint8_t>(pri);
}

extern "C" void resetpriority_thread(struct thread *td, struct ksegrp *kg) {
  // A thread now running outside the timeshare range, for instance at a kernel priority, keeps it;
  // sched_userret applies the group's value later.
  if (td->td_priority < PRI_MIN_TIMESHARE || td->td_priority > PRI_MAX_TIMESHARE) return;
  maybe_resched(td);
  sched_prio(td, kg->kg_user_pri);
}

// Makes up for decay that schedcpu_proc skipped while the group slept. Callers must ensure
// kg_slptime is above 1: from 1 the countdown would step past its zero stop and run until the
// usage was gone. A kg_slptime of 4 gives two rounds of decay, and 2 gives none.
extern "C" void updatepri(struct ksegrp *kg) {
  uint32_t loadfac = loadfactor(averunnable.ldavg[0]);
  if (kg->kg_slptime > 5 * loadfac) {
    kg->kg_estcpu = 0;
    return;
  }
  kg->kg_slptime--;
  while (kg->kg_estcpu != 0 && --kg->kg_slptime != 0) kg->kg_estcpu = decay_cpu(loadfac, kg->kg_estcpu);
}

extern "C" void sched_clock(struct thread *td) {
  if (td->td_kse != nullptr) td->td_kse->ke_cpticks++;
  struct ksegrp *kg = td->td_ksegrp;
  if (kg == nullptr) return;
  kg->kg_estcpu = kg->kg_estcpu + 1 > ESTCPULIM ? ESTCPULIM : kg->kg_estcpu + 1;
  // resetpriority divides by 8, so the priority can only change when usage reaches a multiple of
  // 8; the other ticks skip the work.
  if ((kg->kg_estcpu % 8) == 0) {
    resetpriority(kg);
    resetpriority_thread(td, kg);
  }
}

namespace {
void schedcpu_proc(struct proc *p, uint32_t loadfac, int realstathz) {
  mtx_lock_spin(&sched_lock);
  p->p_swtime++;
  for (struct ksegrp *kg = p->p_ksegrps; kg != nullptr; kg = kg->kg_next) {
    // A group counts as awake if at least one of its threads is queued, is running, or has run
    // since the last pass, which TDF_DIDRUN records. A running thread keeps the flag, so it still
    // counts on the next pass even if it has gone to sleep by then.
    bool awake = false;
    for (struct thread *td = kg->kg_threads; td != nullptr; td = td->td_kgnext) {
      struct kse *ke = td->td_kse;
      if (ke == nullptr) continue;
      if (ke->ke_state == KES_ONRUNQ) {
        awake = true;
        td->td_flags &= ~TDF_DIDRUN;
      } else if (td->td_state == TDS_RUNNING) {
        awake = true;
      } else if (td->td_flags & TDF_DIDRUN) {
        awake = true;
        td->td_flags &= ~TDF_DIDRUN;
      }
      // The old figure is aged by ccpu / 2^FSHIFT before the latest ticks are added as a
      // percentage of a second. With realstathz at 128, 64 ticks add 50.
      ke->ke_pctcpu = (ke->ke_pctcpu * static_cast<uint32_t>(ccpu)) >> FSHIFT;
      if (ke->ke_cpticks != 0) {
        if (realstathz == 100)
          ke->ke_pctcpu += static_cast<uint32_t>(ke->ke_cpticks);
        else
          ke->ke_pctcpu += 100u * static_cast<uint32_t>(ke->ke_cpticks) / static_cast<uint32_t>(realstathz);
        ke->ke_cpticks = 0;
      }
    }
    if (awake) {
      if (kg->kg_slptime > 1) updatepri(kg);
      kg->kg_slptime = 0;
    } else {
      kg->kg_slptime++;
    }
    // Groups asleep for more than one pass are left alone; updatepri catches up on their decay
    // when they wake.
    if (kg->kg_slptime > 1) continue;
    kg->kg_estcpu = decay_cpu(loadfac, kg->kg_estcpu);
    resetpriority(kg);
    for (struct thread *td = kg->kg_threads; td != nullptr; td = td->td_kgnext) resetpriority_thread(td, kg);
  }
  mtx_unlock_spin(&sched_lock);
}

void schedcpu_thread(void) {
  int nowake;
  for (;;) {
    schedcpu();
    // Nothing else gets the address of this local, so the sleep ends by timeout after hz ticks,
    // making one pass about every second.
    tsleep(&nowake, lock_curthread()->td_priority, "-", hz);
  }
}

const struct kproc_record sched_kp = {"schedcpu", schedcpu_thread, nullptr};
}  // namespace
SYSINIT(schedcpu, SI_SUB_RUN_SCHEDULER, SI_ORDER_FIRST, kproc_start, &sched_kp);

extern "C" void schedcpu(void) {
  uint32_t loadfac = loadfactor(averunnable.ldavg[0]);
  // Usage ticks come from the statistics clock if there is one, otherwise from the hz clock, and
  // the percentage must be worked out against the same rate.
  int realstathz = stathz != 0 ? stathz : hz;
  sx_slock(&allproc_lock);
  for (struct proc *p = proclist::of(allproc).first(); p != nullptr; p = proclist::next(p)) {
    if (p->p_state == PRS_NEW) continue;  // fork has not finished its thread and group records
    // sched_lock is taken and dropped inside for each process, so it is not held across the whole
    // list; allproc_lock keeps the list stable meanwhile.
    schedcpu_proc(p, loadfac, realstathz);
  }
  sx_sunlock(&allproc_lock);
}

extern "C" void sched_sleep(struct thread *td) {
  if (td->td_ksegrp != nullptr) td->td_ksegrp->kg_slptime = 0;
}

extern "C" void sched_wakeup(struct thread *td) {
  struct ksegrp *kg = td->td_ksegrp;
  if (kg != nullptr) {
    // The missed decay must be applied before the priority is computed, or the group would come
    // back with a priority based on stale usage.
    if (kg->kg_slptime > 1) {
      updatepri(kg);
      resetpriority(kg);
    }
    kg->kg_slptime = 0;
  }
  setrunqueue(td, SRQ_BORING);
}

extern "C" void sched_switch(struct thread *td, struct thread *newtd, int flags) {
  if (counted(td)) sched_tdcnt--;
  // With follow-ons enabled, a threaded process that gives up the processor voluntarily passes the
  // rest of its quantum to a queued thread of its own, trying the same group first and then the
  // process's other groups.
  if (sched_followon && had_threads(td) && (flags & SW_VOL) && newtd == nullptr) {
    struct ksegrp *kg = td->td_ksegrp;
    if (kg != nullptr && kg->kg_runq_first != nullptr) {
      newtd = kg->kg_runq_first;
      remrunqueue(newtd);
      sched_kgfollowons++;
    } else {
      for (struct ksegrp *g = td->td_proc->p_ksegrps; g != nullptr; g = g->kg_next) {
        if (g->kg_runq_first != nullptr) {
          newtd = g->kg_runq_first;
          sched_pfollowons++;
          remrunqueue(newtd);
          break;
        }
      }
    }
  }
  // A pending reschedule request moves to the successor before it is cleared from the old thread;
  // otherwise it would be lost.
  if (newtd != nullptr) newtd->td_flags |= (td->td_flags & TDF_NEEDRESCHED);
  td->td_lastcpu = td->td_oncpu;
  td->td_flags &= ~TDF_NEEDRESCHED;
  td->td_owepreempt = 0;
  td->td_oncpu = NOCPU;
  // The idle thread is only marked runnable and not put back on the run queue.
  if (td == PCPU_GET(idlethread)) {
    td->td_state = TDS_CAN_RUN;
  } else {
    if (struct kg_sched *s = kgs(td)) s->skg_avail_opennings++;
    // Still being TDS_RUNNING means the thread neither blocked nor exited, so it goes back on the
    // queue. SRQ_YIELDING keeps sched_add from considering preemption in the middle of a switch.
    if (td->td_state == TDS_RUNNING) {
      setrunqueue(td, (flags & SW_PREEMPT) ? SRQ_OURSELF | SRQ_YIELDING | SRQ_PREEMPTED
                                           : SRQ_OURSELF | SRQ_YIELDING);
    } else if (had_threads(td) && td->td_ksegrp != nullptr &&
               (newtd == nullptr || newtd->td_ksegrp != td->td_ksegrp)) {
      // The thread has stopped, so its freed slot is offered to another in the group, unless the
      // successor belongs to that group and takes the slot below.
      slot_fill(td->td_ksegrp);
    }
  }
  if (newtd != nullptr) {
    // A successor named by the caller or found as a follow-on is charged here. One from
    // choosethread was already charged by sched_add and must not be charged twice.
    if (struct kg_sched *s = kgs(newtd)) s->skg_avail_opennings--;
    newtd->td_flags |= TDF_DIDRUN;
    newtd->td_state = TDS_RUNNING;
    if (counted(newtd)) sched_tdcnt++;
  } else {
    newtd = choosethread();
  }
  // Each thread keeps its own depth of the scheduler lock across the
  // switch; a new thread starts with one hold (fork_exit).
  uint32_t recursed = sched_lock.mtx_recurse;
  if (newtd != td) cpu_switch(td, newtd);
  // Execution resumes here when some other thread switches back to td, so the lock still has to be
  // marked as td's, with the depth saved on td's stack. If td was chosen again no switch happens,
  // but td_oncpu must still be restored from NOCPU.
  sched_lock.mtx_lock = reinterpret_cast<uintptr_t>(td);
  sched_lock.mtx_recurse = recursed;
  td->td_oncpu = static_cast<int>(PCPU_GET(cpuid));
}

extern "C" void sched_userret(struct thread *td) {
  struct ksegrp *kg = td->td_ksegrp;
  // This comparison precedes the lock, so a thread already at its user priority returns without
  // taking sched_lock.
  if (kg == nullptr || td->td_priority == kg->kg_user_pri) return;
  mtx_lock_spin(&sched_lock);
  td->td_priority = kg->kg_user_pri;
  td->td_base_pri = kg->kg_user_pri;
  mtx_unlock_spin(&sched_lock);
}

extern "C" void sched_nice(struct proc *p, int nice) {
  p->p_nice = nice;
  for (struct ksegrp *kg = p->p_ksegrps; kg != nullptr; kg = kg->kg_next) {
    // Recomputing at once makes the new nice value count without waiting for the next schedcpu
    // pass.
    resetpriority(kg);
    for (struct thread *td = kg->kg_threads; td != nullptr; td = td->td_kgnext) resetpriority_thread(td, kg);
  }
}

// Outside PRI_TIMESHARE, resetpriority returns early, so kg_user_pri stays at its last value.
extern "C" void sched_class(struct ksegrp *kg, int cls) { kg->kg_pri_class = static_cast<uint8_t>(cls); }

extern "C" void sched_fork_ksegrp(struct thread *td, struct ksegrp *child) {
  // The child starts with the parent's usage, so forking does not shed accumulated CPU charges.
  child->kg_estcpu = td->td_ksegrp != nullptr ? td->td_ksegrp->kg_estcpu : 0;
}
extern "C" void sched_fork_thread(struct thread *, struct thread *child) { sched_newthread(child); }
extern "C" void sched_fork(struct thread *td, struct thread *child) {
  if (child->td_ksegrp != nullptr) sched_fork_ksegrp(td, child->td_ksegrp);
  sched_fork_thread(td, child);
}

extern "C" void sched_exit_ksegrp(struct ksegrp *kg, struct thread *child) {
  // The child's usage is folded back into the given group, capped at ESTCPULIM like the charges in
  // sched_clock.
  uint32_t c = kg->kg_estcpu + (child->td_ksegrp != nullptr ? child->td_ksegrp->kg_estcpu : 0);
  kg->kg_estcpu = c > ESTCPULIM ? ESTCPULIM : c;
}
extern "C" void sched_exit_thread(struct thread *, struct thread *child) {
  if (counted(child)) sched_tdcnt--;
}
extern "C" void sched_exit(struct proc *p, struct thread *child) {
  if (p->p_ksegrps != nullptr) sched_exit_ksegrp(p->p_ksegrps, child);
  sched_exit_thread(p->p_threads, child);
}

extern "C" void sched_init_concurrency(struct ksegrp *kg) {
  kg->kg_sched->skg_concurrency = 1;
  kg->kg_sched->skg_avail_opennings = 1;
}
extern "C" void sched_newproc(struct proc *, struct ksegrp *kg, struct thread *td) {
  sched_init_concurrency(kg);
  (void)td;
}
extern "C" void sched_newthread(struct thread *td) {
  // The kse lies directly behind the thread in the same allocation, so the caller must have
  // reserved sched_sizeof_thread() bytes. Clearing it starts the CPU figures at zero.
  struct kse *ke = reinterpret_cast<struct kse *>(td + 1);
  bzero(ke, sizeof(*ke));
  td->td_kse = ke;
  ke->ke_thread = td;
  ke->ke_state = KES_THREAD;
}
extern "C" void sched_set_concurrency(struct ksegrp *kg, int n) {
  // Shifting by the difference preserves slots in use: going from 2 to 4 with none free leaves 2
  // free.
  kg->kg_sched->skg_avail_opennings += n - kg->kg_sched->skg_concurrency;
  kg->kg_sched->skg_concurrency = n;
}
extern "C" void sched_thread_exit(struct thread *td) {
  if (struct kg_sched *s = kgs(td)) {
    s->skg_avail_opennings++;
    slot_fill(td->td_ksegrp);
  }
}

// The processor argument is ignored, and binding only sets a flag that sched_switch does not
// consult.
extern "C" void sched_bind(struct thread *td, int) { td->td_flags |= TDF_BOUND; }
extern "C" void sched_unbind(struct thread *td) { td->td_flags &= ~TDF_BOUND; }
extern "C" int sched_is_bound(struct thread *td) { return (td->td_flags & TDF_BOUND) != 0; }

extern "C" int sched_sizeof_ksegrp(void) { return sizeof(struct ksegrp) + sizeof(struct kg_sched); }
extern "C" int sched_sizeof_proc(void) { return sizeof(struct proc); }
extern "C" int sched_sizeof_thread(void) { return sizeof(struct thread) + sizeof(struct kse); }

extern "C" void schedinit(void) {
  ksegrp0.kg_sched = &kg_sched0;
  thread0.td_kse = &kse0;
  kse0.ke_thread = &thread0;
  kse0.ke_state = KES_THREAD;
  kg_sched0.skg_concurrency = 1;
  // Zero, unlike the 1 in sched_init_concurrency, because thread0 is already running and holds the
  // only slot.
  kg_sched0.skg_avail_opennings = 0;
}

// Does nothing but rearm itself, reading sched_quantum each time, so a new quantum takes effect
// from the next arming.
extern "C" void roundrobin(void *) { callout_reset(&roundrobin_callout, sched_quantum, roundrobin, nullptr); }

extern "C" void sched_setup(void *) {
  runq_init(&runq);
  // The quantum must be set before roundrobin arms the callout with it. With hz at 1000 it becomes
  // 100 ticks, and hogticks 200.
  if (sched_quantum == 0) sched_quantum = hz / 10;
  hogticks = 2 * sched_quantum;
  callout_init(&roundrobin_callout, 1);
  roundrobin(nullptr);
  // Counts the thread that is already running, which did not come through sched_add.
  sched_tdcnt++;
}
SYSINIT(sched_setup, SI_SUB_RUN_QUEUE, SI_ORDER_FIRST, sched_setup, nullptr);
