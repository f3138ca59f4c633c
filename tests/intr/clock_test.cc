// The i8254, the CMOS clock and the TSC against the board's chips, on the
// board's virtual clock.
#include <signal.h>
#include <sys/time.h>
#include <time.h>

#include <vector>

#include "console.h"
#include "intr/intr_board.h"
#include "machine/clock.h"
#include "machine/md_var.h"
#include "sys/errno.h"
#include "sys/kclock.h"
#include "sys/kernel.h"
#include "sys/sysctl.h"
#include "sys/time.h"
#include "sys/timetc.h"

namespace {

class Clock : public IntrBoard {
 protected:
  void boot_virtual(std::vector<std::pair<std::string, std::string>> s = {}) {
    s.push_back({"clock", "virtual"});
    boot(s);
    clocks_at(1000);
  }
  // The clock interrupt's rate, counter 0 not yet programmed for it.
  static void clocks_at(int rate) {
    hz = rate;
    tick = 1000000 / rate;
    timer0_real_max_count = timer0_max_count = 0;
    timer_freq = TIMER_FREQ;
  }
};

TEST_F(Clock, DelayCountsRoundUp) {
  struct {
    int usec;
    u_int counts;
  } cases[] = {{0, 0}, {-5, 0}, {1, 2}, {255, 305}, {256, 306}, {1000, 1194}, {1000000, 1193182}};
  timer_freq = TIMER_FREQ;
  for (auto &c : cases) EXPECT_EQ(delay_counts(c.usec), c.counts) << c.usec;
}

TEST_F(Clock, DelayWaitsAtLeastItsTimeOnTheBoardClock) {
  boot_virtual();
  for (int usec : {10, 255, 5000, 250000}) {
    uint64_t t0 = board_time_ns();
    DELAY(usec);
    uint64_t waited = board_time_ns() - t0;
    EXPECT_GE(waited, static_cast<uint64_t>(usec) * 1000) << usec;
    EXPECT_LT(waited, static_cast<uint64_t>(usec) * 1000 + 20000) << usec;
  }
}

TEST_F(Clock, StartupCalibratesAndReportsInOrder) {
  boot_virtual();
  cpu_feature |= 0x10;
  int saved = bootverbose;
  bootverbose = 1;
  std::string out;
  {
    console_capture cap;
    startrtclock();
    out = cap.text();
  }
  bootverbose = saved;
  unsigned measured = 0;
  size_t at = out.find("i8254 clock: ");
  ASSERT_NE(at, std::string::npos) << out;
  measured = static_cast<unsigned>(std::stoul(out.substr(at + 13)));
  EXPECT_NEAR(measured, 1193182.0, 11931.0);
  size_t cal = out.find("CLK_USE_I8254_CALIBRATION not specified - using default frequency\n");
  size_t tsc = out.find("TSC clock: ");
  ASSERT_NE(cal, std::string::npos) << out;
  ASSERT_NE(tsc, std::string::npos) << out;
  EXPECT_LT(at, cal);
  EXPECT_LT(cal, tsc);
  EXPECT_NEAR(static_cast<double>(tsc_freq), 1e9, 1e7);  // the board's default rate
  EXPECT_EQ(timer0_max_count, 1193u);
}

// A loaded host takes the CPU away from a board now and then, for longer
// than the timer's period: here every 7 ms of CPU time the board stops for
// 3 ms of the host's clock. The TSC's rate still comes out right, so that
// uptime on it does not run slow.
TEST_F(Clock, TscRateHoldsWhenTheCpuIsTakenAwayForLongerThanTheTimerPeriod) {
  boot({});
  clocks_at(1000);
  cpu_feature |= 0x10;
  struct sigaction away{}, saved{};
  away.sa_handler = [](int) {
    struct timespec ts = {0, 3000000};
    (void)nanosleep(&ts, nullptr);
  };
  ASSERT_EQ(sigaction(SIGPROF, &away, &saved), 0);
  struct itimerval every = {{0, 7000}, {0, 7000}}, off{};
  ASSERT_EQ(setitimer(ITIMER_PROF, &every, nullptr), 0);
  init_TSC();
  (void)setitimer(ITIMER_PROF, &off, nullptr);
  (void)sigaction(SIGPROF, &saved, nullptr);
  EXPECT_NEAR(static_cast<double>(tsc_freq), 1e9, 1e7);
}

// In host time the clocks' calibration lasts seconds of the host's clock
// (a second edge of the calendar, a second counted on counter 0, a second
// of TSC samples), but the board gives the host core back through most of
// it, the counting against the calendar included; the count still comes
// out near the counter's rate.
TEST_F(Clock, HostTimeCalibrationLeavesTheHostCoreMostlyIdle) {
  boot({});
  clocks_at(100);
  cpu_feature |= 0x10;
  auto now = [](clockid_t id) {
    struct timespec ts;
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  };
  int saved = bootverbose;
  bootverbose = 1;
  std::string out;
  const double wall0 = now(CLOCK_MONOTONIC), cpu0 = now(CLOCK_PROCESS_CPUTIME_ID);
  {
    console_capture cap;
    startrtclock();
    out = cap.text();
  }
  const double wall = now(CLOCK_MONOTONIC) - wall0, cpu = now(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
  bootverbose = saved;
  EXPECT_GE(wall, 2.0) << out;
  EXPECT_LT(cpu, wall / 4) << "the board spun through " << cpu << " s of " << wall << " s\n" << out;
  size_t at = out.find("i8254 clock: ");
  ASSERT_NE(at, std::string::npos) << out;
  // Never above the counter's rate; below it only by the periods a loaded
  // host hides by waking the board late (a tenth of them on two cores
  // kept busy by sixteen spinning processes).
  const double measured = static_cast<double>(std::stoul(out.substr(at + 13)));
  EXPECT_LT(measured, 1193182.0 * 1.01) << out;
  EXPECT_GT(measured, 1193182.0 / 2) << out;
}

// In host time the board clock keeps to the host's monotonic clock, read
// across pauses short and long (each bracketed by two host reads, so a
// host that takes the CPU away only widens the bounds), and never goes
// back; nor does the TSC.
TEST_F(Clock, HostTimeFollowsTheHostClockAndNeverGoesBack) {
  boot({});
  auto mono = [] {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
  };
  struct sample {
    uint64_t before, board, after, tsc;
  };
  std::vector<sample> got;
  // At least 60 ms and at least 120 reads, however slowly a loaded host
  // runs the loop.
  const uint64_t end = mono() + 60000000;
  for (unsigned i = 0; mono() < end || got.size() < 120; i++) {
    sample s;
    s.before = mono();
    s.board = board_time_ns();
    s.tsc = rdtsc();
    s.after = mono();
    got.push_back(s);
    static constexpr long kPauses[] = {0, 0, 0, 20000, 0, 300000, 0, 2500000};
    if (long ns = kPauses[i % 8]) {
      struct timespec ts = {0, ns};
      (void)nanosleep(&ts, nullptr);
    }
  }
  constexpr uint64_t kSlack = 1500000;
  const sample &first = got.front();
  for (size_t i = 1; i < got.size(); i++) {
    const sample &a = got[i - 1], &b = got[i];
    ASSERT_GE(b.board, a.board) << i;
    ASSERT_GE(b.tsc, a.tsc) << i;
    uint64_t since = b.board - first.board;
    EXPECT_LE(since, b.after - first.before + kSlack) << i;
    EXPECT_GE(since + kSlack, b.before - first.after) << i;
  }
}

TEST_F(Clock, RtcYearsAndInvalidClock) {
  struct {
    int64_t rtc;  // board calendar, seconds since 1970
    int battery;
    int64_t want;  // time_second afterwards, -1: unchanged
  } cases[] = {
      {1104537600, 1, 1104537600},  // 2005-01-01: year byte 0x05
      {788918400, 1, 788918400},    // 1995-01-01: year byte 0x95
      {951868800, 0, -1},           // battery flag clear
  };
  for (auto &c : cases) {
    boot_virtual({{"rtc_time", std::to_string(c.rtc)}, {"rtc_battery", std::to_string(c.battery)}});
    struct timespec zero = {1, 0};
    tc_setclock(&zero);
    time_t before = time_second;
    console_capture cap;
    inittodr(0);
    if (c.want < 0) {
      EXPECT_EQ(time_second, before);
      EXPECT_EQ(cap.text(), "Invalid time in real time clock.\nCheck and reset the date immediately!\n");
    } else {
      EXPECT_NEAR(static_cast<double>(time_second), static_cast<double>(c.want), 2.0);
      EXPECT_EQ(cap.text(), "");
    }
  }
  EXPECT_EQ(rtcin(0x09), 0x00);
}

TEST_F(Clock, ResettodrWritesTheCalendarInBcd) {
  struct {
    int64_t t;
    int year, month, day, wday, hour;
  } cases[] = {
      {951868800, 0x00, 0x03, 0x01, 4, 0x00},     // 2000-03-01 00:00:00, a Wednesday
      {951782400 + 13 * 3600, 0x00, 0x02, 0x29, 3, 0x13},  // 2000-02-29 13:00
      {1104537599, 0x04, 0x12, 0x31, 6, 0x23},    // 2004-12-31 23:59:59
  };
  for (auto &c : cases) {
    boot_virtual({{"rtc_time", "0"}});
    struct timespec ts = {static_cast<time_t>(c.t), 0};
    tc_setclock(&ts);
    resettodr();
    EXPECT_EQ(rtcin(0x09), c.year) << c.t;
    EXPECT_EQ(rtcin(0x08), c.month) << c.t;
    EXPECT_EQ(rtcin(0x07), c.day) << c.t;
    EXPECT_EQ(rtcin(0x06), c.wday) << c.t;
    EXPECT_EQ(rtcin(0x04), c.hour) << c.t;
    EXPECT_EQ(rtcin(0x0b), 0x02) << "updates run again";
  }
}

// An offset moving the time out of the clock's century (the adjustment
// node is the way in) leaves the edge date, never an index off the BCD table.
TEST_F(Clock, ResettodrHoldsTimesOutsideTheClocksCenturyAtItsEdge) {
  struct {
    int64_t t;
    int adj;
    int year, month, day, wday, hour, min, sec;
  } cases[] = {
      {1000, 1000 + 3600, 0x70, 0x01, 0x01, 5, 0x00, 0x00, 0x00},           // before 1970
      {1000, INT32_MAX, 0x70, 0x01, 0x01, 5, 0x00, 0x00, 0x00},
      {1104537599, -INT32_MAX, 0x69, 0x12, 0x31, 3, 0x23, 0x59, 0x59},  // after 2069
  };
  for (auto &c : cases) {
    boot_virtual({{"rtc_time", "0"}});
    struct timespec ts = {static_cast<time_t>(c.t), 0};
    tc_setclock(&ts);
    wall_cmos_clock = 1;
    int adj = c.adj;
    size_t len = sizeof adj;
    ASSERT_EQ(kernel_sysctlbyname(nullptr, "machdep.adjkerntz", nullptr, &len, &adj, sizeof adj, nullptr, 0), 0);
    wall_cmos_clock = 0;
    adjkerntz = 0;
    EXPECT_EQ(rtcin(0x09), c.year) << c.t << " " << c.adj;
    EXPECT_EQ(rtcin(0x08), c.month) << c.t << " " << c.adj;
    EXPECT_EQ(rtcin(0x07), c.day) << c.t << " " << c.adj;
    EXPECT_EQ(rtcin(0x06), c.wday) << c.t << " " << c.adj;
    EXPECT_EQ(rtcin(0x04), c.hour) << c.t << " " << c.adj;
    EXPECT_EQ(rtcin(0x02), c.min) << c.t << " " << c.adj;
    EXPECT_EQ(rtcin(0x00), c.sec) << c.t << " " << c.adj;
  }
}

// A latch command holds a counter's count until both its bytes are read,
// however long the reads take, on either clock; the next latch shows the
// count gone on. Counter 2 counts the whole 16-bit period here while a
// delay (on counter 0) passes between the two reads of one latched count.
TEST_F(Clock, ALatchedCountHoldsUntilBothBytesAreReadOnEitherClock) {
  for (const char *clock : {"host", "virtual"}) {
    SCOPED_TRACE(clock);
    boot({{"clock", clock}});
    clocks_at(1000);
    outb(0x61, static_cast<uint8_t>(inb(0x61) | 0x01));  // counter 2's gate open
    outb(0x43, 0xb4);                                      // counter 2, low then high, rate generator
    outb(0x42, 0);
    outb(0x42, 0);
    auto latched = [] {
      outb(0x43, 0x80);
      unsigned low = inb(0x42);
      return low | static_cast<unsigned>(inb(0x42)) << 8;
    };
    auto down = [](unsigned from, unsigned to) { return (from - to) & 0xffffu; };
    const unsigned before = latched();
    outb(0x43, 0x80);
    const unsigned low = inb(0x42);
    DELAY(2000);
    const unsigned held = low | static_cast<unsigned>(inb(0x42)) << 8;
    const unsigned after = latched();
    EXPECT_LT(down(before, held), 1000u) << "the high byte is the latched count's, not the count of the read";
    EXPECT_GE(down(held, after), delay_counts(2000) - 1) << "the next latch shows the delay's counts";
  }
}

TEST_F(Clock, RtcPeriodicInterruptOnlyWhenEnabledAndFlagsClearOnRead) {
  struct {
    uint8_t b;
    bool irq8;
  } cases[] = {{0x02, false}, {0x42, true}};
  for (auto &c : cases) {
    boot_virtual();
    writertc(0x0a, 0x26);  // 1024 Hz
    writertc(0x0b, c.b);
    (void)rtcin(0x0c);
    uint64_t t0 = board_time_ns();
    while (board_time_ns() - t0 < 5000000) board_time_window();
    EXPECT_EQ((board_pic_peek(1).irr & 0x01) != 0, c.irq8) << std::hex << int(c.b);
    EXPECT_EQ(rtcin(0x0c) & 0x40, c.irq8 ? 0x40 : 0);
    EXPECT_EQ(rtcin(0x0c), 0) << "read clears the flags";
  }
  EXPECT_EQ(rtcin(0x0d) & 0x80, 0x80);
  // Extended memory above 1 MiB in KiB, low byte first (256 MiB board).
  EXPECT_EQ(rtcin(0x17) | (rtcin(0x18) << 8), 0xffff);
}

TEST_F(Clock, CounterTwoRunsOnlyWhileGatedAndShowsItsOutput) {
  boot_virtual();
  outb(0x43, 0xb0);  // counter 2, mode 0 (interrupt on terminal count)
  outb(0x42, 100);
  outb(0x42, 0);
  EXPECT_EQ(inb(0x61) & 0x20, 0);
  DELAY(1000);
  EXPECT_EQ(inb(0x61) & 0x20, 0) << "the gate is closed";
  outb(0x61, static_cast<uint8_t>(inb(0x61) | 0x01));
  DELAY(1000);
  EXPECT_EQ(inb(0x61) & 0x20, 0x20) << "100 counts passed";
}

TEST_F(Clock, SpeakerNeedsCounterTwo) {
  boot_virtual();
  beeping = 0;
  ASSERT_EQ(acquire_timer2(0xb6), 0);
  EXPECT_EQ(sysbeep(0x500, 10), -1);
  EXPECT_EQ(release_timer2(), 0);
  EXPECT_EQ(release_timer2(), -1);
}

TEST_F(Clock, TheI8254DrivesHardclockAtHz) {
  boot_virtual();
  atpic_init(nullptr);
  startrtclock();
  cpu_initclocks();
  ASSERT_EQ(using_lapic_timer, 0);
  int start = ticks;
  uint64_t t0 = board_time_ns();
  while (board_time_ns() - t0 < 1000000000ull) {
    board_time_idle();
    deliver();
  }
  EXPECT_NEAR(ticks - start, 1000, 2);
  // The i8254 counter extended to 32 bits advances by timer_freq a second.
  EXPECT_STREQ(timecounter->tc_name, cpu_feature & 0x10 ? "TSC" : "i8254");
}

}  // namespace
