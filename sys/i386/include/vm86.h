#pragma once
// Real-mode BIOS calls.

#include "sys/types.h"

// Registers in and out of a BIOS call.
struct vm86frame {
  uint32_t eax, ebx, ecx, edx, esi, edi;
  uint16_t es, ds;
  uint32_t eflags;  // carry (0x1) set by the BIOS on failure
};

// Data pages a call may read or write, by real-mode page number.
#define VM86_MAX_PAGES 4
struct vm86context {
  int npages;
  struct {
    int pte_num;        // real-mode page number
    vm_offset_t kva;    // its kernel address
  } pmap[VM86_MAX_PAGES];
};

#define VM86_PSL_C 0x1u

__BEGIN_DECLS
// 0 when the call ran; the BIOS's own result is in the frame.
int vm86_intcall(int intnum, struct vm86frame *vmf);
int vm86_datacall(int intnum, struct vm86frame *vmf, struct vm86context *vmc);
// Registers the page at kva as real-mode page pagenum; returns kva.
vm_offset_t vm86_addpage(struct vm86context *vmc, int pagenum, vm_offset_t kva);
// The real-mode segment and offset of kernel address kva within the
// context's pages; 0 when it lies in none.
int vm86_getptr(struct vm86context *vmc, vm_offset_t kva, u_short *sel, u_short *off);
__END_DECLS

#if defined(HALVERN_HOSTED)
__BEGIN_DECLS
// The board's firmware: runs BIOS interrupt intnum on the registers; data
// the call returns through ES:DI goes to buf. 0 when the BIOS has the call.
int board_bios_call(int intnum, struct vm86frame *vmf, void *buf);
// A byte of the real-time clock's CMOS memory.
uint8_t board_cmos_read(int reg);
__END_DECLS
#endif
