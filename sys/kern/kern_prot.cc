// Privilege checks.
// interim: with no thread (early start-up, kernel code) the caller acts as
// the superuser; jails and the other credential checks come with the
// process code.

#include "sys/errno.h"
#include "sys/proc.h"

extern "C" int suser(struct thread *td) {
  if (td == nullptr) return 0;
  if (td->td_ucred != nullptr && td->td_ucred->cr_uid == 0) return 0;
  return EPERM;
}
