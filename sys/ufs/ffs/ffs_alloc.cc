// Allocation in the cylinder groups: fragments, blocks and inodes taken
// and given back, the placement policies, the group maps and their
// counters, the file-system-full reports.

#include "sys/bootparam.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/syslog.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "vm/vm_extern.h"
#include "ufs/ffs/ffs_softdep.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"

namespace {

// Bit (n - 1) for each run of exactly n set bits in b, bounded by clear
// bits or the ends of the byte.
constexpr uint8_t runs_of(unsigned b, int first, int width, int shift) {
  // For n set bits the result gets bit n - 1 + shift. With b = 0x05 and shift 0 the two single
  // bits both give bit 0, so the result is 0x01: it tells which lengths occur, not how often.
  unsigned out = 0;
  int run = 0;
  // Goes one position past the piece, where set is forced to false, so that a run touching the
  // upper end is closed and recorded like the others.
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

// The array is wrapped in a struct because a constexpr function cannot return a bare array.
struct frag_table {
  uint8_t v[256];
};

// For eight fragments per block: a map byte is exactly one block, so runs are taken over the whole
// byte.
constexpr frag_table make_table8() {
  frag_table t{};
  for (unsigned b = 0; b < 256; ++b) t.v[b] = runs_of(b, 0, 8, 0);
  return t;
}

// The union over pieces of 1, 2 and 4 bits of bit (n - 1 + f) for each run
// of n set bits inside an aligned f-bit piece.
constexpr frag_table make_table124() {
  // One table serves three block shapes because their results do not overlap: 1-bit pieces use bit
  // 1, 2-bit pieces bits 2 and 3, 4-bit pieces bits 4 to 7. For 0x0F they give 0x02, 0x08 and
  // 0x80, together 0x8A. Readers select their part by adding fs_fpb % 8 to the bit number, which
  // is 0 for the eight-fragment table.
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
// Pins the bit layout at compile time, since ffs_fragacct and ffs_mapsearch compute their masks
// from it.
static_assert(kTable8.v[0x00] == 0x00 && kTable8.v[0x01] == 0x01 && kTable8.v[0x03] == 0x02 &&
              kTable8.v[0x05] == 0x01 && kTable8.v[0x3F] == 0x20 && kTable8.v[0xFF] == 0x80);
static_assert(kTable124.v[0x0F] == 0x8A && kTable124.v[0xFF] == 0x8A);

// A block's fragment bits, as the low fs_fpb bits of an int.
int blkmap(const struct fs *fs, const uint8_t *map, int64_t loc) {
  // loc must be the first fragment of a block. Blocks have 1, 2, 4 or 8 fragments and so never
  // straddle a byte. With fs_fpb 4 and loc 12, map[1] is shifted right by 4 and masked with 0x0f.
  return (map[loc / 8] >> (loc % 8)) & (0xff >> (8 - fs->fs_fpb));
}

const char *mount_path(const struct fs *fs) { return reinterpret_cast<const char *>(fs->fs_mountpath); }

}  // namespace

// Indexed by fragments per block. The null entries are sizes that are not a power of two, which a
// file system cannot have here.
const uint8_t *const fragtbl[MAXFRAG + 1] = {nullptr, kTable124.v, kTable124.v, nullptr, kTable124.v,
                                             nullptr, nullptr,     nullptr,     kTable8.v};
// Patterns for a run of exactly siz set bits: around covers the run plus one neighbour on each
// side, inside has just the run. For siz 2 they are 15 (1111) and 6 (0110), so (map & 15) == 6
// means two set bits between clear ones. Users first shift the map left by one to give the lowest
// fragment a clear neighbour.
const int around[9] = {3, 7, 15, 31, 63, 127, 255, 511, 1023};
const int inside[9] = {0, 2, 6, 14, 30, 62, 126, 254, 510};

// True when all the block's bits are clear. A set bit means a free fragment, so this says the
// block is wholly in use; ffs_blkfree relies on that before it gives a block back. h counts
// blocks, not fragments: with fs_fpb 4 and h 3 the test is on map[1] with mask 0xf0.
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

// Adds cnt to fraglist[n] for each free run of n fragments in one block's bits. A run that fills
// the block is left out, as it counts as a free block instead. To change a block's bits, call this
// with -1 before and +1 after, as ffs_blkfree does.
void ffs_fragacct(const struct fs *fs, int fragmap, int32_t fraglist[], int cnt) {
  int fpb = fs->fs_fpb;
  int inblk = int(fragtbl[fpb][fragmap]) << 1;
  fragmap <<= 1;
  for (int siz = 1; siz < fpb; ++siz) {
    // The table tells which lengths occur at all, so the scan below is made just for those.
    if ((inblk & (1 << (siz + fpb % 8))) == 0) continue;
    int field = around[siz], subfield = inside[siz];
    for (int pos = siz; pos <= fpb; ++pos) {
      if ((fragmap & field) == subfield) {
        fraglist[siz] += cnt;
        // Skips the matched run. Together with the ordinary step, the pattern moves siz + 1
        // places, since the clear bit that ended this run can serve as the lower neighbour of the
        // next.
        pos += siz;
        field <<= siz;
        subfield <<= siz;
      }
      field <<= 1;
      subfield <<= 1;
    }
  }
}

// Records that a block became free (cnt 1) or was taken (cnt -1), and corrects the counts of free
// runs by length. Both cases use the same sums: freeing joins the runs on either side, taking
// splits them. Call it with the UFS lock held, once per real change of the block, or the counts
// drift.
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
  // Neither side is followed for more than sumlen blocks, because longer runs are all counted
  // under the length sumlen.
  int64_t loc = blkno + 1;
  while (loc < end && isset(freemap, loc)) ++loc;
  int64_t forw = loc - (blkno + 1);
  // The lower limit is exclusive and is -1 at the least, so block 0 is still examined.
  int64_t stop = blkno - 1 - sumlen < -1 ? -1 : blkno - 1 - sumlen;
  loc = blkno - 1;
  while (loc > stop && isset(freemap, loc)) --loc;
  int64_t back = blkno - 1 - loc;
  // Freeing a block with 2 free before it and 3 after gives one more run of 6 and one fewer of 2
  // and of 3. With sumlen 4 the joined run is counted under 4.
  int64_t joined = back + forw + 1;
  if (joined > sumlen) joined = sumlen;
  sump[joined] += cnt;
  if (back > 0) sump[back] -= cnt;
  if (forw > 0) sump[forw] -= cnt;
  // The longest length still present is kept per group in memory, so ffs_clusteralloc can turn
  // down a group without reading it.
  int32_t i = sumlen;
  while (i > 0 && sump[i] <= 0) --i;
  ump->um_maxcluster[cgp->cg_index] = i;
}

// Returns the group-relative number of the first fragment of a free run of exactly allocsiz. The
// caller must know from the group's counts that such a run exists, because failing to find one is
// treated as a damaged map and panics. Asking for fs_fpb finds a whole free block.
int64_t ffs_mapsearch(struct fs *fs, struct cg *cgp, int64_t bpref, int allocsiz) {
  uint8_t *blksfree = cg_blksfree(cgp);
  int fpb = fs->fs_fpb;
  // The bit for this length in the table: for a length of 3 it is 0x04 with eight fragments per
  // block and 0x40 with four.
  uint8_t mask = uint8_t(1 << (allocsiz - 1 + fpb % 8));
  const uint8_t *table = fragtbl[fpb];
  int64_t bytes = (int64_t(fs->fs_fragspergroup) + 7) / 8;
  // Without a preference the search resumes at the byte where the last one succeeded.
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
  // A byte holds 8 / fs_fpb blocks, and the table only said that one of them has the run. With
  // eight fragments, length 2 and byte 0x18, the shifted map is 0x30, and at pos 3 the patterns
  // have become 0x78 and 0x30, so the answer is bno + 3.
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

// Suggests where block lbn of a file should go; the allocator still checks whether it is free. The
// usual answer is right behind the previous pointer in bap. Otherwise early blocks stay in the
// inode's group and later ones go to a group with at least average free space. Group answers point
// one block past the group's base, which keeps them distinct from 0, meaning no preference.
template <class Ptr>
int64_t blkpref(struct inode *ip, int64_t lbn, int indx, const Ptr *bap) {
  struct fs *fs = ip->i_fs;
  bool prev = indx > 0 && bap != nullptr && bap[indx - 1] != 0;
  // At each multiple of fs_maxblkspergroup the file is deliberately not continued, so that a large
  // file moves on to another group and does not fill its own.
  if (indx % fs->fs_maxblkspergroup != 0 && prev) return int64_t(bap[indx - 1]) + fs->fs_fpb;
  if (lbn < UFS_NDADDR + fs->fs_ptrsperblk) return cgbase(fs, ino_to_cg(fs, ip->i_number)) + fs->fs_fpb;
  // A group with at least the average of free blocks.
  int64_t ngroups = fs->fs_ngroups;
  // The search starts after the previous block's group, or, with no previous block, at a distance
  // from the inode's group that grows with lbn.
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

// The two disk formats differ here only in the width of a block pointer, 32 or 64 bits.
int64_t ffs_blkpref_ufs1(struct inode *ip, int64_t lbn, int indx, const int32_t *bap) {
  return blkpref(ip, lbn, indx, bap);
}

int64_t ffs_blkpref_ufs2(struct inode *ip, int64_t lbn, int indx, const int64_t *bap) {
  return blkpref(ip, lbn, indx, bap);
}

// Tries groups until the allocator returns something other than 0. The preference goes to the
// first group only, as it has no meaning in another. size is passed through untouched, and its
// meaning is the allocator's: bytes for alloccg_op, a file mode for nodealloccg_op, a number of
// blocks for clusteralloc_op. The UFS lock is held on entry and on return; allocators may drop it
// in between.
int64_t ffs_hashalloc(struct inode *ip, int64_t cg, int64_t pref, int size, ffs_allocator allocator) {
  int64_t ngroups = ip->i_fs->fs_ngroups;
  int64_t icg = cg;
  if (int64_t result = allocator(ip, cg, pref, size); result != 0) return result;
  // Quadratic rehash.
  for (int64_t i = 1; i < ngroups; i *= 2) {
    cg += i;
    // One subtraction is enough, since both cg and i were below ngroups.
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

// Returns the first inode number of the chosen group, and ffs_valloc turns it back into a group.
// Needs the UFS lock for the totals and summaries. Directories made in the root are spread out;
// deeper ones stay close to their parent as long as its group has room.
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
    // The comparison is strict, so among equal groups the first one met from the random start
    // wins. If none qualifies, the random group itself is the answer.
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

  // A group qualifies with at most a slight excess of directories and at least three quarters of
  // the average free inodes and blocks. With 1024 inodes per group and averages of 100 directories
  // and 400 free inodes, the limits are 164 and 300. The floors of 1 keep a full group from
  // qualifying when the averages are tiny.
  int64_t ipg = fs->fs_inospergroup;
  int64_t maxndir = avgndir + ipg / 16 < ipg ? avgndir + ipg / 16 : ipg;
  int64_t minifree = avgifree - avgifree / 4;
  if (minifree < 1) minifree = 1;
  int64_t minbfree = avgbfree - avgbfree / 4;
  if (minbfree < 1) minbfree = 1;
  int64_t cgsize = int64_t(fs->fs_fragsize) * fs->fs_fragspergroup;
  int64_t dirsize = int64_t(fs->fs_avgfilesz) * fs->fs_avgfilesperdir;
  // Space used per directory as measured now; the larger of this and the configured estimate is
  // used below.
  int64_t curdirsize = avgndir != 0 ? (cgsize - avgbfree * fs->fs_blksize) / avgndir : 0;
  if (dirsize < curdirsize) dirsize = curdirsize;
  int64_t maxcontigdirs = 0;
  if (dirsize > 0) {
    // How many directories may be placed in a group in a row before their expected files would use
    // up its free space. The cap of 255 matches um_dirsinrow, which stops counting there, so a
    // group at the top of the counter is still refused.
    maxcontigdirs = avgbfree * fs->fs_blksize / dirsize;
    if (maxcontigdirs > 255) maxcontigdirs = 255;
  }
  if (fs->fs_avgfilesperdir > 0 && ipg / fs->fs_avgfilesperdir < maxcontigdirs)
    maxcontigdirs = ipg / fs->fs_avgfilesperdir;
  // With a limit of 0 the test in fits could not succeed for any group.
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
  // No group looked good, so the parent's is named and ffs_hashalloc searches on from there.
  return first_inode(prefcg);
}

// ---- taking and giving back space ------------------------------------------------

SYSCTL_NODE(_vfs, OID_AUTO, ffs, CTLFLAG_RW, nullptr, "FFS filesystem");
// Set to 0, it makes ffs_reallocblks refuse at once, and blocks stay where they were first
// allocated.
int doreallocblks = 1;
SYSCTL_INT(_vfs_ffs, OID_AUTO, doreallocblks, CTLFLAG_RW, &doreallocblks, 0, "");
// Read by reallocblks: nonzero queues the changed pointer blocks as delayed writes, zero writes
// them, or the inode, before the old blocks are freed.
int doasyncfree = 1;
SYSCTL_INT(_vfs_ffs, OID_AUTO, doasyncfree, CTLFLAG_RW, &doasyncfree, 0, "");

namespace {

// Once a second for each of the reports.
const struct timeval kOneSecond = {1, 0};
// One time stamp per kind of report, so that a burst of one does not silence the others.
struct timeval full_last_alloc, full_last_realloc, noinode_last;

// A missing credential counts as unprivileged; the superuser of a jail counts as privileged.
bool privileged(struct ucred *cred) { return cred != nullptr && suser_cred(cred, SUSER_ALLOWJAIL) == 0; }

// Fragments free beyond the reserve of pct percent.
int64_t freespace(const struct fs *fs, int pct) {
  // Negative once the reserve is being eaten into. With 8 fragments per block, 100 free blocks, 20
  // loose fragments, 10000 data fragments and a reserve of 8 percent, it is 820 - 800 = 20.
  return fs->fs_totals.sum_freeblks * fs->fs_fpb + fs->fs_totals.sum_freefrags -
         fs->fs_ndatafrags * pct / 100;
}

// The group block of a device, or a snapshot's copy of it: the copy is at
// the start of the snapshot's logical block for the group's block.
int read_group(struct fs *fs, struct vnode *vp, int64_t cg, struct buf **bpp) {
  if (vp->v_type != VCHR) return bread(vp, fragstoblks(fs, cgtod(fs, cg)), fs->fs_blksize, nullptr, bpp);
  return bread(vp, fsbtodb(fs, cgtod(fs, cg)), fs->fs_cgblksize, nullptr, bpp);
}

// A group block read for a change: the buffer, or null when it cannot be
// read or is not a group.
struct buf *read_cg(struct fs *fs, struct vnode *devvp, int64_t cg, struct cg **cgpp) {
  // The caller gets the buffer held and must end with bdwrite or brelse. Reading can sleep, so
  // callers do not hold the UFS lock here. The time stamps change only the buffer, and are lost if
  // the caller releases it unchanged.
  struct buf *bp;
  if (read_group(fs, devvp, cg, &bp) != 0) {
    brelse(bp);
    return nullptr;
  }
  auto *cgp = reinterpret_cast<struct cg *>(bp->b_data);
  if (!ffs_cg_usable(fs, cgp, cg)) {
    brelse(bp);
    return nullptr;
  }
  bp->b_xflags |= BV_BKGRDWRITE;
  cgp->cg_v1_time = int32_t(time_second);
  cgp->cg_wtime = time_second;
  *cgpp = cgp;
  return bp;
}

// A fragment or block count change in the group, its summary and the totals.
// A change of group cg (UFS lock held): a snapshot being made copies it again.
void group_changed(struct ufsmount *ump, int64_t cg) {
  if (ump->um_activegroups != nullptr) clrbit(reinterpret_cast<uint8_t *>(ump->um_activegroups), cg);
}

// The same count lives in three places: the group's own block, the volume totals and the in-memory
// summary by group. They must move together under the UFS lock, because allocators consult the
// summary to skip a group without reading it. n is negative when space is taken.
void count_frags(struct ufsmount *ump, struct cg *cgp, int64_t cg, int n) {
  struct fs *fs = ump->um_fs;
  group_changed(ump, cg);
  cgp->cg_sum.sum_freefrags += n;
  fs->fs_totals.sum_freefrags += n;
  ump->um_csp[cg].sum_freefrags += n;
}
void count_blks(struct ufsmount *ump, struct cg *cgp, int64_t cg, int n) {
  struct fs *fs = ump->um_fs;
  group_changed(ump, cg);
  cgp->cg_sum.sum_freeblks += n;
  fs->fs_totals.sum_freeblks += n;
  ump->um_csp[cg].sum_freeblks += n;
}

// Takes a whole block of the group (mutex held); its absolute number.
int64_t ffs_alloccgblk(struct inode *ip, struct buf *bp, int64_t bpref) {
  // bp is the group's buffer from read_cg, and the group must have a free block, or ffs_mapsearch
  // panics. Clears the block's bits and brings the cluster map and the counts into line.
  struct fs *fs = ip->i_fs;
  struct ufsmount *ump = ip->i_ump;
  auto *cgp = reinterpret_cast<struct cg *>(bp->b_data);
  uint8_t *blksfree = cg_blksfree(cgp);
  int64_t bno;
  // A preference in another group says nothing about this one, so the search starts from the
  // group's rotor.
  if (bpref == 0 || dtog(fs, bpref) != cgp->cg_index) {
    bpref = cgp->cg_blkrotor;
  } else {
    // The preference is rounded down to its block and taken if that block is entirely free; this
    // is what lays a file's blocks out one behind another.
    bpref = blknum(fs, dtogd(fs, bpref));
    if (ffs_isblock(fs, blksfree, fragstoblks(fs, bpref))) {
      bno = bpref;
      goto gotit;
    }
  }
  bno = ffs_mapsearch(fs, cgp, bpref, fs->fs_fpb);
  cgp->cg_blkrotor = int32_t(bno);
gotit: {
  int64_t blkno = fragstoblks(fs, bno);
  ffs_clrblock(fs, blksfree, blkno);
  ffs_clusteracct(ump, fs, cgp, blkno, -1);
  count_blks(ump, cgp, cgp->cg_index, -1);
  fs->fs_modified = 1;
  int64_t blk = cgbase(fs, cgp->cg_index) + bno;
  // The lock is dropped around the soft updates call, so totals read before this function may be
  // stale after it. The held buffer still keeps other threads out of this group's map.
  if (softdep_in_use(ip)) {
    UFS_UNLOCK(ump);
    softdep_setup_blkmapdep(bp, ump->um_mountp, blk);
    UFS_LOCK(ump);
  }
  return blk;
}
}

// Blocks or fragments of one group: the first fragment taken, or 0.
int64_t ffs_alloccg(struct inode *ip, int64_t cg, int64_t bpref, int size) {
  // Entered and left with the UFS lock held, whether or not it succeeds. size is a number of bytes
  // and at most one block.
  struct fs *fs = ip->i_fs;
  struct ufsmount *ump = ip->i_ump;
  // A cheap refusal from the summary. The same test is repeated on the group itself after the
  // read, because others may have allocated while the lock was dropped.
  if (ump->um_csp[cg].sum_freeblks == 0 && size == fs->fs_blksize) return 0;
  UFS_UNLOCK(ump);
  struct cg *cgp;
  struct buf *bp = read_cg(fs, ump->um_devvp, cg, &cgp);
  if (bp == nullptr || (cgp->cg_sum.sum_freeblks == 0 && size == fs->fs_blksize)) {
    if (bp != nullptr) brelse(bp);
    UFS_LOCK(ump);
    return 0;
  }
  UFS_LOCK(ump);
  if (size == fs->fs_blksize) {
    int64_t blkno = ffs_alloccgblk(ip, bp, bpref);
    UFS_UNLOCK(ump);
    bdwrite(bp);
    UFS_LOCK(ump);
    return blkno;
  }
  // The smallest run that holds the fragments; none: a block broken up.
  int frags = int(numfrags(fs, size));
  int allocsiz;
  for (allocsiz = frags; allocsiz < fs->fs_fpb; ++allocsiz)
    if (cgp->cg_fragruns[allocsiz] != 0) break;
  uint8_t *blksfree = cg_blksfree(cgp);
  if (allocsiz == fs->fs_fpb) {
    if (cgp->cg_sum.sum_freeblks == 0) {
      UFS_UNLOCK(ump);
      brelse(bp);
      UFS_LOCK(ump);
      return 0;
    }
    // The whole block is taken first and its tail is then given back. For 3 of 8 fragments, bits 3
    // to 7 are set again, five fragments are added to the free count and one run of length 5 is
    // recorded.
    int64_t blkno = ffs_alloccgblk(ip, bp, bpref);
    int64_t bno = dtogd(fs, blkno);
    for (int i = frags; i < fs->fs_fpb; ++i) setbit(blksfree, bno + i);
    int n = fs->fs_fpb - frags;
    count_frags(ump, cgp, cg, n);
    cgp->cg_fragruns[n]++;
    fs->fs_modified = 1;
    UFS_UNLOCK(ump);
    bdwrite(bp);
    UFS_LOCK(ump);
    return blkno;
  }
  // Searching for allocsiz and not frags matters, because ffs_mapsearch matches exact lengths and
  // the counts just showed that this length exists.
  int64_t bno = ffs_mapsearch(fs, cgp, bpref, allocsiz);
  for (int i = 0; i < frags; ++i) clrbit(blksfree, bno + i);
  count_frags(ump, cgp, cg, -frags);
  // The fragments come off the front of the run. Taking 3 from a run of 5 leaves one run of 5
  // fewer and one run of 2 more.
  cgp->cg_fragruns[allocsiz]--;
  if (frags != allocsiz) cgp->cg_fragruns[allocsiz - frags]++;
  fs->fs_modified = 1;
  UFS_UNLOCK(ump);
  // The dependency is attached while the buffer is still held, before bdwrite lets the changed map
  // go to disk.
  if (softdep_in_use(ip)) softdep_setup_blkmapdep(bp, ump->um_mountp, cgbase(fs, cg) + bno);
  bdwrite(bp);
  UFS_LOCK(ump);
  return cgbase(fs, cg) + bno;
}

int64_t alloccg_op(struct inode *ip, int64_t cg, int64_t pref, int size) { return ffs_alloccg(ip, cg, pref, size); }

// Grows a fragment run in place: the old block, or 0.
int64_t ffs_fragextend(struct inode *ip, int64_t cg, int64_t bprev, int osize, int nsize) {
  // The lock tells the two outcomes apart as well: on 0 the UFS lock is held as on entry, on
  // success it has been released.
  struct fs *fs = ip->i_fs;
  struct ufsmount *ump = ip->i_ump;
  int64_t growth = numfrags(fs, nsize) - numfrags(fs, osize);
  if (ump->um_csp[cg].sum_freefrags < growth) return 0;
  int64_t frags = numfrags(fs, nsize);
  int64_t bbase = fragnum(fs, bprev);
  // With 8 fragments per block, a piece starting at fragment 6 cannot grow to 3, since its last
  // fragment would be number 0 of the next block and 6 > 0.
  if (bbase > fragnum(fs, bprev + frags - 1)) return 0;  // would cross a block
  UFS_UNLOCK(ump);
  struct cg *cgp;
  struct buf *bp = read_cg(fs, ump->um_devvp, cg, &cgp);
  if (bp == nullptr) {
    UFS_LOCK(ump);
    return 0;
  }
  int64_t bno = dtogd(fs, bprev);
  uint8_t *blksfree = cg_blksfree(cgp);
  // Nothing has been changed yet, so finding one of the needed fragments in use simply gives up.
  for (int64_t i = numfrags(fs, osize); i < frags; ++i)
    if (isclr(blksfree, bno + i)) {
      brelse(bp);
      UFS_LOCK(ump);
      return 0;
    }
  // The free run after the old end, to the block's end.
  int64_t i;
  // i ends as the distance from the piece's start to the end of the free run. Growing from 2 to 3
  // fragments at the start of an otherwise free block of 8 gives i = 8: one run of 6 fewer, one
  // run of 5 more.
  for (i = frags; i < fs->fs_fpb - bbase; ++i)
    if (isclr(blksfree, bno + i)) break;
  cgp->cg_fragruns[i - numfrags(fs, osize)]--;
  if (i != frags) cgp->cg_fragruns[i - frags]++;
  UFS_LOCK(ump);
  for (i = numfrags(fs, osize); i < frags; ++i) clrbit(blksfree, bno + i);
  count_frags(ump, cgp, cg, -int(growth));
  fs->fs_modified = 1;
  UFS_UNLOCK(ump);
  if (softdep_in_use(ip)) softdep_setup_blkmapdep(bp, ump->um_mountp, bprev);
  bdwrite(bp);
  return bprev;
}

// The file-system-full report, at most once a second per call site.
int nospace(struct inode *ip, struct ucred *cred, struct timeval *last) {
  // Must be entered with the UFS lock, which it releases. Callers return its result directly and
  // so leave unlocked.
  struct fs *fs = ip->i_fs;
  UFS_UNLOCK(ip->i_ump);
  if (ratecheck(last, &kOneSecond)) {
    ffs_fserr(fs, ip->i_number, "filesystem full");
    uprintf("\n%s: write failed, filesystem is full\n", mount_path(fs));
  }
  (void)cred;
  return ENOSPC;
}

// A block number outside the volume, from a damaged pointer: reported, and
// no group is looked at for it.
bool bad_block(struct fs *fs, int64_t bno, uint32_t inum) {
  if (bno >= 0 && bno < fs->fs_nfrags) return false;
  printf("bad block %jd, ino %lu\n", intmax_t(bno), u_long(inum));
  ffs_fserr(fs, inum, "bad block");
  return true;
}

void account(struct inode *ip, int64_t bytes) {
  // Charges the inode in device sectors and marks it for writing. Callers have already dropped the
  // UFS lock.
  ufs_add_blocks(ip, btodb(bytes));
  ip->i_flag |= IN_CHANGE | IN_UPDATE;
}

}  // namespace

void ffs_fserr(struct fs *fs, uint32_t inum, const char *cp) {
  // Can run without a current thread; the missing process or credential is then logged as pid 0 or
  // uid 0.
  struct thread *td = curthread;
  struct proc *p = td != nullptr ? td->td_proc : nullptr;
  kern_log(LOG_ERR, "pid %d (%s), uid %d inumber %d on %s: %s\n", p != nullptr ? int(p->p_pid) : 0,
           p != nullptr ? p->p_comm : "", td != nullptr && td->td_ucred != nullptr ? int(td->td_ucred->cr_uid) : 0,
           int(inum), mount_path(fs), cp);
}

void ffs_checkoverlap(struct buf *bp, struct vnode *vp) {
  // Both ranges are inclusive sector numbers: with 512-byte sectors, a 16384-byte buffer at sector
  // 100 ends at 131. The other buffers of the same vnode are compared in a walk over the entire
  // buffer table, so this is expensive.
  int64_t start = bp->b_blkno, last = start + btodb(bp->b_bcount) - 1;
  for (int i = 0; i < nbuf; i++) {
    struct buf *ep = &buf[i];
    if (ep == bp || ep->b_vp != vp || (ep->b_flags & B_INVAL) != 0) continue;
    int64_t ep_last = ep->b_blkno + btodb(ep->b_bcount) - 1;
    if (ep->b_blkno > last || ep_last < start) continue;
    printf("Disk overlap\n");
    printf("\tstart %jd, end %jd overlap start %jd, end %jd\n", static_cast<intmax_t>(start),
           static_cast<intmax_t>(last), static_cast<intmax_t>(ep->b_blkno), static_cast<intmax_t>(ep_last));
    panic("ffs_checkoverlap: Disk buffer overlap");
  }
}

namespace {

// One retry of a failed allocation after soft updates were asked to hand
// back what waits for release; with the UFS lock held.
bool retry_after_cleanup(struct inode *ip, bool *retried) {
  struct fs *fs = ip->i_fs;
  // The flag is handed on to the second attempt, which limits the recursion to one level. Nothing
  // is attempted unless space is waiting to be released.
  if (*retried || fs->fs_pendingsectors <= 0 || !softdep_in_use(ip)) return false;
  *retried = true;
  (void)softdep_request_cleanup(fs, ip->i_vnode);
  return true;
}

int alloc_try(struct inode *ip, int64_t lbn, int64_t bpref, int size, struct ucred *cred, int64_t *bnp,
              bool retried);
int realloccg_try(struct inode *ip, int64_t lbprev, int64_t bprev, int64_t bpref, int osize, int nsize,
                  struct ucred *cred, struct buf **bpp, bool retried);

}  // namespace

// Called with the UFS lock held and returns without it, on success and on failure alike. On
// failure *bnp is 0.
int ffs_alloc(struct inode *ip, int64_t lbn, int64_t bpref, int size, struct ucred *cred, int64_t *bnp) {
  return alloc_try(ip, lbn, bpref, size, cred, bnp, false);
}

// Follows the same lock rule as ffs_alloc. On success *bpp is the held buffer, already grown to
// nsize and with the new part zeroed; on failure it is null.
int ffs_realloccg(struct inode *ip, int64_t lbprev, int64_t bprev, int64_t bpref, int osize, int nsize,
                  struct ucred *cred, struct buf **bpp) {
  return realloccg_try(ip, lbprev, bprev, bpref, osize, nsize, cred, bpp, false);
}

namespace {

int alloc_try(struct inode *ip, int64_t lbn, int64_t bpref, int size, struct ucred *cred, int64_t *bnp,
              bool retried) {
  struct fs *fs = ip->i_fs;
  struct ufsmount *ump = ip->i_ump;
  *bnp = 0;
  (void)lbn;
  // Only whole-block requests stop here, since a smaller one may still fit in loose fragments.
  if (size == fs->fs_blksize && fs->fs_totals.sum_freeblks == 0) return nospace(ip, cred, &full_last_alloc);
  // Space inside the reserve is given to privileged callers alone.
  if (!privileged(cred) && freespace(fs, fs->fs_reservepct) - numfrags(fs, size) < 0)
    return nospace(ip, cred, &full_last_alloc);
  if (bpref < 0 || bpref >= fs->fs_nfrags) bpref = 0;  // a preference from a damaged pointer
  // Without a preference the search begins in the inode's own group.
  int64_t cg = bpref == 0 ? ino_to_cg(fs, ip->i_number) : dtog(fs, bpref);
  int64_t bno = ffs_hashalloc(ip, cg, bpref, size, alloccg_op);
  if (bno > 0) {
    UFS_UNLOCK(ump);
    account(ip, size);
    *bnp = bno;
    return 0;
  }
  if (retry_after_cleanup(ip, &retried)) return alloc_try(ip, lbn, bpref, size, cred, bnp, retried);
  return nospace(ip, cred, &full_last_alloc);
}

int realloccg_try(struct inode *ip, int64_t lbprev, int64_t bprev, int64_t bpref, int osize, int nsize,
                  struct ucred *cred, struct buf **bpp, bool retried) {
  struct vnode *vp = ip->i_vnode;
  struct fs *fs = ip->i_fs;
  struct ufsmount *ump = ip->i_ump;
  *bpp = nullptr;
  if (!privileged(cred) && freespace(fs, fs->fs_reservepct) - numfrags(fs, nsize - osize) < 0)
    return nospace(ip, cred, &full_last_realloc);
  if (bprev == 0) {
    printf("dev = %s, bsize = %ld, bprev = %jd, fs = %s\n", devtoname(ump->um_dev), long(fs->fs_blksize),
           intmax_t(bprev), mount_path(fs));
    panic("ffs_realloccg: bad bprev");
  }
  UFS_UNLOCK(ump);
  // The old piece's group is where it grows in place and where the search
  // for a new one starts: a pointer outside the volume names none.
  if (bad_block(fs, bprev, ip->i_number)) return EIO;
  struct buf *bp;
  int error = bread(vp, lbprev, osize, nullptr, &bp);
  if (error != 0) {
    brelse(bp);
    return error;
  }
  // Equal numbers mean the buffer has not been given a disk address yet. It is filled in from the
  // old pointer, because grow compares it. Fragments occur only at the end of files small enough
  // to use direct pointers, hence the check on lbprev.
  if (bp->b_blkno == bp->b_lblkno) {
    if (lbprev >= UFS_NDADDR) panic("ffs_realloccg: lbprev out of range");
    bp->b_blkno = fsbtodb(fs, bprev);
  }
  // Both ways of growing finish here, with the UFS lock released and the buffer already naming the
  // disk address bno.
  auto grow = [&](int64_t bno) {
    if (bp->b_blkno != fsbtodb(fs, bno)) panic("ffs_realloccg: bad blockno");
    account(ip, nsize - osize);
    (void)allocbuf(bp, nsize);
    // The added bytes would otherwise show whatever was in memory. Growing from 2048 to 3072 bytes
    // clears bytes 2048 to 3071.
    memset(bp->b_data + osize, 0, size_t(nsize - osize));
    *bpp = bp;
    return 0;
  };
  // In place.
  UFS_LOCK(ump);
  int64_t cg = dtog(fs, bprev);
  if (int64_t bno = ffs_fragextend(ip, cg, bprev, osize, nsize); bno != 0) return grow(bno);
  // Elsewhere: the request size by the space or time preference.
  int request;
  switch (fs->fs_allocpref) {
    case FS_ALLOC_SPACE:
      request = nsize;
      // Asking for just nsize saves space but spreads fragments. With an 8 percent reserve this
      // mode lasts while loose fragments exceed 4 percent of the data space, and the other lasts
      // while they are below 6 percent. The gap keeps the mode from flipping back and forth. A
      // switch affects later calls, as request is already set.
      if (fs->fs_reservepct <= 5 || fs->fs_totals.sum_freefrags > fs->fs_ndatafrags * fs->fs_reservepct / 200) break;
      kern_log(LOG_NOTICE, "%s: optimization changed from SPACE to TIME\n", mount_path(fs));
      fs->fs_allocpref = FS_ALLOC_TIME;
      break;
    case FS_ALLOC_TIME:
      // Takes a whole block and returns the tail below, which leaves free room behind the piece so
      // that its next growth can happen in place.
      request = fs->fs_blksize;
      if (fs->fs_totals.sum_freefrags < fs->fs_ndatafrags * (fs->fs_reservepct - 2) / 100) break;
      kern_log(LOG_NOTICE, "%s: optimization changed from TIME to SPACE\n", mount_path(fs));
      fs->fs_allocpref = FS_ALLOC_SPACE;
      break;
    default:
      printf("dev = %s, optim = %ld, fs = %s\n", devtoname(ump->um_dev), long(fs->fs_allocpref), mount_path(fs));
      panic("ffs_realloccg: bad optim");
  }
  if (bpref < 0 || bpref >= fs->fs_nfrags) bpref = 0;  // a preference from a damaged pointer
  int64_t bno = ffs_hashalloc(ip, cg, bpref, request, alloccg_op);
  if (bno > 0) {
    // The contents stay in the buffer, so pointing it at the new address is all the move needs;
    // they reach the new place when the buffer is written.
    bp->b_blkno = fsbtodb(fs, bno);
    UFS_UNLOCK(ump);
    // Under soft updates the old piece goes once the new pointer is safe.
    if (!softdep_in_use(ip)) ffs_blkfree(ump, fs, ump->um_devvp, bprev, osize, ip->i_number);
    // With blocks of 16384 bytes, fragments of 2048 and nsize 6144, the 10240 bytes from bno + 3
    // go back.
    if (nsize < request) ffs_blkfree(ump, fs, ump->um_devvp, bno + numfrags(fs, nsize), request - nsize, ip->i_number);
    return grow(bno);
  }
  UFS_UNLOCK(ump);
  // The buffer has to be let go first: the retry reads the same logical block again and would wait
  // for a buffer held by its own thread.
  brelse(bp);
  UFS_LOCK(ump);
  if (retry_after_cleanup(ip, &retried))
    return realloccg_try(ip, lbprev, bprev, bpref, osize, nsize, cred, bpp, retried);
  return nospace(ip, cred, &full_last_realloc);
}

}  // namespace

// Gives back a block or a piece of one. Called without the UFS lock, which it takes itself. It
// reports no result: if the group cannot be used, the space just stays marked as in use.
void ffs_blkfree(struct ufsmount *ump, struct fs *fs, struct vnode *devvp, int64_t bno, long size, uint32_t inum) {
  // A device is addressed in sectors; a snapshot file (whose image maps
  // are freed in) in its own logical blocks.
  // A block outside the volume is reported and left alone: no group holds
  // it, and no snapshot may claim it.
  bool snapshot = devvp->v_type != VCHR;
  if (bad_block(fs, bno, inum)) return;
  // A nonzero answer from the snapshot code ends the matter, and the block is not marked free.
  if (!snapshot && (devvp->v_vflag & VV_COPYONWRITE) && ffs_snapblkfree(fs, devvp, bno, size, inum) != 0) return;
  int64_t cg = dtog(fs, bno);
  struct cg *cgp;
  struct buf *bp = read_cg(fs, devvp, cg, &cgp);
  if (bp == nullptr) return;
  int64_t cgbno = dtogd(fs, bno);
  uint8_t *blksfree = cg_blksfree(cgp);
  UFS_LOCK(ump);
  // For a whole block the map must show all its fragments in use. If not, freeing in a snapshot's
  // image is quietly skipped, while on the device it is a panic.
  if (size == fs->fs_blksize) {
    int64_t fragno = fragstoblks(fs, cgbno);
    if (!ffs_isfreeblock(fs, blksfree, fragno)) {
      if (snapshot) {
        UFS_UNLOCK(ump);
        brelse(bp);
        return;
      }
      printf("dev = %s, block = %jd, fs = %s\n", devtoname(ump->um_dev), intmax_t(bno), mount_path(fs));
      panic("ffs_blkfree: freeing free block");
    }
    ffs_setblock(fs, blksfree, fragno);
    ffs_clusteracct(ump, fs, cgp, fragno, 1);
    count_blks(ump, cgp, cg, 1);
  } else {
    // The block's old runs are subtracted, the bits changed and the new runs added. If fragments 0
    // and 1 were free and 2 and 3 are freed now, the count for length 2 drops by one and that for
    // length 4 rises by one.
    int64_t bbase = cgbno - fragnum(fs, cgbno);
    ffs_fragacct(fs, blkmap(fs, blksfree, bbase), cgp->cg_fragruns, -1);
    int frags = int(numfrags(fs, size));
    for (int i = 0; i < frags; ++i) {
      if (isset(blksfree, cgbno + i)) {
        printf("dev = %s, block = %jd, fs = %s\n", devtoname(ump->um_dev), intmax_t(bno + i), mount_path(fs));
        panic("ffs_blkfree: freeing free frag");
      }
      setbit(blksfree, cgbno + i);
    }
    count_frags(ump, cgp, cg, frags);
    ffs_fragacct(fs, blkmap(fs, blksfree, bbase), cgp->cg_fragruns, 1);
    // A whole block free again.
    int64_t fragno = fragstoblks(fs, bbase);
    // Fragments of a fully free block are not counted as loose. Freeing the last used one of 8
    // adds 1 and then subtracts 8, so the seven loose ones disappear and one free block is added.
    if (ffs_isblock(fs, blksfree, fragno)) {
      count_frags(ump, cgp, cg, -fs->fs_fpb);
      ffs_clusteracct(ump, fs, cgp, fragno, 1);
      count_blks(ump, cgp, cg, 1);
    }
  }
  fs->fs_modified = 1;
  UFS_UNLOCK(ump);
  bdwrite(bp);
}

namespace {

// UFS2 inode blocks past cg_initedinos hold whatever was on the disk: the
// next block of them is zeroed with fresh generations before use. The
// caller writes it after the group block: a write now, with the group's
// buffer held, could need that group again (a snapshot's copy-on-write
// allocates in it).
struct buf *init_inode_block(struct fs *fs, struct ufsmount *ump, struct cg *cgp, int64_t cg) {
  // The block is obtained without reading it, because its old contents are about to be
  // overwritten.
  struct buf *ibp = getblk(ump->um_devvp, fsbtodb(fs, ino_to_fsba(fs, uint32_t(cg * fs->fs_inospergroup +
                                                                               cgp->cg_initedinos))),
                           fs->fs_blksize, 0, 0, 0);
  memset(ibp->b_data, 0, size_t(fs->fs_blksize));
  auto *dp2 = reinterpret_cast<struct ufs2_dinode *>(ibp->b_data);
  // The value is random and never 0, which ffs_valloc takes to mean that no generation was set.
  for (int i = 0; i < fs->fs_inosperblk; ++i) dp2[i].di_gen = int32_t(arc4random() / 2 + 1);
  // Moves the mark in the group's buffer, so the caller must write that buffer as well.
  cgp->cg_initedinos += uint32_t(fs->fs_inosperblk);
  return ibp;
}

// Returns an absolute inode number, or 0. The UFS lock is held on entry and on return.
int64_t ffs_nodealloccg(struct inode *ip, int64_t cg, int64_t ipref, int mode) {
  struct fs *fs = ip->i_fs;
  struct ufsmount *ump = ip->i_ump;
  if (ump->um_csp[cg].sum_freeinos == 0) return 0;
  UFS_UNLOCK(ump);
  struct cg *cgp;
  struct buf *bp = read_cg(fs, ump->um_devvp, cg, &cgp);
  if (bp == nullptr || cgp->cg_sum.sum_freeinos == 0) {
    if (bp != nullptr) brelse(bp);
    UFS_LOCK(ump);
    return 0;
  }
  // In this map a set bit means in use, the opposite of the fragment map.
  uint8_t *inosused = cg_inosused(cgp);
  struct buf *ibp = nullptr;  // a fresh inode block, written after the group
  if (ipref != 0) {
    ipref %= fs->fs_inospergroup;
    if (isclr(inosused, ipref)) goto gotit;
  }
  {
    // The extra braces let the goto above jump past these variables, since C++ forbids jumping
    // over an initialization that is still in scope.
    int64_t start = cgp->cg_irotor / 8;
    int64_t len = (int64_t(fs->fs_inospergroup) + 7) / 8;
    int64_t loc = -1;
    for (int64_t i = start; i < len && loc < 0; ++i)
      if (inosused[i] != 0xff) loc = i;
    for (int64_t i = 0; i <= start && i < len && loc < 0; ++i)
      if (inosused[i] != 0xff) loc = i;
    if (loc < 0) {
      printf("cg = %d, irotor = %ld, fs = %s\n", int(cg), long(cgp->cg_irotor), mount_path(fs));
      panic("ffs_nodealloccg: map corrupted");
    }
    // The byte is known to have a clear bit, and the lowest is taken. For byte 5 holding 0x17 that
    // is bit 3, so the inode is 5 * 8 + 3 = 43 within the group.
    int bit = 0;
    while (bit < 8 && (inosused[loc] & (1 << bit))) ++bit;
    if (bit == 8) {
      printf("fs = %s\n", mount_path(fs));
      panic("ffs_nodealloccg: block not in map");
    }
    ipref = loc * 8 + bit;
    cgp->cg_irotor = int32_t(ipref);
  }
gotit:
  // Keeps the initialized part ahead of the inode in use by about a block. With 64 inodes per
  // block and 128 initialized, inode 64 adds nothing, since 64 + 64 is not above 128, but inode 65
  // does.
  if (fs_is_ufs2(fs) && ipref + fs->fs_inosperblk > int64_t(cgp->cg_initedinos) &&
      cgp->cg_initedinos < cgp->cg_ninodes)
    ibp = init_inode_block(fs, ump, cgp, cg);
  UFS_LOCK(ump);
  setbit(inosused, ipref);
  group_changed(ump, cg);
  cgp->cg_sum.sum_freeinos--;
  ump->um_csp[cg].sum_freeinos--;
  fs->fs_totals.sum_freeinos--;
  // Directories are counted here and uncounted in ffs_freefile from the mode passed in, so both
  // calls must agree on the type.
  if ((mode & IFMT) == IFDIR) {
    cgp->cg_sum.sum_ndirs++;
    ump->um_csp[cg].sum_ndirs++;
    fs->fs_totals.sum_ndirs++;
  }
  fs->fs_modified = 1;
  UFS_UNLOCK(ump);
  // As with blocks, the dependency must be on the buffer before the changed map is queued.
  if (softdep_in_use(ip)) softdep_setup_inomapdep(bp, ip, uint32_t(cg * fs->fs_inospergroup + ipref));
  bdwrite(bp);
  if (ibp != nullptr) bawrite(ibp);
  UFS_LOCK(ump);
  return cg * fs->fs_inospergroup + ipref;
}

int64_t nodealloccg_op(struct inode *ip, int64_t cg, int64_t pref, int mode) {
  return ffs_nodealloccg(ip, cg, pref, mode);
}

}  // namespace

// Takes the UFS lock itself, unlike ffs_alloc, and returns without it. On success *vpp is the new
// inode's vnode, locked exclusively; its type is not yet set.
int ffs_valloc(struct vnode *pvp, int mode, struct ucred *cred, struct vnode **vpp) {
  struct inode *pip = VTOI(pvp);
  struct fs *fs = pip->i_fs;
  struct ufsmount *ump = pip->i_ump;
  *vpp = nullptr;
  UFS_LOCK(ump);
  if (fs->fs_totals.sum_freeinos == 0) goto noinodes;
  {
    // A file is placed near its parent's inode, whereas a directory gets a group chosen by
    // ffs_dirpref.
    int64_t ipref = (mode & IFMT) == IFDIR ? ffs_dirpref(pip) : pip->i_number;
    if (ipref >= int64_t(fs->fs_ngroups) * fs->fs_inospergroup) ipref = 0;
    int64_t cg = ino_to_cg(fs, uint32_t(ipref));
    // Counts directories placed in this group without files in between: a directory adds one,
    // another kind of file takes one away. ffs_dirpref reads it to stop stacking directories in
    // one group.
    if ((mode & IFMT) == IFDIR) {
      if (ump->um_dirsinrow[cg] < 255) ump->um_dirsinrow[cg]++;
    } else if (ump->um_dirsinrow[cg] > 0) {
      ump->um_dirsinrow[cg]--;
    }
    int64_t ino = ffs_hashalloc(pip, cg, ipref, mode, nodealloccg_op);
    if (ino == 0) goto noinodes;
    UFS_UNLOCK(ump);
    struct vnode *vp;
    // The inode is already marked as used at this point, so a failure here has to give it back.
    int error = ffs_vget(pvp->v_mount, uint64_t(ino), LK_EXCLUSIVE, &vp);
    if (error != 0) {
      (void)ffs_vfree(pvp, uint32_t(ino), mode);
      return error;
    }
    struct inode *ip = VTOI(vp);
    // A freed inode has mode 0, so anything else means the map handed out an inode that is in use.
    if (ip->i_mode != 0) {
      printf("mode = 0%o, inum = %lu, fs = %s\n", ip->i_mode, u_long(ip->i_number), mount_path(fs));
      panic("ffs_valloc: dup alloc");
    }
    // On a volume not marked unclean, a leftover block count is reported and reset to 0, so the
    // new file does not start with blocks it does not own.
    if (DIP_BLOCKS(ip) != 0 && (fs->fs_flagword & SBF_UNCLEAN) == 0) {
      printf("free inode %s/%lu had %ld blocks\n", mount_path(fs), u_long(ino), long(DIP_BLOCKS(ip)));
      ufs_add_blocks(ip, -DIP_BLOCKS(ip));
    }
    ip->i_flags = 0;
    if (I_IS_UFS2(ip))
      ip->i_din.din2->di_flags = 0;
    else
      ip->i_din.din1->di_flags = 0;
    // A generation that wraps to 0 starts again at random.
    if (ip->i_gen == 0 || ++ip->i_gen == 0) ip->i_gen = arc4random() / 2 + 1;
    if (I_IS_UFS2(ip)) {
      ip->i_din.din2->di_gen = int32_t(ip->i_gen);
      struct timespec now;
      vfs_timestamp(&now);
      ip->i_din.din2->di_birthtime = now.tv_sec;
      ip->i_din.din2->di_birthnsec = int32_t(now.tv_nsec);
    } else {
      ip->i_din.din1->di_gen = int32_t(ip->i_gen);
    }
    ip->i_flag = 0;
    // The vnode was set up from an inode without a file type, so its memory object is dropped and
    // it leaves as VNON with the operations for its disk format.
    vnode_destroy_vobject(vp);
    vp->v_type = VNON;
    vp->v_op = I_IS_UFS2(ip) ? &ffs_vnodeops2 : &ffs_vnodeops1;
    *vpp = vp;
    (void)cred;
    return 0;
  }
noinodes:
  UFS_UNLOCK(ump);
  if (ratecheck(&noinode_last, &kOneSecond)) {
    ffs_fserr(fs, pip->i_number, "out of inodes");
    uprintf("\n%s: create/symlink failed, no inodes free\n", mount_path(fs));
  }
  return ENOSPC;
}

// Clears the inode's bit and adjusts the counts. mode must be the one the file had, because it
// decides whether a directory is uncounted. Called without the UFS lock. An unusable group gives 0
// and leaves the inode marked as used.
int ffs_freefile(struct ufsmount *ump, struct fs *fs, struct vnode *devvp, uint32_t ino, int mode) {
  int64_t cg = ino_to_cg(fs, ino);
  if (uint64_t(ino) >= uint64_t(fs->fs_inospergroup) * uint32_t(fs->fs_ngroups))
    panic("ffs_freefile: range: dev = %s, ino = %lu, fs = %s", devtoname(ump->um_dev), u_long(ino), mount_path(fs));
  struct buf *bp;
  int error = read_group(fs, devvp, cg, &bp);
  if (error != 0) {
    brelse(bp);
    return error;
  }
  auto *cgp = reinterpret_cast<struct cg *>(bp->b_data);
  if (!ffs_cg_usable(fs, cgp, cg)) {
    brelse(bp);
    return 0;
  }
  bp->b_xflags |= BV_BKGRDWRITE;
  cgp->cg_v1_time = int32_t(time_second);
  cgp->cg_wtime = time_second;
  uint8_t *inosused = cg_inosused(cgp);
  int64_t rel = ino % uint32_t(fs->fs_inospergroup);
  if (isclr(inosused, rel)) {
    printf("dev = %s, ino = %lu, fs = %s\n", devtoname(ump->um_dev), u_long(ino), mount_path(fs));
    // Freeing a free inode is a panic on a writable volume and only a message on a read-only one.
    if (fs->fs_readonly == 0) panic("ffs_freefile: freeing free inode");
  }
  clrbit(inosused, rel);
  // Pulls the rotor back, so the next search starts no later than the inode just freed.
  if (rel < cgp->cg_irotor) cgp->cg_irotor = int32_t(rel);
  UFS_LOCK(ump);
  group_changed(ump, cg);
  cgp->cg_sum.sum_freeinos++;
  ump->um_csp[cg].sum_freeinos++;
  fs->fs_totals.sum_freeinos++;
  if ((mode & IFMT) == IFDIR) {
    cgp->cg_sum.sum_ndirs--;
    ump->um_csp[cg].sum_ndirs--;
    fs->fs_totals.sum_ndirs--;
  }
  fs->fs_modified = 1;
  UFS_UNLOCK(ump);
  bdwrite(bp);
  return 0;
}

int ffs_vfree(struct vnode *pvp, uint32_t ino, int mode) {
  struct inode *ip = VTOI(pvp);
  // Soft updates take over the release and report nothing back, so 0 here does not mean the inode
  // is free already.
  if (softdep_in_use(ip)) {
    softdep_freefile(pvp, ino, mode);
    return 0;
  }
  return ffs_freefile(ip->i_ump, ip->i_fs, ip->i_ump->um_devvp, ino, mode);
}

// Returns 1 for a free inode, and also for a number out of range or a group that cannot be read; 0
// means it is marked in use.
int ffs_checkfreefile(struct fs *fs, struct vnode *devvp, uint32_t ino) {
  if (uint64_t(ino) >= uint64_t(fs->fs_inospergroup) * uint32_t(fs->fs_ngroups)) return 1;
  struct buf *bp;
  const int64_t cg = ino_to_cg(fs, ino);
  if (read_group(fs, devvp, cg, &bp) != 0) {
    brelse(bp);
    return 1;
  }
  auto *cgp = reinterpret_cast<struct cg *>(bp->b_data);
  if (!ffs_cg_usable(fs, cgp, cg)) {
    brelse(bp);
    return 1;
  }
  int ret = isclr(cg_inosused(cgp), ino % uint32_t(fs->fs_inospergroup));
  brelse(bp);
  return ret;
}

// ---- moving a run of fresh blocks into one cluster -------------------------------

namespace {

// A free cluster of len blocks in the group: its first fragment, or 0.
int64_t ffs_clusteralloc(struct inode *ip, int64_t cg, int64_t bpref, int len) {
  // Takes len consecutive whole blocks. The UFS lock is held on entry and on return.
  struct fs *fs = ip->i_fs;
  struct ufsmount *ump = ip->i_ump;
  // The remembered maximum refuses most hopeless groups without a read.
  if (ump->um_maxcluster[cg] < len) return 0;
  UFS_UNLOCK(ump);
  struct cg *cgp;
  struct buf *bp = read_cg(fs, ump->um_devvp, cg, &cgp);
  if (bp == nullptr) {
    UFS_LOCK(ump);
    return 0;
  }
  UFS_LOCK(ump);
  // The summary says whether a run that long exists.
  int32_t *lp = &cg_clustersum(cgp)[len];
  int i;
  // Any run of at least len will do, so lengths from len up to the longest counted are looked at,
  // lp moving along with i.
  for (i = len; i <= fs->fs_clustersumlen; ++i, ++lp)
    if (*lp > 0) break;
  if (i > fs->fs_clustersumlen) {
    // The longest the group has is shorter: remember it.
    lp = &cg_clustersum(cgp)[len - 1];
    for (i = len - 1; i > 0; --i, --lp)
      if (*lp > 0) break;
    ump->um_maxcluster[cg] = i;
    UFS_UNLOCK(ump);
    brelse(bp);
    UFS_LOCK(ump);
    return 0;
  }
  // The first run of len free blocks from the preference, forward only.
  int64_t start = (bpref != 0 && dtog(fs, bpref) == cg) ? fragstoblks(fs, dtogd(fs, blknum(fs, bpref))) : 0;
  uint8_t *mapp = cg_clustersfree(cgp);
  int64_t nblks = cgp->cg_clustermapblks;
  int run = 0;
  int64_t got;
  // run counts consecutive free blocks and got stops on the last one needed. For len 3 with blocks
  // 4, 5 and 6 free it stops at 6, and the cluster starts at 6 - 2 = 4.
  for (got = start; got < nblks; ++got) {
    if (isset(mapp, got)) {
      if (++run == len) break;
    } else {
      run = 0;
    }
  }
  if (got >= nblks) {
    UFS_UNLOCK(ump);
    brelse(bp);
    UFS_LOCK(ump);
    return 0;
  }
  // Every block of it must be free in the fragment map too.
  int64_t first = got - (len - 1);
  uint8_t *blksfree = cg_blksfree(cgp);
  for (int64_t b = first; b <= got; ++b)
    if (!ffs_isblock(fs, blksfree, b)) panic("ffs_clusteralloc: map mismatch");
  int64_t bno = cgbase(fs, cg) + blkstofrags(fs, first);
  if (dtog(fs, bno) != cg) panic("ffs_clusteralloc: allocated out of group");
  // Each block is requested by its exact address, which ffs_alloccgblk grants because it was just
  // seen to be free. Going through it one by one keeps the cluster counts, summaries and soft
  // updates records right.
  for (int k = 0; k < len; ++k)
    if (ffs_alloccgblk(ip, bp, bno + blkstofrags(fs, k)) != bno + blkstofrags(fs, k))
      panic("ffs_clusteralloc: lost block");
  UFS_UNLOCK(ump);
  bdwrite(bp);
  UFS_LOCK(ump);
  return bno;
}

int64_t clusteralloc_op(struct inode *ip, int64_t cg, int64_t pref, int len) {
  return ffs_clusteralloc(ip, cg, pref, len);
}

// Moves len consecutive logical blocks, held in the buffers of buflist, to one contiguous run.
// Each refusal returns ENOSPC before any pointer is changed, so the file then keeps its layout.
// The list must not be empty, and its buffers must be in logical order without gaps, as the last
// block number is computed from the length.
template <class Ptr>
int reallocblks(struct vnode *vp, struct cluster_save *buflist) {
  struct inode *ip = VTOI(vp);
  struct fs *fs = ip->i_fs;
  struct ufsmount *ump = ip->i_ump;
  if (fs->fs_clustersumlen <= 0) return ENOSPC;
  int len = buflist->bs_nchildren;
  struct buf **kids = buflist->bs_children;
  int64_t start_lbn = kids[0]->b_lblkno;
  int64_t end_lbn = start_lbn + len - 1;
  // Goes ahead only if the first and last blocks now lie in the same group.
  if (dtog(fs, dbtofsb(fs, kids[0]->b_blkno)) != dtog(fs, dbtofsb(fs, kids[len - 1]->b_blkno))) return ENOSPC;
  struct indir start_ap[UFS_NIADDR + 1], end_ap[UFS_NIADDR + 1];
  int start_lvl, end_lvl;
  // Finds the chain of indirect blocks leading to each end of the run; a level of 0 means the
  // pointer is in the inode.
  if (ufs_getlbns(vp, start_lbn, start_ap, &start_lvl) != 0 || ufs_getlbns(vp, end_lbn, end_ap, &end_lvl) != 0)
    return ENOSPC;
  // The pointer array of the first block, and of the next indirect block
  // when the run spills into it.
  Ptr *bap;
  struct buf *sbp = nullptr, *ebp = nullptr;
  Ptr *ebap = nullptr;
  if (start_lvl == 0) {
    bap = reinterpret_cast<Ptr *>(I_IS_UFS2(ip) ? static_cast<void *>(ip->i_din.din2->di_db)
                                                : static_cast<void *>(ip->i_din.din1->di_db));
  } else {
    if (bread(vp, start_ap[start_lvl - 1].in_lbn, fs->fs_blksize, nullptr, &sbp) != 0) {
      brelse(sbp);
      return ENOSPC;
    }
    bap = reinterpret_cast<Ptr *>(sbp->b_data);
  }
  int soff = start_lvl == 0 ? int(start_lbn) : start_ap[start_lvl - 1].in_off;
  int last = -1;  // the run's slots in bap go to soff + len - 1, or to the block's end
  // With 12 direct pointers, blocks 10 to 13 start at slot 10 in the inode, so last is 11 and the
  // other two pointers are slots 0 and 1 of the indirect block read below.
  if (end_lvl == 0 || (start_lvl == end_lvl && start_ap[start_lvl - 1].in_lbn == end_ap[end_lvl - 1].in_lbn)) {
    last = soff + len - 1;
  } else {
    if (bread(vp, end_ap[end_lvl - 1].in_lbn, fs->fs_blksize, nullptr, &ebp) != 0) {
      brelse(ebp);
      if (sbp != nullptr) brelse(sbp);
      return ENOSPC;
    }
    ebap = reinterpret_cast<Ptr *>(ebp->b_data);
    last = start_lvl == 0 ? UFS_NDADDR - 1 : int(fs->fs_ptrsperblk) - 1;
  }
  UFS_LOCK(ump);
  // The lock is needed from here, as the preference is worked out from the totals and summaries.
  int64_t pref = blkpref(ip, start_lbn, soff, bap);
  int64_t newblk = ffs_hashalloc(ip, dtog(fs, pref), pref, len, clusteralloc_op);
  if (newblk == 0) {
    UFS_UNLOCK(ump);
    if (sbp != nullptr) brelse(sbp);
    if (ebp != nullptr) brelse(ebp);
    return ENOSPC;
  }
  UFS_UNLOCK(ump);
  // The pointers name the cluster's blocks in turn; soft updates learn of
  // each, and free the old block once the new pointer is safe.
  bool softdep = softdep_in_use(ip);
  int64_t bsize = fs->fs_blksize;
  int64_t blkno = newblk;
  int k = 0;
  for (int slot = soff; slot <= last && k < len; ++slot, ++k, blkno += fs->fs_fpb) {
    // Soft updates must be given the old pointer before the slot is overwritten. Pointers in the
    // inode and those in an indirect block are recorded by different calls.
    if (softdep) {
      if (sbp == nullptr)
        softdep_setup_allocdirect(ip, kids[k]->b_lblkno, blkno, int64_t(bap[slot]), bsize, bsize, kids[k]);
      else
        softdep_setup_allocindir_page(ip, kids[k]->b_lblkno, sbp, slot, blkno, int64_t(bap[slot]), kids[k]);
    }
    bap[slot] = Ptr(blkno);
  }
  // k and blkno carry on from the first loop, so the second pointer block continues the same
  // cluster from its slot 0.
  for (int slot = 0; ebap != nullptr && k < len; ++slot, ++k, blkno += fs->fs_fpb) {
    if (softdep) softdep_setup_allocindir_page(ip, kids[k]->b_lblkno, ebp, slot, blkno, int64_t(ebap[slot]), kids[k]);
    ebap[slot] = Ptr(blkno);
  }
  if (sbp != nullptr) {
    if (doasyncfree)
      bdwrite(sbp);
    else
      (void)bwrite(sbp);
  } else {
    // Direct pointers live in the inode, so it is the inode that has to be written.
    ip->i_flag |= IN_CHANGE | IN_UPDATE;
    if (!doasyncfree) (void)ffs_update(vp, 1);
  }
  if (ebp != nullptr) {
    if (doasyncfree)
      bdwrite(ebp);
    else
      (void)bwrite(ebp);
  }
  // The old blocks go back; the buffers name their new places.
  blkno = newblk;
  for (int i = 0; i < len; ++i, blkno += fs->fs_fpb) {
    // The buffer still names the old place here, so the free must come before b_blkno is changed
    // on the next line. Both follow the pointer updates above.
    if (!softdep) ffs_blkfree(ump, fs, ump->um_devvp, dbtofsb(fs, kids[i]->b_blkno), fs->fs_blksize, ip->i_number);
    kids[i]->b_blkno = fsbtodb(fs, blkno);
  }
  return 0;
}

}  // namespace

// Chooses the pointer width by disk format, as the direct and indirect pointers are read and
// written through that type.
int ffs_reallocblks(struct vop_reallocblks_args *ap) {
  if (doreallocblks == 0) return ENOSPC;
  struct inode *ip = VTOI(ap->a_vp);
  return I_IS_UFS2(ip) ? reallocblks<int64_t>(ap->a_vp, ap->a_buflist) : reallocblks<int32_t>(ap->a_vp, ap->a_buflist);
}
