// Timecounters: registration and selection, reading, windups and steps,
// the hardware node, the shared page and the PPS requests.
#include <cstring>
#include <string>

#include "clocks/fixture.h"
#include "console.h"
#include "kmem_hooks.h"
#include "sys/errno.h"
#include "sys/sysctl.h"
#include "sys/timex.h"
#include "vm/vm_kushmem.h"

// Tests timecounters with counters whose count the test moves by hand, so elapsed time is exact. A
// case registers counters with tc_init, which may make one current, then advances the count and
// calls windup() to carry it into the kernel's hands. The precise readers see a new count at once;
// the cheap readers and the shared page see it only after a windup. The current counter, hz and
// tc_tick are globals, so the order of registrations, windups and reads within a case matters.
extern vm_offset_t ku_shmemp;

namespace {

class Timecounter : public ClockTest {
 protected:
  // A divisor of 1 makes each tc_ticktock call wind up, whatever tc_tick an earlier step left
  // behind.
  void windup() {
    tc_tick = 1;
    tc_ticktock();
  }
  // Registers a 1 MHz counter of the best quality and makes it current.
  test_counter *micro_counter() {
    // Static because the kernel's list of counters goes on pointing at it after the case ends.
    static test_counter c("test-1MHz", 1000000, 100000);
    use_counter(c);
    // The hands take up a newly chosen counter at a windup, so without this one the readers would
    // still be scaling the old counter.
    windup();
    return &c;
  }
};

TEST_F(Timecounter, SlowReadersAreDemoted) {
  struct {
    int hz, want_quality;
  } cases[] = {{100, 10}, {19, 10}, {18, -2000}, {10, -2000}};
  for (auto &c : cases) {
    hz = c.hz;
    // Sixteen bits at 1193182 Hz wrap about 18.2 times a second, so at 18 Hz or less a whole wrap
    // could pass unseen between ticks; 19 Hz is just enough.
    test_counter &t = kept_counter("i8254-like", 1193182, 10, 0xffff);
    std::string text;
    {
      console_capture con;
      tc_init(&t.tc);
      text = con.text();
    }
    EXPECT_EQ(t.tc.tc_quality, c.want_quality) << c.hz;
    if (c.want_quality >= 0) EXPECT_EQ(text, "Timecounter \"i8254-like\" frequency 1193182 Hz quality 10\n");
  }
}

TEST_F(Timecounter, BetterQualityThenHigherFrequencyThenLaterWins) {
  // The highest frequency belongs to the counter of negative quality, so choosing by frequency
  // alone would show up here.
  test_counter &a = kept_counter("a", 1000000, 500), &b = kept_counter("b", 2000000, 500),
               &c = kept_counter("c", 2000000, 500), &d = kept_counter("d", 9000000, 400),
               &neg = kept_counter("neg", 1000000000, -1);
  tc_init(&b.tc);
  EXPECT_EQ(timecounter, &b.tc);
  tc_init(&a.tc);  // lower frequency
  EXPECT_EQ(timecounter, &b.tc);
  tc_init(&c.tc);  // equal: the later
  EXPECT_EQ(timecounter, &c.tc);
  tc_init(&d.tc);  // lower quality
  tc_init(&neg.tc);
  EXPECT_EQ(timecounter, &c.tc);
  EXPECT_STREQ(c.tc.tc_name_copy, "c");
  char buf[4096] = {};  // every counter registered so far, the newest first
  size_t len = sizeof(buf) - 1, got = 0;
  ASSERT_EQ(kernel_sysctlbyname(&td, "kern.timecounter.choice", buf, &len, nullptr, 0, &got, 0), 0);
  // Only the first 36 characters are compared, the five counters of this case, because counters
  // registered by earlier cases follow them.
  EXPECT_EQ(std::string(buf, got).substr(0, 36), "neg(-1) d(400) c(500) a(500) b(500) ");
}

TEST_F(Timecounter, HardwareNodeSelectsByNameOrRefuses) {
  test_counter &x = kept_counter("xcount", 1000000, 900), &y = kept_counter("ycount", 1000000, 800);
  tc_init(&x.tc);
  tc_init(&y.tc);
  ASSERT_EQ(timecounter, &x.tc);
  char name[32] = {};
  size_t len = sizeof(name);
  const char *bad = "nonesuch";
  EXPECT_EQ(kernel_sysctlbyname(&td, "kern.timecounter.hardware", name, &len, bad, strlen(bad) + 1, nullptr, 0),
            EINVAL);
  EXPECT_EQ(timecounter, &x.tc);
  // This counter has the lower quality, so only the explicit choice by name can make it current.
  const char *good = "ycount";
  len = sizeof(name);
  EXPECT_EQ(kernel_sysctlbyname(&td, "kern.timecounter.hardware", name, &len, good, strlen(good) + 1, nullptr, 0),
            0);
  // The old value is the counter in use before the write, not the one just selected.
  EXPECT_STREQ(name, "xcount");
  EXPECT_EQ(timecounter, &y.tc);
}

TEST_F(Timecounter, TickMessage) {
  struct {
    int hz, tc_tick;
    const char *text;
  } cases[] = {{1000, 1, "Timecounters tick every 1.000 msec\n"},
               {2000, 2, "Timecounters tick every 1.000 msec\n"},
               {100, 1, "Timecounters tick every 10.000 msec\n"},
               {2500, 3, "Timecounters tick every 1.200 msec\n"}};
  for (auto &c : cases) {
    // Above 1000 Hz several ticks share a windup: 2500 Hz gives 3 ticks of 0.4 ms, hence 1.200
    // msec.
    hz = c.hz;
    std::string text;
    {
      console_capture con;
      inittimecounter(nullptr);
      text = con.text();
    }
    EXPECT_EQ(tc_tick, c.tc_tick);
    EXPECT_EQ(text, c.text);
  }
}

TEST_F(Timecounter, ReadersScaleTheCounterAndTheCheapOnesWaitForTheWindup) {
  test_counter *c = micro_counter();
  struct timeval up0, up1, cheap0, cheap1;
  microuptime(&up0);
  getmicrouptime(&cheap0);
  c->count += 500000;  // half a second: the hands scale at most one between windups
  microuptime(&up1);
  getmicrouptime(&cheap1);
  int64_t d = (up1.tv_sec - up0.tv_sec) * 1000000 + (up1.tv_usec - up0.tv_usec);
  EXPECT_NEAR(d, 500000, 1);
  // The cheap readers return the time stored at the last windup, so the half second stays
  // invisible to them until the next one.
  EXPECT_EQ(cheap1.tv_sec, cheap0.tv_sec);
  EXPECT_EQ(cheap1.tv_usec, cheap0.tv_usec);
  windup();
  getmicrouptime(&cheap1);
  EXPECT_NEAR((cheap1.tv_sec - cheap0.tv_sec) * 1000000 + (cheap1.tv_usec - cheap0.tv_usec), 500000, 1);
  EXPECT_EQ(time_uptime, cheap1.tv_sec);
  // A wrap of the counter between windups is still counted forward.
  c->count = 0xfffffff0u;
  // Rebases the hands at 0xfffffff0, so the later count of 0x10 lies 0x20 counts ahead modulo
  // 2^32, which is 32 us at 1 MHz.
  windup();
  microuptime(&up0);
  c->count = 0x10;
  microuptime(&up1);
  EXPECT_NEAR((up1.tv_sec - up0.tv_sec) * 1000000 + (up1.tv_usec - up0.tv_usec), 0x20, 1);
}

TEST_F(Timecounter, StepsMoveTheTimeOfDayAndRunTheSecondsAtMostTwice) {
  test_counter *c = micro_counter();
  struct {
    time_t step;
    int seconds_run;
  } cases[] = {{5, 5}, {200, 200}, {201, 2}, {100000, 2}};
  for (auto &s : cases) {
    c->count += 1000;
    windup();
    struct timespec now;
    nanotime(&now);
    // Keeping the nanoseconds makes the step a whole number of seconds, so the count of seconds
    // run is exact.
    struct timespec to = {now.tv_sec + s.step, now.tv_nsec};
    int before = time_maxerror;  // grows 500 per processed second
    timestepwarnings = 1;
    kmem::log().clear();
    tc_setclock(&to);
    // A step of 200 runs every second and adds 100000; a step of 201 runs just two and adds 1000.
    EXPECT_EQ(time_maxerror - before, 500 * s.seconds_run) << s.step;
    struct timespec after;
    nanotime(&after);
    EXPECT_EQ(after.tv_sec, to.tv_sec);
    EXPECT_EQ(time_second, to.tv_sec);
    ASSERT_EQ(kmem::log().size(), 1u);
    EXPECT_EQ(kmem::log()[0].first, 6);
    EXPECT_EQ(kmem::log()[0].second.rfind("Time stepped from ", 0), 0u);
  }
  timestepwarnings = 0;
  kmem::log().clear();
  struct timespec to = {1000000000, 5};
  tc_setclock(&to);
  EXPECT_TRUE(kmem::log().empty());
}

TEST_F(Timecounter, SharedPageCarriesCounterBootTimeAndHands) {
  alignas(8) static unsigned char page[4096];
  memset(page, 0, sizeof(page));
  // An ordinary buffer stands in for the shared page and must be in place before kushmem_time_init
  // fills it.
  ku_shmemp = reinterpret_cast<vm_offset_t>(page);
  kushmem_time_init();
  EXPECT_EQ(page[0] | page[1] << 8, 0x1234);
  EXPECT_EQ(page[2], 1);
  // Volatile makes each call read the generation word afresh after a windup has changed it.
  auto gen = [] { return *reinterpret_cast<volatile uint32_t *>(page + 0x7c); };
  EXPECT_EQ(gen(), 1u);
  for (size_t i = 4; i < sizeof(page); i++)
    if (i < 0x7c || i >= 0x80) ASSERT_EQ(page[i], 0) << i;
  // The first update after a change of counter carries the counter's record.
  test_counter *c = micro_counter();
  EXPECT_EQ(gen(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(page + 0x28)), "test-1MHz");
  uint64_t freq;
  memcpy(&freq, page + 0x04 + 12, 8);
  EXPECT_EQ(freq, 1000000u);
  c->count += 777;
  windup();
  EXPECT_EQ(gen(), 3u);
  uint32_t offset_count;
  memcpy(&offset_count, page + 0x54, 4);
  EXPECT_EQ(offset_count, c->count);
  // The page's generation skips 0; a refresh in progress is a collision.
  *ku_generationp = 0xffffffffu;
  windup();
  // Adding one to 0xffffffff gives 0, which is reserved for a refresh in progress, so the
  // generation moves on to 1.
  EXPECT_EQ(gen(), 1u);
  *ku_generationp = 0;
  int collisions = tc_refresh_collisions;
  c->count += 5;
  windup();
  EXPECT_EQ(tc_refresh_collisions, collisions + 1);
  memcpy(&offset_count, page + 0x54, 4);
  EXPECT_NE(offset_count, c->count);  // left as it was
  struct timespec to = {1234567, 0};
  *ku_generationp = 9;
  tc_setclock(&to);
  int32_t boot_sec;
  memcpy(&boot_sec, page + 0x38, 4);
  EXPECT_EQ(boot_sec, static_cast<int32_t>(boottime.tv_sec));
  // Detaches the page so that windups in later cases do not write to it.
  ku_generationp = nullptr;
  ku_shmemp = 0;
}

TEST_F(Timecounter, PpsRequests) {
  struct pps_state pps = {};
  pps.ppscap = PPS_CAPTUREASSERT;
  pps_init(&pps);
  EXPECT_EQ(pps.ppscap, PPS_CAPTUREASSERT | PPS_OFFSETASSERT | PPS_TSFMT_TSPEC);
  struct pps_kparams kp = {};
  kp.mode = PPS_CAPTURECLEAR;
  // The state can capture only the assert edge, so asking for the clear edge is refused.
  EXPECT_EQ(pps_ioctl(PPS_IOC_SETPARAMS, &kp, &pps), EINVAL);
  kp.mode = PPS_CAPTUREASSERT | PPS_OFFSETASSERT;
  EXPECT_EQ(pps_ioctl(PPS_IOC_SETPARAMS, &kp, &pps), 0);
  struct pps_kparams got = {};
  EXPECT_EQ(pps_ioctl(PPS_IOC_GETPARAMS, &got, &pps), 0);
  // The request left this field at 0, so the 1 is filled in by the PPS code.
  EXPECT_EQ(got.api_version, 1);
  EXPECT_EQ(got.mode, kp.mode);
  int32_t cap = 0;
  EXPECT_EQ(pps_ioctl(PPS_IOC_GETCAP, &cap, &pps), 0);
  EXPECT_EQ(cap, pps.ppscap);
  struct pps_fetch_args fa = {};
  fa.tsformat = 2;
  EXPECT_EQ(pps_ioctl(PPS_IOC_FETCH, &fa, &pps), EINVAL);
  fa.tsformat = 0;
  fa.timeout.tv_sec = 1;
  // Waiting for an event is not supported; a zero timeout fetches the current state at once.
  EXPECT_EQ(pps_ioctl(PPS_IOC_FETCH, &fa, &pps), EOPNOTSUPP);
  fa.timeout.tv_sec = 0;
  EXPECT_EQ(pps_ioctl(PPS_IOC_FETCH, &fa, &pps), 0);
  EXPECT_EQ(fa.pps_info_buf.current_mode, kp.mode);
  EXPECT_EQ(pps_ioctl(PPS_IOC_CREATE, nullptr, &pps), 0);
  EXPECT_EQ(pps_ioctl(PPS_IOC_DESTROY, nullptr, &pps), 0);
  EXPECT_EQ(pps_ioctl(PPS_IOC_KCBIND, nullptr, &pps), EOPNOTSUPP);
  EXPECT_EQ(pps_ioctl(0x12345678, nullptr, &pps), -3);
}

TEST_F(Timecounter, PpsEventsStampTheCapturedCount) {
  test_counter *c = micro_counter();
  struct pps_state pps = {};
  pps.ppscap = PPS_CAPTUREASSERT;
  pps_init(&pps);
  pps.ppsparam.mode = PPS_CAPTUREASSERT | PPS_OFFSETASSERT;
  // An offset 1 ns short of a second makes the sum overflow the nanoseconds field: 250000000 +
  // 999999999 must become one more second and 249999999.
  pps.ppsparam.assert_off_tu = {0, 999999999};
  pps_capture(&pps);
  pps_event(&pps, PPS_CAPTUREASSERT);  // first on this counter: only remembered
  EXPECT_EQ(pps.ppsinfo.assert_sequence, 0u);
  c->count += 250000;
  pps_capture(&pps);
  pps_event(&pps, PPS_CAPTUREASSERT);
  EXPECT_EQ(pps.ppsinfo.assert_sequence, 1u);
  struct timespec now;
  // The count has not moved since the capture, so this reads the same instant, and the 1000 ns
  // tolerance below is one count at 1 MHz.
  nanotime(&now);
  EXPECT_GE(pps.ppsinfo.assert_tu.tv_nsec, 0);
  EXPECT_LT(pps.ppsinfo.assert_tu.tv_nsec, 1000000000);
  int64_t stamped = int64_t(pps.ppsinfo.assert_tu.tv_sec) * 1000000000 + pps.ppsinfo.assert_tu.tv_nsec;
  int64_t want = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec + 999999999;
  EXPECT_NEAR(stamped, want, 1000);
  // A capture whose hands were reused since is stale.
  pps_capture(&pps);
  // Enough windups to go round the ring of hands, so the set the capture points to has been
  // refilled and its event must be dropped.
  for (int i = 0; i < 10; i++) windup();
  pps_event(&pps, PPS_CAPTUREASSERT);
  EXPECT_EQ(pps.ppsinfo.assert_sequence, 1u);
}

}  // namespace
