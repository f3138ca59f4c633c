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
__END_DECLS
