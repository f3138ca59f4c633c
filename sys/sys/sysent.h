#pragma once
// System-call tables and the ABI record of a process.

#include "sys/cdefs.h"
#include "sys/types.h"

struct thread;
struct trapframe;

typedef int sy_call_t(struct thread *td, void *args);

// One row of a system-call table (12 bytes on i386).
struct sysent {
  uint32_t sy_narg;     // argument words; SYF_MPSAFE: runs without Giant
  sy_call_t *sy_call;
  uint32_t sy_auevent;  // not read by the dispatcher
};
#if !defined(__x86_64__)
static_assert(sizeof(struct sysent) == 12);
#endif

#define SYF_ARGMASK 0xffff
#define SYF_MPSAFE 0x10000

static inline sy_call_t *sysent_handler(const struct sysent *se) { return se->sy_call; }

// The ABI record: the fields the trap and system-call paths and the signal
// code read.
struct sysentvec {
  int sv_size;                     // rows in sv_table
  const struct sysent *sv_table;
  u_int sv_mask;                   // 0: no mask
  int sv_sigsize;                  // signal translation table
  const int *sv_sigtbl;
  int sv_errsize;                  // error translation table
  const int *sv_errtbl;
  int (*sv_transtrap)(int sig, int trapno);
  void (*sv_prepsyscall)(struct trapframe *frame, int *args, u_int *code, uint32_t *params);
  const int *sv_szsigcode;         // bytes of the signal trampolines
  const char *sv_name;
};

#define SYS_syscall 0
#define SYS___syscall 198
#define SYS_MAXSYSCALL 456

__BEGIN_DECLS
extern struct sysent sysent[SYS_MAXSYSCALL];
int nosys(struct thread *td, void *args);
int lkmnosys(struct thread *td, void *args);
int lkmressys(struct thread *td, void *args);
#if !defined(HALVERN_HOST_CXX)
int getpid(struct thread *td, void *args) __kname(getpid);
#endif
__END_DECLS
