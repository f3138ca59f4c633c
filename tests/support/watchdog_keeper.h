#pragma once
// The board's watchdog in a booted test node: its start-up arms the software
// watchdog with a 180-second period, which on a router the watchdog daemon
// keeps from running out. A node whose test runs longer starts this keeper
// once, a kernel thread that pets the watchdog every second with the
// period last set, as that daemon does. A kernel that stops scheduling
// threads still ends in "Loss of soft watchdog".

#include "platform/qrv_watchdog.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace testnode {

// platform: the watchdog daemon of the router's user space.
inline void watchdog_keeper_main(void *) {
  static int chan;
  for (;;) {
    // A board without a watchdog of its own counts down in software only.
    if (dogreset == nullptr || dogreset == no_dogreset)
      soft_dogreset(-1);
    else
      dogreset(-1);
    (void)tsleep(&chan, PZERO, "wdogpet", hz > 0 ? hz : 1);
  }
}

// Starts the keeper once; 0 or the error of the thread's creation.
inline int keep_watchdog() {
  static bool started;
  if (started) return 0;
  struct proc *p = nullptr;
  int error = kthread_create(watchdog_keeper_main, nullptr, &p, 0, 0, "wdogkeeper");
  started = error == 0;
  return error;
}

}  // namespace testnode
