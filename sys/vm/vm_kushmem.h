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
// Enters the page again after the process's physical map lost it.
void kushmem_reattach(struct proc *p);
// A new process has no acknowledgement memory.
void kuackmem_fork_init(struct proc *p);
// Enters len bytes of kernel memory at kva read-only into p's physical map at va.
void kuackmem_attach(struct proc *p, vm_offset_t kva, vm_offset_t va, size_t len);
void kuackmem_reattach(struct proc *p);
// Releases p's acknowledgement memory (its pending entries first) at exit.
void kuackmem_detach(struct proc *p);
__END_DECLS
