// The lock manager. Every field lives under the lock's interlock, a pool
// mutex; waiters sleep on the lock's address (a drainer on its flags word)
// with the lock's priority, message and time-out.

#include "sys/lockmgr.h"

#include "sys/errno.h"
#include "sys/kdb.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {
constexpr uint32_t kDrainBusy = LK_HAVE_EXCL | LK_WANT_EXCL | LK_WANT_UPGRADE | LK_SHARE_NONZERO | LK_WAIT_NONZERO;

int sleep_timo(struct lockmgr_lock *lkp, uint32_t extflags) {
  return (extflags & LK_TIMELOCK) ? lkp->lk_timo : 0;
}

void wake_sleepers(struct lockmgr_lock *lkp) { wakeup(lkp); }

int acquire(struct lockmgr_lock **lkpp, uint32_t extflags, uint32_t wanted) {
  struct lockmgr_lock *lkp = *lkpp;
  if ((extflags & LK_NOWAIT) && (lkp->lk_flags & wanted)) return EBUSY;
  while (lkp->lk_flags & wanted) {
    lkp->lk_flags |= LK_WAIT_NONZERO;
    lkp->lk_waitcount++;
    int error = msleep(lkp, lkp->lk_interlock, lkp->lk_prio, lkp->lk_wmesg, sleep_timo(lkp, extflags));
    if (--lkp->lk_waitcount == 0) lkp->lk_flags &= ~uint32_t(LK_WAIT_NONZERO);
    if (error != 0) return error;
    if (extflags & LK_SLEEPFAIL) return ENOLCK;
    if (lkp->lk_newlock != nullptr) {
      struct lockmgr_lock *nl = lkp->lk_newlock;
      mtx_lock(nl->lk_interlock);
      mtx_unlock(lkp->lk_interlock);
      if (lkp->lk_waitcount == 0) wakeup(&lkp->lk_newlock);
      *lkpp = lkp = nl;
    }
  }
  return 0;
}

void share_lock(struct lockmgr_lock *lkp, int incr) {
  lkp->lk_flags |= LK_SHARE_NONZERO;
  lkp->lk_sharecount += incr;
}

void share_unlock(struct lockmgr_lock *lkp, int decr) {
  if (lkp->lk_sharecount == decr) {
    lkp->lk_flags &= ~uint32_t(LK_SHARE_NONZERO);
    if (lkp->lk_flags & (LK_WANT_UPGRADE | LK_WANT_EXCL)) wake_sleepers(lkp);
    lkp->lk_sharecount = 0;
  } else {
    lkp->lk_sharecount -= decr;
  }
}

int acquiredrain(struct lockmgr_lock *lkp, uint32_t extflags) {
  if ((extflags & LK_NOWAIT) && (lkp->lk_flags & kDrainBusy)) return EBUSY;
  while (lkp->lk_flags & kDrainBusy) {
    lkp->lk_flags |= LK_WAITDRAIN;
    int error = msleep(&lkp->lk_flags, lkp->lk_interlock, lkp->lk_prio, lkp->lk_wmesg, sleep_timo(lkp, extflags));
    if (error != 0) return error;
    if (extflags & LK_SLEEPFAIL) return ENOLCK;
  }
  return 0;
}

void downgrade(struct lockmgr_lock *lkp) {
  share_lock(lkp, lkp->lk_exclusivecount);
  lkp->lk_exclusivecount = 0;
  lkp->lk_flags &= ~uint32_t(LK_HAVE_EXCL);
  lkp->lk_lockholder = LK_NOPROC;
  if (lkp->lk_waitcount) wake_sleepers(lkp);
}

int exclusive(struct lockmgr_lock *&lkp, struct thread *thr, uint32_t extflags) {
  if (lkp->lk_lockholder == thr && thr != LK_KERNPROC) {
    if ((extflags & (LK_NOWAIT | LK_CANRECURSE)) == 0) panic("lockmgr: locking against myself");
    if (extflags & LK_CANRECURSE) {
      lkp->lk_exclusivecount++;
      return 0;
    }
  }
  if ((extflags & LK_NOWAIT) && (lkp->lk_flags & (LK_HAVE_EXCL | LK_WANT_EXCL | LK_WANT_UPGRADE | LK_SHARE_NONZERO)))
    return EBUSY;
  int error = acquire(&lkp, extflags, LK_HAVE_EXCL | LK_WANT_EXCL);
  if (error == 0) {
    lkp->lk_flags |= LK_WANT_EXCL;
    error = acquire(&lkp, extflags, LK_HAVE_EXCL | LK_WANT_UPGRADE | LK_SHARE_NONZERO);
    lkp->lk_flags &= ~uint32_t(LK_WANT_EXCL);
  }
  if (error != 0) {
    if (lkp->lk_flags & LK_WAIT_NONZERO) wake_sleepers(lkp);
    return error;
  }
  lkp->lk_flags |= LK_HAVE_EXCL;
  lkp->lk_lockholder = thr;
  if (lkp->lk_exclusivecount != 0) panic("lockmgr: non-zero exclusive count");
  lkp->lk_exclusivecount = 1;
  return 0;
}
}  // namespace

extern "C" void lockinit(struct lockmgr_lock *lkp, int prio, const char *wmesg, int timo, int flags) {
  lkp->lk_interlock = mtx_pool_alloc(mtxpool_lockbuilder);
  lkp->lk_flags = static_cast<uint32_t>(flags) & LK_EXTFLG_MASK;
  lkp->lk_sharecount = 0;
  lkp->lk_waitcount = 0;
  lkp->lk_exclusivecount = 0;
  lkp->lk_prio = static_cast<uint16_t>(prio);
  lkp->lk_wmesg = wmesg;
  lkp->lk_timo = timo;
  lkp->lk_lockholder = LK_NOPROC;
  lkp->lk_newlock = nullptr;
}

extern "C" void lockdestroy(struct lockmgr_lock *) {}

extern "C" int lockmgr(struct lockmgr_lock *lkp, u_int flags, struct mtx *interlkp, struct thread *td) {
  struct thread *thr = td != nullptr ? td : LK_KERNPROC;
  if ((flags & LK_INTERNAL) == 0) mtx_lock(lkp->lk_interlock);
  if ((flags & LK_INTERLOCK) && interlkp != nullptr) mtx_unlock(interlkp);
  if (panicstr != nullptr) {
    mtx_unlock(lkp->lk_interlock);
    return 0;
  }
  uint32_t extflags = (flags | lkp->lk_flags) & LK_EXTFLG_MASK;
  u_int type = flags & LK_TYPE_MASK;
  if ((lkp->lk_flags & LK_NOSHARE) && type == LK_SHARED) type = LK_EXCLUSIVE;
  int error = 0;
  switch (type) {
    case LK_SHARED:
      if (lkp->lk_lockholder != thr) {
        uint32_t wanted = LK_HAVE_EXCL;
        if (td != nullptr && (td->td_pflags & TDP_DEADLKTREAT) == 0) wanted |= LK_WANT_EXCL | LK_WANT_UPGRADE;
        error = acquire(&lkp, extflags, wanted);
        if (error != 0) break;
        share_lock(lkp, 1);
        break;
      }
      share_lock(lkp, 1);
      downgrade(lkp);
      break;
    case LK_DOWNGRADE:
      downgrade(lkp);
      break;
    case LK_EXCLUPGRADE:
    case LK_UPGRADE:
      if (type == LK_EXCLUPGRADE && (lkp->lk_flags & LK_WANT_UPGRADE)) {
        share_unlock(lkp, 1);
        error = EBUSY;
        break;
      }
      if (lkp->lk_lockholder == thr) panic("lockmgr: upgrade exclusive lock");
      if (lkp->lk_sharecount <= 0) panic("lockmgr: upgrade without shared");
      share_unlock(lkp, 1);
      if ((extflags & LK_NOWAIT) && ((lkp->lk_flags & LK_WANT_UPGRADE) || lkp->lk_sharecount > 1)) {
        error = EBUSY;
        break;
      }
      if ((lkp->lk_flags & LK_WANT_UPGRADE) == 0) {
        lkp->lk_flags |= LK_WANT_UPGRADE;
        error = acquire(&lkp, extflags, LK_SHARE_NONZERO);
        lkp->lk_flags &= ~uint32_t(LK_WANT_UPGRADE);
        if (error != 0) {
          if ((lkp->lk_flags & (LK_WANT_EXCL | LK_WAIT_NONZERO)) == (LK_WANT_EXCL | LK_WAIT_NONZERO))
            wake_sleepers(lkp);
          break;
        }
        if (lkp->lk_exclusivecount != 0) panic("lockmgr: non-zero exclusive count");
        lkp->lk_flags |= LK_HAVE_EXCL;
        lkp->lk_lockholder = thr;
        lkp->lk_exclusivecount = 1;
        break;
      }
      if ((lkp->lk_flags & (LK_SHARE_NONZERO | LK_WAIT_NONZERO)) == LK_WAIT_NONZERO) wake_sleepers(lkp);
      error = exclusive(lkp, thr, extflags);
      break;
    case LK_EXCLUSIVE:
      error = exclusive(lkp, thr, extflags);
      break;
    case LK_RELEASE:
      if (lkp->lk_exclusivecount != 0) {
        if (lkp->lk_lockholder != thr && lkp->lk_lockholder != LK_KERNPROC)
          panic("lockmgr: thread %p, not %s %p unlocking", static_cast<void *>(thr), "exclusive lock holder",
                static_cast<void *>(lkp->lk_lockholder));
        if (lkp->lk_exclusivecount == 1) {
          lkp->lk_flags &= ~uint32_t(LK_HAVE_EXCL);
          lkp->lk_lockholder = LK_NOPROC;
          lkp->lk_exclusivecount = 0;
        } else {
          lkp->lk_exclusivecount--;
        }
      } else if (lkp->lk_flags & LK_SHARE_NONZERO) {
        share_unlock(lkp, 1);
      }
      if (lkp->lk_flags & LK_WAIT_NONZERO) wake_sleepers(lkp);
      break;
    case LK_DRAIN:
      if (lkp->lk_lockholder == thr) panic("lockmgr: draining against myself");
      error = acquiredrain(lkp, extflags);
      if (error != 0) break;
      lkp->lk_flags |= LK_DRAINED | LK_HAVE_EXCL;
      lkp->lk_lockholder = thr;
      lkp->lk_exclusivecount = 1;
      break;
    default:
      mtx_unlock(lkp->lk_interlock);
      panic("lockmgr: unknown locktype request %d", type);
  }
  if ((lkp->lk_flags & LK_WAITDRAIN) && (lkp->lk_flags & kDrainBusy) == 0) {
    lkp->lk_flags &= ~uint32_t(LK_WAITDRAIN);
    wakeup(&lkp->lk_flags);
  }
  mtx_unlock(lkp->lk_interlock);
  return error;
}

extern "C" int lockstatus(struct lockmgr_lock *lkp, struct thread *td) {
  bool interlock = kdb_active == 0;
  if (interlock) mtx_lock(lkp->lk_interlock);
  int status = 0;
  if (lkp->lk_exclusivecount != 0) {
    if (td == nullptr || lkp->lk_lockholder == td)
      status = LK_EXCLUSIVE;
    else
      status = LK_EXCLOTHER;
  } else if (lkp->lk_sharecount != 0) {
    status = LK_SHARED;
  }
  if (interlock) mtx_unlock(lkp->lk_interlock);
  return status;
}

extern "C" int lockcount(struct lockmgr_lock *lkp) {
  mtx_lock(lkp->lk_interlock);
  int n = lkp->lk_sharecount + lkp->lk_exclusivecount;
  mtx_unlock(lkp->lk_interlock);
  return n;
}

extern "C" int lockwaiters(struct lockmgr_lock *lkp) {
  mtx_lock(lkp->lk_interlock);
  int n = lkp->lk_waitcount;
  mtx_unlock(lkp->lk_interlock);
  return n;
}

extern "C" void transferlockers(struct lockmgr_lock *from, struct lockmgr_lock *to) {
  mtx_lock(from->lk_interlock);
  if (from->lk_waitcount == 0) {
    mtx_unlock(from->lk_interlock);
    return;
  }
  from->lk_newlock = to;
  wakeup(from);
  while (from->lk_waitcount > 0) msleep(&from->lk_newlock, from->lk_interlock, from->lk_prio, "lkxfer", 0);
  from->lk_newlock = nullptr;
  from->lk_flags &= ~uint32_t(LK_WANT_EXCL | LK_WANT_UPGRADE);
  mtx_unlock(from->lk_interlock);
}

extern "C" void lockmgr_printinfo(struct lockmgr_lock *lkp) {
  if (lkp->lk_sharecount)
    printf(" lock type %s: SHARED (count %d)", lkp->lk_wmesg, lkp->lk_sharecount);
  else if (lkp->lk_flags & LK_HAVE_EXCL)
    printf(" lock type %s: EXCL (count %d) by thread %p (pid %d)", lkp->lk_wmesg, lkp->lk_exclusivecount,
           static_cast<void *>(lkp->lk_lockholder),
           (lkp->lk_lockholder != LK_NOPROC && lkp->lk_lockholder != LK_KERNPROC && lkp->lk_lockholder->td_proc != nullptr)
               ? lkp->lk_lockholder->td_proc->p_pid
               : -1);
  if (lkp->lk_waitcount > 0) printf(" with %d pending", lkp->lk_waitcount);
}
