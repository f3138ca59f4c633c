// Metadata-heavy work on UFS with soft updates beside the same work with
// synchronous metadata writes: each iteration creates and then removes a
// batch of small files (10,000; the smoke run's scale shrinks it) in one
// directory of a makefs UFS2 volume (16384/2048) mounted read-write from a
// test disk of the storage tests' fixture. The soft-updates volume is the
// reference; the closing table gives the synchronous one's time over it,
// the ratio of files per second.
#include <cstdlib>
#include <string>

#include "bench_support.h"
#include "ufs_fixture.h"
#include "sys/mount.h"
#include "sys/vnode.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs_image.h"

namespace {

[[noreturn]] void fail(const char *what) {
  fprintf(stderr, "softdep_meta_bench: %s\n", what);
  exit(1);
}

class MetaRig : public UfsNames {
 public:
  void TestBody() override {}
  void up() {
    SetUp();
    if (!ufstest::have_makefs()) fail("makefs is not installed");
    files_ = int(bench::scaled(10000));
    auto img = ufstest::makefs(2, 16384, 2048, 65536, ufstest::source_tree(), files_ + 100);
    if (img.empty()) fail("makefs failed");
    auto soft = img;
    if (!ufstest::set_softdep(soft)) fail("the soft-updates flag was not set");
    if (mount_ufs(soft, &soft_, 0) != 0 || mount_ufs(img, &plain_, 0) != 0) fail("a volume does not mount");
    if ((soft_->mnt_flag & MF_SOFTDEP) == 0) fail("soft updates are not on");
  }
  // One batch: every file made, then every one removed.
  void batch(struct mount *m) {
    mp = m;
    for (int i = 0; i < files_; i++)
      if (make("dir", "f" + std::to_string(i), VREG) != 0) fail("a create failed");
    for (int i = 0; i < files_; i++)
      if (unlink("dir", "f" + std::to_string(i)) != 0) fail("a remove failed");
  }
  int files_ = 0;
  struct mount *soft_ = nullptr, *plain_ = nullptr;
};

MetaRig &rig() {
  static MetaRig *r = [] {
    auto *m = new MetaRig;
    m->up();
    return m;
  }();
  return *r;
}

void create_remove(benchmark::State &state, bool softdep) {
  MetaRig &r = rig();
  for (auto _ : state) r.batch(softdep ? r.soft_ : r.plain_);
  state.counters["files"] = r.files_;
  state.SetItemsProcessed(int64_t(state.iterations()) * r.files_);
}

}  // namespace

BENCHMARK_CAPTURE(create_remove, soft, true)->Name("create_remove/kernel_softdep")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(create_remove, sync, false)->Name("create_remove/synchronous")->UseRealTime()->Unit(benchmark::kMillisecond);
HALVERN_BENCH_MAIN()
