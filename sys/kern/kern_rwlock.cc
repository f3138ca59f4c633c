// Reader/writer locks: not held across sleeps; waiters block on the lock's
// turnstile, queue 0 for writers and queue 1 for readers, and lend their
// priority to a writing owner.

#include "sys/rwlock.h"

#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/turnstile.h"

#include "ddb/ddb.h"

namespace {
// One word per lock tells who holds it: a thread address plus flags for a writer, a reader count
// plus SX_LOCK_SHARED for readers, and the same form with a count of zero when free. The short
// paths change it with one compare-and-set, which recursion or waiters make fail. A thread that
// must block sets its waiter bit under the turnstile lock before it sleeps, so the holder's
// release has to look for it. Paths that end in a turnstile wait, claim or unpend hand that lock
// over; the others release it themselves.
constexpr uintptr_t kOneReader = SX_ONE_SHARER | SX_LOCK_SHARED;
constexpr uintptr_t kFreeWriterWaits = SX_LOCK_UNLOCKED | SX_LOCK_EXCLUSIVE_WAITERS;

uintptr_t tid() { return reinterpret_cast<uintptr_t>(lock_curthread()); }
inline void cpu_pause() { __asm__ __volatile__("pause"); }
// The shared bit is tested because the upper bits of a read-held word are a count, not a thread
// address. Masking the flags keeps a waiter or recursion bit from hiding the owner.
bool wowned(struct rwlock *rw) { return !(rw->rw_lock & SX_LOCK_SHARED) && (rw->rw_lock & ~uintptr_t(SX_LOCK_FLAGMASK)) == tid(); }
}  // namespace

extern "C" void rw_init_flags(struct rwlock *rw, const char *name, int opts) {
  int flags = LO_RECURSABLE | LO_UPGRADABLE;
  if (opts & RW_DUPOK) flags |= LO_DUPOK;
  if (opts & RW_NOPROFILE) flags |= LO_NOPROFILE;
  if ((opts & RW_NOWITNESS) == 0) flags |= LO_WITNESS;
  if (opts & RW_QUIET) flags |= LO_QUIET;
  if (opts & RW_RECURSE) flags |= 0x10;
  if (opts & RW_SLEEPABLE) flags |= LO_SLEEPABLE;
  rw->rw_lock = SX_LOCK_UNLOCKED;
  rw->rw_recurse = 0;
  lock_init(&rw->lock_object, &lock_class_rw, name, nullptr, flags);
}

extern "C" void rw_sysinit(void *arg) {
  auto *a = static_cast<struct rw_args *>(arg);
  rw_init_flags(a->ra_rw, a->ra_desc, 0);
}

extern "C" void rw_destroy(struct rwlock *rw) {
  rw->rw_lock = SX_LOCK_DESTROYED;
  lock_destroy(&rw->lock_object);
}

extern "C" int rw_wowned(struct rwlock *rw) { return wowned(rw); }

extern "C" void _rw_wlock(struct rwlock *rw, const char *file, int line) {
  uintptr_t t = tid();
  if (!lock_cmpset(&rw->rw_lock, SX_LOCK_UNLOCKED, t)) _rw_wlock_hard(rw, t, file, line);
}

extern "C" void _rw_wunlock(struct rwlock *rw, const char *file, int line) {
  uintptr_t t = tid();
  if (!lock_cmpset(&rw->rw_lock, t, SX_LOCK_UNLOCKED)) _rw_wunlock_hard(rw, t, file, line);
}

extern "C" void _rw_rlock(struct rwlock *rw, const char *, int) {
  for (;;) {
    uintptr_t x = rw->rw_lock;
    // A free word carries the shared bit too, so first and later readers take the same step.
    // Waiting writers do not hold a new reader back.
    if (x & SX_LOCK_SHARED) {
      if (lock_cmpset(&rw->rw_lock, x, x + SX_ONE_SHARER)) return;
      cpu_pause();
      continue;
    }
    turnstile_lock(&rw->lock_object);
    // The owner may have released since the first read; sleeping on the stale value could miss the
    // wakeup.
    x = rw->rw_lock;
    if (x & SX_LOCK_SHARED) {
      turnstile_release(&rw->lock_object);
      cpu_pause();
      continue;
    }
    // With the bit set the owner's plain compare-and-set fails, and its slow release needs the
    // turnstile lock held here, so it cannot pass before this reader is queued.
    if ((x & SX_LOCK_SHARED_WAITERS) == 0 && !lock_cmpset(&rw->rw_lock, x, x | SX_LOCK_SHARED_WAITERS)) {
      turnstile_release(&rw->lock_object);
      cpu_pause();
      continue;
    }
    turnstile_wait_queue(&rw->lock_object, SX_OWNER(rw->rw_lock), TS_SHARED_QUEUE);
  }
}

extern "C" void _rw_runlock(struct rwlock *rw, const char *, int) {
  for (;;) {
    uintptr_t x = rw->rw_lock;
    if (SX_SHARERS(x) > 1) {
      if (lock_cmpset(&rw->rw_lock, x, x - SX_ONE_SHARER)) return;
      continue;
    }
    if ((x & SX_LOCK_EXCLUSIVE_WAITERS) == 0) {
      if (lock_cmpset(&rw->rw_lock, kOneReader, SX_LOCK_UNLOCKED)) return;
      continue;
    }
    turnstile_lock(&rw->lock_object);
    // All queued writers are about to be woken, so their bit goes; one that loses the race sets it
    // again. A reader arriving meanwhile changes the count and makes this fail.
    if (!lock_cmpset(&rw->rw_lock, kOneReader | (x & (SX_LOCK_SHARED_WAITERS | SX_LOCK_EXCLUSIVE_WAITERS)),
                     SX_LOCK_UNLOCKED)) {
      turnstile_release(&rw->lock_object);
      continue;
    }
    struct turnstile *ts = turnstile_lookup(&rw->lock_object);
    if (ts == nullptr) {  // a waiter bit without a waiter
      turnstile_release(&rw->lock_object);
      return;
    }
    turnstile_broadcast_queue(ts, TS_EXCLUSIVE_QUEUE);
    turnstile_unpend_queue(ts, TS_SHARED_LOCK);
    return;
  }
}

extern "C" void _rw_wlock_hard(struct rwlock *rw, uintptr_t t, const char *, int) {
  if (wowned(rw)) {
    // Counts the acquisitions beyond the first: three nested write locks leave 2 here, two unlocks
    // bring it to 0 and clear the flag, and the third frees the lock.
    rw->rw_recurse++;
    rw->rw_lock = rw->rw_lock | SX_LOCK_RECURSED;
    return;
  }
  while (!lock_cmpset(&rw->rw_lock, SX_LOCK_UNLOCKED, t)) {
    turnstile_lock(&rw->lock_object);
    uintptr_t x = rw->rw_lock;
    if (x == SX_LOCK_UNLOCKED) {
      turnstile_release(&rw->lock_object);
      cpu_pause();
      continue;
    }
    // Left by _rw_wunlock_hard when it woke the readers and writers stayed queued. The new owner
    // keeps their bit and claims the turnstile, so its release wakes them and they lend it their
    // priority.
    if (x == kFreeWriterWaits) {
      if (lock_cmpset(&rw->rw_lock, kFreeWriterWaits, t | SX_LOCK_EXCLUSIVE_WAITERS)) {
        turnstile_claim(&rw->lock_object);
        return;
      }
      turnstile_release(&rw->lock_object);
      cpu_pause();
      continue;
    }
    if ((x & SX_LOCK_EXCLUSIVE_WAITERS) == 0 && !lock_cmpset(&rw->rw_lock, x, x | SX_LOCK_EXCLUSIVE_WAITERS)) {
      turnstile_release(&rw->lock_object);
      cpu_pause();
      continue;
    }
    turnstile_wait_queue(&rw->lock_object, SX_OWNER(rw->rw_lock), TS_EXCLUSIVE_QUEUE);
  }
}

extern "C" void _rw_wunlock_hard(struct rwlock *rw, uintptr_t, const char *, int) {
  if (wowned(rw) && rw->rw_recurse != 0) {
    if (--rw->rw_recurse == 0) rw->rw_lock = rw->rw_lock & ~uintptr_t(SX_LOCK_RECURSED);
    return;
  }
  turnstile_lock(&rw->lock_object);
  struct turnstile *ts = turnstile_lookup(&rw->lock_object);
  uintptr_t v = SX_LOCK_UNLOCKED;
  int queue = TS_EXCLUSIVE_QUEUE;
  // Readers go first when both kinds wait, and the writers' bit stays in the word for later. With
  // writers alone, all of them are woken and the bit goes.
  if (rw->rw_lock & SX_LOCK_SHARED_WAITERS) {
    queue = TS_SHARED_QUEUE;
    v |= rw->rw_lock & SX_LOCK_EXCLUSIVE_WAITERS;
  }
  if (ts == nullptr) {  // a waiter bit without a waiter
    rw->rw_lock = v;
    turnstile_release(&rw->lock_object);
    return;
  }
  turnstile_broadcast_queue(ts, queue);
  // The free word must be stored before turnstile_unpend_queue lets the woken threads run, or they
  // would find the lock still held.
  rw->rw_lock = v;
  turnstile_unpend_queue(ts, TS_EXCLUSIVE_LOCK);
}

extern "C" int _rw_try_upgrade(struct rwlock *rw, const char *, int) {
  uintptr_t t = tid();
  // Succeeds for a sole reader; with two, the count differs from kOneReader and 0 is returned with
  // the read lock still held.
  if ((rw->rw_lock & SX_LOCK_EXCLUSIVE_WAITERS) == 0) return lock_cmpset(&rw->rw_lock, kOneReader, t);
  turnstile_lock(&rw->lock_object);
  uintptr_t w = rw->rw_lock & SX_LOCK_EXCLUSIVE_WAITERS;
  int ok = lock_cmpset(&rw->rw_lock, kOneReader | w, t | w);
  if (ok && w)
    turnstile_claim(&rw->lock_object);
  else
    turnstile_release(&rw->lock_object);
  return ok;
}

extern "C" void _rw_downgrade(struct rwlock *rw, const char *, int) {
  if (rw->rw_recurse != 0) panic("downgrade of a recursed lock");
  if (lock_cmpset(&rw->rw_lock, tid(), kOneReader)) return;
  turnstile_lock(&rw->lock_object);
  uintptr_t v = rw->rw_lock;
  struct turnstile *ts = turnstile_lookup(&rw->lock_object);
  bool readers = (v & SX_LOCK_SHARED_WAITERS) && ts != nullptr;
  if (readers) turnstile_broadcast_queue(ts, TS_SHARED_QUEUE);
  rw->rw_lock = kOneReader | (v & SX_LOCK_EXCLUSIVE_WAITERS);
  if (readers) {
    turnstile_unpend_queue(ts, TS_EXCLUSIVE_LOCK);
  } else {
    // Readers have no single owner, so the queued writers must stop lending priority to this
    // thread.
    if (ts != nullptr) turnstile_disown(ts);
    turnstile_release(&rw->lock_object);
  }
}

extern "C" void db_show_rwlock(struct lock_base *lock) {
  static const struct sx_word_names names = {"RLOCK: %ju locks\n", "WLOCK", "readers", "writers",
                                             "readers and writers"};
  // The cast holds only while the lock_base is the first member of struct rwlock.
  auto *rw = reinterpret_cast<struct rwlock *>(lock);
  db_show_sx_word(rw->rw_lock, static_cast<unsigned>(rw->rw_recurse), &names);
}
