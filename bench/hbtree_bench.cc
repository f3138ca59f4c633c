// The height-balanced tree against std::set on the same keys: insertion,
// lookup and an in-order walk, at two sizes.
#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "bench_support.h"

#include "libkern/hbtree.h"

namespace {

// The link must stay the first member: the comparators and the walk cast an hbt_node pointer
// straight back to its rec, which works only while both share an address.
struct rec {
  hbt_node link;
  uint32_t key;
};

// Gives -1, 0 or 1. Comparing instead of subtracting keeps the order right for unsigned keys
// spread over all 32 bits.
int cmp_nodes(const hbt_node *a, const hbt_node *b) {
  uint32_t x = reinterpret_cast<const rec *>(a)->key, y = reinterpret_cast<const rec *>(b)->key;
  return x < y ? -1 : x > y;
}
// Has to order keys exactly as cmp_nodes does, or a lookup would turn the wrong way at a node. The
// searched key is the left operand.
int cmp_key(const void *k, const hbt_node *b) {
  uint32_t x = *static_cast<const uint32_t *>(k), y = reinterpret_cast<const rec *>(b)->key;
  return x < y ? -1 : x > y;
}

// Multiplying by an odd constant modulo 2^32 gives distinct keys for distinct i: 1 gives
// 2654435761, 2 gives 1013904226. The fixed shuffle seed hands the tree and the set the same
// order.
std::vector<uint32_t> keys(size_t n) {
  std::vector<uint32_t> k(n);
  for (size_t i = 0; i < n; i++) k[i] = static_cast<uint32_t>(i * 2654435761u);
  std::shuffle(k.begin(), k.end(), std::mt19937(1));
  return k;
}

// The records are allocated once, before the timed loop, so the figure covers linking and
// balancing without memory management.
void BM_tree_insert(benchmark::State &st) {
  auto k = keys(bench::scaled(static_cast<size_t>(st.range(0))));
  std::vector<rec> recs(k.size());
  for (auto _ : st) {
    hbt_node *root = nullptr;
    for (size_t i = 0; i < k.size(); i++) {
      // Clears the links left by the previous iteration's tree before the record enters the new
      // one.
      recs[i] = {{0, 0}, k[i]};
      hbt_insert(&root, &recs[i].link, cmp_nodes);
    }
    benchmark::DoNotOptimize(root);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * bench::scaled(static_cast<size_t>(st.range(0)))));
}

// The set is built and destroyed inside the loop, so allocating and freeing its nodes is part of
// the figure.
void BM_set_insert(benchmark::State &st) {
  auto k = keys(bench::scaled(static_cast<size_t>(st.range(0))));
  for (auto _ : st) {
    std::set<uint32_t> s;
    for (uint32_t x : k) s.insert(x);
    benchmark::DoNotOptimize(s);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * bench::scaled(static_cast<size_t>(st.range(0)))));
}

// root points into recs, so the vector must not be resized after construction, and a copy would
// still refer to the nodes of its source.
struct built_tree {
  std::vector<rec> recs;
  hbt_node *root = nullptr;
  explicit built_tree(const std::vector<uint32_t> &k) : recs(k.size()) {
    for (size_t i = 0; i < k.size(); i++) {
      recs[i] = {{0, 0}, k[i]};
      hbt_insert(&root, &recs[i].link, cmp_nodes);
    }
  }
};

// One iteration looks up every key once, in insertion order; all of them are present, so misses
// are not measured.
void BM_tree_lookup(benchmark::State &st) {
  auto k = keys(bench::scaled(static_cast<size_t>(st.range(0))));
  built_tree t(k);
  for (auto _ : st)
    for (uint32_t x : k) benchmark::DoNotOptimize(hbt_lookup(t.root, &x, cmp_key));
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * bench::scaled(static_cast<size_t>(st.range(0)))));
}

void BM_set_lookup(benchmark::State &st) {
  auto k = keys(bench::scaled(static_cast<size_t>(st.range(0))));
  std::set<uint32_t> s(k.begin(), k.end());
  for (auto _ : st)
    for (uint32_t x : k) benchmark::DoNotOptimize(s.find(x));
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * bench::scaled(static_cast<size_t>(st.range(0)))));
}

void BM_tree_walk(benchmark::State &st) {
  built_tree t(keys(bench::scaled(static_cast<size_t>(st.range(0)))));
  for (auto _ : st) {
    uint64_t sum = 0;
    // A null node asks for the first one, and the walk ends when no successor comes back. The
    // records lie in shuffled order, so sorted steps jump about in memory.
    for (hbt_node *n = hbt_iterate_next(t.root, nullptr); n; n = hbt_iterate_next(t.root, n))
      sum += reinterpret_cast<rec *>(n)->key;
    benchmark::DoNotOptimize(sum);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * bench::scaled(static_cast<size_t>(st.range(0)))));
}

void BM_set_walk(benchmark::State &st) {
  auto k = keys(bench::scaled(static_cast<size_t>(st.range(0))));
  std::set<uint32_t> s(k.begin(), k.end());
  for (auto _ : st) {
    uint64_t sum = 0;
    for (uint32_t x : s) sum += x;
    benchmark::DoNotOptimize(sum);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * bench::scaled(static_cast<size_t>(st.range(0)))));
}

// Arg arrives as range(0) and passes through bench::scaled, so the name states the count before
// scaling.
BENCHMARK(BM_tree_insert)->Name("insert_1000/kernel")->Arg(1000);
BENCHMARK(BM_set_insert)->Name("insert_1000/std_set")->Arg(1000);
BENCHMARK(BM_tree_insert)->Name("insert_100000/kernel")->Arg(100000);
BENCHMARK(BM_set_insert)->Name("insert_100000/std_set")->Arg(100000);
BENCHMARK(BM_tree_lookup)->Name("lookup_1000/kernel")->Arg(1000);
BENCHMARK(BM_set_lookup)->Name("lookup_1000/std_set")->Arg(1000);
BENCHMARK(BM_tree_lookup)->Name("lookup_100000/kernel")->Arg(100000);
BENCHMARK(BM_set_lookup)->Name("lookup_100000/std_set")->Arg(100000);
BENCHMARK(BM_tree_walk)->Name("walk_1000/kernel")->Arg(1000);
BENCHMARK(BM_set_walk)->Name("walk_1000/std_set")->Arg(1000);
BENCHMARK(BM_tree_walk)->Name("walk_100000/kernel")->Arg(100000);
BENCHMARK(BM_set_walk)->Name("walk_100000/std_set")->Arg(100000);

}  // namespace

HALVERN_BENCH_MAIN()
