// The interface index table holding a large system's devices, against the
// plain containers a user-space program would reach for: inline lookups,
// churn of the highest index (allocation appends after the mark) and walks.
#include <map>
#include <random>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "kernel_names.h"
#include "net/if_ift.h"

namespace {

// Makes a distinct fake device pointer that nothing here dereferences. The + 1 puts E(0) at 16
// instead of null, so a null result can mean an absent index.
void *E(uint32_t i) { return reinterpret_cast<void *>(uintptr_t{i + 1} * 16); }

// One set of devices held in four containers at once. The table hands out the indexes and the
// other three are filled from it, so each lookup variant answers the same queries.
struct Data {
  size_t n;
  struct ift t{};
  std::vector<uint16_t> idx;
  std::vector<uint16_t> queries;  // 10% absent
  std::unordered_map<uint16_t, void *> umap;
  std::map<uint16_t, void *> omap;
  std::vector<void *> flat;

  Data() : n(bench::scaled(16000)) {
    ift_init(&t, 1, 1);
    for (size_t i = 0; i < n; i++) {
      uint16_t x;
      if (ift_alloc(&t, E(uint32_t(i)), nullptr, &x, 0) != 0) abort();
      idx.push_back(x);
    }
    // Absent queries run from back + 1 to back + 1 + n / 10. With n = 16000 and a last index of
    // 16000, flat has 17601 slots and the largest query is 17601, one past the end, which the size
    // check in Lookup_flat turns into null.
    flat.resize(size_t(idx.back()) + 1 + n / 10);
    for (uint16_t x : idx) umap[x] = omap[x] = flat[x] = ift_lookup(&t, x);
    std::mt19937 rng(42);
    for (size_t i = 0; i < 4096; i++)
      queries.push_back(rng() % 10 == 0 ? uint16_t(idx.back() + 1 + rng() % (n / 10 + 1))
                                         : idx[rng() % idx.size()]);
  }
  // Built on the first call, ahead of the caller's timed loop, then shared by later benchmarks, so
  // one that changes it must put it back.
  static Data &get() {
    static Data d;
    return d;
  }
};

template <class F>
void lookups(benchmark::State &state, F find) {
  Data &d = Data::get();
  size_t q = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(find(d, d.queries[q]));
    // The mask wraps q from 4095 to 0, which works because queries holds exactly 4096 entries, a
    // power of two.
    q = (q + 1) & 4095;
  }
}

void Lookup_kernel(benchmark::State &s) {
  lookups(s, [](Data &d, uint16_t x) { return ift_lookup(&d.t, x); });
  s.counters["loads_per_lookup"] = 3;
}
void Lookup_umap(benchmark::State &s) {
  lookups(s, [](Data &d, uint16_t x) {
    auto it = d.umap.find(x);
    return it == d.umap.end() ? nullptr : it->second;
  });
}
void Lookup_map(benchmark::State &s) {
  lookups(s, [](Data &d, uint16_t x) {
    auto it = d.omap.find(x);
    return it == d.omap.end() ? nullptr : it->second;
  });
}
void Lookup_flat(benchmark::State &s) {
  lookups(s, [](Data &d, uint16_t x) { return x < d.flat.size() ? d.flat[x] : nullptr; });
}
BENCHMARK(Lookup_kernel)->Name("IftLookup/kernel");
BENCHMARK(Lookup_umap)->Name("IftLookup/unordered_map");
BENCHMARK(Lookup_map)->Name("IftLookup/map");
BENCHMARK(Lookup_flat)->Name("IftLookup/flat_array");

// Remove the highest index and allocate again: the mark drops and the
// allocation appends at once.
void Churn_kernel(benchmark::State &s) {
  Data &d = Data::get();
  uint16_t top = d.idx.back();
  for (auto _ : s) {
    ift_remove(&d.t, top);
    uint16_t y;
    // Getting top back leaves the set of used indexes unchanged for the next pass and for later
    // benchmarks.
    if (ift_alloc(&d.t, E(top), nullptr, &y, 0) != 0 || y != top) s.SkipWithError("not reused");
  }
}
template <class M>
void churn_map(benchmark::State &s, M &m) {
  Data &d = Data::get();
  uint16_t top = d.idx.back();
  for (auto _ : s) {
    m.erase(top);
    m[top] = E(top);
  }
}
void Churn_umap(benchmark::State &s) { churn_map(s, Data::get().umap); }
void Churn_map(benchmark::State &s) { churn_map(s, Data::get().omap); }
BENCHMARK(Churn_kernel)->Name("IftChurn/kernel");
BENCHMARK(Churn_umap)->Name("IftChurn/unordered_map");
BENCHMARK(Churn_map)->Name("IftChurn/map");

void Walk_kernel(benchmark::State &s) {
  Data &d = Data::get();
  for (auto _ : s) {
    size_t n = 0;
    // Index 0 is both the starting point and the end marker, so it is never counted as an entry.
    for (uint16_t i = ift_getnext_index(&d.t, 0); i != 0; i = ift_getnext_index(&d.t, i)) n++;
    benchmark::DoNotOptimize(n);
  }
  s.SetItemsProcessed(int64_t(s.iterations() * d.n));
}
void Walk_map(benchmark::State &s) {
  Data &d = Data::get();
  for (auto _ : s) {
    size_t n = 0;
    for (auto &kv : d.omap) n += kv.second != nullptr;
    benchmark::DoNotOptimize(n);
  }
  s.SetItemsProcessed(int64_t(s.iterations() * d.n));
}
void Walk_flat(benchmark::State &s) {
  Data &d = Data::get();
  for (auto _ : s) {
    size_t n = 0;
    for (void *e : d.flat) n += e != nullptr;
    benchmark::DoNotOptimize(n);
  }
  // Counts live entries, not slots read, so the empty slots in flat show up as a lower rate.
  s.SetItemsProcessed(int64_t(s.iterations() * d.n));
}
BENCHMARK(Walk_kernel)->Name("IftWalk/kernel");
BENCHMARK(Walk_map)->Name("IftWalk/map");
BENCHMARK(Walk_flat)->Name("IftWalk/flat_array");

}  // namespace

HALVERN_BENCH_MAIN()
