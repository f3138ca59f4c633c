// Services of the process, thread, storage and FPU code that sleep,
// switching and the return to user mode call.
// interim: those subsystems are not written yet. Signals pending for a
// process are a set in the process record; there is no stopping, tracing,
// scheduler activation, swapper or CPU-hog monitor. Every definition is
// weak, so the real one overrides it when it lands.

#include "geom/geom_idle.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/signal.h"
#include "sys/systm.h"

extern "C" {
__weak int cpu_hog_checking_enable;
__weak int postsig_interim_last;
__weak int ktrcsw_interim_count;

__weak int cursig(struct thread *td) {
  struct proc *p = td->td_proc;
  for (int sig = 1; sig <= 128; sig++)
    if (SIGISMEMBER(p->p_siglist, sig) && !SIGISMEMBER(td->td_sigmask, sig)) return sig;
  return 0;
}

__weak void postsig(int sig) {
  struct proc *p = lock_curthread()->td_proc;
  p->p_siglist.__bits[(sig - 1) >> 5] &= ~(1u << ((sig - 1) & 31));
  postsig_interim_last = sig;
}

__weak struct thread *thread_switchout(struct thread *, int, struct thread *next) { return next; }
__weak void thread_userret(struct thread *, struct trapframe *) {}
__weak void thread_user_enter(struct thread *) {}

__weak void killproc(struct proc *p, const char *why) {
  kern_log(3, "pid %d (%s), uid %d, was killed: %s\n", p->p_pid, p->p_comm,
           p->p_ucred != nullptr ? static_cast<int>(p->p_ucred->cr_uid) : 0, why);
  psignal(p, SIGKILL);
}

__weak void lim_rlimit(struct proc *p, int, struct rlimit_pair *out) { *out = p->p_cpurlimit; }
__weak void ktrcsw(int, int) { ktrcsw_interim_count++; }
__weak void check_kernel_exec_time(void) {}
__weak void update_exec_start_time(void) {}
__weak void g_waitidle(void) {}
__weak int npxtrap(void) { return -1; }
// interim: the CPU-hog monitor's entry reasons, tracing, stop events and
// debugger stops come with the process code; until then nothing records
// them.
__weak void update_exec_reason(struct thread *, uint8_t, uint32_t) {}
__weak void ktrsyscall(int, int, const int32_t[]) {}
__weak void ktrsysret(int, int, int32_t) {}
__weak void stopevent(struct proc *, u_int, u_int) {}
__weak void ptracestop(struct thread *, int) {}

}
