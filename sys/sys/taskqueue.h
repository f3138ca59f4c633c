#pragma once
// Task queues: work deferred to a software interrupt or a kernel thread.

#include "sys/cdefs.h"
#include "sys/mutex.h"
#include "sys/types.h"

struct proc;

typedef void task_fn_t(void *context, int pending);

struct task {
  struct task *ta_link;
  uint16_t ta_pending;  // times queued since it last ran; 0: not queued
  uint16_t ta_priority; // higher runs first
  task_fn_t *ta_func;
  void *ta_context;
};

#define TASK_INIT(task, priority, func, context) \
  do {                                           \
    (task)->ta_link = nullptr;                   \
    (task)->ta_pending = 0;                      \
    (task)->ta_priority = (priority);            \
    (task)->ta_func = (func);                    \
    (task)->ta_context = (context);              \
  } while (0)

typedef void (*taskqueue_enqueue_fn)(void *context);

struct taskqueue;

__BEGIN_DECLS
extern struct taskqueue *taskqueue_swi;
extern struct taskqueue *taskqueue_swi_giant;
extern struct taskqueue *taskqueue_thread;
extern struct taskqueue *taskqueue_fast;

struct taskqueue *taskqueue_create(const char *name, int mflags, taskqueue_enqueue_fn enqueue, void *context,
                                   struct proc **pp);
void taskqueue_free(struct taskqueue *queue);
// The queue of that name, returned locked; none (and no lock) if there is none.
struct taskqueue *taskqueue_find(const char *name);
// The queue's mutex, for callers of taskqueue_find.
struct mtx *taskqueue_mtx(struct taskqueue *queue);
int taskqueue_enqueue(struct taskqueue *queue, struct task *task);
int taskqueue_enqueue_fast(struct taskqueue *queue, struct task *task);
void taskqueue_run(struct taskqueue *queue);
void taskqueue_run_fast(struct taskqueue *queue);
void taskqueue_drain(struct taskqueue *queue, struct task *task);
void taskqueue_thread_loop(void *arg);
void taskqueue_thread_enqueue(void *context);
__END_DECLS
