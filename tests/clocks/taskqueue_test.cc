// Task queues: pending counts, priority order, re-queueing, lookup, free,
// and the standard software-interrupt queues.
#include <string>
#include <vector>

#include "clocks/fixture.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/taskqueue.h"

namespace {

struct ran {
  std::string name;
  int pending;
};
std::vector<ran> runs;
int enqueue_calls;

void note(void *ctx, int pending) { runs.push_back({static_cast<const char *>(ctx), pending}); }
void count_enqueue(void *) { enqueue_calls++; }

class TaskQueue : public ClockTest {
 protected:
  struct taskqueue *q = nullptr;
  void SetUp() override {
    ClockTest::SetUp();
    runs.clear();
    enqueue_calls = 0;
    q = taskqueue_create("test", M_WAITOK, count_enqueue, nullptr, nullptr);
    ASSERT_NE(q, nullptr);
  }
  void TearDown() override {
    if (q != nullptr) taskqueue_free(q);
    ClockTest::TearDown();
  }
};

TEST_F(TaskQueue, RepeatedQueueingRunsOnceWithItsCount) {
  struct task t;
  TASK_INIT(&t, 0, note, const_cast<char *>("t"));
  for (int i = 0; i < 3; i++) EXPECT_EQ(taskqueue_enqueue(q, &t), 0);
  EXPECT_EQ(enqueue_calls, 1);  // only the first queueing asks for a run
  taskqueue_run(q);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].pending, 3);
  EXPECT_EQ(t.ta_pending, 0);
}

TEST_F(TaskQueue, HigherPriorityFirstEqualInArrivalOrder) {
  struct task a, b, c, d;
  TASK_INIT(&a, 1, note, const_cast<char *>("a1"));
  TASK_INIT(&b, 1, note, const_cast<char *>("b1"));
  TASK_INIT(&c, 5, note, const_cast<char *>("c5"));
  TASK_INIT(&d, 3, note, const_cast<char *>("d3"));
  for (struct task *t : {&a, &b, &c, &d}) taskqueue_enqueue(q, t);
  taskqueue_run(q);
  std::string order;
  for (auto &r : runs) order += r.name + " ";
  EXPECT_EQ(order, "c5 d3 a1 b1 ");
}

struct task self_task;
struct taskqueue *self_queue;
int self_runs;
void requeue_once(void *, int) {
  if (++self_runs == 1) taskqueue_enqueue(self_queue, &self_task);
}

TEST_F(TaskQueue, TaskQueuedByItselfRunsAgainInTheSamePass) {
  self_queue = q;
  self_runs = 0;
  TASK_INIT(&self_task, 0, requeue_once, nullptr);
  taskqueue_enqueue(q, &self_task);
  taskqueue_run(q);
  EXPECT_EQ(self_runs, 2);
}

TEST_F(TaskQueue, PendingCountSaturatesInsteadOfWrapping) {
  struct task t;
  TASK_INIT(&t, 0, note, const_cast<char *>("t"));
  for (int i = 0; i < 70000; i++) taskqueue_enqueue(q, &t);
  EXPECT_EQ(t.ta_pending, 65535);
  taskqueue_run(q);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].pending, 65535);
}

TEST_F(TaskQueue, FindReturnsTheQueueLockedAndNothingUnlocked) {
  EXPECT_EQ(taskqueue_find("no such queue"), nullptr);
  struct taskqueue *found = taskqueue_find("test");
  ASSERT_EQ(found, q);
  EXPECT_TRUE(mtx_owned(taskqueue_mtx(found)));
  mtx_unlock(taskqueue_mtx(found));
  // The list lock is free again: another queue can be created.
  struct taskqueue *other = taskqueue_create("other", M_WAITOK, nullptr, nullptr, nullptr);
  taskqueue_free(other);
  EXPECT_EQ(taskqueue_find("other"), nullptr);
}

TEST_F(TaskQueue, FreeRunsTheTasksStillQueued) {
  struct task t;
  TASK_INIT(&t, 0, note, const_cast<char *>("left"));
  taskqueue_enqueue(q, &t);
  taskqueue_free(q);
  q = nullptr;
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].name, "left");
}

TEST_F(TaskQueue, DrainOfAnIdleTaskReturnsAtOnce) {
  struct task t;
  TASK_INIT(&t, 0, note, const_cast<char *>("t"));
  taskqueue_enqueue(q, &t);
  taskqueue_run(q);
  ASSERT_EQ(runs.size(), 1u);
  taskqueue_drain(q, &t);  // with no other thread to run it, a sleep would never end
  // It ran nothing itself and left the queue unlocked: the task queues and
  // runs again.
  EXPECT_EQ(runs.size(), 1u);
  EXPECT_FALSE(mtx_owned(taskqueue_mtx(q)));
  EXPECT_EQ(taskqueue_enqueue(q, &t), 0);
  taskqueue_run(q);
  EXPECT_EQ(runs.size(), 2u);
}

TEST_F(TaskQueue, StandardSoftwareInterruptQueuesRunWhenScheduled) {
  struct sysinit **sipp;
  // The queues' records; the modules that load at the same point (drivers
  // that join the interface layer) are not this test's.
  SET_FOREACH(sipp, sysinit_set) {
    if ((*sipp)->subsystem == SI_SUB_CONFIGURE && (*sipp)->order == SI_ORDER_SECOND &&
        (*sipp)->func != sysinit_func<module_register_init>())
      (*sipp)->func(const_cast<void *>((*sipp)->udata));
  }
  ASSERT_NE(taskqueue_swi, nullptr);
  ASSERT_NE(taskqueue_fast, nullptr);
  ASSERT_NE(taskqueue_swi_giant, nullptr);
  ASSERT_NE(taskqueue_thread, nullptr);
  struct task s, f, g;
  TASK_INIT(&s, 0, note, const_cast<char *>("swi"));
  TASK_INIT(&f, 0, note, const_cast<char *>("fast"));
  TASK_INIT(&g, 0, note, const_cast<char *>("giant"));
  taskqueue_enqueue(taskqueue_swi, &s);
  EXPECT_TRUE(runs.empty());  // its software interrupt runs once this thread lets it
  kernel_threads_run();
  EXPECT_EQ(runs.size(), 1u);
  taskqueue_enqueue_fast(taskqueue_fast, &f);  // under its spin mutex
  ticks_pass(1);
  taskqueue_enqueue(taskqueue_swi_giant, &g);
  kernel_threads_run();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].name, "swi");
  EXPECT_EQ(runs[1].name, "fast");
  EXPECT_EQ(runs[2].name, "giant");
  struct taskqueue *found = taskqueue_find("fast");
  ASSERT_EQ(found, taskqueue_fast);
  mtx_unlock_spin(taskqueue_mtx(found));
}

}  // namespace
