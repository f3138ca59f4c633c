/*
 * Gives kernel code one set of names for port I/O, the interrupt flag, control, debug and segment
 * registers, descriptor tables and model-specific registers, with HALVERN_HOSTED choosing the
 * bodies at compile time. The wrappers keep no state: each acts at once on the processor or the
 * board, so the order of calls is up to the caller. A critical section, for instance, saves
 * read_eflags, calls disable_intr, and ends by handing the saved word to write_eflags.
 */
#pragma once
// Privileged CPU operations. On the i386 target they are the instructions;
// on the hosted board they are calls into the board, which models the
// interrupt flag, the control registers and the I/O ports.

#include "sys/types.h"
#include "machine/segments.h"

#if defined(HALVERN_HOSTED)
__BEGIN_DECLS
uint8_t board_inb(uint16_t port);
uint16_t board_inw(uint16_t port);
uint32_t board_inl(uint16_t port);
void board_outb(uint16_t port, uint8_t v);
void board_outw(uint16_t port, uint16_t v);
void board_outl(uint16_t port, uint32_t v);
void board_disable_intr(void);
void board_enable_intr(void);
uint32_t board_read_eflags(void);
void board_write_eflags(uint32_t ef);
void board_halt(void);
void board_pause(void);
// Resets the machine; does not return.
void board_reset(void) __dead2;
uint32_t board_rcr0(void);
void board_lcr0(uint32_t v);
uint32_t board_rcr3(void);
void board_lcr3(uint32_t v);
uint32_t board_rcr4(void);
void board_lcr4(uint32_t v);
void board_invlpg(uint32_t va);
uint64_t board_rdtsc(void);
// Flags after dividing 0x5555 by 2 with the carry cleared: CPU families
// leave different flags behind.
uint32_t board_divide_probe(void);
// With paging off an address is physical: the board's view of [pa, pa + len).
void *board_phys(vm_paddr_t pa, size_t len);
// The processor's translation of a user address for one access: the
// board's address of the byte, or NULL with the page-fault error code.
// Sets the accessed and modified bits as the processor does.
void *board_mmu_translate(uint32_t va, int write, int user, uint32_t *err);
uint32_t board_rcr2(void);
void board_lcr2(uint32_t v);
uint32_t board_rdr(int n);
void board_ldr(int n, uint32_t v);
uint16_t board_rtr(void);
void board_ltr(uint16_t sel);
uint16_t board_rldt(void);
void board_lldt(uint16_t sel);
uint16_t board_rgs(void);
void board_lgs(uint16_t sel);
void board_lgdt(uint16_t limit, uint32_t base);
void board_lidt(uint16_t limit, uint32_t base);
void board_sgdt(uint16_t *limit, uint32_t *base);
void board_sidt(uint16_t *limit, uint32_t *base);
__END_DECLS

#define HOSTED_DR(n)                                                     \
  static inline uint32_t rdr##n(void) { return board_rdr(n); }           \
  static inline void load_dr##n(uint32_t v) { board_ldr(n, v); }
HOSTED_DR(0)
HOSTED_DR(1)
HOSTED_DR(2)
HOSTED_DR(3)
HOSTED_DR(4)
HOSTED_DR(5)
HOSTED_DR(6)
HOSTED_DR(7)
#undef HOSTED_DR
static inline uint32_t rcr2(void) { return board_rcr2(); }
// Defined in the hosted branch alone, so a caller must itself be compiled only for the board.
static inline void *mmu_translate(uint32_t va, bool write, bool user, uint32_t *err) {
  return board_mmu_translate(va, write, user, err);
}
static inline void load_cr2(uint32_t v) { board_lcr2(v); }
static inline void load_gdt(uint16_t limit, uint32_t base) { board_lgdt(limit, base); }
static inline void load_idt(uint16_t limit, uint32_t base) { board_lidt(limit, base); }
static inline void store_gdt(uint16_t *limit, uint32_t *base) { board_sgdt(limit, base); }
static inline void ltr(u_short sel) { board_ltr(sel); }
static inline u_short rtr(void) { return board_rtr(); }
static inline void lldt(u_short sel) { board_lldt(sel); }
static inline u_short rldt(void) { return board_rldt(); }
static inline u_short rgs(void) { return board_rgs(); }
static inline void load_gs(u_short sel) { board_lgs(sel); }

// The cast keeps the low 16 bits of the port, as the instruction does: 0x10020 reaches port 0x20.
static inline uint8_t inb(u_int port) { return board_inb(static_cast<uint16_t>(port)); }
static inline uint16_t inw(u_int port) { return board_inw(static_cast<uint16_t>(port)); }
static inline uint32_t inl(u_int port) { return board_inl(static_cast<uint16_t>(port)); }
static inline void outb(u_int port, uint8_t v) { board_outb(static_cast<uint16_t>(port), v); }
static inline void outw(u_int port, uint16_t v) { board_outw(static_cast<uint16_t>(port), v); }
static inline void outl(u_int port, uint32_t v) { board_outl(static_cast<uint16_t>(port), v); }
static inline void disable_intr(void) { board_disable_intr(); }
static inline void enable_intr(void) { board_enable_intr(); }
static inline uint32_t read_eflags(void) { return board_read_eflags(); }
static inline void write_eflags(uint32_t ef) { board_write_eflags(ef); }
static inline void halt(void) { board_halt(); }
static inline void ia32_pause(void) { board_pause(); }
static inline uint32_t rcr0(void) { return board_rcr0(); }
static inline void load_cr0(uint32_t v) { board_lcr0(v); }
static inline uint32_t rcr3(void) { return board_rcr3(); }
static inline void load_cr3(uint32_t v) { board_lcr3(v); }
static inline uint32_t rcr4(void) { return board_rcr4(); }
static inline void load_cr4(uint32_t v) { board_lcr4(v); }
static inline void invlpg(uint32_t va) { board_invlpg(va); }
static inline uint64_t rdtsc(void) { return board_rdtsc(); }
static inline uint32_t divide_probe_flags(void) { return board_divide_probe(); }
#else
static inline uint8_t inb(u_int port) {
  uint8_t v;
  // "Nd" lets a constant port from 0 to 255 go into the instruction itself; other ports travel in
  // dx, which %w1 names by its 16-bit form. Being volatile, a read whose result is ignored is
  // still made, which matters for device registers that change when read.
  __asm__ __volatile__("inb %w1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
static inline uint16_t inw(u_int port) {
  uint16_t v;
  __asm__ __volatile__("inw %w1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
static inline uint32_t inl(u_int port) {
  uint32_t v;
  __asm__ __volatile__("inl %w1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
static inline void outb(u_int port, uint8_t v) { __asm__ __volatile__("outb %0, %w1" ::"a"(v), "Nd"(port)); }
static inline void outw(u_int port, uint16_t v) { __asm__ __volatile__("outw %0, %w1" ::"a"(v), "Nd"(port)); }
static inline void outl(u_int port, uint32_t v) { __asm__ __volatile__("outl %0, %w1" ::"a"(v), "Nd"(port)); }
// The memory clobber stops the compiler from moving loads and stores of the protected data ahead
// of the cli.
static inline void disable_intr(void) { __asm__ __volatile__("cli" ::: "memory"); }
static inline void enable_intr(void) { __asm__ __volatile__("sti"); }
static inline uint32_t read_eflags(void) {
  uint32_t ef;
  // The flags can only be copied out through the stack; the push and pop balance, so esp ends
  // where it began.
  __asm__ __volatile__("pushfl; popl %0" : "=r"(ef));
  return ef;
}
// Restores the interrupt flag as it was saved instead of forcing it on. If an outer section had
// already cleared bit 0x200, an inner restore leaves interrupts off, where enable_intr would turn
// them on too early.
static inline void write_eflags(uint32_t ef) { __asm__ __volatile__("pushl %0; popfl" ::"r"(ef)); }
// Sleeps until an interrupt arrives. With the interrupt flag clear, maskable interrupts do not end
// the wait, so they must be enabled first if one is expected to.
static inline void halt(void) { __asm__ __volatile__("hlt"); }
static inline void ia32_pause(void) { __asm__ __volatile__("pause"); }
static inline uint32_t rcr0(void) {
  uint32_t v;
  __asm__ __volatile__("movl %%cr0, %0" : "=r"(v));
  return v;
}
static inline void load_cr0(uint32_t v) { __asm__ __volatile__("movl %0, %%cr0" ::"r"(v)); }
static inline uint32_t rcr3(void) {
  uint32_t v;
  __asm__ __volatile__("movl %%cr3, %0" : "=r"(v));
  return v;
}
// Loading cr3, even with its present value, drops the cached translations that are not global. The
// clobber makes the compiler emit pending page-table stores before the load.
static inline void load_cr3(uint32_t v) { __asm__ __volatile__("movl %0, %%cr3" ::"r"(v) : "memory"); }
static inline uint32_t rcr4(void) {
  uint32_t v;
  __asm__ __volatile__("movl %%cr4, %0" : "=r"(v));
  return v;
}
static inline void load_cr4(uint32_t v) { __asm__ __volatile__("movl %0, %%cr4" ::"r"(v)); }
// The operand only supplies an address; the byte at va is not read. The current CPU alone forgets
// the page holding va, so other CPUs need their own flush. Change the page-table entry first, then
// call this.
static inline void invlpg(uint32_t va) { __asm__ __volatile__("invlpg %0" ::"m"(*(char *)va) : "memory"); }
static inline uint64_t rdtsc(void) {
  uint64_t v;
  // On i386 "A" means the pair edx:eax, which is where rdtsc leaves the counter: edx 1 and eax 2
  // give 0x100000002.
  __asm__ __volatile__("rdtsc" : "=A"(v));
  return v;
}
// #n pastes the digit into the register name, so I386_DR(7) makes rdr7 and load_dr7 on %dr7.
// Registers 4 and 5 are aliases of 6 and 7 unless the debugging extensions in cr4 are on, when
// touching them raises an invalid-opcode trap.
#define I386_DR(n)                                                                          \
  static inline uint32_t rdr##n(void) {                                                     \
    uint32_t v;                                                                             \
    __asm__ __volatile__("movl %%dr" #n ", %0" : "=r"(v));                                  \
    return v;                                                                               \
  }                                                                                         \
  static inline void load_dr##n(uint32_t v) { __asm__ __volatile__("movl %0, %%dr" #n ::"r"(v)); }
I386_DR(0)
I386_DR(1)
I386_DR(2)
I386_DR(3)
I386_DR(4)
I386_DR(5)
I386_DR(6)
I386_DR(7)
#undef I386_DR
static inline uint32_t rcr2(void) {
  // cr2 holds the address of the latest page fault, so a handler must read it before anything can
  // fault again.
  uint32_t v;
  __asm__ __volatile__("movl %%cr2, %0" : "=r"(v));
  return v;
}
static inline void load_cr2(uint32_t v) { __asm__ __volatile__("movl %0, %%cr2" ::"r"(v)); }
__BEGIN_DECLS
// Loads the descriptor table, then the kernel's selectors into every
// segment register (cs by a far return).
void lgdt(struct region_descriptor *rd);
__END_DECLS
static inline void load_gdt(uint16_t limit, uint32_t base) {
  // Goes through lgdt because segment registers keep their cached descriptors until reloaded. The
  // limit is the offset of the table's last byte: 10 descriptors of 8 bytes give 79.
  struct region_descriptor rd;
  rd.rd_limit = limit;
  rd.rd_base = base;
  lgdt(&rd);
}
static inline void load_idt(uint16_t limit, uint32_t base) {
  struct region_descriptor rd;
  rd.rd_limit = limit;
  rd.rd_base = base;
  // No reload is needed here, since the processor reads a gate from the table at each interrupt.
  // It copies limit and base, so rd may live on the stack.
  __asm__ __volatile__("lidt %0" ::"m"(rd));
}
static inline void store_gdt(uint16_t *limit, uint32_t *base) {
  struct region_descriptor rd;
  __asm__ __volatile__("sgdt %0" : "=m"(rd));
  *limit = static_cast<uint16_t>(rd.rd_limit);
  *base = rd.rd_base;
}
// The selector must name an available task-state descriptor in the GDT. Loading marks it busy, and
// loading it again while busy faults.
static inline void ltr(u_short sel) { __asm__ __volatile__("ltr %0" ::"r"(sel)); }
static inline u_short rtr(void) {
  u_short sel;
  __asm__ __volatile__("str %0" : "=r"(sel));
  return sel;
}
// A null selector is accepted and leaves no usable LDT; later selectors that refer to it fault.
static inline void lldt(u_short sel) { __asm__ __volatile__("lldt %0" ::"r"(sel)); }
static inline u_short rldt(void) {
  u_short sel;
  __asm__ __volatile__("sldt %0" : "=r"(sel));
  return sel;
}
static inline u_short rgs(void) {
  u_short sel;
  __asm__ __volatile__("movw %%gs, %0" : "=rm"(sel));
  return sel;
}
static inline void load_gs(u_short sel) { __asm__ __volatile__("movw %0, %%gs" ::"rm"(sel)); }
static inline uint32_t divide_probe_flags(void) {
  uint32_t ef;
  // edx is cleared because divl divides edx:eax; 0x5555 (21845) by 2 then gives 10922, remainder
  // 1. The xorl also sets the zero flag and the movl keeps it, so a part whose divide leaves flags
  // alone shows zero set and carry clear. Nothing may come between divl and pushfl.
  __asm__ __volatile__("movl $0x5555, %%eax; xorl %%edx, %%edx; movl $2, %%ecx; clc; divl %%ecx; pushfl; popl %0"
                       : "=r"(ef)::"eax", "ecx", "edx", "cc");
  return ef;
}
#endif

// A breakpoint trap (vector 3); on the hosted board the host's trap signal
// reaches the same IDT gate.
static inline void breakpoint(void) { __asm__ __volatile__("int3" ::: "memory"); }

#if defined(HALVERN_HOSTED)
// The board answers CPUID (natively, without the APIC it does not have)
// and holds the model-specific registers; an access the part refuses gives
// the trap number it raises.
__BEGIN_DECLS
void board_cpuid(uint32_t leaf, uint32_t *regs);
int board_rdmsr(uint32_t msr, uint64_t *value);
int board_wrmsr(uint32_t msr, uint64_t value);
__END_DECLS
static inline void do_cpuid(u_int leaf, u_int *p) { board_cpuid(leaf, p); }
static inline int rdmsr_trap(u_int msr, uint64_t *v) { return board_rdmsr(msr, v); }
static inline uint64_t rdmsr(u_int msr) {
  // The trap number is dropped below, so v starts at 0 to be defined if the board stores nothing.
  // Use rdmsr_trap to tell a refused register from one that reads 0.
  uint64_t v = 0;
  (void)board_rdmsr(msr, &v);
  return v;
}
static inline void wrmsr(u_int msr, uint64_t v) { (void)board_wrmsr(msr, v); }
#else
static inline void do_cpuid(u_int leaf, u_int *p) {
  // p must have room for four words, filled in the order eax, ebx, ecx, edx, so the leaf 1 feature
  // bits of edx are in p[3]. ecx goes in as 0 to select subleaf 0 on leaves that have several.
  __asm__ __volatile__("cpuid" : "=a"(p[0]), "=b"(p[1]), "=c"(p[2]), "=d"(p[3]) : "0"(leaf), "2"(0u));
}
static inline uint64_t rdmsr(u_int msr) {
  uint64_t v;
  __asm__ __volatile__("rdmsr" : "=A"(v) : "c"(msr));
  return v;
}
// Takes the high half from edx and the low half from eax. An access the processor refuses raises a
// protection fault here, whereas the hosted wrmsr discards the trap number.
static inline void wrmsr(u_int msr, uint64_t v) { __asm__ __volatile__("wrmsr" ::"A"(v), "c"(msr)); }
__BEGIN_DECLS
// Reads an MSR the part may refuse: 0, or 13 when it raised a protection
// fault (support_i386.S).
int rdmsr_trap(u_int msr, uint64_t *value);
__END_DECLS
#endif
