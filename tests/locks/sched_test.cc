// The run queue and the decay-usage scheduler: bands, priorities from CPU
// use, catching up after sleeps, reschedule requests, slots, the panic
// choice and the nodes.
#include <string>
#include <vector>

#include "kernel_threads.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/pcpu.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

// The run queue is first exercised alone on bare records, then the scheduler through real threads,
// clock ticks and sysctl nodes. Main sets priorities, CPU use or slot counts directly, triggers
// one scheduler step and reads the fields that it changed. Several tests write kernel globals such
// as the load average, panicstr or the idle thread, which outlive a single step and can affect
// what follows.
class Sched : public KernelThreads {
 protected:
  std::vector<std::string> log;
};

TEST_F(Sched, BandsRunInPriorityOrderFifoWithinAndPreemptedFirst) {
  // The queue is given bare records, with just a thread link and a priority filled in. None of
  // these threads ever runs.
  struct kse a = {}, b = {}, c = {}, d = {};
  struct thread ta = {}, tb = {}, tc = {}, td = {};
  ta.td_priority = 101, tb.td_priority = 102, tc.td_priority = 100, td.td_priority = 90;
  a.ke_thread = &ta, b.ke_thread = &tb, c.ke_thread = &tc, d.ke_thread = &td;
  struct runq rq;
  runq_init(&rq);
  EXPECT_FALSE(runq_check(&rq));
  runq_add(&rq, &a, 0);
  runq_add(&rq, &b, 0);
  // Priorities 100, 101 and 102 all divide to band 25, so within it the order of arrival counts
  // and not the exact priority. Priority 90 falls in band 22 and goes ahead of them.
  EXPECT_EQ(a.ke_rqindex, 25);  // priority / 4
  EXPECT_EQ(rq.rq_status[0], 1u << 25);
  EXPECT_EQ(runq_choose(&rq), &a);  // FIFO in a band
  runq_add(&rq, &c, SRQ_PREEMPTED);  // head of the same band
  EXPECT_EQ(runq_choose(&rq), &c);
  runq_add(&rq, &d, 0);
  EXPECT_EQ(runq_choose(&rq), &d);
  std::vector<struct kse *> order;
  // Choosing leaves the entry queued, so without the removal this loop would never end.
  while (struct kse *k = runq_choose(&rq)) {
    order.push_back(k);
    runq_remove(&rq, k);
  }
  EXPECT_EQ(order, (std::vector<struct kse *>{&d, &c, &a, &b}));
  EXPECT_EQ(rq.rq_status[0] | rq.rq_status[1], 0u);
  // A band in the second status word.
  tb.td_priority = 200;
  runq_add(&rq, &b, 0);
  // 200 / 4 is band 50, which is bit 18 of the second 32-bit word.
  EXPECT_EQ(rq.rq_status[1], 1u << (50 - 32));
  EXPECT_EQ(runq_choose(&rq), &b);
}

TEST_F(Sched, RecentCpuSaturatesAndSetsTheUserPriority) {
  // The user priority moves by one per nice step: -20 gives 196 against 216. Nice 10 would reach
  // 226 but stops at 223, the upper limit.
  struct {
    int nice;
    int want;
  } cases[] = {{0, 216}, {-20, 196}, {10, 223}};
  for (auto &c : cases) {
    main_.kg.kg_estcpu = 0;
    main_.p.p_nice = c.nice;
    main_.td.td_priority = 180;
    // 400 ticks are more than the 295 at which the estimate stops growing.
    for (int i = 0; i < 400; i++) sched_clock(&main_.td);
    EXPECT_EQ(main_.kg.kg_estcpu, 295u);
    EXPECT_EQ(main_.kg.kg_user_pri, c.want) << c.nice;
    EXPECT_EQ(main_.td.td_priority, c.want);  // a time-sharing thread follows it
  }
}

TEST_F(Sched, SleepersCatchUpOnWaking) {
  // At load 2048, which stands for 1.0, loadfac is 2 × 2048 = 4096 and the threshold 5 × 4096 =
  // 20480, so the first two rows lie on either side of it. One decay multiplies by 4096 / (4096 +
  // 2048), or 2/3, and truncates.
  struct {
    uint32_t load, slptime, estcpu, want;
  } cases[] = {
      {2048, 20481, 200, 0},  // more than 5 × loadfac: forgotten
      {2048, 20480, 200, 0},  // decays many times (to 0)
      {2048, 10, 200, 6},     // 8 decays of 2/3: 133, 88, 58, 38, 25, 16, 10, 6
      {0, 3, 100, 0},         // load 0: threshold 0
  };
  for (auto &c : cases) {
    averunnable.ldavg[0] = c.load;
    main_.kg.kg_slptime = c.slptime;
    main_.kg.kg_estcpu = c.estcpu;
    updatepri(&main_.kg);
    EXPECT_EQ(main_.kg.kg_estcpu, c.want) << c.slptime;
  }
}

TEST_F(Sched, ABetterRunnableThreadOnlyRequestsARescheduleAndSwitchesRunAtIt) {
  main_.td.td_priority = 150;
  kthread *k = spawn(100, [this] { log.push_back("ran"); });
  EXPECT_TRUE(main_.td.td_flags & TDF_NEEDRESCHED);
  EXPECT_TRUE(log.empty());  // no preemption
  EXPECT_EQ(k->td.td_state, TDS_RUNQ);
  // Cleared by hand, so that the next check shows whether a worse thread, 200 against 150, sets it
  // again.
  main_.td.td_flags &= ~TDF_NEEDRESCHED;
  kthread *w = spawn(200, [] {});
  EXPECT_FALSE(main_.td.td_flags & TDF_NEEDRESCHED);
  run_all();
  EXPECT_EQ(log, (std::vector<std::string>{"ran"}));
  EXPECT_TRUE(k->done && w->done);
}

TEST_F(Sched, WrongSlotCountIsCorrectedAndReportedOnce) {
  kthread *a = spawn(100, [] {}, false);
  kthread *b = spawn(100, [] {}, false);
  // Each group has a single thread, so the right count is 1. Both wrong values are set before the
  // threads are queued, and b's correction prints nothing further.
  a->kgs.skg_avail_opennings = 3;
  b->kgs.skg_avail_opennings = 0;
  start(a);
  start(b);
  char want[64];
  snprintf(want, sizeof want, "pid %d: corrected slot count (3->1)\n", a->p.p_pid);
  EXPECT_EQ(take_kout(), want);
  EXPECT_EQ(a->kgs.skg_avail_opennings, 0);  // 1, then one slot taken
  EXPECT_EQ(b->kgs.skg_avail_opennings, 0);
  run_all();
}

TEST_F(Sched, DuringAPanicOnlySystemThreadsOrTheIdleThreadRun) {
  kthread *user = spawn(100, [] {}, false);
  kthread *sys = spawn(110, [] {}, false);
  // This leaves the better thread, 100 against 110, as the one that must be passed over.
  user->p.p_flag &= ~P_SYSTEM;  // a kernel process is a system one
  start(user);
  start(sys);
  struct thread *idle = PCPU_GET(idlethread);
  // Main stands in for the idle thread, so the second choice has a known answer once the user
  // thread is skipped. Both globals are put back at the end.
  PCPU_SET(idlethread, &main_.td);
  panicstr = "test";
  mtx_lock_spin(&sched_lock);
  EXPECT_EQ(choosethread(), &sys->td);
  EXPECT_EQ(choosethread(), &main_.td);  // only a user thread is left
  EXPECT_EQ(user->td.td_state, TDS_CAN_RUN);
  mtx_unlock_spin(&sched_lock);
  panicstr = nullptr;
  PCPU_SET(idlethread, idle);
}

TEST_F(Sched, Nodes) {
  sched_setup(nullptr);
  char name[16];
  size_t len = sizeof name;
  ASSERT_EQ(kernel_sysctlbyname(&main_.td, "kern.sched.name", name, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_STREQ(name, "4BSD");
  // Values are in microseconds and one tick is 1000 of them: 3000 becomes 3 ticks, while 999 is
  // less than a tick and is refused, leaving the quantum at 100. hogticks follows at twice the
  // quantum.
  struct {
    int set, want_error, want_quantum, want_hogticks;
  } cases[] = {{999, EINVAL, 100, 200}, {3000, 0, 3, 6}, {100000, 0, 100, 200}};
  for (auto &c : cases) {
    int v = c.set;
    EXPECT_EQ(kernel_sysctlbyname(&main_.td, "kern.sched.quantum", nullptr, nullptr, &v, sizeof v, nullptr, 0),
              c.want_error);
    EXPECT_EQ(sched_quantum, c.want_quantum);
    EXPECT_EQ(hogticks, c.want_hogticks);
    int out = 0;
    // The call stores the returned size in len, so it is set anew before each query.
    len = sizeof out;
    kernel_sysctlbyname(&main_.td, "kern.sched.quantum", &out, &len, nullptr, 0, nullptr, 0);
    EXPECT_EQ(out, c.want_quantum * 1000);
  }
  for (const char *n : {"kern.sched.preemption", "kern.sched.followon", "kern.ccpu", "kern.fscale"}) {
    int out = -1;
    len = sizeof out;
    ASSERT_EQ(kernel_sysctlbyname(&main_.td, n, &out, &len, nullptr, 0, nullptr, 0), 0) << n;
    // 2048 is the fixed-point value of 1.0, so kern.ccpu at 1948 is about 0.951.
    EXPECT_EQ(out, std::string(n) == "kern.ccpu" ? 1948 : std::string(n) == "kern.fscale" ? 2048 : 0) << n;
  }
}

}  // namespace
