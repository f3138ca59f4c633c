#pragma once
// Machine and user contexts, as they lie on the user stack and pass through
// the context calls (i386 layout on every target).

#include "sys/signal.h"
#include "sys/types.h"

struct mcontext {
  int32_t mc_onstack;  // 1: taken on the alternate stack
  int32_t mc_gs;
  // The trap-frame words, in trap-frame order.
  int32_t mc_fs, mc_es, mc_ds, mc_edi, mc_esi, mc_ebp, mc_isp, mc_ebx, mc_edx, mc_ecx, mc_eax;
  int32_t mc_trapno, mc_err, mc_eip, mc_cs, mc_eflags, mc_esp, mc_ss;
  int32_t mc_len;  // 640
  int32_t mc_fpformat;
  int32_t mc_ownedfp;
  int32_t mc_spare1;
  int32_t mc_fpstate[128] __aligned(16);
  int32_t mc_spare2[8];
} __aligned(16);
static_assert(sizeof(struct mcontext) == 640);
static_assert(__builtin_offsetof(struct mcontext, mc_fs) == 8 && __builtin_offsetof(struct mcontext, mc_len) == 80 &&
              __builtin_offsetof(struct mcontext, mc_fpstate) == 96);

#define _MC_FPFMT_NODEV 0x10000
#define _MC_FPFMT_387 0x10001
#define _MC_FPFMT_XMM 0x10002
#define _MC_FPOWNED_NONE 0x20000
#define _MC_FPOWNED_FPU 0x20001
#define _MC_FPOWNED_PCB 0x20002
#define GET_MC_CLEAR_RET 1

struct __ucontext {
  struct __sigset uc_sigmask;
  struct mcontext uc_mcontext;
  uint32_t uc_link;  // user address
  struct __sigaltstack uc_stack;
  int32_t uc_flags;
  int32_t __spare__[4];
};
static_assert(sizeof(struct __ucontext) == 704);
static_assert(__builtin_offsetof(struct __ucontext, uc_mcontext) == 16 &&
              __builtin_offsetof(struct __ucontext, uc_link) == 656);

// The 4.x-compatible context.
struct mcontext4 {
  int32_t mc_onstack, mc_gs;
  int32_t mc_fs, mc_es, mc_ds, mc_edi, mc_esi, mc_ebp, mc_isp, mc_ebx, mc_edx, mc_ecx, mc_eax;
  int32_t mc_trapno, mc_err, mc_eip, mc_cs, mc_eflags, mc_esp, mc_ss;
  int32_t mc_fpregs[28];
  int32_t __spare__[17];
};
static_assert(sizeof(struct mcontext4) == 260);

struct ucontext4 {
  struct __sigset uc_sigmask;
  struct mcontext4 uc_mcontext;
  uint32_t uc_link;
  struct __sigaltstack uc_stack;
  int32_t __spare__[8];
};
static_assert(sizeof(struct ucontext4) == 324);

// The old context.
struct osigcontext {
  int32_t sc_onstack;
  int32_t sc_mask;  // one word of signals
  int32_t sc_esp, sc_ebp, sc_isp, sc_eip, sc_ps;
  int32_t sc_es, sc_ds, sc_cs, sc_ss;
  int32_t sc_edi, sc_esi, sc_ebx, sc_edx, sc_ecx, sc_eax;
  int32_t sc_gs, sc_fs, sc_trapno, sc_err;
};
static_assert(sizeof(struct osigcontext) == 84);
