// The machine's way out: reset and halt.

#include "sys/param.h"
#include "sys/reboot.h"
#include "sys/systm.h"

#include "machine/clock.h"
#include "machine/cpufunc.h"
#include "machine/cputypes.h"
#include "machine/md_var.h"
#include "machine/pmap.h"

namespace {
#if !defined(HALVERN_HOSTED)
constexpr uint16_t kPciConfAddr = 0xcf8, kPciConfData = 0xcfc;
constexpr uint32_t kGeodeResetReg = 0x80009044;  // the processor's own reset control
constexpr uint16_t kKbdcCommand = 0x64;
constexpr uint8_t kKbdcPulseReset = 0xfe;

// Each way of resetting the machine in turn, the last one a triple fault.
[[noreturn]] void cpu_reset_real(void) {
  if (cpu == CPU_GEODE1100) {
    outl(kPciConfAddr, kGeodeResetReg);
    outb(kPciConfData, 0xf);
  }
  outb(kKbdcCommand, kKbdcPulseReset);
  DELAY(500000);
  printf("Keyboard reset did not work, attempting CPU shutdown\n");
  DELAY(1000000);
  // No directory, no mappings: the next access faults, and so does every
  // fault handler after it.
  bzero(PTD, PAGE_SIZE);
  invltlb();
  for (;;) {
  }
}
#endif
}  // namespace

extern "C" void cpu_reset(void) {
  disable_intr();
#if defined(HALVERN_HOSTED)
  board_reset();  // the board's reset line
  for (;;) halt();
#else
  cpu_reset_real();
#endif
}

extern "C" void cpu_halt(void) {
  for (;;) {
    disable_intr();
    halt();
  }
}
