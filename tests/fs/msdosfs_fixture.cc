/*
 * Builds FAT images with the host's tools, mounts them through the kernel's own mount and vnode
 * calls, and gives the bytes back to those tools for checking. The host half keeps images in
 * memory and puts one in a temporary file just while a tool works on it. The kernel half acts as
 * curthread and follows the vnode locking rules, so directories come in locked and are locked
 * again on return. A test mounts, works on names and files, releases its vnodes and then unmounts.
 */
#include "msdosfs_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "sys/errno.h"
#include "sys/namei.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/uio.h"
#include "support/host_file.h"

extern "C" void syncer_wheel_init(void *);
extern struct mtx sync_mtx;

namespace fattest {

namespace {

// The process id keeps test programs running side by side apart, and the counter keeps calls
// within one apart.
std::string temp_image_path() {
  static int n;
  return "/tmp/halvern_fat_" + std::to_string(getpid()) + "_" + std::to_string(n++) + ".img";
}

void put_file(const std::string &path, const std::vector<uint8_t> &bytes) {
  // The stream is a temporary, so the file is flushed and closed by the end of this statement,
  // before a tool opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> get_file(const std::string &path) {
  return hostfile::read(path);
}

// Gives the exit status and standard output; the status is -1 when the pipe cannot be opened or
// the command did not exit normally.
std::pair<int, std::string> shell(const std::string &cmd) {
  FILE *f = popen(cmd.c_str(), "r");
  if (f == nullptr) return {-1, ""};
  std::string out;
  char buf[4096];
  // Reading to the end before pclose lets the command finish its output, and appending by length
  // keeps 0 bytes.
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  int status = pclose(f);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace

bool have_tools() {
  return std::system("command -v mkfs.fat >/dev/null && command -v mcopy >/dev/null && "
                     "command -v fsck.fat >/dev/null") == 0;
}

std::vector<uint8_t> mkfs(const std::string &options, int kib, const std::vector<std::vector<std::string>> &fill) {
  std::string path = temp_image_path();
  std::vector<uint8_t> out;
  // With -C mkfs.fat creates the file itself, so the path must not exist yet.
  if (shell("mkfs.fat -C " + options + " " + path + " " + std::to_string(kib) + " 2>&1").first == 0) {
    bool ok = true;
    for (const auto &cmd : fill) {
      std::string line = "MTOOLS_SKIP_CHECK=1 " + cmd[0] + " -i " + path;
      // Arguments go in single quotes, so names with blanks work but an argument must not contain
      // a single quote.
      for (size_t i = 1; i < cmd.size(); i++) line += " '" + cmd[i] + "'";
      // After the first failure the remaining commands are not run, and the result stays empty.
      ok = ok && shell(line + " 2>&1").first == 0;
    }
    if (ok) out = get_file(path);
  }
  if (!out.empty()) fit_fat32(out);
  unlink(path.c_str());
  return out;
}

std::pair<int, std::string> run_on(const std::vector<uint8_t> &image, const std::string &cmd, bool mtools) {
  std::string path = temp_image_path();
  put_file(path, image);
  // The image option has to follow the tool's name, so the command is split at its first blank:
  // "mdir -b ::/" becomes "mdir -i <path> -b ::/".
  std::string line = mtools ? "MTOOLS_SKIP_CHECK=1 " + cmd.substr(0, cmd.find(' ')) + " -i " + path +
                                  (cmd.find(' ') == std::string::npos ? "" : cmd.substr(cmd.find(' ')))
                            : cmd + " " + path;
  auto r = shell(line + " 2>&1");
  unlink(path.c_str());
  return r;
}

// Needs a complete boot sector with a sector size other than 0, since the root size is divided by
// it.
Layout::Layout(const std::vector<uint8_t> &img) {
  const uint8_t *bs = img.data();
  sector = le16(bs + 11);
  cluster = bs[13] * sector;
  fat_start = le16(bs + 14) * sector;
  fats = bs[16];
  uint32_t rootents = le16(bs + 17);
  // A 16-bit FAT size of 0 means that the 32-bit field holds it.
  uint32_t fatsecs = le16(bs + 22) != 0 ? le16(bs + 22) : le32(bs + 36);
  fat_size = fatsecs * sector;
  root_start = fat_start + fats * fat_size;
  // Rounded up to whole sectors: 20 entries are 640 bytes, which take 1024 with 512-byte sectors.
  root_bytes = (rootents * 32 + sector - 1) / sector * sector;
  data_start = root_start + root_bytes;
  // Having no fixed root entries marks FAT32; on the other kinds this field and fsinfo are 0.
  root_cluster = rootents == 0 ? le32(bs + 44) : 0;
  fsinfo = rootents == 0 ? le16(bs + 48) * sector : 0;
}

}  // namespace fattest

void FatMount::SetUp() {
  IsoMount::SetUp();
  static bool registered;
  // SetUp runs for each test, but the file system type is registered once per process.
  if (!registered) {
    registered = true;
    if (!mtx_initialized(&sync_mtx)) syncer_wheel_init(nullptr);  // delayed writes go on the syncer's wheel
    ASSERT_EQ(vfs_register(&msdosfs_vfsconf), 0);
  }
  if (!fattest::have_tools()) GTEST_SKIP() << "dosfstools and mtools are not installed (scripts/setup installs them)";
}

int FatMount::mount_fat(const std::vector<uint8_t> &image, const Options &opts, struct mount **mpp, uint32_t mflags,
                        test_disk **dp) {
  // A new unit for each mount, from md100 up, keeps device names from clashing within a process.
  static int unit;
  std::string name = "md" + std::to_string(100 + unit++);
  test_disk *d = disk(image, name.c_str());
  // Set before the mount, so the caller has the disk even when mounting fails.
  if (dp != nullptr) *dp = d;
  return mount(opts, mpp, mflags, name.c_str(), &msdosfs_vfsconf);
}

void FatMount::unmount_fat(struct mount *mp, int flags) {
  struct thread *td = curthread;
  // These are EXPECTs, so the teardown goes on to the end after a failed step.
  EXPECT_EQ(vfs_busy(mp, 0, nullptr, td), 0);
  EXPECT_EQ(VFS_SYNC(mp, MNT_WAIT, td), 0);
  EXPECT_EQ(VFS_UNMOUNT(mp, flags, td), 0) << take_kout();
  vfs_mount_destroy(mp, td);
  run_all();
}

namespace {

// A componentname together with the string it points into. The pointers refer to this object's own
// buffer, so it must not be copied and has to outlive the calls that use it.
struct named {
  std::string buf;
  struct componentname cn = {};
  named(const std::string &name, uint32_t op, uint32_t flags) : buf(name) {
    cn.cn_nameiop = op;
    cn.cn_flags = flags | CN_IS_LAST | (name == ".." ? CN_IS_DOTDOT : 0);
    cn.cn_thread = curthread;
    cn.cn_cred = curthread->td_ucred;
    cn.cn_lkflags = LK_EXCLUSIVE;
    cn.cn_pnbuf = buf.data();
    cn.cn_nameptr = buf.data();
    cn.cn_namelen = int32_t(buf.size());
  }
};

}  // namespace

// A new file or directory: the create lookup, then the operation.
struct vnode *FatMount::make(struct vnode *dvp, const std::string &name, enum vtype type, int *error, uint16_t mode) {
  named n(name, CREATE, CN_LOCK_PARENT | CN_LOCK_LEAF);
  struct vnode *vp = nullptr;
  int e = VOP_LOOKUP(dvp, &vp, &n.cn);
  // For a create lookup this is the good answer: the name is free and the directory is ready for
  // the new entry.
  if (e == EJUSTRETURN) {
    struct vattr va;
    // Marks the attributes as not given, so that just the type and mode set below count.
    VATTR_NULL(&va);
    va.va_type = type;
    va.va_mode = mode;
    e = type == VDIR ? VOP_MKDIR(dvp, &vp, &n.cn, &va) : VOP_CREATE(dvp, &vp, &n.cn, &va);
  } else if (e == 0) {
    // The name exists: the lookup's lock and reference on it are given back before reporting
    // EEXIST.
    vput(vp);
    vp = nullptr;
    e = EEXIST;
  }
  if (error != nullptr) *error = e;
  return e == 0 ? vp : nullptr;
}

int FatMount::remove(struct vnode *dvp, const std::string &name, bool dir) {
  named n(name, DELETE, CN_LOCK_PARENT | CN_LOCK_LEAF);
  struct vnode *vp = nullptr;
  int e = VOP_LOOKUP(dvp, &vp, &n.cn);
  if (e != 0) return e;
  e = dir ? VOP_RMDIR(dvp, vp, &n.cn) : VOP_REMOVE(dvp, vp, &n.cn);
  // Looking up "." gives the directory itself. Its extra reference is dropped without unlocking,
  // because the caller still holds that lock.
  if (vp == dvp)
    vrele(vp);
  else
    vput(vp);
  return e;
}

int FatMount::rename(struct vnode *fdvp, const std::string &from, struct vnode *tdvp, const std::string &to) {
  struct thread *td = curthread;
  named f(from, DELETE, CN_WANT_PARENT | SAVESTART);
  named t(to, RENAME, CN_LOCK_PARENT | CN_LOCK_LEAF | CN_NO_CACHE | SAVESTART);
  struct vnode *fvp = nullptr, *tvp = nullptr;
  int e = VOP_LOOKUP(fdvp, &fvp, &f.cn);
  if (e != 0) return e;
  (void)VOP_UNLOCK(fvp, 0, td);
  e = VOP_LOOKUP(tdvp, &tvp, &t.cn);
  if (e != 0 && e != EJUSTRETURN) {
    // The source was unlocked after its lookup, so only the reference is left to drop.
    vrele(fvp);
    return e;
  }
  // The rename releases all four; the caller keeps its own directories.
  vref(fdvp);
  vref(tdvp);
  // With a single directory there is one lock, which must not be released or taken twice.
  bool same = fdvp == tdvp;
  (void)VOP_UNLOCK(fdvp, 0, td);
  if (!same) (void)VOP_UNLOCK(tdvp, 0, td);
  (void)vn_lock(tdvp, LK_EXCLUSIVE | LK_RETRY, td);
  // Called with the target side locked and the source side unlocked; tvp is null when the new name
  // is free.
  e = VOP_RENAME(fdvp, fvp, &f.cn, tdvp, tvp, &t.cn);
  (void)vn_lock(fdvp, LK_EXCLUSIVE | LK_RETRY, td);
  if (!same) (void)vn_lock(tdvp, LK_EXCLUSIVE | LK_RETRY, td);
  return e;
}

int FatMount::write(struct vnode *vp, int64_t off, const std::string &data, int ioflag, int *resid) {
  // The iovec needs a pointer that is not const, so the data is copied.
  std::string copy = data;
  struct iovec iov = {copy.data(), uint32_t(copy.size())};
  struct uio uio = {&iov, 1, off, int32_t(copy.size()), SEG_SYS, DIR_WRITE, curthread};
  int e = VOP_WRITE(vp, &uio, ioflag, curthread->td_ucred);
  // A short write can still return 0, so the residual is how a caller learns that the volume
  // filled up.
  if (resid != nullptr) *resid = uio.remaining;
  return e;
}

std::string FatMount::read_at(struct vnode *vp, int64_t off, int len) {
  std::string buf(size_t(len), '\0');
  struct iovec iov = {buf.data(), uint32_t(len)};
  struct uio uio = {&iov, 1, off, len, SEG_SYS, DIR_READ, curthread};
  if (VOP_READ(vp, &uio, 0, curthread->td_ucred) != 0) return "<error>";
  // Cuts off what was not read: asking for 5000 bytes of a 3000-byte file leaves 2000 remaining
  // and returns 3000.
  buf.resize(size_t(len - uio.remaining));
  return buf;
}

uint64_t FatMount::size_of(struct vnode *vp) {
  struct vattr va;
  // A failure gives the largest 64-bit value, which no FAT file size can equal.
  if (VOP_GETATTR(vp, &va, curthread->td_ucred, curthread) != 0) return ~0ull;
  return va.va_size;
}
