// Mutexes.
// interim: one boot context and no other threads yet, so a contested mutex
// is a deadlock and panics; turnstiles, priority lending and the lock
// classes come with the locking code.

#include "sys/mutex.h"
#include "sys/systm.h"

#include "machine/cpufunc.h"

struct mtx Giant;
struct mtx sched_lock;

namespace {
constexpr uint32_t kLoInitialized = 0x10000;
constexpr uint32_t kLoRecursable = 0x80000;
constexpr uint32_t kLoSpin = 0x0 << 24, kLoSleep = 0x1 << 24;
// The owner recorded until threads exist.
alignas(8) char boot_context;
uintptr_t self() { return reinterpret_cast<uintptr_t>(&boot_context); }
uintptr_t owner(const struct mtx *m) { return m->mtx_lock & ~uintptr_t(MTX_FLAGMASK); }
}  // namespace

extern "C" void mtx_init(struct mtx *m, const char *name, const char *type, int opts) {
  bzero(m, sizeof(*m));
  m->mtx_object.lo_name = name;
  m->mtx_object.lo_type = type != nullptr ? type : name;
  m->mtx_object.lo_flags = kLoInitialized | ((opts & MTX_SPIN) ? kLoSpin : kLoSleep) |
                           ((opts & MTX_RECURSE) ? kLoRecursable : 0);
  m->mtx_lock = MTX_UNOWNED;
}

extern "C" void mtx_destroy(struct mtx *m) {
  KASSERT(m->mtx_lock == MTX_UNOWNED, ("mtx_destroy: %s held", m->mtx_object.lo_name));
  m->mtx_lock = MTX_DESTROYED;
  m->mtx_object.lo_flags &= ~kLoInitialized;
}

static void take(struct mtx *m) {
  if (m->mtx_lock == MTX_UNOWNED) {
    m->mtx_lock = self();
    return;
  }
  if (owner(m) == self()) {
    KASSERT(m->mtx_object.lo_flags & kLoRecursable,
            ("mtx_lock: recursed on non-recursive mutex %s", m->mtx_object.lo_name));
    m->mtx_recurse++;
    m->mtx_lock |= MTX_RECURSED;
    return;
  }
  panic("mtx_lock: %s held by another context", m->mtx_object.lo_name);
}

static void give(struct mtx *m) {
  KASSERT(owner(m) == self(), ("mtx_unlock: %s not owned", m->mtx_object.lo_name));
  if (m->mtx_recurse != 0) {
    if (--m->mtx_recurse == 0) m->mtx_lock &= ~uintptr_t(MTX_RECURSED);
    return;
  }
  m->mtx_lock = MTX_UNOWNED;
}

extern "C" void mtx_lock_flags(struct mtx *m, int, const char *, int) { take(m); }
extern "C" void mtx_unlock_flags(struct mtx *m, int, const char *, int) { give(m); }

extern "C" void mtx_lock_spin_flags(struct mtx *m, int, const char *, int) {
  uint32_t ef = read_eflags();
  disable_intr();
  bool first = m->mtx_lock == MTX_UNOWNED;
  take(m);
  if (first) m->mtx_saveintr = ef;
}

extern "C" void mtx_unlock_spin_flags(struct mtx *m, int, const char *, int) {
  bool last = m->mtx_recurse == 0;
  uint32_t ef = m->mtx_saveintr;
  give(m);
  if (last) write_eflags(ef);
}

extern "C" int mtx_trylock_flags(struct mtx *m, int, const char *, int) {
  if (m->mtx_lock != MTX_UNOWNED) return 0;
  m->mtx_lock = self();
  return 1;
}

extern "C" int mtx_owned(struct mtx *m) { return owner(m) == self(); }

extern "C" void mtx_assert_(struct mtx *m, int what, const char *file, int line) {
  if ((what & MA_OWNED) && !mtx_owned(m))
    panic("mutex %s not owned at %s:%d", m->mtx_object.lo_name, file, line);
  if ((what & MA_NOTOWNED) && mtx_owned(m))
    panic("mutex %s owned at %s:%d", m->mtx_object.lo_name, file, line);
}
