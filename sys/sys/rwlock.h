#pragma once
// Reader/writer locks: the shared/exclusive lock word, with waiters
// blocking on turnstiles and lending their priority to a writer.

#include "sys/cdefs.h"
#include "sys/lock.h"
#include "sys/sx.h"
#include "sys/types.h"

struct rwlock {
  struct lock_base lock_object;
  volatile uintptr_t rw_lock;  // the sx lock-word bits
  uint32_t rw_recurse;
};

// rw_init_flags options.
#define RW_DUPOK 0x01
#define RW_NOPROFILE 0x02
#define RW_NOWITNESS 0x04
#define RW_QUIET 0x08
#define RW_RECURSE 0x10
#define RW_SLEEPABLE 0x20

struct rw_args {
  struct rwlock *ra_rw;
  const char *ra_desc;
};

__BEGIN_DECLS
void rw_init_flags(struct rwlock *rw, const char *name, int opts);
void rw_sysinit(void *arg);
void rw_destroy(struct rwlock *rw);
int rw_wowned(struct rwlock *rw);
void _rw_wlock(struct rwlock *rw, const char *file, int line);
void _rw_wunlock(struct rwlock *rw, const char *file, int line);
void _rw_rlock(struct rwlock *rw, const char *file, int line);
void _rw_runlock(struct rwlock *rw, const char *file, int line);
int _rw_try_upgrade(struct rwlock *rw, const char *file, int line);
void _rw_downgrade(struct rwlock *rw, const char *file, int line);
void _rw_wlock_hard(struct rwlock *rw, uintptr_t tid, const char *file, int line);
void _rw_wunlock_hard(struct rwlock *rw, uintptr_t tid, const char *file, int line);
void db_show_rwlock(struct lock_base *lock);
__END_DECLS

#define rw_init(rw, name) rw_init_flags((rw), (name), 0)
#define rw_wlock(rw) _rw_wlock((rw), __FILE__, __LINE__)
#define rw_wunlock(rw) _rw_wunlock((rw), __FILE__, __LINE__)
#define rw_rlock(rw) _rw_rlock((rw), __FILE__, __LINE__)
#define rw_runlock(rw) _rw_runlock((rw), __FILE__, __LINE__)
#define rw_try_upgrade(rw) _rw_try_upgrade((rw), __FILE__, __LINE__)
#define rw_downgrade(rw) _rw_downgrade((rw), __FILE__, __LINE__)
