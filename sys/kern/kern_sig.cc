// Signal state and the signal calls: the properties of each signal, the
// signal-actions record and its sharing, masks, pending sets, suspension,
// alternate stacks, the synchronous wait, and sending to processes, groups
// and everybody.

#include "sys/param.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/signalvar.h"
#include "sys/sx.h"
#include "sys/sysent.h"
#include "sys/syslog.h"
#include "sys/ktrace.h"
#include "sys/ptrace.h"
#include "sys/sched.h"
#include "sys/sleepqueue.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"

#include "machine/frame.h"
#include "machine/md_var.h"

// Records what a process wants done with its signals, keeps the ones waiting to be acted on, and
// turns them into a handler call, a stop, a wakeup or an exit. A sender reaches do_tdsignal
// through psignal or tdsignal; it drops the signal or leaves it pending on a thread or on the
// process, then wakes or stops threads. The receiving thread has cursig choose a pending signal
// that it does not mask, and postsig acts on it. When a mask opens up, signotify moves signals
// from the process set to the thread. The process lock guards pending sets and masks; the sigacts
// mutex is taken inside it, and sched_lock innermost.
MALLOC_DECLARE(M_SUBPROC);

namespace {
// Properties of signals 1..32 (index sig - 1).
constexpr uint8_t sigproptbl[32] = {
    0x81, 0x81, 0x83, 0x03, 0x03, 0x03, 0x83, 0x03,  // HUP INT QUIT ILL TRAP ABRT EMT FPE
    0x81, 0x03, 0x03, 0x03, 0x81, 0x81, 0x81, 0x90,  // KILL BUS SEGV SYS PIPE ALRM TERM URG
    0x84, 0x8c, 0xb0, 0x90, 0x8c, 0x8c, 0x90, 0x01,  // STOP TSTP CONT CHLD TTIN TTOU IO XCPU
    0x01, 0x81, 0x81, 0x90, 0x90, 0x81, 0x81, 0x00,  // XFSZ VTALRM PROF WINCH INFO USR1 USR2 (32)
};

constexpr int kPausePri = 104;   // sigsuspend's sleep
// 360 is 104 with PCATCH (0x100) added, so msleep gets it as it stands, while kPausePri has PCATCH
// or-ed in at its call.
constexpr int kSigwaitPri = 360; // the sigwait family's sleep (already carries PCATCH)

using memberlist = list<proc, &proc::p_pglist>;

void *uaddr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

bool valid_sig(int sig) { return sig > 0 && sig <= _SIG_MAXSIG; }

void sigset_or(struct __sigset *a, const struct __sigset &b) {
  for (int i = 0; i < 4; i++) a->__bits[i] |= b.__bits[i];
}
void sigset_clear(struct __sigset *a, const struct __sigset &b) {
  for (int i = 0; i < 4; i++) a->__bits[i] &= ~b.__bits[i];
}
// Strips the signals that may not be blocked, which lie in word 0. A mask from user space passes
// through here before it is stored for blocking, or a thread could shut out SIGKILL and SIGSTOP.
void sig_cantmask(struct __sigset *set) { set->__bits[0] &= ~SIG_CANTMASK_BITS; }
// Callers pass flag tests such as f & SA_ONSTACK; the conversion to bool turns a nonzero bit into
// "add" and zero into "remove", so the signal's earlier setting is overwritten either way.
void sigset_put(struct __sigset *set, int sig, bool on) {
  if (on)
    SIGADDSET(*set, sig);
  else
    SIGDELSET(*set, sig);
}

// Goes through the threads group by group. The next pointer is read after f returns, so f must not
// unlink the thread it is given.
template <typename F>
void for_each_thread(struct proc *p, F f) {
  for (struct ksegrp *kg = p->p_ksegrps; kg != nullptr; kg = kg->kg_next)
    for (struct thread *td = kg->kg_threads; td != nullptr; td = td->td_kgnext) f(td);
}

// A signal that left the process-level pending set for a thread wakes
// the upcall code of a process that uses it.
void note_sigevent(struct proc *p) {
  if (p->p_flag & P_SA) {
    p->p_flag |= P_SIGEVENT;
    wakeup(&p->p_siglist);
  }
}

// Whether a signal with this handler is discarded rather than kept pending.
bool discards(int sig, uint32_t handler) {
  // SIG_DFL alone is not enough to discard: a default action that stops or terminates must stay
  // pending until a thread takes it.
  return handler == SIG_IGN || (handler == SIG_DFL && (sigprop(sig) & SIGPROP_IGNORE));
}

// The caller's group, or group `pgid`, locked; NULL when there is none.
struct pgrp *group_of(struct thread *td, pid_t pgid) {
  // proctree_lock covers both the lookup and the locking of the group, so the caller's p_pgrp
  // cannot change between the two. Once the group lock is held the tree lock can go. A non-null
  // result must be given back with PGRP_UNLOCK.
  sx_slock(&proctree_lock);
  struct pgrp *pgrp;
  if (pgid == 0) {
    pgrp = td->td_proc->p_pgrp;
    if (pgrp != nullptr) PGRP_LOCK(pgrp);
  } else {
    pgrp = pgfind(pgid);
  }
  sx_sunlock(&proctree_lock);
  return pgrp;
}

// Both the group send and the broadcast pass over these processes without counting them, so a
// group that holds nothing else makes killpg1 return ESRCH.
bool spared_by_broadcast(const struct proc *p) {
  return p->p_pid <= 1 || (p->p_flag & P_SYSTEM) != 0;
}

// One candidate of killpg1: counted when the sender may signal it.
bool signal_candidate(struct thread *td, struct proc *p, int sig) {
  PROC_LOCK(p);
  bool allowed = p_cansignal(td, p, sig) == 0;
  // Signal 0 is a permission probe: the process counts as found, but nothing is posted.
  if (allowed && sig != 0) psignal(p, sig);
  PROC_UNLOCK(p);
  return allowed;
}

}  // namespace

// Numbers outside 1 to 31 have no properties. For them a default action is neither a stop nor an
// ignore, so issignal hands them to postsig, which ends the process.
extern "C" int sigprop(int sig) { return sig > 0 && sig < 32 ? sigproptbl[sig - 1] : 0; }

// Returns the lowest-numbered member, or 0 for an empty set. Word i holds signals 32*i+1 to
// 32*i+32: with word 0 empty and word 1 equal to 0x4, ctz gives 2 and the result is 2 + 1 + 32 =
// 35. The zero test has to come first because __builtin_ctz is undefined for 0.
extern "C" int sig_ffs(const struct __sigset *set) {
  for (int i = 0; i < 4; i++)
    if (set->__bits[i] != 0) return __builtin_ctz(set->__bits[i]) + 1 + i * 32;
  return 0;
}

// ---- the signal-actions record ----

extern "C" struct sigacts *sigacts_alloc(void) {
  // The zeroed record stands for SIG_DFL everywhere, empty sets and no flags. M_WAITOK may sleep,
  // so the caller cannot hold a mutex here, and in exchange the result needs no null check.
  auto *ps = static_cast<struct sigacts *>(malloc(sizeof(struct sigacts), M_SUBPROC, M_WAITOK | M_ZERO));
  ps->ps_refcnt = 1;
  mtx_init(&ps->ps_mtx, "sigacts", nullptr, MTX_DEF);
  return ps;
}

// Adds an owner and returns the same pointer, so the caller can store it directly. The caller must
// already have a reference that keeps the record alive while the mutex is taken.
extern "C" struct sigacts *sigacts_hold(struct sigacts *ps) {
  mtx_lock(&ps->ps_mtx);
  ps->ps_refcnt++;
  mtx_unlock(&ps->ps_mtx);
  return ps;
}

extern "C" void sigacts_free(struct sigacts *ps) {
  mtx_lock(&ps->ps_mtx);
  // The decision is made under the mutex, so of two owners letting go at once exactly one sees the
  // count reach 0. The mutex is dropped before it is destroyed; by then nobody else holds a
  // reference through which to lock it.
  bool last = --ps->ps_refcnt == 0;
  mtx_unlock(&ps->ps_mtx);
  if (last) {
    mtx_destroy(&ps->ps_mtx);
    free(ps, M_SUBPROC);
  }
}

extern "C" void sigacts_copy(struct sigacts *dest, struct sigacts *src) {
  // Writing into a record with other owners would change their actions too, and dest is not locked
  // here, so it must have a single owner.
  KASSERT(dest->ps_refcnt == 1, ("sigacts_copy to a shared record"));
  mtx_lock(&src->ps_mtx);
  // The copy ends just before ps_refcnt, so dest keeps its own count. Field order in the structure
  // matters: a field placed at or after ps_refcnt is not carried over to the copy.
  bcopy(src, dest, offsetof(struct sigacts, ps_refcnt));
  mtx_unlock(&src->ps_mtx);
}

extern "C" int sigacts_shared(struct sigacts *ps) {
  mtx_lock(&ps->ps_mtx);
  // A snapshot: once the mutex is dropped the count may change, so the answer holds just as long
  // as the caller keeps others from adding or dropping owners.
  int shared = ps->ps_refcnt > 1;
  mtx_unlock(&ps->ps_mtx);
  return shared;
}

// Fills in the ignore set for signals whose default is to be ignored. SIGCONT is left out on
// purpose: do_tdsignal drops members of ps_sigignore at once, and a stopped process would then not
// be resumed by it.
extern "C" void siginit(struct proc *p) {
  struct sigacts *ps = p->p_sigacts;
  PROC_LOCK(p);
  mtx_lock(&ps->ps_mtx);
  for (int sig = 1; sig <= 32; sig++)
    if ((sigprop(sig) & SIGPROP_IGNORE) && sig != SIGCONT) SIGADDSET(ps->ps_sigignore, sig);
  mtx_unlock(&ps->ps_mtx);
  PROC_UNLOCK(p);
}

// Brings the record into the state a new program image starts with. Caught signals fall back to
// SIG_DFL, since their handler addresses belong to the old image, while other ignored signals stay
// ignored because the loop walks just ps_sigcatch.
extern "C" void execsigs(struct proc *p) {
  struct sigacts *ps = p->p_sigacts;
  struct thread *td = p->p_threads;
  mtx_lock(&ps->ps_mtx);
  // The bit is removed first thing in the body, which is what makes the loop end when sig_ffs
  // returns 0.
  while (int sig = sig_ffs(&ps->ps_sigcatch)) {
    SIGDELSET(ps->ps_sigcatch, sig);
    if (sigprop(sig) & SIGPROP_IGNORE) {
      if (sig != SIGCONT) SIGADDSET(ps->ps_sigignore, sig);
      // A signal that is now ignored by default must not remain pending. Other formerly caught
      // signals do stay pending and meet their default action later.
      SIGDELSET(p->p_siglist, sig);
      if (td != nullptr) SIGDELSET(td->td_siglist, sig);
    }
    ps->ps_sigact[sig - 1] = SIG_DFL;
  }
  // The alternate stack lay in the old address space, so it is disabled rather than inherited.
  if (td != nullptr) {
    td->td_sigstk.ss_flags = SS_DISABLE;
    td->td_sigstk.ss_size = 0;
    td->td_sigstk.ss_sp = 0;
    td->td_pflags &= ~TDP_ALTSTACK;
  }
  ps->ps_flag &= ~(SAF_NO_ZOMBIES | SAF_CHILD_SIG_IGNORED);
  // An ignored SIGCHLD is the one ignored handler value that is reset here, along with the two
  // child flags above.
  if (ps->ps_sigact[SIGCHLD - 1] == SIG_IGN) ps->ps_sigact[SIGCHLD - 1] = SIG_DFL;
  mtx_unlock(&ps->ps_mtx);
}

// ---- actions ----

extern "C" int kern_sigaction(struct thread *td, int sig, const struct k_sigaction *act, struct k_sigaction *oact,
                              int flags) {
  if (!valid_sig(sig)) return EINVAL;
  struct proc *p = td->td_proc;
  PROC_LOCK(p);
  struct sigacts *ps = p->p_sigacts;
  mtx_lock(&ps->ps_mtx);
  // The old action is collected before the new one is stored, so a caller that passes both gets
  // the previous state, taken under the same hold of the locks.
  if (oact != nullptr) {
    oact->ksa_handler = ps->ps_sigact[sig - 1];
    oact->ksa_mask = ps->ps_catchmask[sig - 1];
    int f = 0;
    if (SIGISMEMBER(ps->ps_sigonstack, sig)) f |= SA_ONSTACK;
    // ps_sigintr holds the opposite of SA_RESTART: a member interrupts a sleeping call with EINTR,
    // a non-member lets it restart.
    if (!SIGISMEMBER(ps->ps_sigintr, sig)) f |= SA_RESTART;
    if (SIGISMEMBER(ps->ps_sigreset, sig)) f |= SA_RESETHAND;
    if (SIGISMEMBER(ps->ps_signodefer, sig)) f |= SA_NODEFER;
    if (SIGISMEMBER(ps->ps_siginfo, sig)) f |= SA_SIGINFO;
    if (sig == SIGCHLD) {
      if (ps->ps_flag & SAF_NO_CHILD_STOP) f |= SA_NOCLDSTOP;
      if (ps->ps_flag & SAF_NO_ZOMBIES) f |= SA_NOCLDWAIT;
    }
    oact->ksa_flags = f;
  }
  if (act != nullptr) {
    uint32_t handler = act->ksa_handler;
    // SIGKILL and SIGSTOP accept nothing but SIG_DFL; even SIG_IGN fails. The check comes before
    // the first store, so a rejected call leaves the record as it was.
    if ((sig == SIGKILL || sig == SIGSTOP) && handler != SIG_DFL) {
      mtx_unlock(&ps->ps_mtx);
      PROC_UNLOCK(p);
      return EINVAL;
    }
    struct __sigset mask = act->ksa_mask;
    sig_cantmask(&mask);
    ps->ps_catchmask[sig - 1] = mask;
    ps->ps_sigact[sig - 1] = handler;
    int f = act->ksa_flags;
    sigset_put(&ps->ps_siginfo, sig, f & SA_SIGINFO);
    sigset_put(&ps->ps_sigintr, sig, !(f & SA_RESTART));
    sigset_put(&ps->ps_sigonstack, sig, f & SA_ONSTACK);
    sigset_put(&ps->ps_sigreset, sig, f & SA_RESETHAND);
    sigset_put(&ps->ps_signodefer, sig, f & SA_NODEFER);
    if (sig == SIGCHLD) {
      if (f & SA_NOCLDSTOP)
        ps->ps_flag |= SAF_NO_CHILD_STOP;
      else
        ps->ps_flag &= ~SAF_NO_CHILD_STOP;
      // Process 1 adopts orphans and collects them by waiting, so a request to leave no zombies is
      // not honoured for it.
      if ((f & SA_NOCLDWAIT) && p->p_pid != 1)
        ps->ps_flag |= SAF_NO_ZOMBIES;
      else
        ps->ps_flag &= ~SAF_NO_ZOMBIES;
      if (handler == SIG_IGN)
        ps->ps_flag |= SAF_CHILD_SIG_IGNORED;
      else
        ps->ps_flag &= ~SAF_CHILD_SIG_IGNORED;
    }
    if (discards(sig, handler)) {
      // Ignoring a signal discards it wherever it is pending.
      if (SIGISMEMBER(p->p_siglist, sig)) note_sigevent(p);
      SIGDELSET(p->p_siglist, sig);
      // Signals may already have moved from the process set to single threads, so the thread lists
      // have to be swept as well.
      mtx_lock_spin(&sched_lock);
      for_each_thread(p, [sig](struct thread *t) { SIGDELSET(t->td_siglist, sig); });
      mtx_unlock_spin(&sched_lock);
      // SIGCONT stays out of the ignore set here too, as in siginit, so that sending it still
      // resumes a stopped process. It does leave ps_sigcatch, and do_tdsignal then treats it as a
      // default action.
      if (sig != SIGCONT) SIGADDSET(ps->ps_sigignore, sig);
      SIGDELSET(ps->ps_sigcatch, sig);
    } else {
      SIGDELSET(ps->ps_sigignore, sig);
      sigset_put(&ps->ps_sigcatch, sig, handler != SIG_DFL);
    }
    // The two compatibility sets matter just for real handlers. Both are rewritten on each change,
    // so a signal that goes back to SIG_DFL, or is set again through the current call, loses the
    // old mark.
    bool user_handler = handler != SIG_DFL && handler != SIG_IGN;
    sigset_put(&ps->ps_halvern4, sig, user_handler && (flags & SIGACT_V4CONTEXT));
    sigset_put(&ps->ps_osigset, sig, user_handler && (flags & SIGACT_OLDSET));
  }
  mtx_unlock(&ps->ps_mtx);
  PROC_UNLOCK(p);
  return 0;
}

namespace {
// sigaction and halvern4_sigaction: (signal, new, old), 24-byte records.
int sigaction_call(struct thread *td, const uint32_t *a, int mode) {
  // A zero address means "not given", and act and oact are then not looked at. The new action is
  // in force before the copyout, so a bad address for the old record returns an error with the
  // action already changed.
  struct k_sigaction act, oact;
  if (a[1] != 0) {
    if (int error = copyin(uaddr(a[1]), &act, sizeof act)) return error;
  }
  int error = kern_sigaction(td, static_cast<int32_t>(a[0]), a[1] != 0 ? &act : nullptr,
                             a[2] != 0 ? &oact : nullptr, mode);
  if (error == 0 && a[2] != 0) error = copyout(&oact, uaddr(a[2]), sizeof oact);
  return error;
}

// The one-word calls: osigaction's records, or sigvec's whose flag 0x2
// asks for interruption instead of restart.
int old_action_call(struct thread *td, const uint32_t *a, bool vec) {
  int sig = static_cast<int32_t>(a[0]);
  // These records carry a mask of one 32-bit word, and the accepted range stops at 31;
  // kern_sigaction alone would accept higher numbers.
  if (sig <= 0 || sig >= 32) return EINVAL;
  struct k_osigaction in, out;
  struct k_sigaction act = {}, oact;
  if (a[1] != 0) {
    if (int error = copyin(uaddr(a[1]), &in, sizeof in)) return error;
    act.ksa_handler = in.ksa_handler;
    act.ksa_mask.__bits[0] = in.ksa_mask;
    // SV_INTERRUPT shares its bit with SA_RESTART but means the reverse, so the xor translates it.
    // sigvec flags of 0 become 0x2, a restart; flags of 0x2 become 0, an interruption.
    act.ksa_flags = vec ? in.ksa_flags ^ SV_INTERRUPT : in.ksa_flags;
  }
  int error = kern_sigaction(td, sig, a[1] != 0 ? &act : nullptr, a[2] != 0 ? &oact : nullptr, SIGACT_OLDSET);
  if (error == 0 && a[2] != 0) {
    out.ksa_handler = oact.ksa_handler;
    out.ksa_mask = oact.ksa_mask.__bits[0];
    // The same xor turns the bit back for sigvec. SA_NOCLDWAIT is removed first, so sigvec callers
    // do not see it.
    out.ksa_flags = vec ? (oact.ksa_flags & ~SA_NOCLDWAIT) ^ SV_INTERRUPT : oact.ksa_flags;
    error = copyout(&out, uaddr(a[2]), sizeof out);
  }
  return error;
}
}  // namespace

extern "C" int sys_sigaction(struct thread *td, void *args) {
  return sigaction_call(td, static_cast<const uint32_t *>(args), 0);
}
extern "C" int halvern4_sigaction(struct thread *td, void *args) {
  return sigaction_call(td, static_cast<const uint32_t *>(args), SIGACT_V4CONTEXT);
}
extern "C" int osigaction(struct thread *td, void *args) {
  return old_action_call(td, static_cast<const uint32_t *>(args), false);
}
extern "C" int osigvec(struct thread *td, void *args) {
  return old_action_call(td, static_cast<const uint32_t *>(args), true);
}

// ---- masks and pending sets ----

extern "C" int kern_sigprocmask(struct thread *td, int how, const struct __sigset *set, struct __sigset *oset,
                                int old) {
  struct proc *p = td->td_proc;
  int error = 0;
  PROC_LOCK(p);
  // The old mask is stored before `how` is examined, so oset is filled even when the call fails
  // with EINVAL. osigprocmask counts on this, as it puts oset into td_retval without checking the
  // error.
  if (oset != nullptr) *oset = td->td_sigmask;
  if (set != nullptr) {
    struct __sigset nset = *set;
    switch (how) {
      case SIG_BLOCK:
        sig_cantmask(&nset);
        sigset_or(&td->td_sigmask, nset);
        break;
      case SIG_UNBLOCK:
        // Clearing bits cannot block a signal, so no sig_cantmask is needed. signotify is, because
        // signals parked on the process may now be taken by this thread; SIG_BLOCK opens nothing
        // and skips it.
        sigset_clear(&td->td_sigmask, nset);
        signotify(td);
        break;
      case SIG_SETMASK:
        sig_cantmask(&nset);
        // An old caller knows word 0 alone. Its upper words arrive as zeros, and storing them
        // would unblock signals above 32 that it never mentioned.
        if (old)
          td->td_sigmask.__bits[0] = nset.__bits[0];
        else
          td->td_sigmask = nset;
        signotify(td);
        break;
      default:
        error = EINVAL;
        break;
    }
  }
  PROC_UNLOCK(p);
  return error;
}

extern "C" int sys_sigprocmask(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  struct __sigset set, oset;
  if (a[1] != 0) {
    if (int error = copyin(uaddr(a[1]), &set, sizeof set)) return error;
  }
  int error = kern_sigprocmask(td, static_cast<int32_t>(a[0]), a[1] != 0 ? &set : nullptr,
                               a[2] != 0 ? &oset : nullptr, 0);
  if (error == 0 && a[2] != 0) error = copyout(&oset, uaddr(a[2]), sizeof oset);
  return error;
}

// The mask comes by value in the second argument word and the old word goes back as the call's
// value, so there is no null form: the set is always applied. The last argument, 1, protects the
// upper mask words under SIG_SETMASK.
extern "C" int osigprocmask(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  struct __sigset set = {{a[1], 0, 0, 0}}, oset;
  int error = kern_sigprocmask(td, static_cast<int32_t>(a[0]), &set, &oset, 1);
  td->td_retval[0] = static_cast<int32_t>(oset.__bits[0]);
  return error;
}

namespace {
// osigblock and osigsetmask: word 0 only, the previous word 0 the value.
int old_mask_call(struct thread *td, uint32_t word, bool replace) {
  struct proc *p = td->td_proc;
  word &= ~SIG_CANTMASK_BITS;
  PROC_LOCK(p);
  td->td_retval[0] = static_cast<int32_t>(td->td_sigmask.__bits[0]);
  if (replace) {
    td->td_sigmask.__bits[0] = word;
    signotify(td);
  } else {
    td->td_sigmask.__bits[0] |= word;
  }
  PROC_UNLOCK(p);
  return 0;
}

// Joins the process set with the thread's own, since a signal sits in either depending on whether
// the thread had it masked when it arrived. Both are read under one hold of the process lock, so
// one moving between them is not missed.
struct __sigset pending_of(struct thread *td) {
  struct proc *p = td->td_proc;
  PROC_LOCK(p);
  struct __sigset set = p->p_siglist;
  sigset_or(&set, td->td_siglist);
  PROC_UNLOCK(p);
  return set;
}
}  // namespace

extern "C" int osigblock(struct thread *td, void *args) {
  return old_mask_call(td, static_cast<const uint32_t *>(args)[0], false);
}
extern "C" int osigsetmask(struct thread *td, void *args) {
  return old_mask_call(td, static_cast<const uint32_t *>(args)[0], true);
}

extern "C" int sys_sigpending(struct thread *td, void *args) {
  struct __sigset set = pending_of(td);
  return copyout(&set, uaddr(static_cast<const uint32_t *>(args)[0]), sizeof set);
}

extern "C" int osigpending(struct thread *td, void *) {
  td->td_retval[0] = static_cast<int32_t>(pending_of(td).__bits[0]);
  return 0;
}

// ---- suspension ----

namespace {
// Swaps in the temporary mask and sleeps until a signal ends the sleep. The old mask is not
// restored here: TDP_OLDMASK tells postsig to hand td_oldsigmask to the handler frame as the
// return mask, so the handler itself still runs under the temporary one.
int sigsuspend_with(struct thread *td, struct __sigset mask, const char *wmesg) {
  struct proc *p = td->td_proc;
  PROC_LOCK(p);
  td->td_oldsigmask = td->td_sigmask;
  td->td_pflags |= TDP_OLDMASK;
  sig_cantmask(&mask);
  td->td_sigmask = mask;
  // The new mask may admit a signal that is already pending. Without this call the signal would
  // stay on the process and the thread would go to sleep on it.
  signotify(td);
  // msleep returns 0 for a plain wakeup, which is no reason to leave, so the loop sleeps again.
  // The way out is an interrupted sleep, reported as EINTR whatever msleep's own code was, so the
  // call is not restarted.
  while (msleep(&p->p_sigacts, &p->p_mtx, kPausePri | PCATCH, wmesg, 0) == 0) {
  }
  PROC_UNLOCK(p);
  return EINTR;
}
}  // namespace

extern "C" int kern_sigsuspend(struct thread *td, struct __sigset mask) {
  return sigsuspend_with(td, mask, "pause");
}

extern "C" int sys_sigsuspend(struct thread *td, void *args) {
  struct __sigset mask;
  if (int error = copyin(uaddr(static_cast<const uint32_t *>(args)[0]), &mask, sizeof mask)) return error;
  return kern_sigsuspend(td, mask);
}

extern "C" int osigsuspend(struct thread *td, void *args) {
  struct __sigset mask = {{static_cast<const uint32_t *>(args)[0], 0, 0, 0}};
  return sigsuspend_with(td, mask, "opause");
}

// ---- alternate stacks ----

extern "C" int sigonstack(uint32_t sp) {
  struct thread *td = curthread;
  if ((td->td_pflags & TDP_ALTSTACK) == 0) return 0;
  // Size 0 marks a stack set through osigstack, which knows no length. No range can be tested
  // then, so the recorded SS_ONSTACK flag decides.
  if (td->td_sigstk.ss_size == 0) return (td->td_sigstk.ss_flags & SS_ONSTACK) != 0;
  // One unsigned comparison covers both ends. With base 0x1000 and size 0x2000, sp 0x1800 gives
  // 0x800 and is inside; sp 0x0ff0 wraps to 0xfffffff0 and is outside, and so is 0x3000, the
  // address just past the end.
  return sp - td->td_sigstk.ss_sp < td->td_sigstk.ss_size;
}

namespace {
uint32_t user_sp(struct thread *td) {
  return td->td_frame != nullptr ? static_cast<uint32_t>(td->td_frame->tf_esp) : 0;
}
}  // namespace

extern "C" int kern_sigaltstack(struct thread *td, const struct __sigaltstack *ss, struct __sigaltstack *oss) {
  // sigonstack looks at curthread, so td has to be the running thread for this answer to belong to
  // it.
  bool onstack = sigonstack(user_sp(td));
  if (oss != nullptr) {
    *oss = td->td_sigstk;
    // The reported flags are worked out from the current state, not copied from storage: disabled,
    // enabled but not in use (0), or in use.
    oss->ss_flags = (td->td_pflags & TDP_ALTSTACK) ? (onstack ? SS_ONSTACK : 0) : SS_DISABLE;
  }
  if (ss != nullptr) {
    // The thread is running on this stack, so neither moving nor disabling it is permitted. This
    // is tested before the new flags and size are, so EPERM wins over EINVAL and ENOMEM.
    if (onstack) return EPERM;
    if ((ss->ss_flags & ~SS_DISABLE) != 0) return EINVAL;
    if (ss->ss_flags & SS_DISABLE) {
      // Disabling just clears the enable bit; the stored base and size remain and are still
      // reported in oss, with SS_DISABLE as the flags.
      td->td_pflags &= ~TDP_ALTSTACK;
    } else {
      if (ss->ss_size < static_cast<uint32_t>(td->td_proc->p_sysent->sv_minsigstksz)) return ENOMEM;
      td->td_sigstk = *ss;
      td->td_pflags |= TDP_ALTSTACK;
    }
  }
  return 0;
}

extern "C" int sys_sigaltstack(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  struct __sigaltstack ss, oss;
  if (a[0] != 0) {
    if (int error = copyin(uaddr(a[0]), &ss, sizeof ss)) return error;
  }
  int error = kern_sigaltstack(td, a[0] != 0 ? &ss : nullptr, a[1] != 0 ? &oss : nullptr);
  if (error == 0 && a[1] != 0) error = copyout(&oss, uaddr(a[1]), sizeof oss);
  return error;
}

extern "C" int osigstack(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  struct k_sigstack nss, oss;
  if (a[0] != 0) {
    if (int error = copyin(uaddr(a[0]), &nss, sizeof nss)) return error;
  }
  // The old state is saved before the new one is stored, so passing both addresses returns the
  // former stack.
  oss.ss_sp = td->td_sigstk.ss_sp;
  oss.ss_onstack = sigonstack(user_sp(td));
  if (a[0] != 0) {
    td->td_sigstk.ss_sp = nss.ss_sp;
    // No length comes with this call. Size 0 switches sigonstack to its flag test.
    td->td_sigstk.ss_size = 0;
    td->td_sigstk.ss_flags |= nss.ss_onstack & SS_ONSTACK;
    td->td_pflags |= TDP_ALTSTACK;
  }
  if (a[1] != 0) return copyout(&oss, uaddr(a[1]), sizeof oss);
  return 0;
}

// ---- waiting for a signal ----

extern "C" int kern_sigtimedwait(struct thread *td, struct __sigset waitset, struct __siginfo *info,
                                 const struct timespec *timeout) {
  struct proc *p = td->td_proc;
  // SIGKILL and SIGSTOP cannot be waited for; leaving them in the set would let a caller swallow
  // them.
  sig_cantmask(&waitset);
  PROC_LOCK(p);
  struct __sigset saved = td->td_sigmask;
  // The cast makes a negative tv_nsec huge, so one comparison rejects both negative values and
  // values of a second or more. The failure is not reported yet: a signal that is already pending
  // is returned first, and EINVAL comes just before the sleep.
  bool valid_timeout = timeout != nullptr && static_cast<unsigned long>(timeout->tv_nsec) < 1000000000ul;
  struct timespec deadline = {};
  if (valid_timeout) {
    // The limit is kept as a point in uptime, so repeated sleeps do not stretch it. At 10.9 s with
    // a timeout of 0.3 s the nanoseconds add up to 1200000000, which carries to 11 s and 200000000
    // ns.
    getnanouptime(&deadline);
    deadline.tv_sec += timeout->tv_sec;
    deadline.tv_nsec += timeout->tv_nsec;
    if (deadline.tv_nsec >= 1000000000) {
      deadline.tv_sec++;
      deadline.tv_nsec -= 1000000000;
    }
  }
  int error = 0;
  int sig = 0;
  // The address of this local serves as the sleep channel. No other thread sleeps on it, so the
  // sleep ends by a signal or by the timeout.
  char waitchan;  // private
  // Points into this call's stack frame, hence the reset to null below before the function returns
  // or exits.
  td->td_waitset = &waitset;
  for (;;) {
    bool rescan = false;
    for (int s = 1; s <= _SIG_MAXSIG && sig == 0 && !rescan; s++) {
      if (!SIGISMEMBER(waitset, s)) continue;
      // A signal pending on the process is claimed for this thread first, because cursig looks at
      // the thread's own list.
      if (!SIGISMEMBER(td->td_siglist, s) && SIGISMEMBER(p->p_siglist, s)) {
        SIGDELSET(p->p_siglist, s);
        SIGADDSET(td->td_siglist, s);
        note_sigevent(p);
      }
      if (!SIGISMEMBER(td->td_siglist, s)) continue;
      // With everything but s masked, cursig can pick s or one of the unmaskable signals, which is
      // why SIGKILL has to be handled after the loop although it was removed from waitset.
      struct __sigset only = {{~0u, ~0u, ~0u, ~0u}};
      sig_cantmask(&only);
      SIGDELSET(only, s);
      td->td_sigmask = only;
      mtx_lock(&p->p_sigacts->ps_mtx);
      sig = cursig(td);
      mtx_unlock(&p->p_sigacts->ps_mtx);
      // cursig can give up the process lock while stopped or traced, so the pending sets read
      // before may be out of date and the scan starts again from signal 1.
      if (sig == 0) rescan = true;  // stopped meanwhile
    }
    if (sig != 0) {
      error = 0;
      break;
    }
    if (rescan) continue;
    // An error from the last sleep is acted on here, after one more scan, so a signal that arrived
    // together with the interruption is still returned instead of the error.
    if (error != 0) break;
    int ticks = 0;
    if (timeout != nullptr) {
      if (!valid_timeout) {
        error = EINVAL;
        break;
      }
      struct timespec now;
      getnanouptime(&now);
      if (now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) {
        error = EAGAIN;
        break;
      }
      // At 10.95 s with the limit at 11.2 s, the seconds differ by 1 and the nanoseconds by
      // -750000000; borrowing a second leaves 0 s and 250000000 ns, that is 250000 microseconds.
      struct timeval left;
      left.tv_sec = deadline.tv_sec - now.tv_sec;
      long ns = deadline.tv_nsec - now.tv_nsec;
      if (ns < 0) {
        left.tv_sec--;
        ns += 1000000000;
      }
      left.tv_usec = ns / 1000;
      ticks = tvtohz(&left);
    }
    td->td_sigmask = saved;
    // The awaited signals are unmasked during the sleep. do_tdsignal treats a masked signal as
    // held and returns without waking the thread, so the wait would otherwise miss it.
    sigset_clear(&td->td_sigmask, waitset);
    signotify(td);
    error = msleep(&waitchan, &p->p_mtx, kSigwaitPri, "sigwait", ticks);
    // Restarting a timed wait would begin the whole interval again, so ERESTART becomes EINTR. An
    // expired sleep becomes 0 so that the loop scans once more and lets the deadline test return
    // EAGAIN. Untimed waits keep ERESTART.
    if (timeout != nullptr) {
      if (error == ERESTART)
        error = EINTR;
      else if (error == EWOULDBLOCK)
        error = 0;
    }
  }
  td->td_waitset = nullptr;
  td->td_sigmask = saved;
  signotify(td);
  if (sig != 0) {
    // cursig leaves the signal it returns on the thread's list. Removing it here consumes it;
    // otherwise it would also be delivered on the way back to user mode.
    SIGDELSET(td->td_siglist, sig);
    // A signal taken by waiting is seen by tracing and the debugger as one
    // that was delivered.
    if ((p->p_traceflag & KTRFAC_PSIG) && (td->td_pflags & TDP_INKTRACE) == 0)
      ktrpsig(sig, p->p_sigacts->ps_sigact[sig - 1], &td->td_sigmask, 0);
    if (p->p_stops & S_SIG) stopevent(p, S_SIG, static_cast<u_int>(sig));
    if (info != nullptr) {
      bzero(info, sizeof(*info));
      info->si_signo = sig;
      info->si_code = 0;
    }
    // SIGKILL is not handed to the waiter. sigexit expects the process lock held and ends in
    // exit1.
    if (sig == SIGKILL) {
      p->p_sig = SIGKILL;
      p->p_code = 0;
      sigexit(td, SIGKILL);
    }
  }
  PROC_UNLOCK(p);
  td->td_retval[0] = sig;
  return error;
}

namespace {
// Puts a taken signal back when its number cannot be handed over.
void give_back(struct thread *td, int sig) {
  // The signal goes to this same thread with SIG_TO_THREAD, since kern_sigtimedwait has already
  // taken it off the list and a failed copyout would lose it.
  PROC_LOCK(td->td_proc);
  tdsignal(td, sig, SIG_TO_THREAD);
  PROC_UNLOCK(td->td_proc);
}

// sigtimedwait and sigwaitinfo: (set, siginfo address[, timespec]).
int sigwaitinfo_call(struct thread *td, const uint32_t *a, bool timed) {
  struct timespec ts, *timeout = nullptr;
  if (timed && a[2] != 0) {
    struct utimespec uts;
    if (int error = copyin(uaddr(a[2]), &uts, sizeof uts)) return error;
    ts.tv_sec = uts.tv_sec;
    // Going through uint32_t turns a negative nanosecond count into at least 2147483648, which
    // kern_sigtimedwait rejects as out of range.
    ts.tv_nsec = static_cast<uint32_t>(uts.tv_nsec);
    timeout = &ts;
  }
  struct __sigset set;
  if (int error = copyin(uaddr(a[0]), &set, sizeof set)) return error;
  struct __siginfo info;
  int error = kern_sigtimedwait(td, set, &info, timeout);
  // Past this point a signal was taken, so info has been filled in; on an error it has not been
  // and must not be read.
  if (error != 0) return error;
  if (a[1] != 0) {
    if (int cerr = copyout(&info, uaddr(a[1]), sizeof info)) {
      give_back(td, info.si_signo);
      return cerr;
    }
  }
  td->td_retval[0] = info.si_signo;
  return 0;
}
}  // namespace

extern "C" int sys_sigtimedwait(struct thread *td, void *args) {
  return sigwaitinfo_call(td, static_cast<const uint32_t *>(args), true);
}
extern "C" int sys_sigwaitinfo(struct thread *td, void *args) {
  return sigwaitinfo_call(td, static_cast<const uint32_t *>(args), false);
}

// sigwait reports its errors as the value; only a restart is the call's.
extern "C" int sys_sigwait(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  struct __sigset set;
  if (int error = copyin(uaddr(a[0]), &set, sizeof set)) {
    td->td_retval[0] = error;
    return 0;
  }
  struct __siginfo info;
  int error = kern_sigtimedwait(td, set, &info, nullptr);
  if (error == ERESTART) return error;
  if (error != 0) {
    td->td_retval[0] = error;
    return 0;
  }
  int32_t signo = info.si_signo;
  error = copyout(&signo, uaddr(a[1]), sizeof signo);
  if (error != 0) give_back(td, signo);
  // Replaces the signal number that kern_sigtimedwait left in td_retval: here the value is 0 or an
  // error number, and the signal itself travels through the user address.
  td->td_retval[0] = error;
  return 0;
}

// ---- sending ----

extern "C" int killpg1(struct thread *td, int sig, pid_t pgid, int all) {
  int nfound = 0;
  if (all) {
    sx_slock(&allproc_lock);
    for (struct proc *p = proclist::of(allproc).first(); p != nullptr; p = proclist::next(p)) {
      if (spared_by_broadcast(p) || p == td->td_proc) continue;
      if (signal_candidate(td, p, sig)) nfound++;
    }
    sx_sunlock(&allproc_lock);
  } else {
    struct pgrp *pgrp = group_of(td, pgid);
    if (pgrp == nullptr) return ESRCH;
    for (struct proc *p = memberlist::of(pgrp->pg_members).first(); p != nullptr; p = memberlist::next(p)) {
      if (spared_by_broadcast(p)) continue;
      if (signal_candidate(td, p, sig)) nfound++;
    }
    // group_of returned the group locked, and that lock kept the member list steady during the
    // walk.
    PGRP_UNLOCK(pgrp);
  }
  return nfound != 0 ? 0 : ESRCH;
}

extern "C" int sys_kill(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  pid_t pid = static_cast<int32_t>(a[0]);
  uint32_t sig = a[1];
  // The unsigned comparison also rejects negative numbers: -1 arrives as 4294967295. Signal 0
  // passes and serves as a probe.
  if (sig > _SIG_MAXSIG) return EINVAL;
  if (pid > 0) {
    struct proc *p = pfind(pid);
    // An exited process that has not been collected yet still counts as existing, so the call
    // succeeds for it if permitted; psignal then returns without doing anything because of the
    // zombie state.
    if (p == nullptr) p = zpfind(pid);
    if (p == nullptr) return ESRCH;
    int error = p_cansignal(td, p, static_cast<int>(sig));
    if (error == 0 && sig != 0) psignal(p, static_cast<int>(sig));
    PROC_UNLOCK(p);
    return error;
  }
  if (pid == -1) return killpg1(td, static_cast<int>(sig), 0, 1);
  // Pid 0 means the sender's own group and a pid below -1 names a group by its negative: -7
  // becomes group 7.
  return killpg1(td, static_cast<int>(sig), pid == 0 ? 0 : -pid, 0);
}

extern "C" int okillpg(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  if (a[1] > _SIG_MAXSIG) return EINVAL;
  return killpg1(td, static_cast<int>(a[1]), static_cast<int32_t>(a[0]), 0);
}

// Signals the members without a permission check, unlike killpg1. With checkctty set, just those
// that have a controlling terminal get it. The member walk needs the group lock, which gsignal
// holds around its call.
extern "C" void pgsignal(struct pgrp *pgrp, int sig, int checkctty) {
  if (pgrp == nullptr) return;
  for (struct proc *p = memberlist::of(pgrp->pg_members).first(); p != nullptr; p = memberlist::next(p)) {
    PROC_LOCK(p);
    if (!checkctty || (p->p_flag & P_CONTROLT)) psignal(p, sig);
    PROC_UNLOCK(p);
  }
}

extern "C" void gsignal(pid_t pgid, int sig) {
  // Group 0 means no group here and sends nothing, whereas killpg1 reads 0 as the caller's own
  // group.
  if (pgid == 0) return;
  sx_slock(&proctree_lock);
  struct pgrp *pgrp = pgfind(pgid);
  sx_sunlock(&proctree_lock);
  if (pgrp == nullptr) return;
  pgsignal(pgrp, sig, 0);
  PGRP_UNLOCK(pgrp);
}

// A call without a handler: SIGSYS for the caller, and ENOSYS.
extern "C" int nosys(struct thread *td, void *) {
  struct proc *p = td->td_proc;
  if (p != nullptr) {
    PROC_LOCK(p);
    psignal(p, SIGSYS);
    PROC_UNLOCK(p);
  }
  return ENOSYS;
}

// ---- the signal event filter ----

extern "C" int filt_sigattach(struct knote *kn) {
  struct proc *p = curthread->td_proc;
  kn->kn_target = p;
  // With EV_CLEAR the count in kn_data starts over after the event is read, so it tells how many
  // times the signal was sent since then.
  kn->kn_flags |= EV_CLEAR;
  knlist_add(&p->p_klist, kn, 0);
  return 0;
}

extern "C" void filt_sigdetach(struct knote *kn) {
  auto *p = static_cast<struct proc *>(kn->kn_target);
  knlist_remove(&p->p_klist, kn, 0);
}

extern "C" int filt_signal(struct knote *kn, long hint) {
  // The hint from do_tdsignal is NOTE_SIGNAL or-ed with the signal number; masking the flag off
  // leaves the number to compare with kn_id. Counting happens before the ignore test there, so
  // ignored signals are seen too.
  if (hint & NOTE_SIGNAL) {
    if (static_cast<uintptr_t>(hint & ~NOTE_SIGNAL) == kn->kn_id) kn->kn_data++;
  }
  return kn->kn_data != 0;
}

extern "C" const struct filterops sig_filtops = {0, filt_sigattach, filt_sigdetach, filt_signal};


// ---- delivery ----

namespace {
constexpr struct __sigset kStopSigs = {{SIG_STOPSIGMASK_BITS, 0, 0, 0}};
constexpr int kWakePri = 160;  // priority a woken signal target gets at least
constexpr int kNoteCore = 0x10000000;
constexpr int kAcctSignalled = 0x10, kAcctCored = 0x8;
constexpr int kCoreFlag = 0x80;

enum class sigaction_kind { deflt = 0, caught = 2, held = 3 };

// Just a sleep started with PCATCH may be cut short by a signal; other sleepers are left alone
// until their own wakeup.
bool sleeps_interruptibly(const struct thread *td) {
  return td->td_wchan != nullptr && (td->td_flags & TDF_SINTR) != 0;
}
bool is_suspended(const struct thread *td) { return (td->td_inhibitors & TDI_SUSPENDED) != 0; }

struct __sigset one_signal(int sig) {
  struct __sigset set = {};
  SIGADDSET(set, sig);
  return set;
}

// Removes `set` from the process-level set and every thread's (sched_lock
// held by the caller when `locked`).
void clear_pending(struct proc *p, const struct __sigset &set, bool locked) {
  sigset_clear(&p->p_siglist, set);
  if (!locked) mtx_lock_spin(&sched_lock);
  for (struct thread *td = p->p_threads; td != nullptr; td = td->td_pnext) sigset_clear(&td->td_siglist, set);
  if (!locked) mtx_unlock_spin(&sched_lock);
}

// The lowest pending signal of td it does not mask, 0 when there is none.
int deliverable(const struct thread *td) {
  struct __sigset set = td->td_siglist;
  sigset_clear(&set, td->td_sigmask);
  return sig_ffs(&set);
}

// With pg_jobc at 0 no job-control parent is left to continue the group, so a terminal stop would
// leave it stopped for good. Such a stop is dropped instead.
bool orphaned_tty_stop(const struct proc *p, int sig) {
  return (sigprop(sig) & SIGPROP_TTYSTOP) && p->p_pgrp != nullptr && p->p_pgrp->pg_jobc == 0;
}

void tdsigwakeup(struct thread *td, int sig, sigaction_kind action, int intrval) {
  struct proc *p = td->td_proc;
  mtx_assert(&sched_lock, MA_OWNED);
  int prop = sigprop(sig);
  // A process about to die is given back a normal nice value and a better priority, so that it
  // gets to run and can exit. Lower numbers are better priorities, hence the > test.
  if (action == sigaction_kind::deflt && (prop & SIGPROP_KILL)) {
    if (p->p_nice > 0) sched_nice(p, 0);
    if (td->td_priority > kWakePri) sched_prio(td, kWakePri);
  }
  if (!sleeps_interruptibly(td)) return;
  // A default SIGCONT has no work left for a sleeping thread, so it is taken off both lists and
  // the sleep goes on undisturbed.
  if ((prop & SIGPROP_CONT) && action == sigaction_kind::deflt) {
    SIGDELSET(p->p_siglist, sig);
    SIGDELSET(td->td_siglist, sig);
    return;
  }
  if (td->td_priority > kWakePri) sched_prio(td, kWakePri);
  sleepq_abort(td, intrval);
}

// Gives up the processor while stopped: the process lock and every hold of
// Giant are released around the switch (sched_lock held, and still held
// on return).
void stop_switch(struct proc *p, int flags) {
  // The process lock and Giant cannot be kept while stopped, or others would block on them,
  // including whoever is to resume this process. They are retaken with sched_lock released,
  // because a sleep mutex may not be acquired under a spin lock. State read before the call must
  // be read again.
  PROC_UNLOCK(p);
  int giant = mtx_drop_giant();
  mi_switch(flags, nullptr);
  mtx_unlock_spin(&sched_lock);
  mtx_pickup_giant(giant);
  PROC_LOCK(p);
  mtx_lock_spin(&sched_lock);
}

void do_tdsignal(struct thread *td, int sig, int target) {
  struct proc *p = td->td_proc;
  if (!valid_sig(sig)) panic("do_tdsignal(): invalid signal");
  mtx_assert(&p->p_mtx, MA_OWNED);
  // An exiting process takes no more signals.
  if (p->p_flag & P_WEXIT) return;
  // A bare kernel context (a unit-test fixture's process) has no actions:
  // the signal stays pending on the process and ends an interruptible
  // sleep of a thread that does not block it.
  if (p->p_sigacts == nullptr) {
    SIGADDSET(p->p_siglist, sig);
    mtx_lock_spin(&sched_lock);
    if (!SIGISMEMBER(td->td_sigmask, sig)) {
      td->td_flags |= TDF_NEEDSIGCHK | TDF_ASTPENDING;
      if (sleeps_interruptibly(td)) sleepq_abort(td, EINTR);
    }
    mtx_unlock_spin(&sched_lock);
    return;
  }
  // Event filters are told before the disposition is examined, so a signal that is about to be
  // dropped as ignored still counts.
  KNOTE_LOCKED(&p->p_klist, NOTE_SIGNAL | static_cast<u_int>(sig));

  int prop = sigprop(sig);
  // An unmasked signal goes straight to the chosen thread. A masked one waits on the process,
  // where signotify of another thread can pick it up, unless it was aimed at this thread.
  struct __sigset *dest =
      (target == SIG_TO_THREAD || !SIGISMEMBER(td->td_sigmask, sig)) ? &td->td_siglist : &p->p_siglist;

  struct sigacts *ps = p->p_sigacts;
  mtx_lock(&ps->ps_mtx);
  if (SIGISMEMBER(ps->ps_sigignore, sig)) {
    mtx_unlock(&ps->ps_mtx);
    return;
  }
  // The mask is tested before the handler: a signal that is both caught and blocked counts as held
  // and wakes nobody.
  sigaction_kind action = SIGISMEMBER(td->td_sigmask, sig)    ? sigaction_kind::held
                          : SIGISMEMBER(ps->ps_sigcatch, sig) ? sigaction_kind::caught
                                                              : sigaction_kind::deflt;
  int intrval = SIGISMEMBER(ps->ps_sigintr, sig) ? EINTR : ERESTART;
  mtx_unlock(&ps->ps_mtx);

  // Stop and continue signals cancel each other while pending: a SIGCONT wipes out waiting stops,
  // and a stop below wipes out a waiting SIGCONT, so the later one decides.
  if (prop & SIGPROP_CONT) clear_pending(p, kStopSigs, false);
  if (prop & SIGPROP_STOP) {
    if (orphaned_tty_stop(p, sig) && action == sigaction_kind::deflt) return;
    clear_pending(p, one_signal(SIGCONT), false);
    p->p_flag &= ~P_CONTINUED;
  }
  SIGADDSET(*dest, sig);
  signotify(td);

  // A held signal just stays pending. The exception is a continue signal for a stopped process,
  // which must resume it even when the thread masks the signal.
  if (action == sigaction_kind::held && !((prop & SIGPROP_CONT) && (p->p_flag & P_STOPPED_SIG))) return;

  if (sig == SIGKILL) {
    // Clearing the event stops and waking sleepers on p_step keeps a process parked in stopevent
    // from outlasting SIGKILL.
    p->p_stops = 0;
    p->p_step = 0;
    wakeup(&p->p_step);
  }

  bool runfast = false;
  if (p->p_flag & P_STOPPED) {
    // A traced process that is stopped belongs to its debugger; the signal stays pending until it
    // is resumed from there.
    if (p->p_flag & P_TRACED) return;
    if (sig == SIGKILL) {
      p->p_flag &= ~P_STOPPED_SIG;
      runfast = true;
    } else if (prop & SIGPROP_CONT) {
      p->p_flag &= ~P_STOPPED_SIG;
      p->p_flag |= P_CONTINUED;
      // A handler needs a running thread, so the caught case goes on to wake td. Otherwise
      // resuming is the whole effect and a default signal is used up, while a held one stays
      // pending for its handler.
      if (action == sigaction_kind::caught) {
        runfast = true;
      } else {
        if (action == sigaction_kind::deflt) SIGDELSET(*dest, sig);
        mtx_lock_spin(&sched_lock);
        thread_unsuspend(p);
        mtx_unlock_spin(&sched_lock);
        return;
      }
    } else if (prop & SIGPROP_STOP) {
      // Already stopped, so a second stop has nothing to add and is not left pending to stop the
      // process again after it is continued.
      p->p_flag |= P_STOPPED_SIG;
      SIGDELSET(*dest, sig);
      return;
    } else {
      // Other signals do not resume a stopped process. An interruptible sleep is ended so that the
      // thread can notice the signal once the process continues.
      mtx_lock_spin(&sched_lock);
      if (sleeps_interruptibly(td)) sleepq_abort(td, intrval);
      mtx_unlock_spin(&sched_lock);
      return;
    }
  } else if (p->p_state == PRS_NORMAL) {
    // The thread itself has to act here, either by entering its handler or by reporting to the
    // debugger, so it is woken and issignal does the rest.
    if ((p->p_flag & P_TRACED) || action == sigaction_kind::caught) {
      mtx_lock_spin(&sched_lock);
      tdsigwakeup(td, sig, action, intrval);
      mtx_unlock_spin(&sched_lock);
      return;
    }
    if ((prop & SIGPROP_STOP) && action == sigaction_kind::deflt) {
      // The parent waits for this child to exec or exit, so stopping it would hang the parent too.
      // The signal stays pending, and issignal hides stop signals while the flag is set.
      if (p->p_flag & P_PPWAIT) return;
      p->p_flag |= P_STOPPED_SIG;
      p->p_xstat = static_cast<uint16_t>(sig);
      mtx_lock_spin(&sched_lock);
      sig_suspend_threads(td, p, 1);
      thread_stopped(p);
      // When all threads are already suspended the stop is complete and none of them will consume
      // the signal, so it is removed here. Otherwise a thread still running finds it in issignal
      // and stops itself.
      if (p->p_numthreads == p->p_suspcount) clear_pending(p, one_signal(sig), true);
      mtx_unlock_spin(&sched_lock);
      return;
    }
    runfast = true;
  } else {
    SIGDELSET(*dest, sig);
    return;
  }
  if (runfast) {
    mtx_lock_spin(&sched_lock);
    // The target is woken before the suspension is lifted, and both happen under one hold of
    // sched_lock.
    tdsigwakeup(td, sig, action, intrval);
    thread_unsuspend(p);
    mtx_unlock_spin(&sched_lock);
  }
}

// The thread stops itself for a signal: the others are suspended or asked
// to stop, the parent told once all are (sched_lock held).
void stop_self(struct thread *td, struct proc *p, int flags) {
  // The order matters: thread_stopped counts the current thread as stopped although it is still
  // running, so it has to be called before thread_suspend_one adds this thread to p_suspcount.
  sig_suspend_threads(td, p, 0);
  thread_stopped(p);
  thread_suspend_one(td);
  stop_switch(p, flags);
}

// An upcall thread keeps a signal it took or dropped masked.
void sa_mask(struct thread *td, int sig, bool on) {
  if (td->td_pflags & TDP_SA) sigset_put(&td->td_sigmask, sig, on);
}

// Returns a signal that postsig should act on, or 0. It handles stops, ignored signals and the
// debugger on its own and then scans again. Called with the process lock and ps_mtx held, it
// releases and retakes them around stops, so callers must not rely on earlier reads. The signal
// returned is still on the thread's list.
int issignal(struct thread *td) {
  struct proc *p = td->td_proc;
  struct sigacts *ps = p->p_sigacts;
  mtx_assert(&ps->ps_mtx, MA_OWNED);
  for (;;) {
    bool traced = (p->p_flag & P_TRACED) || (p->p_stops & S_SIG);
    struct __sigset cand = td->td_siglist;
    sigset_clear(&cand, td->td_sigmask);
    if (p->p_flag & P_PPWAIT) sigset_clear(&cand, kStopSigs);
    int sig = sig_ffs(&cand);
    if (sig == 0) return 0;
    int prop = sigprop(sig);

    if (p->p_stops & S_SIG) {
      mtx_unlock(&ps->ps_mtx);
      stopevent(p, S_SIG, static_cast<u_int>(sig));
      mtx_lock(&ps->ps_mtx);
    }
    // A signal can become ignored after it was posted, so it is dropped here as well. A traced
    // process keeps it, because the debugger is to see it first.
    if (SIGISMEMBER(ps->ps_sigignore, sig) && !traced) {
      SIGDELSET(td->td_siglist, sig);
      sa_mask(td, sig, true);
      continue;
    }
    if ((p->p_flag & (P_TRACED | P_PPWAIT)) == P_TRACED) {
      mtx_unlock(&ps->ps_mtx);
      ptrace_clear_single_step(td);
      // ps_mtx was released first because ptracestop switches away. The answer is the signal the
      // debugger wants delivered: the same one, another one, or 0 for none.
      int newsig = ptracestop(td, sig);
      mtx_lock(&ps->ps_mtx);
      // The reported signal is removed in every case; if the debugger chose one, that one is added
      // below. With tracing ended or nothing chosen, the scan starts afresh.
      SIGDELSET(td->td_siglist, sig);
      sa_mask(td, sig, true);
      if (newsig == 0 || (p->p_flag & P_TRACED) == 0) continue;
      sig = newsig;
      prop = sigprop(sig);
      SIGADDSET(td->td_siglist, sig);
      sa_mask(td, sig, false);
      // The substitute may itself be masked by this thread. It then stays pending and the scan
      // moves on.
      if (SIGISMEMBER(td->td_sigmask, sig)) continue;
      signotify(td);
    }

    uint32_t handler = ps->ps_sigact[sig - 1];
    if (handler == SIG_DFL) {
      if (p->p_pid <= 1) {
        // Init and process 0 are never stopped or killed by a default action.
      } else if (prop & SIGPROP_STOP) {
        // The stop is skipped for a traced process, whose stop already took place in ptracestop,
        // and for a terminal stop nobody could undo.
        if (!(p->p_flag & P_TRACED) && !orphaned_tty_stop(p, sig)) {
          mtx_unlock(&ps->ps_mtx);
          p->p_flag |= P_STOPPED_SIG;
          p->p_xstat = static_cast<uint16_t>(sig);
          mtx_lock_spin(&sched_lock);
          stop_self(td, p, SW_INVOL);
          mtx_unlock_spin(&sched_lock);
          mtx_lock(&ps->ps_mtx);
        }
      } else if (!(prop & SIGPROP_IGNORE)) {
        // The default action ends the process. postsig removes the signal from the list and calls
        // sigexit.
        return sig;
      }
    } else if (handler == SIG_IGN) {
      if (!(prop & SIGPROP_CONT) && !(p->p_flag & P_TRACED)) printf("issignal\n");
    } else {
      return sig;
    }
    // Reached when the signal has had its whole effect here, be it a stop that has since been
    // resumed or nothing at all. It is removed so that the next scan does not find it again.
    SIGDELSET(td->td_siglist, sig);
  }
}

// The signal state after a handler is entered: the return mask, the
// handler's mask, and a reset to the default when asked.
void enter_handler(struct sigacts *ps, struct thread *td, int sig) {
  sigset_or(&td->td_sigmask, ps->ps_catchmask[sig - 1]);
  // Blocking the signal during its own handler is the default; SA_NODEFER leaves it open, so the
  // handler can be re-entered.
  if (!SIGISMEMBER(ps->ps_signodefer, sig)) SIGADDSET(td->td_sigmask, sig);
  if (SIGISMEMBER(ps->ps_sigreset, sig)) {
    SIGDELSET(ps->ps_sigcatch, sig);
    // Back at SIG_DFL, a signal that is ignored by default has to rejoin the ignore set, or it
    // would be queued for nothing.
    if ((sigprop(sig) & SIGPROP_IGNORE) && sig != SIGCONT) SIGADDSET(ps->ps_sigignore, sig);
    ps->ps_sigact[sig - 1] = SIG_DFL;
  }
}

bool tracing_signals(const struct thread *td) {
  return (td->td_proc->p_traceflag & KTRFAC_PSIG) && (td->td_pflags & TDP_INKTRACE) == 0;
}

void count_signal(struct proc *p) {
  if (p->p_stats != nullptr) p->p_stats->p_ru.ru_nsignals++;
}
}  // namespace

extern "C" struct thread *sigtd(struct proc *p, int sig) {
  struct thread *td = curthread;
  // The current thread is preferred when the signal is for its own process and it does not mask
  // it, as it is already running and needs no wakeup.
  if (td != nullptr && td->td_proc == p && !SIGISMEMBER(td->td_sigmask, sig)) return td;
  mtx_lock_spin(&sched_lock);
  // If all threads mask the signal the first one is returned, and do_tdsignal then leaves the
  // signal on the process. The result is null just for a process without threads.
  struct thread *pick = p->p_threads;
  for (struct thread *t = p->p_threads; t != nullptr; t = t->td_pnext)
    if (!SIGISMEMBER(t->td_sigmask, sig)) {
      pick = t;
      break;
    }
  mtx_unlock_spin(&sched_lock);
  return pick;
}

extern "C" void psignal(struct proc *p, int sig) {
  if (!valid_sig(sig)) panic("psignal(): invalid signal");
  mtx_assert(&p->p_mtx, MA_OWNED);
  // A zombie has nothing left to signal; returning quietly lets sys_kill succeed on one.
  if (p->p_state == PRS_ZOMBIE) return;
  struct thread *td = sigtd(p, sig);
  if (td == nullptr) return;
  tdsignal(td, sig, SIG_TO_PROC);
}

extern "C" void tdsignal(struct thread *td, int sig, int target) {
  struct proc *p = td->td_proc;
  struct __sigset before = p->p_siglist;
  do_tdsignal(td, sig, target);
  // Tells the upcall code when the process set changed. The flag test avoids a second wakeup when
  // signotify, called from do_tdsignal, has already given one.
  if ((p->p_flag & (P_SA | P_SIGEVENT)) == P_SA && memcmp(&before, &p->p_siglist, sizeof before) != 0) {
    p->p_flag |= P_SIGEVENT;
    wakeup(&p->p_siglist);
  }
}

extern "C" void signotify(struct thread *td) {
  struct proc *p = td->td_proc;
  mtx_assert(&p->p_mtx, MA_OWNED);
  struct __sigset before = p->p_siglist;
  struct __sigset moving = p->p_siglist;
  // Takes over everything on the process that this thread does not mask. With signals 2 and 15
  // pending and 15 masked, 2 moves to the thread and 15 stays for others. Needed after each change
  // that may open the mask.
  sigset_clear(&moving, td->td_sigmask);
  sigset_or(&td->td_siglist, moving);
  sigset_clear(&p->p_siglist, moving);
  if (deliverable(td) != 0) {
    mtx_lock_spin(&sched_lock);
    // These flags send the thread through the signal check before it returns to user mode; without
    // them an unmasked signal could wait until some other event.
    td->td_flags |= TDF_NEEDSIGCHK | TDF_ASTPENDING;
    mtx_unlock_spin(&sched_lock);
  }
  if ((p->p_flag & (P_SA | P_SIGEVENT)) == P_SA && memcmp(&before, &p->p_siglist, sizeof before) != 0) {
    p->p_flag |= P_SIGEVENT;
    wakeup(&p->p_siglist);
  }
}

extern "C" void sig_suspend_threads(struct thread *td, struct proc *p, int sending) {
  mtx_assert(&sched_lock, MA_OWNED);
  for (struct thread *t = p->p_threads; t != nullptr; t = t->td_pnext) {
    // A thread in an interruptible sleep can be suspended where it is. Others are asked to stop
    // themselves at their next return to user mode. td is left out unless it is the target of a
    // sender, since otherwise it is the caller and about to suspend itself.
    if ((t->td_inhibitors & TDI_IWAIT_OR_SLEEP) && sleeps_interruptibly(t) && !is_suspended(t))
      thread_suspend_one(t);
    else if (t != td || sending)
      t->td_flags |= TDF_ASTPENDING;
  }
}

extern "C" void thread_stopped(struct proc *p) {
  mtx_assert(&p->p_mtx, MA_OWNED);
  mtx_assert(&sched_lock, MA_OWNED);
  // The calling thread counts as stopped if it belongs to p, because it suspends itself right
  // after this. With three threads, two suspended and the third calling, 2 + 1 equals 3 and the
  // parent is told; with one suspended nothing happens yet.
  int n = p->p_suspcount + (curthread->td_proc == p ? 1 : 0);
  if ((p->p_flag & P_STOPPED_SIG) == 0 || n != p->p_numthreads) return;
  // The process lock of the parent may not be acquired under a spin lock, so sched_lock is
  // released and retaken. Thread states can change in between.
  mtx_unlock_spin(&sched_lock);
  p->p_flag &= ~P_WAITED;
  struct proc *parent = p->p_pptr;
  if (parent != nullptr) {
    PROC_LOCK(parent);
    parent->p_flag |= P_CHILD_STOPPED;
    wakeup(parent);
    if ((parent->p_sigacts->ps_flag & SAF_NO_CHILD_STOP) == 0) psignal(parent, SIGCHLD);
    PROC_UNLOCK(parent);
  }
  mtx_lock_spin(&sched_lock);
}

// The cheap test spares the full scan when nothing unmasked is pending. Both locks must be held,
// and issignal may let go of them for a while.
extern "C" int cursig(struct thread *td) {
  struct proc *p = td->td_proc;
  mtx_assert(&p->p_mtx, MA_OWNED);
  if (p->p_sigacts == nullptr) return 0;  // a bare kernel context
  mtx_assert(&p->p_sigacts->ps_mtx, MA_OWNED);
  return deliverable(td) == 0 ? 0 : issignal(td);
}

extern "C" int ptracestop(struct thread *td, int sig) {
  struct proc *p = td->td_proc;
  mtx_assert(&p->p_mtx, MA_OWNED);
  mtx_lock_spin(&sched_lock);
  // TDF_XSIG stays set until the debugger has answered, and td_xsig carries the signal out and the
  // answer back. The loop repeats the stop if the thread resumes with the flag still set.
  td->td_flags |= TDF_XSIG;
  td->td_xsig = sig;
  while ((p->p_flag & P_TRACED) && (td->td_flags & TDF_XSIG)) {
    // Another thread is ending the process, which would wait for this one, so it must not stop.
    // The signal goes back unchanged.
    if (p->p_flag & P_SINGLE_EXIT) {
      td->td_flags &= ~TDF_XSIG;
      mtx_unlock_spin(&sched_lock);
      return sig;
    }
    p->p_xstat = static_cast<uint16_t>(sig);
    p->p_xthread = td;
    p->p_flag |= P_STOPPED_SIG | P_STOPPED_TRACE;
    sig_suspend_threads(td, p, 0);
    for (;;) {
      thread_stopped(p);
      thread_suspend_one(td);
      stop_switch(p, SW_VOL);
      if ((p->p_flag & P_TRACED) == 0) break;
      // A thread that the debugger keeps suspended goes back to sleep although the rest of the
      // process was resumed, unless the process is exiting.
      if ((td->td_flags & TDF_DBSUSPEND) == 0) break;
      if (p->p_flag & P_SINGLE_EXIT) break;
    }
  }
  int xsig = td->td_xsig;
  mtx_unlock_spin(&sched_lock);
  return xsig;
}

extern "C" void postsig(int sig) {
  struct thread *td = curthread;
  struct proc *p = td->td_proc;
  struct sigacts *ps = p->p_sigacts;
  mtx_assert(&p->p_mtx, MA_OWNED);
  mtx_assert(&ps->ps_mtx, MA_OWNED);
  SIGDELSET(td->td_siglist, sig);
  uint32_t handler = ps->ps_sigact[sig - 1];
  if (tracing_signals(td))
    ktrpsig(sig, handler, (td->td_pflags & TDP_OLDMASK) ? &td->td_oldsigmask : &td->td_sigmask, 0);
  if (p->p_stops & S_SIG) {
    mtx_unlock(&ps->ps_mtx);
    stopevent(p, S_SIG, static_cast<u_int>(sig));
    mtx_lock(&ps->ps_mtx);
  }
  bool sa = (td->td_pflags & TDP_SA) != 0;
  if ((!sa && handler == SIG_DFL) || (sa && sig == SIGKILL)) {
    mtx_unlock(&ps->ps_mtx);
    // sigexit ends in exit1, so the code below runs just for signals with a handler or for upcall
    // threads.
    sigexit(td, sig);
  }
  // The return mask must be read before enter_handler widens td_sigmask, since it is what the
  // thread goes back to after the handler. After a sigsuspend it is the mask from before that
  // call.
  struct __sigset returnmask = td->td_sigmask;
  if (td->td_pflags & TDP_OLDMASK) {
    returnmask = td->td_oldsigmask;
    td->td_pflags &= ~TDP_OLDMASK;
  }
  enter_handler(ps, td, sig);
  count_signal(p);
  u_long code = 0;
  // trapsignal leaves the trap code with the process when it cannot deliver at once. It belongs to
  // this signal number alone and is cleared, so a later signal does not inherit it.
  if (p->p_sig == sig) {
    code = p->p_code;
    p->p_sig = 0;
    p->p_code = 0;
  }
  if (sa)
    thread_signal_add(td, sig);
  else
    p->p_sysent->sv_sendsig(handler, sig, &returnmask, code);
}

// Delivers a signal caused by the thread's own trap. If it is caught, unmasked and the process is
// not traced, the handler is set up at once without passing through the pending lists; otherwise
// the code is saved and the signal is posted to this thread.
extern "C" void trapsignal(struct thread *td, int sig, u_long code) {
  struct proc *p = td->td_proc;
  p->p_rtflags &= ~PXF_ALT_TRAPFRAME;
  bool sa = (td->td_pflags & TDP_SA) != 0;
  if (sa) {
    if (td->td_mailbox == nullptr) thread_user_enter(td);
    PROC_LOCK(p);
    SIGDELSET(td->td_sigmask, sig);
    thread_upcall_wanted(td);
  } else {
    PROC_LOCK(p);
  }
  struct sigacts *ps = p->p_sigacts;
  mtx_lock(&ps->ps_mtx);
  if ((p->p_flag & P_TRACED) == 0 && SIGISMEMBER(ps->ps_sigcatch, sig) && !SIGISMEMBER(td->td_sigmask, sig)) {
    count_signal(p);
    uint32_t handler = ps->ps_sigact[sig - 1];
    if (tracing_signals(td)) ktrpsig(sig, handler, &td->td_sigmask, static_cast<int>(code));
    if (!sa) {
      // sv_sendsig runs before enter_handler, so the mask it saves for the return is the one from
      // before the handler's additions.
      p->p_sysent->sv_sendsig(handler, sig, &td->td_sigmask, code);
    } else if (td->td_mailbox == nullptr) {
      mtx_unlock(&ps->ps_mtx);
      p->p_sig = sig;
      p->p_code = code;
      sigexit(td, sig);
    } else {
      mtx_unlock(&ps->ps_mtx);
      SIGADDSET(td->td_sigmask, sig);
      struct __siginfo si;
      cpu_thread_siginfo(sig, code, &si);
      // The copy goes to user memory and may sleep on a page fault, so the process lock is
      // released around it. If it fails the process is ended with SIGSEGV.
      PROC_UNLOCK(p);
      int error = thread_copy_sync_siginfo(td, &si);
      PROC_LOCK(p);
      if (error != 0) sigexit(td, SIGSEGV);
      mtx_lock(&ps->ps_mtx);
    }
    enter_handler(ps, td, sig);
    mtx_unlock(&ps->ps_mtx);
  } else {
    mtx_unlock(&ps->ps_mtx);
    p->p_sig = sig;
    p->p_code = code;
    tdsignal(td, sig, SIG_TO_THREAD);
  }
  PROC_UNLOCK(p);
}

extern "C" void killproc(struct proc *p, const char *why) {
  mtx_assert(&p->p_mtx, MA_OWNED);
  // The log entry is written before the signal is posted. A process without credentials is logged
  // with uid -1.
  kern_log(LOG_ERR, "pid %d (%s), uid %d, was killed: %s\n", p->p_pid, p->p_comm,
      p->p_ucred != nullptr ? static_cast<int>(p->p_ucred->cr_uid) : -1, why);
  psignal(p, SIGKILL);
}

extern "C" void sigexit(struct thread *td, int sig) {
  struct proc *p = td->td_proc;
  mtx_assert(&p->p_mtx, MA_OWNED);
  p->p_acflag |= kAcctSignalled;
  // The core is written just when the other threads could be brought to a halt, since they might
  // change memory during the dump. If thread_single fails, the process exits without one.
  if ((sigprop(sig) & SIGPROP_CORE) && thread_single(SINGLE_MODE_WAIT) == 0) {
    p->p_sig = sig;
    // The flag joins the signal number in the wait status: signal 11 with a core becomes 0x8b. The
    // log line masks it off again to print the plain number.
    if (coredump(td) == 0) sig |= kCoreFlag;
    if (kern_logsigexit)
      kern_log(LOG_INFO, "pid %d (%s), uid %d: exited on signal %d%s\n", p->p_pid, p->p_comm,
          td->td_ucred != nullptr ? static_cast<int>(td->td_ucred->cr_uid) : -1, sig & ~kCoreFlag,
          (sig & kCoreFlag) ? " (core dumped)" : "");
  } else {
    PROC_UNLOCK(p);
  }
  exit1(td, sig);
}
