// Shared/exclusive locks.
// interim: one boot context and no other threads yet, so a conflicting
// acquisition panics instead of sleeping; the real lock comes with the
// locking code.

#include "sys/sx.h"
#include "sys/systm.h"

extern "C" void sx_init(struct sx *sx, const char *description) {
  bzero(sx, sizeof(*sx));
  sx->sx_object.lo_name = description;
  sx->sx_object.lo_type = description;
  sx->sx_object.lo_flags = 0x10000 | (0x2 << 24);
}

extern "C" void sx_destroy(struct sx *sx) {
  KASSERT(sx->sx_shared == 0 && sx->sx_exclusive == 0, ("sx_destroy: %s held", sx->sx_object.lo_name));
  sx->sx_object.lo_flags &= ~0x10000u;
}

extern "C" int sx_try_slock(struct sx *sx) {
  if (sx->sx_exclusive) return 0;
  sx->sx_shared++;
  return 1;
}

extern "C" int sx_try_xlock(struct sx *sx) {
  if (sx->sx_exclusive || sx->sx_shared) return 0;
  sx->sx_exclusive = 1;
  return 1;
}

extern "C" void sx_slock(struct sx *sx) {
  if (!sx_try_slock(sx)) panic("sx_slock: %s held exclusive", sx->sx_object.lo_name);
}

extern "C" void sx_xlock(struct sx *sx) {
  if (!sx_try_xlock(sx)) panic("sx_xlock: %s busy", sx->sx_object.lo_name);
}

extern "C" void sx_sunlock(struct sx *sx) {
  KASSERT(sx->sx_shared > 0, ("sx_sunlock: %s not held shared", sx->sx_object.lo_name));
  sx->sx_shared--;
}

extern "C" void sx_xunlock(struct sx *sx) {
  KASSERT(sx->sx_exclusive, ("sx_xunlock: %s not held exclusive", sx->sx_object.lo_name));
  sx->sx_exclusive = 0;
}
