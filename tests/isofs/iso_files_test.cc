// Files of an ISO 9660 image written by xorriso, read through the file
// system calls: every file read by open, read, pread and lseek equals the
// host's copy, status records and directory listings match the host's view,
// and a chain of 33 links is one too many.

#include <sys/stat.h>

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cd9660_image.h"
#include "iso_fixture.h"
#include "linker/linker_kernel.h"
#include "kern/kstat.h"
#include "support/user_memory.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/uio.h"
#include "sys/vfs_syscalls.h"

extern "C" {
int kern_readv(struct thread *td, int fd, struct uio *uio);
int kern_preadv(struct thread *td, int fd, struct uio *uio, int64_t offset);
}

namespace {

using isotest::have_xorriso;
using isotest::xorriso_image;


// The host tree: path → contents of the regular files, and the links.
struct Tree {
  std::map<std::string, std::string> files;
  std::set<std::string> dirs;
  std::map<std::string, unsigned> modes;  // the host's view, taken before xorriso runs
  std::set<std::string> root_names;
};

Tree &tree() {
  static Tree t;
  return t;
}

std::vector<uint8_t> &image() {
  static std::vector<uint8_t> img;
  return img;
}

void build(const std::string &d) {
  Tree &t = tree();
  std::mt19937 rng(7);
  auto put = [&](const std::string &path, size_t size) {
    std::string data(size, '\0');
    for (char &c : data) c = static_cast<char>(rng());
    std::ofstream(d + "/" + path, std::ios::binary) << data;
    t.files[path] = data;
  };
  std::string deep;
  for (const char *c : {"a", "b", "c", "d", "e", "f", "g"}) {
    deep += std::string(deep.empty() ? "" : "/") + c;
    ::mkdir((d + "/" + deep).c_str(), 0755);
    t.dirs.insert(deep);
  }
  put(deep + "/leaf", 5000);
  put(std::string(255, 'n'), 77);
  put("big", 30001);
  put("empty", 0);
  put("a/block", 2048);
  // A kernel module where the linker's search path looks first.
  for (const char *dir : {"boot", "boot/kernel"}) {
    ::mkdir((d + "/" + dir).c_str(), 0755);
    t.dirs.insert(dir);
  }
  t.files["boot/kernel/m.ko"] = linker_kernel::module_bytes();
  std::ofstream(d + "/boot/kernel/m.ko", std::ios::binary) << t.files["boot/kernel/m.ko"];
  ::symlink("big", (d + "/l0").c_str());
  for (int i = 1; i <= 32; i++) ::symlink(("l" + std::to_string(i - 1)).c_str(), (d + "/l" + std::to_string(i)).c_str());
  for (auto &f : t.files) {
    struct stat host;
    if (::stat((d + "/" + f.first).c_str(), &host) == 0) t.modes[f.first] = host.st_mode & 0177777;
  }
  t.root_names = {".", ".."};
  DIR *dir = ::opendir(d.c_str());
  while (struct dirent *e = dir != nullptr ? ::readdir(dir) : nullptr) t.root_names.insert(e->d_name);
  if (dir != nullptr) ::closedir(dir);
}

class IsoFiles : public IsoMount {
 protected:
  static void SetUpTestSuite() {
    if (have_xorriso()) image() = xorriso_image({"-R"}, build);
  }
  void SetUp() override {
    IsoMount::SetUp();
    maxfiles = maxfilesperproc = 1500;
    if (image().empty()) GTEST_SKIP() << "xorriso is not installed (scripts/setup installs it)";
    ASSERT_EQ(mount_image(image(), 0, &mp), 0);
    ASSERT_EQ(VFS_ROOT(mp, LK_EXCLUSIVE, &root, curthread), 0);
    (void)VOP_UNLOCK(root, 0, curthread);
    saved_fd = main_.p.p_fd;
    main_.p.p_fd = fdinit(nullptr);
    vref(root);
    main_.p.p_fd->fd_curdir = root;
    main_.p.p_fd->fd_rootdir = root;
  }
  void TearDown() override {
    if (mp != nullptr) {
      fdfree(&main_.td);
      main_.p.p_fd = saved_fd;
      unmount(mp);
    }
    IsoMount::TearDown();
  }
  struct thread *td() { return &main_.td; }
  int open(const std::string &path) {
    int error = kern_open(td(), path.c_str(), SEG_SYS, O_RDONLY, 0);
    return error != 0 ? -error : td()->td_retval[0];
  }
  // Reads `len` bytes at the file offset (or at `off` when it is not -1).
  std::string read(int fd, size_t len, int64_t off = -1) {
    std::string buf(len, '\0');
    struct iovec iov = {buf.data(), static_cast<uint32_t>(len)};
    struct uio uio = {&iov, 1, 0, static_cast<int32_t>(len), SEG_SYS, DIR_READ, td()};
    int error = off < 0 ? kern_readv(td(), fd, &uio) : kern_preadv(td(), fd, &uio, off);
    EXPECT_EQ(error, 0);
    buf.resize(len - uio.remaining);
    return buf;
  }
  struct mount *mp = nullptr;
  struct vnode *root = nullptr;
  struct filedesc *saved_fd = nullptr;
};

TEST_F(IsoFiles, EveryFileReadsAsTheHostCopy) {
  for (auto &[path, data] : tree().files) {
    SCOPED_TRACE(path.size() > 40 ? path.substr(0, 40) + "..." : path);
    int fd = open(path);
    ASSERT_GE(fd, 0);
    std::string all;
    for (std::string part; !(part = read(fd, 3000)).empty();) all += part;
    EXPECT_TRUE(all == data) << all.size() << " bytes read of " << data.size();
    // Positional reads, backwards from the end, leave the file offset.
    std::string back;
    for (size_t end = data.size(); end > 0;) {
      size_t start = end > 1000 ? end - 1000 : 0;
      back.insert(0, read(fd, end - start, static_cast<int64_t>(start)));
      end = start;
    }
    EXPECT_TRUE(back == data);
    EXPECT_EQ(read(fd, 10), "");
    // A seek and a read at the file offset.
    ASSERT_EQ(kern_lseek(td(), fd, -static_cast<int64_t>(std::min<size_t>(data.size(), 100)), SEEK_END), 0);
    EXPECT_TRUE(read(fd, 100) == data.substr(data.size() - std::min<size_t>(data.size(), 100)));
    ASSERT_EQ(kern_lseek(td(), fd, 0, SEEK_END), 0);
    EXPECT_EQ(td()->td_retval[0], static_cast<int32_t>(data.size()));
    EXPECT_EQ(kern_close(td(), fd), 0);
  }
}

TEST_F(IsoFiles, StatusAndListingsMatchTheHost) {
  for (auto &[path, data] : tree().files) {
    kstat sb;
    ASSERT_EQ(kern_stat(td(), path.c_str(), SEG_SYS, kstat_of(&sb)), 0);
    EXPECT_EQ(sb.st_size, static_cast<int64_t>(data.size()));
    EXPECT_EQ(sb.st_mode, tree().modes[path]) << path.substr(0, 40);
  }
  kstat sb;
  ASSERT_EQ(kern_lstat(td(), "l5", SEG_SYS, kstat_of(&sb)), 0);
  EXPECT_EQ(sb.st_mode & S_IFMT, static_cast<unsigned>(S_IFLNK));
  EXPECT_EQ(sb.st_size, 2);  // "l4"
  // The root's listing has the host's names, with "." and "..".
  const std::set<std::string> &want = tree().root_names;
  user_memory um(4 * 4096, 0x10000, td());
  int fd = open("/");
  ASSERT_GE(fd, 0);
  std::set<std::string> got;
  for (;;) {
    uint32_t base = 0;
    ASSERT_EQ(kern_getdirentries(td(), fd, static_cast<char *>(um.ua(0)), 4 * 4096, &base), 0);
    int n = td()->td_retval[0];
    if (n == 0) break;
    for (int off = 0; off < n;) {
      const unsigned char *rec = um.bytes() + off;
      uint16_t reclen;
      std::memcpy(&reclen, rec + 4, 2);
      ASSERT_GT(reclen, 0);
      got.insert(std::string(reinterpret_cast<const char *>(rec + 8), rec[7]));
      off += reclen;
    }
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(kern_close(td(), fd), 0);
}

TEST_F(IsoFiles, ThirtyTwoLinksResolveAndTheThirtyThirdLoops) {
  int fd = open("l31");  // l31 → ... → l0 → big: 32 links
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(read(fd, 100, 5000) == tree().files["big"].substr(5000, 100));
  EXPECT_EQ(kern_close(td(), fd), 0);
  EXPECT_EQ(open("l32"), -ELOOP);
  EXPECT_EQ(open("a/b/c/d/e/f/g/leaf/"), -ENOTDIR);
  EXPECT_EQ(kern_open(td(), "big", SEG_SYS, O_RDWR, 0), EROFS);
}

// kldload of a bare module name on this root: the default search path
// finds the module's file in /boot/kernel of the image.
TEST_F(IsoFiles, TheKernelLinkerLoadsAModuleFromTheImage) {
  linker_kernel::start();
  struct vnode *saved = rootvnode;
  rootvnode = root;
  linker_file_t lf = nullptr;
  EXPECT_EQ(linker_load_module(nullptr, "m", nullptr, nullptr, &lf), 0);
  rootvnode = saved;
  ASSERT_NE(lf, nullptr);
  EXPECT_STREQ(lf->pathname, "/boot/kernel/m.ko");
  int count = 0;
  EXPECT_EQ(linker_file_lookup_set(lf, "demo_set", nullptr, nullptr, &count), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(linker_file_unload(lf, LINKER_UNLOAD_FORCE), 0);
}

}  // namespace
