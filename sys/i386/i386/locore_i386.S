// The kernel entry of the i386 target. The loader jumps here, to the
// physical address of btext, with paging off and flat segments. Until
// paging is on every access must use the physical address of a kernel
// symbol, its link address minus KERNBASE: the entry loads segments whose
// base is -KERNBASE (modulo 4 GiB), so that the compiled entry steps
// (locore.cc), which use link addresses, reach the physical ones; physical
// address P is then offset P + KERNBASE. Once paging is on, begin() loads
// the flat segments of the same table: link addresses then reach the
// kernel through its mapping at KERNBASE.
//
// The hosted board has its own entry (it calls btext in locore.cc).

#if defined(HALVERN_I386)

#define KERNBASE 0xc0000000
#define PHYS(x) ((x) - KERNBASE)
#define SEL_OFFSET_CODE 0x08
#define SEL_OFFSET_DATA 0x10
#define SEL_FLAT_CODE 0x18
#define SEL_FLAT_DATA 0x20

	.section .text.btext, "ax"
	.code32
	.globl btext
btext:
	movw $0x1234, 0x472             // the BIOS warm-boot flag: a reset skips the memory test
	movl %esp, %esi                 // the loader's arguments
	pushl $0
	popfl                           // every flag clear: interrupts off
	lgdt PHYS(entry_gdt_desc)
	ljmp $SEL_OFFSET_CODE, $1f
1:	movl $SEL_OFFSET_DATA, %eax
	movw %ax, %ds
	movw %ax, %es
	movw %ax, %fs
	movw %ax, %gs
	movw %ax, %ss
	movl $tmpstk, %esp
	xorl %ebp, %ebp
	pushl %esi
	call btext_steps                // returns only when the kernel refuses the boot
	// Back to the loader with flat segments, its stack and EAX 1.
	ljmp $SEL_FLAT_CODE, $PHYS(2f)
2:	movl $SEL_FLAT_DATA, %ecx
	movw %cx, %ds
	movw %cx, %es
	movw %cx, %fs
	movw %cx, %gs
	movw %cx, %ss
	movl %esi, %esp
	ret

// Paging is on: the flat segments, then the rest of the start-up on the
// stack given (process 0's pcb) with no frame.
	.text
	.globl entry_go_flat
entry_go_flat:                      // (stack top, function): does not return
	movl 4(%esp), %ecx
	movl 8(%esp), %edx
	ljmp $SEL_FLAT_CODE, $3f
3:	movl $SEL_FLAT_DATA, %eax
	movw %ax, %ds
	movw %ax, %es
	movw %ax, %fs
	movw %ax, %gs
	movw %ax, %ss
	movl %ecx, %esp
	xorl %ebp, %ebp
	call *%edx
4:	hlt
	jmp 4b

	.data
	.p2align 3
entry_gdt:
	.quad 0
	.quad 0x40cf9a000000ffff        // code, base 0x40000000, 4 GiB
	.quad 0x40cf92000000ffff        // data, base 0x40000000, 4 GiB
	.quad 0x00cf9a000000ffff        // code, flat
	.quad 0x00cf92000000ffff        // data, flat
entry_gdt_end:
	.p2align 2
	.word 0
entry_gdt_desc:
	.word entry_gdt_end - entry_gdt - 1
	.long PHYS(entry_gdt)

// The boot stack used before paging: initialised data, since the entry
// clears the uninitialised data while running on it.
	.section .data.tmpstk, "aw"
	.p2align 4
	.space 8192
	.globl tmpstk
tmpstk:

#endif

	.section .note.GNU-stack, "", @progbits
