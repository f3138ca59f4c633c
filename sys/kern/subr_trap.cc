// The return to user mode.
// interim: there is no scheduler and no signal delivery yet, so nothing is
// ever pending on the way out: no reschedule, no signal, no profiling tick.

#include "sys/proc.h"

extern "C" void userret(struct thread *, struct trapframe *, u_int) {}

extern "C" void cred_update_thread(struct thread *td) { td->td_ucred = td->td_proc->p_ucred; }
