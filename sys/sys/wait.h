#pragma once
// Options and status words of wait.

#define WNOHANG 0x1              // do not sleep
#define WUNTRACED 0x2            // also report untraced stopped children
#define WCONTINUED 0x4           // report continued children
#define WLINUXCLONE 0x80000000   // wait for children with another parent signal
#define WAIT_ANY (-1)

#include "sys/cdefs.h"

struct thread;

__BEGIN_DECLS
// The system calls of exit and wait.
int sys_exit(struct thread *td, void *args);
#if !defined(HALVERN_HOST_CXX)
int wait4(struct thread *td, void *args) __kname(wait4);
#endif
int owait(struct thread *td, void *args);
__END_DECLS
