// The multiboot entry: the boot loader's stand-in on the i386 target. The
// firmware's multiboot loader (QEMU's -kernel) loads the image's segments at
// their physical addresses and enters here with paging off, flat segments,
// EAX the multiboot magic and EBX the physical address of its information.
// The shim lays out what our own loader would leave for the kernel and
// enters btext with the loader's argument words on the stack.

#define MB_MAGIC 0x1badb002
#define MB_FLAGS 0x00000003  // modules page-aligned, memory information wanted

	.section .multiboot, "a"
	.p2align 2
	.long MB_MAGIC
	.long MB_FLAGS
	.long -(MB_MAGIC + MB_FLAGS)

	.section .mbshim.text, "ax"
	.code32
	.globl mb_entry
mb_entry:
	cli
	cld
	movl $mb_stack_top, %esp
	xorl %ebp, %ebp
	pushl %ebx
	pushl %eax
	call mb_shim_main        // the loader's stack pointer, or 0
	testl %eax, %eax
	jz mb_halt
	movl %eax, %esp
	jmp *mb_btext_entry

// The kernel returns here when it refuses what it was given.
	.globl mb_return
mb_return:
	call mb_shim_returned
mb_halt:
	cli
	hlt
	jmp mb_halt

	.section .mbshim.bss, "aw", @nobits
	.p2align 4
mb_stack:
	.space 8192
mb_stack_top:

	.section .mbshim.data, "aw"
	.p2align 2
mb_btext_entry:
	.long btext - 0xc0000000

	.section .note.GNU-stack, "", @progbits
