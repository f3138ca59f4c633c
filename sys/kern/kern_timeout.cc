// Callouts.
// interim: one unsorted pending list, run by callout_tick in place of the
// clock's soft interrupt; the callout wheel, its spin lock and the timeout
// handles come with the clock code. `ticks` is weak until the clock code
// defines it.

#include "sys/callout.h"
#include "sys/mutex.h"
#include "sys/systm.h"

__weak int ticks;

namespace {
struct callout *pending_head;

void unlink(struct callout *c) {
  for (struct callout **pp = &pending_head; *pp != nullptr; pp = &(*pp)->c_next) {
    if (*pp == c) {
      *pp = c->c_next;
      break;
    }
  }
  c->c_next = nullptr;
  c->c_flags &= ~CALLOUT_PENDING;
}

// The first pending callout that is due, or NULL.
struct callout *next_due() {
  for (struct callout *c = pending_head; c != nullptr; c = c->c_next)
    if (c->c_time - ticks <= 0) return c;
  return nullptr;
}
}  // namespace

extern "C" void callout_init(struct callout *c, int mpsafe) {
  bzero(c, sizeof(*c));
  if (mpsafe) c->c_flags |= CALLOUT_MPSAFE;
}

extern "C" void callout_reset(struct callout *c, int to_ticks, void (*func)(void *), void *arg) {
  if (c->c_flags & CALLOUT_PENDING) unlink(c);
  if (to_ticks <= 0) to_ticks = 1;
  c->c_time = ticks + to_ticks;
  c->c_func = func;
  c->c_arg = arg;
  c->c_flags |= CALLOUT_ACTIVE | CALLOUT_PENDING;
  c->c_next = pending_head;
  pending_head = c;
}

extern "C" int _callout_stop_safe(struct callout *c, int) {
  c->c_flags &= ~CALLOUT_ACTIVE;
  if ((c->c_flags & CALLOUT_PENDING) == 0) return 0;
  unlink(c);
  return 1;
}

extern "C" void callout_tick(int n) {
  while (n-- > 0) {
    ticks++;
    struct callout *c;
    while ((c = next_due()) != nullptr) {
      unlink(c);
      c->c_flags &= ~CALLOUT_ACTIVE;
      bool giant = (c->c_flags & CALLOUT_MPSAFE) == 0;
      if (giant) mtx_lock(&Giant);
      c->c_func(c->c_arg);
      if (giant) mtx_unlock(&Giant);
    }
  }
}
