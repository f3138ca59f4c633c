// The first code of a new thread.
// interim: processes, the scheduler and the return to user mode do not
// exist yet. fork_exit leaves the spin section the switch that started the
// thread was in (the critical section of that section is the one thread
// creation would have counted) and calls the thread's function;
// fork_return has nothing to finish for the child.

#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"

#include "machine/cpufunc.h"
#include "machine/frame.h"

extern "C" void fork_exit(void (*callout)(void *, struct trapframe *), void *arg, struct trapframe *frame) {
  struct thread *td = curthread;
  if (td->td_md.md_spinlock_count > 0) {
    critical_enter();
    spinlock_exit();
  }
  callout(arg, frame);
}

extern "C" void fork_return(struct thread *, struct trapframe *) {}
