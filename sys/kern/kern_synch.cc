// Sleep and wakeup on wait channels, the context-switch entry point,
// making threads runnable, the load average and the once-a-second channel.

#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kdb.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sleepqueue.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vmmeter.h"

// Puts threads to sleep on a channel, wakes them and hands the processor over. msleep queues the
// caller on the channel's sleep queue and restores its locks on return; wakeup and wakeup_one
// release sleepers from the same queue 0. mi_switch gives up the processor with sched_lock held on
// entry and charges the run time to the process. Two callouts rearm themselves: one updates
// averunnable, the other wakes the sleepers on lbolt after hz ticks.
int hogticks;
int lbolt;
struct loadavg averunnable = {{0, 0, 0}, FSCALE};

namespace {
// The share of the old average kept at each pass, over FSCALE; loadav gives the rest to the
// current load.
const uint32_t cexp[3] = {1884, 2014, 2036};
int fscale = FSCALE;
struct callout loadav_callout;
struct callout lbolt_callout;

void lboltcb(void *) {
  wakeup(&lbolt);
  callout_reset(&lbolt_callout, hz, lboltcb, nullptr);
}


bool tracing_switches(struct thread *td) {
  return td->td_proc != nullptr && (td->td_proc->p_traceflag & KTRFAC_CSW) && (td->td_pflags & TDP_INKTRACE) == 0;
}
}  // namespace

SYSCTL_INT(_kern, OID_AUTO, fscale, CTLFLAG_RD, &fscale, 0, "");

extern "C" void sleepinit(void) {
  // Divides first: hz 100 gives 20 ticks, hz 128 gives 24.
  hogticks = (hz / 10) * 2;
  init_sleepqueues();
  callout_init(&thread0.td_slpcallout, 1);
}

extern "C" int msleep(void *chan, struct mtx *mtx, int pri, const char *wmesg, int timo) {
  struct thread *td = lock_curthread();
  bool trace = tracing_switches(td);
  if (trace) ktrcsw(1, 0);
  // When sleep_cold() says so, nothing sleeps: the result is 0 as after a wakeup, with the mutex
  // left as PDROP asks.
  if (sleep_cold()) {
    if (mtx != nullptr && (pri & PDROP)) mtx_unlock(mtx);
    return 0;
  }
  int catch_sig = pri & PCATCH;
  if (td->td_wchan != nullptr) sleepq_remove(td, td->td_wchan);
  // The queue lock is taken before the mutex is released, so a wakeup issued after the caller
  // tested its condition cannot slip in before the thread is queued.
  sleepq_lock(chan);
  int giant = mtx_drop_giant();
  if (mtx != nullptr) mtx_unlock(mtx);
  sleepq_add_queue(chan, mtx, wmesg, catch_sig ? SLEEPQ_INTERRUPTIBLE : 0, 0);
  if (timo != 0) sleepq_set_timeout(chan, timo);
  mtx_lock_spin(&sched_lock);
  sched_prio(td, static_cast<u_char>(pri & 0xff));
  mtx_unlock_spin(&sched_lock);
  int rval;
  if (timo != 0 && catch_sig)
    rval = sleepq_timedwait_sig(chan);
  else if (timo != 0)
    rval = sleepq_timedwait(chan);
  else if (catch_sig)
    rval = sleepq_wait_sig(chan);
  else {
    sleepq_wait(chan);
    rval = 0;
  }
  if (trace) ktrcsw(0, 0);
  mtx_pickup_giant(giant);
  if (mtx != nullptr && (pri & PDROP) == 0) mtx_lock(mtx);
  return rval;
}

extern "C" int tsleep(void *chan, int pri, const char *wmesg, int timo) {
  return msleep(chan, nullptr, pri, wmesg, timo);
}

extern "C" void wakeup(void *chan) {
  sleepq_lock(chan);
  sleepq_broadcast_queue(chan, SLEEPQ_MSLEEP, -1, 0);
}

extern "C" void wakeup_one(void *chan) {
  sleepq_lock(chan);
  sleepq_signal_queue(chan, SLEEPQ_MSLEEP, -1, 0);
}

extern "C" void mi_switch(int flags, struct thread *newtd) {
  struct thread *td = lock_curthread();
  struct proc *p = td->td_proc;
  if (p != nullptr) {
    if (flags & SW_VOL)
      p->p_nvcsw++;
    else
      p->p_nivcsw++;
  }
  struct bintime now;
  binuptime(&now);
  if (p != nullptr) {
    struct bintime run = now;
    // switchtime is when this thread was put on the processor, so the difference is this run
    // alone.
    bintime_sub(&run, PCPU_PTR(switchtime));
    bintime_add(&p->p_runtime, &run);
  }
  td->td_generation++;
  if (kdb_active) {
    mtx_unlock_spin(&sched_lock);
    kdb_backtrace();
    kdb_reenter();
    mtx_lock_spin(&sched_lock);
    return;
  }
  if (p != nullptr && p->p_cpulimit != RLIM_INFINITY && p->p_runtime.sec >= p->p_cpulimit) {
    p->p_sflag |= PS_XCPU;
    td->td_flags |= TDF_ASTPENDING;
  }
  if (cpu_hog_checking_enable)
    check_kernel_exec_time();
  else if (PCPU_GET(exec_start).sec != 0)
    PCPU_PTR(exec_start)->sec = 0, PCPU_PTR(exec_start)->usec = 0;
  // netctx is per processor: it is kept on this thread's stack while others run and put back when
  // the thread resumes.
  void *saved_rtcb = PCPU_GET(netctx);
  PCPU_SET(netctx, nullptr);
  cnt.v_swtch++;
  PCPU_SET(switchtime, now);
  PCPU_SET(switchticks, ticks);
  if ((flags & SW_VOL) && p != nullptr && (p->p_flag & P_SA)) newtd = thread_switchout(td, flags, newtd);
  sched_switch(td, newtd, flags);
  if (PCPU_GET(switchtime).sec == 0) {
    binuptime(PCPU_PTR(switchtime));
    if (cpu_hog_checking_enable) update_exec_start_time();
  }
  PCPU_SET(netctx, saved_rtcb);
  // A thread cannot free itself while still running on its own stack, so the next one to run
  // passes it to thread_stash.
  if (struct thread *dead = PCPU_GET(deadthread)) {
    PCPU_SET(deadthread, nullptr);
    thread_stash(dead);
  }
}

extern "C" void setrunnable(struct thread *td) {
  struct proc *p = td->td_proc;
  if (p != nullptr && p->p_state == PRS_ZOMBIE) panic("setrunnable(1)");
  switch (td->td_state) {
    case TDS_RUNNING:
    case TDS_RUNQ:
      return;
    case TDS_INHIBITED:
      // Being swapped out must be the only inhibitor; a thread that is also held back by something
      // else stays put.
      if (td->td_inhibitors != TDI_SWAPPED) return;
      break;
    case TDS_CAN_RUN:
      break;
    default:
      printf("state is 0x%x", td->td_state);
      panic("setrunnable(2)");
  }
  if (p != nullptr && (p->p_sflag & PS_INMEM) == 0 && p->p_state == PRS_NORMAL) {
    if ((p->p_sflag & PS_SWAPPINGIN) == 0) {
      // The thread cannot run without its process in memory: the swapper is asked to bring it in,
      // and nothing is queued here.
      p->p_sflag |= PS_SWAPINREQ;
      kick_proc0();
    }
    return;
  }
  sched_wakeup(td);
}

extern "C" void loadav(void *) {
  uint32_t n = static_cast<uint32_t>(sched_load());
  // With FSCALE 2048 and FSHIFT 11, a load of 1 on a first average of zero gives 2048 * (2048 -
  // 1884) >> 11 = 164, or 0.08.
  for (int i = 0; i < 3; i++)
    averunnable.ldavg[i] = (cexp[i] * averunnable.ldavg[i] + n * FSCALE * (FSCALE - cexp[i])) >> FSHIFT;
  // Waits 4 to 6 seconds, at random, so that the samples do not keep step with periodic work.
  callout_reset(&loadav_callout, 4 * hz + static_cast<int>(random() % (2 * hz + 1)), loadav, nullptr);
}

namespace {
void synch_setup(void *) {
  callout_init(&loadav_callout, 1);
  callout_init(&lbolt_callout, 1);
  loadav(nullptr);
  lboltcb(nullptr);
}
}  // namespace
SYSINIT(synch_setup, SI_SUB_KICK_SCHEDULER, SI_ORDER_FIRST, synch_setup, nullptr);

extern "C" int yield(struct thread *td, void *) {
  mtx_lock_spin(&sched_lock);
  sched_prio(td, PRI_MAX_TIMESHARE);
  mi_switch(SW_VOL, nullptr);
  mtx_unlock_spin(&sched_lock);
  td->td_retval[0] = 0;
  return 0;
}

// Gives up the processor for one round at the user priority, with Giant
// released completely around the switch.
extern "C" void uio_yield(void) {
  struct thread *td = curthread;
  mtx_lock_spin(&sched_lock);
  int giant = mtx_drop_giant();
  if (td->td_ksegrp != nullptr) sched_prio(td, td->td_ksegrp->kg_user_pri);
  mi_switch(SW_INVOL, nullptr);
  mtx_unlock_spin(&sched_lock);
  mtx_pickup_giant(giant);
}

extern "C" void cpu_yield(void) {
  if (lock_curthread()->td_flags & TDF_NEEDRESCHED) uio_yield();
}
