// Turnstiles: where threads block on a contested sleep mutex or
// reader/writer lock. Each thread owns one while it runs and lends it to
// the lock it blocks on; the lock's owner runs with the best priority of
// everything that waits for the locks it holds, along chains of blocked
// owners.

#include "sys/turnstile.h"

#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Blocks threads on contested locks and lends their priority to the owner. turnstile_wait_queue
// queues the thread, passes its priority along the chain of owners and switches away; the
// releasing side moves waiters to ts_pending by signal or broadcast, and turnstile_unpend_queue
// then makes them runnable. A hash chain's spin lock covers the turnstiles found through it, and
// td_contested_lock covers changes to owners, blocked queues and contested lists. Chain locks are
// taken inside sched_lock here, so the wait and wakeup paths drop the chain lock before taking
// sched_lock.
MALLOC_DEFINE(M_TURNSTILE, "turnstiles", "turnstiles");

namespace {
struct thread_queue {
  struct thread *first;
  struct thread **lastp;
};
}  // namespace

struct turnstile {
  thread_queue ts_blocked[2];  // by priority, arrival order among equals
  thread_queue ts_pending;     // taken off a blocked queue, about to run
  // ts_hash_prevp is null while the turnstile is not hashed, which turnstile_broadcast_queue
  // tests.
  struct turnstile *ts_hash_next, **ts_hash_prevp;
  struct turnstile *ts_link_next, **ts_link_prevp;  // owner's contested list
  struct turnstile *ts_free;   // lent by later waiters
  // Links this turnstile into another one's ts_free list while it is lent.
  struct turnstile *ts_free_next;
  struct lock_base *ts_lockobj;
  // Null when no single owner is known; the turnstile is then on no contested list.
  struct thread *ts_owner;
};

uint32_t turnstile_nullowners;
SYSCTL_UINT(_debug, OID_AUTO, turnstile_nullowners, CTLFLAG_RD, &turnstile_nullowners, 0,
            "called with null owner on a shared queue");

namespace {
constexpr int kChains = 128;
struct turnstile_chain {
  struct turnstile *tc_first;
  struct mtx tc_lock;
} chains[kChains];
struct mtx td_contested_lock;

// 0x8a40 gives 0x8a, which is 138, and 138 & 127 is chain 10. Different locks can share a chain,
// so lookups still compare ts_lockobj.
turnstile_chain *chain_of(const void *lock) { return &chains[(reinterpret_cast<uintptr_t>(lock) >> 8) & (kChains - 1)]; }

void q_init(thread_queue *q) {
  q->first = nullptr;
  q->lastp = &q->first;
}
// A null before means append at the tail.
void q_insert_before(thread_queue *q, struct thread *before, struct thread *td) {
  if (before == nullptr) {
    td->td_lockq_next = nullptr;
    td->td_lockq_prevp = q->lastp;
    *q->lastp = td;
    q->lastp = &td->td_lockq_next;
    return;
  }
  td->td_lockq_next = before;
  td->td_lockq_prevp = before->td_lockq_prevp;
  *before->td_lockq_prevp = td;
  before->td_lockq_prevp = &td->td_lockq_next;
}
void q_remove(thread_queue *q, struct thread *td) {
  if (td->td_lockq_next != nullptr)
    td->td_lockq_next->td_lockq_prevp = td->td_lockq_prevp;
  else
    q->lastp = td->td_lockq_prevp;
  *td->td_lockq_prevp = td->td_lockq_next;
}
// There is no direct back pointer: td_lockq_prevp is the address of the previous thread's
// td_lockq_next, so the thread is found by subtracting the field's offset. The first thread's
// points into the queue head and must be caught beforehand.
struct thread *q_prev(thread_queue *q, struct thread *td) {
  if (td->td_lockq_prevp == &q->first) return nullptr;
  return reinterpret_cast<struct thread *>(reinterpret_cast<char *>(td->td_lockq_prevp) -
                                           offsetof(struct thread, td_lockq_next));
}
// Inserts before the first thread whose priority value is greater.
void q_insert_sorted(thread_queue *q, struct thread *td) {
  // Passing equals keeps arrival order: a 100 added to 80, 100, 120 goes just before the 120.
  struct thread *t = q->first;
  while (t != nullptr && t->td_priority <= td->td_priority) t = t->td_lockq_next;
  q_insert_before(q, t, td);
}

void hash_insert(turnstile_chain *tc, struct turnstile *ts) {
  ts->ts_hash_next = tc->tc_first;
  if (tc->tc_first != nullptr) tc->tc_first->ts_hash_prevp = &ts->ts_hash_next;
  ts->ts_hash_prevp = &tc->tc_first;
  tc->tc_first = ts;
}
void hash_remove(struct turnstile *ts) {
  if (ts->ts_hash_next != nullptr) ts->ts_hash_next->ts_hash_prevp = ts->ts_hash_prevp;
  *ts->ts_hash_prevp = ts->ts_hash_next;
  ts->ts_hash_next = nullptr;
  ts->ts_hash_prevp = nullptr;
}
void contested_insert(struct thread *owner, struct turnstile *ts) {
  ts->ts_link_next = owner->td_contested;
  if (owner->td_contested != nullptr) owner->td_contested->ts_link_prevp = &ts->ts_link_next;
  ts->ts_link_prevp = &owner->td_contested;
  owner->td_contested = ts;
}
void contested_remove(struct turnstile *ts) {
  if (ts->ts_link_next != nullptr) ts->ts_link_next->ts_link_prevp = ts->ts_link_prevp;
  *ts->ts_link_prevp = ts->ts_link_next;
  ts->ts_link_next = nullptr;
  ts->ts_link_prevp = nullptr;
}

// Both queues are sorted, so comparing the two heads is enough. A tie goes to the exclusive queue,
// and null means no waiters.
struct thread *first_waiter(struct turnstile *ts) {
  struct thread *a = ts->ts_blocked[TS_EXCLUSIVE_QUEUE].first;
  struct thread *b = ts->ts_blocked[TS_SHARED_QUEUE].first;
  if (a == nullptr) return b;
  if (b != nullptr && b->td_priority < a->td_priority) return b;
  return a;
}

// Re-sorts a blocked thread in its queue after a priority change.
int turnstile_adjust_thread(struct turnstile *ts, struct thread *td) {
  // The thread already has a turnstile back, so a waker has taken it off the blocked queue. The
  // zero tells the caller to stop.
  if (td->td_turnstile != nullptr) return 0;
  thread_queue *q = &ts->ts_blocked[td->td_tsqueue];
  struct thread *prev = q_prev(q, td), *next = td->td_lockq_next;
  // Moves only when out of order: between neighbours 80 and 120, a change from 100 to 90 stays
  // put, while 60 is sorted in again.
  if ((prev != nullptr && td->td_priority < prev->td_priority) ||
      (next != nullptr && td->td_priority > next->td_priority)) {
    mtx_lock_spin(&td_contested_lock);
    q_remove(q, td);
    q_insert_sorted(q, td);
    mtx_unlock_spin(&td_contested_lock);
  }
  return 1;
}

// Needs sched_lock and a td_blocked that is set. If a waiter at 60 blocks on A at 100, and A is
// blocked on B at 120, both A and B are raised to 60.
void propagate_priority(struct thread *td) {
  int pri = td->td_priority;
  struct turnstile *ts = td->td_blocked;
  for (;;) {
    struct thread *o = ts->ts_owner;
    if (o == nullptr) return;
    // A sleeping owner cannot be hurried by a better priority, so the waiters could be stuck
    // without limit.
    if (o->td_inhibitors & TDI_SLEEPING) {
      printf("Sleeping thread (tid %d, pid %d) owns a non-sleepable lock\n", o->td_tid,
             o->td_proc != nullptr ? o->td_proc->p_pid : 0);
      panic("sleeping thread");
    }
    // The owner is already at least as good, so nothing needs lending here or further along.
    if (o->td_priority <= pri) return;
    sched_lend_prio(o, static_cast<u_char>(pri));
    if (o->td_state == TDS_RUNQ || o->td_state == TDS_RUNNING) return;
    ts = o->td_blocked;
    if (ts == nullptr) return;
    turnstile_chain *tc = chain_of(ts->ts_lockobj);
    mtx_lock_spin(&tc->tc_lock);
    if (!turnstile_adjust_thread(ts, o)) {
      mtx_unlock_spin(&tc->tc_lock);
      return;
    }
    mtx_unlock_spin(&tc->tc_lock);
    td = o;
  }
}

// The best first-waiter priority over the current thread's contested
// turnstiles, handed to the scheduler as its new lent priority; sched_lock
// held.
void unlend_current() {
  struct thread *td = lock_curthread();
  mtx_lock_spin(&td_contested_lock);
  // The worst value, kept when there are no waiters, so nothing is lent.
  int pri = 255;
  for (struct turnstile *t = td->td_contested; t != nullptr; t = t->ts_link_next) {
    struct thread *w = first_waiter(t);
    if (w != nullptr && w->td_priority < pri) pri = w->td_priority;
  }
  mtx_unlock_spin(&td_contested_lock);
  sched_unlend_prio(td, static_cast<u_char>(pri));
}
}  // namespace

extern "C" void init_turnstiles(void) {
  for (auto &tc : chains) {
    tc.tc_first = nullptr;
    mtx_init(&tc.tc_lock, "turnstile chain", nullptr, MTX_SPIN);
  }
  mtx_init(&td_contested_lock, "td_contested", nullptr, MTX_SPIN);
  // init_turnstile0 gives thread0 its turnstile later, so thread0 must not block on a contested
  // lock before that.
  thread0.td_turnstile = nullptr;
}

namespace {
void init_turnstile0(void *) { thread0.td_turnstile = turnstile_alloc(); }
}  // namespace
SYSINIT(turnstile0, SI_SUB_LOCK, SI_ORDER_ANY, init_turnstile0, nullptr);

extern "C" struct turnstile *turnstile_alloc(void) {
  auto *ts = static_cast<struct turnstile *>(malloc(sizeof(struct turnstile), M_TURNSTILE, M_WAITOK | M_ZERO));
  // Zeroed memory is not a valid empty queue: lastp has to point at first.
  q_init(&ts->ts_blocked[0]);
  q_init(&ts->ts_blocked[1]);
  q_init(&ts->ts_pending);
  return ts;
}

extern "C" void turnstile_free(struct turnstile *ts) { free(ts, M_TURNSTILE); }

extern "C" void turnstile_lock(struct lock_base *lock) {
  mtx_lock_spin(&chain_of(lock)->tc_lock);
}

extern "C" void turnstile_release(struct lock_base *lock) { mtx_unlock_spin(&chain_of(lock)->tc_lock); }

extern "C" struct turnstile *turnstile_lookup(struct lock_base *lock) {
  for (struct turnstile *ts = chain_of(lock)->tc_first; ts != nullptr; ts = ts->ts_hash_next)
    if (ts->ts_lockobj == lock) return ts;
  return nullptr;
}

// Entered with the lock's chain lock held, which is released here. The first waiter's turnstile
// becomes the lock's, and later ones go on its free list, so that list is one shorter than the
// number of waiters.
extern "C" void turnstile_wait_queue(struct lock_base *lock, struct thread *owner, int queue) {
  struct thread *td = lock_curthread();
  if (owner == nullptr && queue == TS_SHARED_QUEUE) turnstile_nullowners++;
  turnstile_chain *tc = chain_of(lock);
  struct turnstile *ts = turnstile_lookup(lock);
  if (ts == nullptr) {
    ts = td->td_turnstile;
    hash_insert(tc, ts);
    ts->ts_lockobj = lock;
    mtx_lock_spin(&td_contested_lock);
    q_insert_before(&ts->ts_blocked[queue], nullptr, td);
    if (owner != nullptr) {
      ts->ts_owner = owner;
      contested_insert(owner, ts);
    }
    mtx_unlock_spin(&td_contested_lock);
  } else {
    mtx_lock_spin(&td_contested_lock);
    q_insert_sorted(&ts->ts_blocked[queue], td);
    mtx_unlock_spin(&td_contested_lock);
    struct turnstile *mine = td->td_turnstile;
    mine->ts_free_next = ts->ts_free;
    ts->ts_free = mine;
  }
  td->td_tsqueue = static_cast<uint8_t>(queue);
  // Cleared before the chain lock goes; afterwards a waker may already have stored a turnstile
  // here.
  td->td_turnstile = nullptr;
  mtx_unlock_spin(&tc->tc_lock);

  mtx_lock_spin(&sched_lock);
  // A waker ran between the two locks and found the thread not yet blocked. Going on would sleep
  // with nobody left to wake it.
  if (td->td_flags & TDF_TSNOBLOCK) {
    td->td_flags &= ~TDF_TSNOBLOCK;
    mtx_unlock_spin(&sched_lock);
    return;
  }
  td->td_blocked = ts;
  td->td_lockname = lock->lo_name;
  td->td_state = TDS_INHIBITED;
  td->td_inhibitors |= TDI_LOCK;
  propagate_priority(td);
  mi_switch(SW_VOL, nullptr);
  mtx_unlock_spin(&sched_lock);
}

// For a new owner taking over a lock that still has waiters. The turnstile must exist and have no
// owner, and the chain lock is held on entry and released here.
extern "C" void turnstile_claim(struct lock_base *lock) {
  struct turnstile *ts = turnstile_lookup(lock);
  struct thread *td = lock_curthread();
  mtx_lock_spin(&td_contested_lock);
  ts->ts_owner = td;
  contested_insert(td, ts);
  mtx_unlock_spin(&td_contested_lock);
  struct thread *w = first_waiter(ts);
  turnstile_release(lock);
  mtx_lock_spin(&sched_lock);
  if (w != nullptr && w->td_priority < td->td_priority) sched_lend_prio(td, static_cast<u_char>(w->td_priority));
  mtx_unlock_spin(&sched_lock);
}

// The chosen queue must not be empty. Returns non-zero when this was the last waiter on either
// queue; that thread takes ts itself, otherwise one from the free list, which cannot be empty
// while others wait. The thread does not run until turnstile_unpend_queue.
extern "C" int turnstile_signal_queue(struct turnstile *ts, int queue) {
  mtx_lock_spin(&td_contested_lock);
  struct thread *td = ts->ts_blocked[queue].first;
  q_remove(&ts->ts_blocked[queue], td);
  mtx_unlock_spin(&td_contested_lock);
  q_insert_before(&ts->ts_pending, nullptr, td);
  int empty = ts->ts_blocked[0].first == nullptr && ts->ts_blocked[1].first == nullptr;
  if (empty) {
    hash_remove(ts);
    td->td_turnstile = ts;
  } else {
    struct turnstile *f = ts->ts_free;
    ts->ts_free = f->ts_free_next;
    td->td_turnstile = f;
  }
  return empty;
}

extern "C" void turnstile_broadcast_queue(struct turnstile *ts, int queue) {
  thread_queue local;
  q_init(&local);
  mtx_lock_spin(&td_contested_lock);
  while (struct thread *td = ts->ts_blocked[queue].first) {
    q_remove(&ts->ts_blocked[queue], td);
    q_insert_before(&local, nullptr, td);
  }
  mtx_unlock_spin(&td_contested_lock);
  for (struct thread *td = local.first; td != nullptr; td = td->td_lockq_next) {
    if (ts->ts_free != nullptr) {
      struct turnstile *f = ts->ts_free;
      ts->ts_free = f->ts_free_next;
      td->td_turnstile = f;
    } else {
      // Only the last waiter of both queues finds the free list empty. The hash test allows for a
      // turnstile that has already been unhashed.
      if (ts->ts_hash_prevp != nullptr) hash_remove(ts);
      td->td_turnstile = ts;
    }
  }
  while (struct thread *td = local.first) {
    q_remove(&local, td);
    q_insert_before(&ts->ts_pending, nullptr, td);
  }
}

extern "C" void turnstile_unpend_queue(struct turnstile *ts, int) {
  thread_queue local;
  q_init(&local);
  // The waiters move to a local list because ts may belong to one of them and can be in use again
  // once the chain lock is released.
  while (struct thread *td = ts->ts_pending.first) {
    q_remove(&ts->ts_pending, td);
    q_insert_before(&local, nullptr, td);
  }
  if (ts->ts_owner != nullptr) {
    mtx_lock_spin(&td_contested_lock);
    ts->ts_owner = nullptr;
    // Must come before unlend_current, which would otherwise still count this turnstile's waiters.
    contested_remove(ts);
    mtx_unlock_spin(&td_contested_lock);
  }
  // Keeps this thread from being preempted between dropping the chain lock and making the waiters
  // runnable.
  critical_enter();
  turnstile_release(ts->ts_lockobj);
  mtx_lock_spin(&sched_lock);
  unlend_current();
  while (struct thread *td = local.first) {
    q_remove(&local, td);
    if (td->td_inhibitors & TDI_LOCK) {
      td->td_blocked = nullptr;
      td->td_lockname = nullptr;
      td->td_inhibitors &= ~TDI_LOCK;
      if (td->td_inhibitors == 0) td->td_state = TDS_CAN_RUN;
      setrunqueue(td, SRQ_BORING);
    } else {
      // The thread has queued itself but not switched away yet; the flag makes
      // turnstile_wait_queue return instead of blocking.
      td->td_flags |= TDF_TSNOBLOCK;
    }
  }
  critical_exit();
  mtx_unlock_spin(&sched_lock);
}

// Waiters stay queued, but stop lending to the owner. The owner itself must call this, as
// unlend_current works on the current thread.
extern "C" void turnstile_disown(struct turnstile *ts) {
  mtx_lock_spin(&td_contested_lock);
  if (ts->ts_owner != nullptr) {
    ts->ts_owner = nullptr;
    contested_remove(ts);
  }
  mtx_unlock_spin(&td_contested_lock);
  mtx_lock_spin(&sched_lock);
  unlend_current();
  mtx_unlock_spin(&sched_lock);
}

extern "C" struct thread *turnstile_head_queue(struct turnstile *ts, int queue) { return ts->ts_blocked[queue].first; }

extern "C" int turnstile_empty_queue(struct turnstile *ts, int queue) { return ts->ts_blocked[queue].first == nullptr; }

extern "C" void turnstile_adjust(struct thread *td, u_char oldpri) {
  struct turnstile *ts = td->td_blocked;
  if (ts == nullptr) return;
  turnstile_chain *tc = chain_of(ts->ts_lockobj);
  mtx_lock_spin(&tc->tc_lock);
  if (!turnstile_adjust_thread(ts, td)) {
    mtx_unlock_spin(&tc->tc_lock);
    return;
  }
  // Only a thread that now heads its queue with a better priority than before has something new to
  // lend. The chain lock is dropped first because propagate_priority takes chain locks itself,
  // perhaps this one.
  if (ts->ts_blocked[td->td_tsqueue].first == td && td->td_priority < oldpri) {
    mtx_unlock_spin(&tc->tc_lock);
    propagate_priority(td);
    return;
  }
  mtx_unlock_spin(&tc->tc_lock);
}
