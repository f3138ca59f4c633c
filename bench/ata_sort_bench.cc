// The ATA elevator beside std::multiset: 10^5 ordered requests with random
// positions inserted into one channel queue, the same positions inserted
// into a multiset. The elevator walks its queue from the freeze point or
// the head and keeps the current sweep ahead of the next one; the baseline
// keeps one sorted order.

#include <random>
#include <set>
#include <vector>

#include "bench_support.h"
#include "dev/ata/ata.h"

namespace {

struct Data {
  size_t n;
  std::vector<uint64_t> lbas;
  std::vector<struct ata_request> reqs;
  Data() : n(bench::scaled(100000)), lbas(n), reqs(n) {
    std::mt19937_64 rng(130);
    for (auto &l : lbas) l = rng() % (1ull << 28);
    for (size_t i = 0; i < n; i++) {
      reqs[i].u.ata.lba = lbas[i];
      reqs[i].flags = ATA_R_ORDERED;
    }
  }
  static Data &get() {
    static Data d;
    return d;
  }
};

void Insert_kernel(benchmark::State &s) {
  Data &d = Data::get();
  for (auto _ : s) {
    struct ata_channel ch = {};
    ata_queue_of(&ch).init();
    for (size_t i = 0; i < d.n; i++) ata_sort_queue(&ch, &d.reqs[i]);
    benchmark::DoNotOptimize(ata_queue_of(&ch).first());
  }
  s.SetItemsProcessed(static_cast<int64_t>(s.iterations() * d.n));
}

void Insert_multiset(benchmark::State &s) {
  Data &d = Data::get();
  for (auto _ : s) {
    std::multiset<uint64_t> q;
    for (size_t i = 0; i < d.n; i++) q.insert(d.lbas[i]);
    benchmark::DoNotOptimize(*q.begin());
  }
  s.SetItemsProcessed(static_cast<int64_t>(s.iterations() * d.n));
}

BENCHMARK(Insert_kernel)->Name("AtaSortInsert/kernel")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Insert_multiset)->Name("AtaSortInsert/multiset")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

HALVERN_BENCH_MAIN()
