#pragma once
// The header every kernel lock starts with, and the table of lock classes.

#include "sys/cdefs.h"
#include "sys/pcpu.h"
#include "sys/types.h"

struct lock_base;

struct lock_class {
  const char *lc_name;
  uint32_t lc_flags;                      // LC_*: describe the class, tested by nothing
  void (*lc_ddb_show)(struct lock_base *);  // prints the kind-specific state
};

#define LC_SLEEPLOCK 0x1
#define LC_SPINLOCK 0x2
#define LC_SLEEPABLE 0x4
#define LC_RECURSABLE 0x8
#define LC_UPGRADABLE 0x10

struct lock_base {
  const char *lo_name;  // the lock's own name
  const char *lo_type;  // general type name (the name when none is given)
  uint32_t lo_flags;    // LO_*
  void *lo_list_next, *lo_list_prev;  // lock-order checker link (unused)
  void *lo_witness;                   // lock-order checker record (unused)
};
#define lock_object lock_base

#define LO_CLASSFLAGS 0x0000ffff
#define LO_INITIALIZED 0x00010000
#define LO_WITNESS 0x00020000
#define LO_QUIET 0x00040000
#define LO_RECURSABLE 0x00080000
#define LO_SLEEPABLE 0x00100000
#define LO_UPGRADABLE 0x00200000
#define LO_DUPOK 0x00400000
#define LO_CLASSMASK 0x0f000000
#define LO_CLASSSHIFT 24
#define LO_NOPROFILE 0x10000000

#define LOCK_CLASS_MAX 16
#define LOCK_CLASS(lo) (lock_classes[((lo)->lo_flags & LO_CLASSMASK) >> LO_CLASSSHIFT])

__BEGIN_DECLS
extern struct lock_class lock_class_mtx_spin;
extern struct lock_class lock_class_mtx_sleep;
extern struct lock_class lock_class_sx;
extern struct lock_class lock_class_rw;
extern struct lock_class *lock_classes[LOCK_CLASS_MAX];

void lock_init(struct lock_base *lock, struct lock_class *cls, const char *name, const char *type, int flags);
void lock_destroy(struct lock_base *lock);
// Debugger command "show lock": the lock at an address.
void db_show_lock(intptr_t addr, bool have_addr, intptr_t count, const char *modif);
__END_DECLS

// Compare-and-swap of a lock word: 1 when *p held `expected` and now holds
// `newval`. The kernel runs on one processor, so this is one compare-exchange
// without a bus lock: no interrupt can split it, and the memory clobber keeps
// the compiler from moving the holder's accesses across it. A bus-locked
// exchange would cost every uncontested lock and unlock a full barrier.
static inline int lock_cmpset(volatile uintptr_t *p, uintptr_t expected, uintptr_t newval) {
  int equal;
  __asm__ __volatile__("cmpxchg %3,%1" : "=@ccz"(equal), "+m"(*p), "+a"(expected) : "r"(newval) : "memory");
  return equal;
}

__BEGIN_DECLS
extern struct thread thread0;
__END_DECLS

// The running thread as a lock owner: the boot thread while no thread is
// current. Inline, since every uncontested lock and unlock asks for it.
static inline struct thread *lock_curthread(void) {
  struct thread *td = curthread;
  return td != nullptr ? td : &thread0;
}
