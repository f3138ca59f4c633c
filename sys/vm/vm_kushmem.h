#pragma once
// The kernel-user shared page: one page of kernel memory shown read-only to
// processes at a fixed user address, carrying the timekeeping state.

#include "sys/cdefs.h"
#include "sys/types.h"

struct proc;

__BEGIN_DECLS
// Lays the page at ku_shmemp out: magic, version, the time areas and
// generation 1.
void kushmem_time_init(void);
// Enters the page read-only into p's physical map at va and marks p.
int kushmem_attach(struct proc *p, vm_offset_t va);
// A new process of a parent that has the page gets it too.
void kushmem_fork(struct proc *parent, struct proc *child, vm_offset_t va);
void kuackmem_fork_init(struct proc *p);
__END_DECLS
