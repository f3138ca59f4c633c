// User-mutex wait queues: waking the waiter of one word among 1,000
// sleepers on distinct words and queueing it again, through the 128 hashed
// chains beside one list of every waiter searched whole for the key.
#include <vector>

#include "bench_support.h"

#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sleepqueue.h"
#include "sys/systm.h"
#include "sys/umtx.h"

namespace {

// Times waking one queued waiter and queueing it again, through the kernel's hashed chains and
// through a single list. Both benchmarks work on one shared set of entries: BM_chains signals them
// all off the chains before it returns, and BM_one_list queues the same ones on a list of its own.
// No two entries share a key, so a wake-up concerns one waiter.
constexpr uint32_t kFirstWord = 0x20000000;
constexpr pid_t kPid = 77;

struct sleepers {
  std::vector<struct thread> threads;
  std::vector<struct umtx_q> entries;
  struct thread self = {};

  explicit sleepers(size_t n) : threads(n), entries(n) {
    // Kernel mutexes record curthread as their owner, so it has to be set before the first lock is
    // taken.
    __pcpu.pc_curthread = &self;
    if (!mtx_initialized(&sched_lock)) mtx_init(&sched_lock, "sched lock", nullptr, MTX_SPIN);
    init_sleepqueues();
    umtxq_init_chains(nullptr);
    for (size_t i = 0; i < n; i++) {
      umtx_q &uq = entries[i];
      // Words lie four bytes apart, which keeps the keys distinct: entry 2 waits on 0x20000008.
      uq.uq_key = {UMTX_KEY_PRIVATE, kFirstWord + 4 * static_cast<uint32_t>(i), static_cast<uint32_t>(kPid)};
      uq.uq_addr = static_cast<uint32_t>(uq.uq_key.first);
      uq.uq_thread = &threads[i];
    }
  }
};

sleepers &the_sleepers() {
  static sleepers s(bench::scaled(1000));
  return s;
}

// The same entries on one list, newest first, and its wake-up.
struct one_list {
  list_head<umtx_q> head = {};
  using queue = list<umtx_q, &umtx_q::uq_link>;
  queue &q() { return queue::of(head); }

  // Walks from the newest entry and stops at the first match, so one call wakes at most one
  // thread. Returns 0 if no entry has the key.
  int signal(const umtx_key *key) {
    for (umtx_q *uq = q().first(); uq != nullptr; uq = queue::next(uq)) {
      if (!umtx_key_match(&uq->uq_key, key)) continue;
      queue::remove(uq);
      mtx_lock_spin(&sched_lock);
      uq->uq_thread->td_flags &= ~TDF_UMTXQ;
      mtx_unlock_spin(&sched_lock);
      wakeup(uq->uq_thread);
      return 1;
    }
    return 0;
  }
  void insert(umtx_q *uq) {
    q().insert_head(uq);
    mtx_lock_spin(&sched_lock);
    uq->uq_thread->td_flags |= TDF_UMTXQ;
    mtx_unlock_spin(&sched_lock);
  }
};

// A stride through the waiters so that consecutive wake-ups hit words far
// apart in either structure.
size_t next_index(size_t i, size_t n) { return (i + 389) % n; }

void BM_chains(benchmark::State &state) {
  sleepers &s = the_sleepers();
  for (umtx_q &uq : s.entries) {
    mtx_lock(umtxq_mtx(&uq.uq_key));
    umtxq_insert(&uq);
    mtx_unlock(umtxq_mtx(&uq.uq_key));
  }
  size_t i = 0, n = s.entries.size();
  for (auto _ : state) {
    umtx_q &uq = s.entries[i];
    struct mtx *m = umtxq_mtx(&uq.uq_key);
    mtx_lock(m);
    benchmark::DoNotOptimize(umtxq_signal(&uq.uq_key, 1));
    umtxq_insert(&uq);
    mtx_unlock(m);
    // With 1,000 waiters the order is 0, 389, 778, 167; 389 and 1,000 share no factor, so each
    // waiter is woken once before any repeats.
    i = next_index(i, n);
  }
  for (umtx_q &uq : s.entries) {
    mtx_lock(umtxq_mtx(&uq.uq_key));
    umtxq_signal(&uq.uq_key, 1);
    mtx_unlock(umtxq_mtx(&uq.uq_key));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_one_list(benchmark::State &state) {
  sleepers &s = the_sleepers();
  one_list l;
  struct mtx m;
  mtx_init(&m, "one list", nullptr, MTX_DEF);
  // Head insertion leaves entry 0 last, so the first wake-up of 1,000 passes 999 others.
  for (umtx_q &uq : s.entries) l.insert(&uq);
  size_t i = 0, n = s.entries.size();
  for (auto _ : state) {
    umtx_q &uq = s.entries[i];
    mtx_lock(&m);
    benchmark::DoNotOptimize(l.signal(&uq.uq_key));
    l.insert(&uq);
    mtx_unlock(&m);
    i = next_index(i, n);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_chains)->Name("wake_one_of_1000/kernel");
BENCHMARK(BM_one_list)->Name("wake_one_of_1000/one_list");

int main(int argc, char **argv) { return bench::run(argc, argv); }
