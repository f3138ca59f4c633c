#pragma once
// A thread's saved machine context (the pcb), at the top of its kernel
// stack. The switch code, the entry stubs and the BIOS-call layer depend on
// its layout. On the hosted board the saved registers are the host's
// callee-saved set; every other field is the same.

#include "sys/types.h"
#include "machine/segments.h"
#include "machine/tss.h"

// Floating-point save area; the kernel uses the 108-byte FNSAVE form at its
// start.
union savefpu {
  uint8_t sv_bytes[512];
  struct {
    uint32_t en_cw, en_sw, en_tw, en_fip, en_fcs, en_foo, en_fos;
    uint8_t sv_ac[80];
  } sv_87;
} __aligned(16);
static_assert(sizeof(union savefpu) == 512);

#if defined(HALVERN_HOSTED)
// The host registers a switch keeps, and what the address sanitizer needs
// to know of the stack the context runs on.
struct hosted_regs {
  uint64_t hr_rbx, hr_rbp, hr_r12, hr_r13, hr_r14, hr_r15, hr_rsp, hr_rip;
  uint32_t hr_mxcsr;
  uint16_t hr_fpucw;
  uint16_t hr_pad;
  void *hr_fake_stack;
  const void *hr_stack_bottom;
  size_t hr_stack_size;
};
static_assert(sizeof(struct hosted_regs) == 96);

// The native side of the thread's user mode: the innermost kernel entry
// its program is waiting in (an activation on the shared native stack),
// the lowest native stack address in use at that entry, and the slot
// holding the saved image of its stack while another thread's is loaded;
// and the saved context (its index + 1) that the next return to user mode
// resumes when it goes to that context's call site.
struct hosted_user {
  void *hu_act;
  uintptr_t hu_sp;
  int32_t hu_slot;  // 0: none, else slot + 1
  int32_t hu_resume;
  uint64_t hu_pad2;
};
static_assert(sizeof(struct hosted_user) == 32);
#endif

// The optional extension: a private task-state segment with its I/O
// permission bitmap, three pages from the kernel map.
struct pcb_ext {
  struct segment_descriptor ext_tssd;  // its GDT descriptor
  struct i386tss ext_tss;
  uint32_t ext_iomap;          // address of the I/O permission bitmap
  uint32_t ext_vm86_intmap;    // address of the virtual-8086 redirection bitmap
  uint32_t ext_vm86_state[5];
};
static_assert(sizeof(struct pcb_ext) == 140);
#define PCB_EXT_SIZE (3 * 4096)
#define PCB_EXT_INTMAP 4048    // offset of the virtual-8086 redirection bitmap
#define PCB_EXT_IOMAP 4080     // offset of the I/O permission bitmap, one bit per port
#define PCB_EXT_IOMAP_BYTES 8192

struct pcb {
  uint32_t pcb_cr3;  // physical address of the page directory
#if defined(HALVERN_HOSTED)
  struct hosted_regs pcb_regs;
  struct hosted_user pcb_user;
  // The processor's registers of a trapped context, as the debugger reads
  // them (makectx); a switch keeps the host's set above instead.
  uint32_t pcb_edi;
  uint32_t pcb_esi;
  uint32_t pcb_ebp;
  uint32_t pcb_esp;
  uint32_t pcb_ebx;
  uint32_t pcb_eip;
#else
  uint32_t pcb_edi;
  uint32_t pcb_esi;
  uint32_t pcb_ebp;
  uint32_t pcb_esp;
  uint32_t pcb_ebx;
  uint32_t pcb_eip;
#endif
  uint32_t pcb_dr0, pcb_dr1, pcb_dr2, pcb_dr3, pcb_dr6, pcb_dr7;
  union savefpu pcb_save;
  uint32_t pcb_flags;
  uint32_t pcb_onfault;  // recovery address of a user-memory routine, 0 when none
  uint32_t pcb_gs;
  struct segment_descriptor pcb_fsd;
  struct segment_descriptor pcb_gsd;
  struct pcb_ext *pcb_ext;
  uint32_t pcb_psl;  // flags restored by the switch
  void (*pcb_switchout)(void);
  uint32_t pcb_vm86[2];  // TSS descriptor words kept during a BIOS call
} __aligned(16);

#define PCB_DBREGS 0x02    // uses the debug registers
#define PCB_NPXTRAP 0x04   // FPU trap pending
#define PCB_NPXINITDONE 0x08
#define PCB_VM86CALL 0x10  // inside a BIOS call

#if defined(HALVERN_HOSTED)
#define PCB_SIZE 768
#else
#define PCB_SIZE 624
#endif
static_assert(sizeof(struct pcb) == PCB_SIZE);
#if !defined(HALVERN_HOSTED)
static_assert(__builtin_offsetof(struct pcb, pcb_save) == 64);
static_assert(__builtin_offsetof(struct pcb, pcb_onfault) == 580);
#endif

// Kernel stack of a thread, from its top: the pcb, 16 bytes so that a
// vm86 frame fits, then the trap frame.
#define KSTACK_FRAME_GAP 16
