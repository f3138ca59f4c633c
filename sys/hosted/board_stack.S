// board_switch_stack(top, fn): runs fn on the stack that ends at top; fn
// never returns.
        .text
        .globl  board_switch_stack
        .type   board_switch_stack, @function
board_switch_stack:
        movq    %rdi, %rsp
        xorl    %ebp, %ebp
        callq   *%rsi
        ud2
        .size   board_switch_stack, . - board_switch_stack
        .section .note.GNU-stack, "", @progbits
