#pragma once
// Signal state of processes and threads: the signal-actions record, the
// table of signal properties, the user records of the signal calls and the
// operations fork, exec, exit and the terminal layer use. Names the host's
// headers share are replaced by the kernel's.

#include "sys/cdefs.h"
#include "sys/mutex.h"
#include "sys/signal.h"
#include "sys/types.h"

struct knote;
struct pgrp;
struct proc;
struct sigio;
struct thread;
struct timespec;

// Handler values; caught and held are used by delivery only.
#undef SIG_DFL
#define SIG_DFL 0u
#undef SIG_IGN
#define SIG_IGN 1u
#undef SIG_CATCH
#define SIG_CATCH 2u
#undef SIG_HOLD
#define SIG_HOLD 3u

// sigaction flags.
#undef SA_ONSTACK
#define SA_ONSTACK 0x0001
#undef SA_RESTART
#define SA_RESTART 0x0002
#undef SA_RESETHAND
#define SA_RESETHAND 0x0004
#undef SA_NOCLDSTOP
#define SA_NOCLDSTOP 0x0008
#undef SA_NODEFER
#define SA_NODEFER 0x0010
#undef SA_NOCLDWAIT
#define SA_NOCLDWAIT 0x0020
#undef SA_SIGINFO
#define SA_SIGINFO 0x0040
// sigvec's flag asking for interruption.
#undef SV_INTERRUPT
#define SV_INTERRUPT SA_RESTART

// How a mask changes.
#undef SIG_BLOCK
#define SIG_BLOCK 1
#undef SIG_UNBLOCK
#define SIG_UNBLOCK 2
#undef SIG_SETMASK
#define SIG_SETMASK 3

// Modes of kern_sigaction.
#define SIGACT_OLDSET 1     // installed by a one-word call
#define SIGACT_V4CONTEXT 2  // installed by halvern4_sigaction

// Signal properties (sigproptbl).
#define SIGPROP_KILL 0x01     // terminates
#define SIGPROP_CORE 0x02     // ... with a core file
#define SIGPROP_STOP 0x04     // stops
#define SIGPROP_TTYSTOP 0x08  // stops from a terminal
#define SIGPROP_IGNORE 0x10   // ignored by default
#define SIGPROP_CONT 0x20     // continues a stopped process
#define SIGPROP_PROC 0x80     // aimed at the process, not a thread

// sigacts flags.
#define SAF_NO_ZOMBIES 0x1         // children are not left as zombies
#define SAF_NO_CHILD_STOP 0x2      // no SIGCHLD when a child stops
#define SAF_CHILD_SIG_IGNORED 0x4  // SIGCHLD is ignored

// Signals no mask can hold (word 0) and the stop signals.
#define SIG_CANTMASK_BITS 0x00010100u
#define SIG_STOPSIGMASK_BITS 0x00330000u

// The signal actions of a process, shared by reference between processes
// that share them. ps_mtx guards every field; everything before ps_refcnt
// is what sigacts_copy copies.
struct sigacts {
  uint32_t ps_sigact[_SIG_MAXSIG];           // handler of each signal (user address)
  struct __sigset ps_catchmask[_SIG_MAXSIG]; // blocked while each handler runs
  struct __sigset ps_sigonstack;             // delivered on the alternate stack
  struct __sigset ps_sigintr;                // interrupted calls fail with EINTR
  struct __sigset ps_sigreset;               // reset to the default when caught
  struct __sigset ps_signodefer;             // not blocked during its own handler
  struct __sigset ps_siginfo;                // handlers taking signal information
  struct __sigset ps_sigignore;              // ignored now
  struct __sigset ps_sigcatch;               // with a user handler
  struct __sigset ps_halvern4;               // installed by halvern4_sigaction
  struct __sigset ps_osigset;                // installed by the one-word calls
  int32_t ps_flag;                           // SAF_*
  int32_t ps_refcnt;                         // processes sharing the record
  struct mtx ps_mtx;                         // "sigacts"
};

// User records (i386 layout).
struct k_sigaction {
  uint32_t ksa_handler;
  int32_t ksa_flags;
  struct __sigset ksa_mask;
};
static_assert(sizeof(struct k_sigaction) == 24);

struct k_osigaction {
  uint32_t ksa_handler;
  uint32_t ksa_mask;
  int32_t ksa_flags;
};
static_assert(sizeof(struct k_osigaction) == 12);

struct k_sigstack {
  uint32_t ss_sp;
  int32_t ss_onstack;
};
static_assert(sizeof(struct k_sigstack) == 8);

__BEGIN_DECLS
// Properties of signal `sig` (0 outside 1..31).
int sigprop(int sig);
// Lowest signal of the set, 0 when it is empty.
int sig_ffs(const struct __sigset *set);

struct sigacts *sigacts_alloc(void);
struct sigacts *sigacts_hold(struct sigacts *ps);
void sigacts_free(struct sigacts *ps);
void sigacts_copy(struct sigacts *dest, struct sigacts *src);
int sigacts_shared(struct sigacts *ps);

// The first process's ignored signals; the reset at exec (one thread).
void siginit(struct proc *p);
void execsigs(struct proc *p);

int kern_sigaction(struct thread *td, int sig, const struct k_sigaction *act, struct k_sigaction *oact, int flags);
int kern_sigprocmask(struct thread *td, int how, const struct __sigset *set, struct __sigset *oset, int old);
int kern_sigsuspend(struct thread *td, struct __sigset mask);
int kern_sigaltstack(struct thread *td, const struct __sigaltstack *ss, struct __sigaltstack *oss);
int kern_sigtimedwait(struct thread *td, struct __sigset waitset, struct __siginfo *info,
                      const struct timespec *timeout);

// Sending to groups and to everybody.
int killpg1(struct thread *td, int sig, pid_t pgid, int all);
// (The host C library has a gsignal of its own.)
#if !defined(HALVERN_HOST_CXX)
void gsignal(pid_t pgid, int sig) __kname(gsignal);
#endif
void pgsignal(struct pgrp *pgrp, int sig, int checkctty);
void pgsigio(struct sigio **sigiop, int sig, int checkctty);

// Delivery. A signal posted to a thread is either the process's, the
// thread only chosen to take it, or the thread's own.
#define SIG_TO_PROC 0
#define SIG_TO_THREAD 1
void tdsignal(struct thread *td, int sig, int target);
// The thread of p that takes a process signal.
struct thread *sigtd(struct proc *p, int sig);
int cursig(struct thread *td);
void postsig(int sig);
// Suspends (or asks to stop) the threads of p other than td for a stop;
// with `sending` 0 td itself is left alone (sched_lock held).
void sig_suspend_threads(struct thread *td, struct proc *p, int sending);

// The upcall code's side of delivery to upcall threads: a signal queued
// for the upcall, an upcall asked for, and the synchronous signal copied
// to the thread's mailbox (0 or a copy-out error).
void thread_signal_add(struct thread *td, int sig);
void thread_upcall_wanted(struct thread *td);
int thread_copy_sync_siginfo(struct thread *td, const struct __siginfo *si);
void cpu_thread_siginfo(int sig, u_long code, struct __siginfo *si);

// Core files: the file name for a process, or NULL (M_TEMP, 1024 bytes).
char *expand_name(const char *name, uid_t uid, struct thread *td);
int coredump(struct thread *td);
extern int kern_logsigexit, do_coredump, sugid_coredump, set_core_nodump_flag, num_cores;
extern uid_t sugid_core_uid;
extern gid_t sugid_core_gid;
extern char corefilename[1025];

// The signal event filter.
int filt_sigattach(struct knote *kn);
void filt_sigdetach(struct knote *kn);
int filt_signal(struct knote *kn, long hint);
__END_DECLS
