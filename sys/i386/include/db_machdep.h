#pragma once
// What the debugger knows of the i386 processor: the breakpoint
// instruction, the trace flag, the instruction classes run control looks
// for, and where the stopped thread's program counter is kept.

#include "ddb/ddb.h"
#include "sys/kdb.h"

#include "machine/frame.h"
#include "machine/pcb.h"

#define BKPT_INST 0xcc  // int3
#define BKPT_SIZE 1
#define PSL_T_FLAG 0x100  // the trace flag of the flags word

#define T_BPTFLT_TYPE 3   // the breakpoint trap
#define T_TRCTRAP_TYPE 1  // the trace trap

// The stopped thread's program counter: its context's, or the trap frame's
// for an entry before the first thread exists.
#define PC_REGS()                                                                  \
  (kdb_thrctx != nullptr  ? static_cast<db_expr_t>(static_cast<int32_t>(kdb_thrctx->pcb_eip)) \
   : kdb_frame != nullptr ? static_cast<db_expr_t>(kdb_frame->tf_eip)                          \
                          : 0)

// Instruction classes, from the 32-bit word at the program counter.
#define inst_trap_return(ins) (((ins) & 0xff) == 0xcf)  // iret
#define inst_return(ins) (((ins) & 0xff) == 0xc3)       // ret
#define inst_call(ins) (((ins) & 0xff) == 0xe8 || ((ins) & 0x38ff) == 0x10ff)

__BEGIN_DECLS
// Fault-catching copies from and into kernel memory; non-zero after a fault.
int db_read_bytes(db_addr_t addr, size_t size, char *data);
int db_write_bytes(db_addr_t addr, size_t size, const char *data);
db_addr_t db_disasm(db_addr_t loc, bool altfmt);
// The machine's record of nested faults, taken before a jump buffer is set
// and given back when a fault returns into it.
int db_md_fault_mark(void);
void db_md_fault_unwind(int mark);
__END_DECLS
