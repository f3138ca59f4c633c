// Callouts on a hashed timing wheel, run by softclock from the clock's
// software interrupt, and the timeout pool handed out by timeout().

#include "sys/callout.h"
#include "sys/condvar.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// A callout is filed under the low bits of its due tick, and softclock advances softticks towards
// ticks, visiting one bucket per tick and running the entries whose c_time equals that tick.
// callout_lock covers the wheel, the free list and the record of the running call, but is dropped
// around each function. Stop and reset use that record to cancel a call still waiting for its
// mutex, and a drain uses the wakeup counters to wait for one to finish. The pool and wheel must
// exist before any of this, which callwheel_ensure checks.
int ticks;
int softticks;
int callwheelsize, callwheelbits, callwheelmask;
struct callout_bucket *callwheel;
struct mtx callout_lock;
int avg_depth, avg_gcalls, avg_mtxcalls, avg_mpcalls;

namespace {
struct callout *callout_pool;
struct callout *callfree;
// The scan's resume point while callout_lock is dropped. Whoever unlinks this entry must first
// move it on to c_next, or softclock would continue from a callout that has left the bucket.
struct callout *nextsoftcheck;
struct callout *curr_callout;
// Set to 1 either by a stop or reset that cancels the call in time, or by softclock once it holds
// the callout's mutex and is committed to calling. Either way, later attempts can no longer claim
// a cancellation.
int curr_cancelled;
int wakeup_needed;
int wakeup_ctr;
int wakeup_done_ctr;
struct mtx callout_wait_lock;
struct cv callout_wait;  // where drainers wait for the running call

// The bucket is found from c_time, so an entry must be unlinked before c_time is changed.
void bucket_unlink(struct callout *c) {
  struct callout_bucket *b = &callwheel[c->c_time & callwheelmask];
  if (c->c_next != nullptr)
    c->c_next->c_prevp = c->c_prevp;
  else
    b->cb_lastp = c->c_prevp;
  *c->c_prevp = c->c_next;
}

void bucket_append(struct callout *c) {
  struct callout_bucket *b = &callwheel[c->c_time & callwheelmask];
  c->c_next = nullptr;
  // c_prevp holds the address of the pointer that leads to this entry, either the previous c_next
  // or cb_first, so unlinking needs no special case for the head.
  c->c_prevp = b->cb_lastp;
  *b->cb_lastp = c;
  b->cb_lastp = &c->c_next;
}

void pool_release(struct callout *c) {
  c->c_func = nullptr;
  c->c_next = callfree;
  callfree = c;
}
}  // namespace

extern "C" uintptr_t kern_timeout_callwheel_alloc(uintptr_t v) {
  int n = ncallout;
  if (n < 0) n = 0;
  // Rounds the wheel up to a power of two so that a mask can replace a division: 100 callouts give
  // 128 buckets, 7 bits and mask 127. Zero callouts still give one bucket.
  for (callwheelsize = 1, callwheelbits = 0; callwheelsize < n; callwheelsize <<= 1, ++callwheelbits) {
  }
  callwheelmask = callwheelsize - 1;
  v = (v + alignof(struct callout) - 1) & ~(alignof(struct callout) - 1);
  callout_pool = reinterpret_cast<struct callout *>(v);
  v += sizeof(struct callout) * static_cast<size_t>(n);
  callwheel = reinterpret_cast<struct callout_bucket *>(v);
  v += sizeof(struct callout_bucket) * static_cast<size_t>(callwheelsize);
  return v;
}

extern "C" void kern_timeout_callwheel_init(void) {
  callfree = nullptr;
  for (int i = 0; i < ncallout; i++) {
    struct callout *c = &callout_pool[i];
    callout_init(c, 0);
    // Pool entries keep Giant from callout_init, and without CALLOUT_FN_UNLOCKS softclock releases
    // it after the call.
    c->c_flags = CALLOUT_POOL;
    c->c_next = callfree;
    callfree = c;
  }
  for (int i = 0; i < callwheelsize; i++) {
    callwheel[i].cb_first = nullptr;
    callwheel[i].cb_lastp = &callwheel[i].cb_first;
  }
  softticks = ticks;
  nextsoftcheck = nullptr;
  curr_callout = nullptr;
  // Recursion is needed because timeout holds this lock while it calls callout_reset, which takes
  // it again.
  if (!mtx_initialized(&callout_lock)) mtx_init(&callout_lock, "callout", nullptr, MTX_SPIN | MTX_RECURSE);
  if (!mtx_initialized(&callout_wait_lock)) mtx_init(&callout_wait_lock, "callout_wait_lock", nullptr, MTX_DEF);
  cv_init(&callout_wait, "callout_wait");
}

// The VM start-up carves the pool and the wheel from its table block. A
// kernel that never runs that start-up (a unit test's, without mi_startup)
// gets them from kernel malloc at its first callout, sized the same way.
MALLOC_DEFINE(M_CALLOUT, "callout", "callout pool and wheel");
namespace {
void callwheel_ensure() {
  if (__predict_true(callwheel != nullptr)) return;
  if (sysinit != nullptr) panic("callout before the callout wheel exists");
  // With base 0 the returned end address is the size needed. The second call then sets the real
  // pointers, and the extra alignment in the allocation leaves room for rounding the base up.
  uintptr_t size = kern_timeout_callwheel_alloc(0);
  void *block = malloc(size + alignof(struct callout), M_CALLOUT, M_WAITOK | M_ZERO);
  kern_timeout_callwheel_alloc(reinterpret_cast<uintptr_t>(block));
  kern_timeout_callwheel_init();
}
}  // namespace

extern "C" void callout_init(struct callout *c, int mpsafe) {
  bzero(c, sizeof(*c));
  if (mpsafe) {
    c->c_mtx = nullptr;
    c->c_flags = CALLOUT_FN_UNLOCKS;
  } else {
    c->c_mtx = &Giant;
    c->c_flags = 0;
  }
}

extern "C" void callout_init_mtx(struct callout *c, struct mtx *mtx, int flags) {
  bzero(c, sizeof(*c));
  c->c_mtx = mtx;
  c->c_flags = flags & CALLOUT_FN_UNLOCKS;
}

extern "C" int callout_reset(struct callout *c, int to_ticks, void (*func)(void *), void *arg) {
  callwheel_ensure();
  int cancelled = 0;
  mtx_lock_spin(&callout_lock);
  if (c == curr_callout) {
    if (c->c_mtx != nullptr && curr_cancelled == 0) {
      curr_cancelled = 1;
      cancelled = 1;
    }
    // A drain is waiting for this call, so re-arming is refused; otherwise the drain would return
    // with the callout queued again.
    if (wakeup_needed) {
      mtx_unlock_spin(&callout_lock);
      return cancelled;
    }
  }
  if (c->c_flags & CALLOUT_QUEUED) {
    if (nextsoftcheck == c) nextsoftcheck = c->c_next;
    bucket_unlink(c);
    cancelled = 1;
  }
  // The bucket for the current tick may already have been scanned, so the earliest usable due time
  // is the next tick.
  if (to_ticks <= 0) to_ticks = 1;
  c->c_arg = arg;
  c->c_func = func;
  c->c_flags |= CALLOUT_ARMED | CALLOUT_QUEUED;
  c->c_time = static_cast<int>(static_cast<u_int>(ticks) + static_cast<u_int>(to_ticks));  // the tick count wraps
  bucket_append(c);
  mtx_unlock_spin(&callout_lock);
  return cancelled;
}

// Returns 1 if a pending or not yet committed call was cancelled, else 0. With safe set it may
// sleep until the running call ends, so the caller must not hold the callout's mutex, which
// softclock may need to get there, nor be the callout function itself.
extern "C" int _callout_stop_safe(struct callout *c, int safe) {
  bool use_mtx = safe == 0 && c->c_mtx != nullptr && mtx_owned(c->c_mtx);
  mtx_lock_spin(&callout_lock);
  if ((c->c_flags & CALLOUT_QUEUED) == 0) {
    c->c_flags &= ~CALLOUT_ARMED;
    if (c != curr_callout) {
      mtx_unlock_spin(&callout_lock);
      return 0;
    }
    if (safe) {
      wakeup_needed = 1;
      // The cookie is the count after this drain's own: taken before the
      // increment, it would never be ahead of the done count and the drain
      // would return while the call still runs.
      int cookie = ++wakeup_ctr;
      mtx_unlock_spin(&callout_lock);
      mtx_lock(&callout_wait_lock);
      // If both counts were 4, the cookie is 5 and the drain sleeps. If softclock has meanwhile
      // set the done count to 5, the difference is 0 and there is no wait.
      if (cookie - wakeup_done_ctr > 0) cv_wait(&callout_wait, &callout_wait_lock);
      mtx_unlock(&callout_wait_lock);
      return 0;
    }
    if (use_mtx && curr_cancelled == 0) {
      curr_cancelled = 1;
      mtx_unlock_spin(&callout_lock);
      return 1;
    }
    mtx_unlock_spin(&callout_lock);
    return 0;
  }
  c->c_flags &= ~(CALLOUT_ARMED | CALLOUT_QUEUED);
  if (nextsoftcheck == c) nextsoftcheck = c->c_next;
  bucket_unlink(c);
  if (c->c_flags & CALLOUT_POOL) pool_release(c);
  mtx_unlock_spin(&callout_lock);
  return 1;
}

extern "C" void softclock(void *) {
  int depth = 0, steps = 0, mpcalls = 0, mtxcalls = 0, gcalls = 0;
  callwheel_ensure();
  mtx_lock_spin(&callout_lock);
  while (softticks != ticks) {
    softticks++;
    int curticks = softticks;
    struct callout *c = callwheel[curticks & callwheelmask].cb_first;
    while (c != nullptr) {
      depth++;
      // Entries a whole turn apart share a bucket: with mask 127, ticks 300 and 428 both land in
      // bucket 44, and only the first is due at 300.
      if (c->c_time != curticks) {
        c = c->c_next;
        // Lets go of the spin lock briefly during a long scan so that others can take it, then
        // resumes from nextsoftcheck, which they may have advanced.
        if (++steps >= SOFTCLOCK_STEP_BUDGET) {
          nextsoftcheck = c;
          mtx_unlock_spin(&callout_lock);
          mtx_lock_spin(&callout_lock);
          c = nextsoftcheck;
          steps = 0;
        }
        continue;
      }
      nextsoftcheck = c->c_next;
      bucket_unlink(c);
      // Copied while the lock is held, because the callout can be reset with other values once it
      // is released.
      void (*c_func)(void *) = c->c_func;
      void *c_arg = c->c_arg;
      struct mtx *c_mtx = c->c_mtx;
      int c_flags = c->c_flags;
      // A pool entry loses its armed mark here, so unless it is armed again during the call it
      // returns to the free list afterwards.
      if (c->c_flags & CALLOUT_POOL)
        c->c_flags = CALLOUT_POOL;
      else
        c->c_flags &= ~CALLOUT_QUEUED;
      curr_callout = c;
      curr_cancelled = 0;
      mtx_unlock_spin(&callout_lock);
      bool skip = false;
      if (c_mtx != nullptr) {
        mtx_lock(c_mtx);
        // Tested only after c_mtx is held: a thread owning that mutex may have stopped the callout
        // while softclock was blocked on it.
        if (curr_cancelled) {
          mtx_unlock(c_mtx);
          skip = true;
        } else {
          curr_cancelled = 1;
          if (c_mtx == &Giant)
            gcalls++;
          else
            mtxcalls++;
        }
      } else {
        mpcalls++;
      }
      if (!skip) {
        c_func(c_arg);
        if (c_mtx != nullptr && (c_flags & CALLOUT_FN_UNLOCKS) == 0) mtx_unlock(c_mtx);
      }
      mtx_lock_spin(&callout_lock);
      if ((c->c_flags & CALLOUT_POOL) && (c->c_flags & (CALLOUT_ARMED | CALLOUT_QUEUED)) == 0) pool_release(c);
      curr_callout = nullptr;
      if (wakeup_needed) {
        int ctr = wakeup_ctr;
        mtx_unlock_spin(&callout_lock);
        // The done count changes under callout_wait_lock, the lock a drain holds while comparing,
        // so a drain cannot miss the wakeup between its test and its sleep.
        mtx_lock(&callout_wait_lock);
        cv_broadcastpri(&callout_wait, -1);
        wakeup_done_ctr = ctr;
        mtx_unlock(&callout_wait_lock);
        mtx_lock_spin(&callout_lock);
        wakeup_needed = 0;
      }
      steps = 0;
      c = nextsoftcheck;
    }
  }
  // Running averages in thousandths, each pass moving them by 1/256 of the difference: from 0, a
  // pass that examines 10 entries adds 10000 >> 8, or 39.
  avg_depth += (depth * 1000 - avg_depth) >> 8;
  avg_mpcalls += (mpcalls * 1000 - avg_mpcalls) >> 8;
  avg_mtxcalls += (mtxcalls * 1000 - avg_mtxcalls) >> 8;
  avg_gcalls += (gcalls * 1000 - avg_gcalls) >> 8;
  nextsoftcheck = nullptr;
  mtx_unlock_spin(&callout_lock);
}

extern "C" struct callout_handle timeout(timeout_t *func, void *arg, int to_ticks) {
  struct callout_handle handle;
  // Done before taking the spin lock, since the allocation may sleep.
  callwheel_ensure();
  mtx_lock_spin(&callout_lock);
  struct callout *c = callfree;
  if (c == nullptr) panic("timeout table full");
  callfree = c->c_next;
  callout_reset(c, to_ticks, func, arg);
  handle.callout = c;
  mtx_unlock_spin(&callout_lock);
  return handle;
}

extern "C" void untimeout(timeout_t *func, void *arg, struct callout_handle handle) {
  if (handle.callout == nullptr) return;
  mtx_lock_spin(&callout_lock);
  // pool_release clears c_func, so a handle whose entry is back on the free list does not match a
  // real function and nothing is stopped.
  if (handle.callout->c_func == func && handle.callout->c_arg == arg) callout_stop(handle.callout);
  mtx_unlock_spin(&callout_lock);
}

extern "C" void callout_handle_init(struct callout_handle *handle) { handle->callout = nullptr; }

SYSCTL_INT(_debug, OID_AUTO, to_avg_depth, CTLFLAG_RD, &avg_depth, 0,
           "Average number of items examined per softclock call. Units = 1/1000");
SYSCTL_INT(_debug, OID_AUTO, to_avg_gcalls, CTLFLAG_RD, &avg_gcalls, 0,
           "Average number of Giant callouts made per softclock call. Units = 1/1000");
SYSCTL_INT(_debug, OID_AUTO, to_avg_mtxcalls, CTLFLAG_RD, &avg_mtxcalls, 0,
           "Average number of mtx callouts made per softclock call. Units = 1/1000");
SYSCTL_INT(_debug, OID_AUTO, to_avg_mpcalls, CTLFLAG_RD, &avg_mpcalls, 0,
           "Average number of MP callouts made per softclock call. Units = 1/1000");
