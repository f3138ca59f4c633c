#pragma once
// The korl lock: a counting shared/exclusive lock built from a spin mutex,
// four counters and two wait channels.

#include "sys/cdefs.h"
#include "sys/mutex.h"
#include "sys/types.h"

struct korl {
  struct mtx korl_mtx;
  int32_t korl_sharers;
  int32_t korl_xcount;    // depth of the exclusive hold
  int32_t korl_swaiters;  // its address: the shared wait channel
  int32_t korl_xwaiters;  // its address: the exclusive wait channel
  struct thread *korl_owner;
};

#define KORL_SHARED 1
#define KORL_EXCLUSIVE 2

__BEGIN_DECLS
void korl_init(struct korl *k);
void korl_sysinit(void *arg);
void korl_slock(struct korl *k);
void korl_sunlock(struct korl *k);
void korl_xlock(struct korl *k);
void korl_xunlock(struct korl *k);
void korl_wait(struct korl *k, int kind);
void korl_wakeup(struct korl *k, int kind);
__END_DECLS
