#pragma once
// Per-process machine extensions: a private LDT.

#include "sys/types.h"
#include "machine/segments.h"

struct thread;

struct proc_ldt {
  caddr_t ldt_base;        // the descriptors
  int ldt_len;             // number of descriptors
  int ldt_refcnt;          // processes sharing it
  union descriptor ldt_sd; // its GDT descriptor
};

__BEGIN_DECLS
void set_user_ldt(struct mdproc *mdp);
__END_DECLS
