// A debugger back-end "ddb" for the tests: it answers a trap with its type
// when it runs as the only debugger entry.
#include "sys/kdb.h"
#include "sys/systm.h"

#include "machine/frame.h"
#include "machine/pcb.h"

int ddb_traps;
struct trapframe ddb_frame;
struct pcb ddb_pcb;
static int test_ddb_init() { return 1; }
static void test_ddb_trace() { printf("(trace)\n"); }
static int test_ddb_trap(int type, int) {
  ddb_traps++;
  if (kdb_frame != nullptr) ddb_frame = *kdb_frame;
  if (kdb_pcb != nullptr) ddb_pcb = *kdb_pcb;
  return kdb_active == 1 ? type : -1;
}
static struct kdb_dbbe ddb_dbbe = {"ddb", test_ddb_init, test_ddb_trace, test_ddb_trap, 0};
DATA_SET(kdb_dbbe_set, ddb_dbbe);
