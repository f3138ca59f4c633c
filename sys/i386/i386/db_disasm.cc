// The debugger's instruction display.
// interim: the i386 disassembler is not written yet; an instruction is
// shown as its first byte and the display advances by that one byte.

#include "ddb/ddb.h"

#include "machine/db_machdep.h"

extern "C" db_addr_t db_disasm(db_addr_t loc, bool) {
  db_printf(".byte\t%#x\n", static_cast<uint32_t>(db_get_value(loc, 1, false)) & 0xff);
  return loc + 1;
}
