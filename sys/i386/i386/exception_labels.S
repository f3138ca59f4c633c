// Instruction addresses of the common return's restore that can fault, and
// the recovery entries trap sends such a fault to. The hosted return checks
// the selectors itself and raises the fault at these addresses.
#if defined(HALVERN_HOSTED)
        .text
        .globl  doreti_popl_fs, doreti_exit, doreti_popl_es, doreti_popl_ds, doreti_iret
        .globl  doreti_iret_fault, doreti_popl_ds_fault, doreti_popl_es_fault, doreti_popl_fs_fault
doreti_exit:
doreti_popl_fs:
        ud2
doreti_popl_es:
        ud2
doreti_popl_ds:
        ud2
doreti_iret:
        ud2
doreti_iret_fault:
        ud2
doreti_popl_ds_fault:
        ud2
doreti_popl_es_fault:
        ud2
doreti_popl_fs_fault:
        ud2
#endif
        .section .note.GNU-stack, "", @progbits
