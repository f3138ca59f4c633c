// The devfs mount and its vnodes: the mount's refusals, lookups of devices,
// directories and aliases, devices made on demand, hiding and showing
// nodes, links, listings, and what a driver sees of opens, closes and
// ioctls. Runs on the ISO 9660 tests' fixture, whose devfs mount serves the
// disks; the devices here are test drivers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/devfs/devfs.h"
#include "iso_fixture.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/vfs_syscalls.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/uio.h"

namespace {

// Counts the calls that reach a driver. A device finds its log through si_drv1, which must be set
// before the first open because the handlers use it unchecked.
struct driver_log {
  int opens = 0, closes = 0;
};
driver_log plain_log, tracking_log;

int drv_open(struct cdev *dev, int, int, struct thread *) {
  static_cast<driver_log *>(dev->si_drv1)->opens++;
  return 0;
}
int drv_close(struct cdev *dev, int, int, struct thread *) {
  static_cast<driver_log *>(dev->si_drv1)->closes++;
  return 0;
}
// Knows a single command, answered with 77. The -3 for others is turned into ENOTTY on the way to
// the caller, as OpenDeviceFileIoctls checks.
int drv_ioctl(struct cdev *, u_long cmd, caddr_t data, int, struct thread *) {
  if (cmd != 0x40047401) return -3;  // not a command of this driver
  *reinterpret_cast<int *>(data) = 77;
  return 0;
}

// Returned by value to fill the two switches below. Those have static storage, since devices are
// made with their addresses.
struct cdevsw make_sw(const char *name, u_int flags) {
  struct cdevsw sw = {};
  sw.d_version = D_VERSION;
  sw.d_flags = flags;
  sw.d_name = name;
  sw.d_open = drv_open;
  sw.d_close = drv_close;
  sw.d_ioctl = drv_ioctl;
  return sw;
}
struct cdevsw plain_sw = make_sw("dvp", 0);
// D_TRACKCLOSE asks for the driver's close at each close of the device, not just at the last one.
struct cdevsw tracking_sw = make_sw("dvk", D_TRACKCLOSE);

// Makes "dvclone" for a lookup of that name.
struct cdev *cloned;
void clone_handler(void *, struct ucred *, char *name, int len, struct cdev **dev) {
  // An earlier handler may already have supplied a device, which is then left alone. The name
  // comes with a length, so the comparison uses just that many characters.
  if (*dev != nullptr || std::string(name, size_t(len)) != "dvclone") return;
  cloned = make_dev(&plain_sw, 9, 0, 0, 0600, "dvclone");
  cloned->si_drv1 = &plain_log;
  // The device is handed over through *dev with a reference of its own.
  dev_ref(cloned);
  *dev = cloned;
}

class DevfsVnodes : public IsoMount {
 protected:
  // The root stays locked for the whole test, since the vnode operations called on it need the
  // lock. The helpers below must therefore never unlock it.
  void SetUp() override {
    IsoMount::SetUp();
    (void)vn_lock(devroot, LK_EXCLUSIVE | LK_RETRY, curthread);
  }
  // The root is unlocked before the devices are destroyed and the base fixture takes its mounts
  // down.
  void TearDown() override {
    (void)VOP_UNLOCK(devroot, 0, curthread);
    for (struct cdev *d : devs) destroy_dev(d);
    IsoMount::TearDown();
  }
  // The unit is the number of devices made so far, so units differ within a test. A test that
  // destroys its device must also take it out of devs.
  struct cdev *dev(struct cdevsw *sw, const char *name, driver_log *log) {
    struct cdev *d = make_dev(sw, int(devs.size()), 3, 4, 0640, "%s", name);
    d->si_drv1 = log;
    devs.push_back(d);
    return d;
  }
  struct vattr attr(struct vnode *vp) {
    struct vattr va;
    EXPECT_EQ(VOP_GETATTR(vp, &va, curthread->td_ucred, curthread), 0);
    return va;
  }
  // Looks a path up from devfs's root; the result is locked (the root
  // itself comes back referenced, locked by the fixture).
  struct vnode *path(const std::string &p, int *error = nullptr) {
    struct vnode *dvp = devroot;
    // The extra reference lets the loop release its starting directory as it does every later one.
    vref(dvp);
    size_t at = 0;
    int e = 0;
    while (at < p.size()) {
      size_t slash = p.find('/', at);
      std::string comp = p.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
      at = slash == std::string::npos ? p.size() : slash + 1;
      struct vnode *vp = lookup(dvp, comp, &e);
      // A directory is released once its child has been looked up. The root loses only the
      // reference, because its lock belongs to the fixture; others lose lock and reference
      // together.
      if (dvp == devroot) vrele(dvp);
      else vput(dvp);
      // The directory is already released here, so dvp must not be used again. The null return
      // below relies on lookup having set e.
      if (vp == nullptr) break;
      dvp = vp;
    }
    if (error != nullptr) *error = e;
    if (e != 0) return nullptr;
    return dvp;
  }
  // The counterpart of path(): callers need not know whether they were given the root.
  void put(struct vnode *vp) {
    if (vp == devroot) vrele(vp);
    else vput(vp);
  }
  std::vector<struct cdev *> devs;
};

TEST_F(DevfsVnodes, UpdateAndRootMountsAreRefused) {
  for (uint32_t flag : {MF_UPDATE, MF_ROOTFS}) {
    struct mount *mp;
    // A fresh mount for each flag, destroyed by hand since VFS_MOUNT refuses it.
    ASSERT_EQ(vfs_mount_alloc(nullptr, &devfs_vfsconf, "/dev", curthread, &mp), 0);
    mp->mnt_flag |= flag;
    EXPECT_EQ(VFS_MOUNT(mp, curthread), EOPNOTSUPP);
    vfs_mount_destroy(mp, curthread);
  }
  struct statfs sb = {};
  ASSERT_EQ(VFS_STATFS(devmp, &sb, curthread), 0);
  EXPECT_EQ(sb.f_bsize, 512u);
  EXPECT_EQ(sb.f_blocks, 2u);
}

TEST_F(DevfsVnodes, DevicesDirectoriesAndAliases) {
  struct cdev *c = dev(&plain_sw, "dvx/b/c", &plain_log);
  // The alias is not kept in devs, because it is destroyed along with its parent.
  make_dev_alias(c, "dvalias");
  EXPECT_EQ(attr(devroot).va_fileid, DEVFS_ROOTINO);
  for (const char *dir : {"dvx", "dvx/b"}) {
    struct vnode *vp = path(dir);
    ASSERT_NE(vp, nullptr) << dir;
    struct vattr va = attr(vp);
    EXPECT_EQ(va.va_type, VDIR);
    EXPECT_EQ(va.va_mode, 0555);
    put(vp);
  }
  struct vnode *vp = path("dvx/b/c");
  ASSERT_NE(vp, nullptr);
  struct vattr va = attr(vp);
  EXPECT_EQ(va.va_type, VCHR);
  EXPECT_EQ(va.va_fileid, dev2udev(c));
  EXPECT_EQ(va.va_rdev, dev2udev(c));
  EXPECT_EQ(va.va_mode, 0640);
  EXPECT_EQ(va.va_uid, 3u);
  EXPECT_EQ(va.va_gid, 4u);
  EXPECT_EQ(vp->v_rdev, c);
  // The vnode held by vp is the one use of the device at this point.
  EXPECT_EQ(count_dev(c), 1);
  put(vp);

  struct vnode *lp = path("dvalias");
  ASSERT_NE(lp, nullptr);
  va = attr(lp);
  EXPECT_EQ(va.va_type, VLNK);
  EXPECT_EQ(va.va_mode, 0755);
  EXPECT_EQ(va.va_uid, 0u);
  EXPECT_EQ(va.va_gid, 0u);
  // Readlink does not terminate what it writes, so the zeroed buffer ends the string.
  char target[64] = {};
  struct iovec iov = {target, sizeof target};
  struct uio uio = {&iov, 1, 0, sizeof target, SEG_SYS, DIR_READ, curthread};
  ASSERT_EQ(VOP_READLINK(lp, &uio, curthread->td_ucred), 0);
  EXPECT_EQ(std::string(target), "dvx/b/c");
  put(lp);

  // A destroyed device leaves with the next lookup; its directories stay.
  destroy_dev(c);
  // Without this TearDown would destroy c again.
  std::erase(devs, c);
  int error = 0;
  EXPECT_EQ(path("dvx/b/c", &error), nullptr);
  EXPECT_EQ(error, ENOENT);
  struct vnode *b = path("dvx/b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(list(b), (std::vector<std::string>{".", ".."}));
  put(b);
}

TEST_F(DevfsVnodes, NamesNoDriverMakesAndNamesMadeOnDemand) {
  int error = 0;
  EXPECT_EQ(lookup(devroot, "dvnothing", &error), nullptr);
  EXPECT_EQ(error, ENOENT);
  // A create may go on; mknod never makes a new entry.
  EXPECT_EQ(lookup(devroot, "dvnothing", &error, CREATE, CN_LOCK_PARENT), nullptr);
  // The same missing name gives EJUSTRETURN instead of ENOENT when the lookup is for a create,
  // which tells the caller to go on.
  EXPECT_EQ(error, EJUSTRETURN);
  struct componentname cn = {};
  char name[] = "dvnothing";
  cn.cn_nameiop = CREATE;
  cn.cn_thread = curthread;
  cn.cn_cred = curthread->td_ucred;
  cn.cn_nameptr = name;
  cn.cn_namelen = int32_t(sizeof name - 1);
  struct vattr va;
  // Marks all fields as not given, so that the type set next is the one thing asked for.
  VATTR_NULL(&va);
  va.va_type = VCHR;
  struct vnode *vp = nullptr;
  // A character device is an accepted type, but there is no hidden entry of this name to show
  // again. The regular file below is refused for its type.
  EXPECT_EQ(VOP_MKNOD(devroot, &vp, &cn, &va), ENOENT);
  va.va_type = VREG;
  EXPECT_EQ(VOP_MKNOD(devroot, &vp, &cn, &va), EOPNOTSUPP);
  EXPECT_EQ(lookup(devroot, "dvx", &error, RENAME), nullptr);
  // The operation is refused, whatever the name: a plain lookup of a missing name gives ENOENT.
  EXPECT_EQ(error, EOPNOTSUPP);

  // The handler runs from within the lookup that follows, when no existing entry has the name.
  eventhandler_tag tag = EVENTHANDLER_REGISTER(dev_clone, clone_handler, nullptr, 1000);
  vp = lookup(devroot, "dvclone", &error);
  ASSERT_NE(vp, nullptr) << error;
  EXPECT_EQ(vp->v_rdev, cloned);
  put(vp);
  // Removed before the device is destroyed, so that a later lookup of "dvclone" cannot make it
  // again.
  EVENTHANDLER_DEREGISTER(dev_clone, tag);
  destroy_dev(cloned);
}

TEST_F(DevfsVnodes, RemoveHidesAndMknodShowsAgain) {
  dev(&plain_sw, "dvhide", &plain_log);
  struct vnode *vp = lookup(devroot, "dvhide");
  ASSERT_NE(vp, nullptr);
  struct vattr va;
  VATTR_NULL(&va);
  // Differs from the 0640 that dev() gives, so the check at the end can tell a kept entry from a
  // newly made one.
  va.va_mode = 0604;
  ASSERT_EQ(VOP_SETATTR(vp, &va, curthread->td_ucred, curthread), 0);
  // For a device this only hides the entry in this mount. The vnode stays the caller's to release,
  // hence the put that follows.
  ASSERT_EQ(VOP_REMOVE(devroot, vp, nullptr), 0);
  put(vp);
  int error = 0;
  EXPECT_EQ(lookup(devroot, "dvhide", &error), nullptr);
  EXPECT_EQ(error, ENOENT);
  auto names = list(devroot);
  EXPECT_EQ(std::count(names.begin(), names.end(), "dvhide"), 0);

  struct componentname cn = {};
  char name[] = "dvhide";
  cn.cn_nameiop = CREATE;
  cn.cn_thread = curthread;
  cn.cn_nameptr = name;
  cn.cn_namelen = 6;
  VATTR_NULL(&va);
  va.va_type = VCHR;
  // Finds the hidden entry by name and shows it again. The va passed in carries no mode, and the
  // vnode comes back locked and referenced.
  ASSERT_EQ(VOP_MKNOD(devroot, &vp, &cn, &va), 0);
  EXPECT_EQ(attr(vp).va_mode, 0604);  // as it was
  put(vp);
  names = list(devroot);
  EXPECT_EQ(std::count(names.begin(), names.end(), "dvhide"), 1);
}

TEST_F(DevfsVnodes, SetattrKeepsTimesAndRefusesFixedFields) {
  dev(&plain_sw, "dvtime", &plain_log);
  struct vnode *vp = lookup(devroot, "dvtime");
  ASSERT_NE(vp, nullptr);
  struct vattr va;
  VATTR_NULL(&va);
  va.va_mtime = {1000000, 5};
  ASSERT_EQ(VOP_SETATTR(vp, &va, curthread->td_ucred, curthread), 0);
  struct vattr got = attr(vp);
  EXPECT_EQ(got.va_mtime.tv_sec, 1000000);
  EXPECT_EQ(got.va_mtime.tv_nsec, 5);
  // Setting the modification time is itself a change, so the change time moves to the present and
  // does not follow the value given.
  EXPECT_NE(got.va_ctime.tv_sec, 1000000);  // stamped now
  // Fields a node cannot change.
  for (auto set : {+[](struct vattr &v) { v.va_type = VREG; }, +[](struct vattr &v) { v.va_nlink = 3; },
                   +[](struct vattr &v) { v.va_fileid = 9; }, +[](struct vattr &v) { v.va_flags = 1; },
                   +[](struct vattr &v) { v.va_rdev = 7; }, +[](struct vattr &v) { v.va_gen = 2; }}) {
    // Cleared on each pass, so exactly one fixed field is set and the EINVAL can be laid to it.
    VATTR_NULL(&va);
    set(va);
    EXPECT_EQ(VOP_SETATTR(vp, &va, curthread->td_ucred, curthread), EINVAL);
  }
  put(vp);
}

TEST_F(DevfsVnodes, LinksAreDeletedWithTheirInode) {
  list(devroot);  // devices earlier tests destroyed give their numbers back first
  struct componentname cn = {};
  char name[] = "dvlink";
  cn.cn_nameiop = CREATE;
  cn.cn_thread = curthread;
  cn.cn_cred = curthread->td_ucred;
  cn.cn_nameptr = name;
  cn.cn_namelen = 6;
  struct vattr va;
  VATTR_NULL(&va);
  char target[] = "somewhere";
  struct vnode *vp = nullptr;
  ASSERT_EQ(VOP_SYMLINK(devroot, &vp, &cn, &va, target), 0);
  int32_t ino = attr(vp).va_fileid;
  // A link's size is the length of its target, and "somewhere" has 9 characters.
  EXPECT_EQ(attr(vp).va_size, 9u);
  // A link is really deleted, unlike a device, which removal only hides. That is what frees its
  // inode number.
  ASSERT_EQ(VOP_REMOVE(devroot, vp, nullptr), 0);
  put(vp);
  int error = 0;
  EXPECT_EQ(lookup(devroot, "dvlink", &error), nullptr);
  EXPECT_EQ(error, ENOENT);
  // The number is free again: the next link takes it.
  ASSERT_EQ(VOP_SYMLINK(devroot, &vp, &cn, &va, target), 0);
  EXPECT_EQ(attr(vp).va_fileid, ino);
  ASSERT_EQ(VOP_REMOVE(devroot, vp, nullptr), 0);
  put(vp);
}

TEST_F(DevfsVnodes, ListingOffsetsAndSmallBuffers) {
  dev(&plain_sw, "dvlist0", &plain_log);
  auto names = list(devroot);
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[0], ".");
  EXPECT_EQ(names[1], "..");
  // With 32 bytes a read the listing takes many calls, each resuming at the offset the last one
  // left. Equal names show that none is skipped or repeated.
  EXPECT_EQ(list(devroot, 32), names);  // offsets are sums of visible records
  std::vector<char> buf(8);
  struct iovec iov = {buf.data(), 8};
  struct uio uio = {&iov, 1, 0, 8, SEG_SYS, DIR_READ, curthread};
  int eof = 0;
  // Eight bytes cannot hold even the first record. The call succeeds but moves nothing, so a
  // caller with a larger buffer can start again from the same offset.
  EXPECT_EQ(VOP_READDIR(devroot, &uio, curthread->td_ucred, &eof, nullptr, nullptr), 0);
  EXPECT_EQ(uio.remaining, 8);
  EXPECT_EQ(uio.offset, 0);
}

TEST_F(DevfsVnodes, DriversSeeLastClosesOrEveryClose) {
  struct {
    struct cdevsw *sw;
    driver_log *log;
    const char *name;
    // The plain driver hears nothing of the first close because another open remains; the tracking
    // one hears it at once.
    int closes_after_first;
  } const cases[] = {{&plain_sw, &plain_log, "dvopen", 0}, {&tracking_sw, &tracking_log, "dvtrack", 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    *c.log = {};
    dev(c.sw, c.name, c.log);
    struct vnode *vp = lookup(devroot, c.name);
    ASSERT_NE(vp, nullptr);
    // Two opens, as two files would hold the vnode.
    ASSERT_EQ(VOP_OPEN(vp, FMODE_READ, curthread->td_ucred, curthread, -1), 0);
    // The lookup's reference stands for the first open and this one for the second. Without it the
    // first close would look like the last.
    vref(vp);
    ASSERT_EQ(VOP_OPEN(vp, FMODE_READ, curthread->td_ucred, curthread, -1), 0);
    EXPECT_EQ(c.log->opens, 2);
    EXPECT_EQ(VOP_CLOSE(vp, FMODE_READ, curthread->td_ucred, curthread), 0);
    EXPECT_EQ(c.log->closes, c.closes_after_first);
    // Dropped between the closes, so that the second finds a single use left and counts as the
    // last.
    vrele(vp);
    EXPECT_EQ(VOP_CLOSE(vp, FMODE_READ, curthread->td_ucred, curthread), 0);
    // The totals come to 1 for the plain driver and 2 for the tracking one.
    EXPECT_EQ(c.log->closes, c.closes_after_first + 1);
    put(vp);
  }
}

TEST_F(DevfsVnodes, OpenDeviceFileIoctls) {
  struct cdev *d = dev(&plain_sw, "dvio", &plain_log);
  struct vnode *vp = lookup(devroot, "dvio");
  ASSERT_NE(vp, nullptr);
  // Put together by hand, without an open: the file operations need the vnode, the device in
  // f_object and the table itself.
  struct file f = {};
  f.f_vp = vp;
  f.f_object = d;
  f.f_fops = &devfs_ops_f;
  int v = 0;
  EXPECT_EQ(devfs_ops_f.fo_ioctl(&f, 0x40047401, &v, curthread->td_ucred, curthread), 0);
  EXPECT_EQ(v, 77);
  // The driver answered -3, which does not reach the caller as it is.
  EXPECT_EQ(devfs_ops_f.fo_ioctl(&f, 0x40047402, &v, curthread->td_ucred, curthread), ENOTTY);
  // Answered before the driver is asked, since drv_ioctl would have turned it down. The 77 left in
  // v is overwritten with the type bits of d_flags, and plain_sw has no flags.
  EXPECT_EQ(devfs_ops_f.fo_ioctl(&f, 0x4004667A, &v, curthread->td_ucred, curthread), 0);
  EXPECT_EQ(v, 0);  // no type bits
  // A file whose vnode is not the device's node is refused.
  f.f_object = nullptr;
  // The driver accepts this command, so the error comes from the mismatch alone.
  EXPECT_EQ(devfs_ops_f.fo_ioctl(&f, 0x40047401, &v, curthread->td_ucred, curthread), ENXIO);
  put(vp);
}

// /dev/fd/N and its aliases: opening one shares descriptor N's open file,
// with no more access than N has.
class DescriptorNodes : public IsoMount {
 protected:
  void SetUp() override {
    IsoMount::SetUp();
    // The nodes outlive a single test, so they are made once per process. Another call would make
    // the same names again.
    static bool once = [] {
      fildesc_drvinit(nullptr);
      return true;
    }();
    (void)once;
    maxfiles = maxfilesperproc = 1500;
    saved_fd = main_.p.p_fd;
    // The tests get a descriptor table of their own, so numbering starts at 0. The fixture's table
    // is put back in TearDown.
    main_.p.p_fd = fdinit(nullptr);
    // One reference for each of the two directory fields, given up again by fdfree. With devfs's
    // root as current directory, a path such as "fd/1" is looked up from there.
    vref(devroot);
    main_.p.p_fd->fd_curdir = devroot;
    vref(devroot);
    main_.p.p_fd->fd_rootdir = devroot;
  }
  void TearDown() override {
    // Closes whatever the test left open, and must come before the table is replaced and the
    // devices are destroyed.
    fdfree(&main_.td);
    main_.p.p_fd = saved_fd;
    for (struct cdev *d : devs) destroy_dev(d);
    IsoMount::TearDown();
  }
  // The new descriptor, or minus the error.
  int open(const char *path, int flags) {
    int error = kern_open(&main_.td, path, SEG_SYS, flags, 0);
    // The descriptor is returned through the thread. Errors are made negative because 0 is a valid
    // descriptor.
    return error != 0 ? -error : main_.td.td_retval[0];
  }
  // Takes no reference, and gives null for a slot with no open file.
  struct file *file(int fd) { return main_.p.p_fd->fd_ofiles[fd]; }
  struct filedesc *saved_fd = nullptr;
  std::vector<struct cdev *> devs;
};

TEST_F(DescriptorNodes, OpensShareTheFileWithinItsAccess) {
  struct cdev *d = make_dev(&plain_sw, 90, 0, 0, 0666, "dvfd");
  d->si_drv1 = &plain_log;
  devs.push_back(d);
  ASSERT_EQ(open("dvfd", O_RDONLY), 0);
  // The lowest free number is taken each time, so 0 is the read-only file and 1 the write-only
  // one.
  ASSERT_EQ(open("dvfd", O_WRONLY), 1);
  struct {
    const char *path;
    int flags;
    int result;   // the descriptor, or minus the error
    int shares;   // the descriptor whose file it shares
  } cases[] = {
      {"fd/1", O_RDONLY, -EACCES, -1},  // 1 is write-only
      {"fd/0", O_RDWR, -EACCES, -1},
      {"stdout", O_WRONLY, 2, 1},
      {"fd/0", O_RDONLY, 3, 0},
      {"stderr", O_WRONLY, 4, 2},
      {"fd/2", O_RDONLY, -EACCES, -1},
  };
  // The rows depend on their order. The two refusals use no number, so "stdout" gets 2, "fd/0"
  // gets 3 and "stderr" gets 4. As 2 already shares the file of 1, so does 4.
  for (auto &c : cases) {
    EXPECT_EQ(open(c.path, c.flags), c.result) << c.path;
    if (c.result >= 0) EXPECT_EQ(file(c.result), file(c.shares)) << c.path;
  }
  // Descriptors 0 and 3 hold the first file; 1, 2 and 4 hold the second.
  EXPECT_EQ(file(0)->f_refs, 2);
  EXPECT_EQ(file(1)->f_refs, 3);
  EXPECT_EQ(file(5), nullptr) << "refused opens leave no descriptor behind";
  // A node of a closed descriptor: EBADF.
  ASSERT_EQ(kern_close(&main_.td, 0), 0);
  ASSERT_EQ(kern_close(&main_.td, 2), 0);
  // Descriptor 4 still keeps that file open, but the node goes by the number 2, which is closed.
  EXPECT_EQ(open("fd/2", O_WRONLY), -EBADF);
  // Slot 0 was the lowest free one, so the failed open would have left its file there.
  EXPECT_EQ(file(0), nullptr);
}

TEST_F(DescriptorNodes, NodesAndAliases) {
  for (const char *name : {"fd/0", "fd/1", "fd/2"}) {
    struct cdev *d = dev_lookup_name(name);
    ASSERT_NE(d, nullptr) << name;
    EXPECT_EQ(d->si_mode, 0666) << name;
    EXPECT_EQ(d->si_uid, 0u) << name;
    EXPECT_STREQ(d->si_devsw->d_name, "FD") << name;
  }
  // The position in the array is the descriptor number that the alias stands for.
  const char *aliases[] = {"stdin", "stdout", "stderr"};
  for (int fd = 0; fd < 3; fd++) {
    struct cdev *d = dev_lookup_name(aliases[fd]);
    ASSERT_NE(d, nullptr) << aliases[fd];
    EXPECT_TRUE(d->si_flags & SI_ALIAS) << aliases[fd];
    // The parent must be the very record found under the node's name, so stdin leads to fd/0,
    // stdout to fd/1 and stderr to fd/2.
    EXPECT_EQ(d->si_parent, dev_lookup_name(("fd/" + std::to_string(fd)).c_str())) << aliases[fd];
  }
}

}  // namespace
