#pragma once
// Mutexes: sleep and spin mutexes with the common lock header.

#include "sys/cdefs.h"
#include "sys/types.h"

struct lock_object {
  const char *lo_name;  // the lock's own name
  const char *lo_type;  // general type name (the name when none is given)
  uint32_t lo_flags;
  void *lo_list_next, *lo_list_prev;  // lock-order checker link (unused)
  void *lo_witness;                   // lock-order checker record (unused)
};

struct mtx {
  struct lock_object mtx_object;
  uintptr_t mtx_lock;     // MTX_UNOWNED, MTX_DESTROYED or owner | flag bits
  uint32_t mtx_recurse;   // acquisitions beyond the first
  uint32_t mtx_saveintr;  // spin mutex: interrupt flag at acquisition
};

// Options of mtx_init.
#define MTX_DEF 0x00000000
#define MTX_SPIN 0x00000001
#define MTX_QUIET 0x00000002
#define MTX_RECURSE 0x00000004
#define MTX_NOWITNESS 0x00000008
#define MTX_DUPOK 0x00000010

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

__BEGIN_DECLS
void mtx_init(struct mtx *m, const char *name, const char *type, int opts) __kname(mtx_init);
void mtx_destroy(struct mtx *m) __kname(mtx_destroy);
void mtx_lock_flags(struct mtx *m, int opts, const char *file, int line);
void mtx_unlock_flags(struct mtx *m, int opts, const char *file, int line);
void mtx_lock_spin_flags(struct mtx *m, int opts, const char *file, int line);
void mtx_unlock_spin_flags(struct mtx *m, int opts, const char *file, int line);
int mtx_trylock_flags(struct mtx *m, int opts, const char *file, int line);
int mtx_owned(struct mtx *m);
void mtx_assert_(struct mtx *m, int what, const char *file, int line);

extern struct mtx Giant;
extern struct mtx sched_lock;
__END_DECLS

#define mtx_lock(m) mtx_lock_flags((m), 0, __FILE__, __LINE__)
#define mtx_unlock(m) mtx_unlock_flags((m), 0, __FILE__, __LINE__)
#define mtx_lock_spin(m) mtx_lock_spin_flags((m), 0, __FILE__, __LINE__)
#define mtx_unlock_spin(m) mtx_unlock_spin_flags((m), 0, __FILE__, __LINE__)
#define mtx_trylock(m) mtx_trylock_flags((m), 0, __FILE__, __LINE__)
#define mtx_assert(m, what) mtx_assert_((m), (what), __FILE__, __LINE__)
#define mtx_initialized(m) (((m)->mtx_object.lo_flags & 0x10000) != 0)

// Scoped hold of a sleep mutex: mtx_guard g(&m);
struct mtx_guard {
  struct mtx *m;
  explicit mtx_guard(struct mtx *mm) : m(mm) { mtx_lock(m); }
  ~mtx_guard() { mtx_unlock(m); }
  mtx_guard(const mtx_guard &) = delete;
  mtx_guard &operator=(const mtx_guard &) = delete;
};
