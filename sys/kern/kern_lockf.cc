// The advisory record-lock manager. A file keeps its granted locks in one
// list ordered by start; a request that conflicts either fails or waits on
// the lock that blocks it. One owner's locks never overlap: a new lock is
// merged into them, splitting and trimming what it covers. Everything runs
// under Giant, which a waiting request gives up while it sleeps.

#include "sys/lockf.h"

#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"

#include <limits>

MALLOC_DEFINE(M_LOCKF, "lockf", "Byte-range locking structures");

int maxlockdepth = 50;

namespace {
const char lockstr[] = "lockf";  // the wait message of waiters, also how they are recognised

constexpr int64_t kOffMax = std::numeric_limits<int64_t>::max();
constexpr int kLockPri = 100;

using blockq = tailq<struct lockf, &lockf::lf_block>;
blockq &waiters(struct lockf *lf) { return blockq::of(lf->lf_blkhd); }

enum walk { SELF = 1, OTHERS = 2 };

// How a lock L of the walk relates to the request.
enum overlap_case {
  NO_OVERLAP = 0,
  SAME_RANGE = 1,
  L_CONTAINS = 2,  // L contains the request
  R_CONTAINS = 3,  // the request contains L
  L_BEFORE = 4,    // L starts before the request and reaches into it
  L_AFTER = 5,     // L starts inside the request and ends after it
};

overlap_case lf_findoverlap(struct lockf *lf, struct lockf *lock, int type, struct lockf ***prev,
                            struct lockf **overlap) {
  *overlap = lf;
  int64_t start = lock->lf_start, end = lock->lf_end;
  while (lf != nullptr) {
    bool considered = (type & SELF) ? lf->lf_id == lock->lf_id : lf->lf_id != lock->lf_id;
    if (considered) {
      if ((lf->lf_end != -1 && start > lf->lf_end) || (end != -1 && lf->lf_start > end)) {
        if ((type & SELF) && end != -1 && lf->lf_start > end) return NO_OVERLAP;
      } else {
        if (lf->lf_start == start && lf->lf_end == end) return SAME_RANGE;
        if (lf->lf_start <= start && end != -1 && (lf->lf_end >= end || lf->lf_end == -1)) return L_CONTAINS;
        if (start <= lf->lf_start && (end == -1 || (lf->lf_end != -1 && end >= lf->lf_end))) return R_CONTAINS;
        if (lf->lf_start < start && (lf->lf_end >= start || lf->lf_end == -1)) return L_BEFORE;
        if (lf->lf_start > start && end != -1 && (lf->lf_end > end || lf->lf_end == -1)) return L_AFTER;
        panic("lf_findoverlap: default");
      }
    }
    *prev = &lf->lf_next;
    *overlap = lf = lf->lf_next;
  }
  return NO_OVERLAP;
}

// The first lock of another owner that conflicts with the request.
struct lockf *lf_getblock(struct lockf *lock) {
  struct lockf **prev = lock->lf_head;
  struct lockf *lf = *prev, *overlap;
  while (lf_findoverlap(lf, lock, OTHERS, &prev, &overlap) != NO_OVERLAP) {
    if (lock->lf_type == F_WRLCK || overlap->lf_type == F_WRLCK) return overlap;
    lf = overlap->lf_next;
  }
  return nullptr;
}

void lf_wakelock(struct lockf *lock) {
  while (struct lockf *w = waiters(lock).first()) {
    waiters(lock).remove(w);
    w->lf_next = nullptr;
    wakeup(w);
  }
}

// lock2 lies inside lock1: cut lock1 around it.
void lf_split(struct lockf *lock1, struct lockf *lock2) {
  if (lock1->lf_start == lock2->lf_start) {
    lock1->lf_start = lock2->lf_end + 1;
    lock2->lf_next = lock1;
    return;
  }
  if (lock1->lf_end == lock2->lf_end) {
    lock1->lf_end = lock2->lf_start - 1;
    lock2->lf_next = lock1->lf_next;
    lock1->lf_next = lock2;
    return;
  }
  auto *tail = static_cast<struct lockf *>(malloc(sizeof(struct lockf), M_LOCKF, M_WAITOK));
  *tail = *lock1;
  tail->lf_start = lock2->lf_end + 1;
  waiters(tail).init();
  lock1->lf_end = lock2->lf_start - 1;
  tail->lf_next = lock1->lf_next;
  lock2->lf_next = tail;
  lock1->lf_next = lock2;
}

// Puts a file's list back in order by start, keeping the order of locks
// that start together. Merging and trimming follow only the owner's own
// locks, so a lock can land behind another owner's lock that starts later.
void lf_sort(struct lockf **head) {
  struct lockf *in = *head, *last = nullptr;
  *head = nullptr;
  while (in != nullptr) {
    struct lockf *lf = in;
    in = in->lf_next;
    struct lockf **pp = head;
    if (last != nullptr && last->lf_start <= lf->lf_start)
      pp = &last->lf_next;
    else
      while (*pp != nullptr && (*pp)->lf_start <= lf->lf_start) pp = &(*pp)->lf_next;
    lf->lf_next = *pp;
    *pp = lf;
    if (lf->lf_next == nullptr) last = lf;
  }
}

void lf_clearlock_walk(struct lockf *unlock) {
  struct lockf **prev = unlock->lf_head;
  struct lockf *lf = *prev, *overlap;
  for (;;) {
    overlap_case c = lf_findoverlap(lf, unlock, SELF, &prev, &overlap);
    if (c == NO_OVERLAP) return;
    lf_wakelock(overlap);
    switch (c) {
      case SAME_RANGE:
        *prev = overlap->lf_next;
        free(overlap, M_LOCKF);
        return;
      case L_CONTAINS:
        if (overlap->lf_start == unlock->lf_start) {
          overlap->lf_start = unlock->lf_end + 1;
        } else {
          lf_split(overlap, unlock);
          overlap->lf_next = unlock->lf_next;
        }
        return;
      case R_CONTAINS:
        *prev = overlap->lf_next;
        lf = overlap->lf_next;
        free(overlap, M_LOCKF);
        continue;
      case L_BEFORE:
        overlap->lf_end = unlock->lf_start - 1;
        prev = &overlap->lf_next;
        lf = overlap->lf_next;
        continue;
      case L_AFTER:
        overlap->lf_start = unlock->lf_end + 1;
        return;
      case NO_OVERLAP:
        return;
    }
  }
}

void lf_clearlock(struct lockf *unlock) {
  lf_clearlock_walk(unlock);
  lf_sort(unlock->lf_head);
}

// One level of waiting: does a thread of the blocker's owner wait on a
// POSIX lock of the requester? Runs under the scheduler lock.
bool lf_deadlocked(struct lockf *lock, struct lockf *block) {
  auto *owner = static_cast<struct proc *>(block->lf_id);
  int budget = maxlockdepth;
  bool deadlock = false;
  mtx_lock_spin(&sched_lock);
  for (struct ksegrp *kg = owner->p_ksegrps; kg != nullptr; kg = kg->kg_next) {
    for (struct thread *td = kg->kg_threads; td != nullptr; td = td->td_kgnext) {
      if (td->td_wchan == nullptr || td->td_wmesg != lockstr) continue;
      if (budget-- <= 0) goto done;
      struct lockf *blocker = static_cast<struct lockf *>(td->td_wchan)->lf_next;
      if (blocker == nullptr || !(blocker->lf_flags & F_POSIX)) continue;
      deadlock = blocker->lf_id == lock->lf_id;
      goto done;
    }
  }
done:
  mtx_unlock_spin(&sched_lock);
  return deadlock;
}

void lf_merge(struct lockf *lock);

[[nodiscard]] int lf_setlock(struct lockf *lock) {
  int priority = kLockPri + (lock->lf_type == F_WRLCK ? 4 : 0);
  priority |= PCATCH;

  while (struct lockf *block = lf_getblock(lock)) {
    if (!(lock->lf_flags & F_WAIT)) {
      free(lock, M_LOCKF);
      return EAGAIN;
    }
    if ((lock->lf_flags & F_POSIX) && (block->lf_flags & F_POSIX) && lf_deadlocked(lock, block)) {
      free(lock, M_LOCKF);
      return EDEADLK;
    }
    // A whole-file upgrade gives up its shared locks while it waits.
    if ((lock->lf_flags & F_FLOCK) && lock->lf_type == F_WRLCK) {
      lock->lf_type = F_UNLCK;
      lf_clearlock(lock);
      lock->lf_type = F_WRLCK;
    }
    lock->lf_next = block;
    waiters(block).insert_tail(lock);
    int error = tsleep(lock, priority, lockstr, 0);
    if (lock->lf_next != nullptr) {
      waiters(lock->lf_next).remove(lock);
      lock->lf_next = nullptr;
    }
    if (error != 0) {
      free(lock, M_LOCKF);
      return error;
    }
  }

  struct lockf **head = lock->lf_head;
  lf_merge(lock);
  lf_sort(head);
  return 0;
}

// Merges a granted request into the owner's own locks (the request may be freed).
void lf_merge(struct lockf *lock) {
  struct lockf **prev = lock->lf_head;
  struct lockf *block = *prev, *overlap;
  bool needtolink = true;
  for (;;) {
    overlap_case c = lf_findoverlap(block, lock, SELF, &prev, &overlap);
    if (c != NO_OVERLAP) block = overlap->lf_next;
    bool downgrade = c != NO_OVERLAP && lock->lf_type == F_RDLCK && overlap->lf_type == F_WRLCK;
    switch (c) {
      case NO_OVERLAP:
        if (needtolink) {
          *prev = lock;
          lock->lf_next = overlap;
        }
        return;
      case SAME_RANGE:
        if (downgrade) lf_wakelock(overlap);
        overlap->lf_type = lock->lf_type;
        free(lock, M_LOCKF);
        return;
      case L_CONTAINS:
        if (overlap->lf_type == lock->lf_type) {
          free(lock, M_LOCKF);
          return;
        }
        if (overlap->lf_start == lock->lf_start) {
          *prev = lock;
          lock->lf_next = overlap;
          overlap->lf_start = lock->lf_end + 1;
        } else {
          lf_split(overlap, lock);
        }
        lf_wakelock(overlap);
        return;
      case R_CONTAINS:
        if (downgrade) {
          lf_wakelock(overlap);
        } else {
          while (struct lockf *w = waiters(overlap).first()) {
            waiters(overlap).remove(w);
            waiters(lock).insert_tail(w);
            w->lf_next = lock;
          }
        }
        if (needtolink) {
          *prev = lock;
          lock->lf_next = overlap->lf_next;
          prev = &lock->lf_next;
          needtolink = false;
        } else {
          *prev = overlap->lf_next;
        }
        free(overlap, M_LOCKF);
        continue;
      case L_BEFORE:
        lock->lf_next = overlap->lf_next;
        overlap->lf_next = lock;
        overlap->lf_end = lock->lf_start - 1;
        prev = &lock->lf_next;
        lf_wakelock(overlap);
        needtolink = false;
        continue;
      case L_AFTER:
        if (needtolink) {
          *prev = lock;
          lock->lf_next = overlap;
        }
        overlap->lf_start = lock->lf_end + 1;
        lf_wakelock(overlap);
        return;
    }
  }
}

void lf_getlock(struct lockf *lock, struct flock *fl) {
  struct lockf *block = lf_getblock(lock);
  if (block == nullptr) {
    fl->l_type = F_UNLCK;
    return;
  }
  fl->l_type = block->lf_type;
  fl->l_whence = 0;
  fl->l_start = block->lf_start;
  fl->l_len = block->lf_end == -1 ? 0 : block->lf_end - block->lf_start + 1;
  fl->l_pid = (block->lf_flags & F_POSIX) ? static_cast<struct proc *>(block->lf_id)->p_pid : -1;
}

// The range of a request: [*startp, *endp], end -1 for unbounded.
[[nodiscard]] int lf_range(const struct flock *fl, uint64_t size, int64_t *startp, int64_t *endp) {
  int64_t start;
  switch (fl->l_whence) {
    case 0:
    case 1:
      start = fl->l_start;
      break;
    case 2:
      if (size > static_cast<uint64_t>(kOffMax) ||
          (fl->l_start > 0 && size > static_cast<uint64_t>(kOffMax - fl->l_start)))
        return EOVERFLOW;
      start = static_cast<int64_t>(size) + fl->l_start;
      break;
    default:
      return EINVAL;
  }
  if (start < 0) return EINVAL;
  int64_t end;
  if (fl->l_len < 0) {
    if (start == 0) return EINVAL;
    end = start - 1;
    start += fl->l_len;
    if (start < 0) return EINVAL;
  } else if (fl->l_len == 0) {
    end = -1;
  } else {
    if (fl->l_len - 1 > kOffMax - start) return EOVERFLOW;
    end = start + fl->l_len - 1;
  }
  *startp = start;
  *endp = end;
  return 0;
}
}  // namespace

extern "C" int lf_advlock(struct vop_advlock_args *ap, struct lockf **head, uint64_t size) {
  struct flock *fl = ap->a_fl;
  mtx_guard g(&Giant);
  int64_t start, end;
  int error = lf_range(fl, size, &start, &end);
  if (error != 0) return error;
  if (*head == nullptr && ap->a_op != F_SETLK) {
    fl->l_type = F_UNLCK;
    return 0;
  }
  auto *lock = static_cast<struct lockf *>(malloc(sizeof(struct lockf), M_LOCKF, M_WAITOK));
  lock->lf_start = start;
  lock->lf_end = end;
  lock->lf_id = ap->a_id;
  lock->lf_type = fl->l_type;
  lock->lf_head = head;
  lock->lf_next = nullptr;
  waiters(lock).init();
  lock->lf_flags = static_cast<int16_t>(ap->a_flags);

  switch (ap->a_op) {
    case F_SETLK:
      return lf_setlock(lock);
    case F_UNLCK:
      lf_clearlock(lock);
      break;
    case F_GETLK:
      lf_getlock(lock, fl);
      break;
    default:
      error = EINVAL;
  }
  free(lock, M_LOCKF);
  return error;
}
