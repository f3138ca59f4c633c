// The interface-state change queue against a naive fan-out: 1,000,000
// changes over 100,000 objects read by 1, 16 and 63 clients. The queue
// keeps one record per object and a few mask bits per client; the naive
// fan-out keeps a copy of every change in a deque per client. Reported:
// changes per second (every client reading everything after the burst) and
// the pending memory per client at the end of the burst.
#include <deque>
#include <random>
#include <vector>

#include "bench_support.h"
#include "kernel_names.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/malloc.h"

namespace {

constexpr size_t kObjects = 100000;
constexpr size_t kChanges = 1000000;

struct brec {
  rts_ifstate core;
  uint32_t id;
  uint32_t version;
};

struct bobj {
  rts_ifstate *ifs = nullptr;
};

const rts_ifstate_methods bench_methods = {};
void no_wakeup(rts_ifcl **) {}
const rts_ifstate_client_methods bench_clients = {no_wakeup, nullptr, nullptr};

struct change_copy {
  uint32_t id;
  uint32_t version;
};

void Fanout_kernel(benchmark::State &s, int nclients) {
  size_t nobj = bench::scaled(kObjects), nchg = bench::scaled(kChanges);
  rts_ifstate_init(50, 4);
  if (rts_ifstate_register(0, &bench_methods, 0) != 0) abort();
  rts_ifstate_client_type_register(IFSTATE_CLIENT_PFE_PEER, &bench_clients);
  std::vector<bobj> objs(nobj);
  for (size_t i = 0; i < nobj; i++) {
    auto *r = static_cast<brec *>(kern_malloc(sizeof(brec), M_IFSTATE, M_WAITOK | M_ZERO));
    r->id = static_cast<uint32_t>(i);
    rts_ifstate_new(&r->core, 0, &objs[i].ifs, nullptr, 0, IFS_ENQ_TAIL);
  }
  std::vector<rts_ifcl *> clients(nclients, nullptr);
  for (auto &c : clients)
    if (rts_ifstate_client_open(&c, IFSTATE_CLIENT_PFE_PEER, 1, 0, 0, 0, "bench") != 0) abort();
  auto drain = [&] {
    uint64_t sum = 0;
    for (rts_ifcl *c : clients)
      while (rts_ifstate *r = rts_ifstate_get_next(c)) {
        sum += reinterpret_cast<brec *>(r)->version;
        rts_ifstate_dispose(r, c);
      }
    return sum;
  };
  drain();
  std::mt19937 rng(1);
  size_t pending_records = 0;
  for (auto _ : s) {
    for (size_t i = 0; i < nchg; i++) {
      rts_ifstate *r = objs[rng() % nobj].ifs;
      reinterpret_cast<brec *>(r)->version++;
      rts_ifstate_chg(r, nullptr, 0);
    }
    pending_records = rts_ifs_stats.with_object;
    benchmark::DoNotOptimize(drain());
  }
  s.counters["changes_per_second"] = benchmark::Counter(double(nchg) * s.iterations(), benchmark::Counter::kIsRate);
  // The records are shared by every client; each client adds its own record.
  s.counters["pending_bytes_per_client"] =
      double(pending_records * sizeof(brec)) / nclients + double(sizeof(rts_ifcl));
  for (rts_ifcl *c : clients) rts_ifstate_client_close(c);
  for (auto &o : objs) rts_ifstate_selective_del(o.ifs, ifstate_all_clients_mask, 1);
}

void Fanout_deque(benchmark::State &s, int nclients) {
  size_t nobj = bench::scaled(kObjects), nchg = bench::scaled(kChanges);
  std::vector<uint32_t> version(nobj, 0);
  std::vector<std::deque<change_copy>> queues(nclients);
  std::mt19937 rng(1);
  size_t peak = 0;
  for (auto _ : s) {
    for (size_t i = 0; i < nchg; i++) {
      uint32_t id = static_cast<uint32_t>(rng() % nobj);
      version[id]++;
      for (auto &q : queues) q.push_back({id, version[id]});
    }
    peak = queues[0].size();
    uint64_t sum = 0;
    for (auto &q : queues)
      while (!q.empty()) {
        sum += q.front().version;
        q.pop_front();
      }
    benchmark::DoNotOptimize(sum);
  }
  s.counters["changes_per_second"] = benchmark::Counter(double(nchg) * s.iterations(), benchmark::Counter::kIsRate);
  s.counters["pending_bytes_per_client"] = double(peak * sizeof(change_copy));
}

}  // namespace

int main(int argc, char **argv) {
  for (int n : {1, 16, 63}) {
    std::string group = "IfstateFanout" + std::to_string(n);
    benchmark::RegisterBenchmark((group + "/kernel").c_str(), [n](benchmark::State &s) { Fanout_kernel(s, n); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((group + "/deque_per_client").c_str(),
                                 [n](benchmark::State &s) { Fanout_deque(s, n); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  return bench::run(argc, argv);
}
