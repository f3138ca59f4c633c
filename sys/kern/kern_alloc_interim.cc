// Services the allocator needs from code that is not written yet. Every
// definition here is weak, so the real one overrides it when it lands.

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/smp.h"
#include "sys/systm.h"

// interim: the scheduler keeps the nesting count in the thread; with one
// context and no preemption a counter is all a critical section is.
static int critical_nest;
extern "C" __weak void critical_enter(void) { critical_nest++; }
extern "C" __weak void critical_exit(void) {
  KASSERT(critical_nest > 0, ("critical_exit: not in a critical section"));
  critical_nest--;
}

// interim: the mbuf code owns the cluster limit; 0 until its record sets it.
extern "C" {
__weak int nmbclusters;
}

// interim: one processor, id 0.
__weak cpumask_t all_cpus = 1;
