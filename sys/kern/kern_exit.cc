// Process exit and wait: exit1 releases what the process can while it
// still runs, in a fixed order, hands its children to init and leaves a
// zombie with its status and usage; kern_wait reaps zombies and reports
// stops and continues to the parent.

#include "sys/param.h"
#include "sys/acct.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/eventhandler.h"
#include "sys/filedesc.h"
#include "sys/kclock.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/kinfo_proc.h"
#include "sys/proc.h"
#include "sys/sigio.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/signal.h"
#include "sys/sx.h"
#include "sys/namei.h"
#include "sys/signalvar.h"
#include "sys/tty.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "sys/wait.h"
#include "geom/geom_idle.h"

#include "machine/atomic.h"
#include "vm/pmap.h"
#include "vm/uma.h"
#include "vm/vm_extern.h"
#include "vm/vm_kushmem.h"
#include "vm/vm_map.h"
#include "vm/vm_map_calls.h"

MALLOC_DEFINE(M_ZOMBIE, "zombie", "zombie proc status");

void (*rtl_do_exit_handler)(int status);
// Set by the lock daemon's support code, which owns p_nlminfo.
void (*nlminfo_release_p)(struct proc *p);

namespace {
constexpr int kExitPri = 92;
constexpr int kStoppedStatus = 0x7f;
constexpr int kContinuedStatus = 0x13;
constexpr long kNoteExit = 0x80000000L;
constexpr int kWaitOptions = WNOHANG | WUNTRACED | WCONTINUED | WLINUXCLONE;
constexpr u_int kStopAtExit = 0x20;  // the debugger's stop-at-exit bit

using childlist = list<proc, &proc::p_sibling>;

// Step 16: the last holder of the address space empties it; its record is
// freed at reaping.
void release_vmspace(struct proc *p) {
  struct vmspace *vm = p->p_vmspace;
  atomic_add_int(reinterpret_cast<volatile u_int *>(&vm->vm_exitingcnt), 1);
  u_int refcnt;
  do {
    refcnt = static_cast<u_int>(vm->vm_refcnt);
  } while (!atomic_cmpset_int(reinterpret_cast<volatile u_int *>(&vm->vm_refcnt), refcnt, refcnt - 1));
  if (refcnt == 1) {
    shmexit(vm);
    pmap_remove_pages(vmspace_pmap(vm), vm_map_min(&vm->vm_map), vm_map_max(&vm->vm_map));
    (void)vm_map_remove(&vm->vm_map, vm_map_min(&vm->vm_map), vm_map_max(&vm->vm_map));
  }
}

// Step 25: the children go to init; traced ones are killed.
void orphan_children(struct proc *p) {
  struct proc *q = childlist::of(p->p_children).first();
  if (q != nullptr) wakeup(initproc);
  while (q != nullptr) {
    struct proc *next = childlist::next(q);
    PROC_LOCK(q);
    proc_reparent(q, initproc);
    q->p_sigparent = SIGCHLD;
    if (q->p_flag & P_TRACED) {
      q->p_flag &= ~(P_TRACED | P_STOPPED_TRACE);
      psignal(q, SIGKILL);
    }
    PROC_UNLOCK(q);
    q = next;
  }
}

// Step e of the wait: the zombie's last resources go and its record
// returns to the zone.
void reap(struct thread *td, struct proc *p) {
  sx_xlock(&allproc_lock);
  proclist::remove(p);
  sx_xunlock(&allproc_lock);
  childlist::remove(p);
  leavepgrp(p);
  sx_xunlock(&proctree_lock);
  p->p_xstat = 0;
  struct proc *q = td->td_proc;
  PROC_LOCK(q);
  if (p->p_ru != nullptr) {
    struct rusage_ext rux;
    proc_rux(p, &rux);
    ruadd(&q->p_stats->p_cru, &q->p_crux, p->p_ru, &rux);
  }
  PROC_UNLOCK(q);
  free(p->p_ru, M_ZOMBIE);
  p->p_ru = nullptr;
  (void)chgproccnt(p->p_ucred->cr_ruidinfo, -1, 0);
  crfree(p->p_ucred);
  p->p_ucred = nullptr;
  sigacts_free(p->p_sigacts);
  p->p_sigacts = nullptr;
  pargs_drop(p->p_args);
  p->p_args = nullptr;
  thread_wait(p);
  vm_waitproc(p);
  uma_zfree(proc_zone, p);
  sx_xlock(&allproc_lock);
  nprocs--;
  sx_xunlock(&allproc_lock);
}

// A leaving session leader's terminal: its foreground group hears SIGHUP,
// the output drains, and the terminal vnode is revoked and leaves the
// session, which keeps its terminal pointer. Called and returns with
// proctree_lock held exclusively; drops it around the drain and the revoke.
void release_controlling_terminal(struct thread *td, struct session *sp) {
  bool giant = vfs_lock_giant(sp->s_ttyvp);
  struct tty *tp = sp->s_ttyp;
  if (tp != nullptr && tp->t_session == sp) {
    if (struct pgrp *pg = tp->t_pgrp) {
      PGRP_LOCK(pg);
      pgsignal(pg, SIGHUP, 1);
      PGRP_UNLOCK(pg);
    }
    sx_xunlock(&proctree_lock);
    (void)ttywait(tp);
    sx_xlock(&proctree_lock);
    if (struct vnode *vp = sp->s_ttyvp) {
      SESS_LOCK(sp);
      sp->s_ttyvp = nullptr;
      SESS_UNLOCK(sp);
      sx_xunlock(&proctree_lock);
      (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
      (void)VOP_REVOKE(vp, REVOKEALL);
      vput(vp);
      sx_xlock(&proctree_lock);
    }
  }
  if (struct vnode *vp = sp->s_ttyvp) {
    SESS_LOCK(sp);
    sp->s_ttyvp = nullptr;
    SESS_UNLOCK(sp);
    vrele(vp);
  }
  vfs_unlock_giant(giant);
}

bool matches(struct proc *p, pid_t pid) {
  return pid == WAIT_ANY || p->p_pid == pid || (p->p_pgrp != nullptr && p->p_pgrp->pg_id == -pid);
}
}  // namespace

extern "C" void exit1(struct thread *td, int rv) {
  struct proc *p = td->td_proc;
  while (mtx_owned(&Giant)) mtx_unlock(&Giant);
  if (p == initproc) {
    printf("init died (signal %d, exit %d)\n", rv & 0x7f, (rv >> 8) & 0xff);
    panic("Going nowhere without my init!");
  }

  // Steps 3-5: alone in the process, marked exiting, no holds left.
  PROC_LOCK(p);
  if (p->p_flag & P_HADTHREADS) {
    do {
      thread_suspend_check(0);
    } while (thread_single(SINGLE_MODE_EXIT) != 0);
  }
  if (p->p_stops & kStopAtExit) stopevent(p, kStopAtExit, static_cast<u_int>(rv));
  p->p_flag |= P_WEXIT;
  wakeup(&p->p_stops);
  while (p->p_lock > 0) msleep(&p->p_lock, &p->p_mtx, kExitPri, "exithold", 0);
  PROC_UNLOCK(p);

  // Step 6: a leader waits for its peers.
  if (p->p_leader == p) {
    mtx_lock(&ppeers_lock);
    for (struct proc *q = p->p_peers; q != nullptr; q = q->p_peers) {
      PROC_LOCK(q);
      psignal(q, SIGKILL);
      PROC_UNLOCK(q);
    }
    while (p->p_peers != nullptr) msleep(p, &ppeers_lock, kExitPri, "exit1", 0);
    mtx_unlock(&ppeers_lock);
  }

  EVENTHANDLER_INVOKE(process_exit, p);
  auto *ru = static_cast<struct rusage *>(malloc(sizeof(struct rusage), M_ZOMBIE, M_WAITOK | M_ZERO));

  // Step 9: no profiling, tracing, vfork wait or pending signals.
  PROC_LOCK(p);
  stopprofclock(p);
  p->p_flag &= ~(P_TRACED | P_PPWAIT);
  p->p_siglist = {};
  td->td_siglist = {};
  if (timevalisset(&p->p_realtimer.it_value) && callout_stop(&p->p_itcallout) == 0) {
    timevalclear(&p->p_realtimer.it_interval);
    while (callout_active(&p->p_itcallout)) msleep(&p->p_itcallout, &p->p_mtx, kExitPri, "ritwait", 0);
  }
  PROC_UNLOCK(p);

  // Steps 10-17: SIGIO ownerships, descriptors, storage events, peers,
  // the real-time layer, the address space, acknowledgement memory.
  mtx_lock(&Giant);
  funsetownlst(&p->p_sigiolst);
  mtx_unlock(&Giant);
  if (nlminfo_release_p != nullptr && p->p_nlminfo != nullptr) nlminfo_release_p(p);
  fdfree(td);
  if (td->td_pflags & TDP_GEOM) g_waitidle();
  mtx_lock(&ppeers_lock);
  if (p->p_leader != p && p->p_leader->p_peers != nullptr) {
    for (struct proc *q = p->p_leader; q->p_peers != nullptr; q = q->p_peers) {
      if (q->p_peers == p) {
        q->p_peers = p->p_peers;
        wakeup(p->p_leader);
        break;
      }
    }
  }
  mtx_unlock(&ppeers_lock);
  if (rtl_do_exit_handler != nullptr) rtl_do_exit_handler(rv);
  release_vmspace(p);
  if (p->p_ack_base != 0) kuackmem_detach(p);

  // Steps 18-19: a session leader gives up the session and its terminal.
  sx_xlock(&proctree_lock);
  struct session *sp = p->p_session;
  if (sp != nullptr && sp->s_leader == p) {
    if (sp->s_ttyvp != nullptr) release_controlling_terminal(td, sp);
    SESS_LOCK(sp);
    sp->s_leader = nullptr;
    SESS_UNLOCK(sp);
  }
  fixjobc(p, p->p_pgrp, 0);
  sx_xunlock(&proctree_lock);

  // Step 20: the accounting record.
  (void)acct_process(td);

  // Step 21: tracing into a file ends.
  {
    struct vnode *tracevp;
    struct ucred *tracecred;
    PROC_LOCK(p);
    ktrace_detach(p, &tracevp, &tracecred);
    PROC_UNLOCK(p);
    ktrace_release(tracevp, tracecred);
  }

  // Steps 22-24: executable, limits, and off the live list.
  if (p->p_textvp != nullptr) {
    struct vnode *vtmp = p->p_textvp;
    p->p_textvp = nullptr;
    mtx_lock(&Giant);
    vrele(vtmp);
    mtx_unlock(&Giant);
  }
  PROC_LOCK(p);
  struct plimit *plim = p->p_limit;
  p->p_limit = nullptr;
  PROC_UNLOCK(p);
  if (plim != nullptr) lim_free(plim);
  sx_xlock(&allproc_lock);
  proclist::remove(p);
  proclist::of(zombproc).insert_head(p);
  list<proc, &proc::p_hash>::remove(p);
  sx_xunlock(&allproc_lock);

  sx_xlock(&proctree_lock);
  orphan_children(p);

  // Step 26: the status and usage the zombie keeps.
  PROC_LOCK(p);
  p->p_xstat = static_cast<uint16_t>(rv);
  p->p_xthread = td;
  p->p_stats->p_ru.ru_nvcsw++;
  *ru = p->p_stats->p_ru;
  p->p_ru = ru;
  KNOTE_LOCKED(&p->p_klist, kNoteExit);
  knlist_delete(&p->p_klist, td, 1);

  // Steps 27-29: the parent is told; a parent that wants no zombies
  // passes the child to init.
  struct proc *pp = p->p_pptr;
  PROC_LOCK(pp);
  mtx_lock(&pp->p_sigacts->ps_mtx);
  if (pp->p_sigacts->ps_flag & (SAF_NO_ZOMBIES | SAF_CHILD_SIG_IGNORED)) {
    mtx_unlock(&pp->p_sigacts->ps_mtx);
    PROC_UNLOCK(pp);
    proc_reparent(p, initproc);
    p->p_sigparent = SIGCHLD;
    PROC_LOCK(initproc);
    if (childlist::of(pp->p_children).first() == nullptr) wakeup(pp);
    pp = initproc;
  } else {
    mtx_unlock(&pp->p_sigacts->ps_mtx);
  }
  if (pp == initproc)
    psignal(pp, SIGCHLD);
  else if (p->p_sigparent != 0)
    psignal(pp, p->p_sigparent);
  PROC_UNLOCK(pp);
  if (p->p_flag & P_KTHREAD) wakeup(p);
  PROC_UNLOCK(p);

  cpu_exit(td);

  // Step 31: a zombie; the last thread leaves for good.
  PROC_LOCK(p);
  PROC_LOCK(p->p_pptr);
  sx_xunlock(&proctree_lock);
  wakeup(p->p_pptr);
  mtx_lock_spin(&sched_lock);
  p->p_state = PRS_ZOMBIE;
  PROC_UNLOCK(p->p_pptr);
  sched_exit(p->p_pptr, td);
  knlist_destroy(&p->p_klist);
  thread_exit();
}

extern "C" void proc_reparent(struct proc *child, struct proc *parent) {
  if (child->p_pptr == parent) return;
  childlist::remove(child);
  childlist::of(parent->p_children).insert_head(child);
  child->p_pptr = parent;
}

extern "C" int kern_wait(struct thread *td, pid_t pid, int *status, int options, struct rusage *rusage) {
  struct proc *q = td->td_proc;
  if (pid == 0) {
    PROC_LOCK(q);
    pid = -q->p_pgrp->pg_id;
    PROC_UNLOCK(q);
  }
  if (options & ~kWaitOptions) return EINVAL;
  bool want_clones = (options & WLINUXCLONE) != 0;
  for (;;) {
    if (q->p_flag & P_CHILD_STOPPED) {
      PROC_LOCK(q);
      q->p_flag &= ~P_CHILD_STOPPED;
      PROC_UNLOCK(q);
    }
    int nfound = 0;
    sx_xlock(&proctree_lock);
    for (struct proc *p = childlist::of(q->p_children).first(); p != nullptr; p = childlist::next(p)) {
      PROC_LOCK(p);
      if (!matches(p, pid) || p_canwait(td, p) != 0 || (p->p_sigparent != SIGCHLD) != want_clones) {
        PROC_UNLOCK(p);
        continue;
      }
      nfound++;
      if (p->p_state == PRS_ZOMBIE) {
        mtx_lock_spin(&sched_lock);
        mtx_unlock_spin(&sched_lock);
        td->td_retval[0] = p->p_pid;
        if (status != nullptr) *status = p->p_xstat;
        if (rusage != nullptr && p->p_ru != nullptr) {
          *rusage = *p->p_ru;
          struct timeval ut, st;
          calcru(p, &ut, &st);
          rusage->ru_utime = {static_cast<int32_t>(ut.tv_sec), static_cast<int32_t>(ut.tv_usec)};
          rusage->ru_stime = {static_cast<int32_t>(st.tv_sec), static_cast<int32_t>(st.tv_usec)};
        }
        PROC_UNLOCK(p);
        if (p->p_oppid != 0) {
          struct proc *t = pfind(p->p_oppid);
          if (t != nullptr) {
            p->p_oppid = 0;
            proc_reparent(p, t);
            psignal(t, SIGCHLD);
            wakeup(t);
            PROC_UNLOCK(t);
            sx_xunlock(&proctree_lock);
            return 0;
          }
        }
        reap(td, p);
        return 0;
      }
      mtx_lock_spin(&sched_lock);
      if ((p->p_flag & P_STOPPED_SIG) && p->p_suspcount == p->p_numthreads && (p->p_flag & P_WAITED) == 0 &&
          ((p->p_flag & P_TRACED) || (options & WUNTRACED))) {
        mtx_unlock_spin(&sched_lock);
        p->p_flag |= P_WAITED;
        sx_xunlock(&proctree_lock);
        td->td_retval[0] = p->p_pid;
        if (status != nullptr) *status = (p->p_xstat << 8) | kStoppedStatus;
        PROC_UNLOCK(p);
        return 0;
      }
      mtx_unlock_spin(&sched_lock);
      if ((options & WCONTINUED) && (p->p_flag & P_CONTINUED)) {
        sx_xunlock(&proctree_lock);
        td->td_retval[0] = p->p_pid;
        p->p_flag &= ~P_CONTINUED;
        PROC_UNLOCK(p);
        if (status != nullptr) *status = kContinuedStatus;
        return 0;
      }
      PROC_UNLOCK(p);
    }
    if (nfound == 0) {
      sx_xunlock(&proctree_lock);
      return ECHILD;
    }
    if (options & WNOHANG) {
      sx_xunlock(&proctree_lock);
      td->td_retval[0] = 0;
      return 0;
    }
    PROC_LOCK(q);
    sx_xunlock(&proctree_lock);
    if (q->p_flag & P_CHILD_STOPPED) {
      q->p_flag &= ~P_CHILD_STOPPED;
      PROC_UNLOCK(q);
      continue;
    }
    int error = msleep(q, &q->p_mtx, PCATCH | kExitPri, "wait", 0);
    PROC_UNLOCK(q);
    if (error != 0) return error;
  }
}

struct sys_exit_args {
  int32_t rval;
};
struct wait4_args {
  int32_t pid;
  uint32_t status;
  int32_t options;
  uint32_t rusage;
};

extern "C" int sys_exit(struct thread *td, void *args) {
  exit1(td, static_cast<struct sys_exit_args *>(args)->rval << 8);
}

extern "C" int wait4(struct thread *td, void *args) {
  auto *uap = static_cast<struct wait4_args *>(args);
  int status = 0;
  struct rusage ru = {};
  int error = kern_wait(td, uap->pid, &status, uap->options, uap->rusage != 0 ? &ru : nullptr);
  if (error != 0) return error;
  if (uap->status != 0) {
    error = copyout(&status, reinterpret_cast<void *>(static_cast<uintptr_t>(uap->status)), sizeof(status));
    if (error != 0) return error;
  }
  if (uap->rusage != 0)
    error = copyout(&ru, reinterpret_cast<void *>(static_cast<uintptr_t>(uap->rusage)), sizeof(ru));
  return error;
}

extern "C" int owait(struct thread *td, void *) {
  int status = 0;
  int error = kern_wait(td, WAIT_ANY, &status, 0, nullptr);
  if (error == 0) td->td_retval[1] = status;
  return error;
}
