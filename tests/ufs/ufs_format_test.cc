// The superblock of makefs images of both variants and three block sizes,
// found, converted and checked as a mount does it; crafted superblocks the
// search and the layout checks must refuse; the fragment maps of a block and
// the size of a file's last block.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sys/bio.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/vnode.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/dinode.h"
#include "ufs/ufs/dir.h"
#include "ufs/ufs/inode.h"
#include "ufs_image.h"

namespace {

// One makefs variant to build: UFS version, block size and fragment size in bytes. The three sizes
// fix what the test expects, for instance 16384 / 2048 = 8 fragments per block.
struct Geometry {
  int version, bsize, fsize;
};
// Each row keeps 8 fragments to a block, so the images vary in size and version only; the ratios
// 1, 2 and 4 are exercised further down on hand-made superblocks.
constexpr Geometry kGeometries[] = {{1, 4096, 512}, {2, 4096, 512},   {1, 8192, 1024},
                                    {2, 8192, 1024}, {1, 16384, 2048}, {2, 16384, 2048}};

// The first valid candidate in the search order, copied out; -1 when none.
int64_t find_superblock(const std::vector<uint8_t> &img, struct fs *out) {
  // The list ends with -1 and not with 0, because 0 is itself a place where a superblock may lie.
  for (int i = 0; SBLOCKSEARCH[i] != -1; ++i) {
    int64_t loc = SBLOCKSEARCH[i];
    // Keeps the copy inside the image. The search goes on instead of stopping, since a later
    // candidate may lie lower.
    if (uint64_t(loc) + SBLOCKSIZE > img.size()) continue;
    memcpy(out, img.data() + loc, sizeof(*out));
    // The validity check needs the offset as well as the bytes: the same superblock can be valid
    // at one place and refused at another. When nothing is valid, `out` still holds the last
    // candidate copied, so it means something only if the result is not -1.
    if (ffs_sbvalid(out, loc)) return loc;
  }
  return -1;
}

class ufs_image_format : public ::testing::TestWithParam<Geometry> {};

TEST_P(ufs_image_format, SuperblockFoundConvertedAndConsistent) {
  if (!ufstest::have_makefs()) GTEST_SKIP() << "makefs is not installed";
  const Geometry g = GetParam();
  // The last argument counts KiB: 8192 * 1024 is the 8 MiB that the fragment count below is
  // checked against.
  auto img = ufstest::makefs(g.version, g.bsize, g.fsize, 8192);
  ASSERT_FALSE(img.empty());
  struct fs fs;
  int64_t loc = find_superblock(img, &fs);
  // Debian's makefs writes both variants at 8192.
  ASSERT_EQ(loc, SBLOCK_UFS1);
  EXPECT_EQ(fs.fs_magicnum, g.version == 1 ? FS_UFS1_MAGIC : FS_UFS2_MAGIC);
  uint64_t saved = 0;
  // Converts `fs` in place and puts into `saved` the file size limit that the write back needs
  // later. The layout check comes after it, on the converted fields.
  ffs_oldfscompat_read(&fs, loc, &saved, false);
  EXPECT_EQ(ffs_sbcheck_layout(&fs), 0);
  EXPECT_EQ(fs.fs_blksize, g.bsize);
  EXPECT_EQ(fs.fs_fragsize, g.fsize);
  EXPECT_EQ(fs.fs_fpb, g.bsize / g.fsize);
  // An on-disk inode takes 128 bytes in UFS1 and 256 in UFS2, so a 16384-byte block holds 128 or
  // 64 of them.
  EXPECT_EQ(fs.fs_inosperblk, g.bsize / (g.version == 1 ? 128 : 256));
  EXPECT_EQ(fs.fs_cleanflag, 1);
  EXPECT_EQ(fs.fs_maxshortlink, g.version == 1 ? UFS1_MAXSYMLINKLEN : UFS2_MAXSYMLINKLEN);
  // 8 MiB in fragments.
  EXPECT_EQ(fs.fs_nfrags, int64_t(8192) * 1024 / g.fsize);
  if (g.version == 1) {
    EXPECT_EQ(fs.fs_maxiosize, g.bsize);
    EXPECT_EQ(fs.fs_totals.sum_freeblks, fs.fs_v1_totals.sum_freeblks);
    // The limit in memory is at most 2^30 blocks less one byte; with 4096-byte blocks that is 2^42
    // - 1.
    EXPECT_LE(fs.fs_maxfilebytes, (uint64_t(1) << 30) * uint64_t(g.bsize) - 1);
  }
  // Group 0's block and its summary agree with the totals of a one-group
  // image, and the root inode is a directory.
  const struct cg *cgp = reinterpret_cast<const struct cg *>(img.data() + cgtod(&fs, 0) * fs.fs_fragsize);
  ASSERT_EQ(cgp->cg_magicnum, CG_MAGIC);
  EXPECT_EQ(cgp->cg_index, 0);
  // The inode's byte offset has two parts: the fragment address of the block that holds it, times
  // the fragment size, and its index in that block, times the inode size of the variant.
  const uint8_t *ip = img.data() + ino_to_fsba(&fs, UFS_ROOTINO) * fs.fs_fragsize +
                      ino_to_fsbo(&fs, UFS_ROOTINO) * fs_inode_size(&fs);
  uint16_t mode;
  // The mode is the first 16-bit field of both inode formats, so one read serves UFS1 and UFS2.
  memcpy(&mode, ip, 2);
  EXPECT_EQ(mode & IFMT, IFDIR);
  // Writing back restores what the conversion replaced.
  struct fs disk = fs;
  // The write conversion changes its argument, so it gets a copy; `fs` has to stay in its
  // converted form for the location check below.
  ffs_oldfscompat_write(&disk, saved, false);
  struct fs orig;
  memcpy(&orig, img.data() + loc, sizeof(orig));
  EXPECT_EQ(disk.fs_maxfilebytes, orig.fs_maxfilebytes);
  EXPECT_EQ(memcmp(&disk.fs_v1_totals, &orig.fs_v1_totals, sizeof(orig.fs_v1_totals)), 0);
  int64_t to;
  EXPECT_FALSE(ffs_sblockloc_corrected(&fs, &to)) << "makefs keeps its superblock where it wrote it";
  EXPECT_EQ(to, SBLOCK_UFS1);
}

// Gives names such as ufs1_4096. The fragment size is left out because version and block size
// already tell the rows apart; a new row that repeats such a pair would need it in the name, as
// test names must be unique.
INSTANTIATE_TEST_SUITE_P(Makefs, ufs_image_format, ::testing::ValuesIn(kGeometries), [](const auto &info) {
  return "ufs" + std::to_string(info.param.version) + "_" + std::to_string(info.param.bsize);
});

// A superblock of the kind newfs writes, built by hand.
struct fs make_fs(bool ufs2, int bsize = 16384, int fsize = 2048) {
  struct fs fs;
  // Fields not set below stay 0, and some tests count on it, such as those that expect the
  // conversion to fill in the average file size.
  memset(&fs, 0, sizeof(fs));
  fs.fs_magicnum = ufs2 ? FS_UFS2_MAGIC : FS_UFS1_MAGIC;
  fs.fs_blksize = bsize;
  fs.fs_fragsize = fsize;
  fs.fs_fpb = bsize / fsize;
  // The two kinds of mask are complements: for 16384 this one clears the low 14 bits, while
  // fs_blkmask64 below is 16383 and keeps them. The fragment masks are paired the same way.
  fs.fs_blkmask = ~(bsize - 1);
  fs.fs_fragmask = ~(fsize - 1);
  fs.fs_blkshift = __builtin_ctz(bsize);
  fs.fs_fragszshift = __builtin_ctz(fsize);
  fs.fs_fpbshift = __builtin_ctz(bsize / fsize);
  // A shift from fragments to 512-byte sectors: 2048 is 2^11, so 11 - 9 = 2, or 4 sectors to a
  // fragment.
  fs.fs_fragtosector = fs.fs_fragszshift - 9;
  fs.fs_blkmask64 = bsize - 1;
  fs.fs_fragmask64 = fsize - 1;
  fs.fs_ngroups = 4;
  // With the default sizes this is 8 * 8 * 64 = 4096 fragments, or 512 blocks, so group g starts
  // at fragment 4096 * g. The placement tests have this number in their expected results.
  fs.fs_fragspergroup = 8 * fs.fs_fpb * 64;
  // Inode n belongs to group n / 256; the placement tests choose inodes 300 and 600 to land in
  // groups 1 and 2.
  fs.fs_inospergroup = 256;
  fs.fs_inosperblk = bsize / (ufs2 ? 256 : 128);
  fs.fs_ptrsperblk = bsize / (ufs2 ? 8 : 4);
  fs.fs_sbused = 2048;
  fs.fs_sumsize = fsize;
  fs.fs_sbfrag = 65536 / fsize;
  fs.fs_v1_inodeformat = FS_UFS1_44INODEFMT;
  fs.fs_maxfilebytes = ~uint64_t(0) >> 1;
  // Marks the flags as already moved to fs_flagword, so the stored location counts. Tests of the
  // legacy form must clear this byte first.
  fs.fs_v1_flags = int8_t(SBF_FLAGSMOVED);
  fs.fs_sblockloc = ufs2 ? SBLOCK_UFS2 : SBLOCK_UFS1;
  fs.fs_maxiosize = bsize;
  // Fills the groups exactly, 4 * 4096 = 16384 by default, so that a single fragment more is a
  // contradiction.
  fs.fs_nfrags = int64_t(fs.fs_ngroups) * fs.fs_fragspergroup;
  // With 2048-byte fragments the superblock is at fragment 32, the group block at 40, the inodes
  // at 48 and the data at 112, all well inside a group of 4096.
  fs.fs_cgfrag = fs.fs_sbfrag + 8;
  fs.fs_inofrag = fs.fs_cgfrag + 8;
  fs.fs_datafrag = fs.fs_inofrag + 64;
  fs.fs_sumaddr = fs.fs_datafrag;
  fs.fs_maxblkspergroup = 2048;
  fs.fs_cgblksize = 2048;
  return fs;
}

TEST(ufs_superblock, CandidatesAcceptedAndRefused) {
  struct Case {
    const char *what;
    bool ufs2;
    int64_t found_at;
    void (*change)(struct fs *);
    bool valid;
  } cases[] = {
      {"UFS2 at its own offset", true, SBLOCK_UFS2, [](struct fs *) {}, true},
      {"UFS2 at 8192 saying 65536, flags moved", true, SBLOCK_UFS1, [](struct fs *) {}, false},
      {"UFS2 at 8192 saying 65536, legacy flags", true, SBLOCK_UFS1, [](struct fs *f) { f->fs_v1_flags = 0; }, true},
      {"UFS1 at 65536", false, SBLOCK_UFS2, [](struct fs *) {}, true},
      {"UFS1 at 8192", false, SBLOCK_UFS1, [](struct fs *) {}, true},
      {"UFS1 at 0", false, SBLOCK_FLOPPY, [](struct fs *) {}, true},
      {"UFS1 at 262144", false, SBLOCK_PIGGY, [](struct fs *) {}, true},
      {"block size 65536", false, SBLOCK_UFS1, [](struct fs *f) { f->fs_blksize = 65536; }, true},
      {"block size 131072", false, SBLOCK_UFS1, [](struct fs *f) { f->fs_blksize = 131072; }, false},
      {"block size 1024", false, SBLOCK_UFS1, [](struct fs *f) { f->fs_blksize = 1024; }, false},
      {"block size 1376", true, SBLOCK_UFS2, [](struct fs *f) { f->fs_blksize = 1376; }, true},
      {"another magic", false, SBLOCK_UFS1, [](struct fs *f) { f->fs_magicnum = 0x011955; }, false},
  };
  // The outcome depends on the place and the contents together. A UFS2 superblock must be where it
  // says it is once its flags are moved, while the UFS1 rows pass at places other than the 8192
  // they record. The odd block size 1376 passes because this check only bounds the size;
  // ffs_sbcheck_layout judges the shape.
  for (const auto &c : cases) {
    struct fs fs = make_fs(c.ufs2);
    c.change(&fs);
    EXPECT_EQ(ffs_sbvalid(&fs, c.found_at), c.valid) << c.what;
  }
}

TEST(ufs_superblock, Ufs1Conversions) {
  // Legacy flags: moved into the flag word, the location recorded.
  struct fs fs = make_fs(false);
  // Without the moved mark, the old flag byte is the source of the flags, and the conversion has
  // to copy it to fs_flagword.
  fs.fs_v1_flags = 0x01;
  fs.fs_sblockloc = 0;
  fs.fs_maxiosize = 0;
  fs.fs_v1_time = 1234;
  fs.fs_v1_size = 5000;
  fs.fs_v1_dsize = 4800;
  fs.fs_v1_sumaddr = 40;
  // The order is directories, free blocks, free inodes, free fragments, which is why 100 and 7 are
  // expected below.
  fs.fs_v1_totals = {3, 100, 200, 7};
  fs.fs_v1_inodeformat = 1;
  uint64_t saved;
  ffs_oldfscompat_read(&fs, SBLOCK_FLOPPY, &saved, false);
  EXPECT_EQ(fs.fs_flagword, 0x01);
  // The old byte keeps its 0x01 and gains the moved mark, 0x80. The field is signed, so without
  // the cast it would compare as -127.
  EXPECT_EQ(uint8_t(fs.fs_v1_flags), 0x81);
  EXPECT_EQ(fs.fs_sblockloc, 0);
  EXPECT_EQ(fs.fs_maxiosize, fs.fs_blksize);
  EXPECT_EQ(fs.fs_wtime, 1234);
  EXPECT_EQ(fs.fs_nfrags, 5000);
  EXPECT_EQ(fs.fs_ndatafrags, 4800);
  EXPECT_EQ(fs.fs_sumaddr, 40);
  EXPECT_EQ(fs.fs_totals.sum_freeblks, 100);
  EXPECT_EQ(fs.fs_totals.sum_freefrags, 7);
  // The older inode format: 2^39 bytes, below the cap of 2^30 blocks.
  EXPECT_EQ(fs.fs_maxfilebytes, uint64_t(1) << 39);
  // The saved value is 2^39 and not the 2^63 - 1 that make_fs stored, so the limit of the older
  // format is applied before the value is saved.
  EXPECT_EQ(saved, uint64_t(1) << 39);
  EXPECT_EQ(fs.fs_blkmask64, 16383);
  // Both averages were 0 in the hand-made superblock; the conversion puts in defaults that
  // directory placement can work with.
  EXPECT_EQ(fs.fs_avgfilesz, 16384);
  EXPECT_EQ(fs.fs_avgfilesperdir, 64);
  EXPECT_EQ(ffs_sbcheck_layout(&fs), 0);

  // The newer format: the disk's limit is saved and capped in memory.
  struct fs f2 = make_fs(false, 4096, 512);
  ffs_oldfscompat_read(&f2, SBLOCK_UFS1, &saved, true);
  EXPECT_EQ(saved, ~uint64_t(0) >> 1);
  EXPECT_EQ(f2.fs_maxfilebytes, (uint64_t(1) << 30) * 4096 - 1);
  EXPECT_EQ(f2.fs_cgblksize, 4096) << "bigcgs";
  // Too large for the 32-bit UFS1 total: the write back keeps the low 32 bits, which are 9.
  f2.fs_totals.sum_freeblks = (int64_t(1) << 32) + 9;
  ffs_oldfscompat_write(&f2, saved, true);
  EXPECT_EQ(f2.fs_maxfilebytes, ~uint64_t(0) >> 1);
  EXPECT_EQ(f2.fs_v1_totals.sum_freeblks, 9);
  EXPECT_EQ(f2.fs_savedcgblksize, 0);

  // UFS2 keeps its 64-bit fields.
  struct fs f3 = make_fs(true);
  // A count that needs more than 32 bits, while fs_v1_size is 0: copying the old field over it, as
  // for UFS1, would show at once.
  f3.fs_nfrags = int64_t(1) << 33;
  ffs_oldfscompat_read(&f3, SBLOCK_UFS2, &saved, false);
  EXPECT_EQ(f3.fs_nfrags, int64_t(1) << 33);
  EXPECT_EQ(f3.fs_maxfilebytes, ~uint64_t(0) >> 1);
}

TEST(ufs_superblock, LayoutContradictionsRefused) {
  struct Case {
    const char *what;
    void (*change)(struct fs *);
  } cases[] = {
      {"fpb 3", [](struct fs *f) { f->fs_fpb = 3; }},
      {"fpb 16", [](struct fs *f) { f->fs_fpb = 16; }},
      {"fragment size x fpb", [](struct fs *f) { f->fs_fragsize = 1024; }},
      {"fragment below a sector", [](struct fs *f) {
         f->fs_fragsize = 256, f->fs_fpb = 8, f->fs_blksize = 2048;
       }},
      {"block shift", [](struct fs *f) { f->fs_blkshift = 13; }},
      {"fragment shift", [](struct fs *f) { f->fs_fragszshift = 12; }},
      {"fpb shift", [](struct fs *f) { f->fs_fpbshift = 2; }},
      {"sector shift", [](struct fs *f) { f->fs_fragtosector = 0; }},
      {"block mask", [](struct fs *f) { f->fs_blkmask = ~8191; }},
      {"fragment mask", [](struct fs *f) { f->fs_fragmask = 0; }},
      {"64-bit block mask", [](struct fs *f) { f->fs_blkmask64 = 0; }},
      {"64-bit fragment mask", [](struct fs *f) { f->fs_fragmask64 = 4095; }},
      {"no groups", [](struct fs *f) { f->fs_ngroups = 0; }},
      {"negative groups", [](struct fs *f) { f->fs_ngroups = -1; }},
      {"empty group", [](struct fs *f) { f->fs_fragspergroup = 0; }},
      {"no inodes in a group", [](struct fs *f) { f->fs_inospergroup = 0; }},
      {"inodes per block", [](struct fs *f) { f->fs_inosperblk -= 1; }},
      {"pointers per block", [](struct fs *f) { f->fs_ptrsperblk /= 2; }},
      {"superblock bytes used too few", [](struct fs *f) { f->fs_sbused = 1375; }},
      {"superblock bytes used too many", [](struct fs *f) { f->fs_sbused = 8193; }},
      {"summary smaller than the groups", [](struct fs *f) { f->fs_sumsize = 63; }},
      {"no fragments", [](struct fs *f) { f->fs_nfrags = 0; }},
      {"no blocks per group for a file", [](struct fs *f) { f->fs_maxblkspergroup = 0; }},
      {"more fragments than the groups hold", [](struct fs *f) { f->fs_nfrags += 1; }},
      {"groups past any byte offset", [](struct fs *f) {
         // Nearly 2^62 fragments still fit a 64-bit count, but their offset in bytes, 2^11 times
         // as large, does not.
         f->fs_ngroups = 0x7fffffff, f->fs_fragspergroup = 0x7fffffff, f->fs_sumsize = 0x7fffffff;
       }},
      {"group block outside its group", [](struct fs *f) { f->fs_cgfrag = f->fs_fragspergroup; }},
      {"negative inode offset", [](struct fs *f) { f->fs_inofrag = -1; }},
      {"summary past the end", [](struct fs *f) { f->fs_sumaddr = f->fs_nfrags; }},
      {"negative summary address", [](struct fs *f) { f->fs_sumaddr = -8; }},
      {"no group block", [](struct fs *f) { f->fs_cgblksize = 0; }},
      {"group block shorter than its header", [](struct fs *f) { f->fs_cgblksize = 167; }},
      {"group block larger than a block", [](struct fs *f) { f->fs_cgblksize = f->fs_blksize + 512; }},
  };
  for (bool ufs2 : {false, true}) {
    struct fs good = make_fs(ufs2);
    // The unchanged superblock has to pass first, or the refusals below would prove nothing about
    // the field each case changes.
    ASSERT_EQ(ffs_sbcheck_layout(&good), 0);
    for (const auto &c : cases) {
      struct fs fs = good;
      c.change(&fs);
      EXPECT_EQ(ffs_sbcheck_layout(&fs), EINVAL) << c.what << (ufs2 ? " (UFS2)" : " (UFS1)");
    }
  }
  // Limits that are still sound.
  struct fs fs = make_fs(true);
  // From here each value is the last one allowed, next to a refused neighbour in the table: 1376
  // and 1375, 8192 and 8193, 168 and 167. The summary needs 16 bytes for each of the 4 groups, so
  // 64 passes and 63 does not.
  fs.fs_sbused = 1376;
  fs.fs_sumsize = 64;
  EXPECT_EQ(ffs_sbcheck_layout(&fs), 0);
  fs.fs_sbused = 8192;
  EXPECT_EQ(ffs_sbcheck_layout(&fs), 0);
  fs.fs_cgblksize = 168;
  EXPECT_EQ(ffs_sbcheck_layout(&fs), 0);
  fs.fs_cgblksize = fs.fs_blksize;
  EXPECT_EQ(ffs_sbcheck_layout(&fs), 0);
}

TEST(ufs_superblock, WriteLocationCorrection) {
  struct Case {
    const char *what;
    bool ufs2;
    int64_t sblockloc;
    int32_t sbfrag_bytes;
    int32_t flagword;
    bool moves;
    int64_t to;
  } cases[] = {
      {"UFS1 found at 0", false, 0, 8192, 0, true, SBLOCK_UFS1},
      {"UFS1 at the standard place", false, 8192, 8192, 0, false, 8192},
      {"UFS1 at 0, flags moved", false, 0, 8192, SBF_FLAGSMOVED, false, 0},
      {"UFS1 at 0, data at 8192", false, 0, 4096, 0, false, 0},
      {"UFS2 of makefs at 8192", true, 8192, 16384, 0, false, 8192},
      {"UFS2 at 8192 with room at 65536", true, 8192, 65536, 0, true, SBLOCK_UFS2},
      {"UFS2 at the standard place", true, 65536, 65536, 0, false, 65536},
  };
  for (const auto &c : cases) {
    struct fs fs = make_fs(c.ufs2, 16384, 2048);
    fs.fs_sblockloc = c.sblockloc;
    // The table gives the superblock's place in bytes and the field counts fragments: 8192 / 2048
    // = 4. The location moves only if this field agrees with the standard place and the flags are
    // not moved.
    fs.fs_sbfrag = c.sbfrag_bytes / fs.fs_fragsize;
    fs.fs_flagword = c.flagword;
    int64_t to;
    EXPECT_EQ(ffs_sblockloc_corrected(&fs, &to), c.moves) << c.what;
    // The location is set in both outcomes; when nothing moves it is the one already recorded.
    EXPECT_EQ(to, c.to) << c.what;
  }
}

TEST(ufs_format, BlockBitsOfEveryFragmentCount) {
  for (int fpb : {1, 2, 4, 8}) {
    // The block size comes to 1024 * fpb, from 1024 up to 8192 bytes, so the superblock has the
    // wanted number of fragments per block.
    struct fs fs = make_fs(true, 512 * fpb * 2, 1024);
    fs.fs_fpb = fpb;
    uint8_t map[16] = {};
    // The map has 16 bytes, or 128 fragments. With 4 to a block, block 1 is the upper half of byte
    // 0, so neighbours in one byte are tested too.
    for (int h = 0; h < 128 / fpb; ++h) {
      ASSERT_FALSE(ffs_isblock(&fs, map, h));
      ffs_setblock(&fs, map, h);
      ASSERT_TRUE(ffs_isblock(&fs, map, h));
      // Exactly the block's own fragments.
      for (int f = 0; f < 128; ++f) ASSERT_EQ(isset(map, f) != 0, f >= h * fpb && f < (h + 1) * fpb) << fpb << " " << h;
      // One fragment short of a block is no block.
      clrbit(map, h * fpb + fpb - 1);
      ASSERT_FALSE(ffs_isblock(&fs, map, h));
      ffs_setblock(&fs, map, h);
      ffs_clrblock(&fs, map, h);
      // The map must be wholly empty again, both to show that clearing reached each bit of the
      // block and because the next round starts from an empty map.
      for (uint8_t b : map) ASSERT_EQ(b, 0);
    }
  }
}

TEST(ufs_format_DeathTest, OtherFragmentCountsPanic) {
  struct fs fs = make_fs(true);
  fs.fs_fpb = 3;
  uint8_t map[4] = {};
  // Each death check runs its statement in a child process, so all three panics can be tested in a
  // row. The text must match what the panic prints.
  EXPECT_DEATH(ffs_isblock(&fs, map, 0), "ffs_isblock");
  EXPECT_DEATH(ffs_setblock(&fs, map, 0), "ffs_setblock");
  EXPECT_DEATH(ffs_clrblock(&fs, map, 0), "ffs_clrblock");
}

TEST(ufs_format, LastBlockSizeAndEntrySizes) {
  struct fs fs = make_fs(true, 16384, 2048);
  // 11 whole blocks and 3 fragments (the last one partly).
  uint64_t size = 11 * 16384 + 2 * 2048 + 100;
  // Block 11 starts at 180224 and the file ends at 184420. The 4196 bytes left round up to 3
  // fragments, 6144 bytes.
  EXPECT_EQ(ffs_blksize(&fs, size, 11), 3 * 2048);
  EXPECT_EQ(ffs_blksize(&fs, size, 10), 16384);
  // Only the 12 direct blocks, 0 to 11, can end in fragments; from block 12 on the size is a whole
  // block, even for a file of 1 byte.
  EXPECT_EQ(ffs_blksize(&fs, size, 12), 16384);
  EXPECT_EQ(ffs_blksize(&fs, 1, 12), 16384);
  EXPECT_EQ(ffs_blksize(&fs, 12 * 16384, 11), 16384);
  EXPECT_EQ(blkoff(&fs, 5000 + 16384), 5000);
  EXPECT_EQ(lblkno(&fs, 5000 + 16384), 1);
  EXPECT_EQ(fragroundup(&fs, 2049), 4096);
  EXPECT_EQ(blkroundup(&fs, 16385), 32768);
  // An entry is an 8-byte header, the name and its ending null, rounded up to 4 bytes: 8 + 1 + 1
  // gives 12, 8 + 4 + 1 gives 16 and 8 + 255 + 1 is exactly 264.
  EXPECT_EQ(direct_minsize(1), 12);
  EXPECT_EQ(direct_minsize(3), 12);
  EXPECT_EQ(direct_minsize(4), 16);
  EXPECT_EQ(direct_minsize(255), 264);
}

}  // namespace

namespace {

// A write that reaches the device of a suspended volume without the mark of
// writes allowed during suspension is a broken invariant.
TEST(ufs_format_DeathTest, UnmarkedWriteOnASuspendedVolumePanics) {
  // Static objects start zeroed, so the buffer carries no mark that would allow the write.
  static struct mount m;
  static struct vnode v;
  static struct buf b;
  m.mnt_kern_flag = MK_SUSPENDED;
  v.v_mount = &m;
  v.v_type = VREG;
  b.b_vp = &v;
  b.b_iocmd = BIO_WRITE;
  // The null first argument also shows that the check comes before any use of it: a crash there
  // would not print the expected text.
  EXPECT_DEATH(ffs_geom_strategy(nullptr, &b), "ffs_geom_strategy: bad I/O");
}

}  // namespace

namespace {

TEST(ufs_format, FragmentRunTables) {
  struct Row {
    int fpb;
    uint8_t byte, want;
  } rows[] = {
      {8, 0x00, 0x00}, {8, 0x01, 0x01}, {8, 0x03, 0x02}, {8, 0x05, 0x01}, {8, 0x3F, 0x20}, {8, 0xFF, 0x80},
      {8, 0x06, 0x02}, {8, 0xF0, 0x08}, {8, 0x81, 0x01}, {8, 0x77, 0x04}, {4, 0x0F, 0x8A}, {4, 0xFF, 0x8A},
      {2, 0x01, 0x16}, {1, 0x06, 0x26}, {4, 0x00, 0x00},
  };
  // With 8 fragments per block, bit n - 1 of the result says that the byte has a free run of
  // exactly n: 0x77 has two runs of three, which gives 0x04.
  for (const auto &r : rows) EXPECT_EQ(fragtbl[r.fpb][r.byte], r.want) << r.fpb << " " << int(r.byte);
  for (int fpb : {0, 3, 5, 6, 7}) EXPECT_EQ(fragtbl[fpb], nullptr);
  // Block sizes of 1, 2 and 4 fragments share one table, so one of its entries answers for all
  // three at once.
  EXPECT_EQ(fragtbl[1], fragtbl[2]);
  EXPECT_EQ(fragtbl[2], fragtbl[4]);
}

TEST(ufs_format, RunCountersOfABlock) {
  struct Row {
    int fpb, map;
    std::vector<int32_t> want;  // counters 0..7
  } rows[] = {
      {8, 0b00011111, {0, 0, 0, 0, 0, 1, 0, 0}},
      {8, 0b01101101, {0, 1, 2, 0, 0, 0, 0, 0}},
      {8, 0b11111111, {0, 0, 0, 0, 0, 0, 0, 0}},  // a whole free block is no fragment run
      {8, 0b10000001, {0, 2, 0, 0, 0, 0, 0, 0}},
      {4, 0b0110, {0, 0, 1, 0, 0, 0, 0, 0}},
      {4, 0b1011, {0, 1, 1, 0, 0, 0, 0, 0}},
      {2, 0b10, {0, 1, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto &r : rows) {
    struct fs fs = make_fs(true, 512 * r.fpb * 2, 1024);
    fs.fs_fpb = r.fpb;
    std::vector<int32_t> runs(8, 0);
    // The counter's index is the length of the run: 0b01101101 has one run of 1 and two of 2, so
    // counters 1 and 2 become 1 and 2. The same call with -1 must take all of it back.
    ffs_fragacct(&fs, r.map, runs.data(), 1);
    EXPECT_EQ(runs, r.want) << r.fpb << " " << r.map;
    ffs_fragacct(&fs, r.map, runs.data(), -1);
    EXPECT_EQ(runs, std::vector<int32_t>(8, 0));
  }
}

// A group block in memory: header, free-fragment map, cluster map and
// summary, for 64 fragments of 8 per block.
struct TestGroup {
  // Aligned because the bytes are read as a struct cg.
  alignas(8) uint8_t bytes[1024] = {};
  struct cg *cgp() { return reinterpret_cast<struct cg *>(bytes); }
  TestGroup() {
    cgp()->cg_magicnum = CG_MAGIC;
    // Offsets count from the start of the group block. The three areas lie past the 168-byte
    // header and do not overlap: 8 bytes of fragment map at 200, 2 bytes of cluster map at 300 and
    // the cluster counters from 320.
    cgp()->cg_fragmapoff = 200;
    cgp()->cg_clustermapoff = 300;
    cgp()->cg_clustercountoff = 320;
    cgp()->cg_clustermapblks = 16;
  }
};

TEST(ufs_format, MapSearchFindsExactRuns) {
  struct fs fs = make_fs(true, 8192, 1024);
  fs.fs_fragspergroup = 64;
  TestGroup g;
  uint8_t *map = cg_blksfree(g.cgp());
  map[1] = 0b00111110;  // five free at 9..13
  map[2] = 0b00000111;  // three free at 16..18
  map[6] = 0b00000001;  // one at 48
  EXPECT_EQ(ffs_mapsearch(&fs, g.cgp(), 0, 5), 9);
  // The rotor remembers the map byte of the hit as a fragment number: the run at 9 is in byte 1,
  // so it becomes 8.
  EXPECT_EQ(g.cgp()->cg_fragrotor, 8);
  // Only a run of exactly the wanted length counts: the five free fragments at 9 come first but
  // are passed over for the three at 16.
  EXPECT_EQ(ffs_mapsearch(&fs, g.cgp(), 0, 3), 16);
  EXPECT_EQ(ffs_mapsearch(&fs, g.cgp(), 0, 1), 48);
  // From a preference past the only run of 3: the search wraps to the start.
  EXPECT_EQ(ffs_mapsearch(&fs, g.cgp(), 40, 3), 16);
  EXPECT_EQ(g.cgp()->cg_fragrotor, 16);
}

TEST(ufs_format_DeathTest, MapSearchWithoutTheRunPanics) {
  struct fs fs = make_fs(true, 8192, 1024);
  fs.fs_fragspergroup = 64;
  TestGroup g;
  cg_blksfree(g.cgp())[1] = 0b00111110;
  // The five free fragments are no match for a request of two. The search has no result for "not
  // found", so a caller must know that a run of the length exists.
  EXPECT_DEATH(ffs_mapsearch(&fs, g.cgp(), 0, 2), "ffs_alloccg: map corrupted");
}

TEST(ufs_format, ClusterAccounting) {
  struct fs fs = make_fs(true, 8192, 1024);
  fs.fs_clustersumlen = 4;
  TestGroup g;
  // One entry is enough, as the zeroed group block has index 0. The -1 is no possible length, so
  // the first update must replace it.
  int32_t maxcluster[1] = {-1};
  struct ufsmount ump = {};
  ump.um_maxcluster = maxcluster;
  int32_t *sum = cg_clustersum(g.cgp());
  auto sums = [&] { return std::vector<int32_t>(sum + 1, sum + 5); };
  // Each freed block joins its neighbour, and the shorter run is taken off its counter: one of 1,
  // then one of 2, then a single run of 3.
  for (int b : {3, 4, 5}) ffs_clusteracct(&ump, &fs, g.cgp(), b, 1);
  EXPECT_EQ(sums(), (std::vector<int32_t>{0, 0, 1, 0}));
  EXPECT_EQ(maxcluster[0], 3);
  // Block 6 is still in use, so 7 is a run of its own and the longest length stays 3.
  ffs_clusteracct(&ump, &fs, g.cgp(), 7, 1);
  EXPECT_EQ(sums(), (std::vector<int32_t>{1, 0, 1, 0}));
  // 3..7 joined: five blocks count as the longest length, 4.
  ffs_clusteracct(&ump, &fs, g.cgp(), 6, 1);
  EXPECT_EQ(sums(), (std::vector<int32_t>{0, 0, 0, 1}));
  EXPECT_EQ(maxcluster[0], 4);
  // Taking 5 splits it into two of two.
  ffs_clusteracct(&ump, &fs, g.cgp(), 5, -1);
  EXPECT_EQ(sums(), (std::vector<int32_t>{0, 2, 0, 0}));
  EXPECT_EQ(maxcluster[0], 2);
  EXPECT_FALSE(isset(cg_clustersfree(g.cgp()), 5));
  EXPECT_TRUE(isset(cg_clustersfree(g.cgp()), 6));
  // Without cluster accounting nothing changes.
  fs.fs_clustersumlen = 0;
  ffs_clusteracct(&ump, &fs, g.cgp(), 5, 1);
  EXPECT_FALSE(isset(cg_clustersfree(g.cgp()), 5));
}

TEST(ufs_format, FreeBlockTest) {
  for (int fpb : {1, 2, 4, 8}) {
    struct fs fs = make_fs(true, 512 * fpb * 2, 1024);
    fs.fs_fpb = fpb;
    uint8_t map[4] = {};
    // True means that no bit of the block is set, whereas ffs_isblock wants all of them set. A
    // block with only some bits set fails both tests.
    EXPECT_TRUE(ffs_isfreeblock(&fs, map, 1));
    setbit(map, fpb + fpb - 1);  // one fragment of block 1 free
    EXPECT_FALSE(ffs_isfreeblock(&fs, map, 1)) << fpb;
    EXPECT_TRUE(ffs_isfreeblock(&fs, map, 0)) << fpb;
  }
  struct fs fs = make_fs(true);
  fs.fs_fpb = 3;
  uint8_t map[4] = {};
  EXPECT_DEATH(ffs_isfreeblock(&fs, map, 0), "ffs_isfreeblock");
}

}  // namespace

namespace {

// Four groups of the hand-made superblock with their summaries, and an
// inode of the given number in it.
struct Placement {
  // The constructor links these members to each other by address, so an object must not be copied:
  // the copy's pointers would still lead to the original.
  struct fs fs = make_fs(true);
  struct csum sums[4] = {};
  uint8_t dirsinrow[4] = {};
  struct ufsmount ump = {};
  struct inode ip = {};
  struct vnode vp = {};
  explicit Placement(uint32_t ino) {
    fs.fs_avgfilesz = 16384;
    fs.fs_avgfilesperdir = 64;
    ump.um_csp = sums;
    ump.um_dirsinrow = dirsinrow;
    ip.i_fs = &fs;
    ip.i_ump = &ump;
    ip.i_number = ino;
    ip.i_vnode = &vp;
  }
  // The arguments go directories, free inodes, free blocks, but a struct csum holds free blocks
  // before free inodes, hence the changed order below. The totals are summed from the same
  // numbers, so the averages that placement works out fit the groups.
  void set(const int32_t (&ndirs)[4], const int32_t (&ifree)[4], const int32_t (&bfree)[4]) {
    fs.fs_totals = {};
    for (int g = 0; g < 4; ++g) {
      sums[g] = {ndirs[g], bfree[g], ifree[g], 0};
      fs.fs_totals.sum_ndirs += ndirs[g];
      fs.fs_totals.sum_freeinos += ifree[g];
      fs.fs_totals.sum_freeblks += bfree[g];
    }
  }
};

// The allocator is passed as a plain function and can carry no state, so its log and the attempt
// that is to succeed are kept here. Each use must clear the log first.
std::vector<int64_t> tried;
int64_t succeed_at = -1;
int64_t recording_allocator(struct inode *, int64_t cg, int64_t pref, int) {
  // Adding 100 records that a preference came along: 105 is group 5 with one, 6 is group 6
  // without.
  tried.push_back(pref != 0 ? 100 + cg : cg);
  // Attempts count from 1, as the log already holds the current one; -1 therefore never succeeds.
  // A result of 0 tells the search to go on.
  return int64_t(tried.size()) == succeed_at ? 7777 : 0;
}

TEST(ufs_format, GroupSearchOrder) {
  struct fs fs = make_fs(true);
  fs.fs_ngroups = 8;
  struct inode ip = {};
  ip.i_fs = &fs;
  tried.clear();
  succeed_at = -1;
  EXPECT_EQ(ffs_hashalloc(&ip, 5, 42, 8192, recording_allocator), 0);
  // The start with its preference, the rehash 6, 0, 4, then the other six
  // from 7 on.
  EXPECT_EQ(tried, (std::vector<int64_t>{105, 6, 0, 4, 7, 0, 1, 2, 3, 4}));
  tried.clear();
  succeed_at = 3;
  EXPECT_EQ(ffs_hashalloc(&ip, 5, 42, 8192, recording_allocator), 7777);
  EXPECT_EQ(tried.size(), 3u);
  fs.fs_ngroups = 1;
  tried.clear();
  succeed_at = -1;
  EXPECT_EQ(ffs_hashalloc(&ip, 0, 0, 8192, recording_allocator), 0);
  // With a single group neither the rehash nor the last pass has another group to try.
  EXPECT_EQ(tried, (std::vector<int64_t>{0}));
}

TEST(ufs_format, BlockPreference) {
  Placement p(300);  // group 1: base 4096
  p.set({0, 0, 0, 0}, {0, 0, 0, 0}, {150, 150, 50, 150});
  int64_t bap[2048] = {};
  bap[2] = 5000;
  EXPECT_EQ(ffs_blkpref_ufs2(&p.ip, 3, 3, bap), 5008) << "right after the previous block";
  // One block past the start of the group: 4096 + 8.
  EXPECT_EQ(ffs_blkpref_ufs2(&p.ip, 0, 0, bap), 4104) << "the inode's group";
  EXPECT_EQ(ffs_blkpref_ufs2(&p.ip, 5, 5, bap), 4104) << "no previous block";
  // Block 2059 is the last of this range: 12 direct blocks and the 16384 / 8 = 2048 pointers of
  // one indirect block.
  EXPECT_EQ(ffs_blkpref_ufs2(&p.ip, 2059, 2047, bap), 4104) << "the first indirect range";
  // Past it: from group 1 + 2070 / 2048, the first with the average (100)
  // of free blocks; group 2 has 50.
  EXPECT_EQ(ffs_blkpref_ufs2(&p.ip, 2070, 10, bap), 3 * 4096 + 8);
  // A new run of blocks per group: the group after the previous block's.
  p.fs.fs_maxblkspergroup = 8;
  bap[7] = 2 * 4096 + 100;
  // Index 8 is a multiple of the 8 blocks allowed per group, so the block does not follow bap[7]
  // although that is set. It is in group 2, and the choice goes on to group 3.
  EXPECT_EQ(ffs_blkpref_ufs2(&p.ip, 5000, 8, bap), 3 * 4096 + 8);
  // No group at the average: no preference.
  p.fs.fs_totals.sum_freeblks = 1000;
  EXPECT_EQ(ffs_blkpref_ufs2(&p.ip, 5000, 8, bap), 0);
  int32_t bap1[4] = {0, 600, 0, 0};
  p.fs.fs_maxblkspergroup = 2048;
  // The UFS1 variant takes 32-bit pointers but follows the same rule: 600 + 8.
  EXPECT_EQ(ffs_blkpref_ufs1(&p.ip, 2, 2, bap1), 608);
}

TEST(ufs_format, DirectoryPlacement) {
  // In the root: the fewest directories among groups with the averages of
  // free inodes and blocks; group 1 has too few free inodes.
  Placement root(UFS_ROOTINO);
  root.vp.v_vflag = VV_ROOT;
  root.set({5, 2, 7, 2}, {100, 10, 145, 145}, {100, 100, 100, 100});
  // The averages are 400 / 4 = 100 for inodes and blocks alike, so group 1 is out with its 10
  // inodes and group 3 wins with 2 directories. The result is the first inode of the group;
  // repeating the call covers different random starts.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ffs_dirpref(&root.ip), 3u * 256) << "from any random start";
  // Elsewhere: the parent's group until as many directories were made there
  // in a row as it may take (here 1), then the next that fits.
  Placement p(600);  // group 2
  p.set({4, 4, 4, 4}, {100, 100, 100, 100}, {100, 100, 100, 100});
  EXPECT_EQ(ffs_dirpref(&p.ip), 2u * 256);
  // The group has now taken its one directory in a row, so the next group that fits, 3, is chosen.
  p.dirsinrow[2] = 1;
  EXPECT_EQ(ffs_dirpref(&p.ip), 3u * 256);
  p.dirsinrow[3] = 1;
  EXPECT_EQ(ffs_dirpref(&p.ip), 0u) << "wrapping to group 0";
  // Nothing fits: the first group with the average of free inodes.
  for (auto &d : p.dirsinrow) d = 1;
  // The fallback also starts at the parent's group, so the answer is group 2 and not 0, though all
  // four have the average.
  EXPECT_EQ(ffs_dirpref(&p.ip), 2u * 256);
}

}  // namespace
