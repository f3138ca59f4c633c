// Credentials and privilege: the credential record's life, the privilege
// check with its superuser wrappers, and the rules by which one subject
// may see, signal, schedule or debug another.

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mib.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/ucred.h"

MALLOC_DEFINE(M_CRED, "cred", "credentials");

int suser_enabled = 1;
int see_other_uids = 1;
int see_other_gids = 1;
int conservative_signals = 1;
int unprivileged_proc_debug = 1;

extern "C" {
int prison_priv_check(struct ucred *cred, int priv);
int prison_check(struct ucred *cred1, struct ucred *cred2);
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
  if (int error = prison_check(u1, u2)) return error;
  if (int error = cr_seeotheruids(u1, u2)) return error;
  return cr_seeothergids(u1, u2);
}

bool same_session(struct proc *a, struct proc *b) {
  return a->p_session != nullptr && a->p_session == b->p_session;
}
}  // namespace

// ---- the credential record ----

extern "C" struct ucred *crget(void) {
  auto *cr = static_cast<struct ucred *>(malloc(sizeof(struct ucred), M_CRED, M_WAITOK | M_ZERO));
  cr->cr_ref = 1;
  cr->cr_mtxp = mtx_pool_find(mtxpool_sleep, cr);
  return cr;
}

extern "C" struct ucred *crhold(struct ucred *cr) {
  mtx_lock(cr->cr_mtxp);
  cr->cr_ref++;
  mtx_unlock(cr->cr_mtxp);
  return cr;
}

// interim: per-uid accounting and jails have no records yet, so a
// credential holds no references on them.
extern "C" void crfree(struct ucred *cr) {
  struct mtx *mtxp = cr->cr_mtxp;
  mtx_lock(mtxp);
  KASSERT(cr->cr_ref > 0, ("crfree: ref count %u", cr->cr_ref));
  bool last = --cr->cr_ref == 0;
  mtx_unlock(mtxp);
  if (last) free(cr, M_CRED);
}

extern "C" int crshared(struct ucred *cr) {
  mtx_lock(cr->cr_mtxp);
  int shared = cr->cr_ref > 1;
  mtx_unlock(cr->cr_mtxp);
  return shared;
}

extern "C" void crcopy(struct ucred *dst, struct ucred *src) {
  KASSERT(dst->cr_ref == 1, ("crcopy of a shared credential"));
  bcopy(&src->cr_uid, &dst->cr_uid,
        offsetof(struct ucred, cr_spare) - offsetof(struct ucred, cr_uid));
}

extern "C" struct ucred *crdup(struct ucred *cr) {
  struct ucred *n = crget();
  crcopy(n, cr);
  return n;
}

extern "C" void cru2x(struct ucred *cr, struct xucred *xcr) {
  bzero(xcr, sizeof(*xcr));
  xcr->cr_version = 0;
  xcr->cr_uid = cr->cr_uid;
  xcr->cr_ngroups = cr->cr_ngroups;
  for (int i = 0; i < XU_NGROUPS; i++) xcr->cr_groups[i] = cr->cr_groups[i];
}

extern "C" int groupmember(gid_t gid, struct ucred *cr) {
  for (int i = 0; i < cr->cr_ngroups; i++)
    if (cr->cr_groups[i] == gid) return 1;
  return 0;
}

// interim: without prisons the global level is the only one.
extern "C" int securelevel_gt(struct ucred *, int level) { return securelevel > level ? EPERM : 0; }
extern "C" int securelevel_ge(struct ucred *, int level) { return securelevel >= level ? EPERM : 0; }

extern "C" void setsugid(struct proc *p) {
  p->p_flag |= P_SUGID;
  if ((p->p_pfsflags & PF_ISUGID) == 0) p->p_stops = 0;
}

// ---- privilege ----

extern "C" int priv_check_cred(struct ucred *cr, int priv, int flags) {
  if (cr == nullptr) return EPERM;
  if (int error = prison_priv_check(cr, priv)) return error;
  if (suser_enabled) {
    uid_t uid = (flags & SUSER_RUID) ? cr->cr_ruid : cr->cr_uid;
    if (uid == 0) return 0;
  }
  // Beyond root, only the policy of the program the current process runs
  // can grant a privilege.
  struct thread *td = curthread;
  struct proc *p = td != nullptr ? td->td_proc : nullptr;
  if (p == nullptr) return EPERM;
  bool lock = !mtx_owned(&p->p_mtx);
  if (lock) PROC_LOCK(p);
  int error = ((p->p_rtflags & PXF_POLICY) && policy_eng_priv_grant(p, priv) == 0) ? 0 : EPERM;
  if (lock) PROC_UNLOCK(p);
  return error;
}

extern "C" int priv_check(struct thread *td, int priv) {
  return priv_check_cred(td != nullptr ? td->td_ucred : nullptr, priv, 0);
}

extern "C" int suser_cred(struct ucred *cr, int flags) { return priv_check_cred(cr, PRIV_ROOT, flags); }
extern "C" int suser(struct thread *td) { return priv_check(td, PRIV_ROOT); }

extern "C" int suser_xxx(struct ucred *cr, struct thread *td, int flags) {
  if (cr == nullptr && td == nullptr) {
    printf("suser_xxx(): THINK!\n");
    return EPERM;
  }
  return priv_check_cred(cr != nullptr ? cr : td->td_ucred, PRIV_ROOT, flags);
}

extern "C" int pmc_cpu_is_disabled(int) { return 0; }
extern "C" int pmc_cpu_is_logical(int) { return 0; }

// ---- visibility ----

extern "C" int cr_seeotheruids(struct ucred *u1, struct ucred *u2) {
  if (see_other_uids || u1->cr_ruid == u2->cr_ruid) return 0;
  return priv_check_cred(u1, PRIV_SEEOTHERUIDS, SUSER_ALLOWJAIL) == 0 ? 0 : ESRCH;
}

extern "C" int cr_seeothergids(struct ucred *u1, struct ucred *u2) {
  if (see_other_gids) return 0;
  for (int i = 0; i < u1->cr_ngroups; i++)
    if (groupmember(u1->cr_groups[i], u2)) return 0;
  return priv_check_cred(u1, PRIV_SEEOTHERGIDS, SUSER_ALLOWJAIL) == 0 ? 0 : ESRCH;
}

extern "C" int cr_cansee(struct ucred *u1, struct ucred *u2) { return visibility(u1, u2); }
extern "C" int p_cansee(struct thread *td, struct proc *p) { return cr_cansee(td->td_ucred, p->p_ucred); }
extern "C" int p_canwait(struct thread *td, struct proc *p) { return prison_check(td->td_ucred, p->p_ucred); }

extern "C" int cr_cansignal(struct ucred *cr, struct proc *p, int signum) {
  struct ucred *target = p->p_ucred;
  if (int error = visibility(cr, target)) return error;
  if (conservative_signals && (p->p_flag & P_SUGID) && !harmless_to_sugid(signum)) {
    if (int error = priv_check_cred(cr, PRIV_SIGNAL_SUGID, SUSER_ALLOWJAIL)) return error;
  }
  if (cr->cr_ruid == target->cr_ruid || cr->cr_ruid == target->cr_svuid || cr->cr_uid == target->cr_ruid ||
      cr->cr_uid == target->cr_svuid)
    return 0;
  return priv_check_cred(cr, PRIV_SIGNAL_DIFFCRED, SUSER_ALLOWJAIL);
}

extern "C" int p_cansignal(struct thread *td, struct proc *p, int signum) {
  struct proc *self = td->td_proc;
  if (self == p) return 0;
  if (signum == SIGCONT && same_session(self, p)) return 0;
  if (signum >= 32 && signum <= 35 && self->p_leader != nullptr && self->p_leader == p->p_leader) return 0;
  return cr_cansignal(td->td_ucred, p, signum);
}

extern "C" int p_cansched(struct thread *td, struct proc *p) {
  if (td->td_proc == p) return 0;
  struct ucred *cr = td->td_ucred, *target = p->p_ucred;
  if (int error = visibility(cr, target)) return error;
  if (cr->cr_ruid == target->cr_ruid || cr->cr_uid == target->cr_ruid) return 0;
  return priv_check_cred(cr, PRIV_SCHED_DIFFCRED, SUSER_ALLOWJAIL) == 0 ? 0 : EPERM;
}

extern "C" int p_candebug(struct thread *td, struct proc *p) {
  struct ucred *cr = td->td_ucred, *target = p->p_ucred;
  if (!unprivileged_proc_debug) {
    if (int error = priv_check_cred(cr, PRIV_DEBUG_UNPRIV, SUSER_ALLOWJAIL)) return error;
  }
  if (td->td_proc == p) return 0;
  if (int error = visibility(cr, target)) return error;
  bool groups_subset = groupmember(target->cr_rgid, cr) && groupmember(target->cr_svgid, cr);
  for (int i = 0; groups_subset && i < target->cr_ngroups; i++) groups_subset = groupmember(target->cr_groups[i], cr);
  bool uids_subset = cr->cr_uid == target->cr_uid && cr->cr_uid == target->cr_svuid && cr->cr_uid == target->cr_ruid;
  if (!groups_subset || !uids_subset || (p->p_flag & P_SUGID)) {
    if (int error = priv_check_cred(cr, PRIV_DEBUG_DIFFCRED, SUSER_ALLOWJAIL)) return error;
  }
  if (p == initproc) {
    if (int error = securelevel_gt(cr, 0)) return error;
  }
  if (p->p_flag & P_INEXEC) return EAGAIN;
  return 0;
}

// interim: the process-ID calls come with the process code; getpid gives
// the calling process's ID.
extern "C" int getpid(struct thread *td, void *) {
  td->td_retval[0] = td->td_proc->p_pid;
  return 0;
}
