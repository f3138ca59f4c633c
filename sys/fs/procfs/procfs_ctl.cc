// The control file of a process directory ("attach", "detach", "step",
// "run", "wait" and signal names) and the stop-event ioctls of "mem".

#include "fs/procfs/procfs.h"

#include "sys/ptrace.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sbuf.h"
#include "sys/signal.h"
#include "sys/sx.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "vm/vm_extern.h"

namespace {

// A write to the control file is trimmed and looked up first as a command and then as a signal
// name. Commands go to procfs_control(), which checks the caller's standing, acts under the
// process lock and, except for attach and wait, normally ends by calling resume(). Attaching makes
// the writer the parent of the target and remembers the old parent in p_oppid; detaching uses that
// to give the process back. Where both locks are needed, proctree_lock is taken before the process
// lock.
constexpr int kWaitPri = PZERO + 8;

struct namemap {
  const char *nm_name;
  int nm_val;
};

constexpr namemap kCommands[] = {
    {"attach", PROCFS_CTL_ATTACH}, {"detach", PROCFS_CTL_DETACH}, {"step", PROCFS_CTL_STEP},
    {"run", PROCFS_CTL_RUN},       {"wait", PROCFS_CTL_WAIT},
};

// Two names may share a number, as "abrt" and "iot" do with 6; the search runs from name to
// number, so this is harmless.
constexpr namemap kSignals[] = {
    {"hup", 1},     {"int", 2},   {"quit", 3},  {"ill", 4},   {"trap", 5},   {"abrt", 6},    {"iot", 6},
    {"emt", 7},     {"fpe", 8},   {"kill", 9},  {"bus", 10},  {"segv", 11},  {"sys", 12},    {"pipe", 13},
    {"alrm", 14},   {"term", 15}, {"urg", 16},  {"stop", 17}, {"tstp", 18},  {"cont", 19},   {"chld", 20},
    {"ttin", 21},   {"ttou", 22}, {"io", 23},   {"xcpu", 24}, {"xfsz", 25},  {"vtalrm", 26}, {"prof", 27},
    {"winch", 28},  {"info", 29}, {"usr1", 30}, {"usr2", 31},
};

// The value of an exactly matching name (its NUL included), or -1.
template <size_t N>
int findname(const namemap (&map)[N], const char *buf, size_t buflen) {
  // Lengths are compared first, so memcmp() stays inside the buffer and a prefix does not match:
  // "ste" has length 3 and fails against "step" with 4.
  for (const namemap &nm : map)
    if (strlen(nm.nm_name) == buflen && memcmp(buf, nm.nm_name, buflen) == 0) return nm.nm_val;
  return -1;
}

// Stopped, traced and a child of the writer: the condition of every
// command but attach, detach and wait.
bool traced_by(struct thread *td, struct proc *p) {
  // The flags and the parent can change at any moment, so callers hold the process lock.
  return (p->p_flag & P_STOPPED) && (p->p_flag & P_TRACED) && p->p_pptr == td->td_proc;
}

// thread_unsuspend() needs sched_lock, which nests inside the process lock the callers already
// hold.
void resume(struct proc *p) {
  mtx_lock_spin(&sched_lock);
  thread_unsuspend(p);
  mtx_unlock_spin(&sched_lock);
}

int attach(struct thread *td, struct proc *p) {
  // Reparenting changes the process tree, so the tree lock is held from the checks to the end, and
  // no other debugger can attach in between.
  sx_xlock(&proctree_lock);
  PROC_LOCK(p);
  int error = p_candebug(td, p);
  if (error == 0 && (p->p_flag & P_TRACED)) error = EBUSY;
  if (error == 0 && p == td->td_proc) error = EINVAL;
  if (error != 0) {
    PROC_UNLOCK(p);
    sx_xunlock(&proctree_lock);
    return error;
  }
  p->p_flag |= P_TRACED;
  faultin(p);
  p->p_xstat = 0;
  // A child of the debugger needs no move, and its p_oppid is left alone.
  if (p->p_pptr != td->td_proc) {
    p->p_oppid = p->p_pptr != nullptr ? p->p_pptr->p_pid : 0;
    proc_reparent(p, td->td_proc);
  }
  // The stop gives the debugger a halted process, which step and run require.
  psignal(p, SIGSTOP);
  PROC_UNLOCK(p);
  sx_xunlock(&proctree_lock);
  return 0;
}

void detach(struct thread *td, struct proc *p) {
  p->p_flag &= ~P_TRACED;
  SIGDELSET(p->p_siglist, SIGTRAP);
  // The process lock is given up because proctree_lock has to be taken first. The caller gets it
  // back locked at the end.
  PROC_UNLOCK(p);
  sx_xlock(&proctree_lock);
  if (p->p_oppid != 0 && (p->p_pptr == nullptr || p->p_oppid != p->p_pptr->p_pid)) {
    // pfind() returns the old parent locked, and the lock is not needed for the move. If that
    // parent has exited, the process stays with its present one.
    if (struct proc *pp = pfind(p->p_oppid); pp != nullptr) {
      PROC_UNLOCK(pp);
      proc_reparent(p, pp);
    }
  }
  sx_xunlock(&proctree_lock);
  PROC_LOCK(p);
  p->p_oppid = 0;
  p->p_flag &= ~P_WAITED;
  wakeup(td->td_proc);
}

}  // namespace

int procfs_control(struct thread *td, struct proc *p, int op) {
  if (op == PROCFS_CTL_ATTACH) return attach(td, p);
  PROC_LOCK(p);
  int error = 0;
  if (op != PROCFS_CTL_DETACH) error = p_candebug(td, p);
  // Stepping or running a process that is not stopped, or is traced by someone else, gives EBUSY.
  if (error == 0 && op != PROCFS_CTL_DETACH && op != PROCFS_CTL_WAIT && !traced_by(td, p)) error = EBUSY;
  if (error != 0) {
    PROC_UNLOCK(p);
    return error;
  }
  p->p_xstat = 0;
  switch (op) {
    case PROCFS_CTL_DETACH:
      if ((p->p_flag & P_TRACED) == 0) {
        PROC_UNLOCK(p);
        return 0;
      }
      detach(td, p);
      break;
    case PROCFS_CTL_STEP:
      // If the single step cannot be armed, the process is left stopped rather than let run
      // freely.
      error = proc_sstep(FIRST_THREAD_IN_PROC(p));
      if (error != 0) {
        PROC_UNLOCK(p);
        return error;
      }
      break;
    case PROCFS_CTL_RUN:
      p->p_flag &= ~P_STOPPED_SIG;
      break;
    case PROCFS_CTL_WAIT:
      if (p->p_flag & P_TRACED) {
        // msleep() drops the process lock while asleep, so every condition is tested again on
        // waking. If another thread detaches the process meanwhile, the loop ends with P_TRACED
        // clear and the test below returns EBUSY. A signal to the waiter ends the sleep with an
        // error through PCATCH.
        while (error == 0 && (p->p_flag & P_STOPPED) == 0 && (p->p_flag & P_TRACED) && p->p_pptr == td->td_proc)
          error = msleep(p, &p->p_mtx, kWaitPri | PCATCH, "procfsx", 0);
        if (error == 0 && !traced_by(td, p)) error = EBUSY;
      } else {
        while (error == 0 && (p->p_flag & P_STOPPED) == 0) error = msleep(p, &p->p_mtx, kWaitPri | PCATCH, "procfs", 0);
      }
      PROC_UNLOCK(p);
      return error;
    default:
      panic("procfs_control");
  }
  resume(p);
  PROC_UNLOCK(p);
  return 0;
}

int procfs_doprocctl(struct thread *td, struct proc *p, struct pfs_node *, struct sbuf *sb, struct uio *uio) {
  if (uio == nullptr || uio->rw != DIR_WRITE || sb == nullptr) return EOPNOTSUPP;
  // Trimming must come before sbuf_finish(), which closes the buffer and adds the NUL. "run\n" is
  // 4 bytes long, becomes "run" with length 3, and matches PROCFS_CTL_RUN, whose value is 4.
  sbuf_trim(sb);
  sbuf_finish(sb);
  const char *text = sbuf_data(sb);
  size_t len = static_cast<size_t>(sbuf_len(sb));
  if (int op = findname(kCommands, text, len); op != -1) {
    printf("procfs: got a %s command\n", text);
    return procfs_control(td, p, op);
  }
  int sig = findname(kSignals, text, len);
  if (sig == -1) return EOPNOTSUPP;
  printf("procfs: got a sig%s\n", text);
  PROC_LOCK(p);
  // A process stopped under this tracer takes its next signal from p_xstat when it resumes, so
  // "hup" stores 1 there. Any other process gets the signal posted in the ordinary way.
  if (traced_by(td, p)) {
    p->p_xstat = static_cast<uint16_t>(sig);
    p->p_flag &= ~P_STOPPED_SIG;
    resume(p);
  } else {
    psignal(p, sig);
  }
  PROC_UNLOCK(p);
  return 0;
}
