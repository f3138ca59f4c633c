// Shared/exclusive locks: waiters sleep on the lock's sleep queue, with
// queue 0 for exclusive and queue 1 for shared waiters; the holder may
// sleep.

#include "sys/sx.h"

#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sleepqueue.h"
#include "sys/systm.h"

#include "ddb/ddb.h"

namespace {
// Where it can, the code moves the lock word with one compare-and-set; the hard paths sleep or
// wake under the sleep queue's lock. The unlocked word has the shared bit set with a count of
// zero, so adding SX_ONE_SHARER gives kOneShared. An exclusive hold stores the owner's thread
// pointer with the shared bit clear. Waiters are recorded as flag bits in the same word, which
// tell the releasing thread whom to wake.
constexpr uintptr_t kOneShared = SX_ONE_SHARER | SX_LOCK_SHARED;
constexpr uintptr_t kOneSharedXWaiters = kOneShared | SX_LOCK_EXCLUSIVE_WAITERS;
constexpr uintptr_t kUnlockedXWaiters = SX_LOCK_UNLOCKED | SX_LOCK_EXCLUSIVE_WAITERS;

uintptr_t tid() { return reinterpret_cast<uintptr_t>(lock_curthread()); }
bool owned(struct sx *sx) { return (sx->sx_lock & ~uintptr_t(SX_LOCK_FLAGMASK)) == tid() && !(sx->sx_lock & SX_LOCK_SHARED); }

// Needs the sleep queue lock of sx held on entry. A signal can end only an interruptible sleep, so
// without that option the result is 0.
int sleep_on(struct sx *sx, int opts, int queue) {
  int flags = SLEEPQ_SX | ((opts & SX_INTERRUPTIBLE) ? SLEEPQ_INTERRUPTIBLE : 0);
  sleepq_add_queue(sx, nullptr, sx->lock_object.lo_name, flags, queue);
  if (opts & SX_INTERRUPTIBLE) return sleepq_wait_sig(sx);
  sleepq_wait(sx);
  return 0;
}
}  // namespace

extern "C" void sx_init_flags(struct sx *sx, const char *name, int opts) {
  bzero(sx, sizeof(*sx));
  int flags = LO_RECURSABLE | LO_SLEEPABLE | LO_UPGRADABLE;
  if (opts & SX_DUPOK) flags |= LO_DUPOK;
  if (opts & SX_NOPROFILE) flags |= LO_NOPROFILE;
  if ((opts & SX_NOWITNESS) == 0) flags |= LO_WITNESS;
  if (opts & SX_QUIET) flags |= LO_QUIET;
  flags |= opts & (SX_ADAPTIVESPIN | SX_RECURSE);
  sx->sx_lock = SX_LOCK_UNLOCKED;
  sx->sx_recurse = 0;
  lock_init(&sx->lock_object, &lock_class_sx, name, nullptr, flags);
}

extern "C" void sx_sysinit(void *arg) {
  auto *a = static_cast<struct sx_args *>(arg);
  sx_init_flags(a->sa_sx, a->sa_desc, 0);
}

extern "C" void sx_destroy(struct sx *sx) {
  sx->sx_lock = SX_LOCK_DESTROYED;
  lock_destroy(&sx->lock_object);
}

extern "C" int _sx_slock(struct sx *sx, int opts, const char *file, int line) {
  return __sx_slock_inline(sx, opts, file, line);
}

extern "C" int _sx_try_slock(struct sx *sx, const char *, int) {
  uintptr_t x = sx->sx_lock;
  return (x & SX_LOCK_SHARED) && lock_cmpset(&sx->sx_lock, x, x + SX_ONE_SHARER);
}

extern "C" int _sx_xlock(struct sx *sx, int opts, const char *file, int line) {
  return __sx_xlock_inline(sx, opts, file, line);
}

extern "C" int _sx_try_xlock(struct sx *sx, const char *, int) {
  if (owned(sx) && (sx->lock_object.lo_flags & SX_RECURSE)) {
    sx->sx_recurse++;
    sx->sx_lock = sx->sx_lock | SX_LOCK_RECURSED;
    return 1;
  }
  // Expects the exact unlocked word, so a free lock that still carries a waiter bit also fails.
  return lock_cmpset(&sx->sx_lock, SX_LOCK_UNLOCKED, tid());
}

extern "C" void _sx_sunlock(struct sx *sx, const char *file, int line) { __sx_sunlock_inline(sx, file, line); }

extern "C" void _sx_xunlock(struct sx *sx, const char *file, int line) { __sx_xunlock_inline(sx, file, line); }

extern "C" int _sx_try_upgrade(struct sx *sx, const char *, int) {
  // Succeeds only when the caller is the sole sharer, and carries the exclusive-waiters bit over
  // so that the later release still wakes them. On 0 the caller still has its shared hold.
  uintptr_t w = sx->sx_lock & SX_LOCK_EXCLUSIVE_WAITERS;
  return lock_cmpset(&sx->sx_lock, kOneShared | w, tid() | w);
}

extern "C" void _sx_downgrade(struct sx *sx, const char *, int) {
  if (sx->sx_recurse != 0) panic("downgrade of a recursed lock");
  uintptr_t x = sx->sx_lock;
  // With no shared waiters there is nobody to wake: exclusive waiters must stay asleep while the
  // lock is shared. A flag set since the read makes the swap fail and leads to the slow path.
  if ((x & SX_LOCK_SHARED_WAITERS) == 0 &&
      lock_cmpset(&sx->sx_lock, x, kOneShared | (x & SX_LOCK_EXCLUSIVE_WAITERS)))
    return;
  sleepq_lock(sx);
  // Read again under the queue lock: the hard paths set waiter bits only while holding it, so the
  // plain store below loses none.
  x = sx->sx_lock;
  sx->sx_lock = kOneShared | (x & SX_LOCK_EXCLUSIVE_WAITERS);
  // The broadcast gives up the queue lock itself; only the branch without one has to release it.
  if (x & SX_LOCK_SHARED_WAITERS)
    sleepq_broadcast_queue(sx, SLEEPQ_SX, -1, 1);
  else
    sleepq_release(sx);
}

extern "C" int _sx_slock_hard(struct sx *sx, int opts, const char *, int) {
  int giant = 0, error = 0;
  for (;;) {
    uintptr_t x = sx->sx_lock;
    if (x & SX_LOCK_SHARED) {
      if (lock_cmpset(&sx->sx_lock, x, x + SX_ONE_SHARER)) break;
      continue;
    }
    sleepq_lock(sx);
    // The holder may have released between the first read and the queue lock; sleeping on the old
    // value could miss that wakeup.
    x = sx->sx_lock;
    if (x & SX_LOCK_SHARED) {
      sleepq_release(sx);
      continue;
    }
    // The waiter bit must be in the word before the sleep, or the holder's release would not know
    // to wake this queue. A failed swap means the word changed, so everything is judged anew.
    if ((x & SX_LOCK_SHARED_WAITERS) == 0 && !lock_cmpset(&sx->sx_lock, x, x | SX_LOCK_SHARED_WAITERS)) {
      sleepq_release(sx);
      continue;
    }
    // Later passes find Giant already dropped and add 0, so the sum is what mtx_pickup_giant has
    // to restore.
    giant += mtx_drop_giant();
    error = sleep_on(sx, opts, 1);
    if (error != 0) break;
  }
  mtx_pickup_giant(giant);
  return error;
}

extern "C" int _sx_xlock_hard(struct sx *sx, uintptr_t t, int opts, const char *, int) {
  if (owned(sx)) {
    sx->sx_recurse++;
    sx->sx_lock = sx->sx_lock | SX_LOCK_RECURSED;
    return 0;
  }
  int giant = 0, error = 0;
  while (!lock_cmpset(&sx->sx_lock, SX_LOCK_UNLOCKED, t)) {
    sleepq_lock(sx);
    uintptr_t x = sx->sx_lock;
    if (x == SX_LOCK_UNLOCKED) {
      sleepq_release(sx);
      continue;
    }
    // A free lock with exclusive waiters is taken with the bit kept, so this owner's release wakes
    // the threads still asleep on queue 0.
    if (x == kUnlockedXWaiters) {
      if (lock_cmpset(&sx->sx_lock, kUnlockedXWaiters, t | SX_LOCK_EXCLUSIVE_WAITERS)) {
        sleepq_release(sx);
        break;
      }
      sleepq_release(sx);
      continue;
    }
    if ((x & SX_LOCK_EXCLUSIVE_WAITERS) == 0 && !lock_cmpset(&sx->sx_lock, x, x | SX_LOCK_EXCLUSIVE_WAITERS)) {
      sleepq_release(sx);
      continue;
    }
    giant += mtx_drop_giant();
    error = sleep_on(sx, opts, 0);
    if (error != 0) break;
  }
  mtx_pickup_giant(giant);
  return error;
}

extern "C" void _sx_sunlock_hard(struct sx *sx, const char *, int) {
  for (;;) {
    uintptr_t x = sx->sx_lock;
    if (SX_SHARERS(x) > 1) {
      if (lock_cmpset(&sx->sx_lock, x, x - SX_ONE_SHARER)) return;
      continue;
    }
    if ((x & SX_LOCK_EXCLUSIVE_WAITERS) == 0) {
      if (lock_cmpset(&sx->sx_lock, kOneShared, SX_LOCK_UNLOCKED)) return;
      continue;
    }
    sleepq_lock(sx);
    // Clears the waiter bit because the broadcast wakes the whole exclusive queue; those that lose
    // the race set it again before sleeping.
    if (!lock_cmpset(&sx->sx_lock, kOneSharedXWaiters, SX_LOCK_UNLOCKED)) {
      sleepq_release(sx);
      continue;
    }
    sleepq_broadcast_queue(sx, SLEEPQ_SX, -1, 0);
    return;
  }
}

extern "C" void _sx_xunlock_hard(struct sx *sx, uintptr_t, const char *, int) {
  if (sx->sx_recurse != 0) {
    // sx_recurse 2 goes to 1 and keeps SX_LOCK_RECURSED; 1 goes to 0 and clears it. The lock stays
    // held either way.
    if (--sx->sx_recurse == 0) sx->sx_lock = sx->sx_lock & ~uintptr_t(SX_LOCK_RECURSED);
    return;
  }
  sleepq_lock(sx);
  uintptr_t x = SX_LOCK_UNLOCKED;
  int queue = 0;
  // Shared waiters go first; queue 0 sleeps on, with its bit left in the word for the next holder
  // to see. Without them the exclusive queue is woken and the word becomes plainly unlocked.
  if (sx->sx_lock & SX_LOCK_SHARED_WAITERS) {
    queue = 1;
    x |= sx->sx_lock & SX_LOCK_EXCLUSIVE_WAITERS;
  }
  sx->sx_lock = x;
  sleepq_broadcast_queue(sx, SLEEPQ_SX, -1, queue);
}

extern "C" int sx_chain(struct thread *td, struct thread **ownerp) {
  auto *sx = static_cast<struct sx *>(td->td_wchan);
  if (sx == nullptr || LOCK_CLASS(&sx->lock_object) != &lock_class_sx || td->td_wmesg == nullptr ||
      strcmp(sx->lock_object.lo_name, td->td_wmesg) != 0)
    return 0;
  db_printf("blocked on sx \"%s\" ", td->td_wmesg);
  *ownerp = SX_OWNER(sx->sx_lock);
  if (sx->sx_lock & SX_LOCK_SHARED)
    db_printf("SLOCK (count %ju)\n", static_cast<uintmax_t>(SX_SHARERS(sx->sx_lock)));
  else
    db_printf("XLOCK\n");
  return 1;
}

// The state and waiters of a lock word in the sx layout (sx and rw locks
// share it), in the words of the lock's kind.
extern "C" void db_show_sx_word(uintptr_t x, unsigned recurse, const struct sx_word_names *names) {
  db_printf(" state: ");
  // The unlocked word must be tested before the shared bit, which it also has.
  if (x == SX_LOCK_UNLOCKED) {
    db_printf("UNLOCKED\n");
  } else if (x == SX_LOCK_DESTROYED) {
    db_printf("DESTROYED\n");
    return;
  } else if (x & SX_LOCK_SHARED) {
    db_printf(names->shared_state, static_cast<uintmax_t>(SX_SHARERS(x)));
  } else {
    struct thread *td = SX_OWNER(x);
    db_printf("%s: %p (tid %d, pid %d, \"%s\")\n", names->exclusive_state, static_cast<void *>(td), td->td_tid,
              td->td_proc != nullptr ? td->td_proc->p_pid : 0, td->td_proc != nullptr ? td->td_proc->p_comm : "");
    if (recurse != 0) db_printf(" recursed: %u\n", recurse);
  }
  db_printf(" waiters: ");
  switch (x & (SX_LOCK_SHARED_WAITERS | SX_LOCK_EXCLUSIVE_WAITERS)) {
    case SX_LOCK_SHARED_WAITERS: db_printf("%s\n", names->shared_waiters); break;
    case SX_LOCK_EXCLUSIVE_WAITERS: db_printf("%s\n", names->exclusive_waiters); break;
    case SX_LOCK_SHARED_WAITERS | SX_LOCK_EXCLUSIVE_WAITERS: db_printf("%s\n", names->both_waiters); break;
    default: db_printf("none\n");
  }
}

extern "C" void db_show_sx(struct lock_base *lock) {
  static const struct sx_word_names names = {"SLOCK: %ju\n", "XLOCK", "shared", "exclusive", "exclusive and shared"};
  auto *sx = reinterpret_cast<struct sx *>(lock);
  db_show_sx_word(sx->sx_lock, static_cast<unsigned>(sx->sx_recurse), &names);
}
