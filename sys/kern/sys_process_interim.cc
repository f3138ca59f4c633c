// interim: register access, single-stepping and another process's memory
// for debuggers until process tracing provides them: registers go through
// the machine layer, and memory can be reached only in the caller's own
// address space.

#include "machine/reg.h"
#include "sys/errno.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "kern/sys_process_interim.h"
#include "sys/systm.h"
#include "sys/uio.h"

extern "C" {
// Gives debuggers weak fallback accessors over the machine layer's register and single-step calls,
// plus a copy loop for process memory. Each register accessor passes its arguments straight
// through and returns the machine layer's error. A strong definition linked in elsewhere replaces
// the weak one without a change here. Memory moves through a small stack buffer while the uio
// keeps the position.
int fill_regs(struct thread *td, struct reg *regs);
int set_regs(struct thread *td, const struct reg *regs);
int fill_fpregs(struct thread *td, struct fpreg *fpregs);
int set_fpregs(struct thread *td, const struct fpreg *fpregs);
int fill_dbregs(struct thread *td, struct dbreg *dbregs);
int set_dbregs(struct thread *td, const struct dbreg *dbregs);
int ptrace_single_step(struct thread *td);
}

__weak int proc_read_regs(struct thread *td, struct reg *regs) { return fill_regs(td, regs); }
__weak int proc_write_regs(struct thread *td, struct reg *regs) { return set_regs(td, regs); }
__weak int proc_read_fpregs(struct thread *td, struct fpreg *fpregs) { return fill_fpregs(td, fpregs); }
__weak int proc_write_fpregs(struct thread *td, struct fpreg *fpregs) { return set_fpregs(td, fpregs); }
__weak int proc_read_dbregs(struct thread *td, struct dbreg *dbregs) { return fill_dbregs(td, dbregs); }
__weak int proc_write_dbregs(struct thread *td, struct dbreg *dbregs) { return set_dbregs(td, dbregs); }
__weak int proc_sstep(struct thread *td) { return ptrace_single_step(td); }

__weak int proc_rwmem(struct proc *p, struct uio *uio) {
  // Another process is refused because copyin and copyout act on the current address space.
  if (p != curthread->td_proc) return EOPNOTSUPP;
  char buf[256];
  int error = 0;
  while (error == 0 && uio->remaining > 0) {
    // Taken before uiomove, which advances the offset.
    uint32_t addr = static_cast<uint32_t>(uio->offset);
    // A 600-byte request goes in pieces of 256, 256 and 88.
    int n = uio->remaining < static_cast<int>(sizeof buf) ? uio->remaining : static_cast<int>(sizeof buf);
    const void *uaddr = reinterpret_cast<const void *>(static_cast<uintptr_t>(addr));
    if (uio->rw == DIR_READ) {
      error = copyin(uaddr, buf, n);
      if (error == 0) error = uiomove(buf, n, uio);
    } else {
      int64_t before = uio->offset;
      error = uiomove(buf, n, uio);
      if (error == 0) error = copyout(buf, const_cast<void *>(uaddr), n);
      // uiomove has already advanced the offset, so it goes back to the start of the piece that
      // failed.
      if (error != 0) uio->offset = before;
    }
  }
  return error;
}
