// interim: processes have no executable vnodes yet (there is no exec and no
// file system), so no process runs a verified executable. The process and
// vnode code replaces this with the test of the executable vnode's flags.

#include "sys/exec_verified.h"
#include "sys/cdefs.h"

extern "C" __weak int proc_exec_verified(struct proc *) { return 0; }
