// Mutexes and turnstiles: owner words through recursion, contention and
// release; priority lending along owner chains; pools; the debugger view.
#include <string>
#include <vector>

#include "kernel_threads.h"
#include "machine/cpufunc.h"
#include "machine/cpuregs.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/turnstile.h"

namespace {

// Mutexes and turnstiles are driven from the fixture's main thread and compared with exact lock
// words, lent priorities and console text. A test usually has main take a lock, spawns threads
// that block on it, and then reads the state they leave behind. Spawned threads get the CPU only
// when main gives it up, through run_all or a release that switches, so the order of entries in
// log is fixed. Of the two mutexes made afresh for each test, m allows recursion and m2 does not.
// Lower priority numbers are better throughout.
class Mutex : public KernelThreads {
 protected:
  struct mtx m = {}, m2 = {};
  std::vector<std::string> log;
  // A held mutex stores its owner's thread address in the lock word, with flag bits in the low
  // bits. This is therefore the whole word while main holds a mutex once and nobody waits.
  uintptr_t self() { return reinterpret_cast<uintptr_t>(&main_.td); }
  void SetUp() override {
    KernelThreads::SetUp();
    mtx_init(&m, "m", nullptr, MTX_DEF | MTX_RECURSE);
    mtx_init(&m2, "m2", nullptr, MTX_DEF);
  }
};

TEST_F(Mutex, OwnerWordThroughRecursionAndTrylock) {
  EXPECT_EQ(m.mtx_lock, uintptr_t{MTX_UNOWNED});
  // The lock class index sits in bits 24 to 27: 1 here for a sleep mutex, 0 for a spin mutex.
  EXPECT_EQ(m.mtx_object.lo_flags, 0x10000u | 0x20000u | 0x80000u | (1u << 24));
  mtx_lock(&m);
  EXPECT_EQ(m.mtx_lock, self());
  mtx_lock(&m);
  EXPECT_EQ(m.mtx_lock, self() | MTX_RECURSED);
  EXPECT_EQ(m.mtx_recurse, 1u);
  EXPECT_EQ(mtx_trylock(&m), 1);  // recursive mutex: one more level
  EXPECT_EQ(m.mtx_recurse, 2u);
  // Three acquisitions need three releases. The count goes 2, 1, 0 with the mutex still owned, and
  // only the third release frees it.
  mtx_unlock(&m);
  mtx_unlock(&m);
  EXPECT_EQ(m.mtx_lock, self());  // 0x1 cleared when the count reached 0
  mtx_unlock(&m);
  EXPECT_EQ(m.mtx_lock, uintptr_t{MTX_UNOWNED});

  mtx_lock(&m2);
  EXPECT_EQ(mtx_trylock(&m2), 0);  // held, not recursive: nothing changes
  EXPECT_EQ(m2.mtx_lock, self());
  EXPECT_EQ(m2.mtx_recurse, 0u);
  mtx_unlock(&m2);
  mtx_destroy(&m2);
  EXPECT_EQ(m2.mtx_lock, uintptr_t{MTX_DESTROYED});
  EXPECT_FALSE(mtx_initialized(&m2));
}

TEST_F(Mutex, SpinMutexKeepsInterruptsOffAndDestroyRestoresThem) {
  struct mtx s;
  mtx_init(&s, "s", nullptr, MTX_SPIN);
  EXPECT_EQ(s.mtx_object.lo_flags & 0x0f000000u, 0u);
  // The later interrupt checks mean something only if interrupts are on to begin with, so a
  // failure here ends the test.
  ASSERT_TRUE(read_eflags() & PSL_I);
  mtx_lock_spin(&s);
  mtx_lock_spin(&s);
  EXPECT_EQ(s.mtx_lock, self());  // no flag bits on a spin mutex
  EXPECT_EQ(s.mtx_recurse, 1u);
  EXPECT_FALSE(read_eflags() & PSL_I);
  // Each spin acquisition, nested ones included, adds one critical-section level. Two locks give
  // 2, one unlock leaves 1 with interrupts still off, and the destroy drops the last level.
  EXPECT_EQ(main_.td.td_critnest, 2);
  mtx_unlock_spin(&s);
  EXPECT_FALSE(read_eflags() & PSL_I);
  mtx_destroy(&s);  // held once more: the spin section is left
  EXPECT_TRUE(read_eflags() & PSL_I);
  EXPECT_EQ(main_.td.td_critnest, 0);
  EXPECT_EQ(s.mtx_lock, uintptr_t{MTX_DESTROYED});
}

TEST_F(Mutex, ContestedReleaseWakesEveryWaiterAndYieldsToABetterOne) {
  mtx_lock(&m2);
  // Both waiters at 120 log the same text, so the expected log proves only that 110 goes first,
  // not which of the equal two follows.
  for (int pri : {120, 110, 120}) {
    spawn(pri, [this, pri] {
      log.push_back("wait " + std::to_string(pri));
      mtx_lock(&m2);
      log.push_back("got " + std::to_string(pri));
      mtx_unlock(&m2);
    });
  }
  // Main is made worse than all the waiters, so the loan shows up as 130 becoming 110 and the
  // release has better threads to switch to. The base priority is what main falls back to once the
  // loan ends.
  main_.td.td_priority = main_.td.td_base_pri = 130;
  run_all();  // all three block on the mutex
  EXPECT_EQ(m2.mtx_lock, self() | MTX_CONTESTED);
  EXPECT_EQ(main_.td.td_priority, 110);  // lent by the best waiter
  EXPECT_TRUE(main_.td.td_flags & TDF_BORROWING);
  log.push_back("release");
  mtx_unlock(&m2);  // not in a critical section: switches to the waiters at once
  log.push_back("back");
  EXPECT_EQ(log, (std::vector<std::string>{"wait 110", "wait 120", "wait 120", "release", "got 110", "got 120",
                                           "got 120", "back"}));
  EXPECT_EQ(m2.mtx_lock, uintptr_t{MTX_UNOWNED});
  EXPECT_EQ(main_.td.td_priority, 130);
  EXPECT_FALSE(main_.td.td_flags & TDF_BORROWING);
}

TEST_F(Mutex, ReleaseInsideACriticalSectionDoesNotYield) {
  mtx_lock(&m2);
  spawn(90, [this] {
    mtx_lock(&m2);
    log.push_back("got");
    mtx_unlock(&m2);
  });
  main_.td.td_priority = main_.td.td_base_pri = 130;
  run_all();
  // The waiter at 90 beats main's 130, and without the critical section it would run inside
  // mtx_unlock. Here it can run from critical_exit on at the earliest, after "released" is logged.
  critical_enter();
  mtx_unlock(&m2);
  log.push_back("released");
  critical_exit();
  run_all();
  EXPECT_EQ(log, (std::vector<std::string>{"released", "got"}));
}

TEST_F(Mutex, OwnerOfTwoContestedMutexesKeepsTheBestRemainingLoan) {
  // Releasing m takes away only the loan that came through m. With waiters at 100 and 110, main
  // drops from 100 to 110, still lent through m2. In the last row the waiter on m2 is at 160,
  // worse than the base of 150, so main returns to its base.
  struct {
    int w1, w2;         // waiter priorities on m and m2
    int base;           // owner's base priority
    int after_first;    // after releasing m
  } cases[] = {{100, 110, 150, 110}, {110, 100, 150, 100}, {100, 160, 150, 150}};
  for (auto &c : cases) {
    mtx_lock(&m);
    mtx_lock(&m2);
    main_.td.td_priority = c.base;
    main_.td.td_base_pri = c.base;
    kthread *a = spawn(c.w1, [this] { mtx_lock(&m); mtx_unlock(&m); });
    kthread *b = spawn(c.w2, [this] { mtx_lock(&m2); mtx_unlock(&m2); });
    run_all();
    EXPECT_EQ(main_.td.td_priority, std::min({c.w1, c.w2, c.base}));
    // The check between the two releases must see main before either waiter has run.
    critical_enter();  // release without yielding
    mtx_unlock(&m);
    EXPECT_EQ(main_.td.td_priority, c.after_first) << c.w1 << " " << c.w2;
    mtx_unlock(&m2);
    EXPECT_EQ(main_.td.td_priority, c.base);
    critical_exit();
    // Both threads have to finish here, so that the two mutexes are free when the next pass locks
    // them.
    run_all();
    EXPECT_TRUE(a->done && b->done);
  }
}

TEST_F(Mutex, LendingFollowsAChainOfBlockedOwners) {
  // main holds m; A (130) holds m2 and blocks on m; B (140) blocks on m2.
  // Raising B raises A and main.
  mtx_lock(&m);
  main_.td.td_priority = main_.td.td_base_pri = 150;
  kthread *a = spawn(130, [this] {
    mtx_lock(&m2);
    mtx_lock(&m);
    mtx_unlock(&m);
    mtx_unlock(&m2);
  });
  // A takes m2 and blocks on m, lending its 130 to main. B then finds m2 held, and its 140
  // improves neither A nor main.
  run_all();
  kthread *b = spawn(140, [this] { mtx_lock(&m2); mtx_unlock(&m2); });
  run_all();
  EXPECT_EQ(main_.td.td_priority, 130);
  EXPECT_EQ(a->td.td_priority, 130);
  // sched_prio is called with sched_lock held. The new priority has to travel two steps: from B at
  // 90 to A, which owns m2, and from A to main, which owns the mutex A is blocked on.
  mtx_lock_spin(&sched_lock);
  sched_prio(&b->td, 90);
  mtx_unlock_spin(&sched_lock);
  EXPECT_EQ(a->td.td_priority, 90);
  EXPECT_EQ(main_.td.td_priority, 90);
  mtx_unlock(&m);
  run_all();
  EXPECT_TRUE(a->done && b->done);
  EXPECT_EQ(main_.td.td_priority, 150);
}

TEST_F(Mutex, SharedWaitWithoutOwnerIsCounted) {
  struct lock_base lb = {};
  lb.lo_name = "nullowner";
  // The counter is global and may already be above zero, so only the rise by one is checked.
  uint32_t before = turnstile_nullowners;
  kthread *k = spawn(100, [&] {
    turnstile_lock(&lb);
    // With a null owner there is no thread to lend a priority to; the wait is counted instead.
    turnstile_wait_queue(&lb, nullptr, TS_SHARED_QUEUE);
  });
  run_all();
  EXPECT_EQ(turnstile_nullowners, before + 1);
  uint32_t v = 0;
  size_t len = sizeof v;
  ASSERT_EQ(kernel_sysctlbyname(&main_.td, "debug.turnstile_nullowners", &v, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(v, before + 1);
  turnstile_lock(&lb);
  struct turnstile *ts = turnstile_lookup(&lb);
  ASSERT_NE(ts, nullptr);
  EXPECT_EQ(turnstile_head_queue(ts, TS_SHARED_QUEUE), &k->td);
  // Waking takes two steps: the broadcast moves the queue's waiters to the turnstile's pending
  // list, and the unpend makes them runnable.
  turnstile_broadcast_queue(ts, TS_SHARED_QUEUE);
  turnstile_unpend_queue(ts, TS_SHARED_LOCK);
  run_all();
  EXPECT_TRUE(k->done);
}

using MutexDeath = Mutex;
TEST_F(MutexDeath, SleepingOwnerOfAMutexPanics) {
  // The statement runs in a child process, so the panic leaves this one alone. The owner takes m2
  // and sleeps on a channel nobody wakes. A loan cannot make a sleeping thread run and release the
  // mutex, so main's attempt to block on m2 ends in the panic.
  EXPECT_DEATH(
      {
        kthread *owner = spawn(100, [this] {
          mtx_lock(&m2);
          int chan;
          tsleep(&chan, 100, "zzz", 0);
        });
        run_all();
        (void)owner;
        mtx_lock(&m2);
      },
      "Sleeping thread \\(tid [0-9]+, pid [0-9]+\\) owns a non-sleepable lock\n(.|\n)*panic: sleeping thread");
}

TEST_F(Mutex, PoolsHashStablyAndCycle) {
  // Neither size is a power of two, 0 included, and both pools come out with 128 mutexes.
  for (int size : {0, 100}) {
    take_kout();
    struct mtx_pool *p = mtx_pool_create("testpool", size, MTX_DEF);
    EXPECT_EQ(take_kout(), "WARNING: testpool pool size is not a power of 2.\n");
    std::vector<struct mtx *> seen;
    for (int i = 0; i < 129; i++) seen.push_back(mtx_pool_alloc(p));
    EXPECT_EQ(seen[128], seen[0]);  // 128 mutexes, then around again
    for (int i = 1; i < 128; i++) EXPECT_EQ(seen[i], seen[0] + i);
    EXPECT_STREQ(mtx_name(seen[5]), "testpool");
    // The multiplicative hash: the top seven bits of address × 0x9E3779B9.
    for (uintptr_t a : {uintptr_t{0x1000}, uintptr_t{0xdeadbee0}, uintptr_t{0x12345678}}) {
      // Shifting a 32-bit product right by 25 leaves seven bits, an index from 0 to 127. For
      // 0x1000 the product is 0x779B9000 and the index 59.
      uint32_t idx = static_cast<uint32_t>(a * 0x9E3779B9u) >> 25;
      EXPECT_EQ(mtx_pool_find(p, reinterpret_cast<void *>(a)), seen[idx]);
      EXPECT_EQ(mtx_pool_find(p, reinterpret_cast<void *>(a)), mtx_pool_find(p, reinterpret_cast<void *>(a)));
    }
    mtx_pool_destroy(&p);
    EXPECT_EQ(p, nullptr);
  }
  struct mtx_pool *p = mtx_pool_create("ok", 16, MTX_DEF);
  EXPECT_EQ(take_kout(), "");
  mtx_pool_destroy(&p);
}

TEST_F(Mutex, ShowLockPrintsClassStateAndOwner) {
  struct mtx s;
  // The type line is printed for s, whose type differs from its name. It is absent for m below,
  // which was given a null type.
  mtx_init(&s, "spinny", "spintype", MTX_SPIN | MTX_DUPOK);
  take_kout();
  db_show_lock(reinterpret_cast<intptr_t>(&s), true, 0, "");
  EXPECT_EQ(take_kout(),
            " class: spin mutex\n name: spinny\n type: spintype\n flags: {SPIN, DUPOK}\n state: {UNOWNED}\n");
  mtx_lock(&m);
  mtx_lock(&m);
  db_show_lock(reinterpret_cast<intptr_t>(&m), true, 0, "");
  char want[256];
  // The address and ids differ from run to run, so the expected text is built from the live
  // thread. "recursed: 1" counts the levels beyond the first, after two locks.
  snprintf(want, sizeof want,
           " class: sleep mutex\n name: m\n flags: {DEF, RECURSE}\n state: {OWNED, RECURSED}\n"
           " owner: %p (tid %d, pid %d, \"%s\")\n recursed: 1\n",
           static_cast<void *>(&main_.td), main_.td.td_tid, main_.p.p_pid, main_.p.p_comm);
  EXPECT_EQ(take_kout(), want);
  mtx_unlock(&m);
  mtx_unlock(&m);
  struct lock_base bad = {};
  // Index 9 has no lock class behind it, so the printer has to stop after one line instead of
  // using the index.
  bad.lo_flags = 9u << 24;
  db_show_lock(reinterpret_cast<intptr_t>(&bad), true, 0, "");
  EXPECT_EQ(take_kout(), "Unknown lock class\n");
}

}  // namespace
