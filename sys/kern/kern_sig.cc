// Signal delivery.
// interim: there are no processes to signal; the last signal sent to an
// owner, and the last synchronous signal a trap raised, are recorded so
// that their senders can be checked. Delivery comes with the process code.

#include "sys/proc.h"
#include "sys/sigio.h"
#include "sys/signal.h"
#include "sys/sysent.h"
#include "sys/errno.h"
#include "sys/pcpu.h"
#include "sys/systm.h"

pid_t pgsigio_last_pgid;
int pgsigio_last_sig;

// The last trapsignal: thread, signal and code.
struct thread *trapsignal_last_td;
int trapsignal_last_sig;
u_long trapsignal_last_code;
int trapsignal_count;

extern "C" void pgsigio(struct sigio **sigiop, int sig, int) {
  struct sigio *sigio = *sigiop;
  if (sigio == nullptr) return;
  pgsigio_last_pgid = sigio->sio_pgid;
  pgsigio_last_sig = sig;
}

extern "C" void trapsignal(struct thread *td, int sig, u_long code) {
  trapsignal_last_td = td;
  trapsignal_last_sig = sig;
  trapsignal_last_code = code;
  trapsignal_count++;
}

// A call without a handler: SIGSYS for the caller (ignored until signals
// are delivered), and ENOSYS.
extern "C" int nosys(struct thread *, void *) { return ENOSYS; }

// Whether sp lies on the current thread's alternate stack.
extern "C" int sigonstack(uint32_t sp) {
  struct thread *td = curthread;
  if ((td->td_pflags & TDP_ALTSTACK) == 0) return 0;
  return sp - td->td_sigstk.ss_sp < td->td_sigstk.ss_size;
}

// interim: processes cannot exit yet; a process that must end on a signal
// stops the machine.
extern "C" void sigexit(struct thread *td, int sig) {
  panic("sigexit: pid %d (%s) ends on signal %d", static_cast<int>(td->td_proc->p_pid), td->td_proc->p_comm, sig);
}

extern "C" void signotify(struct thread *) {}
