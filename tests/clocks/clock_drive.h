#pragma once
// Drives the clock from a test: each tick is one clock interrupt taken in
// kernel mode; the clock's software interrupt, run as the interrupt
// returns, runs the callouts that fall due.

#include "sys/interrupt.h"
#include "sys/kclock.h"
#include "sys/sched.h"
#include "support/kernel_threads.h"

#include "machine/cpufunc.h"

inline void clock_ticks(int n) {
  kernel_threads_start();
  enable_intr();
  if (softclock_ih == nullptr) start_softintr(nullptr);
  struct clockframe kernel_frame = {0x1000, 0x8, 0x2};
  while (n-- > 0) {
    hardclock(&kernel_frame);
    kernel_threads_run();
  }
}
