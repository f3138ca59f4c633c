// Process debugging: the ptrace call, and what it shares with the process
// file system: another process's memory, its threads' registers and
// single-stepping, and the stop-on-event wait that the debugger resumes.

#include "sys/param.h"
#include "machine/reg.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/ptrace.h"
#include "sys/sched.h"
#include "sys/signal.h"
#include "sys/signalvar.h"
#include "sys/sx.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "vm/vm.h"
#include "vm/vm_extern.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "machine/md_var.h"

extern "C" {
int fill_regs(struct thread *td, struct reg *regs);
int set_regs(struct thread *td, const struct reg *regs);
int fill_fpregs(struct thread *td, struct fpreg *fpregs);
int set_fpregs(struct thread *td, const struct fpreg *fpregs);
int fill_dbregs(struct thread *td, struct dbreg *dbregs);
int set_dbregs(struct thread *td, const struct dbreg *dbregs);
int cpu_ptrace(struct thread *td, int req, void *addr, int data);
void thread_continued(struct proc *p);

// Optional replacement for proc_rwmem's page loop. A nonzero return means it handled the request
// and left the outcome in error.
int (*platform_proc_rwmem)(struct proc *p, struct uio *uio, int *error);
}

namespace {
constexpr int kStopEventPri = PUSER;  // an uninterruptible wait for the resumer
constexpr pid_t kPidMax = 99999;      // larger ids name threads
constexpr int kMaxSig = 128;

// A process that is swapped out has no registers within reach, so the answer is EIO. kern_ptrace
// calls faultin before its register requests get here.
template <class R, class F>
int if_resident(struct thread *td, R *regs, F fn) {
  if ((td->td_proc->p_sflag & PS_INMEM) == 0) return EIO;
  return fn(td, regs);
}
}  // namespace

extern "C" int proc_read_regs(struct thread *td, struct reg *regs) { return if_resident(td, regs, fill_regs); }
extern "C" int proc_write_regs(struct thread *td, struct reg *regs) {
  return if_resident(td, regs, [](struct thread *t, struct reg *r) { return set_regs(t, r); });
}
extern "C" int proc_read_fpregs(struct thread *td, struct fpreg *fpregs) {
  return if_resident(td, fpregs, fill_fpregs);
}
extern "C" int proc_write_fpregs(struct thread *td, struct fpreg *fpregs) {
  return if_resident(td, fpregs, [](struct thread *t, struct fpreg *r) { return set_fpregs(t, r); });
}
extern "C" int proc_read_dbregs(struct thread *td, struct dbreg *dbregs) {
  return if_resident(td, dbregs, fill_dbregs);
}
extern "C" int proc_write_dbregs(struct thread *td, struct dbreg *dbregs) {
  return if_resident(td, dbregs, [](struct thread *t, struct dbreg *r) { return set_dbregs(t, r); });
}
extern "C" int proc_sstep(struct thread *td) {
  if ((td->td_proc->p_sflag & PS_INMEM) == 0) return EIO;
  return ptrace_single_step(td);
}

// Moves the uio's bytes to or from p's address space at the uio's offset,
// a page at a time, faulting each page in on p's behalf. Writing may go
// through a read-only mapping (a debugger's breakpoint in text): the fault
// gives the process a private copy.
extern "C" int proc_rwmem(struct proc *p, struct uio *uio) {
  int error = 0;
  if (platform_proc_rwmem != nullptr && platform_proc_rwmem(p, uio, &error) != 0) return error;
  vm_map_t map = &p->p_vmspace->vm_map;
  const bool writing = uio->rw == DIR_WRITE;
  const vm_prot_t reqprot = writing ? (VM_PROT_WRITE | VM_PROT_OVERRIDE_WRITE) : VM_PROT_READ;
  while (error == 0 && uio->remaining > 0) {
    // Recomputed on each pass from the offset that the copy has advanced. With 4096-byte pages, 32
    // bytes at 0x1ff0 become 16 at the end of the page at 0x1000 and 16 at 0x2000.
    vm_offset_t uva = static_cast<vm_offset_t>(uio->offset);
    vm_offset_t pageno = trunc_page(uva);
    vm_offset_t page_offset = uva - pageno;
    int len = static_cast<int>(PAGE_SIZE - page_offset);
    if (len > uio->remaining) len = uio->remaining;
    // A write goes through the kernel's own mapping of the page, which
    // leaves no modified bit: the fault marks the page dirty.
    if (vm_fault(map, pageno, reqprot, writing ? FAULT_DIRTY : FAULT_NORMAL) != KR_SUCCESS) return EFAULT;
    vm_map_t tmap = map;
    vm_map_entry_t entry;
    vm_object_t object;
    vm_pindex_t pindex;
    vm_prot_t prot;
    boolean_t wired;
    // Finds the object behind the address now that the fault has settled it. On success the map
    // stays locked until vm_map_lookup_done, so each later exit has to call that.
    if (vm_map_lookup(&tmap, pageno, reqprot, &entry, &object, &pindex, &prot, &wired) != KR_SUCCESS)
      return EFAULT;
    VM_OBJECT_LOCK(object);
    vm_page_t m;
    // A read may find its page further down the chain of backing objects; a backing_offset of two
    // pages turns index 3 into 5. A write must not follow, as it would change a page shared with
    // others. The backing object is locked before the upper one is released, so the link cannot
    // change in between.
    while ((m = vm_page_lookup(object, pindex)) == nullptr && !writing && object->backing_object != nullptr) {
      vm_object_t backing = object->backing_object;
      pindex += atop(object->backing_offset);
      VM_OBJECT_LOCK(backing);
      VM_OBJECT_UNLOCK(object);
      object = backing;
    }
    if (m == nullptr) {
      VM_OBJECT_UNLOCK(object);
      vm_map_lookup_done(tmap, entry);
      return EFAULT;
    }
    // Held before the object lets go of it, so that it cannot be freed.
    mtx_lock(&vm_page_queue_mtx);
    vm_page_hold(m);
    mtx_unlock(&vm_page_queue_mtx);
    VM_OBJECT_UNLOCK(object);
    vm_map_lookup_done(tmap, entry);
    // A failure on a later page leaves the earlier bytes moved, and uio->remaining shows how far
    // the transfer got.
    error = uiomove_fromphys(&m, page_offset, len, uio);
    mtx_lock(&vm_page_queue_mtx);
    vm_page_unhold(m);
    mtx_unlock(&vm_page_queue_mtx);
  }
  return error;
}

extern "C" void stopevent(struct proc *p, u_int event, u_int val) {
  // The caller holds p's mutex, which msleep releases during the wait and takes again before
  // returning.
  mtx_assert(&p->p_mtx, MA_OWNED);
  // The process stays here until a resumer sets p_step to 0 and wakes its address. Each pass posts
  // the event again, because a wakeup alone does not end the stop and the shared fields may have
  // changed during the sleep.
  p->p_step = 1;
  do {
    p->p_xstat = static_cast<uint16_t>(val);
    p->p_xthread = nullptr;
    p->p_stype = static_cast<int>(event);
    // Rouses whoever waits on p_stype for an event to arrive.
    wakeup(&p->p_stype);
    (void)msleep(&p->p_step, &p->p_mtx, kStopEventPri, "stopevent", 0);
  } while (p->p_step);
}

// ---- ptrace ------------------------------------------------------------------

namespace {

bool printed_not_stopped_for_tracer;

// Most of these read or change parent links, which the tree lock protects. It has to be taken
// before a process lock, so the choice is made from the request number alone.
bool takes_tree_lock(int req) {
  switch (req) {
    case PT_TRACE_ME: case PT_CONTINUE: case PT_STEP: case PT_ATTACH: case PT_DETACH:
    case PT_TO_SCE: case PT_TO_SCX: case PT_SYSCALL:
      return true;
    default:
      return false;
  }
}

// The process holding thread `tid`, locked, and the thread; none: ESRCH.
struct proc *find_by_tid(int32_t tid, struct thread **tdp) {
  sx_slock(&allproc_lock);
  for (struct proc *p = allproc.lh_first; p != nullptr; p = proclist::next(p)) {
    // Each process is locked before its threads are searched. The match is returned still locked,
    // which keeps it from going away once the list lock is dropped.
    PROC_LOCK(p);
    mtx_lock_spin(&sched_lock);
    for (struct thread *td = p->p_threads; td != nullptr; td = td->td_pnext)
      if (td->td_tid == tid) {
        mtx_unlock_spin(&sched_lock);
        sx_sunlock(&allproc_lock);
        *tdp = td;
        return p;
      }
    mtx_unlock_spin(&sched_lock);
    PROC_UNLOCK(p);
  }
  sx_sunlock(&allproc_lock);
  return nullptr;
}

// Whether p is stopped, wholly, with the stop collected by wait.
bool stopped_and_collected(struct proc *p) {
  // All threads must be suspended: with 3 threads and a p_suspcount of 2, one is still running and
  // its registers would change under the debugger.
  return (p->p_flag & (P_STOPPED_SIG | P_STOPPED_TRACE)) && p->p_suspcount == p->p_numthreads &&
         (p->p_flag & P_WAITED);
}

// Step 8: may td make request req of p (locked)?
int may_request(struct thread *td, struct proc *p, int req, struct thread *target) {
  switch (req) {
    case PT_TRACE_ME:
      return 0;
    case PT_ATTACH:
      // Attaching makes the caller the target's parent, and a process cannot be its own.
      if (p == td->td_proc) return EINVAL;
      if (p->p_flag & P_TRACED) return EBUSY;
      // Reparenting an ancestor under its own descendant would turn the parent chain into a loop.
      if (td->td_proc->p_flag & P_TRACED) {
        // A traced debugger may not attach to its own ancestors.
        for (struct proc *pp = td->td_proc->p_pptr; pp != nullptr; pp = pp->p_pptr)
          if (pp == p) return EINVAL;
      }
      return 0;
    case PT_CLEARSTEP:
      // A thread may clear its own stepping without being traced; for another thread the full
      // checks below apply.
      if (target == td) return 0;
      [[fallthrough]];
    default:
      // The order decides the error: EPERM when nobody traces p, then EBUSY when another process
      // does or when p is not yet stopped and collected. The tracer is recognised as the parent,
      // which attaching made it.
      if ((p->p_flag & P_TRACED) == 0) return EPERM;
      if (p->p_pptr != td->td_proc) return EBUSY;
      if (!stopped_and_collected(p)) return EBUSY;
      if ((p->p_flag & P_STOPPED_TRACE) == 0 && !printed_not_stopped_for_tracer) {
        printed_not_stopped_for_tracer = true;
        printf("P_STOPPED_TRACE not set.\n");
      }
      return 0;
  }
}

void release_hold(struct proc *p) {
  // Undoes the p_lock hold taken in kern_ptrace. An exiting process waits for the count to reach
  // 0, so the last holder wakes it.
  p->p_lock--;
  if ((p->p_flag & P_WEXIT) && p->p_lock == 0) wakeup(&p->p_lock);
}

// A word in or out of p at addr through proc_rwmem (p unlocked).
int rw_word(struct thread *td, struct proc *p, uint32_t addr, int32_t *word, enum uio_rw rw) {
  struct iovec iov = {word, sizeof *word};
  struct uio uio = {&iov, 1, static_cast<int64_t>(addr), sizeof *word, SEG_SYS, rw, td};
  int error = proc_rwmem(p, &uio);
  // A transfer that stopped short must not pass for success, so it becomes EINVAL. EFAULT is
  // passed on as it is.
  if (uio.remaining != 0 && (error == 0 || error == ENOSPC || error == EPERM)) error = EINVAL;
  return error;
}

// Resumes p (locked) with sig, as the continue family, attach and kill do.
void deliver(struct proc *p, struct thread *target, int sig, bool detaching) {
  mtx_lock_spin(&sched_lock);
  // The chosen signal replaces the one the thread stopped for, and 0 discards it. Thread flags
  // change under sched_lock.
  target->td_flags &= ~TDF_XSIG;
  target->td_xsig = sig;
  mtx_unlock_spin(&sched_lock);
  p->p_xstat = static_cast<uint16_t>(sig);
  p->p_xthread = nullptr;
  if (p->p_flag & (P_STOPPED_SIG | P_STOPPED_TRACE)) {
    mtx_lock_spin(&sched_lock);
    // After a detach no debugger is left to resume threads it had suspended one by one, so all of
    // them are released.
    if (detaching)
      for (struct thread *t = p->p_threads; t != nullptr; t = t->td_pnext) t->td_flags &= ~TDF_DBSUSPEND;
    mtx_unlock_spin(&sched_lock);
    thread_continued(p);
    // The stop flags go before thread_unsuspend, so that a released thread does not find the
    // process still marked as stopped.
    p->p_flag &= ~(P_STOPPED_SIG | P_STOPPED_TRACE | P_WAITED);
    mtx_lock_spin(&sched_lock);
    thread_unsuspend(p);
    mtx_unlock_spin(&sched_lock);
  } else if (sig != 0) {
    // A process that is not stopped, such as one just attached to, gets an ordinary signal;
    // attaching sends SIGSTOP this way.
    psignal(p, sig);
  }
}

// Detach's parent: the one before tracing, or init (which is then told
// with SIGCHLD) when that one is gone. p locked; it is unlocked meanwhile.
void restore_parent(struct proc *p) {
  // When the debugger was the real parent all along, nothing has to move and only the tracing
  // state is cleared.
  if (p->p_oppid != p->p_pptr->p_pid) {
    pid_t oppid = p->p_oppid;
    // pfind locks the process it returns, so p is unlocked first to avoid holding two process
    // locks. The tree lock, still held, keeps the parent links steady meanwhile.
    PROC_UNLOCK(p);
    struct proc *pp = pfind(oppid);
    const bool gone = pp == nullptr;
    if (gone)
      pp = initproc;
    else
      PROC_UNLOCK(pp);
    PROC_LOCK(p);
    if (gone) p->p_sigparent = SIGCHLD;
    proc_reparent(p, pp);
  }
  p->p_flag &= ~(P_TRACED | P_WAITED);
  p->p_oppid = 0;
}


// The request on its target once every check passed (p locked, held).
int do_request(struct thread *td, struct proc *p, struct thread *target, int req, void *kaddr, int data,
               bool *tree_locked) {
  // Requests without a record take a 32-bit user address.
  const auto addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(kaddr));
  switch (req) {
    case PT_TRACE_ME:
      p->p_flag |= P_TRACED;
      // Remembered so that restore_parent can undo the reparenting at detach.
      p->p_oppid = p->p_pptr->p_pid;
      return 0;

    case PT_ATTACH:
      p->p_flag |= P_TRACED;
      p->p_oppid = p->p_pptr->p_pid;
      if (p->p_pptr != td->td_proc) proc_reparent(p, td->td_proc);
      // Leaves the switch for deliver, so the target stops and the debugger has a stop to collect
      // with wait.
      data = SIGSTOP;
      break;

    case PT_STEP: case PT_CONTINUE: case PT_TO_SCE: case PT_TO_SCX: case PT_SYSCALL: case PT_DETACH:
      // The unsigned comparison also rejects negative numbers: -1 becomes 4294967295, far above
      // 128. Zero passes and means no signal.
      if (static_cast<u_int>(data) > static_cast<u_int>(kMaxSig)) return EINVAL;
      if (req == PT_STEP) {
        PROC_UNLOCK(p);
        int error = ptrace_single_step(target);
        PROC_LOCK(p);
        if (error != 0) return error;
      }
      if (req == PT_TO_SCE) p->p_stops |= S_PT_SCE;
      if (req == PT_TO_SCX) p->p_stops |= S_PT_SCX;
      if (req == PT_SYSCALL) p->p_stops |= S_PT_SCE | S_PT_SCX;
      // An address of 1 means carry on from where the process stopped; any other value becomes the
      // new program counter. On failure the process stays stopped.
      if (addr != 1) {
        PROC_UNLOCK(p);
        int error = ptrace_set_pc(target, addr);
        PROC_LOCK(p);
        if (error != 0) return error;
      }
      // Comes before deliver, so that the process is no longer marked as traced when it starts to
      // run.
      if (req == PT_DETACH) restore_parent(p);
      break;

    case PT_KILL:
      data = SIGKILL;
      break;

    case PT_READ_I: case PT_READ_D: {
      int32_t word = 0;
      // Faulting in a page may sleep, so the process lock is dropped. The hold taken in
      // kern_ptrace keeps p in place.
      PROC_UNLOCK(p);
      int error = rw_word(td, p, addr, &word, DIR_READ);
      PROC_LOCK(p);
      // The word is the call's return value, so a stored -1 looks like a failure unless the caller
      // also checks errno.
      if (error == 0) td->td_retval[0] = word;
      return error;
    }
    case PT_WRITE_I: case PT_WRITE_D: {
      int32_t word = data;
      PROC_UNLOCK(p);
      int error = rw_word(td, p, addr, &word, DIR_WRITE);
      PROC_LOCK(p);
      return error;
    }

    case PT_IO: {
      auto *piod = static_cast<struct ptrace_io_desc *>(kaddr);
      enum uio_rw rw;
      switch (piod->piod_op) {
        case PIOD_READ_D: case PIOD_READ_I: rw = DIR_READ; break;
        case PIOD_WRITE_D: case PIOD_WRITE_I: rw = DIR_WRITE; break;
        default: return EINVAL;
      }
      // piod_addr is in the debugger's memory and piod_offs in the target's, so the vector takes
      // the first and the uio offset the second.
      struct iovec iov = {reinterpret_cast<void *>(static_cast<uintptr_t>(piod->piod_addr)), piod->piod_len};
      struct uio uio = {&iov, 1, static_cast<int64_t>(piod->piod_offs), static_cast<int32_t>(piod->piod_len),
                        SEG_USER, rw, td};
      PROC_UNLOCK(p);
      int error = proc_rwmem(p, &uio);
      PROC_LOCK(p);
      // Turns the length asked for into the length moved: 100 bytes with 40 left over gives 60.
      piod->piod_len -= static_cast<uint32_t>(uio.remaining);
      return error;
    }

    case PT_LWPINFO: {
      // data is the caller's record size and later the length of sys_ptrace's copyout, so this
      // bound keeps that copy within the record.
      if (data <= 0 || data > static_cast<int>(sizeof(struct ptrace_lwpinfo))) return EINVAL;
      auto *pl = static_cast<struct ptrace_lwpinfo *>(kaddr);
      pl->pl_lwpid = target->td_tid;
      pl->pl_event = (target->td_flags & TDF_XSIG) ? PL_EVENT_SIGNAL : PL_EVENT_NONE;
      pl->pl_flags = 0;
      if (target->td_pflags & TDP_SA) {
        pl->pl_flags = PL_FLAG_SA;
        if (target->td_upcall != nullptr && (target->td_pflags & TDP_CAN_UNBIND) == 0) pl->pl_flags |= PL_FLAG_BOUND;
      }
      return 0;
    }
    case PT_GETNUMLWPS:
      td->td_retval[0] = p->p_numthreads;
      return 0;
    case PT_GETLWPLIST: {
      if (data <= 0) return EINVAL;
      // With 5 threads and room for 3, n is 3. The allocation may sleep, so p is unlocked for it,
      // and the loop stops at n even if threads were added meanwhile.
      int n = p->p_numthreads < data ? p->p_numthreads : data;
      PROC_UNLOCK(p);
      auto *ids = static_cast<int32_t *>(malloc(static_cast<size_t>(n) * sizeof(int32_t), M_TEMP, M_WAITOK));
      PROC_LOCK(p);
      int filled = 0;
      mtx_lock_spin(&sched_lock);
      for (struct thread *t = p->p_threads; t != nullptr && filled < n; t = t->td_pnext) ids[filled++] = t->td_tid;
      mtx_unlock_spin(&sched_lock);
      PROC_UNLOCK(p);
      int error = copyout(ids, reinterpret_cast<void *>(static_cast<uintptr_t>(addr)),
                          static_cast<size_t>(filled) * sizeof(int32_t));
      free(ids, M_TEMP);
      PROC_LOCK(p);
      // Threads may have exited while p was unlocked: the ids filled count.
      if (error == 0) td->td_retval[0] = filled;
      return error;
    }

    case PT_CLEARSTEP: return ptrace_clear_single_step(target);
    case PT_SETSTEP: return ptrace_single_step(target);
    case PT_SUSPEND:
      mtx_lock_spin(&sched_lock);
      // Holds back this one thread when the process continues. The mark lasts until PT_RESUME or a
      // detach.
      target->td_flags |= TDF_DBSUSPEND;
      mtx_unlock_spin(&sched_lock);
      return 0;
    case PT_RESUME:
      mtx_lock_spin(&sched_lock);
      target->td_flags &= ~TDF_DBSUSPEND;
      mtx_unlock_spin(&sched_lock);
      return 0;

    case PT_GETREGS: return proc_read_regs(target, static_cast<struct reg *>(kaddr));
    case PT_SETREGS: return proc_write_regs(target, static_cast<struct reg *>(kaddr));
    case PT_GETFPREGS:
      return proc_read_fpregs(target, static_cast<struct fpreg *>(kaddr));
    case PT_SETFPREGS:
      return proc_write_fpregs(target, static_cast<struct fpreg *>(kaddr));
    case PT_GETDBREGS:
      return proc_read_dbregs(target, static_cast<struct dbreg *>(kaddr));
    case PT_SETDBREGS:
      return proc_write_dbregs(target, static_cast<struct dbreg *>(kaddr));

    default:
      if (req >= PT_FIRSTMACH) {
        PROC_UNLOCK(p);
        int error = cpu_ptrace(td, req, kaddr, data);
        PROC_LOCK(p);
        return error;
      }
      return EINVAL;
  }

  // The continue family, attach and kill resume the process.
  if (*tree_locked) {
    // Parent links are settled by now, so the tree lock need not be held while the process is
    // resumed. Clearing the caller's flag stops kern_ptrace from releasing it twice.
    sx_xunlock(&proctree_lock);
    *tree_locked = false;
  }
  deliver(p, target, data, req == PT_DETACH);
  return 0;
}

}  // namespace

// ptrace on kernel records: addr is the kernel record of the requests
// that take or fill one, else the request's own 32-bit argument.
extern "C" int kern_ptrace(struct thread *td, int req, pid_t pid, void *addr, int data) {
  if (fips_level > 0) return EPERM;
  bool tree_locked = takes_tree_lock(req);
  if (tree_locked) sx_xlock(&proctree_lock);
  auto fail = [&](int error) {
    if (tree_locked) sx_xunlock(&proctree_lock);
    return error;
  };

  struct proc *p;
  struct thread *target = nullptr;
  if (req == PT_TRACE_ME) {
    p = td->td_proc;
    PROC_LOCK(p);
  } else if (pid <= kPidMax) {
    // pfind returns the process locked, just as find_by_tid does. An id of 100 names a process
    // here, and 100200 a thread.
    if ((p = pfind(pid)) == nullptr) return fail(ESRCH);
  } else if ((p = find_by_tid(pid, &target)) == nullptr) {
    return fail(ESRCH);
  }
  auto fail_locked = [&](int error) {
    PROC_UNLOCK(p);
    return fail(error);
  };
  if (p->p_flag & P_WEXIT) return fail_locked(ESRCH);
  // Visibility is tested first, so a process hidden from the caller gives that error before
  // debugging rights are considered.
  if (int error = p_cansee(td, p)) return fail_locked(error);
  if (int error = p_candebug(td, p)) return fail_locked(error);

  // An executable marked not traceable: refused, and detached when traced
  // (the detach's own outcome is not reported).
  bool forced_detach = false;
  if (p->p_textvp != nullptr && (p->p_textvp->v_vflag & VV_NOTRACE)) {
    if ((p->p_flag & P_TRACED) == 0) return fail_locked(EPERM);
    forced_detach = true;
    req = PT_DETACH;
    // The tree lock comes before a process lock in the locking order, so p is released while it is
    // taken.
    if (!tree_locked) {
      PROC_UNLOCK(p);
      sx_xlock(&proctree_lock);
      tree_locked = true;
      PROC_LOCK(p);
    }
  }
  if (p->p_flag & P_SYSTEM) return fail_locked(EINVAL);

  if (target == nullptr) {
    // Prefers the thread that reported the stop; without one, the first thread stands for the
    // process.
    if ((p->p_flag & P_STOPPED_TRACE) && p->p_xthread != nullptr)
      target = p->p_xthread;
    else
      target = p->p_threads;
  }
  if (int error = may_request(td, p, req, target)) return fail_locked(forced_detach ? EPERM : error);

  // The hold must precede do_request, which drops p's lock in several places and relies on the
  // process staying. faultin brings it back into memory for the register requests.
  p->p_lock++;
  faultin(p);
  td->td_retval[0] = 0;
  int error = do_request(td, p, target, req, addr, data, &tree_locked);
  release_hold(p);
  PROC_UNLOCK(p);
  if (tree_locked) sx_xunlock(&proctree_lock);
  return forced_detach ? EPERM : error;
}

namespace {
// Sizes of the records a request copies in before the call, and out after.
struct record_size {
  int req;
  uint32_t in, out;
};
// Requests absent from this table hand the user's address through unchanged. PT_LWPINFO is listed
// with zero sizes so that it still gets a kernel record.
constexpr record_size kRecords[] = {
    {PT_IO, sizeof(struct ptrace_io_desc), sizeof(struct ptrace_io_desc)},
    {PT_SETREGS, sizeof(struct reg), 0},       {PT_GETREGS, 0, sizeof(struct reg)},
    {PT_SETFPREGS, sizeof(struct fpreg), 0},   {PT_GETFPREGS, 0, sizeof(struct fpreg)},
    {PT_SETDBREGS, sizeof(struct dbreg), 0},   {PT_GETDBREGS, 0, sizeof(struct dbreg)},
    {PT_LWPINFO, 0, 0},  // data bytes out
};
static_assert(sizeof(struct ptrace_io_desc) == 16 && sizeof(struct ptrace_lwpinfo) == 12);
}  // namespace

// ptrace: request, pid, address, data.
extern "C" int sys_ptrace(struct thread *td, const uint32_t *args) {
  const int req = static_cast<int>(args[0]);
  const pid_t pid = static_cast<pid_t>(args[1]);
  const uint32_t uaddr = args[2];
  const int data = static_cast<int>(args[3]);
  // One call uses one record at most, so they share storage. do_request works on this kernel copy
  // and does not touch the user's record.
  union {
    struct ptrace_io_desc piod;
    struct ptrace_lwpinfo pl;
    struct reg reg;
    struct fpreg fpreg;
    struct dbreg dbreg;
  } r;
  const record_size *rec = nullptr;
  for (const record_size &k : kRecords)
    if (k.req == req) rec = &k;

  void *user = reinterpret_cast<void *>(static_cast<uintptr_t>(uaddr));
  if (rec == nullptr) return kern_ptrace(td, req, pid, user, data);
  if (rec->in != 0)
    if (int error = copyin(user, &r, rec->in)) return error;
  int error = kern_ptrace(td, req, pid, &r, data);
  // On failure nothing is copied out, so the caller's record keeps its old contents.
  if (error != 0) return error;
  // With a data of 8, the first 8 of the record's 12 bytes go out. kern_ptrace has already refused
  // lengths outside 1 to 12.
  uint32_t out = req == PT_LWPINFO ? static_cast<uint32_t>(data) : rec->out;
  if (out != 0) error = copyout(&r, user, out);
  return error;
}
