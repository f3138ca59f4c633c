#pragma once
// The pipe map and page holds of pipe_vm_stand_in.cc.

#include "support/user_memory.h"

struct pipe_vm_stats {
  const user_memory *um = nullptr;  // the pages a writer can hold
  int holds = 0;     // pages held so far
  int held = 0;      // pages held now
  int max_held = 0;  // most pages held at once
  // Set: the next copy from held pages first sleeps on &pipe_vm until the
  // test wakes it, as a reader whose destination page must be read in.
  bool stall_next_copy = false;
  bool stalled = false;  // a copy sleeps now
};
extern pipe_vm_stats pipe_vm;

// Empties the pipe map and installs it; holds come from um's pages.
void pipe_vm_reset(const user_memory *um);
