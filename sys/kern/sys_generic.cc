// Object-independent descriptor I/O: the read and write families, ioctl,
// select and poll, and the select records through which pollable objects
// wake their selectors.

#include "sys/condvar.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/selinfo.h"
#include "sys/sleepqueue.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

struct mtx sellock;
struct cv selwait;
u_int nselcoll;

SYSCTL_UINT(_kern, OID_AUTO, nselcoll, CTLFLAG_RD, &nselcoll, 0, "");

namespace {

using selq = tailq<struct selinfo, &selinfo::si_thrlist>;

// A thread's record list; threads start zero-filled, so an untouched list
// is set up on first use.
selq &thread_selq(struct thread *td) {
  selq &q = selq::of(td->td_selq);
  if (q.tqh_last == nullptr) q.init();
  return q;
}

void selectinit(void *) {
  cv_init(&selwait, "select");
  mtx_init(&sellock, "sellck", nullptr, MTX_DEF);
}
SYSINIT(select, SI_SUB_LOCK, SI_ORDER_FIRST, selectinit, nullptr);

void doselwakeup(struct selinfo *sip, int pri) {
  mtx_guard g(&sellock);
  if (sip->si_flags & SI_COLL) {
    nselcoll++;
    sip->si_flags &= ~SI_COLL;
    cv_broadcastpri(&selwait, pri);
  }
  struct thread *td = sip->si_thread;
  if (td == nullptr) return;
  thread_selq(td).remove(sip);
  sip->si_thread = nullptr;
  mtx_lock_spin(&sched_lock);
  td->td_flags &= ~TDF_SELECT;
  mtx_unlock_spin(&sched_lock);
  sleepq_remove(td, &selwait);
}

}  // namespace

extern "C" void selrecord(struct thread *selector, struct selinfo *sip) {
  mtx_guard g(&sellock);
  if (sip->si_thread == nullptr) {
    sip->si_thread = selector;
    thread_selq(selector).insert_tail(sip);
  } else if (sip->si_thread != selector) {
    sip->si_flags |= SI_COLL;
  }
}

extern "C" void selwakeup(struct selinfo *sip) { doselwakeup(sip, -1); }
extern "C" void selwakeuppri(struct selinfo *sip, int pri) { doselwakeup(sip, pri); }

// Ends the thread's recordings; sellock held.
extern "C" void clear_selinfo_list(struct thread *td) {
  selq &q = thread_selq(td);
  while (struct selinfo *sip = q.first()) {
    q.remove(sip);
    sip->si_thread = nullptr;
  }
}
