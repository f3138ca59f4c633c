// The 16-bit protected-mode BIOS call of the i386 target. bios16 has
// written the descriptors, the callee's arguments in the stack page at
// virtual 0 and bioscall_vector (entry offset, 16-bit code selector).
// bios16_call switches to that stack and enters bios16_jmp through the
// 32-bit trampoline segment (0x68, based at bios16_jmp's page), so that
// the 16-bit far call pushes a return offset the callee's 16-bit far
// return can reach; the callee returns into the trampoline segment,
// which jumps back into the kernel code segment.

#if defined(HALVERN_I386)

	.text
	.globl bios16_call
	.type bios16_call, @function
bios16_call:                        // (struct bios_register_set *r, uint32_t stack)
	pushl %ebp
	movl %esp, %ebp
	pushl %ebx
	pushl %esi
	pushl %edi
	pushl %ds
	pushl %es
	pushl %fs
	pushl %gs
	pushfl
	cli
	pushl 8(%ebp)                   // the register record, found again on return
	movl %esp, bioscall_frame
	// The far pointer of a call with 16-bit operands: offset, selector.
	movl bioscall_vector, %eax
	movw %ax, bios16_vector
	movw bioscall_vector+4, %ax
	movw %ax, bios16_vector+2
	movl 12(%ebp), %eax
	movl %eax, bioscall_stack
	movl 8(%ebp), %eax
	movl 4(%eax), %ebx
	movl 8(%eax), %ecx
	movl 12(%eax), %edx
	movl 16(%eax), %esi
	movl 20(%eax), %edi
	movl 0(%eax), %eax
	movl bioscall_stack, %esp       // the callee's stack page at virtual 0
	// Far return into the trampoline segment.
	pushl $0x68
	pushl $(bios16_tramp - bios16_jmp)
	lret

	.p2align 12
	.globl bios16_jmp
	.type bios16_jmp, @function
bios16_jmp:
bios16_tramp:
	lcallw *bios16_vector
	setc %ss:bios16_carry
	// Back to the kernel code segment at its absolute address.
	ljmp $0x20, $bios16_back
	.p2align 4
bios16_back:
	movl $0x28, %ebp                // flat kernel data
	movl %ebp, %ds
	movl %ebp, %es
	movl bioscall_frame, %esp
	popl %ebp                       // the register record
	movl %eax, 0(%ebp)
	movl %ebx, 4(%ebp)
	movl %ecx, 8(%ebp)
	movl %edx, 12(%ebp)
	movl %esi, 16(%ebp)
	movl %edi, 20(%ebp)
	popfl
	popl %gs
	popl %fs
	popl %es
	popl %ds
	movzbl bios16_carry, %eax
	popl %edi
	popl %esi
	popl %ebx
	popl %ebp
	ret

	.data
	.p2align 2
bios16_vector:
	.word 0, 0
bios16_carry:
	.byte 0

#endif

	.section .note.GNU-stack, "", @progbits
