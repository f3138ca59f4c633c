// Select and poll waiting.
// interim: a record only notes that a selector waits and forgets it when
// woken; the select and poll system calls and the sleeping selectors come
// with the descriptor code.

#include "sys/selinfo.h"

extern "C" void selrecord(struct thread *selector, struct selinfo *sip) {
  sip->si_thread = selector;
  sip->si_flags |= SI_RECORDED;
}

extern "C" void selwakeuppri(struct selinfo *sip, int) {
  sip->si_thread = nullptr;
  sip->si_flags &= ~SI_RECORDED;
}

extern "C" void selwakeup(struct selinfo *sip) { selwakeuppri(sip, 0); }
