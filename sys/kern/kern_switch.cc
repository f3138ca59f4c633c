// Critical sections.
// interim: the scheduler does not exist yet and nothing preempts; a
// critical section only counts its nesting in the current thread.

#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"

extern "C" void critical_enter(void) { curthread->td_critnest++; }

extern "C" void critical_exit(void) {
  KASSERT(curthread->td_critnest > 0, ("critical_exit: not in a critical section"));
  curthread->td_critnest--;
}
