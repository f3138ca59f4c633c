// Callouts: arming, the wheel's turns, stop and drain results, the mutex
// handshake with a running call, the timeout pool and softclock's budget.
#include <vector>

#include "clocks/fixture.h"
#include "sys/kthread.h"
#include "sys/proc.h"
#include "sys/systm.h"

extern "C" void __real__mtx_lock_sleep(struct mtx *m, uintptr_t tid, int opts, const char *file, int line);
extern "C" void __real_spinlock_enter(void);

namespace {
struct mtx *watched;
void (*on_watched_lock)();
int callout_lock_takes;
}  // namespace

// The mutex's slow path: the test holds the watched mutex, so softclock's
// acquisition comes here.
extern "C" void __wrap__mtx_lock_sleep(struct mtx *m, uintptr_t tid, int opts, const char *file, int line) {
  if (m == watched && on_watched_lock != nullptr) {
    auto hook = on_watched_lock;
    on_watched_lock = nullptr;
    hook();
  }
  __real__mtx_lock_sleep(m, tid, opts, file, line);
}

// Spin mutexes are taken inline; a spin section entered while the callout
// lock is free is softclock taking it (nothing else it runs here takes a
// spin lock).
extern "C" void __wrap_spinlock_enter(void) {
  if (callout_lock.mtx_lock == MTX_UNOWNED) callout_lock_takes++;
  __real_spinlock_enter();
}

namespace {

std::vector<int> fired;  // ticks at which the callouts ran
void at_tick(void *) { fired.push_back(ticks); }
int fired_arg_sum;
void add_arg(void *arg) { fired_arg_sum += static_cast<int>(reinterpret_cast<intptr_t>(arg)); }

class Callout : public ClockTest {
 protected:
  void SetUp() override {
    ClockTest::SetUp();
    fired.clear();
    fired_arg_sum = 0;
  }
};

TEST_F(Callout, DelayOfZeroOrLessFiresOnTheNextTick) {
  for (int delay : {-5, 0, 1, 3}) {
    fired.clear();
    struct callout c;
    callout_init(&c, 1);
    int start = ticks;
    EXPECT_EQ(callout_reset(&c, delay, at_tick, nullptr), 0);
    EXPECT_TRUE(callout_pending(&c));
    ticks_pass(5);
    ASSERT_EQ(fired.size(), 1u) << delay;
    EXPECT_EQ(fired[0] - start, delay < 1 ? 1 : delay) << delay;
    EXPECT_FALSE(callout_pending(&c));
    EXPECT_TRUE(callout_active(&c));  // until its owner clears it
  }
}

TEST_F(Callout, WheelSizeAndALapAheadSharesTheBucket) {
  struct {
    int ncallout, size, mask;
  } sizes[] = {{1000, 1024, 1023}, {1024, 1024, 1023}, {1025, 2048, 2047}, {1, 1, 0}, {0, 1, 0}};
  for (auto &s : sizes) {
    wheel(s.ncallout);
    EXPECT_EQ(callwheelsize, s.size) << s.ncallout;
    EXPECT_EQ(callwheelmask, s.mask) << s.ncallout;
  }
  wheel(1000);
  struct callout lap;
  callout_init(&lap, 1);
  int start = ticks;
  callout_reset(&lap, 1024, at_tick, nullptr);  // the bucket of the current tick
  ticks_pass(1023);
  EXPECT_TRUE(fired.empty());
  ticks_pass(1);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0] - start, 1024);
}

TEST_F(Callout, LapCalloutIsSkippedWhileItsBucketComesRoundEarly) {
  wheel(1000);
  struct callout lap, early;
  callout_init(&lap, 1);
  callout_init(&early, 1);
  int start = ticks;
  callout_reset(&lap, 2048, at_tick, nullptr);
  callout_reset(&early, 1024, at_tick, nullptr);  // same bucket, one turn sooner
  ticks_pass(1024);
  ASSERT_EQ(fired.size(), 1u);  // the lap callout stayed
  EXPECT_EQ(fired[0] - start, 1024);
  EXPECT_TRUE(callout_pending(&lap));
  ticks_pass(1024);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[1] - start, 2048);
}

TEST_F(Callout, StopAndDrainResults) {
  struct callout c;
  callout_init(&c, 1);
  callout_reset(&c, 10, at_tick, nullptr);
  EXPECT_EQ(callout_stop(&c), 1);
  EXPECT_EQ(callout_stop(&c), 0);
  EXPECT_EQ(callout_drain(&c), 0);  // not running: at once
  EXPECT_FALSE(callout_active(&c));
  ticks_pass(20);
  EXPECT_TRUE(fired.empty());
  // Re-arming a pending callout moves it and reports the cancellation.
  callout_reset(&c, 10, at_tick, nullptr);
  EXPECT_EQ(callout_reset(&c, 2, at_tick, nullptr), 1);
  int start = ticks;
  ticks_pass(20);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0] - start, 2);
}

int blocker_chan;
int in_call;
void block_in_call(void *) {
  in_call++;
  tsleep(&blocker_chan, 0, "coblk", 0);
}
struct callout running;
int drained = -1;
void drainer(void *) {
  drained = callout_drain(&running);
  tsleep(&drained, 0, "done", 0);
}

TEST_F(Callout, DrainOfTheRunningCallWaitsForItToFinish) {
  const int was_cold = cold;
  cold = 0;  // the call and the drainer really sleep
  drained = -1;
  callout_init(&running, 1);
  callout_reset(&running, 1, block_in_call, nullptr);
  in_call = 0;
  ticks_pass(1);  // softclock is inside the call, asleep
  ASSERT_EQ(in_call, 1);
  struct proc *p;
  ASSERT_EQ(kthread_create(drainer, nullptr, &p, 0, 0, "drainer"), 0);
  kernel_threads_run();
  EXPECT_EQ(drained, -1);
  EXPECT_STREQ(FIRST_THREAD_IN_PROC(p)->td_wmesg, "callout_wait");
  wakeup(&blocker_chan);
  kernel_threads_run();
  EXPECT_EQ(drained, 0);  // it had started: not stopped before running
  cold = was_cold;
}

struct mtx owner_mtx;
struct callout mc;
int mc_calls;
void mc_func(void *) { mc_calls++; }
int handshake_result;

TEST_F(Callout, MutexHolderCancelsACallThatHasNotTakenTheMutex) {
  struct {
    bool rearm;  // callout_reset, else callout_stop
    int want_result;
    int want_calls_after;  // in the next ticks
  } cases[] = {{true, 1, 1}, {false, 1, 0}};
  for (auto &c : cases) {
    mtx_init(&owner_mtx, "owner", nullptr, MTX_DEF | MTX_RECURSE);
    callout_init_mtx(&mc, &owner_mtx, 0);
    mc_calls = 0;
    callout_reset(&mc, 1, mc_func, nullptr);
    // Another thread holding the mutex acts just before softclock takes it.
    watched = &owner_mtx;
    static bool rearm;
    rearm = c.rearm;
    on_watched_lock = [] {
      mtx_lock(&owner_mtx);
      handshake_result = rearm ? callout_reset(&mc, 3, mc_func, nullptr) : callout_stop(&mc);
      mtx_unlock(&owner_mtx);
    };
    mtx_lock(&owner_mtx);
    ticks_pass(1);
    mtx_unlock(&owner_mtx);
    watched = nullptr;
    EXPECT_EQ(handshake_result, c.want_result);
    EXPECT_EQ(mc_calls, 0);  // the old call was skipped
    ticks_pass(5);
    EXPECT_EQ(mc_calls, c.want_calls_after);
    EXPECT_FALSE(mtx_owned(&owner_mtx));
    mtx_destroy(&owner_mtx);
  }
}

TEST_F(Callout, TimeoutPoolHandlesAndUntimeout) {
  wheel(3);
  struct callout_handle a = timeout(add_arg, reinterpret_cast<void *>(1), 2);
  struct callout_handle b = timeout(add_arg, reinterpret_cast<void *>(10), 2);
  struct callout_handle none;
  callout_handle_init(&none);
  untimeout(add_arg, nullptr, none);                         // empty: nothing
  untimeout(at_tick, reinterpret_cast<void *>(1), a);        // another function: nothing
  untimeout(add_arg, reinterpret_cast<void *>(10), b);       // matches: stopped
  ticks_pass(3);
  EXPECT_EQ(fired_arg_sum, 1);
  // Fired and stopped entries went back: the pool of 3 serves 3 again.
  for (int i = 0; i < 3; i++) timeout(add_arg, reinterpret_cast<void *>(100), 1);
  EXPECT_DEATH(timeout(add_arg, nullptr, 1), "timeout table full");
  ticks_pass(1);
  EXPECT_EQ(fired_arg_sum, 301);
}

TEST_F(Callout, SoftclockDropsItsLockEveryHundredIdleEntries) {
  struct {
    int idle, drops;
  } cases[] = {{0, 0}, {99, 0}, {100, 1}, {250, 2}};
  for (auto &c : cases) {
    wheel(64);
    std::vector<struct callout> far(static_cast<size_t>(c.idle));
    for (auto &f : far) {
      callout_init(&f, 1);
      callout_reset(&f, 64 * 10 + 1, at_tick, nullptr);  // a later turn of the next tick's bucket
    }
    struct callout due;
    callout_init(&due, 1);
    callout_reset(&due, 1, at_tick, nullptr);  // behind them in the bucket
    fired.clear();
    callout_lock_takes = 0;
    softticks = ticks;
    ticks++;
    int before = callout_lock_takes;
    softclock(nullptr);
    // One take to start, one after the call, one per budget drop.
    EXPECT_EQ(callout_lock_takes - before, 2 + c.drops) << c.idle;
    EXPECT_EQ(fired.size(), 1u);
  }
}

}  // namespace
