// Kernel processes forked from process 0, their start records and the
// suspend handshake.
#include <string>

#include "kernel_threads.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/bootparam.h"
#include "sys/kthread.h"
#include "sys/priority.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/signal.h"
#include "sys/systm.h"

namespace {

class KProc : public KernelThreads {
 protected:
  // A daemon: each pass checks for a suspend request, counts, and waits for
  // work on `chan` (its own process record unless told otherwise).
  kthread *daemon(void *chan = nullptr) {
    kthread *k = spawn(100, [this, chan] {
      void *c = chan != nullptr ? chan : &self->p;
      while (!stop) {
        kthread_suspend_check(&self->p);
        passes++;
        tsleep(c, 100, "work", 0);
      }
    }, false);
    self = k;
    start(k);
    run_all();
    return k;
  }
  bool suspend_bit(kthread *k) { return SIGISMEMBER(k->p.p_siglist, KPROC_SUSPEND_SIG); }

  kthread *self = nullptr;
  bool stop = false;
  int passes = 0;
  int other = 0;
};

TEST_F(KProc, SuspendParksTheDaemonAtItsCheckAndResumeRunsItAgain) {
  kthread *k = daemon();
  ASSERT_EQ(passes, 1);
  // The request wakes the daemon out of its work sleep; it parks at the check.
  EXPECT_EQ(kthread_suspend(&k->p, 0), 0);
  EXPECT_EQ(passes, 1);
  EXPECT_STREQ(k->td.td_wmesg, "ktsusp");
  EXPECT_TRUE(suspend_bit(k));
  EXPECT_EQ(kthread_resume(&k->p), 0);
  EXPECT_FALSE(suspend_bit(k));
  run_all();
  EXPECT_EQ(passes, 2);
  EXPECT_STREQ(k->td.td_wmesg, "work");
  stop = true;
  wakeup(&k->p);
  run_all();
  EXPECT_TRUE(k->done);
}

TEST_F(KProc, TimedOutSuspendKeepsTheRequestAndTheDaemonParksLater) {
  kthread *k = daemon(&other);  // never woken by the request
  EXPECT_EQ(kthread_suspend(&k->p, 5), EWOULDBLOCK);
  EXPECT_TRUE(suspend_bit(k));
  EXPECT_STREQ(k->td.td_wmesg, "work");
  wakeup(&other);
  run_all();
  EXPECT_EQ(passes, 1);  // parked before its second pass
  EXPECT_STREQ(k->td.td_wmesg, "ktsusp");
  EXPECT_EQ(kthread_resume(&k->p), 0);
  run_all();
  EXPECT_EQ(passes, 2);
}

TEST_F(KProc, UserProcessesAreRefusedAndLeftAlone) {
  kthread *k = spawn(100, [] {}, false);
  k->p.p_flag = 0;
  EXPECT_EQ(kthread_suspend(&k->p, 1), EINVAL);
  EXPECT_FALSE(suspend_bit(k));
  SIGADDSET(k->p.p_siglist, KPROC_SUSPEND_SIG);
  EXPECT_EQ(kthread_resume(&k->p), EINVAL);
  EXPECT_TRUE(suspend_bit(k));  // not withdrawn for a process that is not a daemon
  EXPECT_FALSE(mtx_owned(&k->p.p_mtx));
}

TEST_F(KProc, CreationForksProcessZeroAndTheThreadRunsOnItsOwnContext) {
  static struct thread *ran_as;
  ran_as = nullptr;
  struct proc *p = nullptr;
  ASSERT_EQ(kthread_create([](void *) {
    ran_as = curthread;
    tsleep(&ran_as, PVM, "parked", 0);
  }, nullptr, &p, 0, 0, "worker%d", 3), 0);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->p_comm, "worker3");
  EXPECT_EQ(p->p_pptr, &proc0);
  EXPECT_EQ(p->p_vmspace, proc0.p_vmspace);  // kernel processes share process 0's memory
  struct thread *td = FIRST_THREAD_IN_PROC(p);
  EXPECT_NE(td->td_kstack, 0u);
  EXPECT_EQ(ran_as, nullptr);  // runnable, but the caller has not let it run
  run_all();
  EXPECT_EQ(ran_as, td);
  EXPECT_EQ(curthread, &thread0);
  EXPECT_STREQ(td->td_wmesg, "parked");
}

TEST_F(KProc, StoppedCreationWaitsForItsStart) {
  static int runs;
  runs = 0;
  struct proc *p = nullptr;
  ASSERT_EQ(kthread_create([](void *) {
    runs++;
    tsleep(&runs, PVM, "parked", 0);
  }, nullptr, &p, FORK_STOPPED, 0, "stopped"), 0);
  run_all();
  EXPECT_EQ(runs, 0);
  mtx_lock_spin(&sched_lock);
  setrunqueue(FIRST_THREAD_IN_PROC(p), SRQ_BORING);
  mtx_unlock_spin(&sched_lock);
  run_all();
  EXPECT_EQ(runs, 1);
}

int body_chan;
void body() { tsleep(&body_chan, PVM, "body", 0); }
struct proc *started;

TEST_F(KProc, StartRecordNamesTheProcessAndStoresItWhereAsked) {
  struct kproc_record with = {"vmkmemdaemon", body, &started};
  struct kproc_record without = {"schedcpu", body, nullptr};
  started = nullptr;
  int before = nprocs;
  kproc_start(&with);
  ASSERT_NE(started, nullptr);
  EXPECT_STREQ(started->p_comm, "vmkmemdaemon");
  EXPECT_EQ(started->p_flag & (P_KTHREAD | P_SYSTEM), P_KTHREAD | P_SYSTEM);
  kproc_start(&without);  // no location: still started, nothing stored
  EXPECT_EQ(nprocs, before + 2);
  run_all();
  EXPECT_STREQ(FIRST_THREAD_IN_PROC(started)->td_wmesg, "body");
}

TEST_F(KProc, StartRecordFailurePanicsWithNameAndError) {
  // The process table is full: fork1 refuses with EAGAIN.
  struct kproc_record rec = {"bufdaemon", body, nullptr};
  EXPECT_DEATH(
      {
        maxproc = nprocs;
        kproc_start(&rec);
      },
      "kproc_start: bufdaemon: error 35");
}

TEST(KProcEarly, CreationInAStartedKernelBeforeProcessZeroPanics) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a process of its own, where process 0 was never made
  // Start-up has begun (the driver has its list) but process 0 has no
  // statistics record yet.
  static struct sysinit *none[1];
  EXPECT_DEATH(
      {
        sysinit = none;
        (void)kthread_create(reinterpret_cast<void (*)(void *)>(body), nullptr, nullptr, 0, 0, "early");
      },
      "kthread_create called too soon");
}

}  // namespace
