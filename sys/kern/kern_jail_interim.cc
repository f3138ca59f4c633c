// interim: jails are not built yet and no credential is jailed; a jailed
// one would be refused every privilege and see only its own prison.

#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mount.h"
#include "sys/ucred.h"

extern "C" int prison_priv_check(struct ucred *cred, int) { return cred->cr_prison != nullptr ? EPERM : 0; }

extern "C" int prison_check(struct ucred *cred1, struct ucred *cred2) {
  if (cred1->cr_prison == nullptr) return 0;
  return cred1->cr_prison == cred2->cr_prison ? 0 : ESRCH;
}

// Mount visibility: a jailed credential sees no mount and gets a record
// whose mounted-on name says so.
extern "C" int jailed(struct ucred *cred) { return cred->cr_prison != nullptr; }
extern "C" int prison_canseemount(struct ucred *cred, struct mount *) { return cred->cr_prison != nullptr ? ENOENT : 0; }
extern "C" void prison_enforce_statfs(struct ucred *cred, struct mount *, struct statfs *sp) {
  if (cred->cr_prison != nullptr) strlcpy(sp->f_mntonname, "[restricted]", sizeof sp->f_mntonname);
}
