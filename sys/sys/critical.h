#pragma once
// The critical section of the running thread, inline for the fast paths
// that enter one per call (the zone caches); critical_enter and
// critical_exit are these. With no kernel preemption to defer, the section
// is the thread's nesting count alone.

#include "sys/lock.h"
#include "sys/proc.h"
#include "sys/systm.h"

static inline void critical_enter_inline(void) { lock_curthread()->td_critnest++; }

static inline void critical_exit_inline(void) {
  struct thread *td = lock_curthread();
  KASSERT(td->td_critnest > 0, ("critical_exit: not in a critical section"));
  td->td_critnest--;
}

// A critical section entered and left within one function. The thread and
// its count are read once on entry and leaving writes the count back, so a
// fast path pays one load and two stores, not two read-modify-writes of one
// word where each waits for the last one's store. The compiler barriers keep
// what the section guards between the two stores.
struct critical_section {
  struct thread *td;
  int32_t outer;  // the count outside the section
};

static inline critical_section critical_enter_local(void) {
  critical_section cs{lock_curthread(), 0};
  cs.outer = cs.td->td_critnest;
  cs.td->td_critnest = cs.outer + 1;
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  return cs;
}

static inline void critical_exit_local(critical_section cs) {
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  KASSERT(cs.td->td_critnest == cs.outer + 1, ("critical_exit: sections left out of order"));
  cs.td->td_critnest = cs.outer;
}
