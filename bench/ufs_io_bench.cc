// 64 KiB sequential reads and writes of one large file through UFS and the
// buffer cache, on a makefs UFS2 volume (16384/2048) mounted read-write
// from a test disk of the storage tests' fixture, beside pread and pwrite
// of the same amount from the image file on the host. Two files of one size
// are walked: one opened as a descriptor's open opens it (VOP_OPEN gives it
// its VM object, so its buffers are windows onto the object's pages, the
// path a read(2) takes), and one never opened, whose buffers hold wired
// pages of their own (the `_unopened` groups). Each transfer carries
// the sequential count a descriptor's stream of them reaches, so that reads
// are clustered and read ahead as a read(2) loop's are. The file is 64 MiB
// (the smoke run's scale shrinks it, never below one transfer); writes
// overwrite the file's allocated blocks, so they time the write path
// without the allocator.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "iso_fixture.h"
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
  fprintf(stderr, "ufs_io_bench: %s\n", what);
  exit(1);
}

class UfsRig : public IsoMount {
 public:
  void TestBody() override {}
  void up() {
    SetUp();
    if (!mtx_initialized(&sync_mtx)) syncer_wheel_init(nullptr);
    if (!ufstest::have_makefs()) {
      fprintf(stderr, "ufs_io_bench: makefs is not installed\n");
      exit(1);
    }
    size_ = std::max<int64_t>(kXfer, int64_t(bench::scaled(64 << 20)) / kXfer * kXfer);
    char tmpl[] = "/tmp/ufs_io_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) fail("no temporary directory");
    dir_ = tmpl;
    std::string tree = dir_ + "/tree";
    std::string cmd = "mkdir -p " + tree + " && head -c " + std::to_string(size_) + " /dev/urandom > " + tree +
                      "/data && head -c " + std::to_string(size_) + " /dev/urandom > " + tree + "/opened";
    if (std::system(cmd.c_str()) != 0) fail("the source files were not written");
    int kib = int(size_ / 1024 * 5 / 2 + 8192);
    auto img = ufstest::makefs(2, 16384, 2048, kib, tree);
    if (img.empty()) fail("makefs failed");
    image_path_ = dir_ + "/image";
    {
      std::ofstream f(image_path_, std::ios::binary);
      f.write(reinterpret_cast<const char *>(img.data()), std::streamsize(img.size()));
    }
    host_ = fopen(image_path_.c_str(), "r+b");
    if (host_ == nullptr) fail("the image file does not open");
    host_fd_ = fileno(host_);
    image_size_ = int64_t(img.size());
    disk(img, "md0")->unlogged = true;  // no test reads its requests back
    // Registering the type makes its item zones, as at start-up.
    if (vfs_byname("ufs") == nullptr && vfs_register(&ufs_vfsconf) != 0) fail("ufs does not register");
    if (mount({}, &mp_, 0, "md0", &ufs_vfsconf) != 0) fail("the volume does not mount");
    vp_ = walk(mp_, "data");
    opened_ = walk(mp_, "opened");
    if (vp_ == nullptr || opened_ == nullptr) fail("the files are not found");
    if (VOP_OPEN(opened_, kFread | kFwrite, curthread->td_ucred, curthread, -1) != 0 || opened_->v_object == nullptr)
      fail("the file does not open with a VM object");
    (void)VOP_UNLOCK(vp_, 0, curthread);
    (void)VOP_UNLOCK(opened_, 0, curthread);
    std::string rm = "rm -rf " + dir_;
    (void)std::system(rm.c_str());  // the open descriptor keeps the image
  }
  int io(bool opened, bool write, int64_t off) {
    struct vnode *vp = opened ? opened_ : vp_;
    struct iovec iov = {buf_.data(), uint32_t(kXfer)};
    struct uio uio = {&iov, 1, off, kXfer, SEG_SYS, write ? DIR_WRITE : DIR_READ, curthread};
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
    // The sequential count a descriptor's read or write of a stream like
    // this one carries after its first few transfers (vn_read, vn_write).
    const int ioflag = IOF_SEQMAX << IOF_SEQSHIFT;
    int error = write ? VOP_WRITE(vp, &uio, ioflag, curthread->td_ucred)
                      : VOP_READ(vp, &uio, ioflag, curthread->td_ucred);
    (void)VOP_UNLOCK(vp, 0, curthread);
    return error != 0 || uio.remaining != 0 ? (error != 0 ? error : EIO) : 0;
  }
  int64_t size_ = 0, image_size_ = 0;
  FILE *host_ = nullptr;
  int host_fd_ = -1;
  std::vector<char> buf_ = std::vector<char>(kXfer, 'w');

 private:
  std::string dir_, image_path_;
  struct mount *mp_ = nullptr;
  struct vnode *vp_ = nullptr, *opened_ = nullptr;
  static constexpr int kFread = 0x0001, kFwrite = 0x0002;
};

UfsRig &rig() {
  static UfsRig *r = [] {
    auto *u = new UfsRig;
    u->up();
    return u;
  }();
  return *r;
}

template <bool Opened, bool Write>
void through_ufs(benchmark::State &state) {
  UfsRig &r = rig();
  int64_t off = 0;
  for (auto _ : state) {
    if (r.io(Opened, Write, off) != 0) state.SkipWithError("transfer failed");
    off = off + kXfer >= r.size_ ? 0 : off + kXfer;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kXfer);
}

// The same walk over the image file's first bytes of the file's size.
template <bool Write>
void host_file(benchmark::State &state) {
  UfsRig &r = rig();
  int64_t off = 0, span = std::min(r.size_, r.image_size_ / kXfer * kXfer);
  for (auto _ : state) {
    ssize_t n = Write ? pwrite(r.host_fd_, r.buf_.data(), size_t(kXfer), off)
                      : pread(r.host_fd_, r.buf_.data(), size_t(kXfer), off);
    if (n != kXfer) state.SkipWithError("host transfer failed");
    off = off + kXfer >= span ? 0 : off + kXfer;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kXfer);
}

}  // namespace

BENCHMARK(through_ufs<true, false>)->Name("read_64k/kernel")->UseRealTime();
BENCHMARK(host_file<false>)->Name("read_64k/host_pread")->UseRealTime();
BENCHMARK(through_ufs<false, false>)->Name("read_64k_unopened/kernel")->UseRealTime();
BENCHMARK(host_file<false>)->Name("read_64k_unopened/host_pread")->UseRealTime();
BENCHMARK(through_ufs<true, true>)->Name("write_64k/kernel")->UseRealTime();
BENCHMARK(host_file<true>)->Name("write_64k/host_pwrite")->UseRealTime();
BENCHMARK(through_ufs<false, true>)->Name("write_64k_unopened/kernel")->UseRealTime();
BENCHMARK(host_file<true>)->Name("write_64k_unopened/host_pwrite")->UseRealTime();
HALVERN_BENCH_MAIN()
