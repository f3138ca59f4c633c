// Sleep queues, msleep and wakeup, time-outs and signals, setrunnable, the
// load average and the debugger's sleep-queue listing.
#include <string>
#include <vector>

#include "kernel_threads.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/signal.h"
#include "sys/sleepqueue.h"
#include "sys/systm.h"

namespace {

// Sleep queues are tested from both ends: spawned threads go to sleep on the address of chan, and
// main wakes them, times them out or aborts them. The first run_all brings the sleepers to rest,
// so main can inspect their wait fields before it acts. A second run_all lets them return, and
// their results land in locals or in log. Time-outs are fired by calling the handler directly, so
// no test waits for a clock.
class Sleep : public KernelThreads {
 protected:
  // Only the address matters, as the wait channel; the value is not used.
  int chan = 0;
  std::vector<std::string> log;
};

TEST_F(Sleep, WokenSleepReturnsZeroWithGiantHeldAsBefore) {
  int r = -100;
  uint32_t recurse_after = 99;
  kthread *k = spawn(100, [&] {
    mtx_lock(&Giant);
    // Giant is held twice, a recursion count of 1. The sleep has to give up both levels and take
    // both back, or the two unlocks below would not balance.
    mtx_lock(&Giant);
    r = tsleep(&chan, 100, "nap", 0);
    // Read inside the thread while it should own Giant; 99 reports that it does not.
    recurse_after = mtx_owned(&Giant) ? Giant.mtx_recurse : 99;
    mtx_unlock(&Giant);
    mtx_unlock(&Giant);
  });
  run_all();
  EXPECT_EQ(k->td.td_wchan, &chan);
  EXPECT_STREQ(k->td.td_wmesg, "nap");
  EXPECT_EQ(k->td.td_sleepqueue, nullptr);  // lent to the channel
  EXPECT_EQ(Giant.mtx_lock, uintptr_t{MTX_UNOWNED});  // not held while asleep
  wakeup(&chan);
  run_all();
  EXPECT_TRUE(k->done);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(recurse_after, 1u);  // held twice again
  EXPECT_NE(k->td.td_sleepqueue, nullptr);
  EXPECT_EQ(k->td.td_wchan, nullptr);
}

TEST_F(Sleep, WakeupOneResumesTheBestEarliestSleeper) {
  // The threads start at 120 but sleep at these priorities. Threads 1 and 2 tie at 80, and
  // wakeup_one takes 1, which slept first. The full wake-up then runs 2 at 80 before 0 at 100.
  int pris[] = {100, 80, 80};
  std::vector<kthread *> ks;
  for (int i = 0; i < 3; i++)
    ks.push_back(spawn(120, [this, i, p = pris[i]] {
      tsleep(&chan, p, "one", 0);
      log.push_back(std::to_string(i));
    }));
  run_all();
  wakeup_one(&chan);
  run_all();
  EXPECT_EQ(log, (std::vector<std::string>{"1"}));
  wakeup(&chan);  // the rest; they run by the priority they slept at
  run_all();
  EXPECT_EQ(log, (std::vector<std::string>{"1", "2", "0"}));
  wakeup(&chan);  // nobody sleeps: nothing happens
}

TEST_F(Sleep, ResultsOfTimeoutsSignalsAndAborts) {
  struct sigacts ps = {};
  mtx_init(&ps.ps_mtx, "sigacts", nullptr, MTX_DEF);
  // Only signal 2 is marked as interrupting system calls, so it ends the sleep with 4 (EINTR).
  // Signal 15 is not marked and gives -1 (ERESTART). A time-out gives 35 (EWOULDBLOCK).
  SIGADDSET(ps.ps_sigintr, 2);
  struct {
    const char *what;
    int sig;       // pending before the sleep
    int timo;
    int abort;     // sleepq_abort error, 0 none
    bool timeout;  // the time-out fires
    int want;
  } cases[] = {
      {"time-out", 0, 5, 0, true, 35},
      {"signal that interrupts", 2, 0, 0, false, 4},
      {"signal that restarts", 15, 0, 0, false, -1},
      {"signal, timed sleep", 15, 5, 0, false, -1},
      {"abort", 0, 0, -1, false, -1},
      {"abort EINTR, timed", 0, 5, 4, false, 4},
  };
  for (auto &c : cases) {
    int r = -100;
    // Created stopped, because the signal actions and the pending signal must be in place before
    // the body calls tsleep. The body refers to this pass's r and c, so the thread has to finish
    // within the pass.
    kthread *k = spawn(100, [&] { r = tsleep(&chan, 100 | PCATCH, "sig", c.timo); }, false);
    struct sigacts *own = k->p.p_sigacts;  // the case's actions stand in for the fork's
    k->p.p_sigacts = &ps;
    if (c.sig) SIGADDSET(k->td.td_siglist, c.sig);  // delivered to the thread
    start(k);
    run_all();
    if (c.timeout) sleepq_timeout(&k->td);
    if (c.abort) {
      mtx_lock_spin(&sched_lock);
      sleepq_abort(&k->td, c.abort);
      mtx_unlock_spin(&sched_lock);
    }
    run_all();
    // ps lives on this test's stack, so the process must not keep pointing at it once the test is
    // over.
    k->p.p_sigacts = own;
    EXPECT_TRUE(k->done) << c.what;
    EXPECT_EQ(r, c.want) << c.what;
  }
}

TEST_F(Sleep, LateTimeoutIsRecordedAndDoesNotCutTheNextSleep) {
  int r1 = -100, r2 = -100;
  kthread *k = spawn(100, [&] {
    r1 = tsleep(&chan, 100, "t1", 5);
    r2 = tsleep(&chan, 100, "t2", 1000);
  });
  run_all();
  wakeup(&chan);            // resumed, not yet run
  sleepq_timeout(&k->td);   // the time-out comes after the wake-up
  // The handler found the thread no longer asleep and only left this mark. The first sleep clears
  // it as it finishes and still returns 0, because the wake-up came first. Left behind, the mark
  // could be taken for a time-out of the second sleep.
  EXPECT_TRUE(k->td.td_flags & TDF_TIMOFAIL);
  run_all();                // r1, then the second sleep
  EXPECT_EQ(r1, 0);
  EXPECT_FALSE(k->td.td_flags & TDF_TIMOFAIL);
  EXPECT_EQ(k->td.td_wchan, &chan);  // still asleep in the second one
  wakeup(&chan);
  run_all();
  EXPECT_EQ(r2, 0);
}

TEST_F(Sleep, ColdSleepReturnsAtOnceDroppingTheInterlockOnlyWhenAsked) {
  struct mtx m;
  mtx_init(&m, "inter", nullptr, MTX_DEF);
  cold = 1;
  mutex_init_done = 1;
  for (int pri : {100, 100 | PDROP}) {
    mtx_lock(&m);
    EXPECT_EQ(msleep(&chan, &m, pri, "cold", 0), 0);
    EXPECT_EQ(mtx_owned(&m) != 0, (pri & PDROP) == 0);
    // Without PDROP the mutex is still held here. It is not recursive, so it must be free before
    // the next pass locks it.
    if (mtx_owned(&m)) mtx_unlock(&m);
  }
  // cold is global; left set, it would make later sleeps in this process return at once.
  cold = 0;
}

TEST_F(Sleep, SetrunnableByState) {
  kthread *k = spawn(100, [] {}, false);
  struct {
    // A sleeping thread is left where it is, since its wake-up comes from the sleep queue. A
    // swapped-out one is queued like a thread that is ready to run.
    int state, inhibitors;
    bool queued;
  } cases[] = {{TDS_CAN_RUN, 0, true}, {TDS_INHIBITED, TDI_SLEEPING, false}, {TDS_INHIBITED, TDI_SWAPPED, true}};
  for (auto &c : cases) {
    k->td.td_state = c.state;
    k->td.td_inhibitors = c.inhibitors;
    mtx_lock_spin(&sched_lock);
    setrunnable(&k->td);
    EXPECT_EQ(k->td.td_state == TDS_RUNQ, c.queued) << c.state;
    // The thread has to leave the run queue before the next row overwrites its state, or the queue
    // would still link a thread marked as not queued.
    if (k->td.td_state == TDS_RUNQ) remrunqueue(&k->td);
    mtx_unlock_spin(&sched_lock);
  }
  k->td.td_state = TDS_CAN_RUN;
  k->td.td_inhibitors = 0;
}

using SleepDeath = Sleep;
TEST_F(SleepDeath, SetrunnablePanicsOnZombiesAndBadStates) {
  kthread *k = spawn(100, [] {}, false);
  k->p.p_state = PRS_ZOMBIE;
  EXPECT_DEATH(setrunnable(&k->td), "panic: setrunnable\\(1\\)");
  // The process state is checked before the thread state, so it must be normal again for the
  // second call to reach the bad thread state. The first line of that output has no newline, hence
  // the joined text.
  k->p.p_state = PRS_NORMAL;
  k->td.td_state = 7;
  EXPECT_DEATH(setrunnable(&k->td), "state is 0x7panic: setrunnable\\(2\\)");
}

TEST_F(Sleep, OneBusyThreadDrivesTheLoadAverageToOne) {
  // The truncating average settles exactly at the load from above.
  sched_tdcnt = 3;
  for (int i = 0; i < 3000; i++) loadav(nullptr);
  sched_tdcnt = 1;
  for (int i = 0; i < 6000; i++) loadav(nullptr);
  for (int i = 0; i < 3; i++) EXPECT_EQ(averunnable.ldavg[i], 2048u) << i;
  sched_tdcnt = 0;
  for (int i = 0; i < 3000; i++) loadav(nullptr);
  // Index 2 is the slowest average, so if it has nearly faded the other two have as well.
  EXPECT_LT(averunnable.ldavg[2], 10u);
}

TEST_F(Sleep, ShowSleepqListsEachQueue) {
  std::vector<kthread *> ks;
  // Threads 0 and 2 share queue 0 in order of arrival and thread 1 is alone in queue 1, which is
  // the order the listing must show.
  for (int q : {0, 1, 0}) {
    ks.push_back(spawn(100, [this, q] {
      sleepq_lock(&chan);
      sleepq_add_queue(&chan, nullptr, "both", 0, q);
      sleepq_wait(&chan);
    }));
  }
  run_all();
  take_kout();
  db_show_sleepq(reinterpret_cast<intptr_t>(&chan), true, 0, "");
  auto line = [](kthread *k) {
    char b[128];
    snprintf(b, sizeof b, "\t%p (tid %d, pid %d, \"%s\")\n", static_cast<void *>(&k->td), k->td.td_tid, k->p.p_pid,
             k->p.p_comm);
    return std::string(b);
  };
  char head[64];
  snprintf(head, sizeof head, "Wait channel: %p\n", static_cast<void *>(&chan));
  EXPECT_EQ(take_kout(), std::string(head) + "Blocked threads:\n\nQueue[0]:\n" + line(ks[0]) + line(ks[2]) +
                             "\nQueue[1]:\n" + line(ks[1]));
  int other;
  db_show_sleepq(reinterpret_cast<intptr_t>(&other), true, 0, "");
  snprintf(head, sizeof head, "Unable to locate a sleep queue via %p\n", static_cast<void *>(&other));
  EXPECT_EQ(take_kout(), head);
  sleepq_lock(&chan);
  // A broadcast wakes only the queue it names, so two are needed to free all three threads, each
  // made after taking the channel's lock.
  sleepq_broadcast_queue(&chan, 0, -1, 0);
  sleepq_lock(&chan);
  sleepq_broadcast_queue(&chan, 0, -1, 1);
  run_all();
  for (auto *k : ks) EXPECT_TRUE(k->done);
}

}  // namespace
