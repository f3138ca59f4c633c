// The user-mode signal trampolines. The kernel copies the block from
// sigcode to esigcode to the top of every user stack; a handler's frame
// holds the handler address at 16 and the saved context further up. Each
// trampoline calls the handler, then hands the context back to the kernel
// with its return system call. They are i386 code on every target.

#define SIGF_HANDLER 16
#define SIGF_UC 32              // context of the current frame
#define SIGF_UC4 20             // context of the 4.x frame
#define SIGF_SC 20              // context of the old frame
#define UC_EFLAGS 84
#define UC_GS 20
#define SC_PS 24
#define SC_GS 68
#define PSL_VM 0x20000
#define SYS_sigreturn 417
#define SYS_halvern4_sigreturn 344
#define SYS_osigreturn 103

        .section .rodata.sigcode, "a"
        .code32
        .balign 32
        .globl sigcode, halvern4_sigcode, osigcode, esigcode
sigcode:
        call    *SIGF_HANDLER(%esp)
        lea     SIGF_UC(%esp), %eax
        pushl   %eax
        testl   $PSL_VM, UC_EFLAGS(%eax)
        jne     1f
        movw    UC_GS(%eax), %gs        // the handler may have changed it
1:      movl    $SYS_sigreturn, %eax
        pushl   %eax                    // a false return address
        int     $0x80
0:      jmp     0b
        .balign 32, 0x90

halvern4_sigcode:
        call    *SIGF_HANDLER(%esp)
        lea     SIGF_UC4(%esp), %eax
        pushl   %eax
        testl   $PSL_VM, UC_EFLAGS(%eax)
        jne     1f
        movw    UC_GS(%eax), %gs
1:      movl    $SYS_halvern4_sigreturn, %eax
        pushl   %eax
        int     $0x80
0:      jmp     0b
        .balign 32, 0x90

osigcode:
        call    *SIGF_HANDLER(%esp)
        lea     SIGF_SC(%esp), %eax
        pushl   %eax
        testl   $PSL_VM, SC_PS(%eax)
        jne     1f
        movw    SC_GS(%eax), %gs
1:      movl    $SYS_osigreturn, %eax
        pushl   %eax
        int     $0x80
0:      jmp     0b
        .balign 32, 0x90
esigcode:

        .globl szsigcode, szhalvern4_sigcode, szosigcode
        .balign 4
szsigcode:
        .long   esigcode - sigcode
szhalvern4_sigcode:
        .long   esigcode - halvern4_sigcode
szosigcode:
        .long   esigcode - osigcode
#if defined(__x86_64__)
        .code64
#endif
        .section .note.GNU-stack, "", @progbits
