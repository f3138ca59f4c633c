#pragma once
// UFS volumes of makefs images mounted from test disks, for the tests of
// the file system.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iso_fixture.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"
#include "ufs_image.h"

extern "C" void syncer_wheel_init(void *);
extern struct mtx sync_mtx;


// Writes the bytes at an offset of a locked file; the write's error.
inline int write_at(struct vnode *vp, int64_t off, const std::string &data, int ioflag = 0) {
  struct iovec iov = {const_cast<char *>(data.data()), uint32_t(data.size())};
  struct uio uio = {&iov, 1, off, int32_t(data.size()), SEG_SYS, DIR_WRITE, curthread};
  int error = VOP_WRITE(vp, &uio, ioflag, curthread->td_ucred);
  if (error == 0) EXPECT_EQ(uio.remaining, 0);
  return error;
}

class UfsMount : public IsoMount {
 protected:
  void SetUp() override {
    if (!ufstest::have_makefs()) GTEST_SKIP() << "makefs is not installed";
    IsoMount::SetUp();
    // Delayed writes of read-write mounts go on the syncer's wheel.
    if (!mtx_initialized(&sync_mtx)) syncer_wheel_init(nullptr);
    // Registered as the module's load does it, which sets up what the file
    // system keeps beyond its mounts.
    if (vfs_byname("ufs") == nullptr) ASSERT_EQ(vfs_register(&ufs_vfsconf), 0);
  }
  int mount_ufs(const std::vector<uint8_t> &image, struct mount **mpp, uint32_t mflags = MF_READ_ONLY,
                const Options &opts = {}, test_disk **dp = nullptr) {
    static int unit;
    std::string name = "md" + std::to_string(200 + unit++);
    test_disk *d = disk(image, name.c_str());
    if (dp != nullptr) *dp = d;
    return mount(opts, mpp, mflags, name.c_str(), &ufs_vfsconf);
  }
  void unmount_ufs(struct mount *mp) {
    struct thread *td = curthread;
    EXPECT_EQ(vfs_busy(mp, 0, nullptr, td), 0);
    EXPECT_EQ(VFS_UNMOUNT(mp, 0, td), 0) << take_kout();
    vfs_mount_destroy(mp, td);
    run_all();
  }
};

// One name of a directory operation: the request the lookup and the
// operation after it share.
struct Name {
  std::string text;
  struct componentname cn = {};
  Name(const std::string &t, uint32_t op, uint32_t flags) : text(t) {
    cn.cn_nameiop = op;
    cn.cn_flags = flags | CN_IS_LAST | (t == ".." ? CN_IS_DOTDOT : 0);
    cn.cn_thread = curthread;
    cn.cn_cred = curthread->td_ucred;
    cn.cn_lkflags = LK_EXCLUSIVE;
    cn.cn_pnbuf = text.data();
    cn.cn_nameptr = text.data();
    cn.cn_namelen = int32_t(text.size());
  }
};

class UfsNames : public UfsMount {
 protected:
  struct mount *mp = nullptr;
  // Process 0's root and working directory on the mount's root, in a
  // descriptor table of its own, for calls that take paths; leave_root
  // gives the process its own table back.
  void enter_root() {
    struct vnode *r = root();
    (void)VOP_UNLOCK(r, 0, curthread);
    saved_fd_ = main_.p.p_fd;
    main_.p.p_fd = fdinit(nullptr);
    main_.p.p_fd->fd_curdir = r;
    vref(r);
    main_.p.p_fd->fd_rootdir = r;
  }
  void leave_root() {
    if (saved_fd_ == nullptr) return;
    fdfree(&main_.td);
    main_.p.p_fd = saved_fd_;
    saved_fd_ = nullptr;
  }
  struct filedesc *saved_fd_ = nullptr;
  // The directory of a path below the root, locked.
  struct vnode *dir(const std::string &path) { return path.empty() ? root() : walk(mp, path); }
  struct vnode *root() {
    struct vnode *vp;
    EXPECT_EQ(VFS_ROOT(mp, LK_EXCLUSIVE, &vp, curthread), 0);
    return vp;
  }
  struct vattr attrs(enum vtype type, int mode) {
    struct vattr va = va_null;
    va.va_type = type;
    va.va_mode = uint16_t(mode);
    return va;
  }
  // Makes a file, directory or symbolic link; the error.
  int make(const std::string &parent, const std::string &name, enum vtype type, int mode = 0644,
           const char *target = nullptr) {
    struct vnode *dvp = dir(parent);
    if (dvp == nullptr) return ENOENT;
    Name n(name, CREATE, CN_LOCK_PARENT);
    struct vnode *vp = nullptr;
    int error = VOP_LOOKUP(dvp, &vp, &n.cn);
    if (error == 0) {
      vput(vp);
      vput(dvp);
      return EEXIST;
    }
    if (error != EJUSTRETURN) {
      vput(dvp);
      return error;
    }
    struct vattr va = attrs(type, mode);
    if (type == VDIR)
      error = VOP_MKDIR(dvp, &vp, &n.cn, &va);
    else if (type == VLNK)
      error = VOP_SYMLINK(dvp, &vp, &n.cn, &va, const_cast<char *>(target));
    else
      error = VOP_CREATE(dvp, &vp, &n.cn, &va);
    if (error == 0) vput(vp);
    vput(dvp);
    return error;
  }
  int unlink(const std::string &parent, const std::string &name, bool isdir = false) {
    struct vnode *dvp = dir(parent);
    Name n(name, DELETE, CN_LOCK_PARENT | CN_LOCK_LEAF);
    struct vnode *vp = nullptr;
    int error = VOP_LOOKUP(dvp, &vp, &n.cn);
    if (error == 0) {
      error = isdir ? VOP_RMDIR(dvp, vp, &n.cn) : VOP_REMOVE(dvp, vp, &n.cn);
      if (vp == dvp)
        vrele(vp);
      else
        vput(vp);
    }
    vput(dvp);
    return error;
  }
  int link(const std::string &file, const std::string &parent, const std::string &name) {
    struct vnode *vp = walk(mp, file);
    (void)VOP_UNLOCK(vp, 0, curthread);
    struct vnode *dvp = dir(parent);
    Name n(name, CREATE, CN_LOCK_PARENT);
    struct vnode *found = nullptr;
    int error = VOP_LOOKUP(dvp, &found, &n.cn);
    if (error == EJUSTRETURN) {
      (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
      error = VOP_LINK(dvp, vp, &n.cn);
      (void)VOP_UNLOCK(vp, 0, curthread);
    } else if (error == 0) {
      vput(found);
      error = EEXIST;
    }
    vput(dvp);
    vrele(vp);
    return error;
  }
  // Renames as the system call does: the source parent and file
  // referenced, the target parent and file locked, both parents kept for
  // the second lookups. `meanwhile` runs once the source is found, as
  // another process would while nothing is locked.
  int rename(const std::string &fparent, const std::string &fname, const std::string &tparent,
             const std::string &tname, const std::function<void()> &meanwhile = {}) {
    struct vnode *fdvp = dir(fparent);
    Name from(fname, DELETE, CN_WANT_PARENT | SAVESTART);
    struct vnode *fvp = nullptr;
    int error = VOP_LOOKUP(fdvp, &fvp, &from.cn);
    if (error != 0) {
      vput(fdvp);
      return error;
    }
    if (fvp != fdvp) (void)VOP_UNLOCK(fvp, 0, curthread);
    (void)VOP_UNLOCK(fdvp, 0, curthread);
    vref(fdvp);  // the saved start
    if (meanwhile) meanwhile();
    struct vnode *tdvp = dir(tparent);
    Name to(tname, RENAME, CN_LOCK_PARENT | CN_LOCK_LEAF | SAVESTART | CN_NO_CACHE);
    struct vnode *tvp = nullptr;
    error = VOP_LOOKUP(tdvp, &tvp, &to.cn);
    if (error != 0 && error != EJUSTRETURN) {
      vput(tdvp);
      vrele(fvp);
      vrele(fdvp);
      vrele(fdvp);
      return error;
    }
    if (error == EJUSTRETURN) tvp = nullptr;
    vref(tdvp);  // the saved start
    error = VOP_RENAME(fdvp, fvp, &from.cn, tdvp, tvp, &to.cn);
    vrele(fdvp);
    vrele(tdvp);
    return error;
  }
  int setattr(const std::string &path, const std::function<void(struct vattr &)> &fill) {
    struct vnode *vp = walk(mp, path);
    if (vp == nullptr) return ENOENT;
    struct vattr va = va_null;
    fill(va);
    int error = VOP_SETATTR(vp, &va, curthread->td_ucred, curthread);
    vput(vp);
    return error;
  }
  int write(const std::string &path, int64_t off, const std::string &data) {
    struct vnode *vp = walk(mp, path);
    if (vp == nullptr) return ENOENT;
    int error = write_at(vp, off, data);
    vput(vp);
    return error;
  }
  int16_t nlink(const std::string &path) {
    struct vnode *vp = walk(mp, path);
    if (vp == nullptr) return -1;
    int16_t n = VTOI(vp)->i_nlink;
    vput(vp);
    return n;
  }
};

// The primary superblock of a makefs image.
inline struct fs *superblock(std::vector<uint8_t> &img) {
  return reinterpret_cast<struct fs *>(img.data() + SBLOCK_UFS1);
}
