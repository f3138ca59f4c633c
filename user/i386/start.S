// The start file and the system-call stubs of the i386 user programs.
//
// A new image starts at _start with the argument count at the stack
// pointer, the argument vector above it, then the environment vector.
// Every stub leaves the arguments where its caller pushed them: the kernel
// reads them as 32-bit words above the return address. On an error the
// kernel sets the carry flag and leaves the error number in eax; the stub
// stores it in errno and returns -1.

	.text
	.globl _start
	.type _start, @function
_start:
	xorl %ebp, %ebp
	movl (%esp), %eax               // argc
	leal 4(%esp), %ecx              // argv
	leal 8(%esp, %eax, 4), %edx     // envp, past argv's terminating 0
	andl $~15, %esp
	subl $4, %esp                   // the call leaves esp 16-byte aligned
	pushl %edx
	pushl %ecx
	pushl %eax
	call main
	pushl %eax
	call _exit
1:	hlt                             // not reached: exit does not return
	jmp 1b

#define SYSCALL(name, number)              \
	.globl name;                           \
	.type name, @function;                 \
name:                                      \
	movl $number, %eax;                    \
	int $0x80;                             \
	jc cerror;                             \
	ret

cerror:
	movl %eax, errno
	movl $-1, %eax
	movl $-1, %edx
	ret

SYSCALL(_exit, 1)
SYSCALL(read, 3)
SYSCALL(write, 4)
SYSCALL(open, 5)
SYSCALL(close, 6)
SYSCALL(wait4, 7)
SYSCALL(getpid, 20)
SYSCALL(accept, 30)
SYSCALL(getppid, 39)
SYSCALL(ioctl, 54)
SYSCALL(reboot, 55)
SYSCALL(execve, 59)
SYSCALL(munmap, 73)
SYSCALL(mprotect, 74)
SYSCALL(setitimer, 83)
SYSCALL(dup2, 90)
SYSCALL(socket, 97)
SYSCALL(bind, 104)
SYSCALL(listen, 106)
SYSCALL(setsockopt, 105)
SYSCALL(setsid, 147)
SYSCALL(sysarch, 165)
SYSCALL(__sysctl, 202)
SYSCALL(mmap, 197)
SYSCALL(sigprocmask, 340)
SYSCALL(sigsuspend, 341)
SYSCALL(kenv, 390)
SYSCALL(sigaction, 416)

// The child of fork sees edx 1 and returns 0.
	.globl fork
	.type fork, @function
fork:
	movl $2, %eax
	int $0x80
	jc cerror
	testl %edx, %edx
	jz 1f
	xorl %eax, %eax
1:	ret

// pipe returns both descriptors, in eax and edx.
	.globl pipe
	.type pipe, @function
pipe:
	movl $42, %eax
	int $0x80
	jc cerror
	movl 4(%esp), %ecx
	movl %eax, (%ecx)
	movl %edx, 4(%ecx)
	xorl %eax, %eax
	ret

	.bss
	.p2align 2
	.globl errno
errno:
	.long 0

	.section .note.GNU-stack, "", @progbits
