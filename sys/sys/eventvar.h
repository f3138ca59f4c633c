#pragma once
// The event queue record behind a kqueue descriptor.

#include "sys/event.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/selinfo.h"
#include "sys/taskqueue.h"

struct filedesc;
struct sigio;

#define KQ_BATCH 8        // kevent records moved per copy
#define KQ_FD_STEP 256    // kq_fdlists grows by this many heads
#define KQ_HASH_SIZE 64

struct kqueue {
  struct mtx kq_mutex;                          // "kqueue": all below and the notes' state
  int32_t kq_refs;                              // current users
  slist_entry<struct kqueue> kq_next;           // fd_kqueues of kq_table
  tailq_head<struct knote> kq_pending;          // fired notes, in firing order
  int32_t kq_npending;                          // markers excluded
  struct selinfo kq_select;                     // selectors; its knlist: queues watching this one
  struct sigio *kq_sigowner;
  struct filedesc *kq_table;
  int32_t kq_flags;                             // KQF_*
  int32_t kq_fdslots;
  slist_head<struct knote> *kq_fdlists;         // descriptor notes, by descriptor
  uint32_t kq_hashmask;
  slist_head<struct knote> *kq_hash;            // other notes, by identifier
  struct task kq_wakeup_task;
};

#define KQF_SELECT 0x01
#define KQF_SLEEP 0x02
#define KQF_FLUXWAIT 0x04
#define KQF_CLOSING 0x10
#define KQF_TASKQUEUED 0x20
#define KQF_TASKDRAIN 0x40
