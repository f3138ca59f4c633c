// interim: processes have no executable vnodes yet (there is no exec and no
// file system), so no process runs a verified executable. The process and
// vnode code replaces this with the test of the executable vnode's flags.

#include "sys/exec_verified.h"
#include "sys/cdefs.h"

extern "C" __weak int proc_exec_verified(struct proc *) { return 0; }

// interim: no fingerprint tables exist, so every exec passes the check.
extern "C" __weak int check_veriexec(struct image_params *, int, struct thread *) { return 0; }
