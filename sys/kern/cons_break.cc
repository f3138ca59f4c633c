// A console break the real-time layer asked to defer: delivered from the
// 8259A entry once that layer lets it through.

#include "sys/param.h"
#include "sys/systm.h"

#include "machine/exception.h"

int breakpending;
int (*rtl_intercept_break)(void);

extern "C" void handle_deferred_break(void) {
  if (rtl_intercept_break != nullptr && rtl_intercept_break() != 0) return;
  breakpending = 0;
  __asm__ __volatile__("int3");
}
