// Condition variables, semaphores, the korl lock and the lock manager.
#include <string>
#include <vector>

#include "kernel_threads.h"
#include "sys/condvar.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/korl.h"
#include "sys/lockmgr.h"
#include "sys/mutex.h"
#include "sys/sema.h"
#include "sys/sleepqueue.h"
#include "sys/pcpu.h"
#include "sys/systm.h"

namespace {

// Condition variables, counting semaphores, the korl lock and the lock manager are each put
// through waits, wake-ups and refusals, with main usually holding the lock or playing the waker.
// Spawned threads block during run_all, main changes the state, and a second run_all lets them
// finish. Results are read from return values, from counters in the locks and from the order of
// entries in log. The set-up adds a mutex for the condition variable and the global lockbuilder
// pool.
class Locks : public KernelThreads {
 protected:
  std::vector<std::string> log;
  struct mtx m = {};
  void SetUp() override {
    KernelThreads::SetUp();
    mtx_init(&m, "cvm", nullptr, MTX_DEF);
    // A new fixture object is built for each test, but the pool hangs off a global, so this static
    // flag has it created once per process.
    static bool pools;
    if (!pools) {
      pools = true;
      mtxpool_lockbuilder = mtx_pool_create("lockbuilder mtxpool", 128, MTX_NOWITNESS | MTX_QUIET);
    }
  }
};

TEST_F(Locks, SignalWithoutWaiterIsLostAndColdReturnsHoldingTheMutex) {
  struct cv cv;
  cv_init(&cv, "cvw");
  cv_signal(&cv);  // nobody waits: lost
  kthread *k = spawn(100, [&] {
    mtx_lock(&m);
    cv_wait(&cv, &m);
    log.push_back("woke");
    mtx_unlock(&m);
  });
  run_all();
  EXPECT_TRUE(log.empty());
  EXPECT_STREQ(k->td.td_wmesg, "cvw");
  // The sleeper blocked at 100 and becomes runnable at 90. It logs only after it has run and taken
  // m again.
  cv_broadcastpri(&cv, 90);  // raises the sleeper
  EXPECT_EQ(k->td.td_priority, 90);
  run_all();
  EXPECT_EQ(log, (std::vector<std::string>{"woke"}));
  // With cold set, cv_timedwait returns 0 at once and keeps the mutex. Otherwise main itself would
  // go to sleep here. The flag is global and has to be cleared again for later sleeps.
  cold = 1;
  mutex_init_done = 1;
  mtx_lock(&m);
  EXPECT_EQ(cv_timedwait(&cv, &m, 10), 0);
  EXPECT_TRUE(mtx_owned(&m));
  mtx_unlock(&m);
  cold = 0;
}

TEST_F(Locks, SemaphoreWaits) {
  struct sema s;
  sema_init(&s, 0, "sem");
  EXPECT_EQ(sema_trywait(&s), 0);
  int r = -100;
  kthread *k = spawn(100, [&] { r = sema_timedwait(&s, 5); });
  run_all();
  // The time-out handler is called by hand, so no clock has to run for the five ticks.
  sleepq_timeout(&k->td);  // nobody posts
  run_all();
  EXPECT_EQ(r, EWOULDBLOCK);
  EXPECT_EQ(sema_value(&s), 0);
  k = spawn(100, [&] { r = sema_timedwait(&s, 5); });
  run_all();
  // The woken waiter consumes this post, which leaves the value at 0.
  sema_post(&s);
  run_all();
  EXPECT_EQ(r, 0);
  EXPECT_EQ(sema_value(&s), 0);
  // Unlike a signal on a condition variable, a post with no waiter is kept, and the next
  // sema_trywait takes it.
  sema_post(&s);
  EXPECT_EQ(sema_trywait(&s), 1);
  sema_destroy(&s);
}

TEST_F(Locks, KorlWritersBlockNewSharersExceptPrivilegedOnes) {
  struct korl k;
  korl_init(&k);
  korl_slock(&k);
  kthread *w = spawn(100, [&] {
    korl_xlock(&k);
    log.push_back("x");
    // Only the outer release gives up the lock, which is why s cannot log between the two x
    // entries.
    korl_xlock(&k);  // nested: no mutex, no wait
    korl_xunlock(&k);
    log.push_back("x still held");
    korl_xunlock(&k);
  });
  run_all();
  EXPECT_EQ(k.korl_xwaiters, 1);
  kthread *s = spawn(100, [&] {
    korl_slock(&k);
    log.push_back("s");
    korl_sunlock(&k);
  });
  // Created stopped, so that the privilege flag is set before the thread can reach korl_slock.
  kthread *p = spawn(100, [&] {
    korl_slock(&k);
    log.push_back("priv");
    korl_sunlock(&k);
  }, false);
  p->td.td_korl_priv = 1;
  start(p);
  run_all();
  // The privileged sharer got in and out while the writer waited. Its release woke nobody, because
  // main still holds a share.
  EXPECT_EQ(log, (std::vector<std::string>{"priv"}));
  EXPECT_EQ(k.korl_swaiters, 1);
  korl_sunlock(&k);  // only the writer is woken
  EXPECT_EQ(w->td.td_state, TDS_RUNQ);
  EXPECT_EQ(s->td.td_state, TDS_INHIBITED);
  run_all();
  EXPECT_EQ(log, (std::vector<std::string>{"priv", "x", "x still held", "s"}));
}

using LocksDeath = Locks;
TEST_F(LocksDeath, KorlMisuse) {
  EXPECT_DEATH(korl_init(nullptr), "panic: korl_init, sx null\n");
  struct korl k;
  korl_init(&k);
  korl_slock(&k);
  // The counts are set by hand to states that the calls must reject. Each panic happens in a child
  // process, so k stays usable here.
  k.korl_xcount = 2;
  EXPECT_DEATH(korl_sunlock(&k), "panic: Illegal korl_xount 2\n");
  k.korl_xcount = 1;
  EXPECT_DEATH(korl_xunlock(&k), "panic: illegal sx count 1 for xunlock\n");
}

TEST_F(Locks, LockManagerRequests) {
  struct lockmgr_lock lk;
  lockinit(&lk, 100, "lkm", 0, LK_NOSHARE);
  EXPECT_EQ(lockmgr(&lk, LK_SHARED, nullptr, &main_.td), 0);  // made exclusive
  EXPECT_EQ(lockstatus(&lk, &main_.td), LK_EXCLUSIVE);
  EXPECT_EQ(lockstatus(&lk, nullptr), LK_EXCLUSIVE);
  EXPECT_EQ(lockmgr(&lk, LK_RELEASE, nullptr, &main_.td), 0);

  // Initialised again without LK_NOSHARE, so that shared requests below really give shares.
  lockinit(&lk, 100, "lkm", 0, 0);
  lockmgr(&lk, LK_EXCLUSIVE, nullptr, &main_.td);
  lockmgr(&lk, LK_EXCLUSIVE | LK_CANRECURSE, nullptr, &main_.td);
  // A shared request from the exclusive holder turns its hold into shares: two exclusive levels
  // plus this request make three, and three releases are needed.
  EXPECT_EQ(lockmgr(&lk, LK_SHARED, nullptr, &main_.td), 0);  // depth 2 + 1 shares
  EXPECT_EQ(lk.lk_sharecount, 3);
  EXPECT_EQ(lockstatus(&lk, &main_.td), LK_SHARED);
  // The outstanding shares are main's own, so waiting for them would never end; LK_NOWAIT gives
  // EBUSY instead.
  EXPECT_EQ(lockmgr(&lk, LK_EXCLUSIVE | LK_NOWAIT, nullptr, &main_.td), EBUSY);
  for (int i = 0; i < 3; i++) lockmgr(&lk, LK_RELEASE, nullptr, &main_.td);
  EXPECT_EQ(lockcount(&lk), 0);

  EXPECT_EQ(lockmgr(&lk, LK_DRAIN, nullptr, &main_.td), 0);  // idle: at once
  EXPECT_EQ(lk.lk_flags & (LK_DRAINED | LK_HAVE_EXCL), uint32_t{LK_DRAINED | LK_HAVE_EXCL});
  EXPECT_EQ(lk.lk_exclusivecount, 1);
  take_kout();
  lockmgr_printinfo(&lk);
  char want[128];
  snprintf(want, sizeof want, " lock type lkm: EXCL (count 1) by thread %p (pid %d)", static_cast<void *>(&main_.td),
           main_.p.p_pid);
  EXPECT_EQ(take_kout(), want);
  transferlockers(&lk, &lk);  // nobody waits: returns at once
}

TEST_F(Locks, LockManagerSleepFailAndUpgradeRace) {
  struct lockmgr_lock lk;
  lockinit(&lk, 100, "lkm", 0, 0);
  lockmgr(&lk, LK_SHARED, nullptr, &main_.td);
  int r = -100;
  // Main's share forces this request to sleep. With LK_SLEEPFAIL, having slept is itself a
  // failure, so after the release it returns ENOLCK without the lock.
  spawn(100, [&] { r = lockmgr(&lk, LK_EXCLUSIVE | LK_SLEEPFAIL, nullptr, curthread); });
  run_all();
  lockmgr(&lk, LK_RELEASE, nullptr, &main_.td);
  run_all();
  EXPECT_EQ(r, ENOLCK);
  EXPECT_EQ(lockstatus(&lk, nullptr), 0);

  // Two sharers upgrade: the first waits for the other share, the second
  // gives up its share and waits for an exclusive lock.
  int ra = -100, rb = -100;
  kthread *a = spawn(100, [&] {
    lockmgr(&lk, LK_SHARED, nullptr, curthread);
    log.push_back("a shared");
    // The address of lk_timo serves only as a wait channel. Parking both threads here ensures that
    // each holds its share before either one upgrades.
    tsleep(&lk.lk_timo, 100, "hold", 0);
    ra = lockmgr(&lk, LK_UPGRADE, nullptr, curthread);
    log.push_back("a upgraded");
    lockmgr(&lk, LK_RELEASE, nullptr, curthread);
  });
  kthread *b = spawn(100, [&] {
    lockmgr(&lk, LK_SHARED, nullptr, curthread);
    log.push_back("b shared");
    tsleep(&lk.lk_timo, 100, "hold", 0);
    // If b kept its share while waiting, a would wait for b and b for a. Giving it up lets a
    // finish first, and b then gets the lock exclusively, also with result 0.
    rb = lockmgr(&lk, LK_UPGRADE, nullptr, curthread);
    log.push_back("b exclusive");
    lockmgr(&lk, LK_RELEASE, nullptr, curthread);
  });
  run_all();
  wakeup(&lk.lk_timo);
  run_all();
  EXPECT_EQ(log, (std::vector<std::string>{"a shared", "b shared", "a upgraded", "b exclusive"}));
  EXPECT_EQ(ra, 0);
  EXPECT_EQ(rb, 0);
  EXPECT_TRUE(a->done && b->done);
}

}  // namespace
