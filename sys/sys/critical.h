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
