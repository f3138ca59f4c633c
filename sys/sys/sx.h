#pragma once
// Shared/exclusive locks, which may be held while sleeping, and
// reader/writer locks, whose waiters block on turnstiles. Both use one
// lock-word design.

#include "sys/cdefs.h"
#include "sys/lock.h"
#include "sys/types.h"

struct thread;

struct sx {
  struct lock_base lock_object;
  volatile uintptr_t sx_lock;  // SX_LOCK_* bits, sharer count or owner
  uint32_t sx_recurse;
};

#define SX_LOCK_SHARED 0x01
#define SX_LOCK_SHARED_WAITERS 0x02
#define SX_LOCK_EXCLUSIVE_WAITERS 0x04
#define SX_LOCK_RECURSED 0x08
#define SX_LOCK_FLAGMASK 0x0f
#define SX_SHARERS_SHIFT 4
#define SX_ONE_SHARER (uintptr_t(1) << SX_SHARERS_SHIFT)
#define SX_LOCK_UNLOCKED SX_LOCK_SHARED
#define SX_LOCK_DESTROYED (SX_LOCK_SHARED_WAITERS | SX_LOCK_EXCLUSIVE_WAITERS)
#define SX_SHARERS(x) ((x) >> SX_SHARERS_SHIFT)
#define SX_OWNER(x) (((x) & SX_LOCK_SHARED) ? nullptr : reinterpret_cast<struct thread *>((x) & ~uintptr_t(SX_LOCK_FLAGMASK)))

// sx_init_flags options.
#define SX_DUPOK 0x01
#define SX_NOPROFILE 0x02
#define SX_NOWITNESS 0x04
#define SX_QUIET 0x08
#define SX_ADAPTIVESPIN 0x10
#define SX_RECURSE 0x20
// Lock options.
#define SX_INTERRUPTIBLE 0x40

struct sx_args {
  struct sx *sa_sx;
  const char *sa_desc;
};

__BEGIN_DECLS
void sx_init_flags(struct sx *sx, const char *name, int opts);
void sx_sysinit(void *arg);
void sx_destroy(struct sx *sx);
int _sx_slock(struct sx *sx, int opts, const char *file, int line);
int _sx_try_slock(struct sx *sx, const char *file, int line);
int _sx_xlock(struct sx *sx, int opts, const char *file, int line);
int _sx_try_xlock(struct sx *sx, const char *file, int line);
void _sx_sunlock(struct sx *sx, const char *file, int line);
void _sx_xunlock(struct sx *sx, const char *file, int line);
int _sx_try_upgrade(struct sx *sx, const char *file, int line);
void _sx_downgrade(struct sx *sx, const char *file, int line);
int _sx_slock_hard(struct sx *sx, int opts, const char *file, int line);
int _sx_xlock_hard(struct sx *sx, uintptr_t tid, int opts, const char *file, int line);
void _sx_sunlock_hard(struct sx *sx, const char *file, int line);
void _sx_xunlock_hard(struct sx *sx, uintptr_t tid, const char *file, int line);
int sx_chain(struct thread *td, struct thread **ownerp);
void db_show_sx(struct lock_base *lock);
// How the debugger names the states and waiters of a lock in the sx word
// layout; shared_state is a format taking the sharer count.
struct sx_word_names {
  const char *shared_state, *exclusive_state;
  const char *shared_waiters, *exclusive_waiters, *both_waiters;
};
void db_show_sx_word(uintptr_t x, unsigned recurse, const struct sx_word_names *names);
__END_DECLS

// The inline fast paths: one compare-and-swap, the slow path out of line.
static inline int __sx_slock_inline(struct sx *sx, int opts, const char *file, int line) {
  uintptr_t x = sx->sx_lock;
  if ((x & SX_LOCK_SHARED) && lock_cmpset(&sx->sx_lock, x, x + SX_ONE_SHARER)) return 0;
  return _sx_slock_hard(sx, opts, file, line);
}
static inline void __sx_sunlock_inline(struct sx *sx, const char *file, int line) {
  uintptr_t x = sx->sx_lock;
  if (x == (SX_ONE_SHARER | SX_LOCK_SHARED | SX_LOCK_EXCLUSIVE_WAITERS) ||
      !lock_cmpset(&sx->sx_lock, x, x - SX_ONE_SHARER))
    _sx_sunlock_hard(sx, file, line);
}
static inline int __sx_xlock_inline(struct sx *sx, int opts, const char *file, int line) {
  uintptr_t tid = reinterpret_cast<uintptr_t>(lock_curthread());
  if (lock_cmpset(&sx->sx_lock, SX_LOCK_UNLOCKED, tid)) return 0;
  return _sx_xlock_hard(sx, tid, opts, file, line);
}
static inline void __sx_xunlock_inline(struct sx *sx, const char *file, int line) {
  uintptr_t tid = reinterpret_cast<uintptr_t>(lock_curthread());
  if (!lock_cmpset(&sx->sx_lock, tid, SX_LOCK_UNLOCKED)) _sx_xunlock_hard(sx, tid, file, line);
}

#define sx_init(sx, name) sx_init_flags((sx), (name), 0)
#define sx_slock(sx) ((void)__sx_slock_inline((sx), 0, __FILE__, __LINE__))
#define sx_slock_sig(sx) __sx_slock_inline((sx), SX_INTERRUPTIBLE, __FILE__, __LINE__)
#define sx_xlock(sx) ((void)__sx_xlock_inline((sx), 0, __FILE__, __LINE__))
#define sx_xlock_sig(sx) __sx_xlock_inline((sx), SX_INTERRUPTIBLE, __FILE__, __LINE__)
#define sx_sunlock(sx) __sx_sunlock_inline((sx), __FILE__, __LINE__)
#define sx_xunlock(sx) __sx_xunlock_inline((sx), __FILE__, __LINE__)
#define sx_try_slock(sx) _sx_try_slock((sx), __FILE__, __LINE__)
#define sx_try_xlock(sx) _sx_try_xlock((sx), __FILE__, __LINE__)
#define sx_try_upgrade(sx) _sx_try_upgrade((sx), __FILE__, __LINE__)
#define sx_downgrade(sx) _sx_downgrade((sx), __FILE__, __LINE__)
#define sx_xlocked(sx) (SX_OWNER((sx)->sx_lock) == lock_curthread())

#define SX_SYSINIT(name, sxa, desc)                          \
  static struct sx_args name##_args = {(sxa), (desc)};      \
  SYSINIT(name##_sx_sysinit, SI_SUB_LOCK, SI_ORDER_MIDDLE, sx_sysinit, &name##_args)
