// The swap pager's metadata beside std::unordered_map on the same keys:
// recording and dropping the blocks of 100,000 (object, page) pairs, and
// looking them up, over 16 objects whose pages come in runs of 8 out of
// every 32 (the stretches a swap record covers are a quarter full).
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/vmmeter.h"
#include "vm/swap_pager.h"
#include "vm/uma.h"
#include "vm/vm_object.h"
#include "vm/vm_pager.h"

// The metadata zone comes from the host heap here (zone_hooks.cc): it
// needs no address space of its own.
extern "C" int __wrap_uma_zone_set_obj(uma_zone_t, struct vm_object *, int) { return 1; }

namespace {

constexpr size_t kKeys = 100000;
constexpr int kObjects = 16;

struct key {
  int object;
  vm_pindex_t index;
};

struct key_hash {
  size_t operator()(uint64_t k) const { return std::hash<uint64_t>()(k); }
};

struct fixture {
  struct thread td = {};
  struct vm_object objects[kObjects] = {};
  std::vector<key> keys;
  std::unordered_map<uint64_t, int64_t, key_hash> map;

  fixture() {
    PCPU_SET(curthread, &td);
    mtx_init(&pbuf_mtx, "pbuf mutex", nullptr, MTX_DEF);
    pagertab[OBJT_SWAP]->pgo_init();
    cnt.v_page_count = 2 * kKeys;  // a metadata zone of one record per key at most
    swap_pager_swap_init();
    for (auto &o : objects) {
      mtx_init(&o.mtx, "vm object", nullptr, MTX_DEF);
      o.type = OBJT_DEFAULT;
    }
    size_t n = bench::scaled(kKeys);
    for (size_t i = 0; i < n; i++) {
      size_t run = i / 8;
      keys.push_back({static_cast<int>(run % kObjects), static_cast<vm_pindex_t>((run / kObjects) * 32 + i % 8)});
    }
  }
  static uint64_t packed(const key &k) { return (uint64_t(k.object) << 40) | k.index; }
  void build_all() {
    for (size_t i = 0; i < keys.size(); i++) {
      vm_object_t o = &objects[keys[i].object];
      VM_OBJECT_LOCK(o);
      swp_pager_meta_build(o, keys[i].index, static_cast<int64_t>(i));
      VM_OBJECT_UNLOCK(o);
    }
  }
  // Takes every block out again without freeing it: the blocks are only names here.
  void pop_all() {
    for (const key &k : keys) {
      vm_object_t o = &objects[k.object];
      VM_OBJECT_LOCK(o);
      benchmark::DoNotOptimize(swp_pager_meta_ctl(o, k.index, SWM_POP));
      VM_OBJECT_UNLOCK(o);
    }
  }
};

fixture &fx() {
  static fixture f;
  return f;
}

void build_kernel(benchmark::State &state) {
  fixture &f = fx();
  for (auto _ : state) {
    f.build_all();
    f.pop_all();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * f.keys.size()));
}
BENCHMARK(build_kernel)->Name("build+pop/kernel");

void build_map(benchmark::State &state) {
  fixture &f = fx();
  for (auto _ : state) {
    for (size_t i = 0; i < f.keys.size(); i++) f.map[fixture::packed(f.keys[i])] = static_cast<int64_t>(i);
    for (const key &k : f.keys) {
      auto it = f.map.find(fixture::packed(k));
      benchmark::DoNotOptimize(it->second);
      f.map.erase(it);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * f.keys.size()));
}
BENCHMARK(build_map)->Name("build+pop/unordered_map");

void lookup_kernel(benchmark::State &state) {
  fixture &f = fx();
  f.build_all();
  size_t i = 0, n = f.keys.size();
  for (auto _ : state) {
    const key &k = f.keys[i];
    vm_object_t o = &f.objects[k.object];
    VM_OBJECT_LOCK(o);
    benchmark::DoNotOptimize(swp_pager_meta_ctl(o, k.index, 0));
    VM_OBJECT_UNLOCK(o);
    i = (i + 7919) % n;
  }
  f.pop_all();
}
BENCHMARK(lookup_kernel)->Name("lookup/kernel");

void lookup_map(benchmark::State &state) {
  fixture &f = fx();
  for (size_t i = 0; i < f.keys.size(); i++) f.map[fixture::packed(f.keys[i])] = static_cast<int64_t>(i);
  size_t i = 0, n = f.keys.size();
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.map.find(fixture::packed(f.keys[i]))->second);
    i = (i + 7919) % n;
  }
  f.map.clear();
}
BENCHMARK(lookup_map)->Name("lookup/unordered_map");

}  // namespace

int main(int argc, char **argv) { return bench::run(argc, argv); }
