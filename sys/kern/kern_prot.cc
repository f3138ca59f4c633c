// Privilege checks.
// interim: credentials hold only a user ID and there are no jails yet; the
// credential code with its jail checks replaces this.

#include "sys/errno.h"
#include "sys/proc.h"
#include "sys/systm.h"

extern "C" int suser(struct thread *td) {
  if (td == nullptr || td->td_ucred == nullptr || td->td_ucred->cr_uid != 0) return EPERM;
  return 0;
}
