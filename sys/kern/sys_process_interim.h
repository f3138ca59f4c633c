#pragma once
// interim: the accessors of process debugging until process tracing
// declares them; the process file system calls them.

#include "sys/cdefs.h"

struct dbreg;
struct fpreg;
struct proc;
struct reg;
struct thread;
struct uio;

__BEGIN_DECLS
int proc_read_regs(struct thread *td, struct reg *regs);
int proc_write_regs(struct thread *td, struct reg *regs);
int proc_read_fpregs(struct thread *td, struct fpreg *fpregs);
int proc_write_fpregs(struct thread *td, struct fpreg *fpregs);
int proc_read_dbregs(struct thread *td, struct dbreg *dbregs);
int proc_write_dbregs(struct thread *td, struct dbreg *dbregs);
int proc_sstep(struct thread *td);
int proc_rwmem(struct proc *p, struct uio *uio);
__END_DECLS
