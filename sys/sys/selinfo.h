#pragma once
// The record on which threads wait for a descriptor or device in select
// and poll, and the note list of kqueue filters on the same object.

#include "sys/cdefs.h"
#include "sys/event.h"
#include "sys/queue.h"

struct mtx;
struct thread;

struct selinfo {
  tailq_entry<struct selinfo> si_thrlist;  // on the recording thread's td_selq, under sellock
  struct thread *si_thread;                // the recording thread, or null
  struct knlist si_note;                   // kqueue notes of the object
  uint16_t si_flags;                       // SI_COLL
};
#define SI_COLL 0x0001  // more than one thread wanted the record

#define SEL_WAITING(si) ((si)->si_thread != nullptr || ((si)->si_flags & SI_COLL) != 0)

extern struct mtx sellock;  // "sellck": every record's links and recording thread

__BEGIN_DECLS
void selrecord(struct thread *selector, struct selinfo *sip);
void selwakeup(struct selinfo *sip);
void selwakeuppri(struct selinfo *sip, int pri);
void clear_selinfo_list(struct thread *td);
// Marks the thread as selecting (TDF_SELECT), or no longer.
void set_selecting(struct thread *td, int on);
void selectinit(void *);
__END_DECLS
