#pragma once
// The frame an exception, interrupt or system call leaves on the kernel
// stack, in the order the entry stubs push it: the segment registers, the
// general registers as pushal leaves them, the trap number and error code,
// then what the processor pushed. The last two words exist only for entries
// from user mode.

#include "sys/types.h"

struct trapframe {
  int32_t tf_fs;
  int32_t tf_es;
  int32_t tf_ds;
  int32_t tf_edi;
  int32_t tf_esi;
  int32_t tf_ebp;
  int32_t tf_isp;
  int32_t tf_ebx;
  int32_t tf_edx;
  int32_t tf_ecx;
  int32_t tf_eax;
  int32_t tf_trapno;
  int32_t tf_err;
  int32_t tf_eip;
  int32_t tf_cs;
  int32_t tf_eflags;
  int32_t tf_esp;  // user mode only
  int32_t tf_ss;
};
static_assert(sizeof(struct trapframe) == 72);

// A frame from virtual-8086 mode also holds the real-mode segments.
struct trapframe_vm86 {
  struct trapframe tf;
  int32_t tf_vm86_es;
  int32_t tf_vm86_ds;
  int32_t tf_vm86_fs;
  int32_t tf_vm86_gs;
};
static_assert(sizeof(struct trapframe_vm86) == 88);

// What an interrupt handler receives: the source (IRQ, vector, or 0 for the
// local timer) in the word below a complete frame.
struct intrframe {
  int32_t if_vec;
  struct trapframe if_tf;
};
static_assert(sizeof(struct intrframe) == 76 && __builtin_offsetof(struct intrframe, if_tf) == 4);
