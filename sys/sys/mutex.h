#pragma once
// Mutexes: sleep and spin mutexes with the common lock header, and pools of
// shared mutexes.

#include "sys/cdefs.h"
#include "sys/lock.h"
#include "sys/types.h"

struct thread;

struct mtx {
  struct lock_base mtx_object;
  volatile uintptr_t mtx_lock;  // MTX_UNOWNED, MTX_DESTROYED or owner | flag bits
  uint32_t mtx_recurse;         // acquisitions beyond the first
};

// Options of mtx_init.
#define MTX_DEF 0x00000000
#define MTX_SPIN 0x00000001
#define MTX_QUIET 0x00000002
#define MTX_RECURSE 0x00000004
#define MTX_NOWITNESS 0x00000008
#define MTX_DUPOK 0x00000010
#define MTX_NOPROFILE 0x00000020

// Owner-word values.
#define MTX_RECURSED 0x00000001
#define MTX_CONTESTED 0x00000002
#define MTX_UNOWNED 0x00000004
#define MTX_DESTROYED 0x00000006
#define MTX_FLAGMASK 0x00000007

// mtx_assert what.
#define MA_OWNED 0x01
#define MA_NOTOWNED 0x02
#define MA_RECURSED 0x04
#define MA_NOTRECURSED 0x08

struct mtx_args {
  struct mtx *ma_mtx;
  const char *ma_desc;
  int ma_opts;
};

struct mtx_pool;

__BEGIN_DECLS
void mtx_init(struct mtx *m, const char *name, const char *type, int opts) __kname(mtx_init);
void mtx_destroy(struct mtx *m) __kname(mtx_destroy);
void mtx_sysinit(void *arg);
void _mtx_lock_flags(struct mtx *m, int opts, const char *file, int line);
void _mtx_unlock_flags(struct mtx *m, int opts, const char *file, int line);
void _mtx_lock_spin_flags(struct mtx *m, int opts, const char *file, int line);
void _mtx_unlock_spin_flags(struct mtx *m, int opts, const char *file, int line);
int _mtx_trylock(struct mtx *m, int opts, const char *file, int line);
void _mtx_lock_sleep(struct mtx *m, uintptr_t tid, int opts, const char *file, int line);
void _mtx_unlock_sleep(struct mtx *m, int opts, const char *file, int line);
// The function forms under their older names.
void mtx_lock_flags(struct mtx *m, int opts, const char *file, int line);
void mtx_unlock_flags(struct mtx *m, int opts, const char *file, int line);
void mtx_lock_spin_flags(struct mtx *m, int opts, const char *file, int line);
void mtx_unlock_spin_flags(struct mtx *m, int opts, const char *file, int line);
int mtx_trylock_flags(struct mtx *m, int opts, const char *file, int line);
int mtx_owned(struct mtx *m);
// Gives up every hold of Giant, returning their count, and takes them back.
int mtx_drop_giant(void);
void mtx_pickup_giant(int count);
void mtx_assert_(struct mtx *m, int what, const char *file, int line);
void mutex_init(void);
// Set by mutex_init, the first step of machine start-up. A booted kernel
// runs it before anything can sleep, so for it sleep_cold() is `cold`. A
// kernel that boots no board (unit tests) never runs it: its sleeps block
// as after start-up although `cold` keeps its first value.
extern int mutex_init_done;
#define sleep_cold() (cold && mutex_init_done)
void db_show_mtx(struct lock_base *lock);

struct mtx_pool *mtx_pool_create(const char *name, int size, int opts);
void mtx_pool_destroy(struct mtx_pool **poolp);
struct mtx *mtx_pool_find(struct mtx_pool *pool, void *ptr);
struct mtx *mtx_pool_alloc(struct mtx_pool *pool);

extern struct mtx Giant;
extern struct mtx sched_lock;
extern struct mtx_pool *mtxpool_lockbuilder;
extern struct mtx_pool *mtxpool_sleep;
__END_DECLS

#define mtx_owner(m) (reinterpret_cast<struct thread *>((m)->mtx_lock & ~uintptr_t(MTX_FLAGMASK)))

// The inline fast paths: one compare-and-swap, the slow path out of line.
static inline void __mtx_lock_inline(struct mtx *m, int opts, const char *file, int line) {
  uintptr_t tid = reinterpret_cast<uintptr_t>(lock_curthread());
  if (!lock_cmpset(&m->mtx_lock, MTX_UNOWNED, tid)) _mtx_lock_sleep(m, tid, opts, file, line);
}
static inline void __mtx_unlock_inline(struct mtx *m, int opts, const char *file, int line) {
  uintptr_t tid = reinterpret_cast<uintptr_t>(lock_curthread());
  if (!lock_cmpset(&m->mtx_lock, tid, MTX_UNOWNED)) _mtx_unlock_sleep(m, opts, file, line);
}

__BEGIN_DECLS
void spinlock_enter(void);
void spinlock_exit(void);
__END_DECLS

// The owner part of a spin mutex, inside the spin section: the owner taking
// it again counts a recursion, anyone else becomes the owner (on one
// processor no other owner can be met with interrupts off). A release
// undoes the last take.
static inline void __mtx_spin_take(struct mtx *m, uintptr_t tid) {
  if (m->mtx_lock == tid)
    m->mtx_recurse++;
  else
    m->mtx_lock = tid;
}
static inline void __mtx_spin_give(struct mtx *m) {
  if (m->mtx_recurse != 0)
    m->mtx_recurse--;
  else
    m->mtx_lock = MTX_UNOWNED;
}

// The spin forms inline as well, since the scheduler and the sleep queues
// take them on every switch; the boot thread, before any thread is
// current, takes the call.
static inline void __mtx_lock_spin_inline(struct mtx *m, int opts, const char *file, int line) {
  struct thread *td = curthread;
  if (td == nullptr) {
    _mtx_lock_spin_flags(m, opts, file, line);
    return;
  }
  spinlock_enter();
  __mtx_spin_take(m, reinterpret_cast<uintptr_t>(td));
}
static inline void __mtx_unlock_spin_inline(struct mtx *m, int opts, const char *file, int line) {
  if (curthread == nullptr) {
    _mtx_unlock_spin_flags(m, opts, file, line);
    return;
  }
  __mtx_spin_give(m);
  spinlock_exit();
}

#define mtx_lock(m) __mtx_lock_inline((m), 0, __FILE__, __LINE__)
#define mtx_unlock(m) __mtx_unlock_inline((m), 0, __FILE__, __LINE__)
#define mtx_lock_spin(m) __mtx_lock_spin_inline((m), 0, __FILE__, __LINE__)
#define mtx_unlock_spin(m) __mtx_unlock_spin_inline((m), 0, __FILE__, __LINE__)
#define mtx_trylock(m) _mtx_trylock((m), 0, __FILE__, __LINE__)
#define mtx_assert(m, what) mtx_assert_((m), (what), __FILE__, __LINE__)
#define mtx_initialized(m) (((m)->mtx_object.lo_flags & LO_INITIALIZED) != 0)
#define mtx_recursed(m) ((m)->mtx_recurse != 0)
#define mtx_name(m) ((m)->mtx_object.lo_name)

// A static mutex made by a start-up record.
#define MTX_SYSINIT(name, mtx, desc, opts)                                          \
  static struct mtx_args name##_args = {(mtx), (desc), (opts)};                     \
  SYSINIT(name##_mtx_sysinit, SI_SUB_LOCK, SI_ORDER_MIDDLE, mtx_sysinit, &name##_args)

// Scoped hold of a sleep mutex: mtx_guard g(&m);
struct mtx_guard {
  struct mtx *m;
  explicit mtx_guard(struct mtx *mm) : m(mm) { mtx_lock(m); }
  ~mtx_guard() { mtx_unlock(m); }
  mtx_guard(const mtx_guard &) = delete;
  mtx_guard &operator=(const mtx_guard &) = delete;
};
