// Process creation: fork1 in the specified order of its steps, the fork
// system calls, pid allocation with its free-pid bound and the pid system
// controls, and the first code every new thread runs.

#include "sys/param.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/eventhandler.h"
#include "sys/filedesc.h"
#include "sys/kclock.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/kinfo_proc.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/signal.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/vmmeter.h"
#include "sys/vnode.h"
#include "sys/bootparam.h"

#include "machine/cpufunc.h"
#include "machine/frame.h"
#include "vm/uma.h"
#include "vm/vm_extern.h"
#include "vm/vm_map.h"

namespace {
constexpr int kForkSleepPri = 160;
constexpr int kPpwaitPri = 92;
constexpr int kAltExitSig = 30;  // the parent signal of FORK_ALT_EXITSIG children
constexpr int kReservedForRoot = 10;  // the last process slots
constexpr long kNoteFork = 0x40000000;

int forksleep;  // wait channel of a refused fork
struct timeval lastfail;
int curfail;

bool threaded(const struct proc *p) { return (p->p_flag & P_HADTHREADS) != 0; }

// Parks the caller's other threads for the fork; false when another thread
// is single-threading the process.
bool begin_single(struct thread *td, int mode) {
  struct proc *p = td->td_proc;
  PROC_LOCK(p);
  int busy = thread_single(mode);
  PROC_UNLOCK(p);
  return busy == 0;
}

void end_single(struct thread *td) {
  struct proc *p = td->td_proc;
  PROC_LOCK(p);
  thread_single_end();
  PROC_UNLOCK(p);
}

// The caller changes only what it shares (fork without a new process).
int fork_self(struct thread *td, int flags) {
  struct proc *p1 = td->td_proc;
  bool single = threaded(p1) && (flags & (FORK_CLEAR_FDS | FORK_COPY_FDS));
  if (single && !begin_single(td, SINGLE_MODE_BOUNDARY)) return ERESTART;
  vm_forkproc(td, nullptr, nullptr, flags);
  if (flags & FORK_CLEAR_FDS) {
    struct filedesc *fdtmp = fdinit(td->td_proc->p_fd);
    fdfree(td);
    p1->p_fd = fdtmp;
  }
  if (flags & FORK_COPY_FDS) fdunshare(p1, td);
  if (single) end_single(td);
  return 0;
}

// Whether the limits let the caller's real uid have one more process
// (allproc_lock held). nprocs is counted only when they do.
bool within_limits(struct thread *td) {
  struct ucred *cr = td->td_ucred;
  if ((nprocs >= maxproc - kReservedForRoot && suser_cred(cr, SUSER_RUID) != 0) || nprocs >= maxproc) return false;
  struct proc *p1 = td->td_proc;
  PROC_LOCK(p1);
  struct rlimit_pair lim;
  lim_rlimit(p1, RLIMIT_NPROC, &lim);
  int ok = chgproccnt(cr->cr_ruidinfo, 1, cr->cr_ruid != 0 ? lim.rlim_cur : 0);
  PROC_UNLOCK(p1);
  if (!ok) return false;
  nprocs++;
  return true;
}

// Clears a zone item for a new process, keeping what stays with the item:
// its lock, statistics record, first thread and group.
void clear_proc(struct proc *p2) {
  struct proc keep;
  bcopy(p2, &keep, sizeof(keep));
  bzero(p2, sizeof(*p2));
  bcopy(&keep.p_mtx, &p2->p_mtx, sizeof(p2->p_mtx));
  p2->p_stats = keep.p_stats;
  p2->p_ksegrps = keep.p_ksegrps;
  p2->p_threads = keep.p_threads;
  p2->p_numthreads = keep.p_numthreads;
  p2->p_numksegrps = keep.p_numksegrps;
  p2->p_suspendedlastp = &p2->p_suspended;
  bzero(p2->p_stats, sizeof(*p2->p_stats));
}

// The same for the first thread: its stack, context, sleep queue, user-mutex entry,
// turnstile, scheduler part and id stay.
void clear_thread(struct thread *td2) {
  struct thread keep;
  bcopy(td2, &keep, sizeof(keep));
  bzero(td2, sizeof(*td2));
  td2->td_proc = keep.td_proc;
  td2->td_ksegrp = keep.td_ksegrp;
  td2->td_tid = keep.td_tid;
  td2->td_kstack_obj = keep.td_kstack_obj;
  td2->td_kstack = keep.td_kstack;
  td2->td_kstack_pages = keep.td_kstack_pages;
  td2->td_altkstack_obj = keep.td_altkstack_obj;
  td2->td_altkstack = keep.td_altkstack;
  td2->td_altkstack_pages = keep.td_altkstack_pages;
  td2->td_pcb = keep.td_pcb;
  td2->td_frame = keep.td_frame;
  td2->td_sleepqueue = keep.td_sleepqueue;
  td2->td_turnstile = keep.td_turnstile;
  td2->td_umtxq = keep.td_umtxq;
  td2->td_kse = keep.td_kse;
  td2->td_critnest = 1;
  td2->td_oncpu = NOCPU;
  td2->td_lastcpu = NOCPU;
  callout_init(&td2->td_slpcallout, 1);
}

void clear_ksegrp(struct ksegrp *kg2, struct proc *p2, struct thread *td2) {
  struct kg_sched *s = kg2->kg_sched;
  bzero(kg2, sizeof(*kg2));
  kg2->kg_sched = s;
  kg2->kg_proc = p2;
  kg2->kg_threads = td2;
  kg2->kg_numthreads = 1;
  kg2->kg_runq_lastp = &kg2->kg_runq_first;
  sched_newproc(p2, kg2, td2);
}

void refuse(struct thread *td) {
  if (ppsratecheck(&lastfail, &curfail, 1))
    printf("maxproc limit exceeded by uid %i, please see tuning(7) and login.conf(5).\n",
           static_cast<int>(td->td_ucred->cr_ruid));
}

// Step 30: the fork counters, by the kind of fork.
void count_fork(struct proc *p1, struct proc *p2, int flags) {
  uint32_t pages = 0;
  if (p2->p_vmspace != nullptr)
    pages = static_cast<uint32_t>(p2->p_vmspace->vm_dsize) + static_cast<uint32_t>(p2->p_vmspace->vm_ssize);
  if (static_cast<uint32_t>(flags) == (FORK_COPY_FDS | FORK_PROC)) {
    cnt.v_forks++;
    cnt.v_forkpages += pages;
  } else if (static_cast<uint32_t>(flags) == (FORK_COPY_FDS | FORK_PROC | FORK_SHARE_MEM | FORK_PPWAIT)) {
    cnt.v_vforks++;
    cnt.v_vforkpages += pages;
  } else if (p1 == &proc0) {
    cnt.v_kthreads++;
    cnt.v_kthreadpages += pages;
  } else {
    cnt.v_rforks++;
    cnt.v_rforkpages += pages;
  }
}
}  // namespace

extern "C" int fork1(struct thread *td, int flags, int pages, struct proc **procp) {
  struct proc *p1 = td->td_proc;
  if ((flags & (FORK_COPY_FDS | FORK_CLEAR_FDS)) == (FORK_COPY_FDS | FORK_CLEAR_FDS)) return EINVAL;
  if ((flags & FORK_PROC) == 0) {
    *procp = nullptr;
    return fork_self(td, flags);
  }

  // Steps 1-2: the other threads parked, a record from the zone.
  bool single = threaded(p1);
  if (single && !begin_single(td, SINGLE_MODE_WAIT)) return ERESTART;
  auto *newproc = static_cast<struct proc *>(uma_zalloc(proc_zone, M_WAITOK));
  clear_proc(newproc);
  knlist_init(&newproc->p_klist, &newproc->p_mtx, nullptr, nullptr, nullptr);

  // Steps 3-7: limits, pid, and the record in the table as new.
  sx_slock(&proctree_lock);
  sx_xlock(&allproc_lock);
  if (!within_limits(td)) {
    sx_sunlock(&proctree_lock);
    refuse(td);
    sx_xunlock(&allproc_lock);
    uma_zfree(proc_zone, newproc);
    if (single) end_single(td);
    tsleep(&forksleep, kForkSleepPri, "fork", hz / 2);
    return EAGAIN;
  }
  pid_t trypid = fork_findpid(flags);
  sx_sunlock(&proctree_lock);
  struct proc *p2 = newproc;
  p2->p_state = PRS_NEW;
  p2->p_pid = trypid;
  proc_hash_insert(p2);
  sx_xunlock(&allproc_lock);

  // Steps 8-10.
  struct sigacts *newsigacts = (flags & FORK_SHARE_SIGS) ? nullptr : sigacts_alloc();
  struct filedesc *fd;
  struct filedesc_to_leader *fdtol = nullptr;
  if (flags & FORK_CLEAR_FDS) {
    fd = fdinit(p1->p_fd);
  } else if (flags & FORK_COPY_FDS) {
    fd = fdcopy(p1->p_fd);
  } else {
    fd = fdshare(p1->p_fd);
    if (p1->p_fdtol == nullptr) p1->p_fdtol = filedesc_to_leader_alloc(nullptr, nullptr, p1->p_leader);
    if (flags & FORK_THREAD) {
      fdtol = p1->p_fdtol;
      fdtable_lock(p1->p_fd);
      fdtol->fdl_refs++;
      fdtable_unlock(p1->p_fd);
    } else {
      fdtol = filedesc_to_leader_alloc(p1->p_fdtol, p1->p_fd, p2);
    }
  }
  struct thread *td2 = p2->p_threads;
  struct ksegrp *kg2 = p2->p_ksegrps;
  if (pages != 0) vm_thread_new_altkstack(td2, pages);

  // Steps 11-17: what the child copies from the parent.
  PROC_LOCK(p2);
  PROC_LOCK(p1);
  clear_thread(td2);
  clear_ksegrp(kg2, p2, td2);
  p2->p_magic = p1->p_magic;
  bcopy(p1->p_comm, p2->p_comm, sizeof(p2->p_comm));
  p2->p_pgrp = p1->p_pgrp;
  p2->p_session = p1->p_session;
  p2->p_sysent = p1->p_sysent;
  p2->p_cpulimit = p1->p_cpulimit;
  p2->p_limit = lim_hold(p1->p_limit);
  p2->p_nice = p1->p_nice;
  p2->p_prof = p1->p_prof;
  td2->td_base_pri = td->td_base_pri;
  td2->td_priority = td->td_priority;
  struct ksegrp *kg1 = td->td_ksegrp;
  kg2->kg_pri_class = kg1->kg_pri_class;
  kg2->kg_user_pri = kg1->kg_user_pri;
  td2->td_sigstk = td->td_sigstk;
  td2->td_sigmask = td->td_sigmask;
  p2->p_flag = 0;
  p2->p_rtflags = 0;
  if (p1->p_flag & P_PROFIL) startprofclock(p2);
  mtx_lock_spin(&sched_lock);
  p2->p_sflag = PS_INMEM;
  sched_fork(td, td2);
  mtx_unlock_spin(&sched_lock);
  p2->p_ucred = crhold(td->td_ucred);
  td2->td_ucred = crhold(p2->p_ucred);
  if (flags & FORK_SHARE_SIGS) {
    p2->p_sigacts = sigacts_hold(p1->p_sigacts);
  } else {
    sigacts_copy(newsigacts, p1->p_sigacts);
    p2->p_sigacts = newsigacts;
  }
  p2->p_sigparent = (flags & FORK_ALT_EXITSIG) ? kAltExitSig : SIGCHLD;
  p2->p_textvp = p1->p_textvp;
  p2->p_args = p1->p_args;
  pargs_hold(p2->p_args);
  p2->p_fd = fd;
  p2->p_fdtol = fdtol;
  PROC_UNLOCK(p1);
  PROC_UNLOCK(p2);
  if (p2->p_textvp != nullptr) vref(p2->p_textvp);

  // Step 18: peers.
  if (flags & FORK_THREAD) {
    mtx_lock(&ppeers_lock);
    p2->p_peers = p1->p_peers;
    p1->p_peers = p2;
    p2->p_leader = p1->p_leader;
    mtx_unlock(&ppeers_lock);
    PROC_LOCK(p1->p_leader);
    if (p1->p_leader->p_flag & P_WEXIT) {
      PROC_UNLOCK(p1->p_leader);
      PROC_LOCK(p2);
      psignal(p2, SIGKILL);
      PROC_UNLOCK(p2);
    } else {
      PROC_UNLOCK(p1->p_leader);
    }
  } else {
    p2->p_peers = nullptr;
    p2->p_leader = p2;
  }

  // Steps 19-28: family, group and the inherited marks.
  sx_xlock(&proctree_lock);
  PGRP_LOCK(p1->p_pgrp);
  PROC_LOCK(p2);
  PROC_LOCK(p1);
  p2->p_flag |= p1->p_flag & P_SUGID;
  td2->td_pflags |= td->td_pflags & TDP_ALTSTACK;
  SESS_LOCK(p1->p_session);
  if (p1->p_session->s_ttyvp != nullptr && (p1->p_flag & P_CONTROLT)) p2->p_flag |= P_CONTROLT;
  SESS_UNLOCK(p1->p_session);
  if (flags & FORK_PPWAIT) p2->p_flag |= P_PPWAIT;
  if (p1->p_rtflags & PXF_POLICY) policy_eng_enforce_proc(p2);
  p2->p_pgrp = p1->p_pgrp;
  {
    using memberlist = list<proc, &proc::p_pglist>;
    memberlist::insert_after(p1, p2);
  }
  PGRP_UNLOCK(p1->p_pgrp);
  list<proc, &proc::p_sibling>::of(p2->p_children).init();
  callout_init(&p2->p_itcallout, 1);
  if (p1->p_rtflags & PXF_WATCHDOG) p2->p_rtflags |= PXF_WATCHDOG;
  ktrace_fork(p1, p2);
  if (p1->p_pfsflags & PF_FORK) {
    p2->p_stops = p1->p_stops;
    p2->p_pfsflags = p1->p_pfsflags;
  }
  p1->p_lock++;
  faultin(p1);
  PROC_UNLOCK(p1);
  struct proc *pptr = (flags & FORK_NOWAIT) ? initproc : p1;
  p2->p_pptr = pptr;
  list<proc, &proc::p_sibling>::of(pptr->p_children).insert_head(p2);
  sx_xunlock(&proctree_lock);
  p2->p_acflag = 0x1;
  PROC_UNLOCK(p2);

  // Steps 29-33: the address space and machine state, then runnable.
  vm_forkproc(td, p2, td2, flags);
  count_fork(p1, p2, flags);
  EVENTHANDLER_INVOKE(process_fork, p1, p2, flags);
  microuptime(&p2->p_stats->p_start);
  mtx_lock_spin(&sched_lock);
  p2->p_state = PRS_NORMAL;
  if ((flags & FORK_STOPPED) == 0) {
    td2->td_state = TDS_CAN_RUN;
    setrunqueue(td2, SRQ_BORING);
  }
  mtx_unlock_spin(&sched_lock);

  // Steps 34-36.
  PROC_LOCK(p1);
  if (--p1->p_lock == 0 && (p1->p_flag & P_WEXIT)) wakeup(&p1->p_lock);
  KNOTE_LOCKED(&p1->p_klist, kNoteFork | p2->p_pid);
  PROC_UNLOCK(p1);
  knote_fork(&p1->p_klist, p2->p_pid);
  PROC_LOCK(p2);
  while (p2->p_flag & P_PPWAIT) msleep(p1, &p2->p_mtx, kPpwaitPri, "ppwait", 0);
  PROC_UNLOCK(p2);
  if (single) end_single(td);
  *procp = p2;
  return 0;
}

struct rfork_args {
  int32_t flags;
};

namespace {
// The results of the fork calls: the child's pid (0 without a new
// process) for the parent.
int fork_call(struct thread *td, int flags) {
  struct proc *p2;
  int error = fork1(td, flags, 0, &p2);
  if (error == 0) {
    td->td_retval[0] = p2 != nullptr ? p2->p_pid : 0;
    td->td_retval[1] = 0;
  }
  return error;
}
}  // namespace

extern "C" int sys_fork(struct thread *td, void *) { return fork_call(td, FORK_COPY_FDS | FORK_PROC); }

extern "C" int sys_vfork(struct thread *td, void *) {
  return fork_call(td, static_cast<int>(FORK_COPY_FDS | FORK_PROC | FORK_SHARE_MEM | FORK_PPWAIT));
}

extern "C" int sys_rfork(struct thread *td, void *args) {
  int flags = static_cast<struct rfork_args *>(args)->flags;
  if (static_cast<uint32_t>(flags) & FORK_KERNEL_ONLY) return EINVAL;
  return fork_call(td, flags);
}

extern "C" void fork_exit(void (*callout)(void *, struct trapframe *), void *arg, struct trapframe *frame) {
  struct thread *td = curthread;
  struct proc *p = td->td_proc;
  td->td_oncpu = static_cast<int>(PCPU_GET(cpuid));
  // The switch that started this thread left the scheduler lock held for
  // it, once.
  sched_lock.mtx_lock = reinterpret_cast<uintptr_t>(td);
  sched_lock.mtx_recurse = 0;
  if (struct thread *dead = PCPU_GET(deadthread)) {
    PCPU_SET(deadthread, nullptr);
    thread_stash(dead);
  }
  mtx_unlock_spin(&sched_lock);
  callout(arg, frame);
  if (p != nullptr && (p->p_flag & P_KTHREAD)) {
    printf("Kernel thread \"%s\" (pid %d) exited prematurely.\n", p->p_comm, p->p_pid);
    kthread_exit(0);
  }
}

extern "C" void fork_return(struct thread *td, struct trapframe *frame) {
  userret(td, frame, 0);
  struct proc *p = td->td_proc;
  if ((p->p_traceflag & KTRFAC_SYSRET) && (td->td_pflags & TDP_INKTRACE) == 0) ktrsysret(2, 0, 0);
}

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
