#pragma once
// Machine-dependent globals set by the kernel entry, and its steps.

#include "sys/types.h"

__BEGIN_DECLS
// CPU identification: first guess made at entry.
extern int cpu;                 // CPU number (machine/cputypes.h)
extern char cpu_vendor[20];     // 12 vendor letters and a NUL
extern u_int cpu_high;          // highest standard CPUID leaf
extern u_int cpu_id;            // CPUID 1 EAX
extern u_int cpu_procinfo;      // CPUID 1 EBX
extern u_int cpu_feature;       // CPUID 1 EDX
extern u_int cpu_feature2;      // CPUID 1 ECX

// Early memory: physical addresses unless named as virtual.
extern vm_paddr_t KERNend;      // end of the kernel and what the loader loaded
extern vm_paddr_t physfree;     // first free physical address
extern vm_paddr_t KPTphys;      // the kernel page-table pages
extern vm_paddr_t IdlePTD;      // the page directory
extern vm_paddr_t p0kpa;        // process 0's kernel stack
extern vm_offset_t proc0kstack; // ... and its virtual address
extern vm_paddr_t vm86phystk;   // virtual-8086 stack page
extern vm_paddr_t vm86pa;       // virtual-8086 pages
extern vm_offset_t vm86paddr;   // ... and their virtual address
extern uint32_t pseflag;
extern uint32_t pgeflag;

// Memory size, in pages of 4096 bytes.
extern long Maxmem;             // highest page number + 1 in use
extern int physmem;             // pages placed in phys_avail
extern u_int realmem;           // Maxmem when the CPU banner was printed

// User-mode signal trampolines, copied as one block to the top of each
// user stack; the sizes are the distances to the end of the block.
extern const char sigcode[], halvern4_sigcode[], osigcode[], esigcode[];
extern const int szsigcode, szhalvern4_sigcode, szosigcode;

// The entry steps. `sp` is the stack pointer at entry (physical): the
// return address into the loader, then the loader's six argument words.
int btext(uint32_t sp);
int recover_bootinfo(uint32_t sp);
void identify_cpu(void);
void create_pagetables(void);
void begin(void) __dead2;

void init386(vm_paddr_t first);
// Moves n bytes between the pages of ma (from byte offset) and uio.
struct vm_page;
struct uio;
int uiomove_fromphys(struct vm_page *ma[], vm_offset_t offset, int n, struct uio *uio);
// The virtual-8086 monitor: 0 when it emulated the faulting instruction,
// otherwise the signal for a user frame (or, inside a BIOS call, that the
// call ends through vm86_trap).
struct trapframe_vm86;
int vm86_emulate(struct trapframe_vm86 *vmf);
void vm86_trap(struct trapframe_vm86 *vmf);
__END_DECLS

// Words of the loader's argument block (1-based, above the return address).
#define LOADER_ARG_HOWTO 1
#define LOADER_ARG_BOOTDEV 2
#define LOADER_ARG_NETBOOT 5    // non-zero only for the old network-boot form
#define LOADER_ARG_BOOTINFO 6

// Early allocations, in pages, in the order they are taken from physfree.
#define NKPTPAGES NKPT
#define NPDPAGES 1
#define VM86_STACK_PAGES 1
#define VM86_PAGES 3

// The pcb sits at the top of a kernel stack; its first word is the
// physical address of the thread's page directory.
#include "machine/pcb.h"

struct thread;
struct pcb;
struct trapframe;
union descriptor;
struct gate_descriptor;

__BEGIN_DECLS
// Descriptor tables and the switch's machine state.
extern union descriptor gdt[];
extern union descriptor ldt[];
extern struct gate_descriptor idt0[];
extern int _default_ldt;       // selector of the default LDT
extern int _ucodesel, _udatasel;
struct soft_segment_descriptor;
extern struct soft_segment_descriptor gdt_segs[];  // the GDT before packing
extern struct soft_segment_descriptor ldt_segs[];
extern cpumask_t private_tss;  // CPUs whose thread has a private task state

void cpu_switch(struct thread *old, struct thread *newtd);
void cpu_throw(struct thread *old, struct thread *newtd) __dead2;
void savectx(struct pcb *pcb);
void makectx(struct trapframe *tf, struct pcb *pcb);
void *gdb_cpu_getreg(int regnum, size_t *regsz);
void gdb_cpu_setreg(int regnum, void *val);
int gdb_cpu_signal(int type, int code);
void fork_trampoline(void);
// The physical address behind a mapped kernel address; panics when none is.
vm_paddr_t kvtop(vm_offset_t va);
// Zeroes the physical memory in use and the message buffer before a reboot.
void fips_clear_memory(void);

struct segment_descriptor;
struct soft_segment_descriptor;
// The dispatchers the entry stubs call with the frame in place.
void trap(struct trapframe *frame);
#if !defined(HALVERN_HOST_CXX)
void syscall(struct trapframe *frame) __kname(syscall);
#endif
int trap_pfault(struct trapframe *frame, int usermode, vm_offset_t eva);
void trap_fatal(struct trapframe *frame, vm_offset_t eva);
void trap_frame_dump(struct trapframe *frame);
void log_bad_page_fault(struct trapframe *frame, vm_offset_t eva);
void doreti(struct trapframe *frame);
void sdtossd(const struct segment_descriptor *sd, struct soft_segment_descriptor *ssd);
void ssdtosd(const struct soft_segment_descriptor *ssd, struct segment_descriptor *sd);

// User-memory routines beyond the common ones, and debug registers.
int generic_copyin(const void *udaddr, void *kaddr, size_t len);
int generic_copyout(const void *kaddr, void *udaddr, size_t len);
extern int (*copyin_vector)(const void *, void *, size_t);
extern int (*copyout_vector)(const void *, void *, size_t);
int fuswintr(const void *base);
int32_t casuptr(void *base, int32_t oldval, int32_t newval);
void i686_pagezero(void *page);
void sse2_pagezero(void *page);
void reset_dbregs(void);
void set_watch(uint32_t addr);
void clear_watch(void);
extern const char cpu_switch_load_gs[];
__END_DECLS

// Signal frames and the machine context.
struct mcontext;
struct __sigset;
struct sigreturn_args {
  uint32_t sigcntxp;  // user address of the saved context
};
__BEGIN_DECLS
void sendsig(uint32_t catcher, int sig, const struct __sigset *mask, u_long code);
#if !defined(HALVERN_HOST_CXX)
int sigreturn(struct thread *td, struct sigreturn_args *uap) __kname(sigreturn);
#endif
int halvern4_sigreturn(struct thread *td, struct sigreturn_args *uap);
int osigreturn(struct thread *td, struct sigreturn_args *uap);
int get_mcontext(struct thread *td, struct mcontext *mcp, int flags);
int set_mcontext(struct thread *td, const struct mcontext *mcp);
struct trapframe *find_trapframe(struct thread *td);
int user_dbreg_trap(void);
__END_DECLS

// Idle, halt and the gate writer.
__BEGIN_DECLS
extern int cpu_idle_hlt;
extern void (*cpu_idle_hook)(void);
void cpu_idle(void);
void cpu_idle_default(void);
void cpu_boot(int howto);
void cpu_setregs(void);
void kushmem_init(void);
extern vm_offset_t ku_shmemp;  // kernel address of the kernel-user shared page
extern vm_offset_t ksym_start, ksym_end;  // the loaded symbol table's bounds
#if defined(HALVERN_HOSTED)
void board_enable_intr_and_halt(void);
#endif
__END_DECLS
