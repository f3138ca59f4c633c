// Zone allocations that fail on demand (link with -Wl,--wrap=uma_zalloc_arg).
#include "mbuf_zones.h"

#include "sys/malloc.h"

namespace {
int fail_at, seen;
int failed;  // allocations failed here since the program started
uma_zone_t fail_zone;
}  // namespace

void mbuf_zones_fail_nth(int n, uma_zone_t zone) {
  fail_at = n;
  fail_zone = zone;
  seen = 0;
}
int mbuf_zones_nowait_seen() { return seen; }
int mbuf_zones_failed() { return failed; }

extern "C" void *__real_uma_zalloc_arg(uma_zone_t zone, void *arg, int flags);
extern "C" void *__wrap_uma_zalloc_arg(uma_zone_t zone, void *arg, int flags) {
  if ((flags & M_NOWAIT) && (fail_zone == nullptr || zone == fail_zone)) {
    ++seen;
    if (seen == fail_at) {
      failed++;
      return nullptr;
    }
  }
  return __real_uma_zalloc_arg(zone, arg, flags);
}

