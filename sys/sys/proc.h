#pragma once
// Processes, threads, sessions and credentials.

#include "sys/callout.h"
#include "sys/cdefs.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/queue.h"
#include "sys/time.h"
#include "sys/types.h"
#include "sys/signal.h"
#include "sys/signalvar.h"
#include "sys/resourcevar.h"
#include "sys/event.h"
#include "sys/ktrace.h"
#include "sys/queue.h"
#include "sys/ucred.h"
#include "vm/vm_map.h"
#include "machine/pmap.h"
#include "machine/proc.h"

struct tty;
struct vnode;
struct turnstile;
struct sleepqueue;
struct kse;
struct kg_sched;
struct thread;
struct ksegrp;
struct filedesc;
struct filedesc_to_leader;
struct selinfo;
struct sigio;
struct pargs;
struct umtx_q;
struct kse_upcall;


struct proc;
struct sigio;
struct sx;

// A session: one reference per process group of it and per transient holder.
struct session {
  int s_count;              // references
  struct proc *s_leader;    // cleared when the leader exits
  struct vnode *s_ttyvp;    // the controlling terminal's vnode
  struct tty *s_ttyp;       // the controlling terminal (kept after the leader exits)
  pid_t s_sid;              // the leader's pid
  char s_login[68];         // NUL-terminated login name
  struct mtx s_mtx;
};

// A process group.
struct pgrp {
  struct list_entry<pgrp> pg_hash;     // group hash bucket link
  struct list_head<proc> pg_members;   // newest first
  struct session *pg_session;          // one reference
  slist_head<struct sigio> pg_sigiolst;  // SIGIO owners naming the group
  pid_t pg_id;                         // pid of the creating process
  int pg_jobc;                         // members with a parent in another group of the session
  struct mtx pg_mtx;
};

struct pcb;
struct trapframe;
struct sysentvec;

struct proc {
  // The table's links, under allproc_lock; family links under proctree_lock.
  struct list_entry<proc> p_list;      // allproc or zombproc
  struct list_entry<proc> p_hash;      // pid hash bucket
  struct list_entry<proc> p_pglist;    // process group members
  struct proc *p_pptr;                 // parent
  struct list_entry<proc> p_sibling;   // the parent's children
  struct list_head<proc> p_children;   // newest first
  struct pgrp *p_pgrp;
  struct proc *p_leader;               // the process itself unless it shares a leader
  uint32_t p_magic;                    // 0xbeefface
  struct mtx p_mtx;
  int p_flag;
  pid_t p_pid;
  struct session *p_session;  // the session of the process group (kept with p_pgrp)
  char p_comm[20];            // command name
  struct {
    uint32_t pr_base;         // user address of the profiling buffer
    uint32_t pr_size;         // its size in bytes
    uint32_t pr_off;          // lowest profiled program counter
    uint32_t pr_scale;        // 16.16 factor from text offset to buffer offset
  } p_prof;                   // profil(2) parameters
  struct ucred *p_ucred;
  uint8_t p_lock;              // hold count: keeps the process resident
  int32_t p_rtflags;           // additional flags: 0x1 real-time layer frames, PXF_*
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
  // Scheduling.
  int p_state;                     // PRS_*
  struct ksegrp *p_ksegrps;        // first thread group
  struct thread *p_threads;        // first thread
  int p_swtime;                    // seconds resident (the swapper's measure)
  // Tracing, under ktrace_mtx.
  int p_traceflag;                 // KTRFAC_* trace facilities and marks
  struct vnode *p_tracevp;         // the trace file, referenced
  struct ucred *p_tracecred;       // the credential records are written with
  struct bintime p_runtime;        // run time accumulated at switches
  int64_t p_cpulimit;              // CPU-time limit in seconds
  uint64_t p_nvcsw, p_nivcsw;      // voluntary and involuntary switches
  struct __sigset p_siglist;       // signals pending for the process, no thread chosen yet
  struct plimit *p_limit;          // shared copy-on-write
  uint64_t p_uu, p_su, p_iu;       // user, system, interrupt microseconds last reported
  struct rusage_ext p_crux;        // reaped children's usage
  int p_sig;                       // last synchronous signal and its code
  u_long p_code;
  // The maker's flags and watchdog word the machine layer reads, and the
  // debugger's stop events.
  int p_qrvflag;                   // QRVF_* maker's flags
  int p_wdog_suppress;             // non-zero: no watchdog petting for this process
  int p_stops;                     // S_* stop events wanted
  uint8_t p_step;                  // set while stopped at an event, cleared to resume
  int p_stype;                     // the event of the last such stop
  // Descriptors and events.
  struct filedesc *p_fd;           // under fdesc_mtx
  struct filedesc_to_leader *p_fdtol;  // null unless the table is shared between leaders
  struct knlist p_klist;           // process-filter notes
  slist_head<struct sigio> p_sigiolst;  // SIGIO ownerships held by the process
  vm_offset_t p_ack_base;          // the acknowledgement memory, or 0
  uint32_t p_ack_next_free;        // its first free entry
  // Threads, under the process lock (counts, lists and flags) and the
  // scheduler lock (single-threading, the suspended list).
  int p_numthreads;
  int p_numksegrps;
  int p_suspcount;                 // threads on the suspended list
  int p_boundary_count;            // threads suspended at the user boundary
  struct thread *p_singlethread;   // the thread single-threading the process
  struct ksegrp *p_procscopegrp;   // the group of process-scope threads
  int p_maxthrwaits;               // threads waiting for the thread limit
  struct thread *p_suspended;      // suspended threads, oldest first
  struct thread **p_suspendedlastp;
  // Life and death.
  struct pstats *p_stats;          // usage, timers, profiling, start time; stays with the zone item
  struct proc *p_peers;            // next process sharing the leader
  pid_t p_oppid;                   // original parent while a debugger holds it
  int p_sigparent;                 // signal to the parent at exit
  uint16_t p_xstat;                // exit or stop status
  struct thread *p_xthread;        // the thread that exited the process
  struct rusage *p_ru;             // exit usage of a zombie
  struct vnode *p_textvp;          // executable file
  struct pargs *p_args;            // argument strings, shared; may be null
  int p_acflag;                    // accounting flags
  void *p_nlminfo;                 // the lock daemon's data, released at exit
  void *p_emuldata;                // data of an emulated ABI
};

// A thread group: the unit CPU usage is charged to.
struct ksegrp {
  struct ksegrp *kg_next;          // next group of the process
  struct proc *kg_proc;
  struct thread *kg_threads;       // first thread
  struct thread *kg_runq_first;    // the group's own queue, by priority
  struct thread **kg_runq_lastp;
  uint32_t kg_estcpu;              // recent_cpu, 0 to 295
  uint32_t kg_slptime;             // sleep_seconds
  uint8_t kg_pri_class;            // PRI_TIMESHARE = 3
  uint8_t kg_user_pri;
  struct kg_sched *kg_sched;
  int kg_numthreads;               // threads of the group
  // Upcalls, under the process lock.
  struct list_head<kse_upcall> kg_upcalls;
  int kg_numupcalls;
  int kg_upsleeps;                 // upcall threads sleeping in kse_release
  uint32_t kg_completed;           // user address of the first completed thread mailbox
  int kg_nextupcall;               // ticks at which the next upcall is due
  int kg_upquantum;                // ticks between upcalls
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
  struct vm_object *td_kstack_obj;     // the object holding its pages
  struct vm_object *td_altkstack_obj;  // the saved stack while an alternate one is in use
  vm_offset_t td_altkstack;
  int td_altkstack_pages;
  struct pcb *td_pcb;
  struct trapframe *td_frame;
  struct __sigset td_sigmask;     // signals blocked
  struct __sigset td_oldsigmask;  // mask to restore (TDP_OLDMASK)
  struct __sigset *td_waitset;    // signals sigtimedwait waits for
  struct __sigaltstack td_sigstk; // alternate signal stack
  struct mdthread td_md;
  void (*td_kproc_body)(void *);  // a kernel process's function, which its first thread runs
  // Locks, sleep and scheduling.
  struct ksegrp *td_ksegrp;
  struct thread *td_kgnext;        // next thread of the group
  struct thread *td_kgq_next;      // group run queue link
  struct thread **td_kgq_prevp;
  int td_base_pri;                 // priority without lending
  int td_oncpu, td_lastcpu;        // 0xff: none
  uint8_t td_owepreempt;
  uint8_t td_korl_priv;            // takes korl locks shared at once
  uint8_t td_tsqueue;              // turnstile queue it waits on
  struct turnstile *td_turnstile;  // owned turnstile (none while blocked)
  struct turnstile *td_blocked;    // turnstile it is blocked on
  const char *td_lockname;         // lock it waits for
  struct thread *td_lockq_next;    // turnstile queue link
  struct thread **td_lockq_prevp;
  struct turnstile *td_contested;  // first owned contested turnstile
  struct sleepqueue *td_sleepqueue;
  struct thread *td_slpq_next;     // sleep queue link
  struct thread **td_slpq_prevp;
  int32_t td_sqqueue;
  void *td_wchan;                  // wait channel (set exactly while on a sleep queue)
  const char *td_wmesg;
  struct callout td_slpcallout;
  int32_t td_intrval;              // error returned by an aborted sleep
  uint32_t td_generation;          // switches made
  struct kse *td_kse;              // scheduler record
  void *td_mailbox;                // upcall mailbox
  struct umtx_q *td_umtxq;          // the user-mutex wait entry, made with the zone item
  // Upcalls (the thread's own, or the scheduler lock for td_upcall).
  struct thread *td_standin;       // reserve thread that takes over the upcall when it blocks
  struct kse_upcall *td_upcall;    // the upcall it owns
  int td_kflags;                   // TKF_* waits of kse_release
  uint32_t td_uuticks;             // statistics ticks in user mode, for the thread mailbox
  uint32_t td_usticks;             // ... in the kernel
  // Select and descriptor open.
  tailq_head<struct selinfo> td_selq;  // records of the current select or poll, under sellock
  int32_t td_dupfd;                // descriptor a /dev/fd open duplicates
  int32_t td_pinned;               // pins to the current processor
  // The process's thread list and its suspended list.
  struct thread *td_pnext;
  struct thread *td_suspnext;
  struct thread *td_zombienext;    // zombie list of exited threads
  struct __sigset td_siglist;      // signals pending for this thread
  int td_xsig;                     // signal exchanged with the debugger (TDF_XSIG)
  uint8_t td_create_attr;          // CPU asked for at creation (TDF_CREATE_ATTR)
  uint8_t td_exec_reason;          // why it entered the kernel: 1 system call, 2 trap, 0 none
  uint32_t td_exec_code;           // the system-call or trap number
} __aligned(16);

#define TDP_ALTSTACK 0x00000020     // an alternate signal stack is configured
#define TDP_OLDMASK 0x00000001      // td_oldsigmask is restored after the next delivery

#define TDS_INACTIVE 0
#define TDS_INHIBITED 1
#define TDS_CAN_RUN 2
#define TDS_RUNQ 3
#define TDS_RUNNING 4
#define TDI_IWAIT 0x0010  // an interrupt thread waiting for an interrupt

#define TDP_DEADLKTREAT 0x00000040  // lock-order exceptions during user copies

#define TDP_ITHREAD 0x00000400      // an interrupt thread
#define TDF_ASTPENDING 0x00000800   // work before the return to user mode

#define P_ADVLOCK 0x00001   // has taken POSIX record locks
#define P_CONTROLT 0x00002  // has a controlling terminal
#define P_SYSTEM 0x00200    // a kernel process
#define P_NOLOAD 0x00008    // not counted in the load average
#define P_PPWAIT 0x00010    // the parent waits for this vfork child
#define P_PROFIL 0x00020    // profiled
#define P_STOPPROF 0x00040  // profiling is being turned off
#define P_SUGID 0x00100     // had set-id privileges since its last exec
#define P_WEXIT 0x02000     // exiting
#define P_EXEC 0x04000      // has executed a program
#define P_INEXEC 0x2000000  // inside exec
#define P_SA 0x08000        // upcall mode
#define P_SIGEVENT 0x200000  // a signal event for the upcall code

#define PXF_ALT_TRAPFRAME 0x1  // the real-time layer finds the trap frame (p_rtflags)
#define PXF_SHARED_PAGE 0x2  // the kernel-user shared page is entered (p_rtflags)
#define PXF_POLICY 0x20      // execution policy is enforced
#define PXF_WATCHDOG 0x4     // system calls pet the watchdog
#define PXF_PROVIDER 0x200  // the executable carries a provider mark
#define PXF_ORIGIN 0x400    // the executable carries an origin mark

#define PS_ALRMPEND 0x00020  // virtual timer expired
#define PS_PROFPEND 0x00040  // profiling timer expired

#define TDP_OWEUPC 0x00000200    // owes a profiling charge

#define P_MAGIC 0xbeefface

#define PROC_LOCK(p) mtx_lock(&(p)->p_mtx)
#define PROC_UNLOCK(p) mtx_unlock(&(p)->p_mtx)
#define SESS_LOCK(s) mtx_lock(&(s)->s_mtx)
#define SESS_UNLOCK(s) mtx_unlock(&(s)->s_mtx)
#define SESSHOLD(s) ((s)->s_count++)
#define PGRP_LOCK(pg) mtx_lock(&(pg)->pg_mtx)
#define PGRP_UNLOCK(pg) mtx_unlock(&(pg)->pg_mtx)

#define PF_ISUGID 0x02  // stop events survive set-id changes
#define PF_FORK 0x04  // a forked child inherits single-stepping

// Fork flags.
#define FORK_COPY_FDS 0x4          // the child gets a copy of the descriptor table
#define FORK_PROC 0x10             // a new process
#define FORK_SHARE_MEM 0x20        // the child shares the address space
#define FORK_NOWAIT 0x40           // the child's parent is init
#define FORK_CLEAR_FDS 0x1000      // a new empty descriptor table
#define FORK_THREAD 0x2000         // the child joins the parent's leader
#define FORK_SHARE_SIGS 0x4000     // the child shares the signal actions
#define FORK_ALT_EXITSIG 0x10000   // parent signal 30 instead of 20
#define FORK_STOPPED 0x20000       // the child is left off the run queue
#define FORK_HIGHPID 0x40000       // a pid of at least 10, lastpid untouched
#define FORK_PPWAIT 0x80000000u    // the parent waits for the child's exec or exit
#define FORK_KERNEL_ONLY (FORK_PPWAIT | FORK_STOPPED | FORK_HIGHPID)
#define RFPROC FORK_PROC
#define RFMEM FORK_SHARE_MEM

// Modes of single-threading.
#define SINGLE_MODE_WAIT 0      // the others suspend where they are
#define SINGLE_MODE_EXIT 1      // the others exit
#define SINGLE_MODE_BOUNDARY 2  // the others suspend at the user boundary

#define P_SINGLE_EXIT 0x00400      // the other threads exit
#define P_STOPPED_SIG 0x20000      // stopped by a signal
#define P_STOPPED_TRACE 0x40000    // stopped by the debugger
#define P_STOPPED_SINGLE 0x80000   // single-threading
#define P_SINGLE_BOUNDARY 0x400000 // the others suspend at the user boundary
#define P_CONTINUED 0x10000        // continued since the parent's last wait
#define P_WAITED 0x01000           // the stop was reported to the parent
#define P_CHILD_STOPPED 0x4000000  // a child changed state since the last wait
#define TDF_IDLETD 0x00000020      // the CPU's idle thread
#define TDF_BOUNDARY 0x00000400    // suspended at the user boundary
#define TDF_DBSUSPEND 0x00200000   // the debugger holds it suspended
#define TDF_XSIG 0x00040000        // a signal is being handed to the debugger
#define TDF_THRWAKEUP 0x00100000   // a thr_wake is pending
#define TDF_UMTXQ 0x00080000       // on a user-mutex chain, under the scheduler lock
#define TDF_CREATE_ATTR 0x00800000 // td_create_attr holds the requested CPU
#define TDI_IWAIT_OR_SLEEP (TDI_SLEEPING | TDI_SWAPPED)

#define TDF_NEEDRESCHED 0x00010000
#define TDF_BORROWING 0x00000001   // runs with a lent priority
#define TDF_INPANIC 0x00000002     // caused the panic
#define TDF_SINTR 0x00000008       // interruptible sleep
#define TDF_TIMEOUT 0x00000010     // the sleep timed out
#define TDF_SELECT 0x00000040      // selecting; cleared by a wake-up of one of its records
#define TDF_SLEEPABORT 0x00000080  // the sleep was aborted
#define TDF_TSNOBLOCK 0x00000100   // woken before blocking on a turnstile
#define TDF_TIMOFAIL 0x00001000    // the timeout ran after the wake-up
#define TDF_INTERRUPT 0x00002000   // interrupted by the thread library
#define TDF_NEEDSIGCHK 0x00020000  // check for signals
#define TDF_DIDRUN 0x01000000      // ran since the last once-a-second pass
#define TDF_BOUND 0x04000000       // bound to a CPU

#define TDI_SUSPENDED 0x0001
#define TDI_SLEEPING 0x0002
#define TDI_SWAPPED 0x0004
#define TDI_LOCK 0x0008

#define TDP_INKTRACE 0x00000004    // writing a trace record
#define TDP_GEOM 0x00010000        // queued work for the storage layer
#define TDP_NORUNNINGBUF 0x00000008  // exempt from the buffer cache's write throttle
#define TDP_COWINPROGRESS 0x00000010 // a snapshot copy-on-write is running
#define TDP_SOFTDEP 0x00020000       // doing soft-updates work: never throttled by it
#define TDP_INBDFLUSH 0x00100000     // inside a delayed-write flush

#define P_KTHREAD 0x00004
#define P_HADTHREADS 0x00080
#define P_STOPPED 0xe0000
#define P_STOPPED_MASK P_STOPPED

#define PS_INMEM 0x00001
#define PS_XCPU 0x00002
#define PS_SWAPINREQ 0x00100
#define PS_SWAPPINGIN 0x04000
// The swapper's names of the residency flags.
#define PSF_RESIDENT PS_INMEM
#define PSF_SWAPIN_WANTED PS_SWAPINREQ
#define PSF_SWAPPING_OUT 0x00200
#define PSF_SWAPPING_IN PS_SWAPPINGIN
#define PS_MACPEND 0x10000

#define PRS_NEW 0
#define PRS_NORMAL 1
#define PRS_ZOMBIE 2

#define P_TRACED 0x00800           // traced by a debugger
#define QRVF_RTFRAME 0x1           // the real-time layer finds the trap frame
#define QRVF_WDOG 0x4              // system calls pet the hardware watchdog
#define S_SIG 0x00002              // stop at signal delivery
#define S_SCE 0x00004              // stop at system-call entry
#define S_CORE 0x00010             // stop before a core dump
#define S_SCX 0x00008              // stop at system-call exit
#define S_PT_SCE 0x10000           // traced: stop at system-call entry
#define S_PT_SCX 0x20000           // traced: stop at system-call exit
#define TDP_SA 0x00000080          // an upcall thread
#define TDP_CAN_UNBIND 0x00000800  // may leave its upcall
#define TDP_UPCALLING 0x00001000   // returns to user mode through the upcall function


using proclist = list<proc, &proc::p_list>;
MALLOC_DECLARE(M_PGRP);
MALLOC_DECLARE(M_SESSION);

__BEGIN_DECLS
extern struct proc proc0;
extern struct thread thread0;
extern struct ksegrp ksegrp0;
extern struct vmspace vmspace0;
extern struct proc *initproc;
extern char init_chroot_path[];  // MAXPATHLEN bytes; empty unless init runs in a changed root

// The process table (allproc_lock: the lists, the pid hash, nprocs and
// lastpid; proctree_lock: families, groups, the group hash and sessions).
extern struct list_head<proc> allproc, zombproc;
extern struct sx allproc_lock, proctree_lock;
extern int nprocs;
extern struct pgrp pgrp0;
extern struct session session0;
void procinit(void);
// The pid of a new process (allproc_lock held exclusively): the next one
// after lastpid (or, with RFHIGHPID, from 10 on without touching lastpid)
// that is no process's pid, group id or session id.
pid_t fork_findpid(int flags);
extern int lastpid, randompid;
// Live process `pid` with its lock held, or NULL (also while it is being
// created).
struct proc *pfind(pid_t pid);
// Whether a record with `pid` is in the pid hash; not to be dereferenced.
struct proc *pid_exists(pid_t pid);
// Zombie `pid` with its lock held, or NULL.
struct proc *zpfind(pid_t pid);
// Group `pgid` with its lock held, or NULL (proctree_lock held).
struct pgrp *pgfind(pid_t pgid);
// Whether the current process is `p` or one of its ancestors.
int inferior(struct proc *p);
// Inserts a process at the heads of allproc and of its pid bucket.
void proc_hash_insert(struct proc *p);
// Groups and sessions (proctree_lock held exclusively).
int enterpgrp(struct proc *p, pid_t pgid, struct pgrp *pgrp, struct session *sess);
int enterthispgrp(struct proc *p, struct pgrp *pgrp);
int leavepgrp(struct proc *p);
void pgdelete(struct pgrp *pgrp);
void fixjobc(struct proc *p, struct pgrp *pgrp, int entering);
void orphanpg(struct pgrp *pg);
void pgrpdump(void);
void sessrele(struct session *s);
// Threads and thread groups.
void proc_linkup(struct proc *p, struct ksegrp *kg, struct thread *td);
void threadinit(void);
struct thread *thread_alloc(void);
void thread_free(struct thread *td);
struct ksegrp *ksegrp_alloc(void);
void ksegrp_free(struct ksegrp *kg);
void ksegrp_link(struct ksegrp *kg, struct proc *p);
void ksegrp_unlink(struct ksegrp *kg);
void thread_link(struct thread *td, struct ksegrp *kg);
void thread_unlink(struct thread *td);
void ksegrp_stash(struct ksegrp *kg);
void thread_reap(void);
void thread_exit(void) __dead2;
void thread_wait(struct proc *p);
void thread_unthread(struct thread *td);
// 0 when the caller is alone (or made the others stop or exit), 1 when
// another thread single-threads the process. Process lock held.
int thread_single(int mode);
void thread_single_end(void);
void thread_suspend_one(struct thread *td);
void thread_unsuspend_one(struct thread *td);
void thread_unsuspend(struct proc *p);
int thread_sleep_check(struct thread *td);
void thread_stopped(struct proc *p);
extern int max_threads_per_proc, max_groups_per_proc;
// The first thread of a process.
struct thread *kthread_first_thread(struct proc *p);
#define FIRST_THREAD_IN_PROC(p) kthread_first_thread(p)

// Fork, exit and wait.
extern struct uma_zone *proc_zone;
int fork1(struct thread *td, int flags, int pages, struct proc **procp);
void exit1(struct thread *td, int status) __dead2;
int kern_wait(struct thread *td, pid_t pid, int *status, int options, struct rusage *rusage);
void proc_reparent(struct proc *child, struct proc *parent);
// The hook of the exit path of a loaded real-time layer, or null.
extern void (*rtl_do_exit_handler)(int status);
extern void (*nlminfo_release_p)(struct proc *p);
// Start-up of the init process: what it runs first is exec's start_init.
void start_init(void *arg, struct trapframe *frame);
void fork_exit(void (*callout)(void *, struct trapframe *), void *arg, struct trapframe *frame);
void fork_return(struct thread *td, struct trapframe *frame);

// Signal actions: allocated, shared and copied at fork, released at reaping.
struct sigacts *sigacts_alloc(void);
struct sigacts *sigacts_hold(struct sigacts *ps);
void sigacts_copy(struct sigacts *dest, struct sigacts *src);
void sigacts_free(struct sigacts *ps);
void siginit(struct proc *p);
// Counts `diff` processes for a uid; 0 (nothing counted) when the count
// would pass `max` (0: no limit).
int chgproccnt(struct uidinfo *uip, int diff, int64_t max);
void policy_eng_enforce_proc(struct proc *p);
extern struct mtx ppeers_lock;

// Signals raised by traps, and the return to user mode.
void trapsignal(struct thread *td, int sig, u_long code);
void userret(struct thread *td, struct trapframe *frame, u_int oticks);
int sigonstack(uint32_t sp);
void sigexit(struct thread *td, int sig) __dead2;
void signotify(struct thread *td);

// Services of the process and thread code used by sleep and the return
// to user mode.
int cursig(struct thread *td);
void postsig(int sig);
int thread_suspend_check(int return_instead);
struct thread *thread_switchout(struct thread *td, int flags, struct thread *next);
void thread_stash(struct thread *td);
void thread_userret(struct thread *td, struct trapframe *frame);
void thread_user_enter(struct thread *td);
void killproc(struct proc *p, const char *why);
void ktrcsw(int out, int user);
void kick_proc0(void);
void ast(struct trapframe *frame);
extern int cpu_hog_checking_enable;
void check_kernel_exec_time(void);
void update_exec_start_time(void);
void update_exec_reason(struct thread *td, uint8_t reason, uint32_t detail);
void ktrsyscall(int code, int narg, const int32_t args[]);
void ktrsysret(int code, int error, int32_t retval);
void stopevent(struct proc *p, u_int event, u_int val);
int ptracestop(struct thread *td, int sig);
void uio_yield(void);
int yield(struct thread *td, void *uap);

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
struct __sigaltstack;
void cpu_set_upcall_kse(struct thread *td, uint32_t entry, uint32_t arg, const struct __sigaltstack *stack);
int cpu_set_user_tls(struct thread *td, uint32_t base);
bool is_physical_memory(vm_paddr_t addr);
// Posts a signal to a process; called with the process lock held. Host
// sources see the C library's psignal.
#if !defined(HALVERN_HOST_CXX)
void psignal(struct proc *p, int sig) __kname(psignal);
#endif
__END_DECLS
