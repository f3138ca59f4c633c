// Swap-backed memory disks on a booted kernel (48 MiB, no swap device):
// init, whose first code is replaced here, attaches units through "mdctl"
// and reads and writes one through its device node across page edges.
// Pages of the unit's memory object that were never written read as
// zeros; a partial write keeps the rest of its page.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "board.h"
#include "dev/md/md.h"
#include "geom/geom.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/uio.h"
#include "sys/vfs_syscalls.h"

extern "C" int kern_preadv(struct thread *td, int fd, struct uio *uio, int64_t offset);
extern "C" int kern_pwritev(struct thread *td, int fd, struct uio *uio, int64_t offset);

namespace {

constexpr int kDone = 44;
constexpr int64_t kSize = 64 * 4096;

int attach(struct thread *td, int64_t size, uint32_t options, uint32_t *unit) {
  struct md_ioctl m = {};
  m.md_type = MD_SWAP;
  m.md_mediasize = size;
  m.md_options = options | MD_AUTOUNIT;
  int error = status_dev->si_devsw->d_ioctl(status_dev, MDIOCATTACH, reinterpret_cast<caddr_t>(&m), 0, td);
  if (unit != nullptr) *unit = m.md_unit;
  return error;
}

int transfer(struct thread *td, int fd, bool write, std::vector<unsigned char> &buf, int64_t off) {
  struct iovec iov = {buf.data(), static_cast<uint32_t>(buf.size())};
  struct uio uio = {&iov, 1, 0, static_cast<int32_t>(buf.size()), SEG_SYS, write ? DIR_WRITE : DIR_READ, td};
  int error = write ? kern_pwritev(td, fd, &uio, off) : kern_preadv(td, fd, &uio, off);
  return error != 0 ? error : uio.remaining;
}

}  // namespace

extern "C" void start_init(void *, struct trapframe *) {
  struct thread *td = curthread;
  mtx_lock(&Giant);
  vfs_mountroot();
  mtx_unlock(&Giant);
  int error;
  fprintf(stderr, "size 4097: %d\n", attach(td, 4097, 0, nullptr));
  fprintf(stderr, "size 0: %d\n", attach(td, 0, 0, nullptr));
  fprintf(stderr, "reserve without swap: %d\n", attach(td, kSize, MD_RESERVE, nullptr));
  uint32_t unit = 0;
  error = attach(td, kSize, MD_FORCE, &unit);
  fprintf(stderr, "attach: %d unit %u\n", error, unit);
  g_waitidle();  // the node is made by an event, as on the way back to user mode
  std::string path = "/dev/md" + std::to_string(unit);
  error = kern_open(td, path.c_str(), SEG_SYS, O_RDWR, 0);
  int fd = td->td_retval[0];
  fprintf(stderr, "open %d\n", error);
  // Nine sectors from the last sector of page 2 on: pages 2 and 3 in part.
  std::vector<unsigned char> w(9 * 512), r(kSize);
  for (size_t i = 0; i < w.size(); i++) w[i] = static_cast<unsigned char>(i * 7 + 1);
  int64_t at = 3 * 4096 - 512;
  fprintf(stderr, "write %d\n", transfer(td, fd, true, w, at));
  fprintf(stderr, "read %d\n", transfer(td, fd, false, r, 0));
  int bad = 0;
  for (int64_t i = 0; i < kSize; i++) {
    unsigned char want = i >= at && i < at + int64_t(w.size()) ? w[size_t(i - at)] : 0;
    bad += r[size_t(i)] != want;
  }
  fprintf(stderr, "bytes differing %d\n", bad);
  // The rest of page 3 after a second partial write over its end.
  std::vector<unsigned char> w2(512, 0xAB), r2(4096);
  fprintf(stderr, "write %d\n", transfer(td, fd, true, w2, 4 * 4096 - 512));
  fprintf(stderr, "read %d\n", transfer(td, fd, false, r2, 3 * 4096));
  bad = 0;
  for (int i = 0; i < 4096; i++) {
    int64_t o = 3 * 4096 + i;
    unsigned char want = o >= 4 * 4096 - 512 ? 0xAB : (o < at + int64_t(w.size()) ? w[size_t(o - at)] : 0);
    bad += r2[size_t(i)] != want;
  }
  fprintf(stderr, "page 3 differing %d\n", bad);
  fprintf(stderr, "close %d\n", kern_close(td, fd));
  struct md_ioctl d = {};
  d.md_unit = unit;
  fprintf(stderr, "detach %d\n", status_dev->si_devsw->d_ioctl(status_dev, MDIOCDETACH, reinterpret_cast<caddr_t>(&d), 0, td));
  _exit(kDone);
}

namespace {

TEST(MdSwapBoot, UnitsOfSwapBackedMemory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char dir[] = "/tmp/md_swap_boot.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string d = dir, iso = d + "/root.iso";
  std::string cmd = "mkdir -p " + d + "/t/dev && xorriso -as mkisofs -quiet -R -o " + iso + " " + d + "/t >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "xorriso could not make the root image";
  EXPECT_EXIT(
      {
        board_config cfg;
        cfg.memsize = 48u << 20;
        cfg.settings.push_back({"clock", "virtual"});
        cfg.modules.push_back({"md_image", iso});
        cfg.env.push_back("vfs.root.mountfrom=cd9660:/dev/md0");
        board_load(cfg);
        board_enter();
      },
      ::testing::ExitedWithCode(kDone),
      "size 4097: 33\n"
      "size 0: 33\n"
      "reserve without swap: 33\n"
      "attach: 0 unit 1\n"
      "open 0\n"
      "write 0\n"
      "read 0\n"
      "bytes differing 0\n"
      "write 0\n"
      "read 0\n"
      "page 3 differing 0\n"
      "close 0\n"
      "detach 0\n");
  std::system(("rm -rf " + d).c_str());
}

}  // namespace
