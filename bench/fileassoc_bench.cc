// File-association lookups over 10,000 files of one mount (a table of 4,096
// buckets, each lookup given the file id as its hint), beside
// std::unordered_map finds keyed by file id.
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "sys/fileassoc.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/ucred.h"
#include "sys/vnode.h"

extern "C" void *halvern_malloc(size_t size, struct malloc_type *type, int flags);

namespace {

struct fixture {
  struct thread td = {};
  struct proc p = {};
  struct ucred cred = {};
  struct mount mnt = {};
  struct vnode vn = {};
  int hook = -1;
  std::vector<uint32_t> ids;
  std::unordered_map<uint32_t, void *> map;

  fixture() {
    PCPU_SET(curthread, &td);
    td.td_proc = &p;
    td.td_ucred = &cred;
    p.p_ucred = &cred;
    if (!mtx_initialized(&Giant)) mtx_init(&Giant, "Giant", nullptr, MTX_DEF | MTX_RECURSE);
    vn.v_mount = &mnt;
    hook = fileassoc_register("bench", nullptr, nullptr);
    (void)fileassoc_table_add(&mnt, 4096);
    size_t files = bench::scaled(10000);
    for (size_t i = 0; i < files; i++) {
      uint32_t id = static_cast<uint32_t>(2 + i * 7);  // file ids as a file system hands them out, spread
      void *data = halvern_malloc(8, M_TEMP, M_WAITOK);
      (void)fileassoc_add_hint(&vn, hook, data, 8, id);
      ids.push_back(id);
      map[id] = data;
    }
  }
};

fixture &fx() {
  static fixture f;
  return f;
}

void lookup_kernel(benchmark::State &state) {
  fixture &f = fx();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fileassoc_lookup_hint(&f.vn, f.hook, f.ids[i], nullptr));
    if (++i == f.ids.size()) i = 0;
  }
}
BENCHMARK(lookup_kernel)->Name("lookup/kernel");

void lookup_map(benchmark::State &state) {
  fixture &f = fx();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.map.find(f.ids[i])->second);
    if (++i == f.ids.size()) i = 0;
  }
}
BENCHMARK(lookup_map)->Name("lookup/unordered_map");

}  // namespace

int main(int argc, char **argv) { return bench::run(argc, argv); }
