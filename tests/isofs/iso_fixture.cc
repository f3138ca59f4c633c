/*
 * Brings up enough of the kernel's file-system layer to mount disc images, and wraps the vnode
 * operations the tests use on them. The start-up runs once per process, and a single devfs mount
 * is then shared by the tests. An image becomes a disk with a node in devfs, and mounting finds it
 * by path because SetUp makes devfs's root the root directory of process 0. Lookups hand back
 * locked, referenced vnodes that the caller must release. The disk's log can be turned into sector
 * numbers to check what was read.
 */
#include "iso_fixture.h"

#include <cstring>

#include "buffer_map_stub.h"
#include "fs/devfs/devfs.h"
#include "geom/geom_dev.h"
#include "geom/geom_vfs.h"
#include "isofs/cd9660/iso.h"
#include "sys/bootparam.h"
#include "sys/buf.h"
#include "sys/dirent.h"
#include "sys/event.h"
#include "sys/filedesc.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/uio.h"
#include "sys/vmmeter.h"

void vntblinit(void *);
void vfs_hashinit(void *);
void nchinit(void *);

struct mount *IsoMount::devmp;
struct vnode *IsoMount::devroot;

namespace {
// Never destroyed: cached buffers stay reachable through it until the end.
std::vector<char> *buffer_arrays = new std::vector<char>;
// The test's table: paths start at devfs's root, which it holds no
// reference to (it is never freed).
struct filedesc *test_fd;
}  // namespace

void IsoMount::SetUp() {
  GeomTest::SetUp();
  static bool once;
  if (!once) {
    once = true;
    // The file-system stage of start-up, which the kernel-thread start
    // does not reach.
    if (fs_knlist.kl_lockfn == nullptr) knlist_init(&fs_knlist, nullptr, nullptr, nullptr, nullptr);
    // Set ahead of the initialisers below: 4096 pages, and 64 << 20 bytes, or 64 MiB, of kernel
    // memory.
    cnt.v_page_count = 4096;
    vm_kmem_size = 64u << 20;
    vntblinit(nullptr);
    vfs_hashinit(nullptr);
    nameiinit(nullptr);
    nchinit(nullptr);
    buffer_map_stub_init(*buffer_arrays, 256, 4096);
    ASSERT_EQ(vfs_register(&devfs_vfsconf), 0);
    ASSERT_EQ(vfs_register(&cd9660_vfsconf), 0);
    // Both classes must be loaded before a test adds a disk to be opened through devfs and
    // mounted.
    ASSERT_EQ(load(&g_dev_class), 0);
    ASSERT_EQ(load(&g_vfs_class), 0);
    test_fd = fdinit(nullptr);
  }
  // Process 0's own table comes back at the end.
  saved_fd_ = main_.p.p_fd;
  main_.p.p_fd = test_fd;
  if (devmp == nullptr) {
    ASSERT_EQ(vfs_mount_alloc(nullptr, &devfs_vfsconf, "/dev", curthread, &devmp), 0);
    ASSERT_EQ(VFS_MOUNT(devmp, curthread), 0);
    // The new mount comes back busy, so it is released once it is usable.
    vfs_unbusy(devmp, curthread);
    ASSERT_EQ(VFS_ROOT(devmp, LK_EXCLUSIVE, &devroot, curthread), 0);
    (void)VOP_UNLOCK(devroot, 0, curthread);
  }
  // Paths start at devfs's root, as they do before the root is mounted.
  test_fd->fd_curdir = devroot;
  test_fd->fd_rootdir = devroot;
  take_kout();
}

void IsoMount::TearDown() {
  main_.p.p_fd = saved_fd_;
  GeomTest::TearDown();
}

// The size is rounded up to whole 2048-byte sectors: 5000 bytes give 6144. The device itself has
// 512-byte sectors. Pending GEOM work is run before returning, so that the disk can be looked up
// at once.
test_disk *IsoMount::disk(const std::vector<uint8_t> &image, const char *name) {
  off_t size = static_cast<off_t>((image.size() + 2047) / 2048 * 2048);
  test_disk *d = new_disk(name, size, 512);
  std::memcpy(d->data.data(), image.data(), image.size());
  run_all();
  return d;
}

// Options travel as pairs of iovecs, name then value, with the terminating NUL counted: "ssector"
// and "100" have lengths 8 and 4. An option without a value, such as "norrip", gets a null pointer
// and length 0. On failure *mpp is null and the mount is already destroyed.
int IsoMount::mount(const Options &opts, struct mount **mpp, uint32_t mflags, const char *name,
                    struct vfsconf *vfc) {
  struct thread *td = curthread;
  struct mount *mp;
  EXPECT_EQ(vfs_mount_alloc(nullptr, vfc != nullptr ? vfc : &cd9660_vfsconf, "/mnt", td, &mp), 0);
  mp->mnt_flag |= mflags;
  std::string from = std::string("/") + name;
  std::vector<std::pair<std::string, std::string>> all = {{"from", from}};
  all.insert(all.end(), opts.begin(), opts.end());
  std::vector<struct iovec> iov;
  // By reference, since the iovecs point into these strings; a copy would be gone after its round
  // of the loop.
  for (auto &[k, v] : all) {
    iov.push_back({const_cast<char *>(k.c_str()), uint32_t(k.size() + 1)});
    iov.push_back({v.empty() ? nullptr : const_cast<char *>(v.c_str()), v.empty() ? 0u : uint32_t(v.size() + 1)});
  }
  struct uio uio = {};
  uio.vectors = iov.data();
  uio.vector_count = int32_t(iov.size());
  uio.space = SEG_SYS;
  EXPECT_EQ(vfs_buildopts(&uio, &mp->mnt_optnew), 0);
  int error = VFS_MOUNT(mp, td);
  if (error != 0) {
    // Destroyed while still busy, as in unmount; only a successful mount is unbusied.
    vfs_mount_destroy(mp, td);
    *mpp = nullptr;
    return error;
  }
  // The options become the current ones only after success, and the second pointer is cleared so
  // that the list has one owner.
  mp->mnt_opt = mp->mnt_optnew;
  mp->mnt_optnew = nullptr;
  vfs_unbusy(mp, td);
  *mpp = mp;
  return 0;
}

IsoMount::Options IsoMount::flag_options(int flags) {
  Options opts;
  // The first pair is spelled out because the element type is deduced from it. Bits that are not
  // listed here are ignored.
  for (auto [bit, name] : {std::pair{CD9660_NORRIP, "norrip"}, {CD9660_GENS, "gens"},
                           {CD9660_EXTATT, "extatt"}, {CD9660_NOJOLIET, "nojoliet"},
                           {CD9660_BROKENJOLIET, "brokenjoliet"}, {CD9660_KICONV, "kiconv"}})
    if (flags & bit) opts.push_back({name, ""});
  return opts;
}

int IsoMount::mount_image(const std::vector<uint8_t> &image, int flags, struct mount **mpp,
                          const Options &more, test_disk **dp) {
  // Not reset between tests, so each image gets a device name of its own: md0, md1 and so on.
  static int unit;
  std::string name = "md" + std::to_string(unit++);
  test_disk *d = disk(image, name.c_str());
  // Stored before the mount is tried, so the caller has the disk even when mounting fails.
  if (dp != nullptr) *dp = d;
  Options opts = flag_options(flags);
  opts.insert(opts.end(), more.begin(), more.end());
  return mount(opts, mpp, MF_READ_ONLY, name.c_str());
}

// Returns the vnode referenced but unlocked; it is locked only while the consumer is opened.
// close_device therefore ends with vrele, not vput.
struct vnode *IsoMount::open_device(const char *name, struct g_consumer **cpp) {
  (void)vn_lock(devroot, LK_EXCLUSIVE | LK_RETRY, curthread);
  struct vnode *vp = lookup(devroot, name);
  (void)VOP_UNLOCK(devroot, 0, curthread);
  if (vp == nullptr) return nullptr;
  topo([&] { EXPECT_EQ(g_vfs_open(vp, cpp, "cd9660", 0), 0); });
  (void)VOP_UNLOCK(vp, 0, curthread);
  return vp;
}

void IsoMount::close_device(struct vnode *vp, struct g_consumer *cp) {
  topo([&] { g_vfs_close(cp, curthread); });
  vrele(vp);
}

void IsoMount::unmount(struct mount *mp) {
  struct thread *td = curthread;
  EXPECT_EQ(vfs_busy(mp, 0, nullptr, td), 0);
  EXPECT_EQ(VFS_UNMOUNT(mp, 0, td), 0);
  vfs_mount_destroy(mp, td);
  run_all();
}

// Looks up one component, without slashes, in dvp, which the caller must have locked.
struct vnode *IsoMount::lookup(struct vnode *dvp, const std::string &name, int *error, uint32_t op,
                               uint32_t flags) {
  std::string buf = name;
  struct componentname cn = {};
  cn.cn_nameiop = op;
  cn.cn_flags = flags | CN_IS_LAST | CN_LOCK_LEAF | (name == ".." ? CN_IS_DOTDOT : 0);
  cn.cn_thread = curthread;
  cn.cn_cred = curthread->td_ucred;
  cn.cn_lkflags = LK_EXCLUSIVE;
  cn.cn_pnbuf = buf.data();
  cn.cn_nameptr = buf.data();
  cn.cn_namelen = int32_t(buf.size());
  struct vnode *vp = nullptr;
  int e = VOP_LOOKUP(dvp, &vp, &cn);
  if (error != nullptr) *error = e;
  return e == 0 ? vp : nullptr;
}

// Empty components are skipped, so "a//b/" walks a, then b. An empty path gives the root.
struct vnode *IsoMount::walk(struct mount *mp, const std::string &path, int *error) {
  struct vnode *vp;
  int e = VFS_ROOT(mp, LK_EXCLUSIVE, &vp, curthread);
  size_t at = 0;
  while (e == 0 && at < path.size()) {
    size_t slash = path.find('/', at);
    std::string comp = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    at = slash == std::string::npos ? path.size() : slash + 1;
    if (comp.empty()) continue;
    struct vnode *next = lookup(vp, comp, &e);
    // "." returns the same vnode with one more reference but the same lock, so only the reference
    // is dropped.
    if (next == vp) {
      vrele(next);
      continue;
    }
    // A failed lookup comes here too: the parent is released, vp becomes null and e ends the loop.
    vput(vp);
    vp = next;
  }
  if (error != nullptr) *error = e;
  return e == 0 ? vp : nullptr;
}

// A small room spreads the listing over many calls, each resuming at the offset the last one left.
// The limit of 1000 rounds stops a directory that never reports its end.
std::vector<std::string> IsoMount::list(struct vnode *dvp, int room, int *error) {
  std::vector<std::string> names;
  int64_t offset = 0;
  for (int rounds = 0; rounds < 1000; rounds++) {
    std::vector<char> buf(size_t(room), 0);
    struct iovec iov = {buf.data(), uint32_t(room)};
    struct uio uio = {&iov, 1, offset, room, SEG_SYS, DIR_READ, curthread};
    int eof = 0;
    int e = VOP_READDIR(dvp, &uio, curthread->td_ucred, &eof, nullptr, nullptr);
    if (error != nullptr) *error = e;
    if (e != 0) break;
    int used = room - uio.remaining;
    for (int at = 0; at < used;) {
      auto *d = reinterpret_cast<struct dirent *>(buf.data() + at);
      names.emplace_back(d->d_name, d->d_namlen);
      at += d->d_reclen;
    }
    offset = uio.offset;
    if (eof || used == 0) break;
  }
  return names;
}

// Each read starts at the length gathered so far: 5000 bytes in chunks of 2048 come as 2048, 2048
// and 904, and a read of 0 ends it. An error discards what was read.
std::string IsoMount::read_all(struct vnode *vp, int chunk) {
  std::string out;
  for (;;) {
    std::vector<char> buf(static_cast<size_t>(chunk));
    struct iovec iov = {buf.data(), uint32_t(chunk)};
    struct uio uio = {&iov, 1, int64_t(out.size()), chunk, SEG_SYS, DIR_READ, curthread};
    if (VOP_READ(vp, &uio, 0, curthread->td_ucred) != 0) return "<error>";
    int n = chunk - uio.remaining;
    if (n == 0) return out;
    out.append(buf.data(), size_t(n));
  }
}

std::vector<int64_t> sectors_read(const test_disk *d) {
  std::vector<int64_t> s;
  for (const std::string &line : d->log) {
    long long off, len;
    if (std::sscanf(line.c_str(), "R %lld %lld", &off, &len) != 2) continue;
    // Counts up to the sector of the last byte: a read of 4096 at 34816 gives 17 and 18. Repeated
    // reads stay in the list.
    for (long long x = off / 2048; x <= (off + len - 1) / 2048; x++) s.push_back(x);
  }
  return s;
}
