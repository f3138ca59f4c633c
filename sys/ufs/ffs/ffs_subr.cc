// The format helpers every UFS module shares: the fragment maps of a block,
// the tests a superblock candidate must pass, the conversions between a
// UFS1 superblock on disk and the form the kernel works with, and the
// consistency of the layout values a mount relies on.

#include "ufs/ffs/fs.h"

#include <cstdint>

#include "sys/errno.h"
#include "sys/systm.h"

namespace {

// Bits of one block in the free-fragment map: the byte and the mask.
struct block_bits {
  int64_t byte;
  uint8_t mask;
};

block_bits bits_of(const struct fs *fs, int64_t h, const char *who) {
  switch (fs->fs_fpb) {
    case 8:
      return {h, 0xff};
    case 4:
      return {h >> 1, uint8_t(0x0f << ((h & 0x1) << 2))};
    case 2:
      return {h >> 2, uint8_t(0x03 << ((h & 0x3) << 1))};
    case 1:
      return {h >> 3, uint8_t(0x01 << (h & 0x7))};
    default:
      panic("%s", who);
  }
}

bool is_log2(int64_t v, int32_t shift) { return shift >= 0 && shift < 63 && (int64_t(1) << shift) == v; }

}  // namespace

bool ffs_cg_usable(const struct fs *fs, const struct cg *cgp, int64_t cg) {
  if (cgp->cg_magicnum != CG_MAGIC || cgp->cg_index != cg) return false;
  const int64_t ipg = fs->fs_inospergroup, fpg = fs->fs_fragspergroup, bpg = fragstoblks(fs, fpg);
  // A map of len bytes at off lies between the header and the block's end.
  auto fits = [fs](uint32_t off, int64_t len) {
    return off >= sizeof(struct cg) && int64_t(off) + len <= int64_t(fs->fs_cgblksize);
  };
  if (!fits(cgp->cg_inomapoff, howmany(ipg, NBBY)) || !fits(cgp->cg_fragmapoff, howmany(fpg, NBBY))) return false;
  if (fs->fs_clustersumlen > 0) {
    if (cgp->cg_clustercountoff % sizeof(int32_t) != 0 ||
        !fits(cgp->cg_clustercountoff, (int64_t(fs->fs_clustersumlen) + 1) * int64_t(sizeof(int32_t))) ||
        !fits(cgp->cg_clustermapoff, howmany(bpg, NBBY)) || cgp->cg_clustermapblks > bpg)
      return false;
  }
  if (cgp->cg_nfrags < 0 || cgp->cg_nfrags > fpg || cgp->cg_ninodes > ipg) return false;
  if (fs_is_ufs2(fs) && cgp->cg_initedinos > cgp->cg_ninodes) return false;
  auto inside = [](int32_t v, int64_t limit) { return v >= 0 && v < limit; };
  return inside(cgp->cg_irotor, ipg) && inside(cgp->cg_blkrotor, fpg) && inside(cgp->cg_fragrotor, fpg);
}

bool ffs_isblock(const struct fs *fs, const uint8_t *map, int64_t h) {
  block_bits b = bits_of(fs, h, "ffs_isblock");
  return (map[b.byte] & b.mask) == b.mask;
}

void ffs_setblock(const struct fs *fs, uint8_t *map, int64_t h) {
  block_bits b = bits_of(fs, h, "ffs_setblock");
  map[b.byte] |= b.mask;
}

void ffs_clrblock(const struct fs *fs, uint8_t *map, int64_t h) {
  block_bits b = bits_of(fs, h, "ffs_clrblock");
  map[b.byte] &= uint8_t(~b.mask);
}

bool ffs_sbvalid(const struct fs *fs, int64_t loc) {
  bool magic = fs->fs_magicnum == FS_UFS1_MAGIC ||
               (fs->fs_magicnum == FS_UFS2_MAGIC &&
                (fs->fs_sblockloc == loc || (uint8_t(fs->fs_v1_flags) & SBF_FLAGSMOVED) == 0));
  return magic && fs->fs_blksize >= FS_MINBSIZE && fs->fs_blksize <= FS_MAXBSIZE;
}

void ffs_oldfscompat_read(struct fs *fs, int64_t loc, uint64_t *saved_maxfilebytes, bool bigcgs) {
  bool ufs1 = fs->fs_magicnum == FS_UFS1_MAGIC;
  if ((uint8_t(fs->fs_v1_flags) & SBF_FLAGSMOVED) == 0) {
    fs->fs_flagword = fs->fs_v1_flags;
    fs->fs_v1_flags = int8_t(uint8_t(fs->fs_v1_flags) | SBF_FLAGSMOVED);
    fs->fs_sblockloc = loc;
  }
  if (ufs1 && fs->fs_maxiosize != fs->fs_blksize) {
    fs->fs_maxiosize = fs->fs_blksize;
    fs->fs_wtime = fs->fs_v1_time;
    fs->fs_nfrags = fs->fs_v1_size;
    fs->fs_ndatafrags = fs->fs_v1_dsize;
    fs->fs_sumaddr = fs->fs_v1_sumaddr;
    fs->fs_totals.sum_ndirs = fs->fs_v1_totals.sum_ndirs;
    fs->fs_totals.sum_freeblks = fs->fs_v1_totals.sum_freeblks;
    fs->fs_totals.sum_freeinos = fs->fs_v1_totals.sum_freeinos;
    fs->fs_totals.sum_freefrags = fs->fs_v1_totals.sum_freefrags;
  }
  if (ufs1 && fs->fs_v1_inodeformat < FS_UFS1_44INODEFMT) {
    fs->fs_maxfilebytes = uint64_t(1) << 39;
    fs->fs_blkmask64 = ~int64_t(fs->fs_blkmask);
    fs->fs_fragmask64 = ~int64_t(fs->fs_fragmask);
  }
  *saved_maxfilebytes = fs->fs_maxfilebytes;
  if (ufs1) {
    uint64_t cap = (uint64_t(1) << 30) * uint64_t(uint32_t(fs->fs_blksize)) - 1;
    if (fs->fs_maxfilebytes > cap) fs->fs_maxfilebytes = cap;
  }
  if (fs->fs_avgfilesz <= 0) fs->fs_avgfilesz = 16384;
  if (fs->fs_avgfilesperdir <= 0) fs->fs_avgfilesperdir = 64;
  if (bigcgs) {
    fs->fs_savedcgblksize = fs->fs_cgblksize;
    fs->fs_cgblksize = fs->fs_blksize;
  }
}

void ffs_oldfscompat_write(struct fs *fs, uint64_t saved_maxfilebytes, bool bigcgs) {
  if (fs->fs_magicnum == FS_UFS1_MAGIC) {
    fs->fs_v1_time = int32_t(fs->fs_wtime);
    fs->fs_v1_totals.sum_ndirs = int32_t(fs->fs_totals.sum_ndirs);
    fs->fs_v1_totals.sum_freeblks = int32_t(fs->fs_totals.sum_freeblks);
    fs->fs_v1_totals.sum_freeinos = int32_t(fs->fs_totals.sum_freeinos);
    fs->fs_v1_totals.sum_freefrags = int32_t(fs->fs_totals.sum_freefrags);
    fs->fs_maxfilebytes = saved_maxfilebytes;
  }
  if (bigcgs) {
    fs->fs_cgblksize = fs->fs_savedcgblksize;
    fs->fs_savedcgblksize = 0;
  }
}

// Every value a mount divides by, shifts by or sizes a buffer from must agree
// with the others, so that a crafted superblock is refused instead of
// dividing by zero or reading past the summary area.
int ffs_sbcheck_layout(const struct fs *fs) {
  int32_t fpb = fs->fs_fpb;
  if (fpb != 1 && fpb != 2 && fpb != 4 && fpb != 8) return EINVAL;
  int64_t bsize = fs->fs_blksize, fsize = fs->fs_fragsize;
  if (fsize < (1 << DEV_BSHIFT_UFS) || fsize * fpb != bsize) return EINVAL;
  if (!is_log2(bsize, fs->fs_blkshift) || !is_log2(fsize, fs->fs_fragszshift) || !is_log2(fpb, fs->fs_fpbshift))
    return EINVAL;
  if (fs->fs_fragtosector != fs->fs_fragszshift - DEV_BSHIFT_UFS) return EINVAL;
  if (fs->fs_blkmask != int32_t(~(bsize - 1)) || fs->fs_fragmask != int32_t(~(fsize - 1))) return EINVAL;
  if (fs->fs_blkmask64 != bsize - 1 || fs->fs_fragmask64 != fsize - 1) return EINVAL;
  if (fs->fs_ngroups < 1 || fs->fs_fragspergroup < fpb || fs->fs_inospergroup < 1) return EINVAL;
  if (fs->fs_maxblkspergroup < 1) return EINVAL;  // the placement divides by it
  if (fs->fs_inosperblk != bsize / fs_inode_size(fs)) return EINVAL;
  if (fs->fs_ptrsperblk != bsize / (fs_is_ufs2(fs) ? 8 : 4)) return EINVAL;
  if (fs->fs_sbused < SBLOCK_STRUCT || fs->fs_sbused > SBLOCKSIZE) return EINVAL;
  if (fs->fs_sumsize < 0 || int64_t(fs->fs_sumsize) < int64_t(sizeof(struct csum)) * fs->fs_ngroups) return EINVAL;
  // A group's block is read as one buffer of its own size and copied into
  // a block (a snapshot's copy): it holds at least its header and at most a
  // block.
  if (fs->fs_cgblksize < int32_t(sizeof(struct cg)) || fs->fs_cgblksize > fs->fs_blksize) return EINVAL;
  // Every address must be a byte offset the device can be asked for: the
  // groups, the metadata offsets inside a group and the summary area lie
  // within the volume.
  int64_t span = int64_t(fs->fs_ngroups) * fs->fs_fragspergroup;
  if (span > (INT64_MAX >> fs->fs_fragszshift) || fs->fs_nfrags < 1 || fs->fs_nfrags > span) return EINVAL;
  const int32_t offsets[] = {fs->fs_sbfrag, fs->fs_cgfrag, fs->fs_inofrag, fs->fs_datafrag};
  for (int32_t off : offsets)
    if (off < 0 || off >= fs->fs_fragspergroup) return EINVAL;
  if (!fs_is_ufs2(fs) && (fs->fs_v1_cgstagger < 0 || fs->fs_v1_cgstagger > fs->fs_fragspergroup)) return EINVAL;
  if (fs->fs_sumaddr < 0 || fs->fs_sumaddr > fs->fs_nfrags - numfrags(fs, fragroundup(fs, fs->fs_sumsize)))
    return EINVAL;
  // The totals count what the groups hold: beyond what the volume has they
  // are damage, and the placement and statistics arithmetic over them
  // would overflow.
  const struct csum_total &t = fs->fs_totals;
  const int64_t inodes = int64_t(fs->fs_ngroups) * fs->fs_inospergroup;
  auto within = [](int64_t v, int64_t most) { return v >= 0 && v <= most; };
  if (!within(t.sum_freeblks, fs->fs_nfrags / fpb) || !within(t.sum_freefrags, fs->fs_nfrags) ||
      !within(t.sum_freeinos, inodes) || !within(t.sum_ndirs, inodes))
    return EINVAL;
  return 0;
}

bool ffs_sblockloc_corrected(const struct fs *fs, int64_t *loc) {
  *loc = fs->fs_sblockloc;
  if (fs->fs_flagword & SBF_FLAGSMOVED) return false;
  int64_t standard = fs_is_ufs2(fs) ? SBLOCK_UFS2 : SBLOCK_UFS1;
  if (fs->fs_sblockloc == standard) return false;
  // A volume whose group 0 keeps its superblock copy below the standard
  // offset has file data there: writing at the standard offset would
  // overwrite it.
  if (standard > int64_t(fs->fs_sbfrag) * fs->fs_fragsize) return false;
  *loc = standard;
  return true;
}
