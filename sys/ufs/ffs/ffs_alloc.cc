// The group maps the allocator works on: the tables of free-fragment runs
// in a byte of the free-fragment map, the run counters of a block, the
// cluster map and its summary, and the search of a group's map for a run.
// The allocation and release of blocks and inodes themselves are not built
// yet.

#include "sys/libkern.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"

namespace {

// Bit (n - 1) for each run of exactly n set bits in b, bounded by clear
// bits or the ends of the byte.
constexpr uint8_t runs_of(unsigned b, int first, int width, int shift) {
  unsigned out = 0;
  int run = 0;
  for (int i = first; i <= first + width; ++i) {
    bool set = i < first + width && ((b >> i) & 1);
    if (set) {
      ++run;
    } else if (run > 0) {
      out |= 1u << (run - 1 + shift);
      run = 0;
    }
  }
  return uint8_t(out);
}

struct frag_table {
  uint8_t v[256];
};

constexpr frag_table make_table8() {
  frag_table t{};
  for (unsigned b = 0; b < 256; ++b) t.v[b] = runs_of(b, 0, 8, 0);
  return t;
}

// The union over pieces of 1, 2 and 4 bits of bit (n - 1 + f) for each run
// of n set bits inside an aligned f-bit piece.
constexpr frag_table make_table124() {
  frag_table t{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned v = 0;
    const int pieces[] = {1, 2, 4};
    for (int f : pieces)
      for (int first = 0; first < 8; first += f) v |= runs_of(b, first, f, f);
    t.v[b] = uint8_t(v);
  }
  return t;
}

constexpr frag_table kTable8 = make_table8();
constexpr frag_table kTable124 = make_table124();
static_assert(kTable8.v[0x00] == 0x00 && kTable8.v[0x01] == 0x01 && kTable8.v[0x03] == 0x02 &&
              kTable8.v[0x05] == 0x01 && kTable8.v[0x3F] == 0x20 && kTable8.v[0xFF] == 0x80);
static_assert(kTable124.v[0x0F] == 0x8A && kTable124.v[0xFF] == 0x8A);

// A block's fragment bits, as the low fs_fpb bits of an int.
int blkmap(const struct fs *fs, const uint8_t *map, int64_t loc) {
  return (map[loc / 8] >> (loc % 8)) & (0xff >> (8 - fs->fs_fpb));
}

const char *mount_path(const struct fs *fs) { return reinterpret_cast<const char *>(fs->fs_mountpath); }

}  // namespace

const uint8_t *const fragtbl[MAXFRAG + 1] = {nullptr, kTable124.v, kTable124.v, nullptr, kTable124.v,
                                             nullptr, nullptr,     nullptr,     kTable8.v};
const int around[9] = {3, 7, 15, 31, 63, 127, 255, 511, 1023};
const int inside[9] = {0, 2, 6, 14, 30, 62, 126, 254, 510};

bool ffs_isfreeblock(const struct fs *fs, const uint8_t *map, int64_t h) {
  switch (fs->fs_fpb) {
    case 8:
      return map[h] == 0;
    case 4:
      return (map[h >> 1] & (0x0f << ((h & 0x1) << 2))) == 0;
    case 2:
      return (map[h >> 2] & (0x03 << ((h & 0x3) << 1))) == 0;
    case 1:
      return (map[h >> 3] & (0x01 << (h & 0x7))) == 0;
    default:
      panic("ffs_isfreeblock");
  }
}

void ffs_fragacct(const struct fs *fs, int fragmap, int32_t fraglist[], int cnt) {
  int fpb = fs->fs_fpb;
  int inblk = int(fragtbl[fpb][fragmap]) << 1;
  fragmap <<= 1;
  for (int siz = 1; siz < fpb; ++siz) {
    if ((inblk & (1 << (siz + fpb % 8))) == 0) continue;
    int field = around[siz], subfield = inside[siz];
    for (int pos = siz; pos <= fpb; ++pos) {
      if ((fragmap & field) == subfield) {
        fraglist[siz] += cnt;
        pos += siz;
        field <<= siz;
        subfield <<= siz;
      }
      field <<= 1;
      subfield <<= 1;
    }
  }
}

void ffs_clusteracct(struct ufsmount *ump, struct fs *fs, struct cg *cgp, int64_t blkno, int cnt) {
  int32_t sumlen = fs->fs_clustersumlen;
  if (sumlen <= 0) return;
  uint8_t *freemap = cg_clustersfree(cgp);
  int32_t *sump = cg_clustersum(cgp);
  if (cnt > 0)
    setbit(freemap, blkno);
  else
    clrbit(freemap, blkno);
  int64_t nblks = cgp->cg_clustermapblks;
  // Free blocks after it, then before it.
  int64_t end = blkno + 1 + sumlen < nblks ? blkno + 1 + sumlen : nblks;
  int64_t loc = blkno + 1;
  while (loc < end && isset(freemap, loc)) ++loc;
  int64_t forw = loc - (blkno + 1);
  int64_t stop = blkno - 1 - sumlen < -1 ? -1 : blkno - 1 - sumlen;
  loc = blkno - 1;
  while (loc > stop && isset(freemap, loc)) --loc;
  int64_t back = blkno - 1 - loc;
  int64_t joined = back + forw + 1;
  if (joined > sumlen) joined = sumlen;
  sump[joined] += cnt;
  if (back > 0) sump[back] -= cnt;
  if (forw > 0) sump[forw] -= cnt;
  int32_t i = sumlen;
  while (i > 0 && sump[i] <= 0) --i;
  ump->um_maxcluster[cgp->cg_index] = i;
}

int64_t ffs_mapsearch(struct fs *fs, struct cg *cgp, int64_t bpref, int allocsiz) {
  uint8_t *blksfree = cg_blksfree(cgp);
  int fpb = fs->fs_fpb;
  uint8_t mask = uint8_t(1 << (allocsiz - 1 + fpb % 8));
  const uint8_t *table = fragtbl[fpb];
  int64_t bytes = (int64_t(fs->fs_fragspergroup) + 7) / 8;
  int64_t start = (bpref != 0 ? dtogd(fs, bpref) : cgp->cg_fragrotor) / 8;
  // From the start byte to the end of the map, then from its beginning.
  int64_t found = -1;
  for (int64_t i = start; i < bytes && found < 0; ++i)
    if (table[blksfree[i]] & mask) found = i;
  for (int64_t i = 0; i <= start && i < bytes && found < 0; ++i)
    if (table[blksfree[i]] & mask) found = i;
  if (found < 0) {
    printf("start = %d, len = %d, fs = %s\n", 0, int(start + 1), mount_path(fs));
    panic("ffs_alloccg: map corrupted");
  }
  int64_t bno = found * 8;
  cgp->cg_fragrotor = int32_t(bno);
  for (int64_t last = bno + 8; bno < last; bno += fpb) {
    int blk = blkmap(fs, blksfree, bno) << 1;
    int field = around[allocsiz], subfield = inside[allocsiz];
    for (int pos = 0; pos <= fpb - allocsiz; ++pos) {
      if ((blk & field) == subfield) return bno + pos;
      field <<= 1;
      subfield <<= 1;
    }
  }
  printf("bno = %lu, fs = %s\n", u_long(bno), mount_path(fs));
  panic("ffs_alloccg: block not in map");
}

namespace {

// The group summaries of the mount, by group.
const struct csum &group_sum(const struct inode *ip, int64_t g) { return ip->i_ump->um_csp[g]; }

template <class Ptr>
int64_t blkpref(struct inode *ip, int64_t lbn, int indx, const Ptr *bap) {
  struct fs *fs = ip->i_fs;
  bool prev = indx > 0 && bap != nullptr && bap[indx - 1] != 0;
  if (indx % fs->fs_maxblkspergroup != 0 && prev) return int64_t(bap[indx - 1]) + fs->fs_fpb;
  if (lbn < UFS_NDADDR + fs->fs_ptrsperblk) return cgbase(fs, ino_to_cg(fs, ip->i_number)) + fs->fs_fpb;
  // A group with at least the average of free blocks.
  int64_t ngroups = fs->fs_ngroups;
  int64_t startcg = prev ? dtog(fs, bap[indx - 1]) + 1 : ino_to_cg(fs, ip->i_number) + lbn / fs->fs_maxblkspergroup;
  startcg %= ngroups;
  int64_t avgbfree = fs->fs_totals.sum_freeblks / ngroups;
  for (int64_t cg = startcg; cg < ngroups; ++cg)
    if (group_sum(ip, cg).sum_freeblks >= avgbfree) return cgbase(fs, cg) + fs->fs_fpb;
  for (int64_t cg = 0; cg <= startcg; ++cg)
    if (group_sum(ip, cg).sum_freeblks >= avgbfree) return cgbase(fs, cg) + fs->fs_fpb;
  return 0;
}

}  // namespace

int64_t ffs_blkpref_ufs1(struct inode *ip, int64_t lbn, int indx, const int32_t *bap) {
  return blkpref(ip, lbn, indx, bap);
}

int64_t ffs_blkpref_ufs2(struct inode *ip, int64_t lbn, int indx, const int64_t *bap) {
  return blkpref(ip, lbn, indx, bap);
}

int64_t ffs_hashalloc(struct inode *ip, int64_t cg, int64_t pref, int size, ffs_allocator allocator) {
  int64_t ngroups = ip->i_fs->fs_ngroups;
  int64_t icg = cg;
  if (int64_t result = allocator(ip, cg, pref, size); result != 0) return result;
  // Quadratic rehash.
  for (int64_t i = 1; i < ngroups; i *= 2) {
    cg += i;
    if (cg >= ngroups) cg -= ngroups;
    if (int64_t result = allocator(ip, cg, 0, size); result != 0) return result;
  }
  // Brute force, from two groups on: the start and the next were tried.
  cg = (icg + 2) % ngroups;
  for (int64_t i = 2; i < ngroups; ++i) {
    if (int64_t result = allocator(ip, cg, 0, size); result != 0) return result;
    if (++cg == ngroups) cg = 0;
  }
  return 0;
}

uint32_t ffs_dirpref(struct inode *pip) {
  struct fs *fs = pip->i_fs;
  int64_t ngroups = fs->fs_ngroups;
  int64_t avgifree = fs->fs_totals.sum_freeinos / ngroups;
  int64_t avgbfree = fs->fs_totals.sum_freeblks / ngroups;
  int64_t avgndir = fs->fs_totals.sum_ndirs / ngroups;
  auto first_inode = [fs](int64_t cg) { return uint32_t(cg * fs->fs_inospergroup); };

  // In the root: the group with the fewest directories among those with
  // at least the average of free inodes and blocks, from a random start.
  if (pip->i_vnode != nullptr && (pip->i_vnode->v_vflag & VV_ROOT)) {
    int64_t prefcg = int64_t(arc4random() % uint32_t(ngroups));
    int64_t mincg = prefcg;
    int64_t minndir = fs->fs_inospergroup;
    auto consider = [&](int64_t cg) {
      const struct csum &cs = group_sum(pip, cg);
      if (cs.sum_ndirs < minndir && cs.sum_freeinos >= avgifree && cs.sum_freeblks >= avgbfree) {
        mincg = cg;
        minndir = cs.sum_ndirs;
      }
    };
    for (int64_t cg = prefcg; cg < ngroups; ++cg) consider(cg);
    for (int64_t cg = 0; cg < prefcg; ++cg) consider(cg);
    return first_inode(mincg);
  }

  int64_t ipg = fs->fs_inospergroup;
  int64_t maxndir = avgndir + ipg / 16 < ipg ? avgndir + ipg / 16 : ipg;
  int64_t minifree = avgifree - avgifree / 4;
  if (minifree < 1) minifree = 1;
  int64_t minbfree = avgbfree - avgbfree / 4;
  if (minbfree < 1) minbfree = 1;
  int64_t cgsize = int64_t(fs->fs_fragsize) * fs->fs_fragspergroup;
  int64_t dirsize = int64_t(fs->fs_avgfilesz) * fs->fs_avgfilesperdir;
  int64_t curdirsize = avgndir != 0 ? (cgsize - avgbfree * fs->fs_blksize) / avgndir : 0;
  if (dirsize < curdirsize) dirsize = curdirsize;
  int64_t maxcontigdirs = 0;
  if (dirsize > 0) {
    maxcontigdirs = avgbfree * fs->fs_blksize / dirsize;
    if (maxcontigdirs > 255) maxcontigdirs = 255;
  }
  if (fs->fs_avgfilesperdir > 0 && ipg / fs->fs_avgfilesperdir < maxcontigdirs)
    maxcontigdirs = ipg / fs->fs_avgfilesperdir;
  if (maxcontigdirs == 0) maxcontigdirs = 1;

  int64_t prefcg = ino_to_cg(fs, pip->i_number);
  auto fits = [&](int64_t cg) {
    const struct csum &cs = group_sum(pip, cg);
    return cs.sum_ndirs < maxndir && cs.sum_freeinos >= minifree && cs.sum_freeblks >= minbfree &&
           pip->i_ump->um_dirsinrow[cg] < maxcontigdirs;
  };
  for (int64_t cg = prefcg; cg < ngroups; ++cg)
    if (fits(cg)) return first_inode(cg);
  for (int64_t cg = 0; cg < prefcg; ++cg)
    if (fits(cg)) return first_inode(cg);
  // Backstop: any group with the average of free inodes.
  for (int64_t cg = prefcg; cg < ngroups; ++cg)
    if (group_sum(pip, cg).sum_freeinos >= avgifree) return first_inode(cg);
  for (int64_t cg = 0; cg < prefcg; ++cg)
    if (group_sum(pip, cg).sum_freeinos >= avgifree) return first_inode(cg);
  return first_inode(prefcg);
}
