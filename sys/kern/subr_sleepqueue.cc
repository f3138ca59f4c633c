// Sleep queues: threads waiting on a wait channel, lent by their sleepers
// as turnstiles are lent by lock waiters, so sleeping allocates nothing.

#include "sys/sleepqueue.h"

#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/signal.h"
#include "sys/systm.h"
#include "sys/turnstile.h"

#include "ddb/ddb.h"
#include "vm/uma.h"

namespace {
// Puts threads to sleep on an address, the wait channel, and wakes them by signal, broadcast,
// timeout or abort. With the chain lock held, sleepq_add_queue hashes or lends the thread's own
// queue, and a wait call then drops that lock and switches away. Wakeups go through
// sleepq_resume_thread, which hands a queue back, so a null td_sleepqueue marks a thread that is
// still queued. The chain lock guards the hash chain and its queues, sched_lock the thread's state
// and flags; where both are held, the chain lock is taken first.
struct thread_queue {
  struct thread *first;
  // Address of the last thread's next link, or of first when the queue is empty, so appending
  // needs no walk.
  struct thread **lastp;
};
}  // namespace

struct sleepqueue {
  thread_queue sq_blocked[2];  // arrival order
  // sq_hash_prevp is the address of the pointer that leads here, sc_first or the previous queue's
  // sq_hash_next, so unlinking needs no search.
  struct sleepqueue *sq_hash_next, **sq_hash_prevp;
  struct sleepqueue *sq_free;  // lent by later sleepers
  struct sleepqueue *sq_free_next;
  void *sq_wchan;
} __aligned(16);

namespace {
constexpr int kChains = 128;
struct sleepqueue_chain {
  struct sleepqueue *sc_first;
  struct mtx sc_lock;
} chains[kChains];
uma_zone_t sleepq_zone;

// Drops the low 8 bits and keeps the next 7: 0x12345 gives 0x123, which is 291, and 291 & 127 is
// chain 35. Channels in one 256-byte block share a chain and its lock.
sleepqueue_chain *chain_of(const void *wchan) {
  return &chains[(reinterpret_cast<uintptr_t>(wchan) >> 8) & (kChains - 1)];
}

void q_append(thread_queue *q, struct thread *td) {
  td->td_slpq_next = nullptr;
  td->td_slpq_prevp = q->lastp;
  *q->lastp = td;
  q->lastp = &td->td_slpq_next;
}
void q_remove(thread_queue *q, struct thread *td) {
  if (td->td_slpq_next != nullptr)
    td->td_slpq_next->td_slpq_prevp = td->td_slpq_prevp;
  else
    q->lastp = td->td_slpq_prevp;
  *td->td_slpq_prevp = td->td_slpq_next;
}

// UMA runs an init routine when an item enters the zone, not on each allocation, so a queue must
// be empty again when sleepq_free gets it.
int sleepq_init(void *mem, int, int) {
  auto *sq = static_cast<struct sleepqueue *>(mem);
  bzero(sq, sizeof(*sq));
  for (auto &q : sq->sq_blocked) {
    q.first = nullptr;
    q.lastp = &q.first;
  }
  return 0;
}

void hash_remove(struct sleepqueue *sq) {
  if (sq->sq_hash_next != nullptr) sq->sq_hash_next->sq_hash_prevp = sq->sq_hash_prevp;
  *sq->sq_hash_prevp = sq->sq_hash_next;
  sq->sq_hash_next = nullptr;
  sq->sq_hash_prevp = nullptr;
}

// Needs the chain lock and sched_lock. The free list is one shorter than the number of sleepers on
// both blocked queues: with three sleepers it holds two, the first two woken get those, and the
// third gets sq itself, which then leaves the hash. A pri of -1 keeps the priority.
void sleepq_resume_thread(struct sleepqueue *sq, struct thread *td, int pri) {
  q_remove(&sq->sq_blocked[td->td_sqqueue], td);
  struct sleepqueue *give;
  if (sq->sq_free == nullptr) {
    give = sq;
    hash_remove(sq);
  } else {
    give = sq->sq_free;
    sq->sq_free = give->sq_free_next;
  }
  give->sq_wchan = nullptr;
  td->td_sleepqueue = give;
  td->td_wmesg = nullptr;
  td->td_wchan = nullptr;
  td->td_flags &= ~TDF_SINTR;
  // A thread caught between queuing and switching away does not have TDI_SLEEPING yet and skips
  // this.
  if (td->td_inhibitors & TDI_SLEEPING) {
    td->td_inhibitors &= ~TDI_SLEEPING;
    if (td->td_inhibitors == 0) td->td_state = TDS_CAN_RUN;
  }
  // Lower values are better, so pri can only improve a thread: 120 with pri 80 becomes 80, while
  // 60 stays 60.
  if (pri != -1 && td->td_priority > pri) sched_prio(td, static_cast<u_char>(pri));
  setrunnable(td);
}

void sleepq_switch(void *wchan) {
  struct thread *td = lock_curthread();
  sleepqueue_chain *sc = chain_of(wchan);
  // A waker got in before the switch and gave a queue back; sleeping now would miss that wakeup.
  if (td->td_sleepqueue != nullptr) {
    mtx_unlock_spin(&sc->sc_lock);
    return;
  }
  mtx_unlock_spin(&sc->sc_lock);
  sched_sleep(td);
  td->td_state = TDS_INHIBITED;
  td->td_inhibitors |= TDI_SLEEPING;
  mi_switch(SW_VOL, nullptr);
}

// Entered with the chain lock and returns with both it and sched_lock. The chain lock is dropped
// in between because the process and signal mutexes are sleep mutexes, which may not be taken
// under a spin lock. Zero means the caller may switch away.
int sleepq_catch_signals(void *wchan) {
  struct thread *td = lock_curthread();
  struct proc *p = td->td_proc;
  sleepqueue_chain *sc = chain_of(wchan);
  mtx_unlock_spin(&sc->sc_lock);
  if (p == nullptr) {  // no process, no signals
    mtx_lock_spin(&sc->sc_lock);
    mtx_lock_spin(&sched_lock);
    if ((td->td_flags & TDF_INTERRUPT) == 0) return 0;
    mtx_unlock_spin(&sched_lock);
    struct sleepqueue *sq = sleepq_lookup(wchan);
    mtx_lock_spin(&sched_lock);
    if (td->td_wchan != nullptr && sq != nullptr) sleepq_resume_thread(sq, td, -1);
    return td->td_intrval;
  }
  int r;
  PROC_LOCK(p);
  struct sigacts *ps = p->p_sigacts;
  if (ps != nullptr) mtx_lock(&ps->ps_mtx);
  int s = cursig(td);
  if (s == 0) {
    if (ps != nullptr) mtx_unlock(&ps->ps_mtx);
    r = thread_suspend_check(1);
  } else {
    r = (ps != nullptr && SIGISMEMBER(ps->ps_sigintr, s)) ? EINTR : ERESTART;
    if (ps != nullptr) mtx_unlock(&ps->ps_mtx);
  }
  if (r == 0) {
    mtx_lock_spin(&sc->sc_lock);
    mtx_lock_spin(&sched_lock);
    PROC_UNLOCK(p);
    if ((td->td_flags & TDF_INTERRUPT) == 0) return 0;
    r = td->td_intrval;
    mtx_unlock_spin(&sched_lock);
  } else {
    PROC_UNLOCK(p);
    mtx_lock_spin(&sc->sc_lock);
  }
  struct sleepqueue *sq = sleepq_lookup(wchan);
  mtx_lock_spin(&sched_lock);
  // A wakeup may have come while the chain lock was free. Then td_wchan is null and the thread has
  // its queue back, so it must not be resumed a second time.
  if (td->td_wchan != nullptr && sq != nullptr) sleepq_resume_thread(sq, td, -1);
  return r;
}

int sleepq_check_signals() {
  struct thread *td = lock_curthread();
  td->td_flags &= ~TDF_SINTR;
  if (td->td_flags & TDF_SLEEPABORT) {
    td->td_flags &= ~TDF_SLEEPABORT;
    return td->td_intrval;
  }
  if (td->td_flags & TDF_INTERRUPT) return td->td_intrval;
  return 0;
}

int sleepq_check_timeout() {
  struct thread *td = lock_curthread();
  if (td->td_flags & TDF_TIMEOUT) {
    td->td_flags &= ~TDF_TIMEOUT;
    return EWOULDBLOCK;
  }
  // sleepq_timeout has already run and found the thread awake, so there is no callout left to
  // stop.
  if (td->td_flags & TDF_TIMOFAIL) {
    td->td_flags &= ~TDF_TIMOFAIL;
  } else if (callout_stop(&td->td_slpcallout) == 0) {
    // The callout could not be stopped, so its handler is taken to be under way. The thread waits
    // with TDF_TIMEOUT set until sleepq_timeout makes it runnable; otherwise the late handler
    // could hit a later sleep.
    td->td_flags |= TDF_TIMEOUT;
    td->td_state = TDS_INHIBITED;
    td->td_inhibitors |= TDI_SLEEPING;
    mi_switch(SW_INVOL, nullptr);
  }
  return 0;
}

void show_queue_thread(struct thread *td) {
  db_printf("\t%p (tid %d, pid %d, \"%s\")\n", static_cast<void *>(td), td->td_tid,
            td->td_proc != nullptr ? td->td_proc->p_pid : 0, td->td_proc != nullptr ? td->td_proc->p_comm : "");
}
}  // namespace

extern "C" void init_sleepqueues(void) {
  for (auto &sc : chains) {
    sc.sc_first = nullptr;
    mtx_init(&sc.sc_lock, "sleepq chain", nullptr, MTX_SPIN);
  }
  sleepq_zone = uma_zcreate("SLEEPQUEUE", sizeof(struct sleepqueue), nullptr, nullptr, sleepq_init, nullptr, 15, 0);
  thread0.td_sleepqueue = sleepq_alloc();
}

extern "C" struct sleepqueue *sleepq_alloc(void) {
  return static_cast<struct sleepqueue *>(uma_zalloc(sleepq_zone, M_WAITOK));
}

extern "C" void sleepq_free(struct sleepqueue *sq) { uma_zfree(sleepq_zone, sq); }

extern "C" void sleepq_lock(void *wchan) { mtx_lock_spin(&chain_of(wchan)->sc_lock); }

extern "C" void sleepq_release(void *wchan) { mtx_unlock_spin(&chain_of(wchan)->sc_lock); }

extern "C" struct sleepqueue *sleepq_lookup(void *wchan) {
  for (struct sleepqueue *sq = chain_of(wchan)->sc_first; sq != nullptr; sq = sq->sq_hash_next)
    if (sq->sq_wchan == wchan) return sq;
  return nullptr;
}

// The caller holds the chain lock and keeps it into the wait call, so no waker can look at the
// queue half built. The thread must own a queue on entry.
extern "C" void sleepq_add_queue(void *wchan, struct mtx *, const char *wmesg, int flags, int queue) {
  struct thread *td = lock_curthread();
  sleepqueue_chain *sc = chain_of(wchan);
  struct sleepqueue *sq = sleepq_lookup(wchan);
  struct sleepqueue *mine = td->td_sleepqueue;
  if (sq == nullptr) {
    sq = mine;
    sq->sq_hash_next = sc->sc_first;
    if (sc->sc_first != nullptr) sc->sc_first->sq_hash_prevp = &sq->sq_hash_next;
    sq->sq_hash_prevp = &sc->sc_first;
    sc->sc_first = sq;
    sq->sq_wchan = wchan;
  } else {
    mine->sq_free_next = sq->sq_free;
    sq->sq_free = mine;
  }
  q_append(&sq->sq_blocked[queue], td);
  td->td_sleepqueue = nullptr;
  mtx_lock_spin(&sched_lock);
  td->td_sqqueue = queue;
  td->td_wchan = wchan;
  td->td_wmesg = wmesg;
  if (flags & SLEEPQ_INTERRUPTIBLE) {
    td->td_flags |= TDF_SINTR;
    // An abort left over from an earlier sleep must not end this one.
    td->td_flags &= ~TDF_SLEEPABORT;
  }
  mtx_unlock_spin(&sched_lock);
}

extern "C" void sleepq_set_timeout(void *, int timo) {
  struct thread *td = lock_curthread();
  callout_reset(&td->td_slpcallout, timo, sleepq_timeout, td);
}

extern "C" void sleepq_wait(void *wchan) {
  mtx_lock_spin(&sched_lock);
  sleepq_switch(wchan);
  mtx_unlock_spin(&sched_lock);
}

extern "C" int sleepq_wait_sig(void *wchan) {
  int c = sleepq_catch_signals(wchan);
  if (c == 0)
    sleepq_switch(wchan);
  else
    sleepq_release(wchan);
  // Runs even when no sleep took place, so that TDF_SINTR and a pending abort are cleared.
  int s = sleepq_check_signals();
  mtx_unlock_spin(&sched_lock);
  return c != 0 ? c : s;
}

extern "C" int sleepq_timedwait(void *wchan) {
  mtx_lock_spin(&sched_lock);
  sleepq_switch(wchan);
  int t = sleepq_check_timeout();
  mtx_unlock_spin(&sched_lock);
  return t;
}

extern "C" int sleepq_timedwait_sig(void *wchan) {
  int c = sleepq_catch_signals(wchan);
  if (c == 0)
    sleepq_switch(wchan);
  else
    sleepq_release(wchan);
  // The callout is armed even when a signal kept the thread from sleeping, so it must be settled
  // either way. A signal result outranks a timeout.
  int t = sleepq_check_timeout();
  int s = sleepq_check_signals();
  mtx_unlock_spin(&sched_lock);
  if (c != 0) return c;
  if (s != 0) return s;
  return t;
}

// Entered with the chain lock, which is released on both paths. Among equals the earliest arrival
// wins: with 120, 100, 100 in the queue, the second thread is woken.
extern "C" void sleepq_signal_queue(void *wchan, int, int pri, int queue) {
  struct sleepqueue *sq = sleepq_lookup(wchan);
  if (sq == nullptr) {
    sleepq_release(wchan);
    return;
  }
  struct thread *best = nullptr;
  for (struct thread *td = sq->sq_blocked[queue].first; td != nullptr; td = td->td_slpq_next)
    if (best == nullptr || td->td_priority < best->td_priority) best = td;
  if (best != nullptr) {
    mtx_lock_spin(&sched_lock);
    sleepq_resume_thread(sq, best, pri);
    mtx_unlock_spin(&sched_lock);
  }
  sleepq_release(wchan);
}

extern "C" void sleepq_broadcast_queue(void *wchan, int, int pri, int queue) {
  struct sleepqueue *sq = sleepq_lookup(wchan);
  if (sq == nullptr) {
    sleepq_release(wchan);
    return;
  }
  mtx_lock_spin(&sched_lock);
  // The last sleeper takes the queue itself out of its chain: stop there.
  for (;;) {
    struct thread *td = sq->sq_blocked[queue].first;
    if (td == nullptr) break;
    // Must be read before the resume: with sq_free empty, the thread is given sq itself, and sq is
    // no longer this loop's to read.
    bool last = sq->sq_free == nullptr;
    sleepq_resume_thread(sq, td, pri);
    if (last) break;
  }
  mtx_unlock_spin(&sched_lock);
  sleepq_release(wchan);
}

extern "C" void sleepq_timeout(void *arg) {
  auto *td = static_cast<struct thread *>(arg);
  mtx_lock_spin(&sched_lock);
  void *wchan = td->td_wchan;
  bool chain = false;
  if (wchan != nullptr) {
    // The chain lock has to come before sched_lock, so sched_lock is dropped and the thread's
    // state tested again afterwards.
    mtx_unlock_spin(&sched_lock);
    sleepq_lock(wchan);
    chain = true;
    struct sleepqueue *sq = sleepq_lookup(wchan);
    mtx_lock_spin(&sched_lock);
    if (td->td_wchan != nullptr && sq != nullptr) {
      td->td_flags |= TDF_TIMEOUT;
      sleepq_resume_thread(sq, td, -1);
      mtx_unlock_spin(&sched_lock);
      sleepq_release(wchan);
      return;
    }
  }
  if (chain) sleepq_release(wchan);
  // The thread is waiting in sleepq_check_timeout for this handler to finish, so let it run.
  if (td->td_flags & TDF_TIMEOUT) {
    td->td_flags &= ~TDF_TIMEOUT;
    td->td_inhibitors &= ~TDI_SLEEPING;
    if (td->td_inhibitors == 0) td->td_state = TDS_CAN_RUN;
    setrunnable(td);
  } else {
    // The thread was woken some other way and has not checked its timeout yet; this tells it not
    // to wait for the handler.
    td->td_flags |= TDF_TIMOFAIL;
  }
  mtx_unlock_spin(&sched_lock);
}

extern "C" void sleepq_remove(struct thread *td, void *wchan) {
  sleepq_lock(wchan);
  struct sleepqueue *sq = sleepq_lookup(wchan);
  mtx_lock_spin(&sched_lock);
  if (td->td_wchan == nullptr || td->td_wchan != wchan || sq == nullptr) {
    mtx_unlock_spin(&sched_lock);
    sleepq_release(wchan);
    return;
  }
  sleepq_resume_thread(sq, td, -1);
  sleepq_release(wchan);
  mtx_unlock_spin(&sched_lock);
}

// Called and returns with sched_lock held, but drops it in the middle because sleepq_remove takes
// the chain lock first. The value and flag are set before that, so sleepq_check_signals finds them
// once the thread runs.
extern "C" void sleepq_abort(struct thread *td, int intrval) {
  if (td->td_flags & TDF_TIMEOUT) return;
  void *wchan = td->td_wchan;
  if (wchan == nullptr) return;
  td->td_intrval = intrval;
  td->td_flags |= TDF_SLEEPABORT;
  mtx_unlock_spin(&sched_lock);
  sleepq_remove(td, wchan);
  mtx_lock_spin(&sched_lock);
}

extern "C" void db_show_sleepq(intptr_t addr, bool have_addr, intptr_t, const char *) {
  if (!have_addr) return;
  void *wchan = reinterpret_cast<void *>(addr);
  struct sleepqueue *sq = nullptr;
  for (struct sleepqueue *s = chain_of(wchan)->sc_first; s != nullptr && sq == nullptr; s = s->sq_hash_next)
    if (s->sq_wchan == wchan) sq = s;
  // The address matched no wait channel, so try it as the address of a sleep queue itself, in all
  // chains.
  for (int i = 0; i < kChains && sq == nullptr; i++)
    for (struct sleepqueue *s = chains[i].sc_first; s != nullptr; s = s->sq_hash_next)
      if (s == wchan) {
        sq = s;
        break;
      }
  if (sq == nullptr) {
    db_printf("Unable to locate a sleep queue via %p\n", wchan);
    return;
  }
  db_printf("Wait channel: %p\n", sq->sq_wchan);
  db_printf("Blocked threads:\n");
  for (int i = 0; i < 2; i++) {
    db_printf("\nQueue[%d]:\n", i);
    if (sq->sq_blocked[i].first == nullptr) db_printf("\tempty\n");
    for (struct thread *td = sq->sq_blocked[i].first; td != nullptr; td = td->td_slpq_next) show_queue_thread(td);
  }
}

DB_SHOW_COMMAND_RECORD(sleepq, db_show_sleepq);
