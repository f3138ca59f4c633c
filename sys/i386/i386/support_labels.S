// Recovery addresses of the user-memory routines. A fault inside one of
// them resumes here: the page-fault path stores the armed address in the
// frame's eip.
#if defined(HALVERN_HOSTED)
        .text
        .globl  copyin_fault, copyout_fault, fusufault, cpystrflt
copyin_fault:
        ud2
copyout_fault:
        ud2
fusufault:
        ud2
cpystrflt:
        ud2
#endif
        .section .note.GNU-stack, "", @progbits
