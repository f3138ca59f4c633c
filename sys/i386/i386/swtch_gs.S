// cpu_load_gs(selector): loads %gs. A fault at cpu_switch_load_gs (a
// selector the descriptor tables no longer accept) is recovered by the trap
// handler, which clears the selector and resumes.
        .text
        .globl  cpu_load_gs, cpu_switch_load_gs
        .type   cpu_load_gs, @function
cpu_load_gs:
#if defined(__x86_64__)
cpu_switch_load_gs:
        jmp     board_lgs
#else
        movl    4(%esp), %eax
cpu_switch_load_gs:
        movw    %ax, %gs
        ret
#endif
        .size   cpu_load_gs, . - cpu_load_gs
        .section .note.GNU-stack, "", @progbits
