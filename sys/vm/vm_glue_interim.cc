// Wiring of user pages for the kernel's copies. Weak, so the virtual
// memory system's definitions override these when they land.

#include "sys/errno.h"
#include "sys/systm.h"

// interim: user memory is one resident window (see the user-memory
// routines), so wiring only checks that the range lies in it.
extern "C" __weak int vslock(void *addr, size_t len) {
  if (len == 0) return 0;
  auto *p = static_cast<char *>(addr);
  if (fubyte(p) < 0 || fubyte(p + len - 1) < 0) return EFAULT;
  return 0;
}

extern "C" __weak void vsunlock(void *, size_t) {}
