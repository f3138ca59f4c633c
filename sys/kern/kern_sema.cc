// Counting semaphores.

#include "sys/sema.h"

#include "sys/errno.h"
#include "sys/systm.h"

// One mutex guards the count and the number of sleepers; a wait gives it up while it sleeps and
// holds it again when it tests the count. A post adds one and signals the condition variable for a
// single sleeper, which then takes the unit itself if no other thread was quicker.
extern "C" void sema_init(struct sema *sema, int value, const char *description) {
  bzero(sema, sizeof(*sema));
  mtx_init(&sema->sema_mtx, "sema backing lock", description, MTX_NOWITNESS | MTX_QUIET);
  cv_init(&sema->sema_cv, description);
  sema->sema_value = value;
}

extern "C" void sema_destroy(struct sema *sema) {
  mtx_destroy(&sema->sema_mtx);
  cv_destroy(&sema->sema_cv);
}

extern "C" void _sema_post(struct sema *sema, const char *, int) {
  mtx_lock(&sema->sema_mtx);
  sema->sema_value++;
  if (sema->sema_waiters != 0 && sema->sema_value > 0) cv_signal(&sema->sema_cv);
  mtx_unlock(&sema->sema_mtx);
}

extern "C" void _sema_wait(struct sema *sema, const char *, int) {
  mtx_lock(&sema->sema_mtx);
  // A woken thread looks again because another may have taken the unit between the post and its
  // return from cv_wait.
  while (sema->sema_value == 0) {
    sema->sema_waiters++;
    cv_wait(&sema->sema_cv, &sema->sema_mtx);
    sema->sema_waiters--;
  }
  sema->sema_value--;
  mtx_unlock(&sema->sema_mtx);
}

extern "C" int _sema_timedwait(struct sema *sema, int timo, const char *, int) {
  int error = 0;
  mtx_lock(&sema->sema_mtx);
  while (sema->sema_value == 0 && error == 0) {
    sema->sema_waiters++;
    error = cv_timedwait(&sema->sema_cv, &sema->sema_mtx, timo);
    sema->sema_waiters--;
  }
  int ret;
  // The count decides, not the error: a post that arrives together with the timeout is still taken
  // and 0 returned.
  if (sema->sema_value > 0) {
    sema->sema_value--;
    ret = 0;
  } else {
    ret = error;
  }
  mtx_unlock(&sema->sema_mtx);
  return ret;
}

extern "C" int _sema_trywait(struct sema *sema, const char *, int) {
  mtx_lock(&sema->sema_mtx);
  int ret = 0;
  if (sema->sema_value > 0) {
    sema->sema_value--;
    ret = 1;
  }
  mtx_unlock(&sema->sema_mtx);
  return ret;
}

extern "C" int sema_value(struct sema *sema) {
  mtx_lock(&sema->sema_mtx);
  int v = sema->sema_value;
  mtx_unlock(&sema->sema_mtx);
  return v;
}
