// The repair nodes a checker writes to mend a mounted volume: the command
// record's checks, inode counts, freed runs of fragments split at block
// boundaries, superblock flags and totals, and the refusal of volumes that
// are not UFS or not writable.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/vfs_syscalls.h"
#include "sys/vnode.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"
#include "ufs_fixture.h"
#include "ufs_image.h"

namespace {

// Each test mounts a fresh read-write UFS2 image, opens a three-block file on it and sends repair
// requests through the vfs.ffs sysctl nodes. A request names its volume by an open descriptor, so
// the file opened in SetUp must stay open. Results are read straight from the in-memory inode and
// superblock, and the leak test also unmounts and runs the checker over the disk's bytes.
struct fsck_cmd {
  int32_t version;
  int32_t handle;
  int64_t value;
  int64_t size;
  int64_t spare;
};
constexpr int32_t kVersion = 0x19790518;

class ufs_fsck : public UfsNames {
 protected:
  void SetUp() override {
    UfsNames::SetUp();
    if (IsSkipped()) return;
    img_ = ufstest::makefs(2, 4096, 512, 8192, ufstest::source_tree(), 20);
    ASSERT_FALSE(img_.empty());
    ASSERT_EQ(mount_ufs(img_, &mp, 0, {}, &disk_), 0) << take_kout();
    fs_ = VFSTOUFS(mp)->um_fs;
    ASSERT_EQ(make("", "f", VREG), 0);
    ASSERT_EQ(write("f", 0, std::string(3 * 4096, 'd')), 0);
    enter_root();
    ASSERT_EQ(kern_open(&main_.td, "f", SEG_SYS, O_RDONLY, 0), 0);
    fd_ = main_.td.td_retval[0];
  }
  void TearDown() override {
    leave_root();
    if (mp != nullptr) unmount_ufs(mp);
    UfsNames::TearDown();
  }
  // A len of 32 covers the command alone; 40 takes in the extra word and makes a record of the
  // wrong size. The handle comes from fd_ at call time, so a test can swap the descriptor.
  int repair(const char *node, int64_t value, int64_t size, int32_t version = kVersion, size_t len = 32) {
    struct {
      fsck_cmd cmd;
      int64_t extra;
    } rec = {{version, fd_, value, size, 0}, 0};
    std::string name = std::string("vfs.ffs.") + node;
    return kernel_sysctlbyname(&main_.td, name.c_str(), nullptr, nullptr, &rec, len, nullptr, 0);
  }
  // The inode stays usable after the vput because the descriptor opened in SetUp still holds the
  // vnode.
  struct inode *file() {
    struct vnode *vp = walk(mp, "f");
    struct inode *ip = VTOI(vp);
    vput(vp);
    return ip;
  }

  std::vector<uint8_t> img_;
  test_disk *disk_ = nullptr;
  struct fs *fs_ = nullptr;
  int fd_ = -1;
};

TEST_F(ufs_fsck, CommandRecordIsChecked) {
  EXPECT_EQ(repair("adjndir", 0, 0, 0), ERPCMISMATCH);
  EXPECT_EQ(repair("adjndir", 0, 0, kVersion, 40), EBADRPC);
  EXPECT_EQ(repair("adjndir", 0, 0, kVersion - 1), ERPCMISMATCH);
  fd_ = 77;  // no such descriptor
  EXPECT_EQ(repair("adjndir", 0, 0), EBADF);
}

TEST_F(ufs_fsck, InodeCountsAndFlags) {
  struct inode *ip = file();
  int16_t links = ip->i_nlink;
  uint64_t blocks = ip->i_din.din2->di_blocks;
  ASSERT_EQ(repair("adjrefcnt", ip->i_number, 2), 0);
  EXPECT_EQ(ip->i_nlink, links + 2);
  EXPECT_EQ(ip->i_effnlink, links + 2);
  ASSERT_EQ(repair("adjrefcnt", ip->i_number, -2), 0);
  EXPECT_EQ(ip->i_nlink, links);
  ASSERT_EQ(repair("adjblkcnt", ip->i_number, 16), 0);
  EXPECT_EQ(ip->i_din.din2->di_blocks, blocks + 16);
  ASSERT_EQ(repair("adjblkcnt", ip->i_number, -16), 0);
  EXPECT_EQ(ip->i_din.din2->di_blocks, blocks);
  // Inode numbers start at 0, so this product is the first one past the last group.
  EXPECT_EQ(repair("adjrefcnt", int64_t(fs_->fs_inospergroup) * fs_->fs_ngroups, 1), EINVAL);

  // For this node the value is the flag bit, and the size sets it with 1 or clears it with 0.
  ASSERT_EQ(repair("setflags", SBF_SOFTDEP, 1), 0);
  EXPECT_NE(fs_->fs_flagword & SBF_SOFTDEP, 0);
  ASSERT_EQ(repair("setflags", SBF_SOFTDEP, 0), 0);
  EXPECT_EQ(fs_->fs_flagword & SBF_SOFTDEP, 0);
}

TEST_F(ufs_fsck, LeakedBlocksAndCountsRepaired) {
  // The file's three blocks leaked: its pointers dropped without freeing.
  struct vnode *vp = walk(mp, "f");
  struct inode *ip = VTOI(vp);
  int64_t db[3] = {ip->i_din.din2->di_db[0], ip->i_din.din2->di_db[1], ip->i_din.din2->di_db[2]};
  // The run of 10 freed below from db[0] + 6 reaches the second block only if the two are
  // adjacent.
  if (db[1] != db[0] + fs_->fs_fpb || db[2] != db[1] + fs_->fs_fpb) {
    vput(vp);
    GTEST_SKIP() << "the file's blocks are not contiguous";
  }
  // The data goes to the disk while the pointers still map it; after that they can be zeroed.
  ASSERT_EQ(VOP_FSYNC(vp, MNT_WAIT, curthread), 0);
  for (int i = 0; i < 3; ++i) ip->i_din.din2->di_db[i] = 0;
  ip->i_din.din2->di_blocks = 0;
  ufs_set_size(ip, 0);
  ip->i_flag |= IN_CHANGE | IN_UPDATE;
  ASSERT_EQ(ffs_update(vp, 1), 0);
  (void)vinvalbuf(vp, 0, curthread, 0, 0);
  vput(vp);

  // Fragments 6-7 of the first block, then the whole second one.
  struct csum_total before = fs_->fs_totals;
  // With 8 fragments a block, 10 from offset 6 split into 2 + 8: two loose fragments and one whole
  // block in the totals.
  ASSERT_EQ(repair("freeblks", db[0] + 6, 10), 0);
  EXPECT_EQ(fs_->fs_totals.sum_freeblks, before.sum_freeblks + 1);
  EXPECT_EQ(fs_->fs_totals.sum_freefrags, before.sum_freefrags + 2);
  ASSERT_EQ(repair("freeblks", db[0], 6), 0);
  ASSERT_EQ(repair("freeblks", db[2], 8), 0);
  // Starts 2 fragments before the volume's end and asks for 8, so 6 would lie past it.
  EXPECT_EQ(repair("freeblks", fs_->fs_nfrags - 2, 8), EINVAL);

  // Totals knocked off and put back by the checker.
  fs_->fs_totals.sum_ndirs += 3;
  fs_->fs_totals.sum_freeinos -= 2;
  fs_->fs_totals.sum_freefrags += 5;
  fs_->fs_totals.sum_freeblks -= 1;
  // Each delta undoes one change above, such as -3 after +3 directories; a leftover would show in
  // the checker's counts.
  ASSERT_EQ(repair("adjndir", -3, 0), 0);
  ASSERT_EQ(repair("adjnifree", 2, 0), 0);
  ASSERT_EQ(repair("adjnffree", -5, 0), 0);
  ASSERT_EQ(repair("adjnbfree", 1, 0), 0);
  ASSERT_EQ(repair("adjnumclusters", 0, 0), 0);

  leave_root();
  unmount_ufs(mp);
  mp = nullptr;
  std::vector<uint8_t> img(disk_->data.begin(), disk_->data.end());
  auto [rc, text] = ufstest::check(img, "--counts");
  EXPECT_EQ(rc, 0) << text;
}

TEST_F(ufs_fsck, OtherVolumesRefused) {
  char saved[sizeof mp->mnt_stat.f_fstypename];
  memcpy(saved, mp->mnt_stat.f_fstypename, sizeof saved);
  strcpy(mp->mnt_stat.f_fstypename, "cd9660");
  EXPECT_EQ(repair("adjndir", 0, 0), EINVAL);
  memcpy(mp->mnt_stat.f_fstypename, saved, sizeof saved);
  mp->mnt_flag |= MF_READ_ONLY;
  EXPECT_EQ(repair("adjndir", 0, 0), EROFS);
  mp->mnt_flag &= ~MF_READ_ONLY;
  // A zero delta changes nothing, so success here shows that the type name and the read-only flag
  // alone caused the refusals.
  EXPECT_EQ(repair("adjndir", 0, 0), 0);
}

}  // namespace
