#pragma once
// Whether a process runs an executable that verified execution accepted
// (its executable vnode carries VV_VERIFIED).

#include "sys/cdefs.h"

#define VV_VERIFIED 0x800

struct proc;
struct thread;
struct image_params;

__BEGIN_DECLS
int proc_exec_verified(struct proc *p);
// The fingerprint check of an exec (flag 0) or of an interpreter: 0, or
// the refusal's errno.
int check_veriexec(struct image_params *imgp, int flag, struct thread *td);
__END_DECLS
