// Address-map entry lookups and free-space searches over 10,000 entries, and
// page lookups in an object, each beside std::map on the same keys.
#include <map>
#include <random>
#include <vector>

#include "bench_support.h"

#include "sys/param.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"

namespace {

// Times address-map lookups, free-space searches and page lookups in kernel structures against
// std::map. Each benchmark builds its own fixture, which fills both sides with the same ranges or
// pages and draws 4,096 probes from a fixed seed, so paired benchmarks get the same questions in
// the same order. The kernel and std::map loops differ only in the search they make.
constexpr vm_offset_t kMin = 0x10000;

// Entries of one or two pages with one-page gaps, and a three-page gap
// every 64 entries: first-fit for three pages must skip most of the map.
struct map_fixture {
  struct vm_map map = {};
  std::vector<vm_map_entry> entries;
  std::map<vm_offset_t, vm_offset_t> plain;
  std::vector<vm_offset_t> probes;
  explicit map_fixture(size_t n) : entries(n) {
    // Six pages per entry leave ample room at the end: 10,000 entries with their gaps take 25,312
    // pages of 60,016, so a search for three pages can succeed from any probe.
    _vm_map_init(&map, kMin, kMin + ptoa(static_cast<vm_offset_t>(6 * n + 16)));
    vm_offset_t at = kMin;
    for (size_t i = 0; i < n; i++) {
      vm_map_entry *e = &entries[i];
      e->start = at;
      e->end = at + ptoa(static_cast<vm_offset_t>(1 + i % 2));
      // header.prev is the last entry so far, so linking behind it keeps the list in address
      // order.
      vm_map_entry_link(&map, map.header.prev, e);
      // The new entry cuts short the free space behind its predecessor, which must be worked out
      // again or findspace would go by the old amount. The first entry has only the header before
      // it.
      if (e->prev != &map.header) vm_map_entry_resize_free(&map, e->prev);
      plain[e->start] = e->end;
      at = e->end + ptoa(static_cast<vm_offset_t>(i % 64 == 63 ? 3 : 1));
    }
    std::mt19937 rng(3);
    // Probes fall anywhere from kMin up to the end of the last gap, so some hit an entry and some
    // a hole.
    for (size_t i = 0; i < 4096; i++) probes.push_back(kMin + rng() % (at - kMin));
  }
};

void BM_map_lookup(benchmark::State &st) {
  map_fixture f(bench::scaled(10000));
  size_t i = 0;
  for (auto _ : st) {
    vm_map_entry_t e;
    benchmark::DoNotOptimize(vm_map_lookup_entry(&f.map, f.probes[i++ & 4095], &e));
    benchmark::DoNotOptimize(e);
  }
}

void BM_std_lookup(benchmark::State &st) {
  map_fixture f(bench::scaled(10000));
  size_t i = 0;
  for (auto _ : st) {
    vm_offset_t a = f.probes[i++ & 4095];
    auto it = f.plain.upper_bound(a);
    // upper_bound gives the first range starting above a, so only the range before it can hold a.
    // With 4 KiB pages the first two ranges are 0x10000-0x11000 and 0x12000-0x14000: for 0x11800
    // the earlier one ends too soon and the answer is no.
    bool in = it != f.plain.begin() && std::prev(it)->second > a;
    benchmark::DoNotOptimize(in);
  }
}

void BM_map_findspace(benchmark::State &st) {
  map_fixture f(bench::scaled(10000));
  size_t i = 0;
  for (auto _ : st) {
    vm_offset_t a;
    benchmark::DoNotOptimize(vm_map_findspace(&f.map, f.probes[i++ & 4095], 3 * PAGE_SIZE, &a));
    benchmark::DoNotOptimize(a);
  }
}

// First fit by walking the sorted ranges from the start address.
void BM_std_findspace(benchmark::State &st) {
  map_fixture f(bench::scaled(10000));
  size_t i = 0;
  for (auto _ : st) {
    vm_offset_t at = f.probes[i++ & 4095];
    auto it = f.plain.upper_bound(at);
    // A start inside a range moves to that range's end.
    if (it != f.plain.begin() && std::prev(it)->second > at) at = std::prev(it)->second;
    // A range starting less than three pages on pushes the candidate to its own end. A gap of
    // exactly three pages fits, and past the last range the candidate stands.
    for (; it != f.plain.end() && it->first < at + 3 * PAGE_SIZE; ++it) at = it->second;
    benchmark::DoNotOptimize(at);
  }
}

struct object_fixture {
  struct vm_object obj = {};
  std::vector<vm_page> pages;
  std::map<vm_pindex_t, vm_page *> plain;
  std::vector<vm_pindex_t> random;
  explicit object_fixture(size_t n) : pages(n) {
    // The page list needs its empty state before vm_page_insert links the first page.
    obj.pages.init();
    for (size_t i = 0; i < n; i++) {
      vm_page_insert(&pages[i], &obj, static_cast<vm_pindex_t>(i));
      plain[static_cast<vm_pindex_t>(i)] = &pages[i];
    }
    std::mt19937 rng(5);
    for (size_t i = 0; i < 4096; i++) random.push_back(static_cast<vm_pindex_t>(rng() % n));
  }
};

void BM_page_seq(benchmark::State &st) {
  object_fixture f(bench::scaled(10000));
  vm_pindex_t i = 0, n = static_cast<vm_pindex_t>(f.pages.size());
  // Asks for pages in index order and returns to page 0 after the last.
  for (auto _ : st) benchmark::DoNotOptimize(vm_page_lookup(&f.obj, i++ % n));
}
void BM_std_page_seq(benchmark::State &st) {
  object_fixture f(bench::scaled(10000));
  vm_pindex_t i = 0, n = static_cast<vm_pindex_t>(f.pages.size());
  for (auto _ : st) benchmark::DoNotOptimize(f.plain.find(i++ % n)->second);
}
void BM_page_random(benchmark::State &st) {
  object_fixture f(bench::scaled(10000));
  size_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(vm_page_lookup(&f.obj, f.random[i++ & 4095]));
}
void BM_std_page_random(benchmark::State &st) {
  object_fixture f(bench::scaled(10000));
  size_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(f.plain.find(f.random[i++ & 4095])->second);
}

BENCHMARK(BM_map_lookup)->Name("map_lookup_entry/kernel");
BENCHMARK(BM_std_lookup)->Name("map_lookup_entry/std_map");
BENCHMARK(BM_map_findspace)->Name("map_findspace/kernel");
BENCHMARK(BM_std_findspace)->Name("map_findspace/std_map");
BENCHMARK(BM_page_seq)->Name("page_lookup_sequential/kernel");
BENCHMARK(BM_std_page_seq)->Name("page_lookup_sequential/std_map");
BENCHMARK(BM_page_random)->Name("page_lookup_random/kernel");
BENCHMARK(BM_std_page_random)->Name("page_lookup_random/std_map");

}  // namespace

HALVERN_BENCH_MAIN()
