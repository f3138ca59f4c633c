// The common return from traps, interrupts and system calls.

#include "sys/param.h"
#include "sys/systm.h"

#include "machine/frame.h"

// Leaves the kernel through `frame`.
extern "C" void doreti(struct trapframe *frame) {
  (void)frame;
  panic("doreti: no return to user mode");
}
