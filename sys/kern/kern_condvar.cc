// Condition variables over the sleep queues: the variable's address is the
// wait channel and its description the wait message.

#include "sys/condvar.h"

#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sleepqueue.h"
#include "sys/systm.h"

namespace {
// Puts threads to sleep on a condition variable and wakes one or all of them. The four wait calls
// differ only in the kind they pass to one shared routine, which trades the caller's mutex for a
// place on the sleep queue and takes the mutex back before returning. Waiters and wakers meet on
// the queue lock, which also guards cv_waiters.
enum wait_kind { kPlain, kSig, kTimed, kTimedSig };

int cv_wait_common(struct cv *cvp, struct mtx *mp, wait_kind kind, int timo) {
  struct thread *td = lock_curthread();
  bool trace = td->td_proc != nullptr && (td->td_proc->p_traceflag & KTRFAC_CSW) && (td->td_pflags & TDP_INKTRACE) == 0;
  if (trace) ktrcsw(1, 0);
  if (sleep_cold() || panicstr != nullptr) return 0;
  // The queue lock is taken before mp is dropped, so a signal sent once mp is free waits until
  // this thread is queued and is not lost.
  sleepq_lock(cvp);
  cvp->cv_waiters++;
  int giant = 0;
  // Giant can be held recursively, so it is dropped level by level and counted; two levels leave
  // giant at 2 and are taken back before mp.
  if (mtx_initialized(&Giant))
    while (mtx_owned(&Giant)) {
      mtx_unlock(&Giant);
      giant++;
    }
  mtx_unlock(mp);
  bool sig = kind == kSig || kind == kTimedSig;
  sleepq_add_queue(cvp, mp, cvp->cv_description, SLEEPQ_CONDVAR | (sig ? SLEEPQ_INTERRUPTIBLE : 0), 0);
  if (kind == kTimed || kind == kTimedSig) sleepq_set_timeout(cvp, timo);
  int rval = 0;
  switch (kind) {
    case kPlain: sleepq_wait(cvp); break;
    case kSig: rval = sleepq_wait_sig(cvp); break;
    case kTimed: rval = sleepq_timedwait(cvp); break;
    case kTimedSig: rval = sleepq_timedwait_sig(cvp); break;
  }
  if (trace) ktrcsw(0, 0);
  while (giant-- > 0) mtx_lock(&Giant);
  mtx_lock(mp);
  return rval;
}
}  // namespace

// Stores the pointer, not a copy, so desc must outlive the variable.
extern "C" void cv_init(struct cv *cvp, const char *desc) {
  cvp->cv_description = desc;
  cvp->cv_waiters = 0;
}

extern "C" void cv_destroy(struct cv *) {}

extern "C" void cv_wait(struct cv *cvp, struct mtx *mp) { (void)cv_wait_common(cvp, mp, kPlain, 0); }
extern "C" int cv_wait_sig(struct cv *cvp, struct mtx *mp) { return cv_wait_common(cvp, mp, kSig, 0); }
extern "C" int cv_timedwait(struct cv *cvp, struct mtx *mp, int timo) { return cv_wait_common(cvp, mp, kTimed, timo); }
extern "C" int cv_timedwait_sig(struct cv *cvp, struct mtx *mp, int timo) {
  return cv_wait_common(cvp, mp, kTimedSig, timo);
}

extern "C" void cv_signal(struct cv *cvp) {
  sleepq_lock(cvp);
  if (cvp->cv_waiters > 0) {
    cvp->cv_waiters--;
    sleepq_signal_queue(cvp, SLEEPQ_CONDVAR, -1, 0);
  } else {
    sleepq_release(cvp);
  }
}

extern "C" void cv_broadcastpri(struct cv *cvp, int pri) {
  sleepq_lock(cvp);
  if (cvp->cv_waiters > 0) {
    cvp->cv_waiters = 0;
    sleepq_broadcast_queue(cvp, SLEEPQ_CONDVAR, pri, 0);
  } else {
    sleepq_release(cvp);
  }
}
