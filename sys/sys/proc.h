#pragma once
// Processes, threads, sessions and credentials.
// interim: only the fields that the code so far reads (the machine layer,
// the lock code, the terminal output and the system-call handlers built so
// far); the process code replaces these records with the full ones.

#include "sys/callout.h"
#include "sys/cdefs.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/time.h"
#include "sys/types.h"
#include "sys/signal.h"
#include "vm/vm_map.h"
#include "machine/pmap.h"
#include "machine/proc.h"

struct tty;
struct vnode;

struct ucred {
  uid_t cr_uid;  // effective user ID
};

struct session {
  int s_count;            // references
  struct mtx s_mtx;
  struct vnode *s_ttyvp;  // the controlling terminal's vnode
  struct tty *s_ttyp;     // the controlling terminal
};

struct pcb;
struct trapframe;
struct sysentvec;

// interim: the address-space record of the virtual-memory code; only its
// map and physical map are read here.
struct vmspace {
  struct vm_map vm_map;
  struct pmap vm_pmap;
};

// Signal actions: the sets of signals by how their frames are built.
struct sigacts {
  struct mtx ps_mtx;
  struct __sigset ps_sigonstack;  // delivered on the alternate stack
  struct __sigset ps_siginfo;     // handlers taking signal information
  struct __sigset ps_halvern4;    // 4.x-compatible frames
  struct __sigset ps_osigset;     // old frames
};

struct proc {
  struct mtx p_mtx;
  int p_flag;
  pid_t p_pid;
  struct session *p_session;  // the session of the process group
  char p_comm[20];            // command name
  struct {
    uint32_t pr_base;         // user address of the profiling buffer
    uint32_t pr_size;         // its size in bytes
    uint32_t pr_off;          // lowest profiled program counter
    uint32_t pr_scale;        // 16.16 factor from text offset to buffer offset
  } p_prof;                   // profil(2) parameters
  struct ucred *p_ucred;
  uint8_t p_lock;              // hold count: keeps the process resident
  int32_t p_rtflags;           // real-time layer flags
  struct sigacts *p_sigacts;
  int32_t p_sigframes;         // signal frames delivered and not yet returned from
  struct vmspace *p_vmspace;
  struct sysentvec *p_sysent;  // system-call vector
  uint8_t p_pfsflags;          // debugger flags
  struct mdproc p_md;
  // Clock accounting and interval timers.
  int p_sflag;                     // PS_* flags, under the scheduler lock
  int p_nice;
  struct kitimerval p_realtimer;    // value: absolute uptime of the next expiry
  struct callout p_itcallout;      // fires the real timer
  struct kitimerval p_timer[3];     // virtual and profiling: remaining values
  uint64_t p_uticks, p_sticks, p_iticks;
  int p_profthreads;               // threads inside profiling updates
};

struct thread {
  struct ucred *td_ucred;
  int32_t td_retval[2];  // system-call results
  struct proc *td_proc;
  int td_pflags;         // private flags, touched only by the thread itself
  int32_t td_tid;        // thread id
  uint32_t td_profil_addr;  // owed profiling charge: address and ticks
  int td_profil_ticks;
  int td_flags;          // TDF_* flags, under the scheduler lock
  int td_priority;
  int td_intr_nesting_level;
  uint64_t td_sticks;    // statistics ticks in the kernel
  int td_state;          // TDS_*
  int td_inhibitors;     // TDI_* reasons it cannot run
  struct thread *td_runq_next;
  int32_t td_critnest;         // critical-section nesting
  vm_offset_t td_kstack;     // kernel stack
  int td_kstack_pages;       // ... and its size in pages
  struct pcb *td_pcb;
  struct trapframe *td_frame;
  struct __sigset td_sigmask;     // signals blocked
  struct __sigaltstack td_sigstk; // alternate signal stack
  struct mdthread td_md;
};

#define TDP_ALTSTACK 0x00000020     // an alternate signal stack is configured

#define TDS_INACTIVE 0
#define TDS_INHIBITED 1
#define TDS_CAN_RUN 2
#define TDS_RUNQ 3
#define TDS_RUNNING 4
#define TDI_IWAIT 0x0010  // an interrupt thread waiting for an interrupt

#define TDP_DEADLKTREAT 0x00000040  // lock-order exceptions during user copies

#define TDP_ITHREAD 0x00000400      // an interrupt thread
#define TDF_ASTPENDING 0x00000800   // work before the return to user mode

#define P_CONTROLT 0x00002  // has a controlling terminal
#define P_SYSTEM 0x00200    // a kernel process
#define P_NOLOAD 0x00008    // not counted in the load average
#define P_PPWAIT 0x00010    // the parent waits for this vfork child
#define P_PROFIL 0x00020    // profiled
#define P_STOPPROF 0x00040  // profiling is being turned off
#define P_WEXIT 0x02000     // exiting
#define P_SA 0x08000        // upcall mode

#define PS_ALRMPEND 0x00020  // virtual timer expired
#define PS_PROFPEND 0x00040  // profiling timer expired

#define TDP_OWEUPC 0x00000200    // owes a profiling charge

#define PROC_LOCK(p) mtx_lock(&(p)->p_mtx)
#define PROC_UNLOCK(p) mtx_unlock(&(p)->p_mtx)
#define SESS_LOCK(s) mtx_lock(&(s)->s_mtx)
#define SESS_UNLOCK(s) mtx_unlock(&(s)->s_mtx)
#define SESSHOLD(s) ((s)->s_count++)

#define PF_FORK 0x04  // a forked child inherits single-stepping

// Fork flags.
#define RFPROC (1 << 4)  // a new process
#define RFMEM (1 << 5)   // share the address space

#define TDF_NEEDRESCHED 0x00010000

__BEGIN_DECLS
extern struct proc proc0;
extern struct thread thread0;

void sessrele(struct session *s);
// 0 when the thread acts as the superuser, else EPERM.
int suser(struct thread *td);
void proc_linkup(struct proc *p, struct thread *td);
void fork_exit(void (*callout)(void *, struct trapframe *), void *arg, struct trapframe *frame);
void fork_return(struct thread *td, struct trapframe *frame);

// Signals raised by traps, and the return to user mode.
void trapsignal(struct thread *td, int sig, u_long code);
void userret(struct thread *td, struct trapframe *frame, u_int oticks);
void cred_update_thread(struct thread *td);
int sigonstack(uint32_t sp);
void sigexit(struct thread *td, int sig) __dead2;
void signotify(struct thread *td);

void spinlock_enter(void);
void spinlock_exit(void);

// Machine side of thread and process life.
void cpu_thread_setup(struct thread *td);
void cpu_fork(struct thread *td1, struct proc *p2, struct thread *td2, int flags);
void cpu_set_fork_handler(struct thread *td, void (*func)(void *, struct trapframe *), void *arg);
void cpu_thread_exit(struct thread *td);
void cpu_exit(struct thread *td);
void cpu_thread_clean(struct thread *td);
void cpu_thread_swapin(struct thread *td);
void cpu_thread_swapout(struct thread *td);
void cpu_set_upcall(struct thread *td, struct thread *td0);
int cpu_set_user_tls(struct thread *td, uint32_t base);
bool is_physical_memory(vm_paddr_t addr);
// Posts a signal to a process; called with the process lock held. Host
// sources see the C library's psignal.
#if !defined(HALVERN_HOST_CXX)
void psignal(struct proc *p, int sig) __kname(psignal);
#endif
__END_DECLS
