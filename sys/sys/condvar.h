#pragma once
// Condition variables: waiting for a condition under a sleep mutex.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mtx;

struct cv {
  const char *cv_description;  // the wait message
  int32_t cv_waiters;          // threads that may be waiting
};

__BEGIN_DECLS
void cv_init(struct cv *cvp, const char *desc);
void cv_destroy(struct cv *cvp);
void cv_wait(struct cv *cvp, struct mtx *mp);
int cv_wait_sig(struct cv *cvp, struct mtx *mp);
int cv_timedwait(struct cv *cvp, struct mtx *mp, int timo);
int cv_timedwait_sig(struct cv *cvp, struct mtx *mp, int timo);
void cv_signal(struct cv *cvp);
void cv_broadcastpri(struct cv *cvp, int pri);
__END_DECLS

#define cv_broadcast(cvp) cv_broadcastpri((cvp), -1)
#define cv_wmesg(cvp) ((cvp)->cv_description)
