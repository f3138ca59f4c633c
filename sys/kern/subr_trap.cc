// The return to user mode: deferred platform work, stops, profiling and the
// user priority in userret; pending process events turned into signals,
// rescheduling and signal delivery in ast.

#include "sys/gmon.h"
#include "sys/kclock.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "geom/geom_idle.h"
#include "platform/qrv_mastership.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/sched.h"
#include "sys/signal.h"
#include "sys/systm.h"
#include "sys/vmmeter.h"

#include "machine/frame.h"
#include "machine/pcb.h"

// Handles the last steps before a thread goes back to user mode. ast takes a snapshot of the
// pending flags and clears them, acts on each from that snapshot, and ends in userret, which does
// the work common to returns. Signals for the process are posted first and delivered near the end
// of ast, after any reschedule.
__BEGIN_DECLS
// The FPU trap code (machine layer).
int npxtrap(void);
__END_DECLS

extern "C" void userret(struct thread *td, struct trapframe *frame, u_int oticks) {
  struct proc *p = td->td_proc;
  mtx_lock(&Giant);
  if (qrv_timo_master_refresh) mastership_refresh_work(nullptr);
  // The reason is the one the relinquish timer or request recorded with the flag.
  if (qrv_timo_master_relinquish) mastership_relinquish_work(qrv_timo_master_relinquish_reason);
  mtx_unlock(&Giant);
  if (qrv_reboot_on_disk_failure == 1) {
    boot(RB_NOSYNC);
    qrv_reboot_on_disk_failure = 0;
  } else if (qrv_reboot_on_disk_failure == 2) {
    boot(RB_NOSYNC | RB_HALT);
    qrv_reboot_on_disk_failure = 0;
  }
  if (td->td_pflags & TDP_GEOM) g_waitidle();
  // Tested without the lock, so a process that is not stopped skips the locking.
  if (p != nullptr && (p->p_flag & P_STOPPED)) {
    PROC_LOCK(p);
    thread_suspend_check(0);
    PROC_UNLOCK(p);
  }
  if (p != nullptr && (p->p_flag & P_SA)) thread_userret(td, frame);
  if (cpu_hog_checking_enable)
    check_kernel_exec_time();
  else if (PCPU_GET(exec_start).sec != 0)
    PCPU_PTR(exec_start)->sec = 0, PCPU_PTR(exec_start)->usec = 0;
  // Charges the system ticks since entry, scaled by psratio: 40 at entry, 43 now and a ratio of 8
  // give 24.
  if (p != nullptr && (p->p_flag & P_PROFIL))
    addupc_task(td, static_cast<uint32_t>(frame->tf_eip), static_cast<u_int>((td->td_sticks - oticks) * psratio));
  sched_userret(td);
}

extern "C" void ast(struct trapframe *framep) {
  struct thread *td = curthread;
  struct proc *p = td->td_proc;
  struct ksegrp *kg = td->td_ksegrp;
  td->td_frame = framep;
  u_int sticks = static_cast<u_int>(td->td_sticks);
  if ((p->p_flag & P_SA) && td->td_mailbox == nullptr) thread_user_enter(td);

  mtx_lock_spin(&sched_lock);
  // Flags are copied and cleared under one hold of sched_lock. An event posted later sets its flag
  // again and is left for the next ast instead of being lost.
  int flags = td->td_flags;
  int sflag = p->p_sflag;
  p->p_sflag &= ~(PS_XCPU | PS_ALRMPEND | PS_PROFPEND | PS_MACPEND);
  td->td_flags &= ~(TDF_ASTPENDING | TDF_INTERRUPT | TDF_NEEDRESCHED | TDF_NEEDSIGCHK);
  cnt.v_soft++;
  mtx_unlock_spin(&sched_lock);

  if (td->td_ucred != p->p_ucred) cred_update_thread(td);
  if ((td->td_pflags & TDP_OWEUPC) && (p->p_flag & P_PROFIL)) {
    addupc_task(td, td->td_profil_addr, static_cast<u_int>(td->td_profil_ticks));
    td->td_profil_ticks = 0;
    td->td_pflags &= ~TDP_OWEUPC;
  }
  if (sflag & PS_MACPEND) {
    PROC_LOCK(p);
    psignal(p, SIGKILL);
    PROC_UNLOCK(p);
  }
  if (sflag & PS_ALRMPEND) {
    PROC_LOCK(p);
    psignal(p, SIGVTALRM);
    PROC_UNLOCK(p);
  }
  struct pcb *pcb = PCPU_GET(curpcb);
  if (pcb != nullptr && (pcb->pcb_flags & PCB_NPXTRAP)) {
    pcb->pcb_flags &= ~PCB_NPXTRAP;
    int code = npxtrap();
    // A code of -1 means there is nothing to report.
    if (code != -1) trapsignal(td, SIGFPE, static_cast<u_long>(code));
  }
  if (sflag & PS_PROFPEND) {
    PROC_LOCK(p);
    psignal(p, SIGPROF);
    PROC_UNLOCK(p);
  }
  if (sflag & PS_XCPU) {
    PROC_LOCK(p);
    struct rlimit_pair rlim;
    lim_rlimit(p, 0, &rlim);
    mtx_lock_spin(&sched_lock);
    // At the hard limit the process is killed. Below it, the soft mark moves up by 5 and SIGXCPU
    // is sent: a mark of 30 with a maximum of 60 becomes 35, so the signal can repeat. sched_lock
    // is dropped before either signal.
    if (p->p_runtime.sec >= rlim.rlim_max) {
      mtx_unlock_spin(&sched_lock);
      killproc(p, "exceeded maximum CPU limit");
    } else {
      if (p->p_cpulimit < rlim.rlim_max) p->p_cpulimit += 5;
      mtx_unlock_spin(&sched_lock);
      psignal(p, SIGXCPU);
    }
    PROC_UNLOCK(p);
  }
  if (flags & TDF_NEEDRESCHED) {
    // Decided once, so the records before and after the switch are written as a pair or not at
    // all.
    bool trace = (p->p_traceflag & KTRFAC_CSW) && (td->td_pflags & TDP_INKTRACE) == 0;
    if (trace) ktrcsw(1, 1);
    mtx_lock_spin(&sched_lock);
    // The thread gives up any kernel priority before switching, so it competes at its user
    // priority.
    if (kg != nullptr) sched_prio(td, kg->kg_user_pri);
    mi_switch(SW_INVOL, nullptr);
    mtx_unlock_spin(&sched_lock);
    if (trace) ktrcsw(0, 1);
  }
  if (flags & TDF_NEEDSIGCHK) {
    PROC_LOCK(p);
    struct sigacts *ps = p->p_sigacts;
    // Both the process lock and the signal mutex are held while the loop below delivers signals,
    // until cursig finds none.
    if (ps != nullptr) mtx_lock(&ps->ps_mtx);
    while (int sig = cursig(td)) postsig(sig);
    if (ps != nullptr) mtx_unlock(&ps->ps_mtx);
    PROC_UNLOCK(p);
  }
  userret(td, framep, sticks);
}

// The thread takes a reference of its own to the process's credential and
// drops the one it held: a credential the set-id calls replaced goes with
// the last thread that used it.
extern "C" void cred_update_thread(struct thread *td) {
  struct proc *p = td->td_proc;
  struct ucred *old = td->td_ucred;
  // The lock keeps p_ucred from being replaced and freed between reading the pointer and taking
  // the reference.
  PROC_LOCK(p);
  td->td_ucred = crhold(p->p_ucred);
  PROC_UNLOCK(p);
  if (old != nullptr) crfree(old);
}
