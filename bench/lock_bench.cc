// Uncontested locking and the run queue: the inline mutex fast path beside
// the mutex function form and std::mutex; shared sx holds beside
// std::shared_mutex; run-queue add, choose and remove beside a
// std::priority_queue of the same threads.
#include <mutex>
#include <queue>
#include <shared_mutex>
#include <vector>

#include "bench_support.h"

#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sx.h"

namespace {

void BM_mtx_inline(benchmark::State &st) {
  struct mtx m;
  mtx_init(&m, "bench", nullptr, MTX_DEF);
  for (auto _ : st) {
    mtx_lock(&m);
    benchmark::DoNotOptimize(m.mtx_lock);
    mtx_unlock(&m);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

void BM_mtx_function(benchmark::State &st) {
  struct mtx m;
  mtx_init(&m, "bench", nullptr, MTX_DEF);
  for (auto _ : st) {
    _mtx_lock_flags(&m, 0, __FILE__, __LINE__);
    benchmark::DoNotOptimize(m.mtx_lock);
    _mtx_unlock_flags(&m, 0, __FILE__, __LINE__);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

void BM_std_mutex(benchmark::State &st) {
  std::mutex m;
  for (auto _ : st) {
    m.lock();
    benchmark::ClobberMemory();
    m.unlock();
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

void BM_sx_shared(benchmark::State &st) {
  struct sx sx;
  sx_init(&sx, "bench");
  for (auto _ : st) {
    sx_slock(&sx);
    benchmark::DoNotOptimize(sx.sx_lock);
    sx_sunlock(&sx);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

void BM_std_shared_mutex(benchmark::State &st) {
  std::shared_mutex m;
  for (auto _ : st) {
    m.lock_shared();
    benchmark::ClobberMemory();
    m.unlock_shared();
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

// n threads at spread priorities: add all, then choose and remove all.
struct runq_world {
  std::vector<struct thread> td;
  std::vector<struct kse> ke;
  explicit runq_world(size_t n) : td(n), ke(n) {
    for (size_t i = 0; i < n; i++) {
      td[i] = {};
      ke[i] = {};
      td[i].td_priority = static_cast<int>((i * 37) % 256);
      ke[i].ke_thread = &td[i];
    }
  }
};

void BM_runq(benchmark::State &st) {
  size_t n = bench::scaled(static_cast<size_t>(st.range(0)));
  runq_world w(n);
  struct runq rq;
  runq_init(&rq);
  for (auto _ : st) {
    for (size_t i = 0; i < n; i++) runq_add(&rq, &w.ke[i], 0);
    while (struct kse *k = runq_choose(&rq)) runq_remove(&rq, k);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * n));
}

void BM_priority_queue(benchmark::State &st) {
  size_t n = bench::scaled(static_cast<size_t>(st.range(0)));
  runq_world w(n);
  // Lowest priority first, arrival order among equals, as the bands give.
  using item = std::pair<std::pair<int, size_t>, struct kse *>;
  auto cmp = [](const item &a, const item &b) { return a.first > b.first; };
  for (auto _ : st) {
    std::priority_queue<item, std::vector<item>, decltype(cmp)> q(cmp);
    for (size_t i = 0; i < n; i++) q.push({{w.td[i].td_priority / 4, i}, &w.ke[i]});
    while (!q.empty()) {
      benchmark::DoNotOptimize(q.top().second);
      q.pop();
    }
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * n));
}

}  // namespace

BENCHMARK(BM_mtx_inline)->Name("mutex_uncontested/kernel");
BENCHMARK(BM_mtx_function)->Name("mutex_uncontested/kernel_function_form");
BENCHMARK(BM_std_mutex)->Name("mutex_uncontested/std_mutex");
BENCHMARK(BM_sx_shared)->Name("shared_hold/kernel");
BENCHMARK(BM_std_shared_mutex)->Name("shared_hold/std_shared_mutex");
BENCHMARK(BM_runq)->Name("runq_1000/kernel")->Arg(1000);
BENCHMARK(BM_priority_queue)->Name("runq_1000/std_priority_queue")->Arg(1000);
HALVERN_BENCH_MAIN()
