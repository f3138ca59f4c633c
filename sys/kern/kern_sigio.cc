// Asynchronous-I/O signals to the owner of a descriptor or device.

#include "sys/proc.h"
#include "sys/sigio.h"
#include "sys/ucred.h"

namespace {
// The owner's credential may signal a process when it is the superuser's
// or either of its user ids is either of the target's.
bool sigio_may_signal(const struct ucred *cr, const struct proc *p) {
  const struct ucred *pc = p->p_ucred;
  return cr->cr_uid == 0 || cr->cr_ruid == pc->cr_ruid || cr->cr_uid == pc->cr_ruid || cr->cr_ruid == pc->cr_uid ||
         cr->cr_uid == pc->cr_uid;
}
}  // namespace

extern "C" void pgsigio(struct sigio **sigiop, int sig, int checkctty) {
  mtx_lock(&sigio_lock);
  struct sigio *sigio = *sigiop;
  if (sigio == nullptr) {
    mtx_unlock(&sigio_lock);
    return;
  }
  if (sigio->sio_id > 0) {
    struct proc *p = sigio->sio_proc;
    PROC_LOCK(p);
    if (sigio_may_signal(sigio->sio_cred, p)) psignal(p, sig);
    PROC_UNLOCK(p);
  } else {
    struct pgrp *pg = sigio->sio_pgrp;
    PGRP_LOCK(pg);
    for (struct proc *p = pg->pg_members.lh_first; p != nullptr; p = p->p_pglist.le_next) {
      PROC_LOCK(p);
      if (sigio_may_signal(sigio->sio_cred, p) && (!checkctty || (p->p_flag & P_CONTROLT))) psignal(p, sig);
      PROC_UNLOCK(p);
    }
    PGRP_UNLOCK(pg);
  }
  mtx_unlock(&sigio_lock);
}
