// A debugger back-end "gdb" for the tests, of the same priority as "ddb".
#include "sys/kdb.h"

int gdb_traps;
static int test_gdb_init() { return 1; }
static int test_gdb_trap(int, int) {
  gdb_traps++;
  return 1;
}
static struct kdb_dbbe gdb_dbbe = {"gdb", test_gdb_init, nullptr, test_gdb_trap, 0};
DATA_SET(kdb_dbbe_set, gdb_dbbe);
