// interim: what exec needs of code that is not built yet. The policy
// decision and its limits refuse nothing. The owner's real form replaces
// these weak ones.

#include "sys/cdefs.h"
#include "sys/imgact.h"
#include "sys/proc.h"

extern "C" {
__weak int policy_eng_at_exec(struct image_params *, struct proc *) { return 0; }
__weak int policy_eng_enforce_resource_limit(struct thread *) { return 0; }
}
