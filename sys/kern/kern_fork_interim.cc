// interim: what fork needs of the policy code that is not built yet. The
// owner's real form replaces this weak one.

#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"

extern "C" {
__weak void policy_eng_enforce_proc(struct proc *p) { p->p_rtflags |= PXF_POLICY; }
}
