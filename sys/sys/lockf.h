#pragma once
// Advisory byte-range locks: the lock manager every file system's
// advisory-lock operation calls with the file's list head.

#include "sys/cdefs.h"
#include "sys/queue.h"
#include "sys/types.h"

struct vop_advlock_args;

// A granted lock, or a request waiting for one.
struct lockf {
  int16_t lf_flags;             // F_WAIT, F_FLOCK, F_POSIX
  int16_t lf_type;              // F_RDLCK, F_WRLCK (F_UNLCK only in passing)
  int64_t lf_start;             // first byte
  int64_t lf_end;               // last byte, -1: unbounded
  void *lf_id;                  // owner: the process (F_POSIX) or the open file (F_FLOCK)
  struct lockf **lf_head;       // the file's list of granted locks
  struct lockf *lf_next;        // granted: the next lock; waiting: the blocker (null once woken)
  tailq_head<struct lockf> lf_blkhd;  // requests waiting on this lock, in arrival order
  tailq_entry<struct lockf> lf_block; // place in the blocker's waiting list
};

extern int maxlockdepth;  // how many waiting threads the deadlock check examines

__BEGIN_DECLS
[[nodiscard]] int lf_advlock(struct vop_advlock_args *ap, struct lockf **head, uint64_t size);
__END_DECLS
