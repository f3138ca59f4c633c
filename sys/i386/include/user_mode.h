#pragma once
// Hosted user mode: the machine layer's side of the runtime in user/.

#include "sys/cdefs.h"
#include "sys/types.h"

struct thread;
struct trapframe;

__BEGIN_DECLS
// The return to user mode at the end of an entry from it (the iret): the
// frame's eip says where the program goes on. Does not return.
void user_return(struct trapframe *frame) __dead2;
// Machine side of fork for the native stack: the child gets its own copy of
// the parent's stack image, its frames at the same addresses.
void user_fork(struct thread *td1, struct thread *td2);
// The thread's stack image is released.
void user_thread_exit(struct thread *td);
// Machine contexts on the native stack: get_mcontext keeps the native
// registers and stack of the entry the calling thread is in, so that a
// later set_mcontext of that context (in any thread of the process) can
// resume it at its call site.
void user_context_keep(struct thread *td);
void user_context_load(struct thread *td, uint32_t eip, uint32_t esp);
__END_DECLS
