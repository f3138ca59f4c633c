#pragma once
// Process debugging: the machine layer's program-counter and single-step
// hooks and the accessors the debugger and the process file system share.

#include "sys/cdefs.h"
#include "sys/types.h"

struct thread;

__BEGIN_DECLS
int ptrace_set_pc(struct thread *td, uint32_t addr);
int ptrace_single_step(struct thread *td);
int ptrace_clear_single_step(struct thread *td);
__END_DECLS
