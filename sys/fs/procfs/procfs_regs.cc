// The debug files of a process directory: its memory ("mem") and the
// general, floating-point and debug registers of its first thread.

#include "fs/procfs/procfs.h"

#include "sys/ptrace.h"
#include "machine/reg.h"
#include "sys/errno.h"
#include "sys/proc.h"
#include "sys/uio.h"
#include "sys/ucred.h"

namespace {

// One register file: read the set, overlay what a write carries, and write
// it back (only to a stopped process when `stopped_only`).
template <class Regs>
int rw_registers(struct thread *td, struct proc *p, struct uio *uio, int (*read)(struct thread *, Regs *),
                 int (*write)(struct thread *, Regs *), bool stopped_only) {
  if (uio == nullptr) return EOPNOTSUPP;
  PROC_LOCK(p);
  if (p_candebug(td, p) != 0) {
    PROC_UNLOCK(p);
    return EPERM;
  }
  Regs r;
  struct thread *t = FIRST_THREAD_IN_PROC(p);
  int error = read(t, &r);
  PROC_UNLOCK(p);
  if (error == 0) error = uiomove_frombuf(&r, sizeof r, uio);
  if (error == 0 && uio->rw == DIR_WRITE) {
    PROC_LOCK(p);
    if (stopped_only && (p->p_flag & P_STOPPED) == 0)
      error = EBUSY;
    else
      error = write(t, &r);
    PROC_UNLOCK(p);
  }
  uio->offset = 0;
  return error;
}

}  // namespace

int procfs_doprocmem(struct thread *td, struct proc *p, struct pfs_node *, struct sbuf *, struct uio *uio) {
  if (uio->remaining == 0) return 0;
  PROC_LOCK(p);
  int error = p_candebug(td, p);
  PROC_UNLOCK(p);
  if (error != 0) return error;
  return proc_rwmem(p, uio);
}

int procfs_doprocregs(struct thread *td, struct proc *p, struct pfs_node *, struct sbuf *, struct uio *uio) {
  return rw_registers<struct reg>(td, p, uio, proc_read_regs, proc_write_regs, true);
}

int procfs_doprocfpregs(struct thread *td, struct proc *p, struct pfs_node *, struct sbuf *, struct uio *uio) {
  return rw_registers<struct fpreg>(td, p, uio, proc_read_fpregs, proc_write_fpregs, true);
}

int procfs_doprocdbregs(struct thread *td, struct proc *p, struct pfs_node *, struct sbuf *, struct uio *uio) {
  return rw_registers<struct dbreg>(td, p, uio, proc_read_dbregs, proc_write_dbregs, false);
}
