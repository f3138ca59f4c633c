// The image checker (tests/ufs/ufs_check.py) against makefs images: clean
// and consistent, its extraction equal to the source tree, its counts those
// of the group blocks; and the faults it must find in a damaged copy.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "ufs/ffs/fs.h"
#include "ufs/ufs/dinode.h"
#include "ufs/ufs/dir.h"
#include "ufs_image.h"

namespace {

// Lends typed views into the raw bytes of a file system image, so that a test can change one field
// in place and hand the bytes to the checker. Block and inode positions are worked out from the
// image's own superblock. The damage tests make one image, copy it for each case, damage the copy
// and match the checker's exit code and text. The pointers handed out go into the vector, so they
// last only while it is not resized.
struct Image {
  std::vector<uint8_t> bytes;
  struct fs *fs() { return reinterpret_cast<struct fs *>(bytes.data() + SBLOCK_UFS1); }
  // A fragment number counts from the start of the volume, so with 1024-byte fragments number 3
  // starts at byte 3072. There is no range check.
  uint8_t *frag(int64_t f) { return bytes.data() + f * fs()->fs_fragsize; }
  uint8_t *inode(uint32_t ino) {
    // The first term reaches the block that holds the inode, the second its slot within that
    // block.
    return frag(ino_to_fsba(fs(), ino)) + ino_to_fsbo(fs(), ino) * fs_inode_size(fs());
  }
  struct cg *group(int g) { return reinterpret_cast<struct cg *>(frag(cgtod(fs(), g))); }
  // The first direct block of an inode.
  int64_t first_block(uint32_t ino) {
    // The two dinode layouts differ, so the superblock's version has to pick the cast.
    if (fs_is_ufs2(fs())) return reinterpret_cast<ufs2_dinode *>(inode(ino))->di_db[0];
    return reinterpret_cast<ufs1_dinode *>(inode(ino))->di_db[0];
  }
};

TEST(ufs_check, MakefsImagesConsistentAndExtracted) {
  if (!ufstest::have_makefs()) GTEST_SKIP() << "makefs is not installed";
  for (int version : {1, 2}) {
    for (auto [bsize, fsize] : {std::pair{4096, 512}, {8192, 1024}, {16384, 2048}}) {
      auto img = ufstest::makefs(version, bsize, fsize, 8192);
      ASSERT_FALSE(img.empty());
      // The process id keeps test processes running at once apart, but every round of the loops
      // shares the one path.
      std::string out = "/tmp/ufs_check_extract." + std::to_string(getpid());
      auto [rc, text] = ufstest::check(img, "--require-clean --extract " + out);
      EXPECT_EQ(rc, 0) << text;
      EXPECT_NE(text.find("consistent and clean"), std::string::npos) << text;
      // Links are compared as links, not by what they point to.
      std::string diff = "diff -r --no-dereference " + ufstest::source_tree() + " " + out + " >/dev/null";
      EXPECT_EQ(std::system(diff.c_str()), 0) << "version " << version << " block " << bsize;
      // Clears the path for the next round, whose comparison would otherwise see leftover files.
      std::system(("rm -rf " + out).c_str());
    }
  }
}

TEST(ufs_check, DamageFound) {
  if (!ufstest::have_makefs()) GTEST_SKIP() << "makefs is not installed";
  // Version 2, because the cases below cast inodes to ufs2_dinode.
  auto made = ufstest::makefs(2, 8192, 1024, 8192);
  ASSERT_FALSE(made.empty());
  struct Case {
    const char *what;
    void (*damage)(Image &);
    const char *finds;
  } cases[] = {
      {"a used block marked free",
       [](Image &im) {
         struct cg *cgp = im.group(0);
         // The map is indexed within the group, so dtogd reduces the volume-wide number first. A
         // set bit means free.
         setbit(cg_blksfree(cgp), dtogd(im.fs(), im.first_block(UFS_ROOTINO)));
       },
       "is marked free"},
      {"a block claimed twice",
       [](Image &im) {
         auto *dp = reinterpret_cast<ufs2_dinode *>(im.inode(UFS_ROOTINO));
         reinterpret_cast<ufs2_dinode *>(im.inode(UFS_ROOTINO + 1))->di_db[0] = dp->di_db[0];
       },
       "claimed by inodes"},
      {"a link count off by one",
       [](Image &im) { reinterpret_cast<ufs2_dinode *>(im.inode(UFS_ROOTINO))->di_nlink += 1; }, "link count"},
      {"a directory entry running past its chunk",
       [](Image &im) { reinterpret_cast<direct *>(im.frag(im.first_block(UFS_ROOTINO)))->d_reclen = 516; },
       "bad entry"},
      {"a group count that disagrees",
       [](Image &im) { im.group(0)->cg_sum.sum_freeinos += 1; }, "group block says"},
  };
  for (const auto &c : cases) {
    // Copies the bytes, so damage does not add up from case to case.
    Image im{made};
    c.damage(im);
    auto [rc, text] = ufstest::check(im.bytes);
    EXPECT_EQ(rc, 1) << c.what << ": " << text;
    // Only a substring is looked for, so further faults reported for the same damage do no harm.
    EXPECT_NE(text.find(c.finds), std::string::npos) << c.what << ": " << text;
  }
}

// What a crash may leave behind (leaks, stale totals) passes the crash
// check and is counted; what ordered writes must never allow fails both.
TEST(ufs_check, CrashedImagesAllowOnlyLeaks) {
  if (!ufstest::have_makefs()) GTEST_SKIP() << "makefs is not installed";
  auto made = ufstest::makefs(2, 8192, 1024, 8192);
  ASSERT_FALSE(made.empty());
  // The file "small" of the tree: its inode is the root's third entry.
  Image base{made};
  auto *root = reinterpret_cast<ufs2_dinode *>(base.inode(UFS_ROOTINO));
  const uint8_t *blk = base.frag(root->di_db[0]);
  uint32_t file = 0;
  // Looks by name through the first directory chunk only, each d_reclen leading to the next entry.
  // Zero stands for not found.
  for (int off = 0; off < DIRBLKSIZ && file == 0;) {
    auto *ep = reinterpret_cast<const direct *>(blk + off);
    if (ep->d_namlen == 5 && memcmp(ep->d_name, "small", 5) == 0) file = ep->d_ino;
    off += ep->d_reclen;
  }
  // Without this the cases would damage inode 0 instead.
  ASSERT_NE(file, 0u);
  struct Case {
    const char *what;
    // A plain function pointer will not do here, since some lambdas capture the inode number.
    std::function<void(Image &)> damage;
    // Selects exit code 0 or 1 under --crashed only; the plain check must return 1 for every case.
    bool crash_ok;
    const char *finds;  // in the crash check's output
  } cases[] = {
      {"a block no inode names any more",
       [&](Image &im) { reinterpret_cast<ufs2_dinode *>(im.inode(file))->di_db[0] = 0; }, true,
       "leaked fragments 1 inodes 0"},
      {"a link count above its names",
       [&](Image &im) { reinterpret_cast<ufs2_dinode *>(im.inode(file))->di_nlink += 1; }, true,
       "leaked fragments 0 inodes 0"},
      {"stale totals", [](Image &im) { im.fs()->fs_totals.sum_freeblks -= 3; }, true, "leaked fragments 0"},
      {"a link count below its names",
       [&](Image &im) { reinterpret_cast<ufs2_dinode *>(im.inode(file))->di_nlink = 0; }, false, "below its"},
      {"a pointer to a free block",
       [](Image &im) {
         // Not a leak: a block in use but marked free could be given to a second file.
         setbit(cg_blksfree(im.group(0)), dtogd(im.fs(), im.first_block(UFS_ROOTINO)));
       },
       false, "is marked free"},
      {"an entry naming a zero-mode inode",
       [&](Image &im) { reinterpret_cast<ufs2_dinode *>(im.inode(file))->di_mode = 0; }, false, "zero-mode inode"},
  };
  for (const auto &c : cases) {
    Image im{made};
    c.damage(im);
    auto [rc, text] = ufstest::check(im.bytes, "--crashed");
    EXPECT_EQ(rc, c.crash_ok ? 0 : 1) << c.what << ": " << text;
    EXPECT_NE(text.find(c.finds), std::string::npos) << c.what << ": " << text;
    // Shows that the cases --crashed lets pass are real damage, not changes the checker overlooks.
    EXPECT_EQ(ufstest::check(im.bytes).first, 1) << c.what;
  }
}

}  // namespace
