#pragma once
// The kernel side of a test across two booted kernels (boot_pair.h): each
// step's result goes to the console for the test to read, and the kernel
// naps between its looks at the line. A run lasts longer than the board
// watchdog's first period, so each nap pats it, as the daemon that keeps
// it would.

#include <cstdio>

#include "platform/qrv_watchdog.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace boot_node {

inline int sleeper;

inline void result(const char *name, long v) { fprintf(stderr, "RESULT %s %ld\n", name, v); }

inline void nap() {
  if (dogreset != nullptr) dogreset(-1);
  (void)tsleep(&sleeper, PZERO, "nodewait", hz / 10 > 0 ? hz / 10 : 1);
}

// Naps until `done` holds or `seconds` have passed; whether it holds.
template <typename F>
bool wait_for(F done, int seconds) {
  for (int t = 0; t < seconds * 10; t++) {
    if (done()) return true;
    nap();
  }
  return done();
}

}  // namespace boot_node
