#pragma once
// The lock manager: a shared/exclusive lock with upgrade, downgrade,
// recursion, drain and time-limited sleeps, its state in counters under a
// pool interlock.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mtx;
struct thread;

struct lockmgr_lock {
  struct mtx *lk_interlock;
  uint32_t lk_flags;
  int32_t lk_sharecount;
  int32_t lk_waitcount;
  int16_t lk_exclusivecount;
  uint16_t lk_prio;
  const char *lk_wmesg;
  int32_t lk_timo;
  struct thread *lk_lockholder;  // LK_NOPROC or LK_KERNPROC when not a thread
  struct lockmgr_lock *lk_newlock;
};

// Request types.
#define LK_TYPE_MASK 0x0000000f
#define LK_SHARED 0x00000001
#define LK_EXCLUSIVE 0x00000002
#define LK_UPGRADE 0x00000003
#define LK_EXCLUPGRADE 0x00000004
#define LK_DOWNGRADE 0x00000005
#define LK_RELEASE 0x00000006
#define LK_DRAIN 0x00000007
// External flags.
#define LK_EXTFLG_MASK 0x00000ff0
#define LK_NOWAIT 0x00000010
#define LK_SLEEPFAIL 0x00000020
#define LK_CANRECURSE 0x00000040
#define LK_NOSHARE 0x00000080
#define LK_TIMELOCK 0x00000100
#define LK_INTERLOCK 0x00002000
// Internal state.
#define LK_WANT_UPGRADE 0x00010000
#define LK_WANT_EXCL 0x00020000
#define LK_HAVE_EXCL 0x00040000
#define LK_WAITDRAIN 0x00080000
#define LK_DRAINING LK_WAITDRAIN
#define LK_DRAINED 0x00100000
#define LK_INTERNAL 0x00200000
#define LK_SHARE_NONZERO 0x01000000
#define LK_WAIT_NONZERO 0x02000000

#define LK_NOPROC (reinterpret_cast<struct thread *>(-1))
#define LK_KERNPROC (reinterpret_cast<struct thread *>(-2))

// lockstatus results.
#define LK_EXCLOTHER 0x00000008

__BEGIN_DECLS
void lockinit(struct lockmgr_lock *lkp, int prio, const char *wmesg, int timo, int flags);
void lockdestroy(struct lockmgr_lock *lkp);
int lockmgr(struct lockmgr_lock *lkp, u_int flags, struct mtx *interlkp, struct thread *td);
int lockstatus(struct lockmgr_lock *lkp, struct thread *td);
int lockcount(struct lockmgr_lock *lkp);
int lockwaiters(struct lockmgr_lock *lkp);
void transferlockers(struct lockmgr_lock *from, struct lockmgr_lock *to);
void lockmgr_printinfo(struct lockmgr_lock *lkp);
__END_DECLS
