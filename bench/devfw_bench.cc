// A kobj method call beside a direct call through a function pointer and a
// C++ virtual call; the block allocator beside a first-fit scan of a plain
// bitmap on the same allocate/free sequence.
#include <random>
#include <vector>

#include "bench_support.h"

#include "sys/blist.h"
#include "sys/kobj.h"

namespace {

// ---- method calls ----------------------------------------------------------

int add_one(kobj_t, int x) { return x + 1; }
}  // namespace

KOBJ_METHOD_DECLARE(bench_add, BENCH_ADD, int, (kobj_t o, int x), (o, x), o->ops)
KOBJ_METHOD_DEFINE(bench_add, kobj_error_method);

namespace {
const kobj_method_entry bench_methods[] = {KOBJMETHOD(bench_add, add_one), KOBJMETHOD_END};
// The class adds no fields of its own: an instance is a bare struct kobj, and the table holds the
// single method under test.
struct kobj_class bench_class = {"bench", bench_methods, sizeof(struct kobj), nullptr, 0, nullptr};

struct base {
  virtual int add(int x) = 0;
  virtual ~base() = default;
};
struct derived final : base {
  int add(int x) override { return x + 1; }
};

constexpr int kCalls = 1000;

void BM_kobj_call(benchmark::State &st) {
  kobj_t o = kobj_create(&bench_class, M_TEMP, M_WAITOK);
  for (auto _ : st) {
    int x = 0;
    for (int i = 0; i < kCalls; i++) {
      // Hiding the pointer on each pass makes the compiler assume the object may have changed, so
      // the method is looked up for every call instead of once before the loop. Each result feeds
      // the next call, so x reaches 1000 and the calls cannot overlap or be dropped.
      benchmark::DoNotOptimize(o);
      x = BENCH_ADD(o, x);
    }
    benchmark::DoNotOptimize(x);
  }
  st.SetItemsProcessed(st.iterations() * kCalls);
  kobj_delete(o, M_TEMP);
}

void BM_direct_call(benchmark::State &st) {
  int (*fn)(kobj_t, int) = add_one;
  for (auto _ : st) {
    int x = 0;
    for (int i = 0; i < kCalls; i++) {
      // Without this the compiler could see that fn is add_one and inline it, leaving no indirect
      // call to time.
      benchmark::DoNotOptimize(fn);
      x = fn(nullptr, x);
    }
    benchmark::DoNotOptimize(x);
  }
  st.SetItemsProcessed(st.iterations() * kCalls);
}

void BM_virtual_call(benchmark::State &st) {
  derived d;
  base *b = &d;
  for (auto _ : st) {
    int x = 0;
    for (int i = 0; i < kCalls; i++) {
      // The target is a local of a final class, so an unhidden b could be resolved at compile time
      // and the table lookup would vanish.
      benchmark::DoNotOptimize(b);
      x = b->add(x);
    }
    benchmark::DoNotOptimize(x);
  }
  st.SetItemsProcessed(st.iterations() * kCalls);
}

// ---- block allocation --------------------------------------------------------

struct op {
  bool alloc;
  int count;   // run length for an allocation
  size_t slot; // which earlier allocation a free returns
};

// Allocations of 1..16 blocks until half full, then one allocation and one
// free of a random earlier run per step.
std::vector<op> sequence(int64_t blocks, size_t steps) {
  // The fixed seed gives both allocators the same operations on every run.
  std::mt19937 rng(7);
  std::vector<op> ops;
  int64_t used = 0;
  size_t live = 0;
  // The last run may overshoot the half by up to 15 blocks: for 65536 blocks the fill ends between
  // 32768 and 32783.
  while (used < blocks / 2) {
    int c = 1 + static_cast<int>(rng() % 16);
    ops.push_back({true, c, 0});
    used += c;
    live++;
  }
  for (size_t i = 0; i < steps; i++) {
    ops.push_back({true, 1 + static_cast<int>(rng() % 16), 0});
    live++;
    // The allocation just pushed keeps live at least 1, so the remainder is never taken by zero.
    ops.push_back({false, 0, rng() % live});
    live--;
  }
  return ops;
}

// A set bit means a free block, so a zero word is 64 blocks in use.
struct bitmap {
  std::vector<uint64_t> words;
  int64_t blocks;
  // Rounding up can leave set bits past the end in the last word; alloc stops at blocks and never
  // hands them out.
  explicit bitmap(int64_t n) : words((n + 63) / 64, ~0ull), blocks(n) {}
  bool is_free(int64_t b) const { return (words[b >> 6] >> (b & 63)) & 1; }
  void set(int64_t b, bool v) {
    if (v)
      words[b >> 6] |= 1ull << (b & 63);
    else
      words[b >> 6] &= ~(1ull << (b & 63));
  }
  int64_t alloc(int count) {
    int64_t run = 0;
    for (int64_t b = 0; b < blocks; b++) {
      if (!is_free(b)) {
        run = 0;
        // The loop's increment then lands on the next word: b = 64 becomes 127, then 128.
        if (words[b >> 6] == 0) b |= 63;  // skip a full word
        continue;
      }
      if (++run == count) {
        // b is the last block of the run: count 3 ending at b = 10 takes 8 to 10.
        for (int64_t i = b - count + 1; i <= b; i++) set(i, false);
        return b - count + 1;
      }
    }
    return -1;
  }
  void release(int64_t blk, int count) {
    for (int64_t i = blk; i < blk + count; i++) set(i, true);
  }
};

template <class Alloc, class Free>
void replay(const std::vector<op> &ops, Alloc a, Free f) {
  std::vector<std::pair<int64_t, int>> held;
  held.reserve(ops.size());
  for (const op &o : ops) {
    if (o.alloc) {
      int64_t b = a(o.count);
      if (b >= 0) held.push_back({b, o.count});
    } else if (!held.empty()) {
      // Failed allocations are not held, so held can be shorter than the sequence assumed; the
      // remainder keeps the index in range.
      size_t i = o.slot % held.size();
      f(held[i].first, held[i].second);
      // The last entry fills the gap, so removal costs the same wherever the run sits.
      held[i] = held.back();
      held.pop_back();
    }
  }
}

void BM_blist(benchmark::State &st) {
  int64_t blocks = static_cast<int64_t>(bench::scaled(static_cast<size_t>(st.range(0))));
  auto ops = sequence(blocks, 2000);
  for (auto _ : st) {
    blist_t bl = blist_create(blocks);
    // The whole range is freed into the new list first, giving the replay blocks to allocate. This
    // setup is timed too, as is the bitmap's construction.
    blist_free(bl, 0, blocks);
    replay(
        ops,
        [&](int c) {
          blist_blk_t b = blist_alloc(bl, c);
          // replay takes any negative block as failure.
          return b == SWAPBLK_NONE ? int64_t{-1} : b;
        },
        [&](int64_t b, int c) { blist_free(bl, b, c); });
    blist_destroy(bl);
  }
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(ops.size()));
}

void BM_bitmap(benchmark::State &st) {
  int64_t blocks = static_cast<int64_t>(bench::scaled(static_cast<size_t>(st.range(0))));
  auto ops = sequence(blocks, 2000);
  for (auto _ : st) {
    bitmap bm(blocks);
    replay(
        ops, [&](int c) { return bm.alloc(c); }, [&](int64_t b, int c) { bm.release(b, c); });
  }
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(ops.size()));
}

BENCHMARK(BM_kobj_call)->Name("method_call/kernel");
BENCHMARK(BM_direct_call)->Name("method_call/direct");
BENCHMARK(BM_virtual_call)->Name("method_call/virtual");
BENCHMARK(BM_blist)->Name("blocks_65536/kernel")->Arg(65536);
BENCHMARK(BM_bitmap)->Name("blocks_65536/bitmap")->Arg(65536);

}  // namespace

HALVERN_BENCH_MAIN()
