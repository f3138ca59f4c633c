// Process creation: pid allocation with its free-pid bound and the pid
// system controls; the first code of a new thread.
// interim: processes, the scheduler and the return to user mode do not
// exist yet. fork_exit leaves the spin section the switch that started the
// thread was in (the critical section of that section is the one thread
// creation would have counted) and calls the thread's function;
// fork_return has nothing to finish for the child.

#include "sys/param.h"
#include "sys/errno.h"
#include "sys/kthread.h"
#include "sys/libkern.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

#include "machine/cpufunc.h"
#include "machine/frame.h"

extern "C" void fork_exit(void (*callout)(void *, struct trapframe *), void *arg, struct trapframe *frame) {
  struct thread *td = curthread;
  if (td->td_md.md_spinlock_count > 0) {
    critical_enter();
    spinlock_exit();
  }
  callout(arg, frame);
}

extern "C" void fork_return(struct thread *, struct trapframe *) {}

int lastpid;
int randompid;

namespace {
constexpr pid_t kPidMax = 99999;    // pids run below this
constexpr pid_t kWrapFloor = 100;   // no pid below this after a wrap
constexpr pid_t kHighPidFloor = 10; // kernel processes asking for a high pid
constexpr int kRandomPidMax = 99899;

// Every pid from lastpid + 1 up to pidchecked - 1 is known to be unused.
pid_t pidchecked;

pid_t group_id(const struct proc *p) { return p->p_pgrp != nullptr ? p->p_pgrp->pg_id : -1; }
pid_t session_id(const struct proc *p) { return p->p_session != nullptr ? p->p_session->s_sid : -1; }
bool taken_by(const struct proc *p, pid_t pid) { return p->p_pid == pid || group_id(p) == pid || session_id(p) == pid; }
void lower_bound_above(pid_t candidate, pid_t id) {
  if (id > candidate && id < pidchecked) pidchecked = id;
}

// Raises `candidate` past every live and zombie process's pid, group id
// and session id, and sets the bound to the lowest id in use above it.
// False when the candidate reached the bound: the caller wraps and scans
// again.
bool scan_from(pid_t *candidate) {
  pidchecked = kPidMax;
  struct list_head<proc> *lists[] = {&allproc, &zombproc};
  for (struct list_head<proc> *l : lists) {
    for (struct proc *p = proclist::of(*l).first(); p != nullptr; p = proclist::next(p)) {
      PROC_LOCK(p);
      while (taken_by(p, *candidate)) {
        if (++*candidate >= pidchecked) {
          PROC_UNLOCK(p);
          return false;
        }
      }
      lower_bound_above(*candidate, p->p_pid);
      lower_bound_above(*candidate, group_id(p));
      lower_bound_above(*candidate, session_id(p));
      PROC_UNLOCK(p);
    }
  }
  return true;
}

int sysctl_kern_randompid(SYSCTL_HANDLER_ARGS) {
  int error = sysctl_wire_old_buffer(req, sizeof(int));
  if (error != 0) return error;
  sx_xlock(&allproc_lock);
  int pid = randompid;
  error = sysctl_handle_int(oidp, &pid, 0, req);
  if (error == 0 && req->newptr != nullptr) {
    if (pid < 0 || pid > kRandomPidMax)
      pid = kRandomPidMax;
    else if (pid < 2)
      pid = 0;
    else if (pid < 100)
      pid = 100;
    randompid = pid;
  }
  sx_xunlock(&allproc_lock);
  return error;
}
}  // namespace

SYSCTL_INT(_kern, OID_AUTO, lastpid, CTLFLAG_RD, &lastpid, 0, "Last used PID");
SYSCTL_PROC(_kern, OID_AUTO, randompid, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_kern_randompid, "I",
            "Random PID modulus");

extern "C" pid_t fork_findpid(int flags) {
  pid_t candidate = lastpid + 1;
  if (flags & RFHIGHPID) {
    if (candidate < kHighPidFloor) candidate = kHighPidFloor;
  } else if (randompid != 0) {
    candidate += static_cast<pid_t>(arc4random() % static_cast<uint32_t>(randompid));
  }
  for (;;) {
    if (candidate >= kPidMax) {
      candidate %= kPidMax;
      if (candidate < kWrapFloor) candidate += kWrapFloor;
      pidchecked = 0;
    }
    if (candidate < pidchecked || scan_from(&candidate)) break;
  }
  if (flags & RFHIGHPID)
    pidchecked = 0;
  else
    lastpid = candidate;
  return candidate;
}
