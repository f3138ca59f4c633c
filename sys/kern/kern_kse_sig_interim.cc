// What signal delivery needs of the upcall code.
// interim: upcalls are not built, so no thread is an upcall thread and
// delivery never reaches these; the upcall code's own definitions replace
// them.

#include "sys/cdefs.h"
#include "sys/errno.h"
#include "sys/proc.h"
#include "sys/signalvar.h"

extern "C" {
__weak void thread_signal_add(struct thread *, int) {}
__weak void thread_upcall_wanted(struct thread *) {}
__weak int thread_copy_sync_siginfo(struct thread *, const struct __siginfo *) { return EFAULT; }
// A debugger's continue tells the upcall code nothing while there are no upcalls.
__weak void thread_continued(struct proc *) {}
}
