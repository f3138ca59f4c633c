// Critical sections.
// interim: the scheduler does not exist yet and nothing preempts; a
// critical section only counts its nesting, in the current thread once
// there is one (before that, in a counter of the boot context).

#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"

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
