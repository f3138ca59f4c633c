#pragma once
// Whether a process runs an executable that verified execution accepted
// (its executable vnode carries VV_VERIFIED).

#include "sys/cdefs.h"

#define VV_VERIFIED 0x800

struct proc;

__BEGIN_DECLS
int proc_exec_verified(struct proc *p);
__END_DECLS
