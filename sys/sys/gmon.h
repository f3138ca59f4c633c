#pragma once
// Kernel profiling: the call-graph and histogram state that user space
// reads and controls through kern.prof, and process profiling (profil).

#include "sys/cdefs.h"
#include "sys/sysctl.h"
#include "sys/types.h"

#define GMON_PROF_ON 0
#define GMON_PROF_BUSY 1
#define GMON_PROF_ERROR 2
#define GMON_PROF_OFF 3
#define GMON_PROF_OFF_NOBUFS 5

#define HASHFRACTION 8
#define ARCDENSITY 2
#define MINARCS 50
#define MAXARCS 65534
#define HISTCOUNTER_BITS 16
#define ARC_RECORD_SIZE 12  // one arc of the i386 layout

// kern.prof components.
#define GPROF_STATE 0
#define GPROF_COUNT 1
#define GPROF_FROMS 2
#define GPROF_TOS 3
#define GPROF_GMONPARAM 4

// The exported record: 24 words, addresses as the i386 kernel sees them.
struct gmonparam {
  int32_t state;
  uint32_t kcount;
  uint32_t kcountsize;
  uint32_t froms;
  uint32_t fromssize;
  uint32_t tos;
  uint32_t tossize;
  int32_t tolimit;
  uint32_t lowpc;
  uint32_t highpc;
  uint32_t textsize;
  uint32_t hashfraction;
  int32_t profrate;
  uint32_t overhead[10];  // overhead-measurement fields, left zero
  int32_t histcounter_type;
};
static_assert(sizeof(struct gmonparam) == 24 * 4);

// Buffer sizes for a text of the given size.
struct gmon_sizes {
  uint32_t kcountsize, fromssize, tossize;
  int32_t tolimit;
};

struct profil_args {
  uint32_t samples;  // user address
  uint32_t size;
  uint32_t offset;
  uint32_t scale;
};

struct thread;

__BEGIN_DECLS
extern struct gmonparam _gmonparam;
extern int profile_on_boot;

struct gmon_sizes gmon_size(uint32_t textsize);
int kminit(void);
void kmfree(void);
void kmupetext(uintptr_t uetext);
// Handler of kern.prof: arg1 is the rest of the name, arg2 its length.
int sysctl_kern_prof(SYSCTL_HANDLER_ARGS);

#if !defined(HALVERN_HOST_CXX)
// The profil system call (the host C library declares its own form).
int profil(struct thread *td, struct profil_args *uap) __kname(profil);
#endif
void addupc_intr(struct thread *td, uintptr_t pc, u_int ticks);
// One profiling tick at a kernel program counter: its histogram counter
// grows while kernel profiling is on and the address is in the text.
void kmcount(uint32_t pc);
void addupc_task(struct thread *td, uintptr_t pc, u_int ticks);
__END_DECLS
