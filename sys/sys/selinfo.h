#pragma once
// The record on which threads wait for a descriptor or device in select
// and poll.

#include "sys/cdefs.h"

struct thread;

// interim: one flag says a selector waits; the per-thread select lists
// come with the descriptor code.
struct selinfo {
  struct thread *si_thread;  // the last thread that recorded itself
  int si_flags;
};
#define SI_RECORDED 0x0001  // a selector waits on the record

__BEGIN_DECLS
void selrecord(struct thread *selector, struct selinfo *sip);
void selwakeup(struct selinfo *sip);
void selwakeuppri(struct selinfo *sip, int pri);
__END_DECLS
