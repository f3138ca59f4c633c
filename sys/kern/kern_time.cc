// The time system calls, interval timers, timeval arithmetic and the rate
// checks.

#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/timetc.h"

// The sys_ functions move 32-bit user structures in and out, and the kern_ functions do the work
// on kernel ones. Time of day is set through settime, which limits steps at a raised securelevel,
// while sleeps and the real timer count in uptime. The real timer is stored as an absolute expiry
// under the process lock and driven by a callout. The other two are stored as time left under
// sched_lock, the form that itimerdecr counts down.
int tz_minuteswest;
int tz_dsttime;

namespace {
constexpr u_int kItimerReal = 0, kItimerProf = 2;
constexpr int kClockRealtime = 0, kClockVirtual = 1, kClockProf = 2, kClockMonotonic = 4;
void no_lease_updatetime(int) {}
char nanosleep_chan;
}  // namespace
// Starts out as a function that does nothing, so settime can call it without a null test.
void (*lease_updatetime)(int deltat) = no_lease_updatetime;

extern "C" {
void psignal(struct proc *p, int sig) __kname(psignal);
void calcru(struct proc *p, struct timeval *up, struct timeval *sp);
int useracc(void *addr, int len, int rw);
void resettodr(void);
}

extern "C" void timevaladd(struct timeval *t1, const struct timeval *t2) {
  t1->tv_sec += t2->tv_sec;
  t1->tv_usec += t2->tv_usec;
  timevalfix(t1);
}

extern "C" void timevalsub(struct timeval *t1, const struct timeval *t2) {
  t1->tv_sec -= t2->tv_sec;
  t1->tv_usec -= t2->tv_usec;
  timevalfix(t1);
}

// Corrects by one second at most, which is enough for the sum or difference of two normalized
// values. 1.9 s plus 0.3 s gives 1 s and 1200000 microseconds, which become 2 s and 200000; 5.1 s
// less 2.3 s gives 3 s and -200000, which become 2 s and 800000.
extern "C" void timevalfix(struct timeval *t1) {
  if (t1->tv_usec < 0) {
    t1->tv_sec--;
    t1->tv_usec += 1000000;
  }
  if (t1->tv_usec >= 1000000) {
    t1->tv_sec++;
    t1->tv_usec -= 1000000;
  }
}

extern "C" int settime(struct thread *td, struct timeval *tv) {
  static struct timeval maxtime, laststep;
  struct timeval now, delta, tv1;
  microtime(&now);
  delta = *tv;
  timevalsub(&delta, &now);
  if (securelevel_gt(td != nullptr ? td->td_ucred : nullptr, 1) != 0) {
    // Backward steps are measured from maxtime, the latest time seen at such a step, so repeated
    // small ones cannot add up. With maxtime at 1000, a request for 900 is set to 999.
    if (delta.tv_sec < 0 || delta.tv_usec < 0) {
      if (now.tv_sec > maxtime.tv_sec) maxtime = now;
      tv1 = *tv;
      timevalsub(&tv1, &maxtime);
      if (tv1.tv_sec < -1) {
        tv->tv_sec = maxtime.tv_sec - 1;
        printf("Time adjustment clamped to -1 second\n");
      }
    } else {
      // A long forward step is cut to the next second: a request for 2000 at 1000 becomes 1001 and
      // is kept in laststep. While the clock still reads second 1001, another forward step gets
      // EPERM.
      if (now.tv_sec == laststep.tv_sec) return EPERM;
      if (delta.tv_sec > 1) {
        tv->tv_sec = now.tv_sec + 1;
        printf("Time adjustment clamped to +1 second\n");
      }
      laststep = *tv;
    }
  }
  struct timespec ts = {tv->tv_sec, static_cast<long>(tv->tv_usec) * 1000};
  mtx_lock(&Giant);
  tc_setclock(&ts);
  lease_updatetime(static_cast<int>(delta.tv_sec));
  resettodr();
  mtx_unlock(&Giant);
  return 0;
}

extern "C" int kern_clock_gettime(struct thread *td, int clock_id, struct timespec *ats) {
  struct timeval user, sys;
  struct proc *p = td->td_proc;
  switch (clock_id) {
    case kClockRealtime:
      nanotime(ats);
      return 0;
    case kClockMonotonic:
      nanouptime(ats);
      return 0;
    case kClockVirtual:
      PROC_LOCK(p);
      calcru(p, &user, &sys);
      PROC_UNLOCK(p);
      ats->tv_sec = user.tv_sec;
      ats->tv_nsec = static_cast<long>(user.tv_usec) * 1000;
      return 0;
    case kClockProf:
      PROC_LOCK(p);
      calcru(p, &user, &sys);
      PROC_UNLOCK(p);
      timevaladd(&user, &sys);
      ats->tv_sec = user.tv_sec;
      ats->tv_nsec = static_cast<long>(user.tv_usec) * 1000;
      return 0;
    default:
      return EINVAL;
  }
}

extern "C" int kern_clock_settime(struct thread *td, int clock_id, struct timespec *ats) {
  int error = suser(td);
  if (error != 0) return error;
  if (clock_id != kClockRealtime) return EINVAL;
  if (static_cast<uint32_t>(ats->tv_nsec) > 999999999u) return EINVAL;
  struct timeval atv = {ats->tv_sec, static_cast<suseconds_t>(ats->tv_nsec / 1000)};
  return settime(td, &atv);
}

extern "C" int kern_clock_getres(struct thread *, int clock_id, struct timespec *ts) {
  ts->tv_sec = 0;
  switch (clock_id) {
    case kClockRealtime:
    case kClockMonotonic:
      // The added one makes up for the truncated division and keeps the result above zero: 3000000
      // Hz gives 333 + 1 = 334 ns.
      ts->tv_nsec = static_cast<long>(1000000000 / tc_getfrequency() + 1);
      return 0;
    case kClockVirtual:
    case kClockProf:
      ts->tv_nsec = (1000000000 + hz - 1) / hz;
      return 0;
    default:
      return EINVAL;
  }
}

extern "C" int kern_nanosleep(struct thread *, struct timespec *rqt, struct timespec *rmt) {
  if (static_cast<uint64_t>(rqt->tv_nsec) > 999999999u) return EINVAL;
  if (rqt->tv_sec < 0 || (rqt->tv_sec == 0 && rqt->tv_nsec == 0)) return 0;
  struct timespec ts, ts2, ts3;
  // The deadline is fixed once in uptime, so early wake-ups do not shorten the sleep. A 2.5 s
  // sleep begun at 100.0 ends at 102.5; if tsleep times out at 102.4, the loop sleeps for the
  // remaining 0.1 s.
  getnanouptime(&ts);
  timespecadd(&ts, rqt);
  struct timeval tv = {rqt->tv_sec, static_cast<suseconds_t>(rqt->tv_nsec / 1000)};
  for (;;) {
    int error = tsleep(&nanosleep_chan, 92 | PCATCH, "nanslp", tvtohz(&tv));
    getnanouptime(&ts2);
    if (error != EWOULDBLOCK) {
      // A restarted call would sleep the whole request again, so a signal ends it with EINTR and
      // rmt gets the time left, held at zero once the deadline has passed.
      if (error == ERESTART) error = EINTR;
      if (rmt != nullptr) {
        timespecsub(&ts, &ts2);
        if (ts.tv_sec < 0) {
          ts.tv_sec = 0;
          ts.tv_nsec = 0;
        }
        *rmt = ts;
      }
      return error;
    }
    if (timespeccmp(&ts2, &ts, >=)) return 0;
    ts3 = ts;
    timespecsub(&ts3, &ts2);
    tv.tv_sec = ts3.tv_sec;
    tv.tv_usec = static_cast<suseconds_t>(ts3.tv_nsec / 1000);
  }
}

extern "C" int kern_settimeofday(struct thread *td, struct timeval *tv, struct utimezone *tzp) {
  int error = suser(td);
  if (error != 0) return error;
  if (tv != nullptr) {
    if (static_cast<uint64_t>(tv->tv_usec) > 999999u) return EINVAL;
    error = settime(td, tv);
  }
  if (tzp != nullptr && error == 0) {
    tz_minuteswest = tzp->tz_minuteswest;
    tz_dsttime = tzp->tz_dsttime;
  }
  return error;
}

namespace {
// The real timer's it_value is an absolute uptime. The caller's copy is turned into time left: 105
// at uptime 102 gives 3, and a time already past gives zero. A zero value means disarmed and stays
// zero.
void real_remaining(struct kitimerval *aitv) {
  if (timevalisset(&aitv->it_value)) {
    struct timeval ctv;
    getmicrouptime(&ctv);
    if (timevalcmp(&aitv->it_value, &ctv, <))
      timevalclear(&aitv->it_value);
    else
      timevalsub(&aitv->it_value, &ctv);
  }
}
}  // namespace

extern "C" int kern_getitimer(struct thread *td, u_int which, struct kitimerval *aitv) {
  struct proc *p = td->td_proc;
  if (which > kItimerProf) return EINVAL;
  if (which == kItimerReal) {
    PROC_LOCK(p);
    *aitv = p->p_realtimer;
    PROC_UNLOCK(p);
    real_remaining(aitv);
  } else {
    mtx_lock_spin(&sched_lock);
    *aitv = p->p_timer[which];
    mtx_unlock_spin(&sched_lock);
  }
  return 0;
}

// With a new value given, oitv is written on every success, so it must not be null. All checks
// come before the timer is touched, so a refused call leaves the old one running. A zero it_value
// disarms the timer, and its interval is then cleared unchecked.
extern "C" int kern_setitimer(struct thread *td, u_int which, struct kitimerval *aitv, struct kitimerval *oitv) {
  struct proc *p = td->td_proc;
  if (aitv == nullptr) return kern_getitimer(td, which, oitv);
  if (which > kItimerProf) return EINVAL;
  if (itimerfix(&aitv->it_value)) return EINVAL;
  if (!timevalisset(&aitv->it_value))
    timevalclear(&aitv->it_interval);
  else if (itimerfix(&aitv->it_interval))
    return EINVAL;
  if (which == kItimerReal) {
    PROC_LOCK(p);
    if (timevalisset(&p->p_realtimer.it_value)) callout_stop(&p->p_itcallout);
    struct timeval ctv;
    getmicrouptime(&ctv);
    if (timevalisset(&aitv->it_value)) {
      // The callout takes a relative time, so it is set before ctv turns it_value into the
      // absolute form that is stored.
      callout_reset(&p->p_itcallout, tvtohz(&aitv->it_value), realitexpire, p);
      timevaladd(&aitv->it_value, &ctv);
    }
    *oitv = p->p_realtimer;
    p->p_realtimer = *aitv;
    PROC_UNLOCK(p);
    real_remaining(oitv);
  } else {
    mtx_lock_spin(&sched_lock);
    *oitv = p->p_timer[which];
    p->p_timer[which] = *aitv;
    mtx_unlock_spin(&sched_lock);
  }
  return 0;
}

extern "C" void realitexpire(void *arg) {
  auto *p = static_cast<struct proc *>(arg);
  PROC_LOCK(p);
  psignal(p, 14);
  if (!timevalisset(&p->p_realtimer.it_interval)) {
    timevalclear(&p->p_realtimer.it_value);
    if (p->p_flag & P_WEXIT) wakeup(&p->p_itcallout);
    PROC_UNLOCK(p);
    return;
  }
  struct timeval ctv, ntv;
  // Adds intervals until the next expiry lies ahead, so missed ones give a single signal. Due at
  // 10 with an interval of 2, a run at uptime 15 steps through 12 and 14 to 16 and rearms for 1 s,
  // which keeps the timer on its original beat.
  for (;;) {
    timevaladd(&p->p_realtimer.it_value, &p->p_realtimer.it_interval);
    getmicrouptime(&ctv);
    if (timevalcmp(&p->p_realtimer.it_value, &ctv, >)) {
      ntv = p->p_realtimer.it_value;
      timevalsub(&ntv, &ctv);
      // tvtohz adds a tick for the one already in progress; taking it off keeps a periodic timer
      // from running late each time.
      callout_reset(&p->p_itcallout, tvtohz(&ntv) - 1, realitexpire, p);
      PROC_UNLOCK(p);
      return;
    }
  }
}

// Seconds may run from 0 to 100000000, and the unsigned cast makes negative ones fail too. A
// nonzero time shorter than a tick is raised to one: with tick at 1000, 300 microseconds become
// 1000.
extern "C" int itimerfix(struct timeval *tv) {
  if (static_cast<uint64_t>(static_cast<int64_t>(tv->tv_sec)) > 100000000u || tv->tv_usec < 0 ||
      tv->tv_usec >= 1000000)
    return EINVAL;
  if (tv->tv_sec == 0 && tv->tv_usec != 0 && tv->tv_usec < tick) tv->tv_usec = tick;
  return 0;
}

// Returns 1 while time is left and 0 on expiry. usec must not exceed a million, as only one second
// is borrowed: 1 s and 200 microseconds less 1000 leaves 999200.
extern "C" int itimerdecr(struct kitimerval *itp, int usec) {
  if (itp->it_value.tv_usec < usec) {
    if (itp->it_value.tv_sec == 0) {
      usec -= static_cast<int>(itp->it_value.tv_usec);
      goto expire;
    }
    itp->it_value.tv_usec += 1000000;
    itp->it_value.tv_sec--;
  }
  itp->it_value.tv_usec -= usec;
  usec = 0;
  if (timevalisset(&itp->it_value)) return 1;
// The overshoot is taken from the next interval to hold the average rate. With 300 left and 1000
// to take, 700 are over, so an interval of 10000 starts at 9300.
expire:
  if (timevalisset(&itp->it_interval)) {
    itp->it_value = itp->it_interval;
    itp->it_value.tv_usec -= usec;
    if (itp->it_value.tv_usec < 0) {
      itp->it_value.tv_usec += 1000000;
      itp->it_value.tv_sec--;
    }
  } else {
    itp->it_value.tv_usec = 0;
  }
  return 0;
}

// A zero lasttime passes at once. lasttime moves only when an event passes, so refused events do
// not prolong the wait.
extern "C" int ratecheck(struct timeval *lasttime, const struct timeval *mininterval) {
  struct timeval tv, delta;
  getmicrouptime(&tv);
  delta = tv;
  timevalsub(&delta, lasttime);
  if (timevalcmp(&delta, mininterval, >=) || (lasttime->tv_sec == 0 && lasttime->tv_usec == 0)) {
    *lasttime = tv;
    return 1;
  }
  return 0;
}

extern "C" int ppsratecheck(struct timeval *lasttime, int *curpps, int maxpps) {
  // The record's first word holds the tick count at the start of the window.
  int32_t start;
  memcpy(&start, lasttime, sizeof(start));
  // The difference is taken as unsigned, so the window of hz ticks, one second, survives a wrap of
  // ticks. A zero start means that no window has been opened.
  if (start == 0 || static_cast<u_int>(ticks - start) >= static_cast<u_int>(hz)) {
    start = ticks;
    memcpy(lasttime, &start, sizeof(start));
    *curpps = 1;
    return maxpps != 0;
  }
  (*curpps)++;
  return maxpps < 0 || *curpps < maxpps;
}

// The system calls: arguments are the caller's 32-bit words, pointers into
// user memory.

namespace {
void *uptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

int copyout_timespec(const struct timespec *ts, uint32_t a) {
  struct utimespec u = {static_cast<int32_t>(ts->tv_sec), static_cast<int32_t>(ts->tv_nsec)};
  return copyout(&u, uptr(a), sizeof(u));
}

int copyin_timespec(uint32_t a, struct timespec *ts) {
  struct utimespec u;
  int error = copyin(uptr(a), &u, sizeof(u));
  if (error == 0) {
    ts->tv_sec = u.tv_sec;
    ts->tv_nsec = u.tv_nsec;
  }
  return error;
}

void to_user(const struct kitimerval *k, struct uitimerval *u) {
  u->it_interval = {static_cast<int32_t>(k->it_interval.tv_sec), static_cast<int32_t>(k->it_interval.tv_usec)};
  u->it_value = {static_cast<int32_t>(k->it_value.tv_sec), static_cast<int32_t>(k->it_value.tv_usec)};
}
}  // namespace

extern "C" int sys_clock_gettime(struct thread *td, const uint32_t *args) {
  struct timespec ats;
  int error = kern_clock_gettime(td, static_cast<int32_t>(args[0]), &ats);
  if (error == 0) error = copyout_timespec(&ats, args[1]);
  return error;
}

extern "C" int sys_clock_settime(struct thread *td, const uint32_t *args) {
  struct timespec ats;
  int error = copyin_timespec(args[1], &ats);
  if (error != 0) return error;
  return kern_clock_settime(td, static_cast<int32_t>(args[0]), &ats);
}

extern "C" int sys_clock_getres(struct thread *td, const uint32_t *args) {
  if (args[1] == 0) return 0;
  struct timespec ts;
  int error = kern_clock_getres(td, static_cast<int32_t>(args[0]), &ts);
  if (error == 0) error = copyout_timespec(&ts, args[1]);
  return error;
}

extern "C" int sys_nanosleep(struct thread *td, const uint32_t *args) {
  struct timespec rqt, rmt;
  int error = copyin_timespec(args[0], &rqt);
  if (error != 0) return error;
  // Checked before the sleep, so a bad buffer fails at once and not after the wait.
  if (args[1] != 0 && !useracc(uptr(args[1]), sizeof(struct utimespec), 2)) return EFAULT;
  error = kern_nanosleep(td, &rqt, &rmt);
  if (error != 0 && args[1] != 0) {
    int error2 = copyout_timespec(&rmt, args[1]);
    if (error2 != 0) error = error2;
  }
  return error;
}

extern "C" int sys_gettimeofday(struct thread *, const uint32_t *args) {
  int error = 0;
  if (args[0] != 0) {
    struct timeval atv;
    microtime(&atv);
    struct utimeval u = {static_cast<int32_t>(atv.tv_sec), static_cast<int32_t>(atv.tv_usec)};
    error = copyout(&u, uptr(args[0]), sizeof(u));
  }
  if (error == 0 && args[1] != 0) {
    struct utimezone rtz = {tz_minuteswest, tz_dsttime};
    error = copyout(&rtz, uptr(args[1]), sizeof(rtz));
  }
  return error;
}

extern "C" int sys_settimeofday(struct thread *td, const uint32_t *args) {
  struct timeval atv;
  struct utimezone atz;
  int error;
  if (args[0] != 0) {
    struct utimeval u;
    error = copyin(uptr(args[0]), &u, sizeof(u));
    if (error != 0) return error;
    atv.tv_sec = u.tv_sec;
    // Through uint32_t a negative value turns into a large positive one, -1 into 4294967295, which
    // the range test in kern_settimeofday refuses.
    atv.tv_usec = static_cast<uint32_t>(u.tv_usec);
  }
  if (args[1] != 0) {
    // Both structures are copied in before either is applied, so a fault on the time zone leaves
    // the clock unchanged.
    error = copyin(uptr(args[1]), &atz, sizeof(atz));
    if (error != 0) return error;
  }
  return kern_settimeofday(td, args[0] != 0 ? &atv : nullptr, args[1] != 0 ? &atz : nullptr);
}

extern "C" int sys_getitimer(struct thread *td, const uint32_t *args) {
  struct kitimerval aitv;
  int error = kern_getitimer(td, args[0], &aitv);
  if (error != 0) return error;
  struct uitimerval u;
  to_user(&aitv, &u);
  return copyout(&u, uptr(args[1]), sizeof(u));
}

extern "C" int sys_setitimer(struct thread *td, const uint32_t *args) {
  if (args[1] == 0) {
    // Without a new value this is a plain read: the timer number and the old-value pointer are
    // laid out as the two arguments of sys_getitimer.
    uint32_t g[2] = {args[0], args[2]};
    return sys_getitimer(td, g);
  }
  struct uitimerval u;
  int error = copyin(uptr(args[1]), &u, sizeof(u));
  if (error != 0) return error;
  struct kitimerval aitv, oitv;
  aitv.it_interval = {u.it_interval.tv_sec, u.it_interval.tv_usec};
  aitv.it_value = {u.it_value.tv_sec, u.it_value.tv_usec};
  error = kern_setitimer(td, args[0], &aitv, &oitv);
  // The new timer is already in force here, so a failed copyout of the old one does not undo it.
  if (error != 0 || args[2] == 0) return error;
  to_user(&oitv, &u);
  return copyout(&u, uptr(args[2]), sizeof(u));
}
