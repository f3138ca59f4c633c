// Message memory that fails on demand (rtsm_alloc_faults.h).
#include "rtsm_alloc_faults.h"

#include <cstdint>

struct mbuf;

extern "C" {
int rtsm_alloc_failures;
void *__real_rtsm_mbuf_alloc(struct mbuf **list, uint32_t len, int flags);
void *__wrap_rtsm_mbuf_alloc(struct mbuf **list, uint32_t len, int flags) {
  // Each refused call uses up one unit, so a count of 2 fails two requests and the third reaches
  // the real allocator.
  if (rtsm_alloc_failures > 0) {
    rtsm_alloc_failures--;
    return nullptr;
  }
  return __real_rtsm_mbuf_alloc(list, len, flags);
}
}
