// interim: delayed releases whose holder has no replication record (its
// kind is not registered) wait in a small list until a test acknowledges
// them all.

#include "netrtsock/rts_delay_unref_interim.h"

#include "sys/malloc.h"
#include "sys/systm.h"

namespace {
struct delayed {
  delayed *next;
  rnh_t *nh;
  void (*done)(rnh_t *nh);
};
delayed *pending;
unsigned npending;
}  // namespace

__weak void rnh_delay_unref_op(rnh_t *nh, void (*done)(rnh_t *)) {
  if (nh == nullptr) return;
  auto *d = static_cast<delayed *>(malloc(sizeof(delayed), M_TEMP, M_NOWAIT | M_ZERO));
  if (d == nullptr) {
    // Without memory the release cannot wait: it happens now.
    if (done != nullptr)
      done(nh);
    else
      rnh_unhold(nh);
    return;
  }
  d->nh = nh;
  d->done = done;
  d->next = pending;
  pending = d;
  npending++;
}

__weak void rts_delay_unref_ack_all(void) {
  while (delayed *d = pending) {
    pending = d->next;
    npending--;
    rnh_t *nh = d->nh;
    void (*done)(rnh_t *) = d->done;
    free(d, M_TEMP);
    if (done != nullptr)
      done(nh);
    else
      rnh_unhold(nh);
  }
}

__weak unsigned rts_delay_unref_pending(void) { return npending; }
