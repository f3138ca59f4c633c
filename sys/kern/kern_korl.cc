// The korl lock. Every count changes under its spin mutex, which is given
// up only after the waiter is on its channel's sleep queue; exclusive
// waiters are preferred at every release, and a privileged thread shares
// at once.

#include "sys/korl.h"

#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sleepqueue.h"
#include "sys/systm.h"

namespace {
// Implements a shared/exclusive lock in which the exclusive owner may nest. Waiters sleep on one
// of two channels, the addresses of the two waiter counts, so a release can wake one kind alone. A
// wakeup grants nothing: woken threads retake the spin mutex and test the counts again in their
// loops.
void *channel(struct korl *k, int kind) {
  return kind == KORL_SHARED ? static_cast<void *>(&k->korl_swaiters) : static_cast<void *>(&k->korl_xwaiters);
}
}  // namespace

extern "C" void korl_init(struct korl *k) {
  if (k == nullptr) panic("korl_init, sx null\n");
  bzero(k, sizeof(*k));
  mtx_init(&k->korl_mtx, "qrv spin mutex", nullptr, MTX_SPIN | MTX_QUIET | MTX_RECURSE | MTX_NOWITNESS);
}

// The argument points to a pointer to the lock, which is read only when this runs.
extern "C" void korl_sysinit(void *arg) { korl_init(*static_cast<struct korl **>(arg)); }

// Entered and left with the spin mutex held. Locking the sleep queue before giving up the mutex
// closes the gap in which a wakeup could be missed. Giant is released to its full depth for the
// sleep, then taken again as many times.
extern "C" void korl_wait(struct korl *k, int kind) {
  void *chan = channel(k, kind);
  sleepq_lock(chan);
  sleepq_add_queue(chan, &k->korl_mtx, kind == KORL_SHARED ? "KORL wait s" : "KORL wait x", SLEEPQ_KORL, 0);
  mtx_unlock_spin(&k->korl_mtx);
  int giant = 0;
  if (mtx_initialized(&Giant))
    while (mtx_owned(&Giant)) {
      mtx_unlock(&Giant);
      giant++;
    }
  sleepq_wait(chan);
  while (giant-- > 0) mtx_lock(&Giant);
  mtx_lock_spin(&k->korl_mtx);
}

extern "C" void korl_wakeup(struct korl *k, int kind) {
  void *chan = channel(k, kind);
  sleepq_lock(chan);
  sleepq_broadcast_queue(chan, SLEEPQ_KORL, -1, 0);
}

extern "C" void korl_slock(struct korl *k) {
  mtx_lock_spin(&k->korl_mtx);
  for (;;) {
    if (lock_curthread()->td_korl_priv != 0) break;
    // Waiting exclusive threads also hold back new sharers, so a steady stream of sharers cannot
    // starve them.
    if (k->korl_xcount != 0 || k->korl_xwaiters != 0) {
      k->korl_swaiters++;
      korl_wait(k, KORL_SHARED);
      k->korl_swaiters--;
      continue;
    }
    break;
  }
  k->korl_sharers++;
  mtx_unlock_spin(&k->korl_mtx);
}

extern "C" void korl_sunlock(struct korl *k) {
  mtx_lock_spin(&k->korl_mtx);
  if (--k->korl_sharers == 0) {
    if (k->korl_xcount != 0) panic("Illegal korl_xount %d\n", k->korl_xcount);
    if (k->korl_xwaiters != 0)
      korl_wakeup(k, KORL_EXCLUSIVE);
    else if (k->korl_swaiters != 0)
      korl_wakeup(k, KORL_SHARED);
  }
  mtx_unlock_spin(&k->korl_mtx);
}

extern "C" void korl_xlock(struct korl *k) {
  struct thread *td = lock_curthread();
  // Only this thread can have stored itself as owner, so the test holds without the mutex.
  if (k->korl_owner == td) {
    k->korl_xcount++;
    return;
  }
  mtx_lock_spin(&k->korl_mtx);
  k->korl_xwaiters++;
  while (k->korl_xcount != 0 || k->korl_sharers != 0) korl_wait(k, KORL_EXCLUSIVE);
  k->korl_xwaiters--;
  k->korl_xcount = 1;
  k->korl_owner = td;
  mtx_unlock_spin(&k->korl_mtx);
}

extern "C" void korl_xunlock(struct korl *k) {
  mtx_lock_spin(&k->korl_mtx);
  if (k->korl_sharers != 0) {
    int n = k->korl_sharers;
    mtx_unlock_spin(&k->korl_mtx);
    panic("illegal sx count %d for xunlock\n", n);
  }
  // After two nested korl_xlock calls the first unlock leaves 1 and returns; the second clears the
  // owner and wakes waiters.
  if (--k->korl_xcount != 0) {
    mtx_unlock_spin(&k->korl_mtx);
    return;
  }
  k->korl_owner = nullptr;
  if (k->korl_xwaiters != 0)
    korl_wakeup(k, KORL_EXCLUSIVE);
  else if (k->korl_swaiters != 0)
    korl_wakeup(k, KORL_SHARED);
  mtx_unlock_spin(&k->korl_mtx);
}
