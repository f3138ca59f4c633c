// Entering and leaving a BIOS call in virtual-8086 mode on the i386
// target. vm86_bioscall (vm86.cc) prepares the call's frame at the top of
// the vm86 stack, the vm86 task state and the address space, then calls
// vm86_enter, which leaves through the common return (no pending work for
// the frame of a BIOS call) into virtual-8086 mode. What the BIOS code
// cannot do there comes back as a trap on the vm86 task's ring-0 stack;
// when the call has ended, vm86_biosret calls vm86_leave, which resumes
// vm86_enter's caller with the registers it had.

#if defined(HALVERN_I386)

	.text
	.globl vm86_enter, vm86_leave
	.type vm86_enter, @function
vm86_enter:                         // (struct vm86frame *frame)
	pushl %ebp
	pushl %ebx
	pushl %esi
	pushl %edi
	movl %gs, %eax                  // leaving virtual-8086 mode clears %gs
	pushl %eax
	movl %esp, vm86_saved_esp
	movl 24(%esp), %esp
	jmp doreti

	.type vm86_leave, @function
vm86_leave:                         // does not return to its caller
	movl vm86_saved_esp, %esp
	popl %eax
	movw %ax, %gs
	popl %edi
	popl %esi
	popl %ebx
	popl %ebp
	ret

	.bss
	.p2align 2
vm86_saved_esp:
	.long 0

#endif

	.section .note.GNU-stack, "", @progbits
