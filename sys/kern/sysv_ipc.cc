// What the three System V IPC families share: the permission check of an
// object's ipc_perm record and the refusal of jailed callers.

#include "sys/ipc.h"

#include "sys/errno.h"
#include "sys/module.h"
#include "sys/param.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/ucred.h"

// Decides access to IPC objects and routes the families' multiplexed calls and module events.
// ipcperm takes the wanted mode in the owner bits, shifts it for group or others, and falls back
// to superuser privilege. The dispatcher runs the jail check before it picks a handler.
extern "C" int ipcperm(struct thread *td, struct ipc_perm *perm, int mode) {
  struct ucred *cred = td->td_ucred;
  if (cred->cr_uid == perm->cuid || cred->cr_uid == perm->uid) {
    if (mode & IPC_M) return 0;
  } else {
    if (mode & IPC_M) return suser_cred(cred, 1);
    // A read request of 0400 becomes 0040 for a group member and 0004 for anyone else.
    mode >>= 3;
    if (!groupmember(perm->gid, cred) && !groupmember(perm->cgid, cred)) mode >>= 3;
  }
  if ((mode & perm->mode) == mode) return 0;
  return suser_cred(cred, 1) == 0 ? 0 : EACCES;
}

extern "C" int sysvipc_jail_check(struct thread *td) {
  return td->td_ucred->cr_prison != nullptr && !jail_sysvipc_allowed ? ENOSYS : 0;
}

extern "C" int sysvipc_dispatch(struct thread *td, uint32_t *args, int (*const *calls)(struct thread *, void *),
                                u_int n) {
  int error = sysvipc_jail_check(td);
  if (error != 0) return error;
  // The comparison is unsigned, so a negative selector is also out of range.
  if (args[0] >= n) return EINVAL;
  return calls[args[0]](td, args + 1);
}

extern "C" int sysvipc_modevent(int what, void (*init)(void), int (*unload)(void)) {
  switch (what) {
    case MOD_LOAD:
      init();
      return 0;
    case MOD_UNLOAD:
      return unload();
    case MOD_SHUTDOWN:
      return 0;
    default:
      return EINVAL;
  }
}
