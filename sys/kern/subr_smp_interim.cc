// The count of active processors and thread binding, from the scheduler.
// Weak, so the scheduler's definitions override these when they land.

#include "sys/proc.h"
#include "sys/smp.h"

// interim: the scheduler's start-up record does not set the count yet; one
// processor is all this kernel runs on.
extern "C" {
__weak int mp_ncpus = 1;
}

// interim: the scheduler does not bind threads yet; binding only marks the
// thread, which has no further effect on one processor.
constexpr int kThreadBound = 0x4000000;
extern "C" __weak void sched_bind(struct thread *td, int) { td->td_flags |= kThreadBound; }
extern "C" __weak void sched_unbind(struct thread *td) { td->td_flags &= ~kThreadBound; }
