// Process debugging: the stop-on-event wait the process file system and
// the debugger resume.

#include "sys/param.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/systm.h"

namespace {
constexpr int kStopEventPri = PUSER;  // an uninterruptible wait for the resumer
}  // namespace

extern "C" void stopevent(struct proc *p, u_int event, u_int val) {
  mtx_assert(&p->p_mtx, MA_OWNED);
  p->p_step = 1;
  do {
    p->p_xstat = static_cast<uint16_t>(val);
    p->p_xthread = nullptr;
    p->p_stype = static_cast<int>(event);
    wakeup(&p->p_stype);
    (void)msleep(&p->p_step, &p->p_mtx, kStopEventPri, "stopevent", 0);
  } while (p->p_step);
}
