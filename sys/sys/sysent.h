#pragma once
// The system-call table: one row per system-call number.
// interim: only the rows' layout, the free and reserved rows for modules and
// `nosys` exist; the table of handlers comes with the system-call code.

#include "sys/cdefs.h"
#include "sys/types.h"

struct thread;
typedef int sy_call_t(struct thread *td, void *args);

struct sysent {
  uint32_t sy_narg;  // argument words, SYF_MPSAFE
  sy_call_t *sy_call;
  uint32_t sy_auevent;  // not read by the dispatcher
};

#define SYF_MPSAFE 0x10000
#define SYS_MAXSYSCALL 456

__BEGIN_DECLS
extern struct sysent sysent[SYS_MAXSYSCALL];
int nosys(struct thread *td, void *args);
int lkmnosys(struct thread *td, void *args);
int lkmressys(struct thread *td, void *args);
__END_DECLS
