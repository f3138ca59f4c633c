#pragma once
// System-call tables and the ABI record of a process.

#include "sys/cdefs.h"
#include "sys/kernel.h"
#include "sys/types.h"

#include <type_traits>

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

// The function a row calls: `Fn` itself when it has the table's type, else
// an adapter that calls `Fn` through its own type, with the arguments as the
// pointer `Fn` takes (a call through another type is undefined).
namespace sysent_detail {
template <auto Fn>
int call(struct thread *td, void *args) {
  return Fn(td, any_pointer{args});
}
}  // namespace sysent_detail

template <auto Fn>
constexpr sy_call_t *sysent_call() {
  if constexpr (std::is_same_v<decltype(Fn), sy_call_t *>)
    return Fn;
  else
    return &sysent_detail::call<Fn>;
}

// The ABI record a process runs under: its system-call table, the signal
// and error translations, and what exec needs to lay out a new image.
struct image_params;
struct vnode;
struct __sigset;
struct sysentvec {
  int sv_size;                     // rows in sv_table
  const struct sysent *sv_table;
  u_int sv_mask;                   // 0: no mask
  int sv_sigsize;                  // signal translation table
  const int *sv_sigtbl;
  int sv_errsize;                  // error translation table
  const int *sv_errtbl;
  int (*sv_transtrap)(int sig, int trapno);
  int (*sv_fixup)(uint32_t *stack, struct image_params *imgp);  // pushes what the image needs below the vectors
  void (*sv_sendsig)(uint32_t catcher, int sig, const struct __sigset *mask, u_long code);
  const char *sv_sigcode;          // the signal trampolines
  const int *sv_szsigcode;         // their size in bytes
  void (*sv_prepsyscall)(struct trapframe *frame, int *args, u_int *code, uint32_t *params);
  const char *sv_name;
  int (*sv_coredump)(struct thread *td, struct vnode *vp, int64_t limit);
  int (*sv_imgact_try)(struct image_params *imgp);  // activator tried before the list
  int sv_minsigstksz;
  int sv_pagesize;
  uint32_t sv_minuser;             // user address range
  uint32_t sv_maxuser;
  uint32_t sv_usrstack;            // top of the main stack
  uint32_t sv_psstrings;           // the process-strings record
  int sv_stackprot;
  uint32_t (*sv_copyout_strings)(struct image_params *imgp);  // returns the stack pointer
  void (*sv_setregs)(struct thread *td, uint32_t entry, uint32_t stack, uint32_t ps_strings);
  void (*sv_fixlimits)(struct image_params *imgp);
};

#define SYS_syscall 0
#define SYS___syscall 198
#define SYS_MAXSYSCALL 456

__BEGIN_DECLS
extern struct sysent sysent[SYS_MAXSYSCALL];
// The ABI of ELF programs, and that of process 0 and the kernel processes.
extern struct sysentvec elf32_halvern_sysvec, null_sysvec;
int nosys(struct thread *td, void *args);
int lkmnosys(struct thread *td, void *args);
int lkmressys(struct thread *td, void *args);
#if !defined(HALVERN_HOST_CXX)
int getpid(struct thread *td, void *args) __kname(getpid);
#endif
__END_DECLS
