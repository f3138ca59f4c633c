// The machine's way out: reset and halt.

#include "sys/reboot.h"

#include "machine/cpufunc.h"

extern "C" void cpu_reset(void) {
  disable_intr();
#if defined(HALVERN_HOSTED)
  board_reset();
#else
  outb(0x64, 0xfe);  // pulse the reset line through the keyboard controller
#endif
  for (;;) halt();
}

extern "C" void cpu_halt(void) {
  for (;;) {
    disable_intr();
    halt();
  }
}
