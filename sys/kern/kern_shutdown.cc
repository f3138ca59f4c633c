// Panic.
// interim: prints "panic: " and the message, then halts; reboot, dumps and
// the debugger hooks come with the shutdown code.

#include "sys/systm.h"

#include "machine/cpufunc.h"

const char *panicstr;

extern "C" void panic(const char *fmt, ...) {
  va_list ap;
  if (panicstr == nullptr) panicstr = fmt;
  printf("panic: ");
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  printf("\n");
  for (;;) {
    disable_intr();
    halt();
  }
}
