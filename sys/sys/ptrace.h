#pragma once
// Process debugging: the requests of the ptrace call and their records,
// the accessors the debugger and the process file system share, and the
// machine layer's program-counter and single-step hooks.

#include "sys/cdefs.h"
#include "sys/types.h"

#define PT_TRACE_ME 0
#define PT_READ_I 1
#define PT_READ_D 2
#define PT_WRITE_I 4
#define PT_WRITE_D 5
#define PT_CONTINUE 7
#define PT_KILL 8
#define PT_STEP 9
#define PT_ATTACH 10
#define PT_DETACH 11
#define PT_IO 12
#define PT_LWPINFO 13
#define PT_GETNUMLWPS 14
#define PT_GETLWPLIST 15
#define PT_CLEARSTEP 16
#define PT_SETSTEP 17
#define PT_SUSPEND 18
#define PT_RESUME 19
#define PT_TO_SCE 20
#define PT_TO_SCX 21
#define PT_SYSCALL 22
#define PT_GETREGS 33
#define PT_SETREGS 34
#define PT_GETFPREGS 35
#define PT_SETFPREGS 36
#define PT_GETDBREGS 37
#define PT_SETDBREGS 38
#define PT_FIRSTMACH 64

// The memory-transfer descriptor of PT_IO.
struct ptrace_io_desc {
  int32_t piod_op;     // PIOD_*
  uint32_t piod_offs;  // address in the traced process
  uint32_t piod_addr;  // buffer in the debugger
  uint32_t piod_len;   // bytes; on return, those transferred
};
#define PIOD_READ_D 1
#define PIOD_WRITE_D 2
#define PIOD_READ_I 3
#define PIOD_WRITE_I 4

// What PT_LWPINFO reports of a thread (the caller asks for 1-12 bytes).
struct ptrace_lwpinfo {
  int32_t pl_lwpid;
  int32_t pl_event;  // PL_EVENT_*
  int32_t pl_flags;  // PL_FLAG_*
};
#define PL_EVENT_NONE 0
#define PL_EVENT_SIGNAL 1
#define PL_FLAG_SA 0x01     // a scheduler-activation thread
#define PL_FLAG_BOUND 0x02  // bound to its upcall

struct dbreg;
struct fpreg;
struct proc;
struct reg;
struct thread;
struct uio;

__BEGIN_DECLS
// Above 0, the system runs in FIPS mode: every debugging request is refused.
extern int fips_level;
// A platform's own memory transfer: non-zero when it handled the uio, with
// the result in *error.
extern int (*platform_proc_rwmem)(struct proc *p, struct uio *uio, int *error);

int kern_ptrace(struct thread *td, int req, pid_t pid, void *addr, int data);
int sys_ptrace(struct thread *td, const uint32_t *args);

int proc_read_regs(struct thread *td, struct reg *regs);
int proc_write_regs(struct thread *td, struct reg *regs);
int proc_read_fpregs(struct thread *td, struct fpreg *fpregs);
int proc_write_fpregs(struct thread *td, struct fpreg *fpregs);
int proc_read_dbregs(struct thread *td, struct dbreg *dbregs);
int proc_write_dbregs(struct thread *td, struct dbreg *dbregs);
int proc_sstep(struct thread *td);
int proc_rwmem(struct proc *p, struct uio *uio);

int ptrace_set_pc(struct thread *td, uint32_t addr);
int ptrace_single_step(struct thread *td);
int ptrace_clear_single_step(struct thread *td);
__END_DECLS
