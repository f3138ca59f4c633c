// Shared/exclusive and reader/writer locks: lock words, who wakes whom,
// upgrades, interrupted waits and the debugger views.
#include <string>
#include <vector>

#include "kernel_threads.h"
#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/rwlock.h"
#include "sys/signal.h"
#include "sys/sleepqueue.h"
#include "sys/sx.h"
#include "sys/systm.h"

namespace {

// Shared/exclusive and reader/writer locks are checked mainly through their raw lock words, which
// show holders, waiters and recursion at once. Main usually holds the lock while spawned threads
// queue up behind it during run_all; it then releases and reads the word before they have run, and
// the log once they have. Both lock types use the same word layout, so the hexadecimal values read
// alike. The debugger views are fed hand-written words, without real holders.
class Sx : public KernelThreads {
 protected:
  struct sx sx = {};
  std::vector<std::string> log;
  uintptr_t self() { return reinterpret_cast<uintptr_t>(&main_.td); }
  void SetUp() override {
    KernelThreads::SetUp();
    sx_init(&sx, "sxlock");
  }
};

TEST_F(Sx, LockWords) {
  EXPECT_EQ(sx.sx_lock, 0x1u);
  sx_slock(&sx);
  // In the shared form bit 0x1 is set and sharers are counted from 0x10 up, so one share reads
  // 0x10 + 0x1. In the exclusive form the owner's address takes the place of the count.
  EXPECT_EQ(sx.sx_lock, 0x11u);
  EXPECT_EQ(sx_try_upgrade(&sx), 1);
  EXPECT_EQ(sx.sx_lock, self());
  sx_downgrade(&sx);
  EXPECT_EQ(sx.sx_lock, 0x11u);
  sx_slock(&sx);
  // Only a sole sharer can upgrade. The failed attempt keeps its share, so two releases are still
  // due.
  EXPECT_EQ(sx_try_upgrade(&sx), 0);  // two sharers
  EXPECT_EQ(sx_try_xlock(&sx), 0);
  sx_sunlock(&sx);
  sx_sunlock(&sx);
  EXPECT_EQ(sx.sx_lock, 0x1u);
  sx_xlock(&sx);
  sx_xlock(&sx);  // the hard path grants recursion
  EXPECT_EQ(sx.sx_lock, self() | 0x8);
  // The first release clears the recursion bit 0x8 and the second frees the lock.
  sx_xunlock(&sx);
  sx_xunlock(&sx);
  EXPECT_EQ(sx.sx_lock, 0x1u);
  sx_destroy(&sx);
  // Both waiter bits without a share bit or an owner mark a destroyed lock.
  EXPECT_EQ(sx.sx_lock, 0x6u);
}

TEST_F(Sx, LastSharedReleaseWakesEveryExclusiveWaiter) {
  sx_slock(&sx);
  sx_slock(&sx);
  for (int i = 0; i < 2; i++)
    spawn(100, [this, i] {
      sx_xlock(&sx);
      log.push_back("x" + std::to_string(i));
      sx_xunlock(&sx);
    });
  run_all();
  // 2 × 0x10 for the sharers, 0x4 for exclusive waiters and 0x1 for the shared form.
  EXPECT_EQ(sx.sx_lock, 0x25u);  // two sharers, exclusive waiters
  sx_sunlock(&sx);
  EXPECT_EQ(sx.sx_lock, 0x15u);
  EXPECT_TRUE(log.empty());
  sx_sunlock(&sx);
  // The lock is already free, with no waiter bit, before either woken thread has run. They then
  // have to compete for it like newcomers.
  EXPECT_EQ(sx.sx_lock, 0x1u);
  run_all();
  EXPECT_EQ(log, (std::vector<std::string>{"x0", "x1"}));
  EXPECT_EQ(sx.sx_lock, 0x1u);
}

TEST_F(Sx, ExclusiveReleaseWakesSharersFirstAndKeepsTheWaiterBit) {
  sx_xlock(&sx);
  spawn(100, [this] {
    sx_xlock(&sx);
    log.push_back("x");
    sx_xunlock(&sx);
  });
  for (int i = 0; i < 2; i++)
    spawn(100, [this, i] {
      sx_slock(&sx);
      log.push_back("s" + std::to_string(i));
      sx_sunlock(&sx);
    });
  run_all();
  EXPECT_EQ(sx.sx_lock, self() | 0x6);
  sx_xunlock(&sx);
  // The 0x4 bit must survive this release: the exclusive waiter is still asleep, and the last
  // sharer to leave wakes it because of the bit.
  EXPECT_EQ(sx.sx_lock, 0x5u);  // unlocked, exclusive waiters still marked
  run_all();
  EXPECT_EQ(log, (std::vector<std::string>{"s0", "s1", "x"}));
  EXPECT_EQ(sx.sx_lock, 0x1u);
}

TEST_F(Sx, SoleSharerUpgradesDespiteWaitersKeepingTheBit) {
  sx_slock(&sx);
  kthread *k = spawn(100, [this] { sx_xlock(&sx); sx_xunlock(&sx); });
  run_all();
  EXPECT_EQ(sx.sx_lock, 0x15u);
  EXPECT_EQ(sx_try_upgrade(&sx), 1);
  // Only the share turns into ownership. Losing 0x4 here would let sx_xunlock go without waking k.
  EXPECT_EQ(sx.sx_lock, self() | 0x4);
  sx_xunlock(&sx);
  run_all();
  EXPECT_TRUE(k->done);
}

TEST_F(Sx, InterruptedExclusiveWaitFailsWithoutTheLockAndWithGiantAsBefore) {
  struct sigacts ps = {};
  mtx_init(&ps.ps_mtx, "sigacts", nullptr, MTX_DEF);
  sx_xlock(&sx);
  int r = -100;
  bool giant_after = false;
  kthread *k = spawn(100, [&] {
    mtx_lock(&Giant);
    r = sx_xlock_sig(&sx);
    // The wait gives up Giant and must take it back exactly once, even though the lock itself was
    // not obtained.
    giant_after = mtx_owned(&Giant) && Giant.mtx_recurse == 0;
    mtx_unlock(&Giant);
  }, false);
  struct sigacts *own = k->p.p_sigacts;  // the case's actions stand in for the fork's
  k->p.p_sigacts = &ps;
  start(k);
  run_all();
  EXPECT_EQ(Giant.mtx_lock, uintptr_t{MTX_UNOWNED});
  // sched_lock is held while the sleeping thread is aborted with EINTR, the same value that
  // sx_xlock_sig must return.
  mtx_lock_spin(&sched_lock);
  sleepq_abort(&k->td, EINTR);
  mtx_unlock_spin(&sched_lock);
  run_all();
  k->p.p_sigacts = own;
  EXPECT_EQ(r, EINTR);
  EXPECT_TRUE(giant_after);
  // The low four flag bits are masked out, so the check is about the owner alone and not about a
  // waiter bit the interrupted thread may have left.
  EXPECT_EQ(sx.sx_lock & ~uintptr_t(0xf), self());
  sx_xunlock(&sx);
}

using SxDeath = Sx;
TEST_F(SxDeath, DowngradeOfARecursedLockPanics) {
  sx_xlock(&sx);
  sx_xlock(&sx);
  // The panic happens in a child process; here the lock stays held twice.
  EXPECT_DEATH(sx_downgrade(&sx), "panic: downgrade of a recursed lock");
  struct rwlock rw;
  rw_init(&rw, "rw");
  rw_wlock(&rw);
  rw_wlock(&rw);
  EXPECT_DEATH(rw_downgrade(&rw), "panic: downgrade of a recursed lock");
}

TEST_F(Sx, ShowSxAndRw) {
  struct {
    uintptr_t word;
    const char *want;
  } cases[] = {{0x1, " state: UNLOCKED\n waiters: none\n"},
               {0x6, " state: DESTROYED\n"},
               {0x33, " state: SLOCK: 3\n waiters: shared\n"},
               {0x25, " state: SLOCK: 2\n waiters: exclusive\n"}};
  for (auto &c : cases) {
    sx.sx_lock = c.word;
    take_kout();
    db_show_sx(&sx.lock_object);
    EXPECT_EQ(take_kout(), c.want);
  }
  sx.sx_lock = 0x1;
  struct rwlock rw;
  rw_init(&rw, "rw");
  // 2 × 0x10 readers with both waiter bits, 0x2 and 0x4, and the shared bit 0x1.
  rw.rw_lock = 0x27;
  db_show_rwlock(&rw.lock_object);
  EXPECT_EQ(take_kout(), " state: RLOCK: 2 locks\n waiters: readers and writers\n");
}

TEST_F(Sx, ReadersEnterWhileAWriterWaits) {
  struct rwlock rw;
  rw_init(&rw, "rw");
  rw_rlock(&rw);
  EXPECT_FALSE(rw_wowned(&rw));
  kthread *w = spawn(100, [&] {
    rw_wlock(&rw);
    log.push_back("w");
    rw_wunlock(&rw);
  });
  run_all();
  // One reader, main, plus a waiting writer. The second reader's release is therefore not the last
  // one, and the writer sleeps on until main lets go.
  EXPECT_EQ(rw.rw_lock, 0x15u);
  kthread *r = spawn(100, [&] {
    rw_rlock(&rw);  // admitted despite the waiting writer
    log.push_back("r");
    rw_runlock(&rw);
  });
  run_all();
  EXPECT_EQ(log, (std::vector<std::string>{"r"}));
  rw_runlock(&rw);
  run_all();
  EXPECT_EQ(log, (std::vector<std::string>{"r", "w"}));
  EXPECT_TRUE(w->done && r->done);
  EXPECT_EQ(rw.rw_lock, 0x1u);
  rw_wlock(&rw);
  EXPECT_TRUE(rw_wowned(&rw));
  rw_wunlock(&rw);
}

}  // namespace
