// 64 KiB synchronous overwrites of a 64 MiB file on UFS2 volumes (16384/2048)
// with one and with three snapshots, beside the same writes on a volume
// without any. Every block written first takes its copy-on-write; when the
// walk wraps, the snapshots are made anew (outside the timing), so each
// pass times the copies and not only the lookups that find them done. The
// smoke run's scale shrinks the file, never below one transfer.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "iso_fixture.h"
#include "sys/filedesc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs_image.h"

extern "C" void syncer_wheel_init(void *);
extern struct mtx sync_mtx;

namespace {

constexpr int64_t kXfer = 65536;

[[noreturn]] void fail(const char *what) {
  fprintf(stderr, "snap_cow_bench: %s\n", what);
  exit(1);
}

struct Volume {
  struct mount *mp = nullptr;
  struct vnode *vp = nullptr;  // the file, referenced
  int snapshots = 0;
  int taken = 0;  // snapshots made so far, for fresh names
};

class SnapRig : public IsoMount {
 public:
  void TestBody() override {}
  void up() {
    SetUp();
    if (!mtx_initialized(&sync_mtx)) syncer_wheel_init(nullptr);
    if (!ufstest::have_makefs()) fail("makefs is not installed");
    if (vfs_byname("ufs") == nullptr && vfs_register(&ufs_vfsconf) != 0) fail("ufs does not register");
    size_ = std::max<int64_t>(kXfer, int64_t(bench::scaled(64 << 20)) / kXfer * kXfer);
    char tmpl[] = "/tmp/snap_cow_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) fail("no temporary directory");
    std::string dir = tmpl, tree = dir + "/tree";
    std::string cmd = "mkdir -p " + tree + "/.snap && head -c " + std::to_string(size_) + " /dev/urandom > " + tree +
                      "/data";
    if (std::system(cmd.c_str()) != 0) fail("the source file was not written");
    // Room for the file, three snapshots' copies of it and their maps.
    int kib = int(size_ / 1024 * 5 + 16384);
    auto img = ufstest::makefs(2, 16384, 2048, kib, tree, 8);
    if (img.empty()) fail("makefs failed");
    (void)std::system(("rm -rf " + dir).c_str());
    for (int i = 0; i < 3; ++i) {
      std::string name = "md" + std::to_string(i);
      disk(img, name.c_str());
      Volume &v = vols_[i];
      if (mount({}, &v.mp, 0, name.c_str(), &ufs_vfsconf) != 0) fail("a volume does not mount");
      v.vp = walk(v.mp, "data");
      if (v.vp == nullptr) fail("the file is not found");
      (void)VOP_UNLOCK(v.vp, 0, curthread);
      v.snapshots = i == 0 ? 0 : i == 1 ? 1 : 3;
      renew(v);
    }
  }
  // The volume's snapshots removed and made again.
  void renew(Volume &v) {
    if (v.snapshots == 0) return;
    struct vnode *root;
    if (VFS_ROOT(v.mp, LK_EXCLUSIVE, &root, curthread) != 0) fail("no root");
    (void)VOP_UNLOCK(root, 0, curthread);
    struct filedesc *saved = main_.p.p_fd;
    main_.p.p_fd = fdinit(nullptr);
    main_.p.p_fd->fd_curdir = root;
    vref(root);
    main_.p.p_fd->fd_rootdir = root;
    for (int k = v.taken - v.snapshots; k < v.taken; ++k) {
      if (k < 0) continue;
      std::string name = "s" + std::to_string(k);
      struct vnode *dvp = walk(v.mp, ".snap");
      if (dvp == nullptr) fail("no snapshot directory");
      struct componentname cn = {};
      cn.cn_nameiop = DELETE;
      cn.cn_flags = CN_LOCK_PARENT | CN_LOCK_LEAF | CN_IS_LAST;
      cn.cn_thread = curthread;
      cn.cn_cred = curthread->td_ucred;
      cn.cn_pnbuf = name.data();
      cn.cn_nameptr = name.data();
      cn.cn_namelen = int32_t(name.size());
      struct vnode *found = nullptr;
      if (VOP_LOOKUP(dvp, &found, &cn) != 0 || VOP_REMOVE(dvp, found, &cn) != 0) fail("a snapshot is not removed");
      vput(found);
      vput(dvp);
    }
    for (int k = 0; k < v.snapshots; ++k) {
      std::string path = "/.snap/s" + std::to_string(v.taken++);
      if (ffs_snapshot(v.mp, path.c_str()) != 0) fail("a snapshot is not taken");
    }
    fdfree(&main_.td);
    main_.p.p_fd = saved;
    (void)VFS_SYNC(v.mp, MNT_WAIT, curthread);
    run_all();
  }
  int write(Volume &v, int64_t off) {
    struct iovec iov = {buf_.data(), uint32_t(kXfer)};
    struct uio uio = {&iov, 1, off, kXfer, SEG_SYS, DIR_WRITE, curthread};
    (void)vn_lock(v.vp, LK_EXCLUSIVE | LK_RETRY, curthread);
    int error = VOP_WRITE(v.vp, &uio, IOF_SYNC, curthread->td_ucred);
    (void)VOP_UNLOCK(v.vp, 0, curthread);
    return error != 0 || uio.remaining != 0 ? (error != 0 ? error : EIO) : 0;
  }
  Volume vols_[3];
  int64_t size_ = 0;
  std::vector<char> buf_ = std::vector<char>(kXfer, 'w');
};

SnapRig &rig() {
  static SnapRig *r = [] {
    auto *s = new SnapRig;
    s->up();
    return s;
  }();
  return *r;
}

void overwrite(benchmark::State &state, int which) {
  SnapRig &r = rig();
  Volume &v = r.vols_[which];
  int64_t off = 0;
  for (auto _ : state) {
    if (r.write(v, off) != 0) state.SkipWithError("write failed");
    off += kXfer;
    if (off >= r.size_) {
      off = 0;
      state.PauseTiming();
      r.renew(v);
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kXfer);
}

}  // namespace

BENCHMARK_CAPTURE(overwrite, one, 1)->Name("overwrite_64k_1snap/kernel")->UseRealTime();
BENCHMARK_CAPTURE(overwrite, none, 0)->Name("overwrite_64k_1snap/no_snapshot")->UseRealTime();
BENCHMARK_CAPTURE(overwrite, three, 2)->Name("overwrite_64k_3snap/kernel")->UseRealTime();
BENCHMARK_CAPTURE(overwrite, none, 0)->Name("overwrite_64k_3snap/no_snapshot")->UseRealTime();
HALVERN_BENCH_MAIN()
