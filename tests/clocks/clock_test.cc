// The periodic clocks: ticks to wait, CPU-time charging, the soft watchdog,
// profiling counts, interval timers and the clock nodes.
#include "clocks/fixture.h"
#include "sys/errno.h"
#include "sys/resourcevar.h"
#include "sys/sysctl.h"
#include "vm/vm_map.h"

namespace {

class Clock : public ClockTest {};

TEST_F(Clock, TvtohzRoundsUpAndAddsTheCurrentTick) {
  struct {
    time_t sec;
    suseconds_t usec;
    int hz, want;
  } cases[] = {
      {0, 0, 1000, 1},
      {0, 1, 1000, 2},
      {0, 1000, 1000, 2},
      {0, 1001, 1000, 3},
      {-1, 0, 1000, 1},
      {0, -1, 1000, 1},  // borrows: -1 s, 999999 us
      {2147, 0, 1000, 2147001},
      {2148, 0, 1000, 2148001},
      {1000000000, 0, 1000, 0x7fffffff},
      {2147483, 0, 1000, 2147483001},
      {1, 500000, 100, 151},
  };
  for (auto &c : cases) {
    hz = c.hz;
    // tick is the length of a tick in microseconds and has to change along with hz. At 100 Hz it
    // is 10000, so 1.5 s is 150 ticks, plus one for the tick already under way: 151. At 1000 Hz,
    // 1001 us rounds up to 2 ticks and gives 3.
    tick = 1000000 / c.hz;
    struct timeval tv = {c.sec, c.usec};
    EXPECT_EQ(tvtohz(&tv), c.want) << c.sec << "." << c.usec << " at " << c.hz;
  }
}

TEST_F(Clock, OneHardclockChargesOneStatisticsTickToTheRightState) {
  static struct thread idle = {};
  struct {
    bool user;
    int nice;
    int pflags;
    bool on_idle;
    int slot;
  } cases[] = {
      {true, 0, 0, false, CP_USER},    {true, 5, 0, false, CP_NICE},  {true, -5, 0, false, CP_USER},
      {false, 0, 0, false, CP_SYS},    {false, 5, 0, false, CP_SYS},  {false, 0, TDP_ITHREAD, false, CP_INTR},
      {false, 0, 0, true, CP_IDLE},
  };
  const uint64_t uticks = p.p_uticks, iticks = p.p_iticks;  // process 0's, counted since start
  for (auto &c : cases) {
    p.p_nice = c.nice;
    td.td_pflags = c.pflags;
    // The running thread counts as idle only when it is the CPU's idle thread, so the other rows
    // point at a different one.
    __pcpu.pc_idlethread = c.on_idle ? &td : &idle;
    // The counters keep running from test to test, so only differences from these copies are
    // compared.
    uint32_t before[CPUSTATES], pbefore[CPUSTATES];
    for (int i = 0; i < CPUSTATES; i++) {
      before[i] = cp_time[i];
      pbefore[i] = __pcpu.pc_cp_time[i];
    }
    // The fixture leaves stathz at 0, which makes hardclock do the statistics charging as well.
    ticks_pass(1, c.user);
    for (int i = 0; i < CPUSTATES; i++) {
      EXPECT_EQ(cp_time[i] - before[i], i == c.slot ? 1u : 0u) << "slot " << i << " for case slot " << c.slot;
      EXPECT_EQ(__pcpu.pc_cp_time[i] - pbefore[i], i == c.slot ? 1u : 0u);
    }
  }
  __pcpu.pc_idlethread = nullptr;
  // Three rows run in user mode and one as an interrupt thread. The last row has also put the nice
  // value and thread flags back to 0.
  EXPECT_EQ(p.p_uticks - uticks, 3u);
  EXPECT_EQ(p.p_iticks - iticks, 1u);
}

TEST_F(Clock, StatisticsTicksChargeTheMemoryIntegrals) {
  ASSERT_NE(p.p_stats, nullptr);
  ASSERT_NE(p.p_vmspace, nullptr);
  struct vmspace *vm = p.p_vmspace;
  const int32_t tsize = vm->vm_tsize, dsize = vm->vm_dsize, ssize = vm->vm_ssize;
  vm->vm_tsize = 3;
  vm->vm_dsize = 5;
  vm->vm_ssize = 2;
  const struct rusage before = p.p_stats->p_ru;
  ticks_pass(2);
  const struct rusage &ru = p.p_stats->p_ru;
  // Sizes are in pages of 4 KB: 2 ticks of 3 pages add 24.
  EXPECT_EQ(ru.ru_ixrss - before.ru_ixrss, 2 * 3 * 4);  // kilobytes of each size, per tick
  EXPECT_EQ(ru.ru_idrss - before.ru_idrss, 2 * 5 * 4);
  EXPECT_EQ(ru.ru_isrss - before.ru_isrss, 2 * 2 * 4);
  const int32_t rss = static_cast<int32_t>(vmspace_resident_count(vm)) * 4;
  // A high-water mark: an earlier, larger peak stays.
  EXPECT_EQ(ru.ru_maxrss, std::max(before.ru_maxrss, rss));
  // Process 0 outlives the test, so its real sizes go back.
  vm->vm_tsize = tsize;
  vm->vm_dsize = dsize;
  vm->vm_ssize = ssize;
}

TEST_F(Clock, StatisticsRunAtTheirOwnRateWhenStathzIsSet) {
  stathz = 133;
  uint32_t total = 0;
  // The sum over all states shows a charge whichever state it went to.
  for (int i = 0; i < CPUSTATES; i++) total += cp_time[i];
  ticks_pass(10);
  uint32_t after = 0;
  for (int i = 0; i < CPUSTATES; i++) after += cp_time[i];
  EXPECT_EQ(after, total);  // the statistics clock charges, not hardclock
}

TEST_F(Clock, SoftWatchdogFiresOnTheTickItCountsDownTo) {
  // Zero means disarmed: a hundred ticks pass without a panic.
  wdog_countdown = 0;
  ticks_pass(100);
  wdog_countdown = 3;
  ticks_pass(2);
  EXPECT_EQ(wdog_countdown, 1);
  EXPECT_DEATH(ticks_pass(1), "Loss of soft watchdog");
  wdog_countdown = 0;  // the death was the child's: here it is still armed
}

TEST_F(Clock, ProfilingIsCountedOncePerProcess) {
  struct proc q = {};
  int before = profprocs;
  startprofclock(&p);
  // A second start or stop of the same process must leave the count alone.
  startprofclock(&p);
  EXPECT_EQ(profprocs, before + 1);
  startprofclock(&q);
  EXPECT_EQ(profprocs, before + 2);
  stopprofclock(&p);
  stopprofclock(&p);
  EXPECT_EQ(profprocs, before + 1);
  EXPECT_FALSE(p.p_flag & P_PROFIL);
  q.p_flag |= P_STOPPROF;  // being turned off: not turned on again
  stopprofclock(&q);
  startprofclock(&q);
  EXPECT_EQ(profprocs, before);
}

TEST_F(Clock, VirtualTimerRunsInUserModeOnlyAndProfilingInBoth) {
  // Each tick takes 1000 us. The kernel-mode tick brings only the profiling timer down, from 2500
  // to 1500; the first user tick leaves both at 500, and the second makes both expire.
  p.p_timer[1].it_value = {0, 1500};
  p.p_timer[2].it_value = {0, 2500};
  ticks_pass(1, false);
  EXPECT_EQ(p.p_timer[1].it_value.tv_usec, 1500);
  EXPECT_EQ(p.p_timer[2].it_value.tv_usec, 1500);
  ticks_pass(1, true);
  EXPECT_EQ(p.p_timer[1].it_value.tv_usec, 500);
  EXPECT_EQ(p.p_sflag & (PS_ALRMPEND | PS_PROFPEND), 0);
  ticks_pass(1, true);
  EXPECT_EQ(p.p_sflag & (PS_ALRMPEND | PS_PROFPEND), PS_ALRMPEND | PS_PROFPEND);
  EXPECT_TRUE(td.td_flags & TDF_ASTPENDING);
  p.p_flag |= P_SA;  // upcall mode: the timers are the upcall code's
  p.p_timer[2].it_value = {1, 0};
  ticks_pass(1, true);
  // Had the tick been charged, 999000 us would remain and the seconds would read 0.
  EXPECT_EQ(p.p_timer[2].it_value.tv_sec, 1);
}

TEST_F(Clock, ClockNodes) {
  struct {
    int stathz, profhz;
    // In the order hz, tick, spare, stathz, profhz. A stathz of 0 is reported as hz, hence 1000 in
    // the second row.
    int32_t want[5];
  } cases[] = {{133, 666, {1000, 1000, 0, 133, 666}}, {0, 1000, {1000, 1000, 0, 1000, 1000}}};
  for (auto &c : cases) {
    stathz = c.stathz;
    profhz = c.profhz;
    struct clockinfo ci;
    size_t len = sizeof(ci);
    ASSERT_EQ(kernel_sysctlbyname(&td, "kern.clockrate", &ci, &len, nullptr, 0, nullptr, 0), 0);
    ASSERT_EQ(len, 20u);
    int32_t got[5] = {ci.hz, ci.tick, ci.spare, ci.stathz, ci.profhz};
    for (int i = 0; i < 5; i++) EXPECT_EQ(got[i], c.want[i]) << i;
  }
  size_t len = 0, size = 0;
  // With no buffer to fill, the call just reports the size needed: five 4-byte counters.
  ASSERT_EQ(kernel_sysctlbyname(&td, "kern.cp_time", nullptr, &len, nullptr, 0, &size, 0), 0);
  EXPECT_EQ(size, 20u);
  uint32_t cp[5];
  len = sizeof(cp);
  ASSERT_EQ(kernel_sysctlbyname(&td, "kern.cp_time", cp, &len, nullptr, 0, nullptr, 0), 0);
  for (int i = 0; i < 5; i++) EXPECT_EQ(cp[i], cp_time[i]);
  len = 0;
  ASSERT_EQ(kernel_sysctlbyname(&td, "kern.pcpu_time", nullptr, &len, nullptr, 0, &size, 0), 0);
  // CPU ids run from 0 to mp_maxid, so there is one more row than the highest id.
  EXPECT_EQ(size, (mp_maxid + 1) * 20u);
}

TEST_F(Clock, InitclocksWithTheI8254RunsStatisticsAndProfilingAtHz) {
  profhz = 0;
  initclocks(nullptr);
  EXPECT_EQ(stathz, 0);
  // Without a separate statistics clock, profiling takes its rate from hz, and the ratio between
  // the two is 1.
  EXPECT_EQ(profhz, 1000);
  EXPECT_EQ(psratio, 1);
}

}  // namespace
