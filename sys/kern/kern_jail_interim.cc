// interim: jails are not built yet and no credential is jailed; a jailed
// one would be refused every privilege and see only its own prison.

#include "sys/errno.h"
#include "sys/ucred.h"

extern "C" int prison_priv_check(struct ucred *cred, int) { return cred->cr_prison != nullptr ? EPERM : 0; }

extern "C" int prison_check(struct ucred *cred1, struct ucred *cred2) {
  if (cred1->cr_prison == nullptr) return 0;
  return cred1->cr_prison == cred2->cr_prison ? 0 : ESRCH;
}
