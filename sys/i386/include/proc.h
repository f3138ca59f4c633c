#pragma once
// The machine-dependent parts of threads and processes.

#include "sys/types.h"

struct proc_ldt;

struct mdthread {
  int32_t md_spinlock_count;  // spin-lock nesting
  uint32_t md_saved_flags;    // flags saved by the outermost spin-lock entry
};

struct mdproc {
  struct proc_ldt *md_ldt;  // the process's own LDT, or none
};
