// Privilege checks.
// interim: credentials hold only a user ID and there are no jails yet; the
// credential code with its jail checks replaces this.

#include "sys/errno.h"
#include "sys/proc.h"
#include "sys/sysent.h"
#include "sys/systm.h"

extern "C" int suser(struct thread *td) {
  if (td == nullptr || td->td_ucred == nullptr || td->td_ucred->cr_uid != 0) return EPERM;
  return 0;
}

// interim: the process-ID calls come with the process code; getpid gives
// the calling process's ID.
extern "C" int getpid(struct thread *td, void *) {
  td->td_retval[0] = td->td_proc->p_pid;
  return 0;
}

extern "C" int suser_cred(struct ucred *cred, int jail_ok) {
  (void)jail_ok;
  if (cred == nullptr || cred->cr_uid != 0) return EPERM;
  return 0;
}

// interim: without prisons the global level is the only one.
extern "C" int securelevel_gt(struct ucred *, int level) { return securelevel > level ? EPERM : 0; }
extern "C" int securelevel_ge(struct ucred *, int level) { return securelevel >= level ? EPERM : 0; }
