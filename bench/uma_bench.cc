// The zone allocator beside the host's malloc: one alloc+free pair, and
// batches of 1,000 and 10,000 items allocated and then freed, at 64 and 256
// bytes, against glibc's malloc/free on the same work in the same run; the
// slab path and kernel malloc of 64 bytes for reference. Every item is
// written once between its allocation and its free, on both sides. The
// closing table gives glibc time / each zone-side time (above 1: the zone
// side is faster).
//
// A pair's cost depends on what the processor's two buckets hold: a run of
// pairs moves items from the alloc bucket to the free bucket and keeps
// their sum. Each pair row therefore runs on a zone of its own made for the
// run, so every run starts from the state a new zone is in (one bucket
// filled from the slabs, trades of place once a bucket's worth of pairs),
// and `zone_trading` shows the costliest state: the two buckets one item
// short of full between them, where the free bucket is full every other
// pair and trades places with the alloc bucket.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "kernel_names.h"
#include "sys/malloc.h"
#include "vm/uma.h"
#include "vm/uma_int.h"

namespace {

uma_zone_t bench_zone(int size) {
  static std::map<int, uma_zone_t> zones;
  static bool booted = (uma_kmem_bootstrap(), true);
  (void)booted;
  auto it = zones.find(size);
  if (it != zones.end()) return it->second;
  static const char *const names[] = {"bench64", "bench256"};
  uma_zone_t z = uma_zcreate(names[size == 64 ? 0 : 1], size, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
  zones[size] = z;
  return z;
}

// The caller's one write to an item it was given, kept even where the
// compiler knows that a free follows.
inline void use_item(void *p) {
  *static_cast<size_t *>(p) = 1;
  benchmark::DoNotOptimize(p);
}

// A zone for one pair run, made new for it.
uma_zone_t fresh_zone(int size) {
  bench_zone(size);  // the allocator started
  return uma_zcreate("benchpair", static_cast<size_t>(size), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
}

void zone_pairs(benchmark::State &state, uma_zone_t z) {
  for (auto _ : state) {
    void *const p = uma_zalloc_arg(z, nullptr, M_WAITOK);
    use_item(p);
    uma_zfree_arg(z, p, nullptr);
  }
}

void BM_ZonePair(benchmark::State &state) {
  uma_zone_t z = fresh_zone(static_cast<int>(state.range(0)));
  zone_pairs(state, z);
  uma_zdestroy(z);
}

// Items in the processor's two buckets together.
int cached_items(uma_zone_t z) {
  const uma_cache *c = &z->cpu[0];
  return (c->allocbucket != nullptr ? c->allocbucket->cnt : 0) + (c->freebucket != nullptr ? c->freebucket->cnt : 0);
}

// Pairs with the two buckets holding one item less than two full buckets,
// reached by single allocations and frees on a new zone: a run of frees
// first leaves it with both buckets made at the zone's largest capacity.
void BM_ZonePairTrading(benchmark::State &state) {
  uma_zone_t z = fresh_zone(static_cast<int>(state.range(0)));
  std::vector<void *> held;
  for (int i = 0; i < 4 * UMA_BUCKET_MAX; i++) held.push_back(uma_zalloc_arg(z, nullptr, M_WAITOK));
  for (void *p : held) uma_zfree_arg(z, p, nullptr);
  held.clear();
  const uma_cache *c = &z->cpu[0];
  const int want = c->allocbucket->entries + c->freebucket->entries - 1;
  for (int i = 0; i < 4 * UMA_BUCKET_MAX; i++) held.push_back(uma_zalloc_arg(z, nullptr, M_WAITOK));
  while (cached_items(z) < want && !held.empty()) {
    uma_zfree_arg(z, held.back(), nullptr);
    held.pop_back();
  }
  while (cached_items(z) > want) held.push_back(uma_zalloc_arg(z, nullptr, M_WAITOK));
  if (cached_items(z) != want || c->allocbucket->entries != c->freebucket->entries) {
    state.SkipWithError("the zone's buckets did not reach the trading state");
  } else {
    zone_pairs(state, z);
  }
  for (void *p : held) uma_zfree_arg(z, p, nullptr);
  uma_zdestroy(z);
}

void BM_HostPair(benchmark::State &state) {
  size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void *const p = std::malloc(size);
    use_item(p);
    std::free(p);
  }
}

// n items allocated, each written once, then all freed in the order they
// came.
void BM_ZoneBatch(benchmark::State &state) {
  uma_zone_t z = bench_zone(static_cast<int>(state.range(0)));
  size_t n = static_cast<size_t>(state.range(1));
  std::vector<void *> v(n);
  for (auto _ : state) {
    for (size_t i = 0; i < n; i++) {
      v[i] = uma_zalloc_arg(z, nullptr, M_WAITOK);
      *static_cast<size_t *>(v[i]) = i;
    }
    benchmark::ClobberMemory();
    for (size_t i = 0; i < n; i++) uma_zfree_arg(z, v[i], nullptr);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_HostBatch(benchmark::State &state) {
  size_t size = static_cast<size_t>(state.range(0));
  size_t n = static_cast<size_t>(state.range(1));
  std::vector<void *> v(n);
  for (auto _ : state) {
    for (size_t i = 0; i < n; i++) {
      v[i] = std::malloc(size);
      *static_cast<size_t *>(v[i]) = i;
    }
    benchmark::ClobberMemory();
    for (size_t i = 0; i < n; i++) std::free(v[i]);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_ZoneSlabPair(benchmark::State &state) {
  uma_zone_t z = bench_zone(64);
  for (auto _ : state) {
    void *const p = uma_zalloc_internal(z, nullptr, M_WAITOK);
    use_item(p);
    uma_zfree_internal(z, p, nullptr, FREE_SKIP_NONE, FREE_STAT_FREE);
  }
}

void BM_KernelMalloc64(benchmark::State &state) {
  bench_zone(64);
  for (auto _ : state) {
    void *const p = kern_malloc(64, M_TEMP, M_WAITOK);
    use_item(p);
    kern_free(p, M_TEMP);
  }
}

// Zone and host benchmarks of one shape are registered side by side so that
// the two run back to back.
void register_all() {
  for (int size : {64, 256}) {
    std::string s = std::to_string(size);
    benchmark::RegisterBenchmark(("pair_" + s + "/zone").c_str(), BM_ZonePair)->Arg(size);
    benchmark::RegisterBenchmark(("pair_" + s + "/zone_trading").c_str(), BM_ZonePairTrading)->Arg(size);
    benchmark::RegisterBenchmark(("pair_" + s + "/glibc").c_str(), BM_HostPair)->Arg(size);
    for (int n : {1000, 10000}) {
      std::string g = "batch_" + std::to_string(n) + "x" + s;
      benchmark::RegisterBenchmark((g + "/zone").c_str(), BM_ZoneBatch)->Args({size, n});
      benchmark::RegisterBenchmark((g + "/glibc").c_str(), BM_HostBatch)->Args({size, n});
    }
  }
  benchmark::RegisterBenchmark("pair_64/zone_slab_path", BM_ZoneSlabPair);
  benchmark::RegisterBenchmark("pair_64/kernel_malloc", BM_KernelMalloc64);
}

// Keeps each benchmark's time, the median of its repetitions when there
// are several.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::map<std::string, double>> ns;  // group -> implementation -> time
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const auto &r : runs) {
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (!median && (r.run_type != Run::RT_Iteration || r.iterations == 0)) continue;
      std::string name = r.run_name.str();
      size_t slash = name.find('/');
      if (slash == std::string::npos) continue;
      std::string group = name.substr(0, slash), impl = name.substr(slash + 1, name.find('/', slash + 1) - slash - 1);
      if (median) {
        ns[group][impl] = r.GetAdjustedRealTime();
        medians[group + "/" + impl] = true;
      } else if (!medians[group + "/" + impl]) {
        ns[group][impl] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  std::map<std::string, bool> medians;
};

}  // namespace

int main(int argc, char **argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nglibc time / the row's time (above 1: the zone side is faster)\n");
  for (const auto &[group, impls] : reporter.ns) {
    auto glibc = impls.find("glibc");
    if (glibc == impls.end()) continue;
    for (const auto &[impl, t] : impls)
      if (impl != "glibc" && t > 0) std::printf("  %-16s %-16s %6.2f\n", group.c_str(), impl.c_str(), glibc->second / t);
  }
  benchmark::Shutdown();
  return 0;
}
