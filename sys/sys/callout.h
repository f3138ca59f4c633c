#pragma once
// Callouts: functions run once after a number of clock ticks, from the
// clock's software interrupt, kept on a hashed timing wheel.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mtx;

struct callout {
  struct callout *c_next;    // bucket or free-list link
  struct callout **c_prevp;  // the link that points here
  int c_time;                // tick at which it runs
  void *c_arg;
  void (*c_func)(void *);
  struct mtx *c_mtx;         // held around the call, or none
  int c_flags;
};

#define CALLOUT_POOL 0x0001        // an entry of the timeout pool
#define CALLOUT_ARMED 0x0002       // armed and not stopped; the owner may clear it
#define CALLOUT_QUEUED 0x0004      // on the wheel
#define CALLOUT_FN_UNLOCKS 0x0010  // the function releases the mutex itself

// The bucket heads of the wheel.
struct callout_bucket {
  struct callout *cb_first;
  struct callout **cb_lastp;
};

struct callout_handle {
  struct callout *callout;
};

#define callout_active(c) ((c)->c_flags & CALLOUT_ARMED)
#define callout_deactivate(c) ((c)->c_flags &= ~CALLOUT_ARMED)
#define callout_pending(c) ((c)->c_flags & CALLOUT_QUEUED)
#define callout_stop(c) _callout_stop_safe((c), 0)
#define callout_drain(c) _callout_stop_safe((c), 1)

#define SOFTCLOCK_STEP_BUDGET 100

typedef void timeout_t(void *);

__BEGIN_DECLS
extern int ticks;
extern int softticks;
extern int ncallout;
extern int callwheelsize, callwheelbits, callwheelmask;
extern struct callout_bucket *callwheel;
extern struct mtx callout_lock;
extern int avg_depth, avg_gcalls, avg_mtxcalls, avg_mpcalls;

void callout_init(struct callout *c, int mpsafe);
void callout_init_mtx(struct callout *c, struct mtx *mtx, int flags);
int callout_reset(struct callout *c, int to_ticks, void (*func)(void *), void *arg);
int _callout_stop_safe(struct callout *c, int safe);

struct callout_handle timeout(timeout_t *func, void *arg, int to_ticks);
void untimeout(timeout_t *func, void *arg, struct callout_handle handle);
void callout_handle_init(struct callout_handle *handle);

// Carves the pool and the wheel from the block at v (0: only sizes it) and
// returns the end address; then the init builds them.
uintptr_t kern_timeout_callwheel_alloc(uintptr_t v);
void kern_timeout_callwheel_init(void);

void softclock(void *dummy);
__END_DECLS
