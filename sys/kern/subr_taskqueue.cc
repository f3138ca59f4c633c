// Task queues and the four standard ones.

#include "sys/kthread.h"
#include "sys/taskqueue.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/systm.h"

// Runs deferred work: a task is queued by priority, the queue's enqueue hook schedules a software
// interrupt or wakes a thread, and that context calls taskqueue_run or taskqueue_run_fast to empty
// the queue. Each queue has its own mutex, a spin mutex for the fast queue, and it is dropped
// while a task's function runs. A global list under a separate mutex lets taskqueue_find look
// queues up by name. The standard queues are set up by the SYSINIT entries at the end.
MALLOC_DEFINE(M_TASKQUEUE, "taskqueue", "Task Queues");

struct taskqueue {
  struct taskqueue *tq_link;
  struct task *tq_first;
  // Address of the last task's ta_link, or of tq_first when the queue is empty.
  struct task **tq_lastp;
  const char *tq_name;
  taskqueue_enqueue_fn tq_enqueue;
  void *tq_context;
  // The task whose function taskqueue_run is calling now, with the lock dropped; taskqueue_drain
  // waits on it.
  struct task *tq_running;
  struct mtx tq_mutex;
  // Where the creator keeps the service thread's process, or null for a queue without one.
  // Clearing the pointer it leads to tells taskqueue_thread_loop to end.
  struct proc **tq_pproc;
};

struct taskqueue *taskqueue_swi;
struct taskqueue *taskqueue_swi_giant;
struct taskqueue *taskqueue_thread;
struct taskqueue *taskqueue_fast;

namespace {
struct taskqueue *taskqueue_queues;
struct taskqueue **taskqueue_queues_lastp = &taskqueue_queues;
struct mtx taskqueue_queues_mutex;
void *taskqueue_ih;
void *taskqueue_giant_ih;
void *taskqueue_fast_ih;
struct proc *taskqueue_thread_proc;

// May run many times: the list functions call it too, so a queue can be created before the SYSINIT
// entry has run.
void init_taskqueue_list(void *) {
  if (!mtx_initialized(&taskqueue_queues_mutex))
    mtx_init(&taskqueue_queues_mutex, "taskqueue list", nullptr, MTX_DEF);
}
SYSINIT(taskqueue_list, SI_SUB_INTRINSIC, SI_ORDER_ANY, init_taskqueue_list, nullptr);

void queue_list_append(struct taskqueue *q) {
  init_taskqueue_list(nullptr);
  mtx_lock(&taskqueue_queues_mutex);
  q->tq_link = nullptr;
  *taskqueue_queues_lastp = q;
  taskqueue_queues_lastp = &q->tq_link;
  mtx_unlock(&taskqueue_queues_mutex);
}

void queue_list_remove(struct taskqueue *q) {
  mtx_lock(&taskqueue_queues_mutex);
  for (struct taskqueue **pp = &taskqueue_queues; *pp != nullptr; pp = &(*pp)->tq_link) {
    if (*pp != q) continue;
    *pp = q->tq_link;
    // If the last queue goes, the tail must move back to the link before it, or the next append
    // would write into freed memory.
    if (taskqueue_queues_lastp == &q->tq_link) taskqueue_queues_lastp = pp;
    break;
  }
  mtx_unlock(&taskqueue_queues_mutex);
}

// Queues the task with the queue's lock held.
int enqueue_locked(struct taskqueue *queue, struct task *task) {
  // A task already queued is only counted. Three enqueues before it runs give one call with a
  // pending count of 3.
  if (task->ta_pending != 0) {
    // A count at its limit stays there: the task is queued and will run.
    if (task->ta_pending < 0xffff) task->ta_pending++;
    return 0;
  }
  task->ta_link = nullptr;
  // The tail task is found from tq_lastp, which points at its ta_link; that holds only for a
  // non-empty queue, hence the null test first. A tail of equal or higher priority means a plain
  // append, so equals stay in arrival order.
  if (queue->tq_first == nullptr ||
      reinterpret_cast<struct task *>(reinterpret_cast<char *>(queue->tq_lastp) - offsetof(struct task, ta_link))
              ->ta_priority >= task->ta_priority) {
    *queue->tq_lastp = task;
    queue->tq_lastp = &task->ta_link;
  } else {
    // With priorities 10 and 5 queued, a 7 passes the 10 and goes before the 5. The tail has a
    // lower priority than the new task, so tq_lastp stays right.
    struct task **pp = &queue->tq_first;
    while (*pp != nullptr && (*pp)->ta_priority >= task->ta_priority) pp = &(*pp)->ta_link;
    task->ta_link = *pp;
    *pp = task;
  }
  task->ta_pending = 1;
  // The hook is called with the queue's lock held, and only for a task that was not already
  // queued.
  if (queue->tq_enqueue != nullptr) queue->tq_enqueue(queue->tq_context);
  return 0;
}

// The queue must not be empty.
struct task *dequeue_head(struct taskqueue *queue) {
  struct task *task = queue->tq_first;
  queue->tq_first = task->ta_link;
  if (queue->tq_first == nullptr) queue->tq_lastp = &queue->tq_first;
  task->ta_link = nullptr;
  return task;
}

void taskqueue_terminate(struct proc **pp, struct taskqueue *tq) {
  if (pp == nullptr) return;
  struct proc *p = *pp;
  *pp = nullptr;
  if (p == nullptr) return;
  wakeup_one(tq);
  // The process lock is taken before the queue's lock is dropped, so the service thread cannot get
  // out of its loop before this side holds it.
  PROC_LOCK(p);
  mtx_unlock(&tq->tq_mutex);
  msleep(p, &p->p_mtx, 92, "taskqueue_destroy", 0);
  PROC_UNLOCK(p);
  mtx_lock(&tq->tq_mutex);
}
}  // namespace

// Returns null if the allocation fails. The name is kept by pointer, so the string must outlive
// the queue.
extern "C" struct taskqueue *taskqueue_create(const char *name, int mflags, taskqueue_enqueue_fn enqueue,
                                              void *context, struct proc **pp) {
  auto *queue = static_cast<struct taskqueue *>(malloc(sizeof(struct taskqueue), M_TASKQUEUE, mflags | M_ZERO));
  if (queue == nullptr) return nullptr;
  queue->tq_first = nullptr;
  queue->tq_lastp = &queue->tq_first;
  queue->tq_name = name;
  queue->tq_enqueue = enqueue;
  queue->tq_context = context;
  queue->tq_pproc = pp;
  mtx_init(&queue->tq_mutex, "taskqueue", nullptr, MTX_DEF);
  queue_list_append(queue);
  return queue;
}

extern "C" void taskqueue_free(struct taskqueue *queue) {
  // Off the list first, so taskqueue_find can no longer hand the queue out while it is torn down.
  queue_list_remove(queue);
  mtx_lock(&queue->tq_mutex);
  taskqueue_run(queue);
  taskqueue_terminate(queue->tq_pproc, queue);
  mtx_unlock(&queue->tq_mutex);
  mtx_destroy(&queue->tq_mutex);
  free(queue, M_TASKQUEUE);
}

// Returns the queue with its mutex held, which the caller must release by the matching kind of
// unlock, or null with nothing locked.
extern "C" struct taskqueue *taskqueue_find(const char *name) {
  init_taskqueue_list(nullptr);
  mtx_lock(&taskqueue_queues_mutex);
  for (struct taskqueue *q = taskqueue_queues; q != nullptr; q = q->tq_link) {
    if (strcmp(q->tq_name, name) == 0) {
      // A fast queue's mutex is a spin mutex.
      if (LOCK_CLASS(&q->tq_mutex.mtx_object) == &lock_class_mtx_spin)
        mtx_lock_spin(&q->tq_mutex);
      else
        mtx_lock(&q->tq_mutex);
      // Released only after the queue's own mutex is held, so a taskqueue_free of this queue has
      // to wait for the caller.
      mtx_unlock(&taskqueue_queues_mutex);
      return q;
    }
  }
  mtx_unlock(&taskqueue_queues_mutex);
  return nullptr;
}

extern "C" struct mtx *taskqueue_mtx(struct taskqueue *queue) { return &queue->tq_mutex; }

extern "C" int taskqueue_enqueue(struct taskqueue *queue, struct task *task) {
  mtx_lock(&queue->tq_mutex);
  int r = enqueue_locked(queue, task);
  mtx_unlock(&queue->tq_mutex);
  return r;
}

extern "C" int taskqueue_enqueue_fast(struct taskqueue *queue, struct task *task) {
  mtx_lock_spin(&queue->tq_mutex);
  int r = enqueue_locked(queue, task);
  mtx_unlock_spin(&queue->tq_mutex);
  return r;
}

extern "C" void taskqueue_run(struct taskqueue *queue) {
  // taskqueue_free calls with the mutex already held and wants it back that way; the software
  // interrupt handlers call without it.
  bool owned = mtx_owned(&queue->tq_mutex);
  if (!owned) mtx_lock(&queue->tq_mutex);
  while (queue->tq_first != nullptr) {
    struct task *task = dequeue_head(queue);
    int pending = task->ta_pending;
    // Cleared before the function runs, so the task can be queued again from inside it.
    task->ta_pending = 0;
    queue->tq_running = task;
    mtx_unlock(&queue->tq_mutex);
    task->ta_func(task->ta_context, pending);
    mtx_lock(&queue->tq_mutex);
    queue->tq_running = nullptr;
    // Uses the address only as a wait channel; the task itself is not read after its function
    // returns.
    wakeup(task);
  }
  if (!owned) mtx_unlock(&queue->tq_mutex);
}

// Sets no tq_running and wakes nobody, so taskqueue_drain does not serve tasks on the fast queue.
extern "C" void taskqueue_run_fast(struct taskqueue *queue) {
  mtx_lock_spin(&queue->tq_mutex);
  while (queue->tq_first != nullptr) {
    struct task *task = dequeue_head(queue);
    int pending = task->ta_pending;
    task->ta_pending = 0;
    mtx_unlock_spin(&queue->tq_mutex);
    task->ta_func(task->ta_context, pending);
    mtx_lock_spin(&queue->tq_mutex);
  }
  mtx_unlock_spin(&queue->tq_mutex);
}

extern "C" void taskqueue_drain(struct taskqueue *queue, struct task *task) {
  mtx_lock(&queue->tq_mutex);
  while (task->ta_pending != 0 || task == queue->tq_running) msleep(task, &queue->tq_mutex, 92, "-", 0);
  mtx_unlock(&queue->tq_mutex);
}

extern "C" void taskqueue_thread_loop(void *arg) {
  auto **tqp = static_cast<struct taskqueue **>(arg);
  struct taskqueue *tq = *tqp;
  mtx_lock(&tq->tq_mutex);
  do {
    taskqueue_run(tq);
    // The mutex is held from the last look at the queue until the sleep, and enqueuing needs it
    // too, so a task's wakeup cannot fall in the gap.
    msleep(tq, &tq->tq_mutex, 92, "-", 0);
  } while (*tq->tq_pproc != nullptr);
  wakeup_one(tq);
  mtx_unlock(&tq->tq_mutex);
  kthread_exit(0);
}

extern "C" void taskqueue_thread_enqueue(void *context) {
  auto **tqp = static_cast<struct taskqueue **>(context);
  wakeup_one(*tqp);
}

// The standard queues.

namespace {
void taskqueue_swi_enqueue(void *) { swi_sched(taskqueue_ih, 0); }
void taskqueue_swi_run(void *) { taskqueue_run(taskqueue_swi); }
void taskqueue_swi_giant_enqueue(void *) { swi_sched(taskqueue_giant_ih, 0); }
void taskqueue_swi_giant_run(void *) { taskqueue_run(taskqueue_swi_giant); }
void taskqueue_fast_schedule(void *) { swi_sched(taskqueue_fast_ih, 0); }
void taskqueue_fast_run(void *) { taskqueue_run_fast(taskqueue_fast); }

void taskqueue_define_swi(void *) {
  taskqueue_swi = taskqueue_create("swi", M_NOWAIT, taskqueue_swi_enqueue, nullptr, nullptr);
  // Fills taskqueue_ih, which the enqueue hook passes to swi_sched, so tasks belong on this queue
  // only after this call.
  swi_add(nullptr, "task queue", taskqueue_swi_run, nullptr, SWI_TQ, INTR_MPSAFE, &taskqueue_ih);
}
SYSINIT(taskqueue_swi, SI_SUB_CONFIGURE, SI_ORDER_SECOND, taskqueue_define_swi, nullptr);

void taskqueue_define_swi_giant(void *) {
  taskqueue_swi_giant = taskqueue_create("swi_giant", M_NOWAIT, taskqueue_swi_giant_enqueue, nullptr, nullptr);
  // Without INTR_MPSAFE the handler runs under Giant, which is how this queue differs from the
  // first.
  swi_add(nullptr, "Giant task queue", taskqueue_swi_giant_run, nullptr, SWI_TQ_GIANT, 0, &taskqueue_giant_ih);
}
SYSINIT(taskqueue_swi_giant, SI_SUB_CONFIGURE, SI_ORDER_SECOND, taskqueue_define_swi_giant, nullptr);

void taskqueue_define_thread(void *) {
  taskqueue_thread =
      taskqueue_create("thread", M_NOWAIT, taskqueue_thread_enqueue, &taskqueue_thread, &taskqueue_thread_proc);
  if (taskqueue_thread == nullptr) return;
  kthread_create(taskqueue_thread_loop, &taskqueue_thread, &taskqueue_thread_proc, 0, 0, "thread taskq");
}
SYSINIT(taskqueue_thread, SI_SUB_CONFIGURE, SI_ORDER_SECOND, taskqueue_define_thread, nullptr);

// Built by hand because taskqueue_create always makes a sleep mutex, and this queue needs a spin
// mutex. The global pointer is set only once the queue is complete.
void taskqueue_define_fast(void *) {
  auto *q = static_cast<struct taskqueue *>(malloc(sizeof(struct taskqueue), M_TASKQUEUE, M_NOWAIT | M_ZERO));
  if (q == nullptr) {
    printf("%s: Unable to allocate fast task queue!\n", "taskqueue_define_fast");
    return;
  }
  q->tq_first = nullptr;
  q->tq_lastp = &q->tq_first;
  q->tq_name = "fast";
  q->tq_enqueue = taskqueue_fast_schedule;
  mtx_init(&q->tq_mutex, "taskqueue_fast", nullptr, MTX_SPIN);
  queue_list_append(q);
  taskqueue_fast = q;
  swi_add(nullptr, "Fast task queue", taskqueue_fast_run, nullptr, SWI_TQ_FAST, INTR_MPSAFE, &taskqueue_fast_ih);
}
SYSINIT(taskqueue_fast, SI_SUB_CONFIGURE, SI_ORDER_SECOND, taskqueue_define_fast, nullptr);
}  // namespace
