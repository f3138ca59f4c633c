#pragma once
// Trap numbers: what the entry stubs store in a frame's trapno.

#define T_PRIVINFLT 1   // privileged instruction
#define T_BPTFLT 3      // breakpoint
#define T_ARITHTRAP 6   // floating-point error
#define T_PROTFLT 9     // protection fault
#define T_TRCTRAP 10    // trace
#define T_PAGEFLT 12    // page fault
#define T_ALIGNFLT 14   // alignment
#define T_DIVIDE 18     // divide error
#define T_NMI 19        // non-maskable interrupt
#define T_OFLOW 20      // overflow
#define T_BOUND 21      // bound range
#define T_DNA 22        // device not available
#define T_DOUBLEFLT 23
#define T_FPOPFLT 24    // coprocessor operand fetch
#define T_TSSFLT 25     // invalid task-state segment
#define T_SEGNPFLT 26   // segment not present
#define T_STKFLT 27     // stack fault
#define T_MCHK 28       // machine check
#define T_XMMFLT 29     // SIMD floating-point
#define T_RESERVED 30   // unexpected vector
#define T_MAXTRAP 30

// Page-fault error code bits.
#define PGEX_P 0x01  // protection violation (else page not present)
#define PGEX_W 0x02  // write
#define PGEX_U 0x04  // from user mode
