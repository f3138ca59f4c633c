#pragma once
// interim: kernel threads without contexts of their own for unit-test
// fixtures that do not start the kernel (see kern_switch.cc).

#include "sys/cdefs.h"
#include "sys/kthread.h"
#include "sys/sched.h"
#include "sys/types.h"

struct proc;
struct thread;

__BEGIN_DECLS
// The run point: runs the threads made runnable while interrupts were
// disabled, once they are enabled (the clock interrupt calls it).
void sched_run_interim(void);
// Switches away from the running thread, which has just made itself
// unable to run. Returns 1 when the thread was switched back in, 0 when
// there is no other context: the thread's body must return to its run point.
int mi_switch_away(struct thread *td);
// The test hook for a failing thread creation (0: succeed).
extern int kthread_create_interim_error;
__END_DECLS

