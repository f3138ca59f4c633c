// The vnode hash beside std::unordered_map on the same keys: hits (each a
// reference taken and dropped, as file systems use it) and misses over
// 50,000 vnodes of one mount.
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/vnode.h"

// Times vnode lookups by mount and key, hits and misses, through vfs_hash_get and through an
// unordered_map. The four benchmarks share one fixture, built on first use, which enters each
// vnode in both tables under the same key. Hits and misses step through the vnodes with the same
// stride, so both tables see the same sequence.
void vfs_hashinit(void *);

namespace {

constexpr size_t kVnodes = 50000;

struct fixture {
  struct thread td = {};
  struct mount mnt = {};
  std::vector<struct vnode> vnodes;
  std::unordered_map<uint64_t, struct vnode *> map;

  fixture() : vnodes(bench::scaled(kVnodes)) {
    PCPU_SET(curthread, &td);
    // Has to come before vfs_hashinit, which sizes its table from desiredvnodes.
    desiredvnodes = static_cast<int>(kVnodes);
    vfs_hashinit(nullptr);
    mnt.mnt_hashseed = 0x9e3779b9u;
    for (size_t i = 0; i < vnodes.size(); i++) {
      struct vnode *vp = &vnodes[i];
      mtx_init(&vp->v_interlock, "vnode interlock", nullptr, MTX_DEF);
      vp->v_mount = &mnt;
      vp->v_usecount = 1;  // a user stays: a hit's reference only counts
      vp->v_holdcnt = 1;
      vfs_hash_rehash(vp, key(i));
      // The shift clears the low 32 bits, so the XOR merely joins the mount's part and the key
      // without mixing them.
      map[(uint64_t{reinterpret_cast<uintptr_t>(&mnt)} << 32) ^ key(i)] = vp;
    }
  }
  // Keys run 3, 10, 17 and so on, so key + 1 (4, 11, 18) belongs to no vnode; the miss benchmarks
  // rely on that gap.
  static uint32_t key(size_t i) { return static_cast<uint32_t>(i * 7 + 3); }
};

fixture &fx() {
  static fixture f;
  return f;
}

void hit_kernel(benchmark::State &state) {
  fixture &f = fx();
  size_t i = 0, n = f.vnodes.size();
  for (auto _ : state) {
    struct vnode *vp;
    (void)vfs_hash_get(&f.mnt, fixture::key(i), 0, &f.td, &vp, nullptr, nullptr);
    benchmark::DoNotOptimize(vp);
    // Gives back the hit's reference, so the count returns to the fixture's one.
    vrele(vp);
    i = (i + 7919) % n;
  }
}
BENCHMARK(hit_kernel)->Name("hit/kernel");

void hit_map(benchmark::State &state) {
  fixture &f = fx();
  size_t i = 0, n = f.vnodes.size();
  uint64_t m = uint64_t{reinterpret_cast<uintptr_t>(&f.mnt)} << 32;
  for (auto _ : state) {
    // Dereferenced without a check because the fixture stored every key probed here.
    struct vnode *vp = f.map.find(m ^ fixture::key(i))->second;
    benchmark::DoNotOptimize(vp);
    i = (i + 7919) % n;
  }
}
BENCHMARK(hit_map)->Name("hit/unordered_map");

void miss_kernel(benchmark::State &state) {
  fixture &f = fx();
  size_t i = 0, n = f.vnodes.size();
  for (auto _ : state) {
    struct vnode *vp;
    (void)vfs_hash_get(&f.mnt, fixture::key(i) + 1, 0, &f.td, &vp, nullptr, nullptr);
    benchmark::DoNotOptimize(vp);
    i = (i + 7919) % n;
  }
}
BENCHMARK(miss_kernel)->Name("miss/kernel");

void miss_map(benchmark::State &state) {
  fixture &f = fx();
  size_t i = 0, n = f.vnodes.size();
  uint64_t m = uint64_t{reinterpret_cast<uintptr_t>(&f.mnt)} << 32;
  for (auto _ : state) {
    auto it = f.map.find(m ^ (fixture::key(i) + 1));
    benchmark::DoNotOptimize(it);
    i = (i + 7919) % n;
  }
}
BENCHMARK(miss_map)->Name("miss/unordered_map");

}  // namespace

int main(int argc, char **argv) { return bench::run(argc, argv); }
