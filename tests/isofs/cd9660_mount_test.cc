// ISO 9660 mounts of xorriso images through the device node of a test disk:
// the descriptor choices, the mount options, the vnode operations and what
// a read through the disk gives back.

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "cd9660_image.h"
#include "iso_fixture.h"
#include "isofs/cd9660/iso.h"
#include "fs/devfs/devfs.h"
#include "geom/geom_vfs.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/pcpu.h"
#include "sys/uio.h"

using namespace isotest;

namespace {

std::vector<uint8_t> rr_joliet, tree_image;
std::string big_file;  // several blocks, not a multiple of the block size

class Cd9660Mount : public IsoMount {
 protected:
  static void SetUpTestSuite() {
    if (!have_xorriso()) return;
    rr_joliet = xorriso_image({"-R", "-J"}, [](const std::string &d) {
      std::ofstream(d + "/README") << "hello\n";
    });
    big_file.clear();
    for (int i = 0; i < 10000; i++) big_file += char('a' + (i * 7 + i / 13) % 26);
    tree_image = xorriso_image({"-R", "-rr_reloc_dir", "rr_moved"}, [](const std::string &d) {
      std::ofstream(d + "/README") << "hello\n";
      chmod((d + "/README").c_str(), 0640);
      std::ofstream(d + "/big") << big_file;
      symlink("/usr/lib", (d + "/link").c_str());
      mkdir((d + "/dir1").c_str(), 0755);
      deep_tree(d + "/dir1");
    });
  }
  void SetUp() override {
    IsoMount::SetUp();
    if (rr_joliet.empty()) GTEST_SKIP() << "xorriso is not installed (scripts/setup installs it)";
  }
};

TEST_F(Cd9660Mount, MountsReadsAndUnmounts) {
  disk(rr_joliet);
  struct mount *mp;
  ASSERT_EQ(mount({}, &mp), 0) << take_kout();
  struct vnode *vp = walk(mp, "README");
  ASSERT_NE(vp, nullptr);
  EXPECT_EQ(read_all(vp), "hello\n");
  vput(vp);
  unmount(mp);
}

// A mount holds its disk exclusively: readers may share it, a writer may
// not open it until every mount is gone. Only GEOM device nodes can be
// mounted; a node that is no disk is not a volume.
TEST_F(Cd9660Mount, MountsHoldTheirDiskAndOnlyGeomDisks) {
  disk(rr_joliet);
  struct mount *first, *second;
  ASSERT_EQ(mount({}, &first), 0);
  ASSERT_EQ(mount({}, &second), 0);
  (void)vn_lock(devroot, LK_EXCLUSIVE | LK_RETRY, curthread);
  struct vnode *devvp = lookup(devroot, "md0");
  (void)VOP_UNLOCK(devroot, 0, curthread);
  ASSERT_NE(devvp, nullptr);
  auto writer = [&] {
    struct g_consumer *cp = nullptr;
    int error = 0;
    topo([&] {
      error = g_vfs_open(devvp, &cp, "writer", 1);
      if (error == 0) g_vfs_close(cp, curthread);
    });
    return std::pair{error, cp};
  };
  EXPECT_EQ(writer(), std::pair(EPERM, (struct g_consumer *)nullptr));
  unmount(first);
  EXPECT_EQ(writer().first, EPERM);
  unmount(second);
  EXPECT_EQ(writer().first, 0);
  vput(devvp);

  static struct cdevsw disk_sw = [] {
    struct cdevsw sw = {};
    sw.d_version = D_VERSION;
    sw.d_flags = D_DISK;
    sw.d_name = "dvdisk";
    return sw;
  }();
  static struct cdevsw tty_sw = [] {
    struct cdevsw sw = disk_sw;
    sw.d_flags = D_TTY;
    sw.d_name = "dvtty";
    return sw;
  }();
  struct cdev *notgeom = make_dev(&disk_sw, 0, 0, 0, 0600, "dvdisk");
  struct cdev *tty = make_dev(&tty_sw, 0, 0, 0, 0600, "dvtty");
  struct mount *mp;
  EXPECT_EQ(mount({}, &mp, MF_READ_ONLY, "dvdisk"), ENOENT);
  EXPECT_EQ(mount({}, &mp, MF_READ_ONLY, "dvtty"), ENOTBLK);
  EXPECT_EQ(mount({}, &mp, MF_READ_ONLY, "nosuchdisk"), ENOENT);
  destroy_dev(notgeom);
  destroy_dev(tty);
}

class Cd9660Vnodes : public Cd9660Mount {
 protected:
  void SetUp() override {
    Cd9660Mount::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(mount_image(tree_image, 0, &mp), 0);
  }
  void TearDown() override {
    if (mp != nullptr) unmount(mp);
    Cd9660Mount::TearDown();
  }
  struct vattr attr(struct vnode *vp) {
    struct vattr va;
    EXPECT_EQ(VOP_GETATTR(vp, &va, curthread->td_ucred, curthread), 0);
    return va;
  }
  struct mount *mp = nullptr;
};

TEST_F(Cd9660Vnodes, ReadsAndMapsFileData) {
  struct vnode *vp = walk(mp, "big");
  ASSERT_NE(vp, nullptr);
  EXPECT_EQ(read_all(vp), big_file);  // pieces of 3000 bytes across blocks
  EXPECT_EQ(read_all(vp, 2048), big_file);
  // At and past the end: nothing, and no error.
  for (int64_t at : {int64_t(big_file.size()), int64_t(big_file.size()) + 5000}) {
    char buf[16];
    struct iovec iov = {buf, sizeof buf};
    struct uio uio = {&iov, 1, at, sizeof buf, SEG_SYS, DIR_READ, curthread};
    EXPECT_EQ(VOP_READ(vp, &uio, 0, curthread->td_ucred), 0);
    EXPECT_EQ(uio.remaining, int32_t(sizeof buf));
  }
  // 10,000 bytes are blocks 0..4: runs of 3, 2, 1, 0 and 0 behind them.
  auto *imp = volume(mp);
  struct bufobj *bo = nullptr;
  int64_t bn = -1;
  int run = -1, runb = -1;
  ASSERT_EQ(VOP_BMAP(vp, 0, &bo, &bn, &run, &runb), 0);
  EXPECT_EQ(bo, &imp->im_devvp->v_bufobj);
  EXPECT_EQ(run, 3);
  EXPECT_EQ(runb, 0);
  int32_t start = -1;
  ASSERT_EQ(VOP_IOCTL(vp, 0x40046679, &start, 0, curthread->td_ucred, curthread), 0);
  EXPECT_EQ(bn, int64_t(start) * 4);
  ASSERT_EQ(VOP_BMAP(vp, 4, nullptr, &bn, &run, nullptr), 0);
  EXPECT_EQ(run, 0);
  EXPECT_EQ(bn, int64_t(start + 4) * 4);
  EXPECT_EQ(VOP_IOCTL(vp, 0x1234, &start, 0, curthread->td_ucred, curthread), ENOTTY);
  vput(vp);
}

// A node torn down while it still has users is reported by both steps, each
// label on a line of its own, when the report is on; by neither when off.
TEST_F(Cd9660Vnodes, TeardownOfAnActiveNodeIsReported) {
  const int saved = prtactive;
  for (int on : {0, 1}) {
    struct vnode *vp = walk(mp, "big");
    ASSERT_NE(vp, nullptr);
    prtactive = on;
    take_kout();
    vgone(vp);  // as a revoke does: the caller's reference stays
    std::string out = take_kout();
    prtactive = saved;
    for (const char *label : {"cd9660_inactive: pushing active\n", "cd9660_reclaim: pushing active\n"})
      EXPECT_EQ(out.find(label) != std::string::npos, on == 1) << label << "\n" << out;
    vput(vp);
  }
}

TEST_F(Cd9660Vnodes, AttributesLinksAndRefusals) {
  struct vnode *vp = walk(mp, "README");
  ASSERT_NE(vp, nullptr);
  struct vattr va = attr(vp);
  EXPECT_EQ(va.va_type, VREG);
  EXPECT_EQ(va.va_mode, 0100640);
  EXPECT_EQ(va.va_size, 6u);
  EXPECT_EQ(va.va_blocksize, 2048);
  EXPECT_EQ(va.va_fsid, dev2udev(volume(mp)->im_dev));
  EXPECT_EQ(va.va_gen, 1u);
  EXPECT_EQ(VOP_ACCESS(vp, VWRITE, curthread->td_ucred, curthread), EROFS);
  EXPECT_EQ(VOP_ACCESS(vp, VREAD, curthread->td_ucred, curthread), 0);
  struct vattr change;
  VATTR_NULL(&change);
  change.va_mode = 0600;
  EXPECT_EQ(VOP_SETATTR(vp, &change, curthread->td_ucred, curthread), EROFS);
  VATTR_NULL(&change);
  EXPECT_EQ(VOP_SETATTR(vp, &change, curthread->td_ucred, curthread), 0);  // nothing to change
  int v = 0;
  EXPECT_EQ(VOP_PATHCONF(vp, 4, &v), 0);
  EXPECT_EQ(v, 255);  // Rock Ridge names
  EXPECT_EQ(VOP_PATHCONF(vp, 6, &v), 0);
  EXPECT_EQ(v, 512);
  EXPECT_EQ(VOP_PATHCONF(vp, 99, &v), EINVAL);

  // A file handle finds the same node.
  struct fid fh = {};
  ASSERT_EQ(VFS_VPTOFH(mp, vp, &fh), 0);
  EXPECT_EQ(fh.fid_len, 12);
  vput(vp);
  struct vnode *again;
  ASSERT_EQ(VFS_FHTOVP(mp, &fh, &again), 0);
  EXPECT_EQ(attr(again).va_fileid, va.va_fileid);
  vput(again);

  // A link recorded with no data: its size is the target's length.
  struct vnode *lp = walk(mp, "link");
  ASSERT_NE(lp, nullptr);
  EXPECT_EQ(lp->v_type, VLNK);
  EXPECT_EQ(attr(lp).va_size, 8u);
  char target[64] = {};
  struct iovec iov = {target, sizeof target};
  struct uio uio = {&iov, 1, 0, sizeof target, SEG_SYS, DIR_READ, curthread};
  ASSERT_EQ(VOP_READLINK(lp, &uio, curthread->td_ucred), 0);
  EXPECT_EQ(std::string(target), "/usr/lib");
  vput(lp);

  // Directories: no truncation, and no new names.
  struct vnode *dp = walk(mp, "");
  VATTR_NULL(&change);
  change.va_size = 0;
  EXPECT_EQ(VOP_SETATTR(dp, &change, curthread->td_ucred, curthread), EISDIR);
  int error = 0;
  EXPECT_EQ(lookup(dp, "newfile", &error, CREATE, CN_LOCK_PARENT), nullptr);
  EXPECT_EQ(error, EROFS);
  EXPECT_EQ(lookup(dp, "nothere", &error), nullptr);
  EXPECT_EQ(error, ENOENT);
  vput(dp);
}

TEST_F(Cd9660Vnodes, RelocatedDirectoriesAreWhereTheyBelong) {
  struct vnode *leaf = walk(mp, "dir1/deep/a/b/c/d/e/f/g/h/i/leaf");
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(read_all(leaf), "leaf\n");
  vput(leaf);
  // The moved directory's ".." is the directory it was moved out of.
  struct vnode *e = walk(mp, "dir1/deep/a/b/c/d/e");
  ASSERT_NE(e, nullptr);
  int32_t e_id = attr(e).va_fileid;
  vput(e);
  struct vnode *f = walk(mp, "dir1/deep/a/b/c/d/e/f");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->v_type, VDIR);
  EXPECT_EQ(attr(f).va_mode, 040750);
  struct vnode *up = lookup(f, "..");
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(attr(up).va_fileid, e_id);
  vput(up);
  vput(f);
  // The relocation directory is not listed, and listings fit any buffer.
  struct vnode *root = walk(mp, "");
  std::vector<std::string> names = list(root);
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "big", "dir1", "link", "README"}));
  EXPECT_EQ(list(root, 16), names);  // one entry at a time
  int error = -1;
  EXPECT_TRUE(list(root, 11, &error).empty());  // "." needs 12
  EXPECT_EQ(error, 0);
  vput(root);
}

}  // namespace
