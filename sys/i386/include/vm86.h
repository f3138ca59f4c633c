#pragma once
// Virtual-8086 mode: the kernel's real-mode BIOS calls and the emulation
// of the privileged instructions that virtual-8086 code executes.

#include "sys/cdefs.h"
#include "sys/types.h"

// The vm86 frame: a trap frame from virtual-8086 mode followed by the
// real-mode segment registers (22 words). For a kernel BIOS call `trapno`
// carries the request in (an interrupt number, or a far address whose low
// 12 bits exceed 0xff) and the result out.
struct vm86frame {
  uint32_t kernel_fs, kernel_es, kernel_ds;
  uint32_t edi, esi, ebp, isp, ebx, edx, ecx, eax;
  uint32_t trapno, err;
  uint32_t eip, cs, eflags, esp, ss;
  uint32_t es, ds, fs, gs;
};
static_assert(sizeof(struct vm86frame) == 88);
static_assert(__builtin_offsetof(struct vm86frame, trapno) == 44 && __builtin_offsetof(struct vm86frame, es) == 72);

// Pages a far call may use as buffers in low memory.
#define VM86_PMAPSIZE 3
#define VM86_HAS_VME 0x1  // (the has-VME word of the state)
struct vm86context {
  int npages;
  struct vm86pmap {
    int flags;            // 1: the page was allocated by vm86_addpage
    int pte_num;          // page number in the vm86 address space
    vm_offset_t kva;      // the buffer's kernel address
    uint32_t pte;         // the vm86 page-table entry it replaces
  } pmap[VM86_PMAPSIZE];
};

// The virtual-8086 state of a pcb extension (ext_vm86_state).
#define VM86_STATE_FLAGS 0   // virtual flags (VIF, VIP) without VME
#define VM86_STATE_VME 1     // 1 when the processor's VME is enabled
#define VM86_STATE_INITED 2
#define VM86_STATE_DEBUG 3

#define VM86_PSL_C 0x1u

// The user-visible requests of sysarch operation 6.
#define VM86_INIT 1
#define VM86_GET_VME 3
#define VM86_INTCALL 4

// The kernel BIOS-call area, relative to vm86paddr.
#define VM86_PCB_OFFSET 0x440
#define VM86_STUB_ADDR 0xa00   // linear address of the interrupt-call stub

__BEGIN_DECLS
struct thread;
struct pcb;
extern struct pcb *vm86pcb;

void vm86_initialize(void);
// 0 or 1: the carry at the final hlt; otherwise the stopping trap << 16;
// EINVAL for an interrupt number above 0xff.
int vm86_intcall(int intnum, struct vm86frame *vmf);
int vm86_datacall(int intnum, struct vm86frame *vmf, struct vm86context *vmc);
vm_offset_t vm86_addpage(struct vm86context *vmc, int pagenum, vm_offset_t kva);
vm_offset_t vm86_getpage(struct vm86context *vmc, int pagenum);
vm_offset_t vm86_getaddr(struct vm86context *vmc, u_short sel, u_short off);
int vm86_getptr(struct vm86context *vmc, vm_offset_t kva, u_short *sel, u_short *off);

int vm86_bioscall(struct vm86frame *vmf);
void vm86_biosret(struct vm86frame *vmf);
void vm86_prepcall(struct vm86frame *vmf);
void vm86_initflags(struct vm86frame *vmf);
// 0 emulated, SIGTRAP emulated under the trace flag, SIGBUS not emulated,
// SIGKILL for a fatal sti.
// vm86_emulate and vm86_trap (machine/md_var.h) take the same 22 words as
// a struct trapframe_vm86.
int vm86_sysarch(struct thread *td, uint32_t args);
__END_DECLS

#if defined(HALVERN_HOSTED)
__BEGIN_DECLS
// The board's firmware for int n (the ROM service stub of vector n): serves
// the request from the registers; data the call returns through ES:DI goes
// to buf. Sets or clears the carry in the frame's flags.
int board_bios_call(int intnum, struct vm86frame *vmf, void *buf);
// The board's processor in virtual-8086 mode: runs the frame from cs:eip
// until an instruction it does not run itself (a privileged one, hlt, or a
// fault) and returns that trap's number; memory is reached through the
// loaded page tables. With vme the processor's extensions apply, with
// intmap the interrupt-redirection bitmap.
int board_vm86_run(struct vm86frame *vmf, int vme, const uint8_t *intmap);
__END_DECLS
#endif
