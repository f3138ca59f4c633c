// The ioctls of "mem": the stop-event mask, the procfs flags, waiting for
// and reporting a stop at an event, and continuing from it; and the last
// close of "mem", which ends the stop events of a debugger that did not
// ask them to linger.

#include "fs/procfs/procfs.h"

#include "sys/errno.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {

// The status record of PIOCSTATUS and PIOCWAIT.
struct procfs_status {
  int32_t state;   // 1 while not stopped at an event
  int32_t flags;
  uint32_t events;  // the stop-event mask
  int32_t why;      // the stop type
  int32_t val;      // the exit status
};
static_assert(sizeof(struct procfs_status) == 20);

constexpr u_long PIOCBIS = 0x20007001, PIOCBIS_ARG = 0x80007001;
constexpr u_long PIOCBIC = 0x20007002, PIOCBIC_ARG = 0x80007002;
constexpr u_long PIOCSFL = 0x20007003, PIOCSFL_ARG = 0x80007003;
constexpr u_long PIOCGFL = 0x40047007;
constexpr u_long PIOCWAIT = 0x40147004;
constexpr u_long PIOCSTATUS = 0x40147006;
constexpr u_long PIOCCONT = 0x20007005, PIOCCONT_ARG = 0x80007005;
constexpr int kMaxSignal = 128;
constexpr int kWaitPri = PZERO + 8;

uint32_t arg(void *data) { return *static_cast<uint32_t *>(data); }

void fill_status(struct proc *p, void *data) {
  auto *ps = static_cast<struct procfs_status *>(data);
  ps->state = p->p_step == 0;
  ps->flags = 0;
  ps->events = static_cast<uint32_t>(p->p_stops);
  ps->why = p->p_step ? p->p_stype : 0;
  ps->val = p->p_step ? p->p_xstat : 0;
}

}  // namespace

int procfs_ioctl(struct thread *td, struct proc *p, struct pfs_node *, u_long cmd, void *data) {
  PROC_LOCK(p);
  int error = 0;
  switch (cmd) {
    case PIOCBIS:
    case PIOCBIS_ARG:
      p->p_stops |= static_cast<int>(arg(data));
      break;
    case PIOCBIC:
    case PIOCBIC_ARG:
      p->p_stops &= ~static_cast<int>(arg(data));
      break;
    case PIOCSFL:
    case PIOCSFL_ARG: {
      uint8_t flags = static_cast<uint8_t>(arg(data));
      if ((flags & PF_ISUGID) && (error = suser(td)) != 0) break;
      p->p_pfsflags = flags;
      break;
    }
    case PIOCGFL:
      *static_cast<uint32_t *>(data) = p->p_pfsflags;
      break;
    case PIOCWAIT:
      while (p->p_step == 0 && error == 0) error = msleep(&p->p_stype, &p->p_mtx, kWaitPri | PCATCH, "pioctl", 0);
      fill_status(p, data);
      break;
    case PIOCSTATUS:
      fill_status(p, data);
      break;
    case PIOCCONT_ARG:
    case PIOCCONT: {
      if (p->p_step == 0) break;
      uint32_t sig = arg(data);
      if (sig > kMaxSignal) {
        error = EINVAL;
        break;
      }
      if (sig != 0) psignal(p, static_cast<int>(sig));
      p->p_step = 0;
      wakeup(&p->p_step);
      break;
    }
    default:
      error = ENOTTY;
      break;
  }
  PROC_UNLOCK(p);
  return error;
}

int procfs_close(struct thread *, struct proc *p, struct pfs_node *) {
  if (p != nullptr && (p->p_pfsflags & PF_LINGER) == 0) {
    p->p_pfsflags = 0;
    p->p_stops = 0;
    p->p_step = 0;
    wakeup(&p->p_step);
  }
  return 0;
}
