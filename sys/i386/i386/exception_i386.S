// Entry stubs and the common return of the i386 target: each stub completes
// the trapframe (machine/frame.h), loads the kernel selectors, hands the
// frame to its dispatcher and leaves through doreti. The hosted board's
// forms of the same stubs are C++ (exception.cc).
//
// The dispatchers take the frame's address: trap, syscall, ast and
// doreti_pending_work take the trapframe, the interrupt handlers the
// interrupt frame (the source word pushed below a whole trapframe).

#if defined(HALVERN_I386)

#define KDSEL 0x28          // kernel data
#define KPSEL 0x08          // per-CPU data
#define TF_TRAPNO 44
#define TF_ERR 48
#define T_PROTFLT 9
#define LAPIC_ISR0 0x100
#define LAPIC_EOI 0xb0

#define PUSH_FRAME     \
	pushal;            \
	pushl %ds;         \
	pushl %es;         \
	pushl %fs

#define SET_KERNEL_SREGS    \
	movl $KDSEL, %eax;      \
	movw %ax, %ds;          \
	movw %ax, %es;          \
	movl $KPSEL, %eax;      \
	movw %ax, %fs;          \
	cld

#define IDTVEC(name) \
	.p2align 4; .globl X##name; .type X##name, @function; X##name:

// Vectors for which the processor pushes no error code push 0 for it.
#define TRAP(name, num)   IDTVEC(name) pushl $0; pushl $num; jmp alltraps
#define TRAP_E(name, num) IDTVEC(name) pushl $num; jmp alltraps

	.text
TRAP(div, 18)
TRAP(dbg, 10)
TRAP(nmi, 19)
TRAP(bpt, 3)
TRAP(ofl, 20)
TRAP(bnd, 21)
TRAP(ill, 1)
TRAP(dna, 22)
TRAP(fpusegm, 24)
TRAP_E(tss, 25)
TRAP_E(missing, 26)
TRAP_E(stk, 27)
TRAP_E(prot, 9)
TRAP_E(page, 12)
TRAP(fpu, 6)
TRAP_E(align, 14)
TRAP(mchk, 28)
TRAP(xmm, 29)
TRAP(rsvd, 30)

	.globl alltraps, alltraps_with_regs_pushed, calltrap
alltraps:
	PUSH_FRAME
alltraps_with_regs_pushed:
	SET_KERNEL_SREGS
	movl rtl_exception_intercept, %eax
	testl %eax, %eax
	jz calltrap
	movl %esp, %ebx
	pushl TF_TRAPNO(%ebx)
	call rtl_vector_of
	addl $4, %esp
	pushl %ebx
	pushl %eax
	call *rtl_exception_intercept
	addl $8, %esp
	testl %eax, %eax
	jnz doreti_exit                 // the layer finished the trap
calltrap:
	pushl %esp
	call trap
	addl $4, %esp
	jmp doreti

// int 0x80: err is the length of the instruction; trapno is not written.
IDTVEC(int0x80_syscall)
	pushl $2
	subl $4, %esp
	PUSH_FRAME
	SET_KERNEL_SREGS
	movl rtl_syscall_intercept, %eax
	testl %eax, %eax
	jz 1f
	pushl %esp
	call *%eax
	addl $4, %esp
1:	pushl %esp
	call syscall
	addl $4, %esp
	jmp doreti

// lcall 7,0 through the LDT call gate, which pushes ss, esp, one copied
// parameter word, cs and eip but no flags: the flags go into the copied
// word's slot, so that the frame reads as an interrupt's.
IDTVEC(lcall_syscall)
	pushfl
	popl 8(%esp)
	pushl $7
	subl $4, %esp
	PUSH_FRAME
	SET_KERNEL_SREGS
	pushl %esp
	call syscall
	addl $4, %esp
	jmp doreti

// 8259A lines.
#define ATPIC(irq)                          \
IDTVEC(atpic_intr##irq)                     \
	pushl $0;                               \
	pushl $0;                               \
	PUSH_FRAME;                             \
	SET_KERNEL_SREGS;                       \
	pushl $irq;                             \
	jmp Xatpic_intr_common

// The shared tails keep the entry points' prefix: the debugger's stack walk
// knows an interrupt frame by the name its handler returns into.
IDTVEC(atpic_intr_common)                   // the IRQ on the stack, the frame above it
	movl rtl_intercept_callback, %eax
	testl %eax, %eax
	jz 1f
	pushl (%esp)
	call *%eax
	addl $4, %esp
1:	pushl %esp                              // the interrupt frame
	call atpic_handle_intr
	addl $4, %esp
	cmpl $0, breakpending
	je 2f
	// The frame is passed again, though the routine reads none: the
	// debugger's walk finds the interrupt frame through the word past the
	// return address into this tail, as for atpic_handle_intr.
	pushl %esp
	call handle_deferred_break
	addl $4, %esp
2:	addl $4, %esp                           // the IRQ
	movl rtl_update_cpl_intercept, %eax
	testl %eax, %eax
	jz 3f
	call *%eax
3:	movl rtl_is_idle_intercept, %eax
	testl %eax, %eax
	jz doreti
	call *%eax
	testl %eax, %eax
	jnz doreti
	jmp doreti_exit

ATPIC(0)
ATPIC(1)
ATPIC(2)
ATPIC(3)
ATPIC(4)
ATPIC(5)
ATPIC(6)
ATPIC(7)
ATPIC(8)
ATPIC(9)
ATPIC(10)
ATPIC(11)
ATPIC(12)
ATPIC(13)
ATPIC(14)
ATPIC(15)

// Local APIC vectors: stub K serves vectors 32K .. 32K + 31 and finds the
// one being served in in-service register word K.
#define APIC_ISR(k)                         \
IDTVEC(apic_isr##k)                         \
	pushl $0;                               \
	pushl $0;                               \
	PUSH_FRAME;                             \
	SET_KERNEL_SREGS;                       \
	movl lapic, %edx;                       \
	movl LAPIC_ISR0 + 0x10 * k(%edx), %eax; \
	movl $-1, %ecx;                         \
	bsrl %eax, %eax;                        \
	jz 1f;                                  \
	leal 32 * k(%eax), %ecx;                \
1:	pushl %ecx;                             \
	jmp Xapic_isr_common

IDTVEC(apic_isr_common)
	pushl %esp
	call lapic_handle_intr
	addl $8, %esp
	jmp doreti

APIC_ISR(1)
APIC_ISR(2)
APIC_ISR(3)
APIC_ISR(4)
APIC_ISR(5)
APIC_ISR(6)
APIC_ISR(7)

IDTVEC(timerint)
	pushl $0
	pushl $0
	PUSH_FRAME
	SET_KERNEL_SREGS
	movl lapic, %edx
	movl $0, LAPIC_EOI(%edx)
	pushl $0
	pushl %esp
	call lapic_handle_timer
	addl $8, %esp
	jmp doreti

IDTVEC(spuriousint)
	iret

// The common return: pending work (the asynchronous traps of a return to
// user mode; interrupts stay off from its last check), then the restore.
// The virtual-8086, kernel-return and asynchronous-trap tests are the steps
// of doreti_pending_work; only the restore below can fault.
	.globl doreti, doreti_exit, doreti_popl_fs, doreti_popl_es, doreti_popl_ds, doreti_iret
	.globl doreti_iret_fault, doreti_popl_ds_fault, doreti_popl_es_fault, doreti_popl_fs_fault
	.p2align 4
doreti:
	pushl %esp
	call doreti_pending_work
	addl $4, %esp
doreti_exit:
doreti_popl_fs:
	popl %fs
doreti_popl_es:
	popl %es
doreti_popl_ds:
	popl %ds
	popal
	addl $8, %esp
doreti_iret:
	iret

// A restore that faulted comes back here (trap rewrites the faulting eip)
// with the stack as it was at the faulting instruction: each entry pushes
// again what had been popped, and the user process takes a protection
// fault with error 0.
doreti_iret_fault:
	subl $8, %esp
	pushal
	pushl %ds
doreti_popl_ds_fault:
	pushl %es
doreti_popl_es_fault:
	pushl %fs
doreti_popl_fs_fault:
	movl $0, TF_ERR(%esp)
	movl $T_PROTFLT, TF_TRAPNO(%esp)
	jmp alltraps_with_regs_pushed

#endif

	.section .note.GNU-stack, "", @progbits
