// Path lookup of a 6-component path over the test file system, with every
// component in the name cache (warm) and with the cache purged before each
// lookup (cold), beside std::unordered_map finds of the same six names.
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "kern/testfs/testfs.h"
#include "sys/filedesc.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/ucred.h"
#include "sys/vnode.h"

namespace {

// Must list the components of kPath in order: the tree is built from these names and looked up by
// that path. The last one becomes a regular file, the others directories.
const char *const kNames[] = {"usr", "local", "share", "halvern", "examples", "config"};
constexpr const char *kPath = "/usr/local/share/halvern/examples/config";

struct fixture {
  struct thread td = {};
  struct proc p = {};
  struct ucred cred = {};
  testfs *fs = nullptr;
  std::unordered_map<std::string, uint32_t> map;  // "parent/name" → node

  fixture() {
    // The current thread and its credentials are in place before any file system call below.
    PCPU_SET(curthread, &td);
    td.td_proc = &p;
    td.td_ucred = &cred;
    p.p_ucred = &cred;
    if (!mtx_initialized(&Giant)) mtx_init(&Giant, "Giant", nullptr, MTX_DEF | MTX_RECURSE);
    testfs_kernel_init();
    fs = testfs_create();
    p.p_fd = fdinit(nullptr);
    // Node 1 is the root. Each new node becomes the parent of the next name, so the map's first
    // key is "1/usr".
    uint32_t dir = 1;
    for (const char *n : kNames) {
      // Compares pointers, not text, which works because n is taken from the same array.
      uint32_t child = testfs_mknode(fs, dir, n, n == kNames[5] ? VREG : VDIR);
      fs->nodes[child].mode = 0755;
      map[std::to_string(dir) + "/" + n] = child;
      dir = child;
    }
    struct vnode *root;
    (void)testfs_vget(fs, 1, 0, &root);
    // The root vnode is stored in two fields, the current directory and the root directory, so it
    // gets one more reference.
    vref(root);
    p.p_fd->fd_curdir = root;
    p.p_fd->fd_rootdir = root;
  }
  // A successful namei returns a referenced vnode. Dropping it here keeps the count level over any
  // number of iterations.
  void lookup() {
    struct nameidata nd;
    NDINIT(&nd, LOOKUP, CN_FOLLOW, SEG_SYS, kPath, &td);
    if (namei(&nd) == 0) vrele(nd.ni_vp);
  }
  // Each find needs the node the previous one gave, as in a path walk. The result is not checked:
  // the constructor has put in every key asked for.
  uint32_t map_lookup() {
    uint32_t dir = 1;
    for (const char *n : kNames) dir = map.find(std::to_string(dir) + "/" + n)->second;
    return dir;
  }
};

fixture &fx() {
  static fixture f;
  return f;
}

void warm_kernel(benchmark::State &state) {
  fixture &f = fx();
  // One lookup before the loop fills the name cache, so the first timed one is already warm.
  f.lookup();
  for (auto _ : state) f.lookup();
}
BENCHMARK(warm_kernel)->Name("warm/kernel");

void warm_map(benchmark::State &state) {
  fixture &f = fx();
  for (auto _ : state) benchmark::DoNotOptimize(f.map_lookup());
}
BENCHMARK(warm_map)->Name("warm/unordered_map");

void cold_kernel(benchmark::State &state) {
  fixture &f = fx();
  for (auto _ : state) {
    // The purge is inside the timed loop, so its cost is part of the cold figure.
    cache_purgevfs(&f.fs->mnt);
    f.lookup();
  }
}
BENCHMARK(cold_kernel)->Name("cold/kernel");

// The map has nothing to purge: this does the same work as warm_map and gives the cold row its own
// baseline.
void cold_map(benchmark::State &state) {
  fixture &f = fx();
  for (auto _ : state) benchmark::DoNotOptimize(f.map_lookup());
}
BENCHMARK(cold_map)->Name("cold/unordered_map");

}  // namespace

int main(int argc, char **argv) { return bench::run(argc, argv); }
