#pragma once
// Kernel processes: creation, start records, exit and the suspend protocol
// used at shutdown.

#include "sys/cdefs.h"
#include "sys/types.h"

struct proc;

// The start record of a daemon: `kproc_start` makes a kernel process named
// `name` that runs `function` (with a null argument) and stores it in
// `*process` when that is given.
struct kproc_record {
  const char *name;
  void (*function)(void);
  struct proc **process;
};

// Fork flags a creator may add.
#define RFSTOPPED 0x20000  // leave the new thread off the run queue
#define RFHIGHPID 0x40000  // a process ID of at least 10

// The pending-signal bit that asks a kernel process to park (signal 17).
#define KPROC_SUSPEND_SIG 17

__BEGIN_DECLS
// Creates a kernel process with one thread that will run func(arg); its
// command name is the printf-style format, cut to 19 characters. 0 or the
// error of the creation.
int kthread_create(void (*func)(void *), void *arg, struct proc **newpp, int flags, int pages, const char *fmt,
                   ...) __printflike(6, 7);
// Starts the daemon of a start record (a start-up step's function, the
// record its argument); a failure panics.
void kproc_start(const void *record);
// Ends the calling kernel process.
void kthread_exit(int ecode);
// Asks kernel process p to park and waits up to `timo` ticks (0: no limit)
// until it does: 0, EWOULDBLOCK on time-out (the request stays), EINVAL when
// p is not a kernel process.
int kthread_suspend(struct proc *p, int timo);
// Withdraws the request and wakes p: 0, or EINVAL.
int kthread_resume(struct proc *p);
// Called by kernel process p itself at a safe point: parks while asked to.
void kthread_suspend_check(struct proc *p);
__END_DECLS
