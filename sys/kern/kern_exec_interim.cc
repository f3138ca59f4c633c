// interim: what exec needs of code that is not built yet. The execution
// policy (provider and origin marks, the policy decision and its limits)
// marks nothing and refuses nothing. Each owner's real form replaces these weak ones.

#include "sys/cdefs.h"
#include "sys/imgact.h"
#include "sys/proc.h"

extern "C" {
__weak void provider_info_at_exec(struct image_params *, struct proc *) {}
__weak void origin_info_at_exec(struct image_params *, struct proc *) {}
__weak int policy_eng_at_exec(struct image_params *, struct proc *) { return 0; }
__weak int policy_eng_enforce_resource_limit(struct thread *) { return 0; }
}
