// The test clock (the binary wraps the kernel's time readers).
#include "test_clock.h"

namespace {
struct timeval up_now, boot_at;
}

void test_clock_set(const struct timeval *uptime, const struct timeval *boottime) {
  // A null argument leaves that half of the clock as it was.
  if (uptime != nullptr) up_now = *uptime;
  if (boottime != nullptr) boot_at = *boottime;
}

extern "C" void __wrap_getnanouptime(struct timespec *ts) {
  ts->tv_sec = up_now.tv_sec;
  ts->tv_nsec = up_now.tv_usec * 1000;
}

extern "C" void __wrap_microtime(struct timeval *tv) {
  tv->tv_sec = boot_at.tv_sec + up_now.tv_sec;
  tv->tv_usec = boot_at.tv_usec + up_now.tv_usec;
  // One carry is enough while both parts are below a million: 700000 + 600000 gives 1300000, kept
  // as one more second and 300000.
  if (tv->tv_usec >= 1000000) {
    tv->tv_sec++;
    tv->tv_usec -= 1000000;
  }
}
