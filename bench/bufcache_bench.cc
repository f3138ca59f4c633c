// The buffer cache's lookups beside std::map on the same keys: getblk hits
// (each buffer locked, taken off its queue and released again with
// bqrelse) and gbincore over the splay tree of one vnode's clean list, in
// sequential and random order, over 20,000 cached blocks.
#include <map>
#include <vector>

#include "bench_support.h"
#include "buffer_map_stub.h"
#include "sys/buf.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/vnode.h"
#include "vm/test_vnode.h"

namespace {

constexpr size_t kBlocks = 20000;
constexpr int kBsize = 512;

void no_strategy(struct bufobj *, struct buf *bp) { bufdone(bp); }

struct fixture {
  struct thread td = {};
  std::vector<char> arrays;
  test_vnode tv{&default_vnodeops, no_strategy, kBsize};
  std::vector<int64_t> keys;  // the cached blocks: every third block number
  std::map<int64_t, struct buf *> map;

  fixture() {
    PCPU_SET(curthread, &td);
    size_t n = bench::scaled(kBlocks);
    buffer_map_stub_init(arrays, static_cast<int>(n + 64), 65536);
    for (size_t i = 0; i < n; i++) {
      int64_t blk = static_cast<int64_t>(i) * 3;
      struct buf *bp = getblk(&tv.vn, blk, kBsize, 0, 0, 0);
      bp->b_flags |= B_CACHE;
      bqrelse(bp);
      keys.push_back(blk);
      map[blk] = bp;
    }
  }
  // The cached blocks' storage goes with the arrays that hold the buffers.
  ~fixture() { buffer_map_stub_release(arrays); }
  size_t size() const { return keys.size(); }
};

fixture &fx() {
  static fixture f;
  return f;
}

// A walk over every key: one step in sequence, or a large prime stride
// that visits them all in a scattered order.
size_t next(size_t i, size_t n, bool random) { return random ? (i + 7919) % n : (i + 1 == n ? 0 : i + 1); }

void getblk_kernel(benchmark::State &state) {
  fixture &f = fx();
  size_t i = 0, n = f.size();
  for (auto _ : state) {
    struct buf *const bp = getblk(&f.tv.vn, f.keys[i], kBsize, 0, 0, 0);
    benchmark::DoNotOptimize(bp);
    bqrelse(bp);
    i = next(i, n, true);
  }
}
BENCHMARK(getblk_kernel)->Name("getblk_hit/kernel");

void getblk_map(benchmark::State &state) {
  fixture &f = fx();
  size_t i = 0, n = f.size();
  for (auto _ : state) {
    struct buf *const bp = f.map.find(f.keys[i])->second;
    benchmark::DoNotOptimize(bp);
    i = next(i, n, true);
  }
}
BENCHMARK(getblk_map)->Name("getblk_hit/std_map");

template <bool Random>
void gbincore_kernel(benchmark::State &state) {
  fixture &f = fx();
  size_t i = 0, n = f.size();
  struct bufobj *bo = &f.tv.vn.v_bufobj;
  BO_LOCK(bo);
  for (auto _ : state) {
    benchmark::DoNotOptimize(gbincore(bo, f.keys[i]));
    i = next(i, n, Random);
  }
  BO_UNLOCK(bo);
}
BENCHMARK(gbincore_kernel<false>)->Name("gbincore_sequential/kernel");
BENCHMARK(gbincore_kernel<true>)->Name("gbincore_random/kernel");

template <bool Random>
void gbincore_map(benchmark::State &state) {
  fixture &f = fx();
  size_t i = 0, n = f.size();
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.map.find(f.keys[i])->second);
    i = next(i, n, Random);
  }
}
BENCHMARK(gbincore_map<false>)->Name("gbincore_sequential/std_map");
BENCHMARK(gbincore_map<true>)->Name("gbincore_random/std_map");

}  // namespace

HALVERN_BENCH_MAIN()
