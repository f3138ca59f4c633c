// The run queue, making threads runnable and choosing the next one, group
// slots, critical sections and the one-processor stand-ins.

#include "sys/critical.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/smp.h"
#include "sys/systm.h"

struct runq runq;
int mp_ncpus = 1;
// The boot processor, id 0, until mp_setvariables_for_up reads its mask.
cpumask_t all_cpus = 1;

// Run queue: 64 bands of four priorities, a status bitmap of two words.
extern "C" void runq_init(struct runq *rq) {
  bzero(rq, sizeof(*rq));
  for (auto &q : rq->rq_queues) {
    q.first = nullptr;
    q.lastp = &q.first;
  }
}

extern "C" void runq_add(struct runq *rq, struct kse *ke, int flags) {
  int pri = ke->ke_thread->td_priority / RQ_PPQ;
  ke->ke_rqindex = static_cast<int8_t>(pri);
  rq->rq_status[pri >> 5] |= 1u << (pri & 31);
  struct rqhead *q = &rq->rq_queues[pri];
  if (q->lastp == nullptr) q->lastp = &q->first;  // a queue never initialised
  if (flags & SRQ_PREEMPTED) {
    ke->ke_procq_next = q->first;
    if (q->first != nullptr)
      q->first->ke_procq_prevp = &ke->ke_procq_next;
    else
      q->lastp = &ke->ke_procq_next;
    ke->ke_procq_prevp = &q->first;
    q->first = ke;
  } else {
    ke->ke_procq_next = nullptr;
    ke->ke_procq_prevp = q->lastp;
    *q->lastp = ke;
    q->lastp = &ke->ke_procq_next;
  }
}

extern "C" void runq_remove(struct runq *rq, struct kse *ke) {
  int pri = ke->ke_rqindex;
  struct rqhead *q = &rq->rq_queues[pri];
  if (ke->ke_procq_next != nullptr)
    ke->ke_procq_next->ke_procq_prevp = ke->ke_procq_prevp;
  else
    q->lastp = ke->ke_procq_prevp;
  *ke->ke_procq_prevp = ke->ke_procq_next;
  if (q->first == nullptr) rq->rq_status[pri >> 5] &= ~(1u << (pri & 31));
}

extern "C" struct kse *runq_choose(struct runq *rq) {
  for (int w = 0; w < 2; w++)
    if (rq->rq_status[w] != 0) return rq->rq_queues[w * 32 + __builtin_ctz(rq->rq_status[w])].first;
  return nullptr;
}

extern "C" int runq_check(struct runq *rq) { return (rq->rq_status[0] | rq->rq_status[1]) != 0; }

// Group queues of processes that have had threads.
namespace {
int limitcount;

struct kg_sched *kgs(struct ksegrp *kg) { return kg != nullptr ? kg->kg_sched : nullptr; }

struct thread *kgq_prev(struct ksegrp *kg, struct thread *td) {
  if (td->td_kgq_prevp == &kg->kg_runq_first) return nullptr;
  return reinterpret_cast<struct thread *>(reinterpret_cast<char *>(td->td_kgq_prevp) -
                                           offsetof(struct thread, td_kgq_next));
}
void kgq_remove(struct ksegrp *kg, struct thread *td) {
  if (td->td_kgq_next != nullptr)
    td->td_kgq_next->td_kgq_prevp = td->td_kgq_prevp;
  else
    kg->kg_runq_lastp = td->td_kgq_prevp;
  *td->td_kgq_prevp = td->td_kgq_next;
}
void kgq_insert_sorted(struct ksegrp *kg, struct thread *td) {
  if (kg->kg_runq_lastp == nullptr) kg->kg_runq_lastp = &kg->kg_runq_first;
  struct thread **pp = &kg->kg_runq_first;
  while (*pp != nullptr && (*pp)->td_priority <= td->td_priority) pp = &(*pp)->td_kgq_next;
  td->td_kgq_next = *pp;
  td->td_kgq_prevp = pp;
  if (*pp != nullptr)
    (*pp)->td_kgq_prevp = &td->td_kgq_next;
  else
    kg->kg_runq_lastp = &td->td_kgq_next;
  *pp = td;
}
bool had_threads(struct thread *td) { return td->td_proc != nullptr && (td->td_proc->p_flag & P_HADTHREADS); }
}  // namespace

extern "C" void slot_fill(struct ksegrp *kg) {
  struct kg_sched *s = kgs(kg);
  while (s->skg_avail_opennings > 0) {
    struct thread *td = s->skg_last_assigned != nullptr ? s->skg_last_assigned->td_kgq_next : kg->kg_runq_first;
    if (td == nullptr) break;
    s->skg_last_assigned = td;
    sched_add(td, SRQ_YIELDING);
  }
}

extern "C" void maybe_preempt_in_ksegrp(struct thread *td) {
  struct thread *running = lock_curthread();
  if (running->td_ksegrp != td->td_ksegrp) return;
  if (td->td_priority < running->td_priority) running->td_flags |= TDF_NEEDRESCHED;
}

extern "C" int maybe_preempt(struct thread *) { return 0; }

extern "C" void setrunqueue(struct thread *td, int flags) {
  td->td_state = TDS_RUNQ;
  struct ksegrp *kg = td->td_ksegrp;
  struct kg_sched *s = kgs(kg);
  if (!had_threads(td)) {
    if (s != nullptr && s->skg_avail_opennings != 1) {
      if (limitcount < 1) {
        limitcount++;
        printf("pid %d: corrected slot count (%d->1)\n", td->td_proc != nullptr ? td->td_proc->p_pid : 0,
               s->skg_avail_opennings);
      }
      s->skg_avail_opennings = 1;
    }
    sched_add(td, flags);
    return;
  }
  struct thread *a = s->skg_last_assigned;
  while (s->skg_avail_opennings <= 0 && a != nullptr && a->td_priority > td->td_priority) {
    sched_rem(a);
    a = kgq_prev(kg, a);
    s->skg_last_assigned = a;
  }
  kgq_insert_sorted(kg, td);
  if (s->skg_avail_opennings > 0) {
    struct thread *add;
    if (a == nullptr) {
      add = kg->kg_runq_first;
    } else if (a->td_priority > td->td_priority) {
      add = td;
    } else {
      add = a->td_kgq_next;
    }
    if (add != td || a == nullptr || a->td_priority <= td->td_priority) s->skg_last_assigned = add;
    sched_add(add, flags);
  } else if ((flags & SRQ_YIELDING) == 0) {
    maybe_preempt_in_ksegrp(td);
  }
}

extern "C" void setrunqueue_no_sched(struct thread *td) {
  if (!had_threads(td)) return;
  kgq_insert_sorted(td->td_ksegrp, td);
}

extern "C" void remrunqueue(struct thread *td) {
  td->td_state = TDS_CAN_RUN;
  struct kse *ke = td->td_kse;
  if (!had_threads(td)) {
    sched_rem(td);
    ke->ke_state = KES_THREAD;
    return;
  }
  struct ksegrp *kg = td->td_ksegrp;
  struct thread *prev = kgq_prev(kg, td);
  kgq_remove(kg, td);
  if (ke->ke_state == KES_ONRUNQ) {
    sched_rem(td);
    ke->ke_state = KES_THREAD;
    if (kgs(kg)->skg_last_assigned == td) kgs(kg)->skg_last_assigned = prev;
  }
}

extern "C" void adjustrunqueue(struct thread *td, int pri) {
  struct kse *ke = td->td_kse;
  if (!had_threads(td)) {
    td->td_priority = pri;
    if (pri / RQ_PPQ != ke->ke_rqindex) {
      sched_rem(td);
      sched_add(td, SRQ_BORING);
    }
    return;
  }
  struct ksegrp *kg = td->td_ksegrp;
  if (ke->ke_state == KES_ONRUNQ) {
    if (kgs(kg)->skg_last_assigned == td) kgs(kg)->skg_last_assigned = kgq_prev(kg, td);
    sched_rem(td);
  }
  kgq_remove(kg, td);
  td->td_state = TDS_CAN_RUN;
  td->td_priority = pri;
  setrunqueue(td, SRQ_BORING);
}

namespace {
// Takes a chosen thread of a process with threads out of its group queue.
void kgq_take(struct thread *td) {
  if (!had_threads(td)) return;
  struct ksegrp *kg = td->td_ksegrp;
  if (kgs(kg)->skg_last_assigned == td) kgs(kg)->skg_last_assigned = kgq_prev(kg, td);
  kgq_remove(kg, td);
}
}  // namespace

extern "C" struct thread *choosethread(void) {
  for (;;) {
    struct thread *td;
    if (struct kse *ke = sched_choose()) {
      td = ke->ke_thread;
      kgq_take(td);
    } else if ((td = PCPU_GET(idlethread)) == nullptr) {
      panic("choosethread: no thread can run and there is no idle thread");
    }
    td->td_flags |= TDF_DIDRUN;
    if (panicstr != nullptr && td != PCPU_GET(idlethread) &&
        (td->td_proc == nullptr || (td->td_proc->p_flag & P_SYSTEM) == 0) && (td->td_flags & TDF_INPANIC) == 0) {
      td->td_state = TDS_CAN_RUN;
      continue;
    }
    td->td_state = TDS_RUNNING;
    return td;
  }
}

// Critical sections: with no kernel preemption only the nesting is kept,
// in the current thread (in the boot thread while none is current).
extern "C" void critical_enter(void) { critical_enter_inline(); }

extern "C" void critical_exit(void) { critical_exit_inline(); }

// One processor.
extern "C" void mp_setvariables_for_up(void *) {
  mp_ncpus = 1;
  mp_maxid = PCPU_GET(cpuid);
  all_cpus = PCPU_GET(cpumask);
}
SYSINIT(cpu_mp_setvariables, SI_SUB_TUNABLES, SI_ORDER_FIRST, mp_setvariables_for_up, nullptr);

extern "C" void smp_rendezvous(void (*setup)(void *), void (*action)(void *), void (*teardown)(void *), void *arg) {
  if (setup != nullptr) setup(arg);
  if (action != nullptr) action(arg);
  if (teardown != nullptr) teardown(arg);
}
