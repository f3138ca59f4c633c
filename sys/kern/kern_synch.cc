// Sleep and wakeup.
// interim: there is one context, so nothing else can run while it sleeps.
// A sleep first runs `msleep_interim_hook`, which stands in for the
// interrupts and threads that would run meanwhile; when they woke the
// channel the sleep ends with 0, else a timed sleep ends with EWOULDBLOCK,
// an interruptible one with EINTR, and any other would never end and
// panics. Sleep queues and the scheduler come with the locking code.

#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/sleep_interim.h"
#include "sys/systm.h"

void (*msleep_interim_hook)(void *chan);

namespace {
void *sleeping_chan;
bool woken;
}  // namespace

extern "C" int msleep(void *chan, struct mtx *mtx, int pri, const char *wmesg, int timo) {
  void *saved_chan = sleeping_chan;
  bool saved_woken = woken;
  sleeping_chan = chan;
  woken = false;
  if (mtx != nullptr) mtx_unlock(mtx);
  if (msleep_interim_hook != nullptr) msleep_interim_hook(chan);
  bool was_woken = woken;
  sleeping_chan = saved_chan;
  woken = saved_woken;
  if (mtx != nullptr && (pri & PDROP) == 0) mtx_lock(mtx);
  if (was_woken) return 0;
  if (timo != 0) return EWOULDBLOCK;
  if (pri & PCATCH) return EINTR;
  panic("msleep: \"%s\" would sleep forever with no other context", wmesg);
}

extern "C" int tsleep(void *chan, int pri, const char *wmesg, int timo) {
  return msleep(chan, nullptr, pri, wmesg, timo);
}

extern "C" void wakeup(void *chan) {
  if (chan == sleeping_chan) woken = true;
}

extern "C" void wakeup_one(void *chan) { wakeup(chan); }
