// The group maps the allocator works on: the tables of free-fragment runs
// in a byte of the free-fragment map, the run counters of a block, the
// cluster map and its summary, and the search of a group's map for a run.
// The allocation and release of blocks and inodes themselves are not built
// yet.

#include "sys/systm.h"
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
