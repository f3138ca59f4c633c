// Mutexes: sleep mutexes whose contested holders block on a turnstile and
// lend their priority to the owner, spin mutexes that turn interrupts off,
// pools of shared mutexes and the boot-time mutexes.

#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/systm.h"
#include "sys/turnstile.h"

#include "ddb/ddb.h"
#include "machine/cpufunc.h"

MALLOC_DEFINE(M_MTXPOOL, "mtx_pool", "mutex pool");

struct mtx Giant;
struct mtx sched_lock;
extern struct mtx devmtx;  // the character-device lock (kern_conf.cc)

struct mtx_pool {
  uint32_t mtx_pool_size;
  uint32_t mtx_pool_mask;
  uint32_t mtx_pool_shift;
  uint32_t mtx_pool_next;
  struct mtx mtx_pool_ary[1];
};

namespace {
constexpr int kPoolSize = 128;
struct {
  struct mtx_pool header;
  struct mtx rest[kPoolSize - 1];
} lockbuilder_storage;

uintptr_t tid_of(struct thread *td) { return reinterpret_cast<uintptr_t>(td); }

inline void cpu_pause() { __asm__ __volatile__("pause"); }

// A spin section for the boot thread while no thread is current, the same
// steps spinlock_enter takes on the current thread.
void spin_enter() {
  if (curthread != nullptr) {
    spinlock_enter();
    return;
  }
  struct thread *td = &thread0;
  if (td->td_md.md_spinlock_count == 0) {
    td->td_md.md_saved_flags = read_eflags();
    disable_intr();
  }
  td->td_md.md_spinlock_count++;
  critical_enter();
}

void spin_exit() {
  if (curthread != nullptr) {
    spinlock_exit();
    return;
  }
  struct thread *td = &thread0;
  critical_exit();
  if (--td->td_md.md_spinlock_count == 0) write_eflags(td->td_md.md_saved_flags);
}
}  // namespace

extern "C" void mtx_init(struct mtx *m, const char *name, const char *type, int opts) {
  bzero(m, sizeof(*m));
  m->mtx_lock = MTX_UNOWNED;
  m->mtx_recurse = 0;
  struct lock_class *cls = (opts & MTX_SPIN) ? &lock_class_mtx_spin : &lock_class_mtx_sleep;
  int flags = 0;
  if (opts & MTX_QUIET) flags |= LO_QUIET;
  if (opts & MTX_RECURSE) flags |= LO_RECURSABLE;
  if ((opts & MTX_NOWITNESS) == 0) flags |= LO_WITNESS;
  if (opts & MTX_DUPOK) flags |= LO_DUPOK;
  if (opts & MTX_NOPROFILE) flags |= LO_NOPROFILE;
  lock_init(&m->mtx_object, cls, name, type, flags);
}

extern "C" void mtx_sysinit(void *arg) {
  auto *args = static_cast<struct mtx_args *>(arg);
  mtx_init(args->ma_mtx, args->ma_desc, nullptr, args->ma_opts);
}

extern "C" void mtx_destroy(struct mtx *m) {
  if (mtx_owner(m) == lock_curthread() && LOCK_CLASS(&m->mtx_object) == &lock_class_mtx_spin) spin_exit();
  m->mtx_lock = MTX_DESTROYED;
  lock_destroy(&m->mtx_object);
}

extern "C" void _mtx_lock_flags(struct mtx *m, int opts, const char *file, int line) {
  uintptr_t tid = tid_of(lock_curthread());
  if (!lock_cmpset(&m->mtx_lock, MTX_UNOWNED, tid)) _mtx_lock_sleep(m, tid, opts, file, line);
}

extern "C" void _mtx_unlock_flags(struct mtx *m, int opts, const char *file, int line) {
  uintptr_t tid = tid_of(lock_curthread());
  if (!lock_cmpset(&m->mtx_lock, tid, MTX_UNOWNED)) _mtx_unlock_sleep(m, opts, file, line);
}

extern "C" void _mtx_lock_spin_flags(struct mtx *m, int, const char *, int) {
  spin_enter();
  __mtx_spin_take(m, tid_of(lock_curthread()));
}

extern "C" void _mtx_unlock_spin_flags(struct mtx *m, int, const char *, int) {
  __mtx_spin_give(m);
  spin_exit();
}

extern "C" int _mtx_trylock(struct mtx *m, int, const char *, int) {
  struct thread *td = lock_curthread();
  if (mtx_owner(m) == td && (m->mtx_object.lo_flags & LO_RECURSABLE)) {
    m->mtx_recurse++;
    m->mtx_lock = m->mtx_lock | MTX_RECURSED;
    return 1;
  }
  return lock_cmpset(&m->mtx_lock, MTX_UNOWNED, tid_of(td));
}

extern "C" void _mtx_lock_sleep(struct mtx *m, uintptr_t tid, int, const char *, int) {
  if ((m->mtx_lock & ~uintptr_t(MTX_FLAGMASK)) == tid_of(lock_curthread())) {
    m->mtx_recurse++;
    m->mtx_lock = m->mtx_lock | MTX_RECURSED;
    return;
  }
  while (!lock_cmpset(&m->mtx_lock, MTX_UNOWNED, tid)) {
    turnstile_lock(&m->mtx_object);
    uintptr_t v = m->mtx_lock;
    if (v == MTX_UNOWNED) {
      turnstile_release(&m->mtx_object);
      cpu_pause();
      continue;
    }
    if ((v & MTX_CONTESTED) == 0 && !lock_cmpset(&m->mtx_lock, v, v | MTX_CONTESTED)) {
      turnstile_release(&m->mtx_object);
      cpu_pause();
      continue;
    }
    struct thread *owner = v == MTX_UNOWNED ? nullptr : reinterpret_cast<struct thread *>(v & ~uintptr_t(MTX_FLAGMASK));
    turnstile_wait_queue(&m->mtx_object, owner, TS_EXCLUSIVE_QUEUE);
  }
}

extern "C" void _mtx_unlock_sleep(struct mtx *m, int, const char *, int) {
  if (m->mtx_recurse != 0) {
    if (--m->mtx_recurse == 0) m->mtx_lock = m->mtx_lock & ~uintptr_t(MTX_RECURSED);
    return;
  }
  turnstile_lock(&m->mtx_object);
  struct turnstile *ts = turnstile_lookup(&m->mtx_object);
  struct thread *waiter = nullptr;
  if (ts != nullptr) {
    waiter = turnstile_head_queue(ts, TS_EXCLUSIVE_QUEUE);
    turnstile_broadcast_queue(ts, TS_EXCLUSIVE_QUEUE);
  }
  m->mtx_lock = MTX_UNOWNED;
  if (ts == nullptr) {
    turnstile_release(&m->mtx_object);
    return;
  }
  turnstile_unpend_queue(ts, TS_EXCLUSIVE_LOCK);
  // No general preemption: yield at once to a better waiter.
  struct thread *td = lock_curthread();
  if (td->td_critnest == 0 && waiter != nullptr && waiter->td_priority < td->td_priority) {
    mtx_lock_spin(&sched_lock);
    if (waiter->td_state != TDS_RUNNING) mi_switch(SW_INVOL, nullptr);
    mtx_unlock_spin(&sched_lock);
  }
}

// The function forms under their older names.
extern "C" void mtx_lock_flags(struct mtx *m, int opts, const char *file, int line) {
  _mtx_lock_flags(m, opts, file, line);
}
extern "C" void mtx_unlock_flags(struct mtx *m, int opts, const char *file, int line) {
  _mtx_unlock_flags(m, opts, file, line);
}
extern "C" void mtx_lock_spin_flags(struct mtx *m, int opts, const char *file, int line) {
  _mtx_lock_spin_flags(m, opts, file, line);
}
extern "C" void mtx_unlock_spin_flags(struct mtx *m, int opts, const char *file, int line) {
  _mtx_unlock_spin_flags(m, opts, file, line);
}
extern "C" int mtx_trylock_flags(struct mtx *m, int opts, const char *file, int line) {
  return _mtx_trylock(m, opts, file, line);
}

extern "C" int mtx_owned(struct mtx *m) { return mtx_owner(m) == lock_curthread(); }

extern "C" void mtx_assert_(struct mtx *m, int what, const char *file, int line) {
  if ((what & MA_OWNED) && !mtx_owned(m)) panic("mutex %s not owned at %s:%d", mtx_name(m), file, line);
  if ((what & MA_NOTOWNED) && mtx_owned(m)) panic("mutex %s owned at %s:%d", mtx_name(m), file, line);
}

// Pools.
namespace {
void pool_init(struct mtx_pool *pool, const char *name, int size, int opts) {
  pool->mtx_pool_size = static_cast<uint32_t>(size);
  pool->mtx_pool_mask = static_cast<uint32_t>(size - 1);
  pool->mtx_pool_shift = 32 - static_cast<uint32_t>(__builtin_ctz(static_cast<unsigned>(size)));
  pool->mtx_pool_next = 0;
  for (int i = 0; i < size; i++) mtx_init(&pool->mtx_pool_ary[i], name, nullptr, opts);
}

size_t pool_bytes(int size) { return sizeof(struct mtx_pool) + (size - 1) * sizeof(struct mtx); }
}  // namespace

struct mtx_pool *mtxpool_lockbuilder;
struct mtx_pool *mtxpool_sleep;

extern "C" struct mtx_pool *mtx_pool_create(const char *name, int size, int opts) {
  if (size <= 0 || (size & (size - 1)) != 0) {
    printf("WARNING: %s pool size is not a power of 2.\n", name);
    size = kPoolSize;
  }
  auto *pool = static_cast<struct mtx_pool *>(malloc(pool_bytes(size), M_MTXPOOL, M_WAITOK | M_ZERO));
  pool_init(pool, name, size, opts);
  return pool;
}

extern "C" void mtx_pool_destroy(struct mtx_pool **poolp) {
  struct mtx_pool *pool = *poolp;
  for (int i = static_cast<int>(pool->mtx_pool_size) - 1; i >= 0; i--) mtx_destroy(&pool->mtx_pool_ary[i]);
  free(pool, M_MTXPOOL);
  *poolp = nullptr;
}

extern "C" struct mtx *mtx_pool_find(struct mtx_pool *pool, void *ptr) {
  uint32_t p = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ptr) * 0x9E3779B9u);
  return &pool->mtx_pool_ary[(p >> pool->mtx_pool_shift) & pool->mtx_pool_mask];
}

extern "C" struct mtx *mtx_pool_alloc(struct mtx_pool *pool) {
  struct mtx *m = &pool->mtx_pool_ary[pool->mtx_pool_next];
  pool->mtx_pool_next = (pool->mtx_pool_next + 1) & pool->mtx_pool_mask;
  return m;
}

namespace {
void mtx_pool_setup_static(void *) {
  pool_init(&lockbuilder_storage.header, "lockbuilder mtxpool", kPoolSize, MTX_NOWITNESS | MTX_QUIET);
  mtxpool_lockbuilder = &lockbuilder_storage.header;
}
void mtx_pool_setup_dynamic(void *) { mtxpool_sleep = mtx_pool_create("sleep mtxpool", kPoolSize, MTX_DEF); }
}  // namespace
SYSINIT(mtxpooli1, SI_SUB_MTX_POOL_STATIC, SI_ORDER_FIRST, mtx_pool_setup_static, nullptr);
SYSINIT(mtxpooli2, SI_SUB_MTX_POOL_DYNAMIC, SI_ORDER_FIRST, mtx_pool_setup_dynamic, nullptr);

int mutex_init_done;

extern "C" void mutex_init(void) {
  mutex_init_done = 1;
  thread0.td_contested = nullptr;
  init_turnstiles();
  mtx_init(&Giant, "Giant", nullptr, MTX_DEF | MTX_RECURSE);
  mtx_init(&sched_lock, "sched lock", nullptr, MTX_SPIN | MTX_RECURSE);
  mtx_init(&proc0.p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
  mtx_init(&devmtx, "cdev", nullptr, MTX_DEF);
  mtx_lock(&Giant);
}

extern "C" void db_show_mtx(struct lock_base *lock) {
  auto *m = reinterpret_cast<struct mtx *>(lock);
  db_printf(" flags: {");
  db_printf(LOCK_CLASS(lock) == &lock_class_mtx_spin ? "SPIN" : "DEF");
  if (lock->lo_flags & LO_RECURSABLE) db_printf(", RECURSE");
  if (lock->lo_flags & LO_DUPOK) db_printf(", DUPOK");
  db_printf("}\n");
  db_printf(" state: {");
  if (m->mtx_lock == MTX_UNOWNED) {
    db_printf("UNOWNED");
  } else {
    db_printf("OWNED");
    if (m->mtx_lock & MTX_CONTESTED) db_printf(", CONTESTED");
    if (m->mtx_lock & MTX_RECURSED) db_printf(", RECURSED");
  }
  db_printf("}\n");
  if (m->mtx_lock != MTX_UNOWNED) {
    struct thread *td = mtx_owner(m);
    db_printf(" owner: %p (tid %d, pid %d, \"%s\")\n", static_cast<void *>(td), td->td_tid,
              td->td_proc != nullptr ? td->td_proc->p_pid : 0, td->td_proc != nullptr ? td->td_proc->p_comm : "");
    if (m->mtx_recurse != 0) db_printf(" recursed: %d\n", m->mtx_recurse);
  }
}

extern "C" int mtx_drop_giant(void) {
  int n = 0;
  if (!mtx_initialized(&Giant)) return 0;
  while (mtx_owned(&Giant)) {
    mtx_unlock(&Giant);
    n++;
  }
  return n;
}

extern "C" void mtx_pickup_giant(int count) {
  while (count-- > 0) mtx_lock(&Giant);
}
