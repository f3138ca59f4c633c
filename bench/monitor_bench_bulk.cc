// A bulk-statistics job over 1,000 units, served at once as a request
// that sets the job's flag bit 0 is, beside a loop that copies the same
// units' 140-byte statistics records into an array of its own (the units
// found in a std::vector by position). Both timed by the wall clock.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bench_support.h"
#include "mbuf_zones.h"
#include "net/ifnet_fixture.h"
#include "net/if_var.h"
#include "netpfe/bulkstats.h"

namespace {

constexpr uint32_t kUnits = 1000;
constexpr uint32_t kFirstIndex = 5000;

struct units {
  std::unique_ptr<iftest::hierarchy> h = std::make_unique<iftest::hierarchy>();
  std::vector<ifl_t *> ifls;
  std::vector<uint32_t> indexes;
  std::vector<std::vector<uint8_t>> counters;
  units() {
    mbuf_zones_start();
    ifd_t *d = h->device("ge-3/0/0", 77);
    const size_t n = bench::scaled(kUnits);
    counters.resize(n, std::vector<uint8_t>(BULKSTATS_BLOCK_LEN));
    for (uint32_t i = 0; i < n; i++) {
      ifl_t *l = h->unit(d, i, kFirstIndex + i);
      for (size_t b = 0; b < BULKSTATS_BLOCK_LEN; b++) counters[i][b] = static_cast<uint8_t>(i + b);
      l->ifl_stats = counters[i].data();
      ifls.push_back(l);
      indexes.push_back(kFirstIndex + i);
    }
  }
};
units &the_units() {
  static units u;
  return u;
}

void Bulk_kernel(benchmark::State &s) {
  units &u = the_units();
  for (auto _ : s) {
    struct bulkstats_job job = {};
    job.bj_kind = BULKSTATS_KIND_IFL;
    job.bj_flags = BULKSTATS_F_AT_ONCE;
    job.bj_ifls = u.indexes.data();
    job.bj_nifls = static_cast<uint32_t>(u.indexes.size());
    job.bj_state = BULKSTATS_RUNNING;
    if (bulkstats_process_one_job(&job) != 0) s.SkipWithError("job failed");
    benchmark::DoNotOptimize(job.bj_stats);
    bulkstats_release_info(&job);
  }
}

void Bulk_loop(benchmark::State &s) {
  units &u = the_units();
  std::vector<uint8_t> out(u.ifls.size() * BULKSTATS_BLOCK_LEN);
  for (auto _ : s) {
    for (size_t i = 0; i < u.ifls.size(); i++)
      memcpy(out.data() + i * BULKSTATS_BLOCK_LEN, u.ifls[i]->ifl_stats, BULKSTATS_BLOCK_LEN);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(Bulk_kernel)->Name("BulkStatsJob1000/kernel")->UseRealTime();
BENCHMARK(Bulk_loop)->Name("BulkStatsJob1000/loop")->UseRealTime();

}  // namespace

