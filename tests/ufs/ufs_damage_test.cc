// Damaged volumes mounted read-write: makefs images with bytes changed the
// way a crafted or rotten disk holds them. A group block whose maps or
// counts do not fit its volume is never used or written; a short symbolic
// link claiming more than its inode holds is removed without writing past
// the inode; a file whose last pointer lies outside the volume cannot grow.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "geom_fixture.h"
#include "kernel_threads.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/filedesc.h"
#include "sys/mount.h"
#include "sys/uio.h"
#include "sys/vfs_syscalls.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/dinode.h"
#include "ufs/ufs/inode.h"
#include "ufs_fixture.h"
#include "ufs_image.h"

extern "C" int kern_writev(struct thread *td, int fd, struct uio *uio);

namespace {

class ufs_damage : public UfsNames {
 protected:
  // Byte offsets in an image: group g's block, and inode ino.
  static size_t group_at(std::vector<uint8_t> &img, int64_t g) {
    struct fs *fs = superblock(img);
    return size_t(cgtod(fs, g)) * size_t(fs->fs_fragsize);
  }
  static size_t inode_at(std::vector<uint8_t> &img, uint32_t ino) {
    struct fs *fs = superblock(img);
    return size_t(ino_to_fsba(fs, ino)) * size_t(fs->fs_fragsize) +
           size_t(ino_to_fsbo(fs, ino)) * size_t(fs_inode_size(fs));
  }
  // The inode number of a path, from a read-only mount of the image.
  uint32_t inumber(const std::vector<uint8_t> &img, const std::string &path) {
    struct mount *ro;
    EXPECT_EQ(mount_ufs(img, &ro), 0);
    struct vnode *vp = walk(ro, path);
    EXPECT_NE(vp, nullptr) << path;
    uint32_t ino = vp != nullptr ? VTOI(vp)->i_number : 0;
    if (vp != nullptr) vput(vp);
    unmount_ufs(ro);
    return ino;
  }
  int64_t group_of(const std::string &path) {
    struct vnode *vp = walk(mp, path);
    if (vp == nullptr) return -1;
    int64_t g = ino_to_cg(VTOI(vp)->i_fs, VTOI(vp)->i_number);
    vput(vp);
    return g;
  }
};

// Each row damages one field of group 0, where the root directory and the
// tree's files live. A file made in the root and a block added to one of
// its files then come from another group, and group 0's block stays as the
// disk held it: nothing of it was counted, rotated or written.
TEST_F(ufs_damage, GroupBlocksWhoseLayoutDoesNotFitAreNotUsed) {
  auto img = ufstest::makefs(2, 4096, 512, 32768, ufstest::source_tree(), 20);
  ASSERT_FALSE(img.empty());
  struct fs *sfs = superblock(img);
  ASSERT_GT(sfs->fs_ngroups, 1);
  ASSERT_GT(sfs->fs_clustersumlen, 0) << "the cluster maps are checked too";
  const size_t at = group_at(img, 0);
  const int32_t cgsize = sfs->fs_cgblksize, ipg = sfs->fs_inospergroup, fpg = sfs->fs_fragspergroup;
  struct cg good;
  memcpy(&good, img.data() + at, sizeof good);
  ASSERT_EQ(good.cg_magicnum, CG_MAGIC);
  struct row {
    const char *what;
    size_t field;
    int32_t value;
  } rows[] = {
      {"another group's index", offsetof(struct cg, cg_index), 1},
      {"inode map running past the block", offsetof(struct cg, cg_inomapoff), cgsize - (ipg + 7) / 8 + 1},
      {"inode map over the header", offsetof(struct cg, cg_inomapoff), 16},
      {"fragment map far outside", offsetof(struct cg, cg_fragmapoff), 0x7ffffff0},
      {"fragment map running past the block", offsetof(struct cg, cg_fragmapoff), cgsize - (fpg + 7) / 8 + 1},
      {"cluster counts past the block", offsetof(struct cg, cg_clustercountoff), cgsize},
      {"cluster counts unaligned", offsetof(struct cg, cg_clustercountoff), int32_t(good.cg_clustercountoff) + 2},
      {"cluster map past the block", offsetof(struct cg, cg_clustermapoff), cgsize - 1},
      {"cluster map of too many blocks", offsetof(struct cg, cg_clustermapblks), fpg},
      {"more inodes than a group has", offsetof(struct cg, cg_ninodes), ipg + 1},
      {"more fragments than a group has", offsetof(struct cg, cg_nfrags), fpg + 1},
      {"more inodes made ready than it has", offsetof(struct cg, cg_initedinos), ipg + 64},
      {"inode rotor below the group", offsetof(struct cg, cg_irotor), -8},
      {"inode rotor past the group", offsetof(struct cg, cg_irotor), ipg},
      {"block rotor past the group", offsetof(struct cg, cg_blkrotor), fpg},
      {"fragment rotor below the group", offsetof(struct cg, cg_fragrotor), -1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<uint8_t> bad = img;
    memcpy(bad.data() + at + r.field, &r.value, sizeof r.value);
    const std::vector<uint8_t> held(bad.begin() + long(at), bad.begin() + long(at) + cgsize);
    test_disk *d = nullptr;
    ASSERT_EQ(mount_ufs(bad, &mp, 0, {}, &d), 0);
    EXPECT_EQ(make("", "fresh", VREG), 0);
    EXPECT_GT(group_of("fresh"), 0);
    struct vnode *vp = walk(mp, "small");
    ASSERT_NE(vp, nullptr);
    EXPECT_EQ(write_at(vp, 8192, std::string(4096, 'x')), 0);
    int64_t added = 0;
    EXPECT_EQ(ufs_bmaparray(vp, 2, &added, nullptr, nullptr, nullptr), 0);
    EXPECT_GT(dtog(VTOI(vp)->i_fs, dbtofsb(VTOI(vp)->i_fs, added)), 0) << "the new block comes from group 1 on";
    vput(vp);
    unmount_ufs(mp);
    mp = nullptr;
    EXPECT_TRUE(std::equal(held.begin(), held.end(), d->data.begin() + long(at))) << "group 0 was written";
  }
}

// A short link's target lives in the inode's pointer area. One whose size
// says more than that area holds, with no blocks, is taken for a short
// link: removing it clears the area and nothing beyond it.
TEST_F(ufs_damage, OversizedShortLinkIsRemovedWithinItsInode) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    auto img = ufstest::makefs(version, 4096, 512, 8192);
    ASSERT_FALSE(img.empty());
    const uint32_t ino = inumber(img, "short");
    ASSERT_NE(ino, 0u);
    const size_t at = inode_at(img, ino);
    const uint64_t claimed = 4000;
    if (version == 2) {
      auto *dp = reinterpret_cast<ufs2_dinode *>(img.data() + at);
      ASSERT_EQ(dp->di_blocks, 0);
      dp->di_size = claimed;
    } else {
      auto *dp = reinterpret_cast<ufs1_dinode *>(img.data() + at);
      ASSERT_EQ(dp->di_blocks, 0);
      dp->di_size = claimed;
    }
    ASSERT_EQ(mount_ufs(img, &mp, 0), 0);
    EXPECT_EQ(unlink("", "short"), 0);
    struct vnode *vp = walk(mp, "small");
    ASSERT_NE(vp, nullptr) << "the volume goes on";
    vput(vp);
    unmount_ufs(mp);
    mp = nullptr;
  }
}

// "small" holds 5 bytes in one fragment. Its pointer is moved past the end
// of the volume, onto space the disk has beyond it: the file can be read
// from there, but growing its last piece names no group of the volume, so
// the write fails with the block reported, and nothing else changes.
TEST_F(ufs_damage, LastPieceOutsideTheVolumeDoesNotGrow) {
  auto img = ufstest::makefs(2, 4096, 512, 8192);
  ASSERT_FALSE(img.empty());
  const uint32_t ino = inumber(img, "small");
  ASSERT_NE(ino, 0u);
  struct fs *sfs = superblock(img);
  // Three groups' worth of fragments past the end, the disk grown to hold them.
  const int64_t outside = sfs->fs_nfrags + 3 * int64_t(sfs->fs_fragspergroup);
  auto *dp = reinterpret_cast<ufs2_dinode *>(img.data() + inode_at(img, ino));
  ASSERT_EQ(dp->di_size, 5u);
  const size_t frag = size_t(sfs->fs_fragsize), old = size_t(dp->di_db[0]) * frag;
  const int64_t fpb = sfs->fs_fpb;
  dp->di_db[0] = outside;
  img.resize(size_t(outside + fpb) * frag);
  memcpy(img.data() + size_t(outside) * frag, img.data() + old, frag);
  ASSERT_EQ(mount_ufs(img, &mp, 0), 0);
  struct vnode *vp = walk(mp, "small");
  ASSERT_NE(vp, nullptr);
  take_kout();
  EXPECT_EQ(write_at(vp, 5, std::string(1000, 'y')), EIO);
  EXPECT_NE(take_kout().find("bad block " + std::to_string(outside) + ", ino " + std::to_string(ino) + "\n"),
            std::string::npos);
  EXPECT_EQ(VTOI(vp)->i_size, 5u);
  EXPECT_EQ(DIP_BLOCKS(VTOI(vp)), 1);
  vput(vp);
  unmount_ufs(mp);
  mp = nullptr;
}

// An inode whose mode has no file type is opened for writing like a file:
// the write is refused with EIO and reported, and the volume goes on.
TEST_F(ufs_damage, WriteToAnInodeWithoutFileTypeFails) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    auto img = ufstest::makefs(version, 4096, 512, 8192);
    ASSERT_FALSE(img.empty());
    const uint32_t ino = inumber(img, "small");
    ASSERT_NE(ino, 0u);
    uint16_t *mode = version == 2 ? &reinterpret_cast<ufs2_dinode *>(img.data() + inode_at(img, ino))->di_mode
                                  : &reinterpret_cast<ufs1_dinode *>(img.data() + inode_at(img, ino))->di_mode;
    *mode = uint16_t(*mode & 07777);
    ASSERT_EQ(mount_ufs(img, &mp, 0), 0);
    enter_root();
    ASSERT_EQ(kern_open(&main_.td, "small", SEG_SYS, O_WRONLY, 0), 0);
    const int fd = main_.td.td_retval[0];
    char data[] = "crafted";
    struct iovec iov = {data, uint32_t(sizeof data)};
    struct uio uio = {&iov, 1, 0, int32_t(sizeof data), SEG_SYS, DIR_WRITE, &main_.td};
    take_kout();
    EXPECT_EQ(kern_writev(&main_.td, fd, &uio), EIO);
    const std::string said = take_kout();
    EXPECT_NE(said.find("bad file type 0, ino " + std::to_string(ino) + "\n"), std::string::npos) << said;
    EXPECT_EQ(kern_close(&main_.td, fd), 0);
    leave_root();
    EXPECT_EQ(make("dir", "after", VREG), 0) << "the volume goes on";
    unmount_ufs(mp);
    mp = nullptr;
  }
}

// The superblock's totals count what the groups hold. A volume whose
// totals claim more than it has, or less than nothing, is refused at
// mount; the largest counts a volume can hold mount, and directories are
// placed below the root with them.
TEST_F(ufs_damage, TotalsBeyondTheVolumeAreRefusedAtMount) {
  auto img = ufstest::makefs(2, 4096, 512, 8192, ufstest::source_tree(), 20);
  ASSERT_FALSE(img.empty());
  struct fs *sfs = superblock(img);
  ASSERT_TRUE(fs_is_ufs2(sfs));
  const int64_t blocks = sfs->fs_nfrags / sfs->fs_fpb, frags = sfs->fs_nfrags,
                inodes = int64_t(sfs->fs_ngroups) * sfs->fs_inospergroup;
  struct row {
    const char *what;
    int64_t csum_total::*field;
    int64_t value;
    int error;
  } rows[] = {
      {"free blocks far beyond the volume", &csum_total::sum_freeblks, int64_t(1) << 62, EINVAL},
      {"one free block more than the volume has", &csum_total::sum_freeblks, blocks + 1, EINVAL},
      {"negative free blocks", &csum_total::sum_freeblks, -1, EINVAL},
      {"more free fragments than the volume has", &csum_total::sum_freefrags, frags + 1, EINVAL},
      {"more free inodes than the groups have", &csum_total::sum_freeinos, inodes + 1, EINVAL},
      {"more directories than inodes", &csum_total::sum_ndirs, inodes + 1, EINVAL},
      {"every block free", &csum_total::sum_freeblks, blocks, 0},
      {"every inode a directory", &csum_total::sum_ndirs, inodes, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<uint8_t> bad = img;
    superblock(bad)->fs_totals.*r.field = r.value;
    test_disk *d = nullptr;
    ASSERT_EQ(mount_ufs(bad, &mp, 0, {}, &d), r.error);
    if (r.error != 0) {
      mp = nullptr;
      EXPECT_TRUE(std::equal(bad.begin(), bad.end(), d->data.begin())) << "nothing was written";
      continue;
    }
    EXPECT_EQ(make("dir", "newdir", VDIR), 0);
    EXPECT_EQ(make("dir/newdir", "deeper", VDIR), 0);
    unmount_ufs(mp);
    mp = nullptr;
  }
}

}  // namespace
