#pragma once
// Scheduler activations: the upcall records of a thread group and the two
// user mailboxes an M:N thread library shares with the kernel.

#include <cstddef>
#include <cstdint>

#include "sys/cdefs.h"
#include "sys/queue.h"
#include "sys/signal.h"

struct ksegrp;
struct proc;
struct thread;
struct trapframe;

// An upcall: a slot of the group in which the kernel starts the library's
// upcall function. List and count under the process lock; flags and the
// owner under the scheduler lock.
struct kse_upcall {
  struct list_entry<kse_upcall> ku_link;  // the group's list, in creation order
  struct ksegrp *ku_ksegrp;
  struct thread *ku_owner;
  int ku_flags;                           // UPF_*
  uint32_t ku_mailbox;                    // user address of the kse_mailbox
  struct __sigaltstack ku_stack;          // the upcall stack
  uint32_t ku_func;                       // the upcall function
  uint32_t ku_mflags;                     // mailbox flags read at kernel entry
  struct kse_upcall *ku_zombie;           // zombie list link
};

#define UPF_DO_UPCALL 0x1
#define UPF_EXITING 0x2

// The thread's upcall-wait flags (td_kflags).
#define TKF_RELEASE_WAIT 0x1
#define TKF_SIGNAL_WAIT 0x2
#define TKF_WAKEUP 0x4

// kse_mailbox: offsets and flags.
#define KSE_MBX_SIZE 96
#define KMF_NOUPCALL 0x01
#define KMF_NOCOMPLETED 0x02
#define KMF_DONE 0x04
#define KMF_BOUND 0x08
#define KMF_WAITSIGEVENT 0x10
#define KMF_CPUREQ 0x80000000u
#define KM_CURTHREAD 4
#define KM_COMPLETED 8
#define KM_SIGSCAUGHT 12
#define KM_FLAGS 28
#define KM_FUNC 32
#define KM_STACK 36
#define KM_TIMEOFDAY 52
#define KM_QUANTUM 60
#define KM_LWP 64
#define KM_CPU 68

// kse_thread_mailbox: offsets and flags.
#define KSE_TMBX_SIZE 832
#define TMF_NOUPCALL 0x01
#define TMDF_SSTEP 0x01
#define TMDF_SUSPEND 0x02
#define TM_CONTEXT 0
#define TM_MCONTEXT 16
#define TM_FLAGS 704
#define TM_NEXT 708
#define TM_UTICKS 716
#define TM_STICKS 720
#define TM_SYNCSIG 724
#define TM_DFLAGS 788
#define TM_LWP 792

// kse_thr_interrupt commands.
#define KSE_INTR_INTERRUPT 1
#define KSE_INTR_RESTART 2
#define KSE_INTR_SENDSIG 3
#define KSE_INTR_SIGEXIT 4
#define KSE_INTR_DBSUSPEND 5
#define KSE_INTR_EXECVE 6

// kse_switchin flags.
#define KSE_SWITCHIN_SETTMBX 0x01

// The record of the exec command.
struct kse_execve_args {
  struct __sigset sigmask;
  struct __sigset sigpend;
  uint32_t path, argv, envp, reserved;
};
static_assert(sizeof(struct kse_execve_args) == 48);

__BEGIN_DECLS
extern int virtual_cpu;

void kseinit(void);
void kse_GC(void);
void upcall_remove(struct thread *td);
void thread_statclock(int user);
void thread_continued(struct proc *p);

int kse_exit(struct thread *td, void *args);
int kse_wakeup(struct thread *td, void *args);
int kse_create(struct thread *td, void *args);
int kse_thr_interrupt(struct thread *td, void *args);
int kse_release(struct thread *td, void *args);
int kse_switchin(struct thread *td, void *args);
__END_DECLS
