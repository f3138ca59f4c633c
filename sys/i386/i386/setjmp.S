// setjmp(buf) saves the callee-saved registers, the stack pointer after the
// return and the return address, and returns 0; longjmp(buf) restores them
// and returns 1 from that setjmp. get_current_fp returns the frame pointer
// of its caller, which it leaves untouched.
        .text
#if defined(__x86_64__)
        .globl  halvern_setjmp, halvern_longjmp, get_current_fp
        .weak   __asan_handle_no_return
        .type   halvern_setjmp, @function
halvern_setjmp:
        movq    (%rsp), %rax            // return address
        leaq    8(%rsp), %rcx           // stack pointer after the return
        movq    %rbx, 0(%rdi)
        movq    %rcx, 8(%rdi)
        movq    %rbp, 16(%rdi)
        movq    %r12, 24(%rdi)
        movq    %r13, 32(%rdi)
        movq    %r14, 40(%rdi)
        movq    %r15, 48(%rdi)
        movq    %rax, 56(%rdi)
        xorl    %eax, %eax
        ret
        .size   halvern_setjmp, . - halvern_setjmp

        .type   halvern_longjmp, @function
halvern_longjmp:
        // Under AddressSanitizer the frames being left lose their poison
        // first, as for any jump out of them.
        movq    __asan_handle_no_return@GOTPCREL(%rip), %rax
        testq   %rax, %rax
        jz      1f
        pushq   %rdi
        call    *%rax
        popq    %rdi
1:      movq    0(%rdi), %rbx
        movq    8(%rdi), %rsp
        movq    16(%rdi), %rbp
        movq    24(%rdi), %r12
        movq    32(%rdi), %r13
        movq    40(%rdi), %r14
        movq    48(%rdi), %r15
        movl    $1, %eax
        jmpq    *56(%rdi)
        .size   halvern_longjmp, . - halvern_longjmp

        .type   get_current_fp, @function
get_current_fp:
        movq    %rbp, %rax
        ret
        .size   get_current_fp, . - get_current_fp
#else
        .globl  setjmp, longjmp, get_current_fp
        .type   setjmp, @function
setjmp:
        movl    4(%esp), %edx           // the buffer
        movl    (%esp), %ecx            // return address
        movl    %ebx, 0(%edx)
        leal    4(%esp), %eax           // stack pointer after the return
        movl    %eax, 4(%edx)
        movl    %ebp, 8(%edx)
        movl    %esi, 12(%edx)
        movl    %edi, 16(%edx)
        movl    %ecx, 20(%edx)
        xorl    %eax, %eax
        ret
        .size   setjmp, . - setjmp

        .type   longjmp, @function
longjmp:
        movl    4(%esp), %edx
        movl    0(%edx), %ebx
        movl    4(%edx), %esp
        movl    8(%edx), %ebp
        movl    12(%edx), %esi
        movl    16(%edx), %edi
        pushl   20(%edx)                // the saved return address on the restored stack
        movl    $1, %eax
        ret
        .size   longjmp, . - longjmp

        .type   get_current_fp, @function
get_current_fp:
        movl    %ebp, %eax
        ret
        .size   get_current_fp, . - get_current_fp
#endif
        .section .note.GNU-stack, "", @progbits
