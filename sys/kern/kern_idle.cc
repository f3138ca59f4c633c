// The idle process: its thread is the CPU's idle thread, chosen only when
// no other thread can run; it halts the CPU until an interrupt makes one
// runnable.

#include "sys/param.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/systm.h"

#include "machine/md_var.h"

namespace {
constexpr int kIdleClass = 4;
constexpr u_char kIdlePriority = 255;

void idle_proc(void *) {
  for (;;) {
    while (sched_runnable() == 0) cpu_idle();
    mtx_lock_spin(&sched_lock);
    mi_switch(SW_VOL, nullptr);
    mtx_unlock_spin(&sched_lock);
  }
}

void idle_setup(void *) {
  struct proc *p;
  int error = kthread_create(idle_proc, nullptr, &p, FORK_STOPPED | FORK_HIGHPID, 0, "idle");
  if (error != 0) panic("idle_setup: kthread_create error %d\n", error);
  struct thread *td = FIRST_THREAD_IN_PROC(p);
  PCPU_SET(idlethread, td);
  PROC_LOCK(p);
  p->p_flag |= P_NOLOAD;
  mtx_lock_spin(&sched_lock);
  td->td_state = TDS_CAN_RUN;
  td->td_flags |= TDF_IDLETD;
  sched_class(td->td_ksegrp, kIdleClass);
  sched_prio(td, kIdlePriority);
  mtx_unlock_spin(&sched_lock);
  PROC_UNLOCK(p);
}
}  // namespace
SYSINIT(idle_setup, SI_SUB_SCHED_IDLE, SI_ORDER_FIRST, idle_setup, nullptr);
