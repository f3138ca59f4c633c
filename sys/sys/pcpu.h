#pragma once
// The per-CPU record: how the kernel finds the current thread.
// interim: only the current and idle threads, in one record; the per-CPU
// records with their machine part replace this.

#include "sys/cdefs.h"

struct thread;

struct pcpu {
  struct thread *pc_curthread;   // NULL: no thread yet
  struct thread *pc_idlethread;
};

__BEGIN_DECLS
extern struct pcpu pcpu_interim;
__END_DECLS

#define PCPU_GET(member) (pcpu_interim.pc_##member)
#define PCPU_SET(member, value) (pcpu_interim.pc_##member = (value))
#define curthread PCPU_GET(curthread)
