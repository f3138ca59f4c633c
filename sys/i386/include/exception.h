#pragma once
// Entry stubs, the common return, and the hooks an optional real-time layer
// fills to take over exceptions, system calls and 8259A interrupts.

#include "sys/types.h"
#include "machine/segments.h"

struct trapframe;
struct intrframe;

// Trap numbers 0-29 have a hardware vector for the real-time layer; the
// others get this one.
#define RTL_NTRANSLATED 30
#define RTL_NO_VECTOR 31

__BEGIN_DECLS
extern int (*rtl_exception_intercept)(int vector, struct trapframe *frame);
extern void (*rtl_syscall_intercept)(struct trapframe *frame);
extern void (*rtl_intercept_callback)(int irq);
extern void (*rtl_update_cpl_intercept)(void);
extern int (*rtl_is_idle_intercept)(void);
extern int (*rtl_intercept_break)(void);
extern void *rtl_request_irq_kernel, *rtl_get_soft_irq_kernel, *rtl_free_soft_irq_kernel, *rtl_free_global_irq_kernel;
extern const uint32_t rtl_trap_translation[RTL_NTRANSLATED];
uint32_t rtl_vector_of(int trapno);

// Trap and system-call gates.
inthand_t IDTVEC(div), IDTVEC(dbg), IDTVEC(nmi), IDTVEC(bpt), IDTVEC(ofl), IDTVEC(bnd), IDTVEC(ill),
    IDTVEC(dna), IDTVEC(fpusegm), IDTVEC(tss), IDTVEC(missing), IDTVEC(stk), IDTVEC(prot), IDTVEC(page),
    IDTVEC(fpu), IDTVEC(align), IDTVEC(mchk), IDTVEC(xmm), IDTVEC(rsvd), IDTVEC(int0x80_syscall),
    IDTVEC(lcall_syscall);
// Interrupt-controller gates.
inthand_t Xatpic_intr0, Xatpic_intr1, Xatpic_intr2, Xatpic_intr3, Xatpic_intr4, Xatpic_intr5, Xatpic_intr6,
    Xatpic_intr7, Xatpic_intr8, Xatpic_intr9, Xatpic_intr10, Xatpic_intr11, Xatpic_intr12, Xatpic_intr13,
    Xatpic_intr14, Xatpic_intr15;
inthand_t Xapic_isr1, Xapic_isr2, Xapic_isr3, Xapic_isr4, Xapic_isr5, Xapic_isr6, Xapic_isr7, Xtimerint,
    Xspuriousint;
extern inthand_t *const ioint_handlers[8];

// The common trap path and return.
void alltraps(struct trapframe *frame);
void alltraps_with_regs_pushed(struct trapframe *frame);
void doreti(struct trapframe *frame);
// Instructions of doreti's restore that can fault, and their recovery
// entries (trap compares and rewrites the faulting eip).
extern const char doreti_popl_fs[], doreti_popl_es[], doreti_popl_ds[], doreti_iret[];
extern const char doreti_iret_fault[], doreti_popl_ds_fault[], doreti_popl_es_fault[], doreti_popl_fs_fault[];

// The double-fault task.
struct i386tss;
extern struct i386tss dblfault_tss;
extern char dblfault_stack[];
void dblfault_handler(void) __dead2;

// What the stubs call.
void atpic_handle_intr(struct intrframe *frame);
void lapic_handle_intr(struct intrframe *frame);
void lapic_handle_timer(struct intrframe *frame);
void ast(struct trapframe *frame);
extern int breakpending;
void handle_deferred_break(void);
__END_DECLS
