// The event queue: every topology change runs here, one at a time, in the
// "g_event" process under the topology lock. Orphaned providers wait on the
// doorstep and are delivered before the next event.

#include "sys/stdarg.h"

#include "geom/geom_int.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/systm.h"

// Queues callbacks and runs them one at a time from the loop in g_event_procbody. post_event_va
// builds a record and appends it to g_events; one_event first hands over waiting orphans, then
// calls the func of the head record with the topology lock held. A record without EV_WAKEUP is
// freed here, while one with it is left to the thread waiting for EV_DONE, as in g_waitfor_event.
// g_cancel_event takes out records by the pointers they refer to. g_eventlock guards both queues
// and the flags of queued records, so g_event_init must come first. With no event left,
// g_run_events turns to withering.
struct g_event {
  tailq_entry<g_event> events;
  g_event_t *func;
  void *arg;
  unsigned flag;
  void *ref[G_MAX_EVENT_REFS];
};

#define EV_DONE 0x80000
#define EV_WAKEUP 0x40000
#define EV_CANCELED 0x20000

int g_wither_work;
int g_wait_event;

namespace {
tailq<g_event, &g_event::events> g_events;
tailq<g_provider, &g_provider::orphan> g_doorstep;
struct mtx g_eventlock;
int g_pending_events;

constexpr int kPausePriority = PRIBIO + 44;  // below disk I/O: an idle wait

// Takes one provider per lock hold, because g_orphan_register runs without g_eventlock. Providers
// orphaned in the meantime are picked up by the same loop.
void one_orphan_batch() {
  for (;;) {
    mtx_lock(&g_eventlock);
    struct g_provider *pp = g_doorstep.first();
    if (pp != nullptr) g_doorstep.remove(pp);
    mtx_unlock(&g_eventlock);
    if (pp == nullptr) return;
    g_orphan_register(pp);
  }
}

// Runs the first event; false when there was none.
bool one_event() {
  g_topology_lock();
  one_orphan_batch();
  mtx_lock(&g_eventlock);
  struct g_event *ep = g_events.first();
  if (ep == nullptr) {
    wakeup(&g_pending_events);
    mtx_unlock(&g_eventlock);
    g_topology_unlock();
    return false;
  }
  mtx_unlock(&g_eventlock);
  // The record stays queued while func runs, so g_waitidle cannot return before func has finished
  // and must not be called from inside an event. g_eventlock is dropped so that func can post
  // further events.
  ep->func(ep->arg, 0);
  mtx_lock(&g_eventlock);
  g_events.remove(ep);
  ep->flag &= ~EV_CANCELED;
  if (ep->flag & EV_WAKEUP) {
    // Once EV_DONE is set the waiter owns the record and may free it as soon as g_eventlock is
    // released.
    ep->flag |= EV_DONE;
    wakeup(ep);
  } else {
    free(ep, M_GEOM);
  }
  mtx_unlock(&g_eventlock);
  g_topology_unlock();
  return true;
}

bool references(const struct g_event *ep, const void *ref) {
  for (void *r : ep->ref) {
    if (r == nullptr) return false;
    if (r == ref) return true;
  }
  return false;
}

int post_event_va(g_event_t *func, void *arg, int flag, int wuflag, struct g_event **epp, va_list ap) {
  g_trace(G_T_TOPOLOGY, "g_post_event_x(%p, %p, %d, %d)", reinterpret_cast<void *>(func), arg, flag, wuflag);
  auto *ep = static_cast<struct g_event *>(malloc(sizeof(struct g_event), M_GEOM, flag | M_ZERO));
  if (ep == nullptr) return ENOMEM;
  ep->flag = static_cast<unsigned>(wuflag);
  // The argument list ends at the first null or after G_MAX_EVENT_REFS pointers. Unused places
  // stay null from M_ZERO, which is where references() stops.
  for (int i = 0; i < G_MAX_EVENT_REFS; i++) {
    void *p = va_arg(ap, void *);
    if (p == nullptr) break;
    g_trace(G_T_TOPOLOGY, "  ref %p", p);
    ep->ref[i] = p;
  }
  ep->func = func;
  ep->arg = arg;
  mtx_lock(&g_eventlock);
  g_events.insert_tail(ep);
  mtx_unlock(&g_eventlock);
  wakeup(&g_wait_event);
  if (epp != nullptr) *epp = ep;
  struct thread *td = curthread;
  if (td != nullptr) td->td_pflags |= TDP_GEOM;
  return 0;
}
}  // namespace

extern "C" void g_event_init(void) {
  g_events.init();
  g_doorstep.init();
  mtx_init(&g_eventlock, "GEOM orphanage", nullptr, MTX_DEF);
}

extern "C" int g_post_event_x(g_event_t *func, void *arg, int flag, int wuflag, struct g_event **epp, ...) {
  va_list ap;
  va_start(ap, epp);
  int error = post_event_va(func, arg, flag, wuflag, epp, ap);
  va_end(ap);
  return error;
}

extern "C" int g_post_event(g_event_t *func, void *arg, int flag, ...) {
  va_list ap;
  va_start(ap, flag);
  int error = post_event_va(func, arg, flag, 0, nullptr, ap);
  va_end(ap);
  return error;
}

// The caller must not hold the topology lock or be the event thread, as the event could then never
// run and the wait would not end.
extern "C" int g_waitfor_event(g_event_t *func, void *arg, int flag, ...) {
  struct g_event *ep;
  va_list ap;
  va_start(ap, flag);
  int error = post_event_va(func, arg, flag, EV_WAKEUP, &ep, ap);
  va_end(ap);
  if (error != 0) return error;
  mtx_lock(&g_eventlock);
  while ((ep->flag & EV_DONE) == 0) msleep(ep, &g_eventlock, PRIBIO, "g_waitfor_event", hz);
  mtx_unlock(&g_eventlock);
  error = (ep->flag & EV_CANCELED) ? EAGAIN : 0;
  free(ep, M_GEOM);
  return error;
}

extern "C" void g_cancel_event(void *ref) {
  mtx_lock(&g_eventlock);
  for (struct g_provider *pp : iterate(g_doorstep))
    if (pp == ref) {
      g_doorstep.remove(pp);
      break;
    }
  for (struct g_event *ep = g_events.first(), *next; ep != nullptr; ep = next) {
    // Fetched first, since the record may be freed below.
    next = decltype(g_events)::next(ep);
    if (!references(ep, ref)) continue;
    g_events.remove(ep);
    // Called under g_eventlock, so a handler must not post or cancel events when it gets
    // EV_CANCEL.
    ep->func(ep->arg, EV_CANCEL);
    if (ep->flag & EV_WAKEUP) {
      ep->flag |= EV_DONE | EV_CANCELED;
      wakeup(ep);
    } else {
      free(ep, M_GEOM);
    }
  }
  if (g_events.empty()) wakeup(&g_pending_events);
  mtx_unlock(&g_eventlock);
}

extern "C" void g_waitidle(void) {
  mtx_lock(&g_eventlock);
  while (!g_events.empty()) msleep(&g_pending_events, &g_eventlock, kPausePriority, "g_waitidle", hz / 5);
  mtx_unlock(&g_eventlock);
  curthread->td_pflags &= ~TDP_GEOM;
}

extern "C" void g_orphan_provider(struct g_provider *pp, int error) {
  g_trace(G_T_TOPOLOGY, "g_orphan_provider(%p(%s), %d)", pp, pp->name, error);
  // Takes effect before the orphan is delivered: g_io_check already refuses new requests with this
  // error.
  pp->error = error;
  mtx_lock(&g_eventlock);
  pp->flags |= G_PF_ORPHAN;
  g_doorstep.insert_tail(pp);
  mtx_unlock(&g_eventlock);
  wakeup(&g_wait_event);
}

extern "C" void g_do_wither(void) {
  g_wither_work = 1;
  wakeup(&g_wait_event);
}

extern "C" void g_run_events(void) {
  while (one_event()) {
  }
  g_topology_lock();
  if (g_wither_work) {
    int r;
    do {
      g_wither_work = 0;
      r = g_wither_washer();
      // Bit 2 of the result asks for another pass now, bit 1 for one on a later run.
      g_wither_work = r & 1;
    } while (r & 2);
  }
  g_topology_unlock();
}

extern "C" void g_event_procbody(void *) {
  struct thread *tp = curthread;
  mtx_lock_spin(&sched_lock);
  sched_prio(tp, PRIBIO);
  mtx_unlock_spin(&sched_lock);
  for (;;) {
    g_run_events();
    // A wakeup can come just before this sleep begins; the timeout then limits the delay to a
    // tenth of a second.
    tsleep(&g_wait_event, PRIBIO, "-", hz / 10);
  }
}
