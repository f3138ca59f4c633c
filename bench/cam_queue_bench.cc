// The access method's priority heap beside std::priority_queue: 10^6
// records with random priorities inserted, then removed in order, the same
// sequence for both. Equal priorities leave in arrival order in the heap
// (by generation); the baseline is given the same ordering key.

#include <queue>
#include <random>
#include <vector>

#include "bench_support.h"
#include "cam/cam_queue.h"

namespace {

struct Data {
  size_t n;
  std::vector<uint32_t> priorities;
  std::vector<cam_pinfo> recs;
  Data() : n(bench::scaled(1000000)), priorities(n), recs(n) {
    std::mt19937 rng(129);
    for (auto &p : priorities) p = rng() % 64;
  }
  static Data &get() {
    static Data d;
    return d;
  }
};

void InsertRemove_kernel(benchmark::State &s) {
  Data &d = Data::get();
  struct camq q;
  if (camq_init(&q, static_cast<int>(d.n)) != 0) {
    s.SkipWithError("no heap");
    return;
  }
  for (auto _ : s) {
    for (size_t i = 0; i < d.n; i++) {
      d.recs[i] = {d.priorities[i], ++q.generation, CAM_UNQUEUED_INDEX};
      camq_insert(&q, &d.recs[i]);
    }
    uint64_t sum = 0;
    while (struct cam_pinfo *p = camq_remove(&q, 1)) sum += p->priority;
    benchmark::DoNotOptimize(sum);
  }
  camq_fini(&q);
  s.SetItemsProcessed(static_cast<int64_t>(s.iterations() * d.n));
}

void InsertRemove_priority_queue(benchmark::State &s) {
  Data &d = Data::get();
  struct entry {
    uint32_t priority, generation;
    cam_pinfo *rec;
    bool operator<(const entry &o) const {
      // std::priority_queue keeps the largest on top.
      if (priority != o.priority) return priority > o.priority;
      return static_cast<int32_t>(generation - o.generation) > 0;
    }
  };
  uint32_t gen = 0;
  for (auto _ : s) {
    std::priority_queue<entry> q;
    for (size_t i = 0; i < d.n; i++) {
      d.recs[i] = {d.priorities[i], ++gen, CAM_UNQUEUED_INDEX};
      q.push({d.recs[i].priority, d.recs[i].generation, &d.recs[i]});
    }
    uint64_t sum = 0;
    while (!q.empty()) {
      sum += q.top().priority;
      q.pop();
    }
    benchmark::DoNotOptimize(sum);
  }
  s.SetItemsProcessed(static_cast<int64_t>(s.iterations() * d.n));
}

BENCHMARK(InsertRemove_kernel)->Name("CamqInsertRemove/kernel")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(InsertRemove_priority_queue)
    ->Name("CamqInsertRemove/priority_queue")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

HALVERN_BENCH_MAIN()
