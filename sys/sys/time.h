#pragma once
// Kernel time values and the time readers.

#include "sys/cdefs.h"
#include "sys/types.h"

// Seconds and a binary fraction of a second (units of 2^-64 s).
struct bintime {
  int32_t sec;
  uint64_t frac;
};

// On the hosted board the host C library's time records are the kernel's,
// so kernel and host declarations can meet in one test source.
#if defined(HALVERN_HOSTED)
#include <bits/types/struct_timespec.h>
#include <bits/types/struct_timeval.h>
#else
struct timeval {
  time_t tv_sec;
  suseconds_t tv_usec;
};
struct timespec {
  time_t tv_sec;
  long tv_nsec;
};
#endif

__BEGIN_DECLS
void microtime(struct timeval *tv);       // time of day, precise
void getmicrouptime(struct timeval *tv);  // time since boot, cheap
void bintime(struct bintime *bt);         // time of day in binary form

// interim: until timecounters exist the clock stands still at the uptime
// and boot time last set here (tests drive it).
void tc_interim_set(const struct timeval *uptime, const struct timeval *boottime);
__END_DECLS
