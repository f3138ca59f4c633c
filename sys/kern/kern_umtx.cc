// User-space mutexes. Thread libraries keep lock and condition words in
// their own memory and enter the kernel only to wait or to wake: a waiter
// queues itself on one of 128 chains hashed from the word's identity, then
// sleeps on its own thread while the word still says it must. The chains'
// busy flag keeps a queue stable across the user-memory accesses that lock
// and unlock make with the chain mutex released.

#include "sys/umtx.h"

#include "sys/param.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/time.h"

#include "machine/md_var.h"
#include "vm/vm.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"

MALLOC_DEFINE(M_UMTX, "umtx", "UMTX queue memory");

namespace {

constexpr uint32_t kGoldenRatioPrime = 0x9E370001u;
constexpr int kChainShift = 25;
constexpr int kBusy = 0x1, kWanted = 0x2;
constexpr int32_t kFault = -1;

using umtx_queue = list<umtx_q, &umtx_q::uq_link>;

struct umtxq_chain {
  struct mtx uc_lock;
  umtx_queue uc_queue;  // newest first
  int uc_flags;
};
umtxq_chain umtxq_chains[UMTX_CHAINS];

void *uptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

umtxq_chain *chain_of(const umtx_key *key) { return &umtxq_chains[umtx_key_chain(key)]; }

// ---- the busy protocol (chain mutex held) ----

void chain_busy(umtxq_chain *uc, struct thread *td) {
  while (uc->uc_flags & kBusy) {
    uc->uc_flags |= kWanted;
    (void)msleep(uc, &uc->uc_lock, td->td_priority, "umtxq_busy", 0);
  }
  uc->uc_flags |= kBusy;
}

void chain_unbusy(umtxq_chain *uc) {
  uc->uc_flags &= ~kBusy;
  if (uc->uc_flags & kWanted) {
    uc->uc_flags &= ~kWanted;
    wakeup(uc);
  }
}

// ---- queue entries (chain mutex held) ----

bool queued(const struct thread *td) { return (td->td_flags & TDF_UMTXQ) != 0; }

void set_queued(struct thread *td, bool on) {
  mtx_lock_spin(&sched_lock);
  if (on)
    td->td_flags |= TDF_UMTXQ;
  else
    td->td_flags &= ~TDF_UMTXQ;
  mtx_unlock_spin(&sched_lock);
}

void umtxq_remove(umtx_q *uq) {
  if (!queued(uq->uq_thread)) return;
  umtx_queue::remove(uq);
  set_queued(uq->uq_thread, false);
}

// Matching entries, counting stops at 2.
int umtxq_count(const umtx_key *key) {
  int n = 0;
  for (umtx_q *uq = chain_of(key)->uc_queue.first(); uq != nullptr && n < 2; uq = umtx_queue::next(uq))
    if (umtx_key_match(&uq->uq_key, key)) n++;
  return n;
}

// ---- the caller's own entry ----

// Gets the key of the word and puts the caller on its chain.
int queue_caller(struct thread *td, uint32_t addr) {
  umtx_q *uq = td->td_umtxq;
  if (int error = umtx_key_get(td, addr, &uq->uq_key)) return error;
  uq->uq_addr = addr;
  uq->uq_thread = td;
  umtxq_chain *uc = chain_of(&uq->uq_key);
  mtx_lock(&uc->uc_lock);
  chain_busy(uc, td);
  umtxq_insert(uq);
  chain_unbusy(uc);
  mtx_unlock(&uc->uc_lock);
  return 0;
}

// Takes the caller off its chain (if still there) and releases the key.
void unqueue_caller(struct thread *td) {
  umtx_q *uq = td->td_umtxq;
  umtxq_chain *uc = chain_of(&uq->uq_key);
  mtx_lock(&uc->uc_lock);
  chain_busy(uc, td);
  umtxq_remove(uq);
  chain_unbusy(uc);
  mtx_unlock(&uc->uc_lock);
  umtx_key_release(&uq->uq_key);
}

// Sleeps on the caller while its entry is queued (chain mutex held and
// kept); the sleep's result, or 0 when a wake-up came first.
int sleep_queued(struct thread *td, const char *wmesg, int ticks) {
  umtxq_chain *uc = chain_of(&td->td_umtxq->uq_key);
  if (!queued(td)) return 0;
  return msleep(td, &uc->uc_lock, td->td_priority | PCATCH, wmesg, ticks);
}

// ---- timeouts ----

int copyin_timeout(uint32_t at, struct timespec *ts) {
  struct utimespec uts;
  if (int error = copyin(uptr(at), &uts, sizeof uts)) return error;
  if (static_cast<uint32_t>(uts.tv_nsec) > 999999999u) return EINVAL;
  ts->tv_sec = uts.tv_sec;
  ts->tv_nsec = uts.tv_nsec;
  return 0;
}

int ticks_of(const struct timespec *ts) {
  struct timeval tv = {ts->tv_sec, static_cast<suseconds_t>(ts->tv_nsec / 1000)};
  return tvtohz(&tv);
}

// The uptime at which a timeout ends.
struct timespec deadline_of(const struct timespec *timeout) {
  struct timespec d;
  getnanouptime(&d);
  timespecadd(&d, timeout);
  return d;
}

// Ticks left until the deadline, or 0 once it is reached.
int ticks_left(const struct timespec *deadline) {
  struct timespec now;
  getnanouptime(&now);
  if (timespeccmp(&now, deadline, >=)) return 0;
  struct timespec rest = *deadline;
  timespecsub(&rest, &now);
  return ticks_of(&rest);
}

// ---- the operations ----

int _do_lock(struct thread *td, uint32_t word, uint32_t id, int ticks) {
  int error = 0;
  for (;;) {
    int32_t old = casuptr(uptr(word), 0, static_cast<int32_t>(id));
    if (old == 0) return 0;
    if (old == kFault) return EFAULT;
    if (static_cast<uint32_t>(old) == UMTX_CONTESTED) {
      old = casuptr(uptr(word), static_cast<int32_t>(UMTX_CONTESTED), static_cast<int32_t>(id | UMTX_CONTESTED));
      if (static_cast<uint32_t>(old) == UMTX_CONTESTED) return 0;
      if (old == kFault) return EFAULT;
      continue;
    }
    if (error != 0) return error;
    if ((error = queue_caller(td, word)) != 0) return error;

    // Mark it contested so that its owner's unlock comes to the kernel.
    int32_t seen = casuptr(uptr(word), old, static_cast<int32_t>(static_cast<uint32_t>(old) | UMTX_CONTESTED));
    if (seen == kFault) {
      unqueue_caller(td);
      return EFAULT;
    }
    umtxq_chain *uc = chain_of(&td->td_umtxq->uq_key);
    mtx_lock(&uc->uc_lock);
    if (seen == old) {
      error = sleep_queued(td, "umtx", ticks);
      if (error == EWOULDBLOCK) error = ETIMEDOUT;
    }
    mtx_unlock(&uc->uc_lock);
    unqueue_caller(td);
  }
}

int do_lock(struct thread *td, uint32_t word, uint32_t id, const struct timespec *timeout) {
  int error;
  if (timeout == nullptr) {
    error = _do_lock(td, word, id, 0);
  } else {
    struct timespec deadline = deadline_of(timeout);
    int ticks = ticks_of(timeout);
    while ((error = _do_lock(td, word, id, ticks)) == ETIMEDOUT) {
      if ((ticks = ticks_left(&deadline)) == 0) break;
    }
  }
  // The library must be able to leave its critical region: no restart.
  return error == ERESTART ? EINTR : error;
}

int do_unlock(struct thread *td, uint32_t word, uint32_t id) {
  int32_t owner = fuword(uptr(word));
  if (owner == kFault) return EFAULT;
  if ((static_cast<uint32_t>(owner) & ~UMTX_CONTESTED) != id) return EPERM;
  if ((static_cast<uint32_t>(owner) & UMTX_CONTESTED) == 0) return EINVAL;

  struct umtx_key key;
  if (int error = umtx_key_get(td, word, &key)) return error;
  umtxq_chain *uc = chain_of(&key);
  mtx_lock(&uc->uc_lock);
  chain_busy(uc, td);
  int waiters = umtxq_count(&key);
  mtx_unlock(&uc->uc_lock);

  int32_t now = static_cast<int32_t>(waiters <= 1 ? 0u : UMTX_CONTESTED);
  int32_t old = casuptr(uptr(word), owner, now);

  mtx_lock(&uc->uc_lock);
  (void)umtxq_signal(&key, 0);
  chain_unbusy(uc);
  mtx_unlock(&uc->uc_lock);
  umtx_key_release(&key);
  if (old == kFault) return EFAULT;
  if (old != owner) return EINVAL;
  return 0;
}

int do_wait(struct thread *td, uint32_t word, uint32_t value, const struct timespec *timeout) {
  if (int error = queue_caller(td, word)) return error;
  umtxq_chain *uc = chain_of(&td->td_umtxq->uq_key);
  int error = 0;
  // A fault reads as -1: a mismatch unless that is the value waited for.
  if (static_cast<uint32_t>(fuword(uptr(word))) != value) {
  } else if (timeout == nullptr) {
    mtx_lock(&uc->uc_lock);
    error = sleep_queued(td, "ucond", 0);
    if (!queued(td)) error = 0;  // woken
    mtx_unlock(&uc->uc_lock);
  } else {
    struct timespec deadline = deadline_of(timeout);
    int ticks = ticks_of(timeout);
    for (;;) {
      mtx_lock(&uc->uc_lock);
      error = sleep_queued(td, "ucond", ticks);
      if (error == EWOULDBLOCK) error = ETIMEDOUT;
      bool woken = !queued(td);
      mtx_unlock(&uc->uc_lock);
      if (woken || error != ETIMEDOUT) break;
      if ((ticks = ticks_left(&deadline)) == 0) break;
    }
  }
  unqueue_caller(td);
  return error == ERESTART ? EINTR : error;
}

}  // namespace

extern "C" {

unsigned umtx_key_chain(const struct umtx_key *key) {
  uint32_t sum = static_cast<uint32_t>(key->first) + key->second;
  return (sum * kGoldenRatioPrime) >> kChainShift;
}

struct mtx *umtxq_mtx(const struct umtx_key *key) { return &chain_of(key)->uc_lock; }

void umtxq_insert(struct umtx_q *uq) {
  chain_of(&uq->uq_key)->uc_queue.insert_head(uq);
  set_queued(uq->uq_thread, true);
}

int umtxq_signal(const umtx_key *key, int count) {
  umtxq_chain *uc = chain_of(key);
  int woken = 0;
  uc->uc_queue.foreach_safe([&](umtx_q *uq) {
    if (woken > 0 && woken >= count) return;
    if (!umtx_key_match(&uq->uq_key, key)) return;
    umtxq_remove(uq);
    wakeup(uq->uq_thread);
    woken++;
  });
  return woken;
}

int umtx_key_match(const struct umtx_key *a, const struct umtx_key *b) {
  return a->type == b->type && a->first == b->first && a->second == b->second;
}

int umtx_key_get(struct thread *td, uint32_t uaddr, struct umtx_key *key) {
  struct proc *p = td->td_proc;
  vm_map_t map = &p->p_vmspace->vm_map;
  vm_map_entry_t entry;
  vm_object_t object;
  vm_pindex_t pindex;
  vm_prot_t prot;
  boolean_t wired;
  if (vm_map_lookup(&map, uaddr, VM_PROT_WRITE, &entry, &object, &pindex, &prot, &wired) != KR_SUCCESS)
    return EFAULT;
  if (entry->inheritance == VM_INHERIT_SHARE) {
    key->type = UMTX_KEY_SHARED;
    key->first = reinterpret_cast<uintptr_t>(object);
    key->second = static_cast<uint32_t>(entry->offset + entry->start - uaddr);
    vm_object_reference(object);
  } else {
    key->type = UMTX_KEY_PRIVATE;
    key->first = uaddr;
    key->second = static_cast<uint32_t>(p->p_pid);
  }
  vm_map_lookup_done(map, entry);
  return 0;
}

void umtx_key_release(struct umtx_key *key) {
  if (key->type == UMTX_KEY_SHARED) vm_object_deallocate(reinterpret_cast<vm_object_t>(key->first));
}

struct umtx_q *umtxq_alloc(void) {
  return static_cast<umtx_q *>(malloc(sizeof(umtx_q), M_UMTX, M_WAITOK | M_ZERO));
}

void umtxq_free(struct umtx_q *uq) { free(uq, M_UMTX); }

void umtxq_init_chains(void *) {
  for (umtxq_chain &uc : umtxq_chains) {
    mtx_init(&uc.uc_lock, "umtxq_lock", nullptr, MTX_DEF | MTX_DUPOK);
    uc.uc_queue.init();
    uc.uc_flags = 0;
  }
}

int kern_umtx_wake(struct thread *td, uint32_t uaddr, int count) {
  struct umtx_key key;
  if (int error = umtx_key_get(td, uaddr, &key)) return error;
  umtxq_chain *uc = chain_of(&key);
  mtx_lock(&uc->uc_lock);
  (void)umtxq_signal(&key, count);
  mtx_unlock(&uc->uc_lock);
  umtx_key_release(&key);
  return 0;
}

int _umtx_lock(struct thread *td, void *args) {
  uint32_t word = static_cast<const uint32_t *>(args)[0];
  // Without a timeout a signal restarts the call.
  return _do_lock(td, word, static_cast<uint32_t>(td->td_tid), 0);
}

int _umtx_unlock(struct thread *td, void *args) {
  uint32_t word = static_cast<const uint32_t *>(args)[0];
  return do_unlock(td, word, static_cast<uint32_t>(td->td_tid));
}

int _umtx_op(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  uint32_t word = a[0], value = a[2], at = a[4];
  int op = static_cast<int32_t>(a[1]);
  struct timespec ts, *timeout = nullptr;
  if ((op == UMTX_OP_LOCK || op == UMTX_OP_WAIT) && at != 0) {
    if (int error = copyin_timeout(at, &ts)) return error;
    timeout = &ts;
  }
  switch (op) {
    case UMTX_OP_LOCK:
      return do_lock(td, word, value, timeout);
    case UMTX_OP_UNLOCK:
      return do_unlock(td, word, value);
    case UMTX_OP_WAIT:
      return do_wait(td, word, value, timeout);
    case UMTX_OP_WAKE:
      return kern_umtx_wake(td, word, static_cast<int32_t>(value));
    default:
      return EINVAL;
  }
}

}  // extern "C"

SYSINIT(umtxq_init_chains, SI_SUB_UMTX, SI_ORDER_MIDDLE, umtxq_init_chains, nullptr);
