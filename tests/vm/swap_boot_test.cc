// Whole boots of the smallest board (16 MiB) with swap on memory disks,
// init's first code replaced here. In the first, init adds a preloaded disk
// with swapon, fills more anonymous memory than the board has, so that the
// page-out daemon must send some of it to swap, reads it all back, and then
// removes the disk, first while its contents would not fit and then with
// fewer pages left. In the second, a disk under swap is detached by force:
// its transfers fail, and it is removed by the path it was added by once
// nothing it held is in use.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board.h"
#include "dev/md/md.h"
#include "geom/geom.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/vnode.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vmmeter.h"
#include "vm/swap_pager.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pageout.h"
#include "vm/vm_pager.h"

#include "support/swap_pages.h"

namespace {

constexpr int kDone = 43;
constexpr uint64_t kBoardMemory = 20u << 20;

enum class scenario { paging, gone_disk };
scenario run;  // set by the test before the board starts
constexpr int kSwapPages = 1024;  // 4 MiB
constexpr int kSpare = 40;  // pages kept until the disk is removed

std::string tmpdir() {
  static const std::string d = [] {
    char dir[] = "/tmp/halvern-swap.XXXXXX";
    return mkdtemp(dir) != nullptr ? std::string(dir) : std::string();
  }();
  return d;
}

using swappages::fill;
using swappages::flush;
using swappages::reread;

int sysctl_int(const char *name, int *value, const int *set = nullptr) {
  size_t len = sizeof *value;
  return kernel_sysctlbyname(nullptr, name, value, &len, set, set ? sizeof *set : 0, nullptr, 0);
}

int swap_info(int n, int32_t out[5]) {
  char name[32];
  snprintf(name, sizeof name, "vm.swap_info.%d", n);
  size_t len = 20;
  int mib[CTL_MAXNAME], qoid[2] = {0, 3};
  size_t miblen = sizeof mib;
  const char node[] = "vm.swap_info";
  int error = kernel_sysctl(nullptr, qoid, 2, mib, &miblen, node, strlen(node), &miblen, 0);
  if (error != 0) return error;
  mib[miblen / sizeof(int)] = n;
  return kernel_sysctl(nullptr, mib, static_cast<u_int>(miblen / sizeof(int) + 1), out, &len, nullptr, 0, nullptr, 0);
}

// Pages that differ from what was written, over [first, first + n).
int damaged(vm_offset_t base, uint32_t first, uint32_t n, uint32_t seed) {
  std::vector<uint32_t> want(PAGE_SIZE / 4), got(PAGE_SIZE / 4);
  int bad = 0;
  for (uint32_t p = first; p < first + n; p++) {
    fill(want.data(), p, seed);
    if (copyin(reinterpret_cast<void *>(base + p * PAGE_SIZE), got.data(), PAGE_SIZE) != 0 || got != want) bad++;
  }
  return bad;
}

int md_request(struct thread *td, u_long cmd, struct md_ioctl *m) {
  return status_dev->si_devsw->d_ioctl(status_dev, cmd, reinterpret_cast<caddr_t>(m), 0, td);
}

vm_object_t filled_object(int n) { return swappages::filled_object(n, 9); }

// Whether GEOM still has the provider `name`.
bool provider_exists(const char *name) {
  g_topology_lock();
  bool found = g_provider_by_name(name) != nullptr;
  g_topology_unlock();
  return found;
}

// The users of the vnode `path` names, not counting this look-up's.
int users(struct thread *td, const char *path) {
  struct nameidata nd;
  NDINIT(&nd, LOOKUP, CN_FOLLOW, SEG_SYS, path, td);
  if (namei(&nd) != 0) return -1;
  NDFREE(&nd, ND_ONLY_BUFFER);
  int n = nd.ni_vp->v_usecount - 1;
  vrele(nd.ni_vp);
  return n;
}

void paging(struct thread *td) {
  struct proc *p = td->td_proc;
  int old = 0, zero = 0;
  sysctl_int("vm.disable_swapspace_pageouts", &old, &zero);
  int idle = users(td, "/dev/md1");
  fprintf(stderr, "swapon %d\n", kern_swapon(td, "/dev/md1", SEG_SYS));
  fprintf(stderr, "again %d\n", kern_swapon(td, "/dev/md1", SEG_SYS));
  fprintf(stderr, "local file %d\n", kern_swapon(td, "/file", SEG_SYS));
  int32_t info[5] = {};
  int error = swap_info(0, info);
  fprintf(stderr, "info %d: version %d pages %d\n", error, info[0], info[3]);
  fprintf(stderr, "info.1 %d\n", swap_info(1, info));

  // More anonymous memory than the board has.
  auto pages = static_cast<uint32_t>(cnt.v_free_count + cnt.v_cache_count + 300);
  vm_map_t map = &p->p_vmspace->vm_map;
  vm_offset_t base = 0x10000000;
  if (vm_map_find(map, nullptr, 0, &base, pages * PAGE_SIZE, 0, VM_PROT_ALL, VM_PROT_ALL, 0) != KR_SUCCESS)
    _exit(1);
  std::vector<uint32_t> buf(PAGE_SIZE / 4);
  uint32_t swapouts = cnt.v_swappgsout;
  for (uint32_t i = 0; i < pages; i++) {
    fill(buf.data(), i, 7);
    if (copyout(buf.data(), reinterpret_cast<void *>(base + i * PAGE_SIZE), PAGE_SIZE) != 0) _exit(2);
  }
  uint32_t swapins = cnt.v_swappgsin;
  int bad = damaged(base, 0, pages, 7);
  fprintf(stderr, "paged out %d, in %d, damaged %d, peak moved %d\n", cnt.v_swappgsout > swapouts,
          cnt.v_swappgsin > swapins, bad, peak_swap_used > 0);

  // Its contents would not fit in memory: refused, and the disk stays.
  error = kern_swapoff(td, "/dev/md1", SEG_SYS);
  fprintf(stderr, "swapoff full %d, devices %d\n", error, nswapdev);

  // With little left on it, every page comes back.
  if (vm_map_remove(map, base, base + (pages - kSpare) * PAGE_SIZE) != KR_SUCCESS) _exit(3);
  error = kern_swapoff(td, "/dev/md1", SEG_SYS);
  fprintf(stderr, "swapoff %d, devices %d, full %d/%d, used %d\n", error, nswapdev, swap_pager_full,
          swap_pager_almost_full, cur_swap_used);
  fprintf(stderr, "kept damaged %d, node users as before %d\n", damaged(base, pages - kSpare, kSpare, 7),
          users(td, "/dev/md1") == idle);
  fprintf(stderr, "not a swap device %d\n", kern_swapoff(td, "/dev/md1", SEG_SYS));
}

// A disk that goes away under swap: a unit made here and then detached by
// force while swap uses it. Its record stays, every transfer fails with
// ENXIO; its node went with the disk, and the path it was added by still
// names it for swapoff.
void gone_disk(struct thread *td) {
  int error;
  struct md_ioctl md = {};
  md.md_type = MD_SWAP;
  md.md_mediasize = 64 * PAGE_SIZE;
  md.md_options = MD_AUTOUNIT | MD_FORCE;
  error = md_request(td, MDIOCATTACH, &md);
  g_waitidle();
  std::string disk = "/dev/md" + std::to_string(md.md_unit);
  fprintf(stderr, "second disk %d, swapon %d\n", error, kern_swapon(td, disk.c_str(), SEG_SYS));
  vm_object_t o = filled_object(4);
  fprintf(stderr, "written %d\n", flush(o, 4));
  struct md_ioctl gone = {};
  gone.md_unit = md.md_unit;
  error = md_request(td, MDIOCDETACH, &gone);
  g_waitidle();
  fprintf(stderr, "detached %d, devices %d\n", error, nswapdev);
  std::string name = "md" + std::to_string(md.md_unit);
  fprintf(stderr, "read back %d, provider kept %d\n", reread(o, 0), provider_exists(name.c_str()));
  // What it held cannot come back: while the object keeps its blocks the
  // device stays.
  fprintf(stderr, "in use %d, devices %d\n", kern_swapoff(td, disk.c_str(), SEG_SYS), nswapdev);
  vm_object_deallocate(o);
  fprintf(stderr, "elsewhere %d\n", kern_swapoff(td, "/dev/md9", SEG_SYS));
  error = kern_swapoff(td, disk.c_str(), SEG_SYS);
  g_waitidle();
  fprintf(stderr, "removed %d, devices %d, used %d, provider gone %d\n", error, nswapdev, cur_swap_used,
          !provider_exists(name.c_str()));
  fprintf(stderr, "again %d\n", kern_swapoff(td, disk.c_str(), SEG_SYS));
}

}  // namespace

extern "C" void start_init(void *, struct trapframe *) {
  struct thread *td = curthread;
  mtx_lock(&Giant);
  vfs_mountroot();
  mtx_unlock(&Giant);
  if (run == scenario::paging)
    paging(td);
  else
    gone_disk(td);
  _exit(kDone);
}

namespace {

// The root image (with a directory for devfs and a plain file) in d.
bool make_root(const std::string &d) {
  std::string cmd = "mkdir -p " + d + "/t/dev && echo data > " + d + "/t/file && xorriso -as mkisofs -quiet -R -o " +
                    d + "/root.iso " + d + "/t >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

board_config small_board(const std::string &d) {
  board_config cfg;
  cfg.memsize = kBoardMemory;
  cfg.settings.push_back({"clock", "virtual"});
  cfg.modules.push_back({"md_image", d + "/root.iso"});
  cfg.env.push_back("vfs.root.mountfrom=cd9660:/dev/md0");
  return cfg;
}

}  // namespace

TEST(SwapBoot, AnonymousMemoryGoesToASwapDiskAndComesBackIntact) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string d = tmpdir();
  ASSERT_FALSE(d.empty());
  std::string swap = d + "/swap.img";
  if (!make_root(d)) GTEST_SKIP() << "xorriso could not make the root image";
  ASSERT_EQ(std::system(("truncate -s " + std::to_string(kSwapPages * 4096) + " " + swap).c_str()), 0);
  EXPECT_EXIT(
      {
        run = scenario::paging;
        board_config cfg = small_board(d);
        cfg.modules.push_back({"md_image", swap});
        board_load(cfg);
        board_enter();
      },
      ::testing::ExitedWithCode(kDone),
      "swapon 0\n"
      "again 16\n"
      "local file 15\n"
      "info 0: version 1 pages 1024\n"
      "info.1 2\n"
      "paged out 1, in 1, damaged 0, peak moved 1\n"
      "swapoff full 12, devices 1\n"
      "swapoff 0, devices 0, full 2/1, used 0\n"
      "kept damaged 0, node users as before 1\n"
      "not a swap device 22\n");
  std::system(("rm -rf " + d).c_str());
}

TEST(SwapBoot, ADiskThatWentAwayFailsItsTransfersAndIsRemovedByItsPath) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string d = tmpdir();
  ASSERT_FALSE(d.empty());
  if (!make_root(d)) GTEST_SKIP() << "xorriso could not make the root image";
  EXPECT_EXIT(
      {
        run = scenario::gone_disk;
        board_config cfg = small_board(d);
        board_load(cfg);
        board_enter();
      },
      ::testing::ExitedWithCode(kDone),
      "second disk 0, swapon 0\n"
      "written 4\n"
      "detached 0, devices 1\n"
      "read back 4, provider kept 1\n"
      "in use 16, devices 1\n"
      "elsewhere 2\n"
      "removed 0, devices 0, used 0, provider gone 1\n"
      "again 2\n");
  std::system(("rm -rf " + d).c_str());
}
