// fork_trampoline: where a new thread's first switch lands. It runs the
// function and argument its pcb was given with the thread's frame, then
// leaves for user mode through that frame.
        .text
        .globl  fork_trampoline
        .type   fork_trampoline, @function
fork_trampoline:
#if defined(__x86_64__)
        callq   board_context_started
        movq    %r12, %rdi
        movq    %rbx, %rsi
        movq    %r13, %rdx
        callq   fork_exit
        movq    %r13, %rdi
        callq   doreti
        movq    %r13, %rdi
        callq   user_return     // the iret to the new thread's program
        ud2
#else
        leal    4(%esp), %eax
        pushl   %eax            // the frame
        pushl   %ebx            // argument
        pushl   %esi            // function
        call    fork_exit
        addl    $16, %esp       // the arguments and the word below the frame
        jmp     doreti          // with the stack pointer at the frame
#endif
        .size   fork_trampoline, . - fork_trampoline
        .section .note.GNU-stack, "", @progbits
