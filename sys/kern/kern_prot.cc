// Credentials and privilege: the credential record's life, the privilege
// check with its superuser wrappers, and the rules by which one subject
// may see, signal, schedule or debug another; the identity calls and the
// setters, sessions, process groups and login names.

#include <initializer_list>

#include "sys/errno.h"
#include "sys/jail.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mib.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sx.h"
#include "sys/signal.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/ucred.h"

MALLOC_DEFINE(M_CRED, "cred", "credentials");

// While nonzero, uid 0 passes priv_check_cred once the jail rule agrees. When it is zero, root
// falls through to the program policy like any other user. The tunable and the sysctl below both
// write this variable.
int suser_enabled = 1;
TUNABLE_INT("security.orlan.suser_enabled", &suser_enabled);
int see_other_uids = 1;
int see_other_gids = 1;
int conservative_signals = 1;
int unprivileged_proc_debug = 1;

extern "C" {
// Zero means the privilege is granted, any other value means it is not, following the errno
// convention rather than a boolean one.
int policy_eng_priv_grant(struct proc *p, int priv);
}

SYSCTL_NODE(_security, OID_AUTO, orlan, CTLFLAG_RW, nullptr, "platform security policy");
SYSCTL_INT(_security_orlan, OID_AUTO, suser_enabled, CTLFLAG_RW, &suser_enabled, 0,
           "processes with uid 0 have privilege");
SYSCTL_INT(_security_orlan, OID_AUTO, see_other_uids, CTLFLAG_RW, &see_other_uids, 0,
           "Unprivileged processes may see subjects/objects with different real uid");
SYSCTL_INT(_security_orlan, OID_AUTO, see_other_gids, CTLFLAG_RW, &see_other_gids, 0,
           "Unprivileged processes may see subjects/objects with different real gid");
SYSCTL_INT(_security_orlan, OID_AUTO, conservative_signals, CTLFLAG_RW, &conservative_signals, 0,
           "Unprivileged processes prevented from sending certain signals to processes whose credentials have "
           "changed");
SYSCTL_INT(_security_orlan, OID_AUTO, unprivileged_proc_debug, CTLFLAG_RW, &unprivileged_proc_debug, 0,
           "Unprivileged processes may use process debugging facilities");

namespace {
// Signals a set-id process may be sent without privilege 231.
bool harmless_to_sugid(int signum) {
  switch (signum) {
    case 0: case SIGHUP: case SIGINT: case SIGKILL: case SIGALRM: case SIGTERM:
    case SIGSTOP: case SIGTSTP: case SIGTTIN: case SIGTTOU: case SIGUSR1: case SIGUSR2:
      return true;
    default:
      return false;
  }
}

// The jail rule and both visibility rules; the first error.
int visibility(struct ucred *u1, struct ucred *u2) {
  // The jail rule runs first and its error is returned as it stands. A zero from this function
  // means that all three rules agreed.
  if (int error = prison_check(u1, u2)) return error;
  if (int error = cr_seeotheruids(u1, u2)) return error;
  return cr_seeothergids(u1, u2);
}

// Two processes without a session do not count as sharing one, hence the null test before the
// comparison.
bool same_session(struct proc *a, struct proc *b) {
  return a->p_session != nullptr && a->p_session == b->p_session;
}
}  // namespace

// ---- the credential record ----

extern "C" struct ucred *crget(void) {
  // M_WAITOK may sleep, so callers must not hold a mutex here. M_ZERO leaves the uid records and
  // the jail pointer null, which lets crfree release a credential that was never filled in.
  auto *cr = static_cast<struct ucred *>(malloc(sizeof(struct ucred), M_CRED, M_WAITOK | M_ZERO));
  cr->cr_ref = 1;
  // The mutex is borrowed from a shared pool rather than stored in the record, so it outlives the
  // credential and crfree can still unlock it.
  cr->cr_mtxp = mtx_pool_find(mtxpool_sleep, cr);
  return cr;
}

// Returns its argument, so a caller can take a reference and store the pointer in one expression.
// The caller must already have a reference keeping the record alive.
extern "C" struct ucred *crhold(struct ucred *cr) {
  mtx_lock(cr->cr_mtxp);
  cr->cr_ref++;
  mtx_unlock(cr->cr_mtxp);
  return cr;
}

extern "C" void crfree(struct ucred *cr) {
  struct mtx *mtxp = cr->cr_mtxp;
  mtx_lock(mtxp);
  KASSERT(cr->cr_ref > 0, ("crfree: ref count %u", cr->cr_ref));
  // The decision is taken under the lock and kept in a local. Once the mutex is dropped, a thread
  // that was not the last holder must not touch cr again, since another may free it at once.
  bool last = --cr->cr_ref == 0;
  mtx_unlock(mtxp);
  if (!last) return;
  // Only the last holder gets here, so the teardown needs no lock. These releases undo the holds
  // taken by crcopy, change_euid and change_ruid.
  if (cr->cr_uidinfo != nullptr) uifree(cr->cr_uidinfo);
  if (cr->cr_ruidinfo != nullptr) uifree(cr->cr_ruidinfo);
  if (cr->cr_prison != nullptr) prison_free(cr->cr_prison);
  free(cr, M_CRED);
}

// The answer is a snapshot and may be stale once the mutex is dropped, unless the caller has its
// own way to stop new references being taken.
extern "C" int crshared(struct ucred *cr) {
  mtx_lock(cr->cr_mtxp);
  int shared = cr->cr_ref > 1;
  mtx_unlock(cr->cr_mtxp);
  return shared;
}

extern "C" void crcopy(struct ucred *dst, struct ucred *src) {
  // Other holders would see their identity change under them, so the target must be private to the
  // caller, as it is fresh from crget.
  KASSERT(dst->cr_ref == 1, ("crcopy of a shared credential"));
  // Copies the fields from cr_uid up to, but not including, cr_spare. The reference count and
  // mutex pointer must stay outside that span, or the copy would take over the source's count and
  // lock. A new field that should be inherited belongs inside it.
  bcopy(&src->cr_uid, &dst->cr_uid,
        offsetof(struct ucred, cr_spare) - offsetof(struct ucred, cr_uid));
  // The byte copy duplicated these pointers without counting them. Each one needs its own hold,
  // because crfree will later release it once for each credential.
  if (dst->cr_uidinfo != nullptr) uihold(dst->cr_uidinfo);
  if (dst->cr_ruidinfo != nullptr) uihold(dst->cr_ruidinfo);
  if (dst->cr_prison != nullptr) prison_hold(dst->cr_prison);
}

extern "C" struct ucred *crdup(struct ucred *cr) {
  struct ucred *n = crget();
  crcopy(n, cr);
  return n;
}

extern "C" void cru2x(struct ucred *cr, struct xucred *xcr) {
  // Clears the whole structure, padding included, so that no old memory contents leave with it.
  bzero(xcr, sizeof(*xcr));
  xcr->cr_version = 0;
  xcr->cr_uid = cr->cr_uid;
  xcr->cr_ngroups = cr->cr_ngroups;
  for (int i = 0; i < XU_NGROUPS; i++) xcr->cr_groups[i] = cr->cr_groups[i];
}

// Searches the group list alone, which includes the effective gid in slot 0. The real and saved
// gids are not looked at, so callers that care about those must test them separately.
extern "C" int groupmember(gid_t gid, struct ucred *cr) {
  for (int i = 0; i < cr->cr_ngroups; i++)
    if (cr->cr_groups[i] == gid) return 1;
  return 0;
}

namespace {
// The system's level, raised to the credential's jail's when that is higher.
int effective_securelevel(struct ucred *cr) {
  // A jail can only tighten the level: with the system at 1, a jail at 2 gives 2, while a jail at
  // 0 still gives 1. A null credential gets the system's level.
  int level = securelevel;
  if (cr != nullptr && cr->cr_prison != nullptr) {
    mtx_lock(&cr->cr_prison->pr_mtx);
    if (cr->cr_prison->pr_securelevel > level) level = cr->cr_prison->pr_securelevel;
    mtx_unlock(&cr->cr_prison->pr_mtx);
  }
  return level;
}
}  // namespace

// Both tests return an error to pass on, not a truth value. At level 1, securelevel_gt with 0
// gives EPERM, securelevel_gt with 1 gives 0 and securelevel_ge with 1 gives EPERM.
extern "C" int securelevel_gt(struct ucred *cr, int level) { return effective_securelevel(cr) > level ? EPERM : 0; }
extern "C" int securelevel_ge(struct ucred *cr, int level) { return effective_securelevel(cr) >= level ? EPERM : 0; }

extern "C" void setsugid(struct proc *p) {
  // This flag is what issetugid reports, and what makes cr_cansignal and p_candebug stricter about
  // the process. The setters call this with the process lock held, and only when an id really
  // changes or the group list is set.
  p->p_flag |= P_SUGID;
  // Drops the stop events set on the process, unless PF_ISUGID asks for them to survive a
  // credential change.
  if ((p->p_pfsflags & PF_ISUGID) == 0) p->p_stops = 0;
}

// ---- privilege ----

extern "C" int priv_check_cred(struct ucred *cr, int priv, int flags) {
  if (cr == nullptr) return EPERM;
  // Comes before the uid 0 test so that root inside a jail is still bound by the jail's limits. It
  // is given no flags: the only flag read in this function is SUSER_RUID.
  if (int error = prison_priv_check(cr, priv)) return error;
  if (suser_enabled) {
    // The effective uid normally decides. SUSER_RUID switches to the real one, so a process with
    // real uid 1001 and effective uid 0 passes without the flag and fails with it.
    uid_t uid = (flags & SUSER_RUID) ? cr->cr_ruid : cr->cr_uid;
    if (uid == 0) return 0;
  }
  // Beyond root, only the policy of the program the current process runs
  // can grant a privilege.
  struct thread *td = curthread;
  // The policy belongs to the running process, not to the owner of cr. The two can differ when a
  // caller passes in some other credential.
  struct proc *p = td != nullptr ? td->td_proc : nullptr;
  if (p == nullptr) return EPERM;
  // Some callers already hold this lock, such as replace_cred, which runs its check under it.
  // Taking it only when it is not owned avoids locking it twice, and the same test decides whether
  // to release it.
  bool lock = !mtx_owned(&p->p_mtx);
  if (lock) PROC_LOCK(p);
  int error = ((p->p_rtflags & PXF_POLICY) && policy_eng_priv_grant(p, priv) == 0) ? 0 : EPERM;
  if (lock) PROC_UNLOCK(p);
  return error;
}

extern "C" int priv_check(struct thread *td, int priv) {
  // A null thread becomes a null credential, which priv_check_cred refuses with EPERM.
  return priv_check_cred(td != nullptr ? td->td_ucred : nullptr, priv, 0);
}

extern "C" int suser_cred(struct ucred *cr, int flags) { return priv_check_cred(cr, PRIV_ROOT, flags); }
extern "C" int suser(struct thread *td) { return priv_check(td, PRIV_ROOT); }

extern "C" int suser_xxx(struct ucred *cr, struct thread *td, int flags) {
  if (cr == nullptr && td == nullptr) {
    printf("suser_xxx(): THINK!\n");
    return EPERM;
  }
  // An explicit credential wins over the thread's own. The thread is only read when cr is null,
  // and the test above guarantees it is not null then.
  return priv_check_cred(cr != nullptr ? cr : td->td_ucred, PRIV_ROOT, flags);
}

extern "C" int pmc_cpu_is_disabled(int) { return 0; }
extern "C" int pmc_cpu_is_logical(int) { return 0; }

// ---- visibility ----

extern "C" int cr_seeotheruids(struct ucred *u1, struct ucred *u2) {
  // Real uids are compared, so a set-id program stays visible to the user who started it.
  if (see_other_uids || u1->cr_ruid == u2->cr_ruid) return 0;
  // Whatever error the privilege check gives, the caller sees ESRCH, the same answer as for a
  // process that does not exist.
  return priv_check_cred(u1, PRIV_SEEOTHERUIDS, SUSER_ALLOWJAIL) == 0 ? 0 : ESRCH;
}

extern "C" int cr_seeothergids(struct ucred *u1, struct ucred *u2) {
  if (see_other_gids) return 0;
  // One group in common is enough. The lists hold the effective gids in slot 0, so those take
  // part, but real gids do not.
  for (int i = 0; i < u1->cr_ngroups; i++)
    if (groupmember(u1->cr_groups[i], u2)) return 0;
  return priv_check_cred(u1, PRIV_SEEOTHERGIDS, SUSER_ALLOWJAIL) == 0 ? 0 : ESRCH;
}

extern "C" int cr_cansee(struct ucred *u1, struct ucred *u2) { return visibility(u1, u2); }
extern "C" int p_cansee(struct thread *td, struct proc *p) { return cr_cansee(td->td_ucred, p->p_ucred); }
// A socket is seen as its owner's credential is; one that may not be seen
// is, to the viewer, not there.
extern "C" int cr_canseesocket(struct ucred *cr, struct socket *so) {
  return visibility(cr, so->so_cred) != 0 ? ENOENT : 0;
}
// Waiting is limited by the jail rule only. A parent may still collect a child whose uid has
// changed, even when the visibility settings would hide it.
extern "C" int p_canwait(struct thread *td, struct proc *p) { return prison_check(td->td_ucred, p->p_ucred); }

extern "C" int cr_cansignal(struct ucred *cr, struct proc *p, int signum) {
  struct ucred *target = p->p_ucred;
  if (int error = visibility(cr, target)) return error;
  // Runs before the uid comparison, so a matching uid does not bypass it. A user who starts a
  // set-id program may send it SIGTERM, but SIGQUIT needs the privilege.
  if (conservative_signals && (p->p_flag & P_SUGID) && !harmless_to_sugid(signum)) {
    if (int error = priv_check_cred(cr, PRIV_SIGNAL_SUGID, SUSER_ALLOWJAIL)) return error;
  }
  // The sender's real or effective uid must equal the target's real or saved uid. The target's
  // effective uid is not consulted: for a target with real 1001, effective 0 and saved 0, a sender
  // with uid 1001 matches through the real uid.
  if (cr->cr_ruid == target->cr_ruid || cr->cr_ruid == target->cr_svuid || cr->cr_uid == target->cr_ruid ||
      cr->cr_uid == target->cr_svuid)
    return 0;
  return priv_check_cred(cr, PRIV_SIGNAL_DIFFCRED, SUSER_ALLOWJAIL);
}

extern "C" int p_cansignal(struct thread *td, struct proc *p, int signum) {
  struct proc *self = td->td_proc;
  if (self == p) return 0;
  // Lets a shell resume its jobs even after they have changed credentials. It skips every later
  // check, visibility included.
  if (signum == SIGCONT && same_session(self, p)) return 0;
  // These four signal numbers pass freely between processes with the same non-null p_leader.
  // Without the null test, two processes that have no leader would appear related.
  if (signum >= 32 && signum <= 35 && self->p_leader != nullptr && self->p_leader == p->p_leader) return 0;
  return cr_cansignal(td->td_ucred, p, signum);
}

extern "C" int p_cansched(struct thread *td, struct proc *p) {
  if (td->td_proc == p) return 0;
  struct ucred *cr = td->td_ucred, *target = p->p_ucred;
  if (int error = visibility(cr, target)) return error;
  // Narrower than the signal rule: only the target's real uid is compared, never its saved one.
  if (cr->cr_ruid == target->cr_ruid || cr->cr_uid == target->cr_ruid) return 0;
  return priv_check_cred(cr, PRIV_SCHED_DIFFCRED, SUSER_ALLOWJAIL) == 0 ? 0 : EPERM;
}

extern "C" int p_candebug(struct thread *td, struct proc *p) {
  struct ucred *cr = td->td_ucred, *target = p->p_ucred;
  // Placed ahead of the self test, so with the setting off even a process acting on itself needs
  // the privilege.
  if (!unprivileged_proc_debug) {
    if (int error = priv_check_cred(cr, PRIV_DEBUG_UNPRIV, SUSER_ALLOWJAIL)) return error;
  }
  if (td->td_proc == p) return 0;
  if (int error = visibility(cr, target)) return error;
  // Debugging hands over everything the target can do, so the debugger must already have each of
  // its groups: real, saved and the whole list. A target in groups 20 and 5 is refused to a
  // debugger in 20 alone unless it has the privilege.
  bool groups_subset = groupmember(target->cr_rgid, cr) && groupmember(target->cr_svgid, cr);
  for (int i = 0; groups_subset && i < target->cr_ngroups; i++) groups_subset = groupmember(target->cr_groups[i], cr);
  // The debugger's effective uid must equal all three of the target's uids. One differing saved
  // uid is enough to require the privilege, since the target could switch back to it.
  bool uids_subset = cr->cr_uid == target->cr_uid && cr->cr_uid == target->cr_svuid && cr->cr_uid == target->cr_ruid;
  if (!groups_subset || !uids_subset || (p->p_flag & P_SUGID)) {
    if (int error = priv_check_cred(cr, PRIV_DEBUG_DIFFCRED, SUSER_ALLOWJAIL)) return error;
  }
  // Applies after the privilege check and regardless of it, so at a securelevel above 0 even root
  // cannot debug init.
  if (p == initproc) {
    if (int error = securelevel_gt(cr, 0)) return error;
  }
  // The process image and credentials are being replaced during exec, so the caller is told to try
  // again rather than refused for good.
  if (p->p_flag & P_INEXEC) return EAGAIN;
  return 0;
}

// ---- identity calls ----

namespace {
pid_t parent_pid(struct proc *p) {
  // The lock keeps the parent pointer steady between the null test and the read of its pid. A
  // process without a parent reports 0.
  PROC_LOCK(p);
  pid_t pid = p->p_pptr != nullptr ? p->p_pptr->p_pid : 0;
  PROC_UNLOCK(p);
  return pid;
}
}  // namespace

extern "C" int getpid(struct thread *td, void *) {
  struct proc *p = td->td_proc;
  td->td_retval[0] = p->p_pid;
  // The second return value carries the parent's pid, as the second values of getuid and getgid
  // carry the effective ids.
  td->td_retval[1] = parent_pid(p);
  return 0;
}

extern "C" int getppid(struct thread *td, void *) {
  td->td_retval[0] = parent_pid(td->td_proc);
  return 0;
}

extern "C" int getpgrp(struct thread *td, void *) {
  struct proc *p = td->td_proc;
  PROC_LOCK(p);
  td->td_retval[0] = p->p_pgrp != nullptr ? p->p_pgrp->pg_id : 0;
  PROC_UNLOCK(p);
  return 0;
}

extern "C" int getuid(struct thread *td, void *) {
  td->td_retval[0] = static_cast<int32_t>(td->td_ucred->cr_ruid);
  td->td_retval[1] = static_cast<int32_t>(td->td_ucred->cr_uid);
  return 0;
}

extern "C" int geteuid(struct thread *td, void *) {
  td->td_retval[0] = static_cast<int32_t>(td->td_ucred->cr_uid);
  return 0;
}

extern "C" int getgid(struct thread *td, void *) {
  td->td_retval[0] = static_cast<int32_t>(td->td_ucred->cr_rgid);
  td->td_retval[1] = static_cast<int32_t>(td->td_ucred->cr_groups[0]);
  return 0;
}

extern "C" int getegid(struct thread *td, void *) {
  td->td_retval[0] = static_cast<int32_t>(td->td_ucred->cr_groups[0]);
  return 0;
}

extern "C" int issetugid(struct thread *td, void *) {
  td->td_retval[0] = (td->td_proc->p_flag & P_SUGID) ? 1 : 0;
  return 0;
}

// ---- identity setters ----

extern "C" void change_euid(struct ucred *cr, struct uidinfo *euip) {
  cr->cr_uid = euip->ui_uid;
  // The new record is held before the old one is released. If both are the same record, the
  // reverse order could free it while it is still needed.
  uihold(euip);
  if (cr->cr_uidinfo != nullptr) uifree(cr->cr_uidinfo);
  cr->cr_uidinfo = euip;
}

extern "C" void change_ruid(struct ucred *cr, struct uidinfo *ruip) {
  // The process count moves from the old real uid to the new one. The decrement must come before
  // uifree below, while this credential still holds the old record.
  if (cr->cr_ruidinfo != nullptr) (void)chgproccnt(cr->cr_ruidinfo, -1, 0);
  cr->cr_ruid = ruip->ui_uid;
  uihold(ruip);
  if (cr->cr_ruidinfo != nullptr) uifree(cr->cr_ruidinfo);
  cr->cr_ruidinfo = ruip;
  (void)chgproccnt(ruip, 1, 0);
}

extern "C" void change_svuid(struct ucred *cr, uid_t svuid) { cr->cr_svuid = svuid; }
// The effective gid is slot 0 of the group list, so changing it also changes what groupmember
// finds.
extern "C" void change_egid(struct ucred *cr, gid_t egid) { cr->cr_groups[0] = egid; }
extern "C" void change_rgid(struct ucred *cr, gid_t rgid) { cr->cr_rgid = rgid; }
extern "C" void change_svgid(struct ucred *cr, gid_t svgid) { cr->cr_svgid = svgid; }

namespace {
constexpr uint32_t kUnchanged = 0xffffffffu;  // -1: leave the id as it is
constexpr size_t kLoginMax = 65;              // login name with its NUL

// Widens a 32-bit user address through an unsigned type, so 0xfffff000 stays 0xfffff000 instead of
// being sign-extended.
void *uaddr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

// The uid records a change needs, looked up before the process lock is
// taken and released after it is dropped.
struct uid_records {
  struct uidinfo *ui[3] = {};
  explicit uid_records(std::initializer_list<uint32_t> uids) {
    int i = 0;
    // An unchanged id leaves a null slot but still uses up its index, so positions always match
    // the argument order. For {5, -1}, ui[0] is the record of uid 5 and ui[1] is null.
    for (uint32_t u : uids) ui[i++] = u != kUnchanged ? uifind(u) : nullptr;
  }
  ~uid_records() {
    for (struct uidinfo *u : ui)
      if (u != nullptr) uifree(u);
  }
  uid_records(const uid_records &) = delete;
  uid_records &operator=(const uid_records &) = delete;
};

// Replaces the process's credential by an edited copy. `check` sees the
// current credential and may refuse; then the process is untouched.
template <typename Check, typename Edit>
int replace_cred(struct thread *td, Check check, Edit edit) {
  struct proc *p = td->td_proc;
  // Allocated before the lock because crget may sleep. If the check then refuses, the blank
  // credential is simply freed below.
  struct ucred *newcred = crget();
  PROC_LOCK(p);
  struct ucred *oldcred = p->p_ucred;
  // The check runs under the same hold of the lock as the replacement, so the ids it approved are
  // the ones that get edited.
  int error = check(oldcred);
  if (error == 0) {
    crcopy(newcred, oldcred);
    // The edit gets both credentials: it compares against the old one and writes only to the new
    // one, which nobody else can see until the assignment below.
    edit(p, oldcred, newcred);
    p->p_ucred = newcred;
  }
  PROC_UNLOCK(p);
  // On success this drops the reference the process had to its old credential, on refusal the
  // unused new one. It waits until the lock is released because freeing may call into the uid and
  // jail code.
  crfree(error == 0 ? oldcred : newcred);
  return error;
}

int need(struct ucred *cr, bool allowed, int priv) {
  // The privilege is consulted only when the ordinary rule fails, so changes among a process's own
  // ids never depend on it.
  return allowed ? 0 : priv_check_cred(cr, priv, SUSER_ALLOWJAIL);
}

bool given(uint32_t id) { return id != kUnchanged; }
bool one_of(uint32_t id, std::initializer_list<uint32_t> ids) {
  for (uint32_t i : ids)
    if (id == i) return true;
  return false;
}
}  // namespace

extern "C" int sys_setuid(struct thread *td, void *args) {
  uint32_t uid = static_cast<const uint32_t *>(args)[0];
  uid_records r{uid};
  // All three uids are set, with or without privilege. With real 1001, effective 0 and saved 0,
  // setuid(1001) leaves 1001 in all of them, so the process cannot return to 0 unprivileged. If
  // all of them already match, the set-id mark is not added.
  return replace_cred(
      td, [&](struct ucred *cr) { return need(cr, uid == cr->cr_ruid || uid == cr->cr_uid, PRIV_CRED_SETUID); },
      [&](struct proc *p, struct ucred *old, struct ucred *cr) {
        if (uid != old->cr_ruid) {
          change_ruid(cr, r.ui[0]);
          setsugid(p);
        }
        if (uid != old->cr_svuid) {
          change_svuid(cr, uid);
          setsugid(p);
        }
        if (uid != old->cr_uid) {
          change_euid(cr, r.ui[0]);
          setsugid(p);
        }
      });
}

extern "C" int sys_seteuid(struct thread *td, void *args) {
  uint32_t euid = static_cast<const uint32_t *>(args)[0];
  uid_records r{euid};
  // Only the effective uid moves, so a process can switch back and forth: with real 1001 and saved
  // 0, it may go to 1001 and later return to 0.
  return replace_cred(
      td, [&](struct ucred *cr) { return need(cr, euid == cr->cr_ruid || euid == cr->cr_svuid, PRIV_CRED_SETEUID); },
      [&](struct proc *p, struct ucred *old, struct ucred *cr) {
        if (euid != old->cr_uid) {
          change_euid(cr, r.ui[0]);
          setsugid(p);
        }
      });
}

extern "C" int sys_setgid(struct thread *td, void *args) {
  uint32_t gid = static_cast<const uint32_t *>(args)[0];
  // The group form of setuid: real, saved and effective gid all change. Gids have no usage
  // records, so nothing is looked up beforehand.
  return replace_cred(
      td, [&](struct ucred *cr) { return need(cr, gid == cr->cr_rgid || gid == cr->cr_gid, PRIV_CRED_SETGID); },
      [&](struct proc *p, struct ucred *old, struct ucred *cr) {
        if (gid != old->cr_rgid) {
          change_rgid(cr, gid);
          setsugid(p);
        }
        if (gid != old->cr_svgid) {
          change_svgid(cr, gid);
          setsugid(p);
        }
        if (gid != old->cr_gid) {
          change_egid(cr, gid);
          setsugid(p);
        }
      });
}

extern "C" int sys_setegid(struct thread *td, void *args) {
  uint32_t egid = static_cast<const uint32_t *>(args)[0];
  return replace_cred(
      td, [&](struct ucred *cr) { return need(cr, egid == cr->cr_rgid || egid == cr->cr_svgid, PRIV_CRED_SETEGID); },
      [&](struct proc *p, struct ucred *old, struct ucred *cr) {
        if (egid != old->cr_gid) {
          change_egid(cr, egid);
          setsugid(p);
        }
      });
}

extern "C" int sys_setgroups(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  uint32_t ngrp = a[0];
  // Must precede the copy, as it bounds both the stack array and the byte count passed to copyin.
  if (ngrp > XU_NGROUPS) return EINVAL;
  gid_t groups[XU_NGROUPS];
  if (ngrp > 0) {
    // Done before replace_cred because reading user memory can fault and sleep, which is not
    // allowed under the process lock.
    if (int error = copyin(uaddr(a[1]), groups, ngrp * sizeof(gid_t))) return error;
  }
  return replace_cred(
      td, [&](struct ucred *cr) { return need(cr, false, PRIV_CRED_SETGROUPS); },
      [&](struct proc *p, struct ucred *, struct ucred *cr) {
        if (ngrp == 0) {
          cr->cr_ngroups = 1;  // the effective gid alone
        } else {
          // The first entry lands in slot 0 and so becomes the effective gid as well.
          bcopy(groups, cr->cr_groups, ngrp * sizeof(gid_t));
          cr->cr_ngroups = static_cast<short>(ngrp);
        }
        setsugid(p);
      });
}

extern "C" int sys_setreuid(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  uint32_t ruid = a[0], euid = a[1];
  // The effective uid comes first here, although the real one comes first in the arguments. The
  // edit below relies on ui[0] being the effective record and ui[1] the real one.
  uid_records r{euid, ruid};
  return replace_cred(
      td,
      [&](struct ucred *cr) {
        bool ok = (!given(ruid) || one_of(ruid, {cr->cr_ruid, cr->cr_svuid})) &&
                  (!given(euid) || one_of(euid, {cr->cr_uid, cr->cr_ruid, cr->cr_svuid}));
        return need(cr, ok, PRIV_CRED_SETREUID);
      },
      [&](struct proc *p, struct ucred *old, struct ucred *cr) {
        if (given(euid) && old->cr_uid != euid) {
          change_euid(cr, r.ui[0]);
          setsugid(p);
        }
        if (given(ruid) && old->cr_ruid != ruid) {
          change_ruid(cr, r.ui[1]);
          setsugid(p);
        }
        // Must stay last, as it reads the uids already updated in cr. From real 1001, effective 0,
        // saved 0, setreuid(-1, 1001) gives equal real and effective uids with no real uid passed,
        // so saved stays 0. setreuid(1001, 1001) passes one, so saved becomes 1001.
        if ((given(ruid) || cr->cr_uid != cr->cr_ruid) && cr->cr_svuid != cr->cr_uid) {
          change_svuid(cr, cr->cr_uid);
          setsugid(p);
        }
      });
}

extern "C" int sys_setregid(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  uint32_t rgid = a[0], egid = a[1];
  return replace_cred(
      td,
      [&](struct ucred *cr) {
        bool ok = (!given(rgid) || one_of(rgid, {cr->cr_rgid, cr->cr_svgid})) &&
                  (!given(egid) || one_of(egid, {cr->cr_gid, cr->cr_rgid, cr->cr_svgid}));
        return need(cr, ok, PRIV_CRED_SETREGID);
      },
      [&](struct proc *p, struct ucred *old, struct ucred *cr) {
        if (given(egid) && old->cr_gid != egid) {
          change_egid(cr, egid);
          setsugid(p);
        }
        if (given(rgid) && old->cr_rgid != rgid) {
          change_rgid(cr, rgid);
          setsugid(p);
        }
        // The same saved-id rule as in setreuid, and again it depends on the two changes above
        // having been made.
        if ((given(rgid) || cr->cr_gid != cr->cr_rgid) && cr->cr_svgid != cr->cr_gid) {
          change_svgid(cr, cr->cr_gid);
          setsugid(p);
        }
      });
}

extern "C" int sys_setresuid(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  uint32_t ruid = a[0], euid = a[1], suid = a[2];
  uid_records r{euid, ruid};
  return replace_cred(
      td,
      [&](struct ucred *cr) {
        bool ok = true;
        // Each id passed must equal one of the current three, in any role. A single foreign id
        // makes the whole call need the privilege, and a refusal changes none of them.
        for (uint32_t id : {ruid, euid, suid}) ok = ok && (!given(id) || one_of(id, {cr->cr_ruid, cr->cr_svuid, cr->cr_uid}));
        return need(cr, ok, PRIV_CRED_SETRESUID);
      },
      [&](struct proc *p, struct ucred *old, struct ucred *cr) {
        if (given(euid) && old->cr_uid != euid) {
          change_euid(cr, r.ui[0]);
          setsugid(p);
        }
        if (given(ruid) && old->cr_ruid != ruid) {
          change_ruid(cr, r.ui[1]);
          setsugid(p);
        }
        // The saved uid is set only on request here. Unlike setreuid, changing the other two does
        // not drag it along.
        if (given(suid) && old->cr_svuid != suid) {
          change_svuid(cr, suid);
          setsugid(p);
        }
      });
}

extern "C" int sys_setresgid(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  uint32_t rgid = a[0], egid = a[1], sgid = a[2];
  return replace_cred(
      td,
      [&](struct ucred *cr) {
        bool ok = true;
        // Tested against the gids held before the call, so one argument cannot justify another.
        for (uint32_t id : {rgid, egid, sgid}) ok = ok && (!given(id) || one_of(id, {cr->cr_rgid, cr->cr_svgid, cr->cr_gid}));
        return need(cr, ok, PRIV_CRED_SETRESGID);
      },
      [&](struct proc *p, struct ucred *old, struct ucred *cr) {
        if (given(egid) && old->cr_gid != egid) {
          change_egid(cr, egid);
          setsugid(p);
        }
        if (given(rgid) && old->cr_rgid != rgid) {
          change_rgid(cr, rgid);
          setsugid(p);
        }
        if (given(sgid) && old->cr_svgid != sgid) {
          change_svgid(cr, sgid);
          setsugid(p);
        }
      });
}

extern "C" int sys___setugid(struct thread *, void *) { return ENOSYS; }

// ---- identity readers with arguments ----

extern "C" int sys_getgroups(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  struct ucred *cr = td->td_ucred;
  uint32_t ngrp = static_cast<uint32_t>(cr->cr_ngroups);
  // A count of zero asks only for the number of groups, and the address is not used.
  if (a[0] == 0) {
    td->td_retval[0] = static_cast<int32_t>(ngrp);
    return 0;
  }
  // A short buffer is refused rather than filled in part: with 3 groups, room for 2 gives EINVAL,
  // while room for 16 receives 3 entries and returns 3.
  if (a[0] < ngrp) return EINVAL;
  if (int error = copyout(cr->cr_groups, uaddr(a[1]), ngrp * sizeof(gid_t))) return error;
  td->td_retval[0] = static_cast<int32_t>(ngrp);
  return 0;
}

namespace {
// getresuid and getresgid: each id whose address is given, the first
// error in order.
int copy_ids(const uint32_t *a, std::initializer_list<uint32_t> ids) {
  int error = 0, i = 0;
  for (uint32_t id : ids) {
    if (a[i] != 0) {
      // A failed copy does not stop the loop. Later ids are still written, and the first error is
      // kept for the return.
      int e = copyout(&id, uaddr(a[i]), sizeof id);
      if (error == 0) error = e;
    }
    i++;
  }
  return error;
}
}  // namespace

extern "C" int sys_getresuid(struct thread *td, void *args) {
  struct ucred *cr = td->td_ucred;
  return copy_ids(static_cast<const uint32_t *>(args), {cr->cr_ruid, cr->cr_uid, cr->cr_svuid});
}

extern "C" int sys_getresgid(struct thread *td, void *args) {
  struct ucred *cr = td->td_ucred;
  return copy_ids(static_cast<const uint32_t *>(args), {cr->cr_rgid, cr->cr_gid, cr->cr_svgid});
}

namespace {
// getpgid and getsid: the caller (pid 0) or a visible process.
template <typename F>
int id_of(struct thread *td, pid_t pid, F f) {
  struct proc *p;
  if (pid == 0) {
    p = td->td_proc;
    PROC_LOCK(p);
  } else {
    // pfind returns the process locked, so both branches reach the common code with the lock held
    // and each exit has to release it.
    if ((p = pfind(pid)) == nullptr) return ESRCH;
    if (int error = p_cansee(td, p)) {
      PROC_UNLOCK(p);
      return error;
    }
  }
  // The function runs under the process lock, which keeps the group and session pointers steady
  // while they are followed.
  td->td_retval[0] = f(p);
  PROC_UNLOCK(p);
  return 0;
}
}  // namespace

extern "C" int sys_getpgid(struct thread *td, void *args) {
  return id_of(td, static_cast<int32_t>(static_cast<const uint32_t *>(args)[0]),
               [](struct proc *p) { return p->p_pgrp->pg_id; });
}

extern "C" int sys_getsid(struct thread *td, void *args) {
  return id_of(td, static_cast<int32_t>(static_cast<const uint32_t *>(args)[0]),
               [](struct proc *p) { return p->p_session->s_sid; });
}

// ---- sessions and groups ----

extern "C" int sys_setsid(struct thread *td, void *) {
  struct proc *p = td->td_proc;
  // Both records are allocated before the tree lock is taken, so that waiting for memory does not
  // hold up other users of the process tree.
  auto *newpgrp = static_cast<struct pgrp *>(malloc(sizeof(struct pgrp), M_PGRP, M_WAITOK | M_ZERO));
  auto *newsess = static_cast<struct session *>(malloc(sizeof(struct session), M_SESSION, M_WAITOK | M_ZERO));
  int error = 0;
  sx_xlock(&proctree_lock);
  struct pgrp *pgrp;
  // A group leader may not start a session, nor may a process whose pid still names an existing
  // group: the new group would need that same id. Process 500 in group 500 gets EPERM.
  if (p->p_pgrp->pg_id == p->p_pid || (pgrp = pgfind(p->p_pid)) != nullptr) {
    // pgfind returns the group locked, but it ran only if the first test was false. The condition
    // is repeated because pgrp is otherwise unset.
    if (p->p_pgrp->pg_id != p->p_pid) PGRP_UNLOCK(pgrp);
    error = EPERM;
  } else {
    (void)enterpgrp(p, p->p_pid, newpgrp, newsess);
    td->td_retval[0] = p->p_pid;
    // The records now belong to the process tree. Clearing the pointers keeps the frees below from
    // touching them, while on failure both are still set and are freed.
    newpgrp = nullptr;
    newsess = nullptr;
  }
  sx_xunlock(&proctree_lock);
  if (newpgrp != nullptr) free(newpgrp, M_PGRP);
  if (newsess != nullptr) free(newsess, M_SESSION);
  return error;
}

extern "C" int sys_setpgid(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  pid_t pid = static_cast<int32_t>(a[0]), pgid = static_cast<int32_t>(a[1]);
  if (pgid < 0) return EINVAL;
  struct proc *curp = td->td_proc;
  auto *newpgrp = static_cast<struct pgrp *>(malloc(sizeof(struct pgrp), M_PGRP, M_WAITOK | M_ZERO));
  int error = 0;
  struct proc *targp = curp;
  sx_xlock(&proctree_lock);
  // The target may be the caller, given as 0 or by its own pid, or a process that inferior
  // accepts. Anything else gets ESRCH.
  if (pid != 0 && pid != curp->p_pid) {
    targp = pfind(pid);
    if (targp == nullptr || !inferior(targp)) {
      if (targp != nullptr) PROC_UNLOCK(targp);
      error = ESRCH;
    } else if ((error = p_cansee(td, targp)) != 0) {
      PROC_UNLOCK(targp);
    } else {
      // Both facts are read while the target is locked and judged after the unlock. A different
      // session gives EPERM and takes precedence over EACCES, which reports a child that has
      // already run exec.
      bool other_session = targp->p_pgrp == nullptr || targp->p_session != curp->p_session;
      bool execed = (targp->p_flag & P_EXEC) != 0;
      PROC_UNLOCK(targp);
      if (other_session)
        error = EPERM;
      else if (execed)
        error = EACCES;
    }
  }
  // A session leader must stay in its own group, whether it is the caller or a child.
  if (error == 0 && targp->p_session->s_leader == targp) error = EPERM;
  if (error == 0) {
    // Zero means a group named after the target, so setpgid(0, 0) from process 500 asks for group
    // 500.
    if (pgid == 0) pgid = targp->p_pid;
    struct pgrp *pgrp = pgfind(pgid);
    if (pgrp == nullptr) {
      // A new group can only take the target's own pid as its id. Naming any other group that does
      // not exist gives EPERM.
      if (pgid == targp->p_pid) {
        (void)enterpgrp(targp, pgid, newpgrp, nullptr);
        newpgrp = nullptr;
      } else {
        error = EPERM;
      }
    } else {
      // Already a member: the call succeeds without change. pgfind returned the group locked, so
      // each of these branches has to unlock it.
      if (pgrp == targp->p_pgrp) {
        PGRP_UNLOCK(pgrp);
      } else if (pgrp->pg_id != targp->p_pid && pgrp->pg_session != curp->p_session) {
        PGRP_UNLOCK(pgrp);
        error = EPERM;
      } else {
        // The group's own lock is dropped before the move, while the tree lock stays held until
        // the move is done.
        PGRP_UNLOCK(pgrp);
        (void)enterthispgrp(targp, pgrp);
      }
    }
  }
  sx_xunlock(&proctree_lock);
  if (newpgrp != nullptr) free(newpgrp, M_PGRP);
  return error;
}

// ---- login names ----

extern "C" int sys_getlogin(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  // Limits the length to the size of the local buffer and of the stored name: a request for 200
  // bytes copies 65, one for 4 copies just the first 4.
  uint32_t len = a[1] > kLoginMax ? kLoginMax : a[1];
  char login[kLoginMax];
  struct proc *p = td->td_proc;
  PROC_LOCK(p);
  // The process lock is taken first and the session lock inside it, the same order as in
  // sys_setlogin. The name goes through a local buffer because copyout may fault and must run with
  // neither held.
  SESS_LOCK(p->p_session);
  bcopy(p->p_session->s_login, login, len);
  SESS_UNLOCK(p->p_session);
  PROC_UNLOCK(p);
  return copyout(login, uaddr(a[0]), len);
}

extern "C" int sys_setlogin(struct thread *td, void *args) {
  if (int error = priv_check(td, PRIV_PROC_SETLOGIN)) return error;
  // Zero-filled because the whole buffer is stored in the session, including the bytes after the
  // name's end.
  char login[kLoginMax] = {};
  int error = copyinstr(uaddr(static_cast<const uint32_t *>(args)[0]), login, sizeof login, nullptr);
  // A name of 64 characters and its NUL just fits. A longer one is reported as an invalid
  // argument, and the session keeps its old name on any failure.
  if (error == ENAMETOOLONG) return EINVAL;
  if (error != 0) return error;
  struct proc *p = td->td_proc;
  PROC_LOCK(p);
  SESS_LOCK(p->p_session);
  bcopy(login, p->p_session->s_login, sizeof login);
  SESS_UNLOCK(p->p_session);
  PROC_UNLOCK(p);
  return 0;
}
