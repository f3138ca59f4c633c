// The zone allocator beside the host's malloc: cached zone pairs, the slab
// path, and kernel malloc of 64 bytes against the host's malloc of 64 bytes,
// in one run, with the ratios to the host baseline at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "kernel_names.h"
#include "sys/malloc.h"
#include "vm/uma.h"
#include "vm/uma_int.h"

namespace {

uma_zone_t bench_zone() {
  static uma_zone_t z = [] {
    uma_kmem_bootstrap();
    return uma_zcreate("bench", 64, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
  }();
  return z;
}

void BM_ZoneCachedPair(benchmark::State &state) {
  uma_zone_t z = bench_zone();
  for (auto _ : state) {
    void *const p = uma_zalloc_arg(z, nullptr, M_WAITOK);
    benchmark::DoNotOptimize(p);
    uma_zfree_arg(z, p, nullptr);
  }
}
BENCHMARK(BM_ZoneCachedPair);

void BM_ZoneSlabPair(benchmark::State &state) {
  uma_zone_t z = bench_zone();
  for (auto _ : state) {
    void *const p = uma_zalloc_internal(z, nullptr, M_WAITOK);
    benchmark::DoNotOptimize(p);
    uma_zfree_internal(z, p, nullptr, FREE_SKIP_NONE, FREE_STAT_FREE);
  }
}
BENCHMARK(BM_ZoneSlabPair);

void BM_KernelMalloc64(benchmark::State &state) {
  bench_zone();
  for (auto _ : state) {
    void *const p = kern_malloc(64, M_TEMP, M_WAITOK);
    benchmark::DoNotOptimize(p);
    kern_free(p, M_TEMP);
  }
}
BENCHMARK(BM_KernelMalloc64);

void BM_HostMalloc64(benchmark::State &state) {
  for (auto _ : state) {
    void *const p = std::malloc(64);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_HostMalloc64);

// Prints each benchmark's time per pair relative to the host baseline.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const auto &r : runs) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto base = reporter.ns.find("BM_HostMalloc64");
  if (base != reporter.ns.end() && base->second > 0) {
    for (const auto &[name, t] : reporter.ns)
      std::printf("%-22s %6.2fx the host malloc/free pair\n", name.c_str(), t / base->second);
  }
  benchmark::Shutdown();
  return 0;
}
