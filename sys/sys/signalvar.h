#pragma once
// Signal state of processes and threads: the signal-actions record, the
// table of signal properties, the user records of the signal calls and the
// operations fork, exec, exit and the terminal layer use.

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
#define SIG_DFL 0u
#define SIG_IGN 1u
#define SIG_CATCH 2u
#define SIG_HOLD 3u

// sigaction flags.
#define SA_ONSTACK 0x0001
#define SA_RESTART 0x0002
#define SA_RESETHAND 0x0004
#define SA_NOCLDSTOP 0x0008
#define SA_NODEFER 0x0010
#define SA_NOCLDWAIT 0x0020
#define SA_SIGINFO 0x0040
// sigvec's flag asking for interruption.
#define SV_INTERRUPT SA_RESTART

// How a mask changes.
#define SIG_BLOCK 1
#define SIG_UNBLOCK 2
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
  uint32_t sa_handler;
  int32_t sa_flags;
  struct __sigset sa_mask;
};
static_assert(sizeof(struct k_sigaction) == 24);

struct k_osigaction {
  uint32_t sa_handler;
  uint32_t sa_mask;
  int32_t sa_flags;
};
static_assert(sizeof(struct k_osigaction) == 12);

struct k_sigvec {
  uint32_t sv_handler;
  uint32_t sv_mask;
  int32_t sv_flags;
};
static_assert(sizeof(struct k_sigvec) == 12);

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
void gsignal(pid_t pgid, int sig);
void pgsignal(struct pgrp *pgrp, int sig, int checkctty);
void pgsigio(struct sigio **sigiop, int sig, int checkctty);

// Delivery (kept with the pending sets).
void tdsignal(struct thread *td, int sig);
int cursig(struct thread *td);
void postsig(int sig);

// The signal event filter.
int filt_sigattach(struct knote *kn);
void filt_sigdetach(struct knote *kn);
int filt_signal(struct knote *kn, long hint);
__END_DECLS
