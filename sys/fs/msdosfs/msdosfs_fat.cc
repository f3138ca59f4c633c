// The file allocation table: mapping a file's clusters to disk blocks
// through its chain (with a two-slot cache per file), single entries and
// whole chains, the in-memory map of used clusters, allocation of free runs,
// freeing, extending files, the mirrored copies and FSInfo, and the clean bit.

#include "fs/msdosfs/denode.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/systm.h"
#include "sys/ucred.h"

namespace {

// Follows a file's chain of table entries to find its disk blocks, and edits those entries as
// clusters are taken and given back. Entry accesses locate their buffer through fatblock, and
// changed entries and chains are passed to updatefats, which also refreshes FSInfo and the
// mirrors. An in-memory bitmap and free count shadow the table; fillinusemap has to build them
// before clusters are allocated or freed. Allocation and freeing change the bitmap before the
// table buffer is written, so the count stored in FSInfo already includes the change. The two
// cache slots in each node let pcbmap and extendfile avoid walking a chain from its start.
constexpr uint32_t kInuseBits = 32;
constexpr uint32_t kFsinfoFree = 488;
constexpr uint32_t kFsinfoNextFree = 492;
// Both bits live in the entry of cluster 1 and are set while the volume is clean; markvoldirty
// clears them to mark it dirty.
constexpr uint32_t kFat16CleanBit = 0x8000;
constexpr uint32_t kFat32CleanBit = 0x08000000;

uint8_t *bdata(struct buf *bp) { return reinterpret_cast<uint8_t *>(bp->b_data); }

// Byte offset of entry cn. With a multiplier of 3 and a divisor of 2, entry 5 starts at 15 / 2 =
// byte 7, sharing that byte with entry 4.
uint32_t fatofs(const msdosfs_volume *pmp, uint32_t cn) { return cn * pmp->pm_fatmult / pmp->pm_fatdiv; }

// Bytes an entry occupies in a FAT buffer.
uint32_t entry_width(const msdosfs_volume *pmp) { return FAT32(pmp) ? 4 : 2; }

// The buffer of one FAT copy holding byte offset ofs, and ofs's place in it.
void fatblock(const msdosfs_volume *pmp, uint32_t ofs, int64_t *bnp, int *sizep, uint32_t *bop) {
  // Rounds down to a whole FAT block, then counts in device blocks. With 4096-byte FAT blocks of 8
  // device blocks, offset 10000 is in block 2, so bn is 16 and the place inside the buffer is
  // 10000 - 8192 = 1808.
  uint32_t bn = ofs / pmp->pm_fatblocksize * pmp->pm_fatblocksec;
  uint32_t blocks = pmp->pm_fatblocksec;
  // The last block of a copy may be short; reading its full size would run into the next copy or
  // the data behind it.
  if (pmp->pm_FATsecs - bn < blocks) blocks = pmp->pm_FATsecs - bn;
  *sizep = static_cast<int>(blocks * DEV_BSIZE);
  *bnp = int64_t(bn) + pmp->pm_fatblk + int64_t(pmp->pm_curfat) * pmp->pm_FATsecs;
  if (bop != nullptr) *bop = ofs % pmp->pm_fatblocksize;
}

// On failure the buffer is released here and the pointer cleared, so callers simply return the
// error and have nothing to let go.
int read_block(msdosfs_volume *pmp, int64_t bn, int size, struct buf **bpp) {
  int error = bread(pmp->pm_devvp, bn, size, nullptr, bpp);
  if (error != 0) {
    brelse(*bpp);
    *bpp = nullptr;
  }
  return error;
}

// A raw entry as read from a FAT buffer, masked and widened so that every
// FAT type shares the 32-bit special values.
uint32_t widen(const msdosfs_volume *pmp, uint32_t cn) {
  cn &= pmp->pm_fatmask;
  // Entries in the reserved range get their upper bits filled in. With a mask of 0xffff, 0xfff8
  // becomes 0xfffffff8, so one comparison against the 32-bit CLUST values serves all three table
  // widths.
  if ((cn | ~pmp->pm_fatmask) >= CLUST_RSRVD) cn |= ~pmp->pm_fatmask;
  return cn;
}

// A FAT12 entry is read as a 16-bit word that also holds four bits of a neighbour. From the word
// 0x1234 an odd cluster takes 0x123 by the shift, and an even one takes 0x234 by the mask in
// widen.
uint32_t read_entry(const msdosfs_volume *pmp, const uint8_t *p, uint32_t cn) {
  uint32_t v = FAT32(pmp) ? getulong(p) : getushort(p);
  if (FAT12(pmp) && (cn & 1)) v >>= 4;
  return widen(pmp, v);
}

// Stores value into entry cn at p, keeping the bits the entry does not own.
void write_entry(const msdosfs_volume *pmp, uint8_t *p, uint32_t cn, uint32_t value) {
  if (FAT12(pmp)) {
    // The word is read back first because four of its bits belong to the neighbouring entry: the
    // low four for an odd cluster, the high four for an even one.
    uint32_t w = getushort(p);
    if (cn & 1)
      w = (w & 0x000f) | (value << 4);
    else
      w = (w & 0xf000) | (value & 0x0fff);
    putushort(p, w);
  } else if (FAT16(pmp)) {
    putushort(p, value);
  } else {
    // Only the bits under FAT32_MASK are the cluster link; the rest are carried over from the disk
    // as found.
    putulong(p, (getulong(p) & ~FAT32_MASK) | (value & FAT32_MASK));
  }
}

bool in_use(const msdosfs_volume *pmp, uint32_t cn) {
  return (pmp->pm_inusemap[cn / kInuseBits] & (1u << (cn % kInuseBits))) != 0;
}

void usemap_alloc(msdosfs_volume *pmp, uint32_t cn) {
  // A cluster already marked is left alone, so marking it twice cannot lower the free count twice.
  // usemap_free guards the count in the same way.
  if (cn > pmp->pm_maxcluster || in_use(pmp, cn)) return;
  pmp->pm_inusemap[cn / kInuseBits] |= 1u << (cn % kInuseBits);
  pmp->pm_freeclustercount--;
}

void usemap_free(msdosfs_volume *pmp, uint32_t cn) {
  if (cn > pmp->pm_maxcluster || !in_use(pmp, cn)) return;
  pmp->pm_inusemap[cn / kInuseBits] &= ~(1u << (cn % kInuseBits));
  pmp->pm_freeclustercount++;
}

void fc_setcache(msdosfs_node *dep, int slot, uint32_t frcn, uint32_t fsrcn) {
  dep->de_fc[slot].fc_frcn = frcn;
  dep->de_fc[slot].fc_fsrcn = fsrcn;
}

// Clusters below CLUST_FIRST have no data blocks. Special values and damaged links fail this test
// too, which is what stops the chain walks.
bool is_data_cluster(const msdosfs_volume *pmp, uint32_t cn) {
  return cn >= CLUST_FIRST && cn <= pmp->pm_maxcluster;
}

void write_fat_block(const msdosfs_volume *pmp, struct buf *bp) {
  if (pmp->pm_flags & MSDOSFS_WAITONFAT)
    (void)bwrite(bp);
  else
    bdwrite(bp);
}

// The first cluster whose in-use bit is clear; the map has one.
uint32_t first_free(const msdosfs_volume *pmp) {
  // Inverting the word turns the lowest clear bit into the lowest set one. For 0x0000000f in word
  // 1, ffs of the inverse is 5, giving cluster 32 + 5 - 1 = 36.
  for (uint32_t idx = 0; idx <= pmp->pm_maxcluster / kInuseBits; idx++) {
    uint32_t map = pmp->pm_inusemap[idx];
    if (map != ~0u) return idx * kInuseBits + static_cast<uint32_t>(__builtin_ffs(static_cast<int>(~map))) - 1;
  }
  return pmp->pm_nxtfree;
}

}  // namespace

// ---- mapping ------------------------------------------------------------------

void fc_lookup(msdosfs_node *dep, uint32_t findcn, uint32_t *frcnp, uint32_t *fsrcnp) {
  // Picks the cached position nearest to findcn without passing it, because a chain can only be
  // followed forwards. With nothing usable the outputs stay untouched, so the caller must load
  // them with the start of the chain beforehand.
  const fatcache *closest = nullptr;
  for (const fatcache &fc : dep->de_fc) {
    if (fc.fc_frcn == FCE_EMPTY || fc.fc_frcn > findcn) continue;
    if (closest == nullptr || fc.fc_frcn > closest->fc_frcn) closest = &fc;
  }
  if (closest != nullptr) {
    *frcnp = closest->fc_frcn;
    *fsrcnp = closest->fc_fsrcn;
  }
}

// Drops cached positions at frcn and beyond, for when the chain is cut there. Positions before the
// cut still hold and are kept.
void fc_purge(msdosfs_node *dep, u_int frcn) {
  for (fatcache &fc : dep->de_fc)
    if (fc.fc_frcn != FCE_EMPTY && fc.fc_frcn >= frcn) fc.fc_frcn = FCE_EMPTY;
}

// Translates cluster findcn of a file into a disk block, a cluster number and a size; unwanted
// outputs may be null. E2BIG means findcn lies past the end, and *cnp then holds the length in
// clusters. Callers treat that as an ordinary answer: walk_dir ends its loop on it.
int pcbmap(msdosfs_node *dep, uint32_t findcn, int64_t *bnp, uint32_t *cnp, int *sp) {
  if (bnp == nullptr && cnp == nullptr && sp == nullptr) return 0;
  msdosfs_volume *pmp = dep->de_pmp;
  uint32_t cn = dep->de_StartCluster;

  // This start value means either the fixed root directory, which has no chain, or a file with no
  // clusters yet. The directory attribute tells them apart.
  if (cn == MSDOSFSROOT) {
    if ((dep->de_Attributes & ATTR_DIRECTORY) == 0) {
      if (cnp != nullptr) *cnp = 0;
      return E2BIG;
    }
    uint64_t byteoff = uint64_t(findcn) << pmp->pm_cnshift;
    if (byteoff >= dep->de_FileSize) {
      if (cnp != nullptr) *cnp = pmp->pm_rootdirsize >> (pmp->pm_cnshift - pmp->pm_bnshift);
      return E2BIG;
    }
    // The fixed root is one contiguous run of blocks, so the position is plain arithmetic: with 8
    // blocks to a cluster, findcn 2 is 16 blocks after pm_rootdirblk.
    if (bnp != nullptr) *bnp = pmp->pm_rootdirblk + (int64_t(findcn) << (pmp->pm_cnshift - pmp->pm_bnshift));
    if (cnp != nullptr) *cnp = MSDOSFSROOT;
    // The fixed root need not fill its last cluster, so the size is cut to what remains. Readers
    // must use this size or they would read beyond the directory.
    if (sp != nullptr) *sp = static_cast<int>(min(pmp->pm_bpcluster, static_cast<uint32_t>(dep->de_FileSize - byteoff)));
    return 0;
  }

  if (sp != nullptr) *sp = static_cast<int>(pmp->pm_bpcluster);
  uint32_t i = 0;
  // i and cn already describe the start of the chain, so a cache miss means walking from there and
  // a hit merely skips ahead.
  fc_lookup(dep, findcn, &i, &cn);
  uint32_t prevcn = 0;
  struct buf *bp = nullptr;
  int64_t bp_bn = -1;
  // A value outside the data clusters (free, reserved, end of chain, or a
  // number past the FAT) ends the chain.
  for (; i < findcn; i++) {
    if (!is_data_cluster(pmp, cn)) goto hiteof;
    {
      int64_t bn;
      int bsize;
      uint32_t bo;
      fatblock(pmp, fatofs(pmp, cn), &bn, &bsize, &bo);
      // Neighbouring entries often share a FAT block, so the buffer is kept until the chain moves
      // to another one.
      if (bn != bp_bn) {
        if (bp != nullptr) brelse(bp);
        if (int error = read_block(pmp, bn, bsize, &bp); error != 0) return error;
        bp_bn = bn;
      }
      prevcn = cn;
      if (bo + entry_width(pmp) > uint32_t(bsize)) {
        brelse(bp);
        return EIO;
      }
      cn = read_entry(pmp, bdata(bp) + bo, cn);
    }
  }
  if (is_data_cluster(pmp, cn)) {
    if (bp != nullptr) brelse(bp);
    if (bnp != nullptr) *bnp = cntobn(pmp, cn);
    if (cnp != nullptr) *cnp = cn;
    // Remembering this position lets the next sequential request start here and read one entry
    // instead of the whole chain.
    fc_setcache(dep, FC_LASTMAP, i, cn);
    return 0;
  }
hiteof:
  // i now equals the number of clusters in the file. For the chain 5, 6, end, the walk stops with
  // i = 2 and prevcn = 6, so the length is 2 and the last cluster is cached as file cluster 1 at
  // 6.
  if (cnp != nullptr) *cnp = i;
  if (bp != nullptr) brelse(bp);
  fc_setcache(dep, FC_LASTFC, i - 1, prevcn);
  return E2BIG;
}

// ---- entries and chains ------------------------------------------------------

int fatentry(int function, msdosfs_volume *pmp, uint32_t cn, uint32_t *oldcontents, uint32_t newcontents) {
  // Entries 0 and 1 do not describe data clusters, and numbers past the maximum have no cluster
  // behind them.
  if (cn < CLUST_FIRST || cn > pmp->pm_maxcluster) return EINVAL;
  int64_t bn;
  int bsize;
  uint32_t bo;
  fatblock(pmp, fatofs(pmp, cn), &bn, &bsize, &bo);
  struct buf *bp;
  if (int error = read_block(pmp, bn, bsize, &bp); error != 0) return error;
  // An entry that would run past the buffer is refused rather than read from memory behind it.
  if (bo + entry_width(pmp) > uint32_t(bsize)) {
    brelse(bp);
    return EIO;
  }
  // The old value is taken before the write, so FAT_GET_AND_SET returns what the entry held.
  // oldcontents is used only with FAT_GET, and may be null otherwise.
  if (function & FAT_GET) *oldcontents = read_entry(pmp, bdata(bp) + bo, cn);
  if (function & FAT_SET) {
    write_entry(pmp, bdata(bp) + bo, cn, newcontents);
    // updatefats writes and thereby releases the buffer, which is why only the read-only branch
    // calls brelse.
    updatefats(pmp, bp, bn);
    pmp->pm_fmod = 1;
  } else {
    brelse(bp);
  }
  return 0;
}

int fatchain(msdosfs_volume *pmp, uint32_t start, uint32_t count, uint32_t fillwith) {
  // The range check subtracts instead of computing start + count, which could wrap around for a
  // large count.
  if (start < CLUST_FIRST || count == 0 || start > pmp->pm_maxcluster || count - 1 > pmp->pm_maxcluster - start)
    return EINVAL;
  while (count > 0) {
    int64_t bn;
    int bsize;
    uint32_t bo;
    fatblock(pmp, fatofs(pmp, start), &bn, &bsize, &bo);
    struct buf *bp;
    if (int error = read_block(pmp, bn, bsize, &bp); error != 0) return error;
    while (count > 0 && bo + entry_width(pmp) <= uint32_t(bsize)) {
      uint32_t cn = start++;
      // Each entry points to the next cluster and the last gets fillwith. For start 10 and count
      // 3, entry 10 holds 11, 11 holds 12, and 12 holds fillwith.
      uint32_t value = --count > 0 ? start : fillwith;
      write_entry(pmp, bdata(bp) + bo, cn, value);
      // The next entry: 1.5, 2 or 4 bytes on.
      bo += FAT12(pmp) ? 1 + (cn & 1) : entry_width(pmp);
      if (bo >= uint32_t(bsize)) break;
    }
    updatefats(pmp, bp, bn);
  }
  pmp->pm_fmod = 1;
  return 0;
}

// ---- the in-use map and allocation --------------------------------------------

uint32_t chainlength(msdosfs_volume *pmp, uint32_t start, uint32_t count) {
  // Counts the free clusters in a row from start, at most count. No clipping at the end of the
  // volume is needed, because fillinusemap leaves the spare bits of the last word set and they end
  // the run.
  if (start > pmp->pm_maxcluster) return 0;
  uint32_t max_idx = pmp->pm_maxcluster / kInuseBits;
  uint32_t idx = start / kInuseBits;
  uint32_t bit = start % kInuseBits;
  // Bits below start are masked off so that used clusters before it do not end the run. With start
  // at bit 4 and bit 9 the next one set, the length is 10 - 1 - 4 = 5.
  uint32_t map = pmp->pm_inusemap[idx] & ~((1u << bit) - 1);
  uint32_t len;
  if (map != 0) {
    len = static_cast<uint32_t>(__builtin_ffs(static_cast<int>(map))) - 1 - bit;
    return min(len, count);
  }
  len = kInuseBits - bit;
  while (len < count && ++idx <= max_idx) {
    map = pmp->pm_inusemap[idx];
    if (map != 0) {
      len += static_cast<uint32_t>(__builtin_ffs(static_cast<int>(map))) - 1;
      break;
    }
    len += kInuseBits;
  }
  return min(len, count);
}

int chainalloc(msdosfs_volume *pmp, uint32_t start, uint32_t count, uint32_t fillwith, uint32_t *retcluster,
               uint32_t *got) {
  // Marked before the chain is written, so that the free count fatchain passes on to FSInfo
  // through updatefats already leaves these clusters out.
  for (uint32_t cl = start; cl < start + count; cl++) usemap_alloc(pmp, cl);
  if (int error = fatchain(pmp, start, count, fillwith); error != 0) return error;
  *retcluster = start;
  if (got != nullptr) *got = count;
  return 0;
}

// Allocates one contiguous run, trying the hint start first (0 means no hint). *got may be smaller
// than count when no run is long enough, so callers have to loop as extendfile does.
int clusteralloc(msdosfs_volume *pmp, uint32_t start, uint32_t count, uint32_t fillwith, uint32_t *retcluster,
                 uint32_t *got) {
  uint32_t len = 0;
  if (start != 0) {
    len = chainlength(pmp, start, count);
    if (len >= count) return chainalloc(pmp, start, count, fillwith, retcluster, got);
  }
  // Starting at a random cluster spreads files over the volume; the second scan covers the part
  // before it, so together the two reach every cluster.
  uint32_t newst = static_cast<uint32_t>(random() % (pmp->pm_maxcluster + 1));
  uint32_t foundl = 0, foundcn = 0;
  // Scans [from, to) a map word at a time for a run of count clusters.
  auto scan = [&](uint32_t from, uint32_t to) -> bool {
    for (uint32_t cn = from; cn < to;) {
      uint32_t idx = cn / kInuseBits;
      // Treats clusters before cn in this word as used, so the search cannot step backwards. From
      // cn = 35, the bits for 32 to 34 are filled in.
      uint32_t map = pmp->pm_inusemap[idx] | ((1u << (cn % kInuseBits)) - 1);
      if (map == ~0u) {
        cn += kInuseBits - cn % kInuseBits;
        continue;
      }
      cn = idx * kInuseBits + static_cast<uint32_t>(__builtin_ffs(static_cast<int>(~map))) - 1;
      uint32_t l = chainlength(pmp, cn, count);
      if (l >= count) {
        foundcn = cn;
        foundl = l;
        return true;
      }
      // The longest run seen so far is kept as a fallback in case none reaches count.
      if (l > foundl) {
        foundcn = cn;
        foundl = l;
      }
      // The cluster just after a run that is too short is in use or off the map, so it is skipped
      // along with the run.
      cn += l + 1;
    }
    return false;
  };
  if (scan(newst, pmp->pm_maxcluster + 1) || scan(0, newst))
    return chainalloc(pmp, foundcn, count, fillwith, retcluster, got);
  if (foundl == 0 && len == 0) return ENOSPC;
  // A short run at the hint wins over a longer one elsewhere, since it keeps the file contiguous
  // with its last cluster.
  if (len != 0) return chainalloc(pmp, start, len, fillwith, retcluster, got);
  return chainalloc(pmp, foundcn, foundl, fillwith, retcluster, got);
}

int clusterfree(msdosfs_volume *pmp, uint32_t cluster, uint32_t *oldcnp) {
  // Remembered so that a failed table update restores the bitmap only if this call changed it.
  // Otherwise a cluster that was free already would end up marked as used.
  bool was_used = cluster <= pmp->pm_maxcluster && in_use(pmp, cluster);
  usemap_free(pmp, cluster);
  uint32_t oldcn;
  int error = fatentry(FAT_GET_AND_SET, pmp, cluster, &oldcn, MSDOSFSFREE);
  if (error != 0) {
    if (was_used) usemap_alloc(pmp, cluster);
    return error;
  }
  if (oldcnp != nullptr) *oldcnp = oldcn;
  return 0;
}

// Frees a whole chain, gathering the changes to one FAT block before writing it. A chain that
// loops back also ends, because the entries already freed read as zero.
int freeclusterchain(msdosfs_volume *pmp, uint32_t cluster) {
  struct buf *bp = nullptr;
  int64_t lbn = -1;
  while (is_data_cluster(pmp, cluster)) {
    int64_t bn;
    int bsize;
    uint32_t bo;
    fatblock(pmp, fatofs(pmp, cluster), &bn, &bsize, &bo);
    if (bn != lbn) {
      // The finished block is written before the next is read, so if that read fails, the entries
      // freed so far have already been handed to updatefats.
      if (bp != nullptr) updatefats(pmp, bp, lbn);
      if (int error = read_block(pmp, bn, bsize, &bp); error != 0) return error;
      lbn = bn;
    }
    if (bo + entry_width(pmp) > uint32_t(bsize)) break;
    usemap_free(pmp, cluster);
    uint8_t *p = bdata(bp) + bo;
    // The link must be read before the entry is cleared, or the rest of the chain would be lost.
    uint32_t next = read_entry(pmp, p, cluster);
    write_entry(pmp, p, cluster, MSDOSFSFREE);
    cluster = next;
  }
  if (bp != nullptr) updatefats(pmp, bp, lbn);
  return 0;
}

int fillinusemap(msdosfs_volume *pmp) {
  // Rounds up to cover cluster pm_maxcluster itself: a maximum of 63 needs 95 / 32 = 2 words, and
  // 64 needs 96 / 32 = 3.
  uint32_t words = (pmp->pm_maxcluster + kInuseBits) / kInuseBits;
  // Everything starts as used and only entries read as zero are freed. Clusters 0 and 1 and the
  // bits past the maximum therefore stay set, and the allocator never hands them out.
  for (uint32_t i = 0; i < words; i++) pmp->pm_inusemap[i] = ~0u;
  pmp->pm_freeclustercount = 0;
  struct buf *bp = nullptr;
  int bsize = 0;
  for (uint32_t cn = CLUST_FIRST; cn <= pmp->pm_maxcluster; cn++) {
    uint32_t ofs = fatofs(pmp, cn);
    uint32_t bo = ofs % pmp->pm_fatblocksize;
    if (bo == 0 || bp == nullptr) {
      if (bp != nullptr) brelse(bp);
      int64_t bn;
      fatblock(pmp, ofs, &bn, &bsize, nullptr);
      if (int error = read_block(pmp, bn, bsize, &bp); error != 0) return error;
    }
    if (bo + entry_width(pmp) > uint32_t(bsize)) {
      brelse(bp);
      return EIO;
    }
    uint32_t v = FAT32(pmp) ? getulong(bdata(bp) + bo) : getushort(bdata(bp) + bo);
    if (FAT12(pmp) && (cn & 1)) v >>= 4;
    // usemap_free also raises the free count, which was reset above, so the count ends up matching
    // the map.
    if ((v & pmp->pm_fatmask) == 0) usemap_free(pmp, cn);
  }
  if (bp != nullptr) brelse(bp);
  return 0;
}

// ---- files ---------------------------------------------------------------------

int extendfile(msdosfs_node *dep, uint32_t count, struct buf **bpp, uint32_t *ncp, int flags) {
  // Appends count clusters, possibly as several runs. When a later run fails, earlier ones stay
  // linked to the file, so the caller has to truncate back, as createde does. With DE_CLEAR the
  // new clusters are zeroed.
  msdosfs_volume *pmp = dep->de_pmp;
  bool isdir = (dep->de_Attributes & ATTR_DIRECTORY) != 0;
  if (dep->de_StartCluster == MSDOSFSROOT && isdir) {
    printf("extendfile(): attempt to extend root directory\n");
    return ENOSPC;
  }
  if (dep->de_StartCluster != 0 && dep->de_fc[FC_LASTFC].fc_frcn == FCE_EMPTY) {
    uint32_t cn;
    int error = pcbmap(dep, 0xffff, nullptr, &cn, nullptr);
    if (error != E2BIG) return error;
  }
  while (count > 0) {
    // Asking for the cluster right after the current last one keeps the file contiguous where
    // possible; an empty file gives no hint.
    uint32_t start = dep->de_StartCluster == 0 ? 0 : dep->de_fc[FC_LASTFC].fc_fsrcn + 1;
    uint32_t cn, got;
    if (int error = clusteralloc(pmp, start, count, CLUST_EOFE, &cn, &got); error != 0) return error;
    count -= got;
    uint32_t frcn;
    if (dep->de_StartCluster == 0) {
      dep->de_StartCluster = cn;
      frcn = 0;
    } else {
      // The new run already ends in an end mark before the old last cluster is pointed at it, so
      // the file never links to an unfinished chain.
      int error = fatentry(FAT_SET, pmp, dep->de_fc[FC_LASTFC].fc_fsrcn, nullptr, cn);
      if (error != 0) {
        (void)freeclusterchain(pmp, cn);
        return error;
      }
      frcn = dep->de_fc[FC_LASTFC].fc_frcn + 1;
    }
    // Moves the cached end to the last cluster of the new run. The next round takes both its hint
    // and the entry to link from here.
    fc_setcache(dep, FC_LASTFC, frcn + got - 1, cn + got - 1);
    if (ncp != nullptr) {
      *ncp = cn;
      ncp = nullptr;
    }
    if ((flags & DE_CLEAR) == 0) continue;
    for (; got > 0; got--) {
      struct buf *bp;
      if (isdir) {
        // Directory blocks are cached under the device vnode, where read_dir_block looks for them.
        // File data is cached under the file's own vnode by file cluster number, so there the disk
        // address has to be filled in separately.
        bp = getblk(pmp->pm_devvp, cntobn(pmp, cn++), int(pmp->pm_bpcluster), 0, 0, 0);
      } else {
        bp = getblk(DETOV(dep), frcn, int(pmp->pm_bpcluster), 0, 0, 0);
        int64_t blkno;
        if (pcbmap(dep, frcn, &blkno, nullptr, nullptr) != 0) panic("extendfile: pcbmap");
        bp->b_blkno = blkno;
        frcn++;
      }
      memset(bp->b_data, 0, size_t(bp->b_bcount));
      bp->b_resid = 0;
      // The first zeroed buffer goes to the caller, who then owns it and must release it; the
      // others are queued for writing.
      if (bpp != nullptr) {
        *bpp = bp;
        bpp = nullptr;
      } else {
        bdwrite(bp);
      }
    }
  }
  return 0;
}

// ---- writing the FAT -------------------------------------------------------------

void updatefats(msdosfs_volume *pmp, struct buf *bp, int64_t fatbn) {
  // Writes a changed FAT buffer, with FSInfo and the mirrors. It takes over bp, which the caller
  // must not touch afterwards.
  if (pmp->pm_fsinfo != 0) {
    // The next-free hint is moved only once its cluster has been taken, and a full volume is left
    // out because first_free needs a clear bit.
    if (pmp->pm_freeclustercount != 0 && in_use(pmp, pmp->pm_nxtfree)) pmp->pm_nxtfree = first_free(pmp);
    struct buf *bpn;
    int size = 1024 << (pmp->pm_BlkPerSec >> 2);
    if (read_block(pmp, pmp->pm_fsinfo, size, &bpn) != 0) {
      // Clearing pm_fsinfo stops further attempts. FSInfo holds only hints, so the table update
      // itself goes on.
      pmp->pm_fsinfo = 0;
    } else {
      putulong(bdata(bpn) + kFsinfoFree, pmp->pm_freeclustercount);
      putulong(bdata(bpn) + kFsinfoNextFree, pmp->pm_nxtfree);
      write_fat_block(pmp, bpn);
    }
  }
  if (pmp->pm_flags & MSDOSFS_ALLFATS) {
    for (u_int i = 1; i < pmp->pm_FATs; i++) {
      // The mirrors are counted from fatbn, which must therefore lie in the first copy. Their old
      // content is fully overwritten, so getblk without a read is enough.
      int64_t bn = fatbn + int64_t(i) * pmp->pm_FATsecs;
      struct buf *bpn = getblk(pmp->pm_devvp, bn, bp->b_bcount, 0, 0, 0);
      memcpy(bpn->b_data, bp->b_data, size_t(bp->b_bcount));
      write_fat_block(pmp, bpn);
    }
  }
  // Comes last because writing gives up the buffer, and the mirrors above were copied from it.
  write_fat_block(pmp, bp);
}

// Sets or clears the clean bit on disk. FAT12 entries have no room for one, so there the call
// succeeds without doing anything.
int markvoldirty(msdosfs_volume *pmp, int dirty) {
  if (FAT12(pmp)) return 0;
  if (pmp->pm_flags & MSDOSFS_RONLY) return EROFS;
  int64_t bn;
  int bsize;
  uint32_t bo;
  fatblock(pmp, fatofs(pmp, 1), &bn, &bsize, &bo);
  // Mirrored copies get the bit too: every later copy of this block to the
  // mirrors carries it, so they would differ after the clean unmount.
  u_int copies = (pmp->pm_flags & MSDOSFS_ALLFATS) ? pmp->pm_FATs : 1;
  int error = 0;
  for (u_int i = 0; i < copies && error == 0; i++) {
    struct buf *bp;
    if ((error = read_block(pmp, bn + int64_t(i) * pmp->pm_FATsecs, bsize, &bp)) != 0) break;
    uint8_t *p = bdata(bp) + bo;
    if (FAT32(pmp)) {
      uint32_t v = getulong(p);
      // Only the one bit changes: for a dirty volume 0x0fffffff becomes 0x07ffffff, and marking it
      // clean restores it.
      putulong(p, dirty ? v & ~kFat32CleanBit : v | kFat32CleanBit);
    } else {
      uint32_t v = getushort(p);
      putushort(p, dirty ? v & ~kFat16CleanBit : v | kFat16CleanBit);
    }
    // Written synchronously, whatever the mount flags say, so the mark is on disk before the
    // caller goes on.
    error = bwrite(bp);
  }
  return error;
}
