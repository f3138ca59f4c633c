#pragma once
// Services the device framework calls whose own modules are not in the
// tree yet: sleep and wakeup, select records, and the ioctl and poll names.
// Each block falls away when the real header exists.

#include "sys/cdefs.h"
#include "sys/systm.h"
#include "sys/types.h"

struct mtx;
struct thread;

#if __has_include("sys/sleep_interim.h")
#include "sys/sleep_interim.h"
#else
// interim: sleep and wakeup come with the sleep-queue code.
__BEGIN_DECLS
int msleep(void *chan, struct mtx *mtx, int pri, const char *wmesg, int timo);
void wakeup(void *chan);
__END_DECLS
#define PCATCH 0x100
#define PDROP 0x200
#define BUS_SLEEP_INTERIM 1
#endif

#if __has_include("sys/selinfo.h")
#include "sys/selinfo.h"
#else
// interim: select records come with the descriptor code.
struct selinfo {
  struct thread *si_thread;
  int si_flags;
};
#define SI_RECORDED 0x0001
__BEGIN_DECLS
void selrecord(struct thread *selector, struct selinfo *sip);
void selwakeup(struct selinfo *sip);
void selwakeuppri(struct selinfo *sip, int pri);
__END_DECLS
#define BUS_SELECT_INTERIM 1
#endif

#ifndef FIONBIO
#define FIONBIO 0x8004667e
#endif
#ifndef FIOASYNC
#define FIOASYNC 0x8004667d
#endif
#ifndef POLLIN
#define POLLIN 0x0001
#endif
#ifndef POLLRDNORM
#define POLLRDNORM 0x0040
#endif
