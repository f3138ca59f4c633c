// The time calls: sleeping, interval timers, setting the clock at raised
// security levels, the rate checks and the user-memory forms.
#include <cstring>
#include <string>

#include "clocks/fixture.h"
#include "console.h"
#include "sys/errno.h"
#include "user_memory.h"

extern "C" {
extern int securelevel;
}

namespace {

test_counter *clock_counter;

class Time : public ClockTest {
 protected:
  void SetUp() override {
    ClockTest::SetUp();
    static test_counter c("time-1MHz", 1000000, 100000);
    clock_counter = &c;
    use_counter(c);
    tc_tick = 1;
    advance_us(0);
    securelevel = -1;
    p.p_siglist = {};
    td.td_siglist = {};
  }
  void TearDown() override {
    td.td_siglist = {};  // process 0 is never to act on them
    ClockTest::TearDown();
  }
  // Time passes: the counter moves and one clock interrupt winds it up.
  // (A windup per tenth of a second: the hands scale at most a second.)
  static void advance_us(uint32_t us) {
    do {
      uint32_t step = us > 100000 ? 100000 : us;
      clock_counter->count += step;
      ticks_pass(1);
      us -= step;
    } while (us > 0);
  }
};

int sleeps;
// While the sleeper waits, a millisecond passes at every idle time.
void one_ms_passes() {
  sleeps++;
  clock_counter->count += 1000;
  ClockTest::ticks_pass(1);
}

TEST_F(Time, NanosleepArguments) {
  struct {
    time_t sec;
    long nsec;
    int want, sleeps;
  } cases[] = {{0, 0, 0, 0}, {-1, 0, 0, 0}, {-5, 999, 0, 0}, {0, 1000000000, EINVAL, 0}, {0, -1, EINVAL, 0},
               {0, 3000000, 0, 3}};
  kernel_threads_on_idle(one_ms_passes);
  for (auto &c : cases) {
    sleeps = 0;
    struct timespec rq = {c.sec, c.nsec}, rm = {};
    EXPECT_EQ(kern_nanosleep(&td, &rq, &rm), c.want) << c.sec << "." << c.nsec;
    EXPECT_GE(sleeps, c.sleeps);
    EXPECT_LE(sleeps, c.sleeps + 1);
  }
}

TEST_F(Time, SetitimerRoundsUpToATickAndArmsTheCallout) {
  struct kitimerval it = {{0, 0}, {0, 1}}, old;
  ASSERT_EQ(kern_setitimer(&td, 0, &it, &old), 0);
  EXPECT_TRUE(callout_pending(&p.p_itcallout));
  struct kitimerval now;
  kern_getitimer(&td, 0, &now);
  EXPECT_EQ(now.it_value.tv_sec, 0);
  EXPECT_EQ(now.it_value.tv_usec, 1000);  // one tick
  EXPECT_EQ(now.it_interval.tv_usec, 0);
  ticks_pass(3);
  EXPECT_EQ(sig_ffs(&td.td_siglist), 14);  // to the thread, which does not block it
  EXPECT_FALSE(timevalisset(&p.p_realtimer.it_value));
  struct {
    int which;
    struct kitimerval v;
    int want;
  } bad[] = {{3, {{0, 0}, {1, 0}}, EINVAL},
             {0, {{0, 0}, {100000001, 0}}, EINVAL},
             {0, {{0, 0}, {-1, 0}}, EINVAL},
             {0, {{0, 0}, {0, 1000000}}, EINVAL},
             {1, {{0, -1}, {1, 0}}, EINVAL},
             {1, {{0, -1}, {0, 0}}, 0}};  // no value: the interval is cleared, not checked
  for (auto &b : bad) EXPECT_EQ(kern_setitimer(&td, b.which, &b.v, &old), b.want);
}

TEST_F(Time, LateRealTimerSignalsOnceAndRearmsForTheNextWholeInterval) {
  struct kitimerval it = {{1, 0}, {1, 0}}, old;
  ASSERT_EQ(kern_setitimer(&td, 0, &it, &old), 0);
  struct timeval start = p.p_realtimer.it_value;  // absolute expiry
  callout_stop(&p.p_itcallout);
  advance_us(3500000);  // the callout runs 3.5 s late
  realitexpire(&p);
  EXPECT_EQ(sig_ffs(&td.td_siglist), 14);  // to the thread, which does not block it
  EXPECT_EQ(p.p_realtimer.it_value.tv_sec, start.tv_sec + 3);
  EXPECT_EQ(p.p_realtimer.it_value.tv_usec, start.tv_usec);
  EXPECT_TRUE(callout_pending(&p.p_itcallout));
  struct kitimerval left;
  kern_getitimer(&td, 0, &left);
  EXPECT_GT(left.it_value.tv_usec, 0);
  EXPECT_EQ(left.it_value.tv_sec, 0);
}

TEST_F(Time, SecureLevelLimitsSteps) {
  securelevel = 2;
  struct timeval now, fwd, fwd2, back, far;
  int r_fwd, r_fwd2, r_back;
  std::string text;
  time_t fwd_from, back_from;
  {
    console_capture con;
    microtime(&now);
    fwd_from = now.tv_sec;
    fwd = {now.tv_sec + 10, now.tv_usec};
    r_fwd = settime(&td, &fwd);  // clamped to one second ahead
    microtime(&now);
    fwd2 = {now.tv_sec + 1, 0};  // the clock still reads the stepped second
    r_fwd2 = settime(&td, &fwd2);
    microtime(&now);
    back_from = now.tv_sec;
    back = {now.tv_sec - 10, 0};
    r_back = settime(&td, &back);
    text = con.text();
  }
  EXPECT_EQ(r_fwd, 0);
  EXPECT_EQ(fwd.tv_sec, fwd_from + 1);
  EXPECT_EQ(r_fwd2, EPERM);
  EXPECT_EQ(r_back, 0);
  EXPECT_EQ(back.tv_sec, back_from - 1);
  EXPECT_EQ(text, "Time adjustment clamped to +1 second\nTime adjustment clamped to -1 second\n");
  securelevel = 1;
  microtime(&now);
  far = {now.tv_sec + 1000, 0};
  EXPECT_EQ(settime(&td, &far), 0);
  EXPECT_EQ(far.tv_sec, now.tv_sec + 1000);
  EXPECT_EQ(time_second, now.tv_sec + 1000);
}

TEST_F(Time, PpsRateCheckWindows) {
  struct {
    int max, calls, allowed;
  } cases[] = {{0, 5, 0}, {-1, 5, 5}, {3, 5, 2}, {1, 3, 1}};
  for (auto &c : cases) {
    struct timeval last = {};
    int count = 0, allowed = 0;
    ticks_pass(1);
    for (int i = 0; i < c.calls; i++) allowed += ppsratecheck(&last, &count, c.max);
    EXPECT_EQ(allowed, c.allowed) << c.max;
    EXPECT_EQ(count, c.calls);  // counted even when unlimited
    ticks_pass(hz);  // a new window
    EXPECT_EQ(ppsratecheck(&last, &count, c.max), c.max != 0);
    EXPECT_EQ(count, 1);
  }
}

TEST_F(Time, RateCheckNeedsTheIntervalToPass) {
  struct timeval last = {}, min = {1, 0};
  EXPECT_EQ(ratecheck(&last, &min), 1);  // first time
  advance_us(999999);
  EXPECT_EQ(ratecheck(&last, &min), 0);
  advance_us(1);
  EXPECT_EQ(ratecheck(&last, &min), 1);
}

TEST_F(Time, ClockCallsThroughUserMemory) {
  // The process's user memory is one page at address 0; 0 stays the null
  // pointer.
  user_memory um(256, 0, &td);
  unsigned char *const mem = um.bytes();
  const uint32_t base = 16;
  unsigned char *const umem = mem + base;
  struct {
    int id;
    int want;
    int32_t nsec;
  } res[] = {{1, 0, 1000000}, {2, 0, 1000000}, {0, 0, 1001}, {4, 0, 1001}, {3, EINVAL, 0}};
  for (auto &r : res) {
    uint32_t args[2] = {static_cast<uint32_t>(r.id), base};
    memset(umem, 0xff, 8);
    EXPECT_EQ(sys_clock_getres(&td, args), r.want) << r.id;
    if (r.want == 0) {
      struct utimespec ts;
      memcpy(&ts, umem, sizeof(ts));
      EXPECT_EQ(ts.tv_sec, 0);
      EXPECT_EQ(ts.tv_nsec, r.nsec) << r.id;
    }
  }
  uint32_t null_res[2] = {1, 0};
  EXPECT_EQ(sys_clock_getres(&td, null_res), 0);
  uint32_t outside[2] = {0, 4096};
  EXPECT_EQ(sys_clock_gettime(&td, outside), EFAULT);
  // gettimeofday writes 8 bytes of time and 8 of zone.
  tz_minuteswest = -60;
  uint32_t tod[2] = {base + 16, base + 24};
  ASSERT_EQ(sys_gettimeofday(&td, tod), 0);
  struct utimeval tv;
  struct utimezone tz;
  memcpy(&tv, umem + 16, 8);
  memcpy(&tz, umem + 24, 8);
  EXPECT_EQ(tv.tv_sec, static_cast<int32_t>(time_second));
  EXPECT_EQ(tz.tz_minuteswest, -60);
  // settimeofday and clock_settime check the caller and the value.
  struct utimeval set = {2000000000, 1000000};
  memcpy(umem + 32, &set, 8);
  uint32_t st[2] = {base + 32, 0};
  EXPECT_EQ(sys_settimeofday(&td, st), EINVAL);
  td.td_ucred = &user_cred;
  EXPECT_EQ(sys_settimeofday(&td, st), EPERM);
  td.td_ucred = own_cred;
  set.tv_usec = 0;
  memcpy(umem + 32, &set, 8);
  EXPECT_EQ(sys_settimeofday(&td, st), 0);
  EXPECT_EQ(time_second, 2000000000);
  struct utimespec cs = {2000000100, 1000000000};
  memcpy(umem + 40, &cs, 8);
  uint32_t cst[2] = {0, base + 40};
  EXPECT_EQ(sys_clock_settime(&td, cst), EINVAL);
  uint32_t cst4[2] = {4, base + 40};
  EXPECT_EQ(sys_clock_settime(&td, cst4), EINVAL);
  // setitimer copies the old value out.
  struct uitimerval it = {{0, 0}, {5, 0}};
  memcpy(umem + 64, &it, 16);
  uint32_t sit[3] = {0, base + 64, base + 80};
  ASSERT_EQ(sys_setitimer(&td, sit), 0);
  uint32_t git[2] = {0, base + 96};
  ASSERT_EQ(sys_getitimer(&td, git), 0);
  struct uitimerval cur;
  memcpy(&cur, umem + 96, 16);
  EXPECT_EQ(cur.it_value.tv_sec, 5);
}

TEST_F(Time, ItimerdecrBorrowsAndReloads) {
  struct {
    struct kitimerval in;
    int usec, ret;
    struct timeval value;
  } cases[] = {
      {{{0, 0}, {0, 5000}}, 1000, 1, {0, 4000}},
      {{{0, 0}, {1, 500}}, 1000, 1, {0, 999500}},
      {{{0, 0}, {0, 1000}}, 1000, 0, {0, 0}},
      {{{0, 0}, {0, 400}}, 1000, 0, {0, 0}},
      {{{0, 3000}, {0, 400}}, 1000, 0, {0, 2400}},  // the rest comes off the reload
      {{{1, 0}, {0, 200}}, 1000, 0, {0, 999200}},
  };
  for (auto &c : cases) {
    struct kitimerval it = c.in;
    EXPECT_EQ(itimerdecr(&it, c.usec), c.ret);
    EXPECT_EQ(it.it_value.tv_sec, c.value.tv_sec);
    EXPECT_EQ(it.it_value.tv_usec, c.value.tv_usec);
  }
}

}  // namespace
