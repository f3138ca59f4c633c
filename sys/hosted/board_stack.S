// Stack and context switching of the hosted CPU.
//
// board_switch_stack(top, fn): runs fn on the stack that ends at top; fn
// never returns.
//
// board_swapctx(save, load): stores the callee-saved registers, the stack
// pointer, the return point, MXCSR and the x87 control word into save and
// resumes the context in load, which sees its own board_swapctx (or the
// entry point of a new context) return. Both point at a hosted_regs record.
//
// board_savectx(save): stores the same registers and returns.

#define HR_RBX 0
#define HR_RBP 8
#define HR_R12 16
#define HR_R13 24
#define HR_R14 32
#define HR_R15 40
#define HR_RSP 48
#define HR_RIP 56
#define HR_MXCSR 64
#define HR_FPUCW 68

        .text
        .globl  board_switch_stack
        .type   board_switch_stack, @function
board_switch_stack:
        movq    %rdi, %rsp
        xorl    %ebp, %ebp
        callq   *%rsi
        ud2
        .size   board_switch_stack, . - board_switch_stack

// Saves the caller's callee-saved registers, its return address and stack
// pointer, MXCSR and the x87 control word into the record at %rdi.
        .macro  SAVE_HOST_CONTEXT
        movq    (%rsp), %rax
        movq    %rax, HR_RIP(%rdi)
        leaq    8(%rsp), %rax
        movq    %rax, HR_RSP(%rdi)
        movq    %rbx, HR_RBX(%rdi)
        movq    %rbp, HR_RBP(%rdi)
        movq    %r12, HR_R12(%rdi)
        movq    %r13, HR_R13(%rdi)
        movq    %r14, HR_R14(%rdi)
        movq    %r15, HR_R15(%rdi)
        stmxcsr HR_MXCSR(%rdi)
        fnstcw  HR_FPUCW(%rdi)
        .endm

        .globl  board_savectx
        .type   board_savectx, @function
board_savectx:
        SAVE_HOST_CONTEXT
        ret
        .size   board_savectx, . - board_savectx

        .globl  board_swapctx
        .type   board_swapctx, @function
board_swapctx:
        SAVE_HOST_CONTEXT

        movq    HR_RBX(%rsi), %rbx
        movq    HR_RBP(%rsi), %rbp
        movq    HR_R12(%rsi), %r12
        movq    HR_R13(%rsi), %r13
        movq    HR_R14(%rsi), %r14
        movq    HR_R15(%rsi), %r15
        ldmxcsr HR_MXCSR(%rsi)
        fldcw   HR_FPUCW(%rsi)
        movq    HR_RSP(%rsi), %rsp
        jmpq    *HR_RIP(%rsi)
        .size   board_swapctx, . - board_swapctx
        .section .note.GNU-stack, "", @progbits

// board_fault_resume(record): the end of a host fault turned into a trap.
// Loads every register of the interrupted context from the record on its
// stack and continues at the saved return point, whose stack pointer it
// restores past the red zone.
        .text
        .globl  board_fault_resume
        .type   board_fault_resume, @function
board_fault_resume:
        movq    %rdi, %rsp
        fxrstor64 (%rsp)
        addq    $512, %rsp
        popq    %r15
        popq    %r14
        popq    %r13
        popq    %r12
        popq    %r11
        popq    %r10
        popq    %r9
        popq    %r8
        popq    %rdi
        popq    %rsi
        popq    %rbp
        popq    %rbx
        popq    %rdx
        popq    %rcx
        popq    %rax
        popfq
        movq    (%rsp), %rsp
        retq    $128
        .globl  board_fault_resume_end
board_fault_resume_end:
        .size   board_fault_resume, . - board_fault_resume
        .section .note.GNU-stack, "", @progbits
