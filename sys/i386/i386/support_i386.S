// User-memory access of the i386 target: the processor walks the page
// tables, and a fault inside an access resumes at the recovery address the
// routine armed in the current pcb's onfault (the page-fault path of trap
// puts it in the frame's eip). The hosted forms are in support.cc.

#if defined(HALVERN_I386)

#define VM_MAXUSER_ADDRESS 0xbfc00000
#define PCB_ONFAULT 580                 // struct pcb (static_assert in pcb.h)
#define PC_CURPCB 16                    // struct pcpu, through %fs
#define EFAULT 14
#define ENAMETOOLONG 63

#define ARM(label)                      \
	movl %fs:PC_CURPCB, %ecx;           \
	movl $label, PCB_ONFAULT(%ecx)
#define DISARM                          \
	movl %fs:PC_CURPCB, %ecx;           \
	movl $0, PCB_ONFAULT(%ecx)

#define ENTRY(name) \
	.p2align 4; .globl name; .type name, @function; name:

	.text

// generic_copyout(kernel source, user destination, length); copyout jumps
// here through copyout_vector (support.cc).
ENTRY(generic_copyout)
	pushl %esi
	pushl %edi
	ARM(copyout_fault)
	movl 12(%esp), %esi
	movl 16(%esp), %edi
	movl 20(%esp), %edx
	testl %edx, %edx
	jz 2f                               // nothing to copy: no check of the destination
	movl %edi, %eax
	addl %edx, %eax
	jc copyout_fault
	cmpl $VM_MAXUSER_ADDRESS, %eax
	ja copyout_fault
	movl %edx, %ecx
	shrl $2, %ecx
	cld
	rep movsl
	movl %edx, %ecx
	andl $3, %ecx
	rep movsb
2:	DISARM
	popl %edi
	popl %esi
	xorl %eax, %eax
	ret
	.globl copyout_fault
copyout_fault:
	DISARM
	popl %edi
	popl %esi
	movl $EFAULT, %eax
	ret

// generic_copyin(user source, kernel destination, length): the source is checked
// even for length 0.
ENTRY(generic_copyin)
	pushl %esi
	pushl %edi
	ARM(copyin_fault)
	movl 12(%esp), %esi
	movl 16(%esp), %edi
	movl 20(%esp), %edx
	movl %esi, %eax
	addl %edx, %eax
	jc copyin_fault
	cmpl $VM_MAXUSER_ADDRESS, %eax
	ja copyin_fault
	movl %edx, %ecx
	shrl $2, %ecx
	cld
	rep movsl
	movl %edx, %ecx
	andl $3, %ecx
	rep movsb
	DISARM
	popl %edi
	popl %esi
	xorl %eax, %eax
	ret
	.globl copyin_fault
copyin_fault:
	DISARM
	popl %edi
	popl %esi
	movl $EFAULT, %eax
	ret

// Single fetches and stores.
#define FETCH(name, limit, ...)            \
ENTRY(name)                                 \
	ARM(fusufault);                         \
	movl 4(%esp), %edx;                     \
	cmpl $limit, %edx;                      \
	ja fusufault;                           \
	__VA_ARGS__;                            \
	DISARM;                                 \
	ret

FETCH(fuword, VM_MAXUSER_ADDRESS - 4, movl (%edx), %eax)
FETCH(fuword32, VM_MAXUSER_ADDRESS - 4, movl (%edx), %eax)
FETCH(fuword16, VM_MAXUSER_ADDRESS - 2, movzwl (%edx), %eax)
FETCH(fubyte, VM_MAXUSER_ADDRESS - 1, movzbl (%edx), %eax)

#define STORE(name, limit, ...)            \
ENTRY(name)                                 \
	ARM(fusufault);                         \
	movl 4(%esp), %edx;                     \
	cmpl $limit, %edx;                      \
	ja fusufault;                           \
	movl 8(%esp), %eax;                     \
	__VA_ARGS__;                            \
	DISARM;                                 \
	xorl %eax, %eax;                        \
	ret

STORE(suword, VM_MAXUSER_ADDRESS - 4, movl %eax, (%edx))
STORE(suword32, VM_MAXUSER_ADDRESS - 4, movl %eax, (%edx))
STORE(suword16, VM_MAXUSER_ADDRESS - 2, movw %ax, (%edx))
STORE(subyte, VM_MAXUSER_ADDRESS - 1, movb %al, (%edx))

// casuptr(address, expected, new): the value found; one processor, so no
// bus lock.
ENTRY(casuptr)
	ARM(fusufault)
	movl 4(%esp), %edx
	cmpl $VM_MAXUSER_ADDRESS - 4, %edx
	ja fusufault
	movl 8(%esp), %eax
	movl 12(%esp), %ecx
	cmpxchgl %ecx, (%edx)
	DISARM
	ret

	.globl fusufault
fusufault:
	DISARM
	movl $-1, %eax
	ret

// copyinstr(user source, kernel destination, maximum, copied count or 0);
// ebx counts the bytes copied, also when a fault resumes at cpystrflt.
ENTRY(copyinstr)
	pushl %esi
	pushl %edi
	pushl %ebx
	ARM(cpystrflt)
	movl 16(%esp), %esi
	movl 20(%esp), %edi
	movl 24(%esp), %edx                 // the maximum
	xorl %ebx, %ebx
	movl $VM_MAXUSER_ADDRESS, %eax
	subl %esi, %eax
	jbe 3f                              // at or above the top of user space
	cmpl %edx, %eax
	jae 1f
	movl %eax, %edx                     // the copy stops at the top
1:	cmpl %edx, %ebx
	jae 2f
	movb (%esi,%ebx), %al
	movb %al, (%edi,%ebx)
	incl %ebx
	testb %al, %al
	jnz 1b
	xorl %eax, %eax                     // the NUL is copied
	jmp 4f
2:	movl $ENAMETOOLONG, %eax            // no NUL within the maximum
	leal (%esi,%ebx), %ecx
	cmpl $VM_MAXUSER_ADDRESS, %ecx
	jb 4f
3:	movl $EFAULT, %eax                  // it ran into the top of user space
	jmp 4f
	.globl cpystrflt
cpystrflt:
	movl $EFAULT, %eax
4:	movl 28(%esp), %ecx
	testl %ecx, %ecx
	jz 5f
	movl %ebx, (%ecx)
5:	DISARM
	popl %ebx
	popl %edi
	popl %esi
	ret

// lgdt(region): loads the descriptor table, then the kernel data selector
// into ds, es, gs and ss, the per-CPU selector into fs, and the kernel
// code selector into cs by a far return to the caller.
ENTRY(lgdt)
	movl 4(%esp), %eax
	lgdt (%eax)
	movl $0x28, %eax
	movw %ax, %ds
	movw %ax, %es
	movw %ax, %gs
	movw %ax, %ss
	movl $0x08, %eax
	movw %ax, %fs
	popl %eax
	pushl $0x20
	pushl %eax
	lret

// rdmsr_trap(msr, value): 0 with the value, or 13 when the read raised a
// protection fault (recovered through onfault while a pcb exists).
ENTRY(rdmsr_trap)
	movl %fs:PC_CURPCB, %edx
	testl %edx, %edx
	jz 1f
	movl $msr_fault, PCB_ONFAULT(%edx)
1:	movl 4(%esp), %ecx
	rdmsr
	movl 8(%esp), %ecx
	movl %eax, (%ecx)
	movl %edx, 4(%ecx)
	xorl %eax, %eax
	jmp 2f
msr_fault:
	movl $13, %eax
2:	movl %fs:PC_CURPCB, %edx
	testl %edx, %edx
	jz 3f
	movl $0, PCB_ONFAULT(%edx)
3:	ret

#endif

	.section .note.GNU-stack, "", @progbits
