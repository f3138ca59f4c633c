// interim: sleep, wakeup and select records for the device framework until
// the sleep-queue and descriptor code exist. There is one context, so a
// sleep cannot be ended by anyone else: during start-up (cold) it returns at
// once, a timed sleep times out, an interruptible one is interrupted, and
// any other would never end and panics. All are weak, so the real modules
// replace them.

#include "kern/bus_interim.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mutex.h"

#if defined(BUS_SLEEP_INTERIM)
extern "C" __weak int msleep(void *chan, struct mtx *mtx, int pri, const char *wmesg, int timo) {
  if (cold) return 0;
  if (mtx != nullptr && (pri & PDROP) != 0) mtx_unlock(mtx);
  if (timo != 0) return EWOULDBLOCK;
  if (pri & PCATCH) return EINTR;
  panic("msleep: \"%s\" would sleep forever with no other context", wmesg);
}
extern "C" __weak void wakeup(void *) {}
#endif

#if defined(BUS_SELECT_INTERIM)
extern "C" __weak void selrecord(struct thread *selector, struct selinfo *sip) {
  sip->si_thread = selector;
  sip->si_flags |= SI_RECORDED;
}
extern "C" __weak void selwakeup(struct selinfo *sip) {
  sip->si_thread = nullptr;
  sip->si_flags &= ~SI_RECORDED;
}
extern "C" __weak void selwakeuppri(struct selinfo *sip, int) { selwakeup(sip); }
#endif
