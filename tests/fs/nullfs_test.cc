// The null layer over an ISO 9660 image and over devfs: one file's data and
// lock through both mounts, "." and the alias life cycle, read-only checks,
// renames across mounts, a mount onto its own alias and the update refusal.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "cd9660_image.h"
#include "fs/nullfs/null.h"
#include "iso_fixture.h"
#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/uio.h"
#include "sys/vnode.h"

namespace {

// The image is built once for the suite and shared by its tests. It stays empty without xorriso,
// and SetUp reads that as the sign to skip.
std::vector<uint8_t> &image() {
  static std::vector<uint8_t> img;
  return img;
}

// 5000 bytes fill two 2048-byte ISO sectors and 904 bytes of a third, so a full read crosses
// sector borders and ends inside one.
const std::string kData(5000, 'q');

class Nullfs : public IsoMount {
 protected:
  static void SetUpTestSuite() {
    // -R adds Rock Ridge names, which keep the lower-case "a", "b" and "f" that the tests look up.
    if (isotest::have_xorriso())
      image() = isotest::xorriso_image({"-R"}, [](const std::string &d) {
        ::mkdir((d + "/a").c_str(), 0755);
        ::mkdir((d + "/b").c_str(), 0755);
        std::ofstream(d + "/a/f", std::ios::binary) << kData;
      });
  }
  void SetUp() override {
    IsoMount::SetUp();
    // The static's initializer runs once per process, so later tests reuse the first result
    // instead of registering the same file system type again.
    static bool registered = [] { return vfs_register(&null_vfsconf) == 0; }();
    ASSERT_TRUE(registered);
    fd = main_.p.p_fd;
    // googletest runs TearDown even after a skip, so iso and isoroot may still be null there.
    if (image().empty()) GTEST_SKIP() << "xorriso is not installed (scripts/setup installs it)";
    ASSERT_EQ(mount_image(image(), 0, &iso), 0);
    // The root comes back locked and referenced. Only the lock is dropped next; the reference is
    // held until TearDown, and the two directory pointers below take none of their own.
    ASSERT_EQ(VFS_ROOT(iso, LK_EXCLUSIVE, &isoroot, curthread), 0);
    (void)VOP_UNLOCK(isoroot, 0, curthread);
    // Paths start at the image's root.
    fd->fd_curdir = isoroot;
    fd->fd_rootdir = isoroot;
  }
  void TearDown() override {
    // Newest first, because a later null mount may cover a vnode of an earlier one. All of them go
    // before the ISO mount, whose vnodes they hold.
    for (auto it = nulls.rbegin(); it != nulls.rend(); ++it) {
      EXPECT_EQ(vfs_busy(*it, 0, nullptr, curthread), 0);
      EXPECT_EQ(VFS_UNMOUNT(*it, 0, curthread), 0);
      vfs_mount_destroy(*it, curthread);
    }
    if (isoroot != nullptr) vrele(isoroot);
    if (iso != nullptr) unmount(iso);
    IsoMount::TearDown();
  }
  // A null mount of the target; the covered vnode may be given.
  struct mount *null_mount(const char *target, uint32_t flags = 0, int *error = nullptr,
                           struct vnode *covered = nullptr) {
    struct mount *mp;
    EXPECT_EQ(vfs_mount_alloc(covered, &null_vfsconf, "/mnt", curthread, &mp), 0);
    mp->mnt_flag |= flags;
    std::string t = target;
    // The options are a name and value pair, with the terminating NUL counted in each length: 7
    // for "target", 3 for "/a". The value needs a writable copy, since iov_base is not const.
    struct iovec iov[2] = {{const_cast<char *>("target"), 7}, {t.data(), uint32_t(t.size() + 1)}};
    struct uio uio = {iov, 2, 0, 0, SEG_SYS, DIR_WRITE, curthread};
    EXPECT_EQ(vfs_buildopts(&uio, &mp->mnt_optnew), 0);
    int e = VFS_MOUNT(mp, curthread);
    if (error != nullptr) *error = e;
    // A refused mount is destroyed here and never enters nulls, so TearDown sees only mounts that
    // succeeded.
    if (e != 0) {
      mp->mnt_vnodecovered = nullptr;
      vfs_mount_destroy(mp, curthread);
      return nullptr;
    }
    // The list moves from mnt_optnew to mnt_opt; clearing the old pointer leaves it with one
    // owner.
    mp->mnt_opt = mp->mnt_optnew;
    mp->mnt_optnew = nullptr;
    vfs_unbusy(mp, curthread);
    nulls.push_back(mp);
    return mp;
  }
  std::string read_file(struct vnode *vp) { return read_all(vp); }
  int usecount(struct vnode *vp) { return vp->v_usecount; }

  struct filedesc *fd = nullptr;
  struct mount *iso = nullptr;
  struct vnode *isoroot = nullptr;
  std::vector<struct mount *> nulls;
};

TEST_F(Nullfs, OneFileThroughBothMounts) {
  struct mount *mp = null_mount("/a");
  ASSERT_NE(mp, nullptr);
  EXPECT_EQ(std::string(mp->mnt_stat.f_mntfromname), "/a");
  struct vnode *alias = walk(mp, "f");
  ASSERT_NE(alias, nullptr);
  (void)VOP_UNLOCK(alias, 0, curthread);  // the lower vnode's lock too
  struct vnode *lower = walk(iso, "a/f");
  ASSERT_NE(lower, nullptr);
  EXPECT_EQ(NULLVPTOLOWERVP(alias), lower);
  EXPECT_EQ(alias->v_vnlock, lower->v_vnlock);
  // The alias was unlocked above, but the walk to lower took the lock that both share, so the
  // alias is locked for these calls too.
  EXPECT_EQ(read_file(alias), kData);
  struct vattr va, lva;
  ASSERT_EQ(VOP_GETATTR(alias, &va, curthread->td_ucred, curthread), 0);
  ASSERT_EQ(VOP_GETATTR(lower, &lva, curthread->td_ucred, curthread), 0);
  // The file number passes through from below, while the file system id is the null mount's own.
  EXPECT_EQ(va.va_fileid, lva.va_fileid);
  EXPECT_EQ(va.va_size, kData.size());
  EXPECT_EQ(va.va_fsid, mp->mnt_stat.f_fsid.val[0]);
  // This vput also frees the shared lock, so the alias has only its reference left to give back.
  vput(lower);
  vrele(alias);
  // "." is the same alias.
  struct vnode *root = walk(mp, "");
  struct vnode *dot = lookup(root, ".");
  EXPECT_EQ(dot, root);
  // The lookup of "." added a second reference to root but no second lock: vrele drops the one,
  // vput the other and the lock.
  vrele(dot);
  vput(root);
  // The statistics are the lower file system's.
  struct statfs sf = {};
  ASSERT_EQ(VFS_STATFS(mp, &sf, curthread), 0);
  EXPECT_EQ(sf.f_blocks, iso->mnt_stat.f_blocks);
  EXPECT_EQ(sf.f_bsize, iso->mnt_stat.f_bsize);
}

TEST_F(Nullfs, ALockThroughOneMountBlocksTheOther) {
  struct mount *mp = null_mount("/a");
  ASSERT_NE(mp, nullptr);
  struct vnode *alias = walk(mp, "f");
  ASSERT_NE(alias, nullptr);
  struct vnode *lower = NULLVPTOLOWERVP(alias);
  // The macro takes no reference, so the test needs its own to use lower after the alias is
  // released.
  vref(lower);
  EXPECT_EQ(VOP_ISLOCKED(lower, curthread), LK_EXCLUSIVE);
  bool locked = false;
  spawn(100, [&] {
    (void)vn_lock(lower, LK_EXCLUSIVE | LK_RETRY, curthread);
    locked = true;
    (void)VOP_UNLOCK(lower, 0, curthread);
  });
  // The thread sleeps in vn_lock on a lock taken through the alias, so locked stays false until
  // the unlock below lets the second run finish.
  run_all();
  EXPECT_FALSE(locked);
  (void)VOP_UNLOCK(alias, 0, curthread);
  run_all();
  EXPECT_TRUE(locked);
  vrele(alias);
  vrele(lower);
}

TEST_F(Nullfs, AfterTheLastUseTheAliasIsGone) {
  struct mount *mp = null_mount("/a");
  ASSERT_NE(mp, nullptr);
  struct vnode *lower = walk(iso, "a/f");
  ASSERT_NE(lower, nullptr);
  (void)VOP_UNLOCK(lower, 0, curthread);
  int before = usecount(lower);
  struct vnode *alias = walk(mp, "f");
  ASSERT_NE(alias, nullptr);
  // An alias holds one reference on its lower vnode and returns it when its own last use ends.
  EXPECT_EQ(usecount(lower), before + 1);
  vput(alias);
  EXPECT_TRUE(alias->v_iflag & VI_DOOMED);
  EXPECT_EQ(usecount(lower), before);
  // A new lookup makes a new alias of the same lower vnode.
  struct vnode *again = walk(mp, "f");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(NULLVPTOLOWERVP(again), lower);
  vput(again);
  vrele(lower);
}

TEST_F(Nullfs, RenameIntoAnotherMountReleasesAllFour) {
  struct mount *mp = null_mount("/a");
  ASSERT_NE(mp, nullptr);
  struct vnode *fdvp = walk(mp, "");
  struct vnode *fvp = lookup(fdvp, "f");
  ASSERT_NE(fvp, nullptr);
  (void)VOP_UNLOCK(fvp, 0, curthread);
  (void)VOP_UNLOCK(fdvp, 0, curthread);
  struct vnode *tdvp = walk(iso, "b");
  ASSERT_NE(tdvp, nullptr);
  // Counted before the extra vrefs: each count goes from n to n + 1, and the rename's release
  // brings it back to n. The rename also takes tdvp locked and must leave it unlocked.
  int fd_uses = usecount(fdvp), tdvp_uses = usecount(tdvp);
  vref(fdvp);  // kept across the rename's releases to look at it
  vref(tdvp);
  struct componentname fcn = {}, tcn = {};
  EXPECT_EQ(VOP_RENAME(fdvp, fvp, &fcn, tdvp, nullptr, &tcn), EXDEV);
  EXPECT_EQ(usecount(fdvp), fd_uses);
  EXPECT_EQ(usecount(tdvp), tdvp_uses);
  EXPECT_EQ(VOP_ISLOCKED(tdvp, curthread), 0);
  EXPECT_TRUE(fvp->v_iflag & VI_DOOMED);  // its last use is gone
  vrele(fdvp);
  vrele(tdvp);
}

TEST_F(Nullfs, MountingADirectoryOntoItsOwnAliasDeadlocks) {
  struct mount *mp = null_mount("/a");
  ASSERT_NE(mp, nullptr);
  struct vnode *root = walk(mp, "");
  (void)VOP_UNLOCK(root, 0, curthread);
  int e;
  // The lower vnode of root is the directory "/a" itself, so target and covered vnode would share
  // one lock.
  EXPECT_EQ(null_mount("/a", 0, &e, root), nullptr);
  EXPECT_EQ(e, EDEADLK);
  EXPECT_EQ(VOP_ISLOCKED(root, curthread), 0);
  // Another directory over the alias is fine.
  EXPECT_NE(null_mount("/b", 0, &e, root), nullptr);
  vrele(root);
  EXPECT_EQ(null_mount("/nonexistent", 0, &e), nullptr);
  EXPECT_EQ(e, ENOENT);
  // "/a" mounts without these flags, so the refusals come from the flags alone.
  EXPECT_EQ(null_mount("/a", MF_UPDATE, &e), nullptr);
  EXPECT_EQ(e, EOPNOTSUPP);
  EXPECT_EQ(null_mount("/a", MF_ROOTFS, &e), nullptr);
  EXPECT_EQ(e, EOPNOTSUPP);
}

TEST_F(Nullfs, ReadOnlyLayerOverDevfs) {
  test_disk *d = disk(std::vector<uint8_t>(4096, 0), "mdnull");
  ASSERT_NE(d, nullptr);
  // Paths now start at the devfs root, so the target "/" names devfs and not the image.
  fd->fd_curdir = devroot;
  fd->fd_rootdir = devroot;
  struct mount *mp = null_mount("/", MF_READ_ONLY);
  ASSERT_NE(mp, nullptr);
  struct vnode *root = walk(mp, "");
  ASSERT_NE(root, nullptr);
  struct ucred *cred = curthread->td_ucred;
  EXPECT_EQ(VOP_ACCESS(root, VWRITE, cred, curthread), EROFS);
  EXPECT_EQ(VOP_ACCESS(root, VREAD, cred, curthread), 0);
  int e;
  EXPECT_EQ(lookup(root, "mdnull", &e, DELETE), nullptr);
  EXPECT_EQ(e, EROFS);
  struct vnode *dev = lookup(root, "mdnull");
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->v_type, VCHR);
  struct vattr va;
  // VATTR_NULL marks every field as unset, so each VOP_SETATTR asks for just the one change
  // assigned after it.
  VATTR_NULL(&va);
  va.va_size = 0;
  EXPECT_EQ(VOP_SETATTR(dev, &va, cred, curthread), 0);  // a device's size: nothing to do
  VATTR_NULL(&va);
  va.va_mode = 0600;
  EXPECT_EQ(VOP_SETATTR(dev, &va, cred, curthread), EROFS);
  VATTR_NULL(&va);
  va.va_size = 0;
  // For a size change the vnode type decides: a directory gives EISDIR even on this read-only
  // mount, where the mode change gave EROFS.
  EXPECT_EQ(VOP_SETATTR(root, &va, cred, curthread), EISDIR);
  vput(dev);
  vput(root);
}

}  // namespace
