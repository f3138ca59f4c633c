// The clock discipline: state reports, mode checks and clamps, leap
// seconds and adjtime slewing.
#include "clocks/fixture.h"
#include "sys/errno.h"
#include "sys/timex.h"

namespace {

// Checks the clock discipline by making adjustment calls as a privileged and an unprivileged
// thread, and by playing the windup's once-a-second call by hand. The discipline lives in globals
// that outlast a case, so SetUp puts them back first. A request sets status bits or a pending
// slew, and later calls of second() carry it out step by step.
class Ntp : public ClockTest {
 protected:
  // Returns a refusal as a negative errno and a success as the clock state, so -EPERM and
  // TIME_ERROR stay distinct.
  int adjtime_call(struct thread *t, struct ktimex *tx) {
    int ret = -1;
    int error = kern_ntp_adjtime(t, tx, &ret);
    return error != 0 ? -error : ret;
  }
  struct thread user_td = {};
  void SetUp() override {
    ClockTest::SetUp();
    user_td.td_proc = &p;
    user_td.td_ucred = &user_cred;
    // The discipline as a booted kernel starts it: its start-up record
    // clears the offset and frequency, the rest holds its initial values.
    struct sysinit **sipp;
    SET_FOREACH(sipp, sysinit_set) {
      if ((*sipp)->subsystem == SI_SUB_CLOCKS && (*sipp)->order == SI_ORDER_MIDDLE)
        (*sipp)->func(const_cast<void *>((*sipp)->udata));
    }
    time_state = TIME_OK;
    time_status = STA_UNSYNC;
    time_tai = 0;
    time_constant = 0;
    time_maxerror = time_esterror = 500000;
    time_adjtime = 0;
  }
  // The windup's once-a-second call at UTC second sec.
  static time_t second(time_t sec, int64_t *adj = nullptr) {
    int64_t a = 0;
    // The second goes in by pointer and may come back changed, which is how a leap shows.
    ntp_update_second(adj != nullptr ? adj : &a, &sec);
    return sec;
  }
};

TEST_F(Ntp, FreshClockIsUnsynchronised) {
  struct kntptimeval ntv;
  ntp_gettime1(&ntv);
  EXPECT_EQ(ntv.time_state, TIME_ERROR);
  EXPECT_EQ(ntv.maxerror, time_maxerror);
  struct ktimex tx = {};
  EXPECT_EQ(adjtime_call(&user_td, &tx), TIME_ERROR);  // modes 0: anyone
  EXPECT_EQ(tx.status, STA_UNSYNC);
  EXPECT_EQ(tx.tolerance, 32500000);
  tx.modes = MOD_MAXERROR;
  tx.maxerror = 1;
  EXPECT_EQ(adjtime_call(&user_td, &tx), -EPERM);
  EXPECT_NE(time_maxerror, 1);
  EXPECT_EQ(adjtime_call(&td, &tx), TIME_ERROR);
  EXPECT_EQ(time_maxerror, 1);
}

TEST_F(Ntp, TimeConstantAndFrequencyAreClamped) {
  struct {
    int constant, want;
  } consts[] = {{15, 10}, {-3, 0}, {4, 4}};
  for (auto &c : consts) {
    struct ktimex tx = {};
    tx.modes = MOD_TIMECONST;
    tx.constant = c.constant;
    adjtime_call(&td, &tx);
    EXPECT_EQ(time_constant, c.want);
    EXPECT_EQ(tx.constant, c.want);
  }
  struct {
    int ppm, want_ppm;
  } freqs[] = {{600, 500}, {-600, -500}, {100, 100}, {500, 500}};
  for (auto &f : freqs) {
    struct ktimex tx = {};
    tx.modes = MOD_FREQUENCY;
    // Frequencies carry 16 fraction bits: 600 ppm goes in as 39321600 and comes back as 500 *
    // 65536 = 32768000.
    tx.freq = f.ppm * 65536;
    adjtime_call(&td, &tx);
    EXPECT_EQ(tx.freq, f.want_ppm * 65536) << f.ppm;
  }
}

TEST_F(Ntp, StatusKeepsItsReadOnlyBitsAndPllOffClears) {
  struct ktimex tx = {};
  tx.modes = MOD_STATUS;
  tx.status = STA_PLL | STA_CLOCKERR;  // a read-only bit is ignored
  adjtime_call(&td, &tx);
  EXPECT_EQ(time_status, STA_PLL);
  EXPECT_EQ(adjtime_call(&td, &tx), TIME_OK);
  tx.status = 0;
  adjtime_call(&td, &tx);
  EXPECT_EQ(time_status, 0);  // the unsynchronised bit is not read-only
  tx.modes = MOD_NANO;
  adjtime_call(&td, &tx);
  EXPECT_TRUE(time_status & STA_NANO);
  tx.modes = MOD_NANO | MOD_MICRO;  // micro wins
  adjtime_call(&td, &tx);
  EXPECT_FALSE(time_status & STA_NANO);
}

TEST_F(Ntp, InsertedLeapSecondRepeatsTheDaysLastSecond) {
  struct ktimex tx = {};
  tx.modes = MOD_STATUS;
  tx.status = STA_PLL | STA_INS;
  adjtime_call(&td, &tx);
  int tai = time_tai;
  // A multiple of 86400 is a UTC midnight, so day - 1 is 23:59:59.
  const time_t day = 86400 * 20000;
  EXPECT_EQ(second(day - 2), day - 2);  // OK -> INS
  EXPECT_EQ(second(day - 1), day - 1);
  EXPECT_EQ(second(day), day - 1);      // 23:59:60
  EXPECT_EQ(time_tai, tai + 1);
  EXPECT_EQ(time_state, TIME_OOP);
  EXPECT_EQ(second(day + 1), day + 1);
  EXPECT_EQ(time_state, TIME_WAIT);
  // The state waits while a leap bit is set; clearing STA_INS lets the next second return it to
  // TIME_OK, ready for another leap.
  tx.status = STA_PLL;
  adjtime_call(&td, &tx);
  second(day + 2);
  EXPECT_EQ(time_state, TIME_OK);
  // A deleted one skips 23:59:59.
  tx.status = STA_PLL | STA_DEL;
  adjtime_call(&td, &tx);
  // This call only makes the deletion pending; the next, at a day's last second, jumps to midnight
  // and takes back the TAI second the insertion added.
  second(2 * day - 3);
  EXPECT_EQ(second(2 * day - 1), 2 * day);
  EXPECT_EQ(time_tai, tai);
}

TEST_F(Ntp, AdjtimeSlewsFastThenSlowThenTheRemainder) {
  struct timeval delta = {2, 0}, old;
  ASSERT_EQ(kern_adjtime(&td, &delta, nullptr), 0);
  EXPECT_EQ(kern_adjtime(&user_td, nullptr, &old), EPERM);  // even a query
  int64_t adj = 0;
  for (int i = 0; i < 200; i++) second(1000 + i, &adj);
  // With more than a second left the slew is 5000 us per call, so 200 calls use up 1 s of the 2 s.
  // The adjustment holds nanoseconds in its upper 32 bits.
  EXPECT_EQ(adj, static_cast<int64_t>(5000 * 1000) << 32);
  ASSERT_EQ(kern_adjtime(&td, nullptr, &old), 0);
  EXPECT_EQ(old.tv_sec, 1);
  EXPECT_EQ(old.tv_usec, 0);
  // From one second down the rate is 500 us: 1999 calls take 999500 us and leave 500.
  for (int i = 0; i < 1999; i++) second(2000 + i, &adj);
  EXPECT_EQ(adj, static_cast<int64_t>(500 * 1000) << 32);
  ASSERT_EQ(kern_adjtime(&td, nullptr, &old), 0);
  EXPECT_EQ(old.tv_sec, 0);
  EXPECT_EQ(old.tv_usec, 500);
  second(5000, &adj);
  second(5001, &adj);
  EXPECT_EQ(time_adjtime, 0);
  // A negative remainder reads as floor seconds and positive microseconds.
  delta = {-1, -500000};
  // The -1500000 us in total read back as -2 s plus 500000 us.
  kern_adjtime(&td, &delta, nullptr);
  kern_adjtime(&td, nullptr, &old);
  EXPECT_EQ(old.tv_sec, -2);
  EXPECT_EQ(old.tv_usec, 500000);
}

}  // namespace
