// The lock classes and the common lock header.

#include "sys/lock.h"
#include "sys/systm.h"

#include "ddb/ddb.h"

__BEGIN_DECLS
void db_show_mtx(struct lock_base *lock);
void db_show_sx(struct lock_base *lock);
void db_show_rwlock(struct lock_base *lock);
__END_DECLS

struct lock_class lock_class_mtx_spin = {"spin mutex", LC_SPINLOCK | LC_RECURSABLE, db_show_mtx};
struct lock_class lock_class_mtx_sleep = {"sleep mutex", LC_SLEEPLOCK | LC_RECURSABLE, db_show_mtx};
struct lock_class lock_class_sx = {"sx", LC_SLEEPLOCK | LC_SLEEPABLE | LC_RECURSABLE | LC_UPGRADABLE, db_show_sx};
struct lock_class lock_class_rw = {"rw", LC_SLEEPLOCK | LC_RECURSABLE | LC_UPGRADABLE, db_show_rwlock};

struct lock_class *lock_classes[LOCK_CLASS_MAX] = {&lock_class_mtx_spin, &lock_class_mtx_sleep, &lock_class_sx,
                                                   &lock_class_rw};

extern "C" void lock_init(struct lock_base *lock, struct lock_class *cls, const char *name, const char *type,
                          int flags) {
  for (uint32_t i = 0; i < LOCK_CLASS_MAX - 1; i++) {
    if (lock_classes[i] == cls) {
      lock->lo_flags = i << LO_CLASSSHIFT;
      break;
    }
  }
  lock->lo_name = name;
  lock->lo_type = type != nullptr ? type : name;
  lock->lo_flags |= static_cast<uint32_t>(flags) | LO_INITIALIZED;
}

extern "C" void lock_destroy(struct lock_base *lock) { lock->lo_flags &= ~uint32_t(LO_INITIALIZED); }

extern "C" void db_show_lock(intptr_t addr, bool have_addr, intptr_t, const char *) {
  if (!have_addr) return;
  auto *lock = reinterpret_cast<struct lock_base *>(addr);
  struct lock_class *cls = LOCK_CLASS(lock);
  if (cls != &lock_class_mtx_spin && cls != &lock_class_mtx_sleep && cls != &lock_class_sx && cls != &lock_class_rw) {
    db_printf("Unknown lock class\n");
    return;
  }
  db_printf(" class: %s\n", cls->lc_name);
  db_printf(" name: %s\n", lock->lo_name);
  if (lock->lo_type != nullptr && lock->lo_type != lock->lo_name && strcmp(lock->lo_type, lock->lo_name) != 0)
    db_printf(" type: %s\n", lock->lo_type);
  cls->lc_ddb_show(lock);
}

DB_SHOW_COMMAND_RECORD(lock, db_show_lock);
