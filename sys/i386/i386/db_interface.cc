// The debugger's view of machine state.
// interim: the debugger's machine interface (traps, registers, breakpoints)
// comes with the debugger; only the per-CPU printer exists.

#include "ddb/ddb.h"
#include "sys/pcpu.h"

extern "C" void db_show_mdpcpu(struct pcpu *pc) {
  db_printf("APIC ID      = %d\n", static_cast<int>(pc->pc_apic_id));
  db_printf("currentldt   = 0x%x\n", static_cast<u_int>(pc->pc_currentldt));
}
