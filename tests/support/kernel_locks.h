#pragma once
// The locks machine start-up makes before anything can take them: the
// turnstile chains, Giant and the scheduler lock. A fixture of a kernel that
// was not booted makes them here, once for the whole binary.

#include "sys/kernel.h"
#include "sys/linker_set.h"
#include "sys/mutex.h"
#include "sys/turnstile.h"

inline void kernel_locks_start() {
  static bool chains_made = false;
  if (!chains_made) {
    init_turnstiles();
    chains_made = true;
  }
  if (!mtx_initialized(&Giant)) mtx_init(&Giant, "Giant", nullptr, MTX_DEF | MTX_RECURSE);
  if (!mtx_initialized(&sched_lock)) mtx_init(&sched_lock, "sched lock", nullptr, MTX_SPIN | MTX_RECURSE);
}

// The modules' static locks (their start-up records of SI_SUB_LOCK), once,
// in a program that made none of them itself.
inline void static_locks_start() {
  static bool started = false;
  if (started) return;
  started = true;
  struct sysinit **sipp;
  SET_FOREACH(sipp, sysinit_set) {
    if ((*sipp)->subsystem == SI_SUB_LOCK) (*sipp)->func(const_cast<void *>((*sipp)->udata));
  }
}
