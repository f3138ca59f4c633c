#pragma once
// Kernel time values, their arithmetic and the time readers.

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

// The records that cross into user space: 32-bit words on every target.
struct utimeval {
  int32_t tv_sec;
  int32_t tv_usec;
};
struct utimespec {
  int32_t tv_sec;
  int32_t tv_nsec;
};
struct uitimerval {
  struct utimeval it_interval;
  struct utimeval it_value;
};
struct utimezone {
  int32_t tz_minuteswest;
  int32_t tz_dsttime;
};
struct clockinfo {
  int32_t hz;
  int32_t tick;
  int32_t spare;
  int32_t stathz;
  int32_t profhz;
};
static_assert(sizeof(struct utimeval) == 8 && sizeof(struct utimespec) == 8);
static_assert(sizeof(struct uitimerval) == 16 && sizeof(struct clockinfo) == 20);

// Interval timers in the kernel (0 real, 1 virtual, 2 profiling).
struct kitimerval {
  struct timeval it_interval;
  struct timeval it_value;
};

static inline void bintime_addx(struct bintime *bt, uint64_t x) {
  uint64_t u = bt->frac;
  bt->frac += x;
  if (u > bt->frac) bt->sec++;
}
static inline void bintime_add(struct bintime *bt, const struct bintime *bt2) {
  uint64_t u = bt->frac;
  bt->frac += bt2->frac;
  if (u > bt->frac) bt->sec++;
  bt->sec += bt2->sec;
}
static inline void bintime_sub(struct bintime *bt, const struct bintime *bt2) {
  uint64_t u = bt->frac;
  bt->frac -= bt2->frac;
  if (u < bt->frac) bt->sec--;
  bt->sec -= bt2->sec;
}
static inline void bintime2timespec(const struct bintime *bt, struct timespec *ts) {
  ts->tv_sec = bt->sec;
  ts->tv_nsec = static_cast<long>((1000000000ULL * static_cast<uint32_t>(bt->frac >> 32)) >> 32);
}
static inline void timespec2bintime(const struct timespec *ts, struct bintime *bt) {
  bt->sec = static_cast<int32_t>(ts->tv_sec);
  bt->frac = static_cast<uint64_t>(ts->tv_nsec) * 18446744073ULL;
}
static inline void bintime2timeval(const struct bintime *bt, struct timeval *tv) {
  tv->tv_sec = bt->sec;
  tv->tv_usec = static_cast<suseconds_t>((1000000ULL * static_cast<uint32_t>(bt->frac >> 32)) >> 32);
}
static inline void timeval2bintime(const struct timeval *tv, struct bintime *bt) {
  bt->sec = static_cast<int32_t>(tv->tv_sec);
  bt->frac = static_cast<uint64_t>(tv->tv_usec) * 18446744073709ULL;
}

#define timevalisset(tvp) ((tvp)->tv_sec || (tvp)->tv_usec)
#define timevalclear(tvp) ((tvp)->tv_sec = (tvp)->tv_usec = 0)
#define timevalcmp(tvp, uvp, cmp) \
  (((tvp)->tv_sec == (uvp)->tv_sec) ? ((tvp)->tv_usec cmp(uvp)->tv_usec) : ((tvp)->tv_sec cmp(uvp)->tv_sec))
#define timespecadd(vvp, uvp)                 \
  do {                                        \
    (vvp)->tv_sec += (uvp)->tv_sec;           \
    (vvp)->tv_nsec += (uvp)->tv_nsec;         \
    if ((vvp)->tv_nsec >= 1000000000) {       \
      (vvp)->tv_sec++;                        \
      (vvp)->tv_nsec -= 1000000000;           \
    }                                         \
  } while (0)
#define timespecsub(vvp, uvp)                 \
  do {                                        \
    (vvp)->tv_sec -= (uvp)->tv_sec;           \
    (vvp)->tv_nsec -= (uvp)->tv_nsec;         \
    if ((vvp)->tv_nsec < 0) {                 \
      (vvp)->tv_sec--;                        \
      (vvp)->tv_nsec += 1000000000;           \
    }                                         \
  } while (0)
#define timespeccmp(tvp, uvp, cmp) \
  (((tvp)->tv_sec == (uvp)->tv_sec) ? ((tvp)->tv_nsec cmp(uvp)->tv_nsec) : ((tvp)->tv_sec cmp(uvp)->tv_sec))

struct thread;
struct proc;

__BEGIN_DECLS
extern struct timeval boottime;
extern struct bintime boottimebin;
extern volatile time_t time_second;
extern int tz_minuteswest;
extern int tz_dsttime;

// Readers: "up" forms give the time since boot, the others the time of day;
// the get* forms the time of the last clock update, cheaply.
void binuptime(struct bintime *bt);
void nanouptime(struct timespec *ts);
void microuptime(struct timeval *tv);
void bintime(struct bintime *bt);
void nanotime(struct timespec *ts);
void microtime(struct timeval *tv);
void getbinuptime(struct bintime *bt);
void getnanouptime(struct timespec *ts);
void getmicrouptime(struct timeval *tv);
void getbintime(struct bintime *bt);
void getnanotime(struct timespec *ts);
void getmicrotime(struct timeval *tv);

// Timeval arithmetic and checks.
void timevaladd(struct timeval *t1, const struct timeval *t2);
void timevalsub(struct timeval *t1, const struct timeval *t2);
void timevalfix(struct timeval *t1);
int itimerfix(struct timeval *tv);
int itimerdecr(struct kitimerval *itp, int usec);
int ratecheck(struct timeval *lasttime, const struct timeval *mininterval);
int ppsratecheck(struct timeval *lasttime, int *curpps, int maxpps);
int tvtohz(struct timeval *tv);

// Setting the time of day; the time calls' kernel forms.
int settime(struct thread *td, struct timeval *tv);
int kern_clock_gettime(struct thread *td, int clock_id, struct timespec *ats);
int kern_clock_settime(struct thread *td, int clock_id, struct timespec *ats);
int kern_clock_getres(struct thread *td, int clock_id, struct timespec *ts);
int kern_nanosleep(struct thread *td, struct timespec *rqt, struct timespec *rmt);
int kern_settimeofday(struct thread *td, struct timeval *tv, struct utimezone *tzp);
int kern_getitimer(struct thread *td, u_int which, struct kitimerval *aitv);
int kern_setitimer(struct thread *td, u_int which, struct kitimerval *aitv, struct kitimerval *oitv);
void realitexpire(void *arg);
extern void (*lease_updatetime)(int deltat);

// The time system calls, given user pointers as 32-bit words.
int sys_gettimeofday(struct thread *td, const uint32_t *args);
int sys_settimeofday(struct thread *td, const uint32_t *args);
int sys_clock_gettime(struct thread *td, const uint32_t *args);
int sys_clock_settime(struct thread *td, const uint32_t *args);
int sys_clock_getres(struct thread *td, const uint32_t *args);
int sys_nanosleep(struct thread *td, const uint32_t *args);
int sys_getitimer(struct thread *td, const uint32_t *args);
int sys_setitimer(struct thread *td, const uint32_t *args);
__END_DECLS

