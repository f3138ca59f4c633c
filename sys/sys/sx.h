#pragma once
// Shared/exclusive locks.

#include "sys/mutex.h"

struct sx {
  struct lock_object sx_object;
  uint32_t sx_shared;      // shared holders
  uint32_t sx_exclusive;   // 1 while held exclusive
};

__BEGIN_DECLS
void sx_init(struct sx *sx, const char *description);
void sx_destroy(struct sx *sx);
void sx_slock(struct sx *sx);
void sx_sunlock(struct sx *sx);
void sx_xlock(struct sx *sx);
void sx_xunlock(struct sx *sx);
int sx_try_slock(struct sx *sx);
int sx_try_xlock(struct sx *sx);
__END_DECLS
