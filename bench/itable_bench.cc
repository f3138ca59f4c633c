// itable32 holding the interface indexes of a large system (packed), against
// the plain containers a user-space program would reach for.
#include <map>
#include <random>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "kernel_names.h"
#include "libkern/itable.h"

namespace {

void *E(uint32_t i) { return reinterpret_cast<void *>(uintptr_t{i + 1} * 16); }

struct Data {
  size_t n;
  itable32 *t;
  std::vector<uint32_t> idx;      // indexes in use
  std::vector<uint32_t> queries;  // 10% absent
  std::unordered_map<uint32_t, void *> umap;
  std::map<uint32_t, void *> omap;
  std::vector<void *> flat;

  Data() : n(bench::scaled(100000)) {
    t = itable32_create(16, 1024);
    itable32_set_packed(t, 1);
    for (size_t i = 0; i < n; i++) {
      uint32_t x;
      if (itable32_alloc(t, E(uint32_t(i)), &x, ITABLE_PUBLIC) != 0) abort();
      idx.push_back(x);
    }
    // Leaves n / 10 spare null slots after the last index handed out, which is taken to be the
    // highest. With n = 100000 and last index L the size is L + 10001.
    flat.resize(idx.back() + 1 + n / 10);
    for (uint32_t x : idx) {
      // The other containers are filled from the table's own answers, so all four hold the same
      // entries under the same indexes.
      umap[x] = itable32_lookup(t, &x);
      omap[x] = umap[x];
      flat[x] = umap[x];
    }
    std::mt19937 rng(42);
    // About one query in ten lies past the last index, from L + 1 to L + 10001 when n is 100000.
    // The top value equals flat.size(), so the flat lookup needs its bounds check. The fixed seed
    // repeats the same queries in every run.
    for (size_t i = 0; i < 4096; i++)
      queries.push_back(rng() % 10 == 0 ? idx.back() + 1 + uint32_t(rng() % (n / 10 + 1))
                                         : idx[rng() % idx.size()]);
  }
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
    // The mask wraps 4095 back to 0 and works because the query count is a power of two. Changing
    // the 4096 in the constructor means changing this as well.
    q = (q + 1) & 4095;
  }
}

void Lookup_kernel(benchmark::State &s) {
  lookups(s, [](Data &d, uint32_t x) { return itable32_lookup(d.t, &x); });
  // This counter is a constant set by hand, not a measurement. It matches the 6 loads given to the
  // pointer chase, so the two should change together.
  s.counters["loads_per_lookup"] = 6;
}
void Lookup_umap(benchmark::State &s) {
  lookups(s, [](Data &d, uint32_t x) {
    auto it = d.umap.find(x);
    return it == d.umap.end() ? nullptr : it->second;
  });
}
void Lookup_map(benchmark::State &s) {
  lookups(s, [](Data &d, uint32_t x) {
    auto it = d.omap.find(x);
    return it == d.omap.end() ? nullptr : it->second;
  });
}
void Lookup_flat(benchmark::State &s) {
  lookups(s, [](Data &d, uint32_t x) { return x < d.flat.size() ? d.flat[x] : nullptr; });
}
BENCHMARK(Lookup_kernel)->Name("Itable32Lookup/kernel");
BENCHMARK(Lookup_umap)->Name("Itable32Lookup/unordered_map");
BENCHMARK(Lookup_map)->Name("Itable32Lookup/map");
BENCHMARK(Lookup_flat)->Name("Itable32Lookup/flat_array");

// One dependent load per level at the working set of the table's leaf pages.
void Chase(benchmark::State &s) {
  Data &d = Data::get();
  // One node stands for each leaf page, spaced by a page's worth of pointers; the + 1 covers a
  // partial page and keeps the count above zero.
  static bench::PointerChase pc(d.n / ITABLE16_PAGESIZE + 1, ITABLE16_PAGESIZE * sizeof(uintptr_t));
  bench::chase(s, pc, 6);
}
BENCHMARK(Chase)->Name("Itable32Lookup/pointer_chase_6_loads");

// Remove an index in use and allocate one again: the packed table hands the
// freed index back.
void Churn_kernel(benchmark::State &s) {
  Data &d = Data::get();
  std::mt19937 rng(7);
  for (auto _ : s) {
    uint32_t x = d.idx[rng() % d.idx.size()];
    itable32_remove(d.t, &x);
    uint32_t y;
    // With one hole in the packed table, the allocation must return the index just removed. That
    // leaves the set of used indexes as it was, so idx stays valid for later passes and for the
    // other rows that share Data.
    if (itable32_alloc(d.t, E(x), &y, ITABLE_PUBLIC) != 0 || y != x) s.SkipWithError("not dense");
  }
}
template <class M>
void churn_map(benchmark::State &s, M &m) {
  Data &d = Data::get();
  std::mt19937 rng(7);
  std::vector<uint32_t> free_list;
  for (auto _ : s) {
    uint32_t x = d.idx[rng() % d.idx.size()];
    m.erase(x);
    // The freed index is pushed and popped at once, so y equals x and the key set is unchanged
    // afterwards. The list stands for the index allocator that a plain container lacks. Seed 7
    // gives the same sequence of removals as the kernel row.
    free_list.push_back(x);
    uint32_t y = free_list.back();
    free_list.pop_back();
    m[y] = E(y);
  }
}
void Churn_umap(benchmark::State &s) { churn_map(s, Data::get().umap); }
void Churn_map(benchmark::State &s) { churn_map(s, Data::get().omap); }
void Churn_flat(benchmark::State &s) {
  Data &d = Data::get();
  std::mt19937 rng(7);
  std::vector<uint32_t> free_list;
  for (auto _ : s) {
    uint32_t x = d.idx[rng() % d.idx.size()];
    d.flat[x] = nullptr;
    free_list.push_back(x);
    uint32_t y = free_list.back();
    free_list.pop_back();
    d.flat[y] = E(y);
  }
}
BENCHMARK(Churn_kernel)->Name("Itable32Churn/kernel");
BENCHMARK(Churn_umap)->Name("Itable32Churn/unordered_map");
BENCHMARK(Churn_map)->Name("Itable32Churn/map");
BENCHMARK(Churn_flat)->Name("Itable32Churn/flat_array");

void Walk_kernel(benchmark::State &s) {
  Data &d = Data::get();
  for (auto _ : s) {
    uint32_t i;
    size_t n = 0;
    // A null key starts the walk; after that i is both the position to continue from and the place
    // where the next index is written. A null entry ends it.
    for (void *e = itable32_getnext(d.t, nullptr, &i, ITABLE_WALK_ALL); e;
         e = itable32_getnext(d.t, &i, &i, ITABLE_WALK_ALL))
      n++;
    benchmark::DoNotOptimize(n);
  }
  s.SetItemsProcessed(int64_t(s.iterations() * d.n));
}
template <class M>
void walk_map(benchmark::State &s, M &m) {
  for (auto _ : s) {
    size_t n = 0;
    for (auto &kv : m) n += kv.second != nullptr;
    benchmark::DoNotOptimize(n);
  }
  s.SetItemsProcessed(int64_t(s.iterations() * m.size()));
}
void Walk_umap(benchmark::State &s) { walk_map(s, Data::get().umap); }
void Walk_map(benchmark::State &s) { walk_map(s, Data::get().omap); }
void Walk_flat(benchmark::State &s) {
  Data &d = Data::get();
  for (auto _ : s) {
    size_t n = 0;
    // The scan also passes over the spare null slots, but the item count below uses d.n, so the
    // rate is per entry in use, as in the other walks.
    for (void *e : d.flat) n += e != nullptr;
    benchmark::DoNotOptimize(n);
  }
  s.SetItemsProcessed(int64_t(s.iterations() * d.n));
}
BENCHMARK(Walk_kernel)->Name("Itable32Walk/kernel");
BENCHMARK(Walk_umap)->Name("Itable32Walk/unordered_map");
BENCHMARK(Walk_map)->Name("Itable32Walk/map");
BENCHMARK(Walk_flat)->Name("Itable32Walk/flat_array");

}  // namespace

HALVERN_BENCH_MAIN()
