// The floating-point unit.
// interim: the FPU code does not exist yet. Saving stores a freshly
// initialised control word (0x37f) in the save area, sets the task-switched
// bit and leaves the unit owned by nobody, as the real save does; no state
// is loaded back yet.

#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/systm.h"

#include "machine/cpufunc.h"
#include "machine/npx.h"
#include "machine/pcb.h"
#include "machine/cpuregs.h"

extern "C" void npxsave(union savefpu *addr) {
  bzero(addr, sizeof(*addr));
  addr->sv_87.en_cw = 0x37f;
  load_cr0(rcr0() | CR0_TS);
  PCPU_SET(fpcurthread, nullptr);
}

extern "C" void npxdrop(void) {
  load_cr0(rcr0() | CR0_TS);
  PCPU_SET(fpcurthread, nullptr);
}
