// interim: what exec needs of code that is not built yet. The execution
// policy (provider and origin marks, the policy decision and its limits)
// marks nothing and refuses nothing; signal actions hold no handlers to
// reset and are shared when more than one process holds them; there are no
// per-uid records; the core-dump switches have no system controls. Each owner's real form replaces these weak ones.

#include "sys/cdefs.h"
#include "sys/imgact.h"
#include "sys/proc.h"

struct uidinfo;

extern "C" {
__weak void provider_info_at_exec(struct image_params *, struct proc *) {}
__weak void origin_info_at_exec(struct image_params *, struct proc *) {}
__weak int policy_eng_at_exec(struct image_params *, struct proc *) { return 0; }
__weak int policy_eng_enforce_resource_limit(struct thread *) { return 0; }

__weak void execsigs(struct proc *) {}
__weak int sigacts_shared(struct sigacts *ps) { return ps->ps_refcnt > 1; }

// The core-dump switches at their defaults (no sysctls yet).
__weak int compress_user_cores = 1;
__weak int compress_user_cores_gzlevel = -1;
__weak int compress_user_cores_reduce_giant = 1;

__weak struct uidinfo *uifind(uid_t) { return nullptr; }
__weak void uihold(struct uidinfo *) {}
__weak void uifree(struct uidinfo *) {}
}
