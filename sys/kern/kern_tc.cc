// Time readers.
// interim: there are no timecounters yet; the clock is a pair of values
// (uptime and boot time) that stand still until tc_interim_set moves them.
// The timecounter code with its time hands replaces this file.

#include "sys/kernel.h"
#include "sys/time.h"

namespace {
struct timeval uptime_now;
struct timeval boottime_at;
}  // namespace

extern "C" void tc_interim_set(const struct timeval *uptime, const struct timeval *boottime) {
  if (uptime != nullptr) uptime_now = *uptime;
  if (boottime != nullptr) boottime_at = *boottime;
}

extern "C" void getmicrouptime(struct timeval *tv) { *tv = uptime_now; }

extern "C" void microtime(struct timeval *tv) {
  tv->tv_sec = boottime_at.tv_sec + uptime_now.tv_sec;
  tv->tv_usec = boottime_at.tv_usec + uptime_now.tv_usec;
  if (tv->tv_usec >= 1000000) {
    tv->tv_sec++;
    tv->tv_usec -= 1000000;
  }
}

extern "C" void bintime(struct bintime *bt) {
  struct timeval tv;
  microtime(&tv);
  bt->sec = static_cast<int32_t>(tv.tv_sec);
  // 2^64 / 10^6 units of 2^-64 s per microsecond
  bt->frac = static_cast<uint64_t>(tv.tv_usec) * 18446744073709ULL;
}

volatile time_t time_uptime;  // seconds since boot
