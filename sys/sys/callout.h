#pragma once
// Callouts: functions run once after a number of clock ticks.

#include "sys/cdefs.h"

struct callout {
  struct callout *c_next;  // pending list
  int c_time;              // tick at which it runs
  void *c_arg;
  void (*c_func)(void *);
  int c_flags;
};

#define CALLOUT_LOCAL_ALLOC 0x0001
#define CALLOUT_ACTIVE 0x0002   // scheduled, not stopped
#define CALLOUT_PENDING 0x0004  // on the pending list
#define CALLOUT_MPSAFE 0x0008   // runs without Giant

#define callout_active(c) ((c)->c_flags & CALLOUT_ACTIVE)
#define callout_pending(c) ((c)->c_flags & CALLOUT_PENDING)
#define callout_stop(c) _callout_stop_safe((c), 0)
#define callout_drain(c) _callout_stop_safe((c), 1)

__BEGIN_DECLS
extern int ticks;

void callout_init(struct callout *c, int mpsafe);
void callout_reset(struct callout *c, int to_ticks, void (*func)(void *), void *arg);
int _callout_stop_safe(struct callout *c, int safe);

// interim: the clock interrupt does not run yet; this advances `ticks` by n,
// running every callout that falls due, as the clock's soft interrupt would.
void callout_tick(int n);
__END_DECLS
