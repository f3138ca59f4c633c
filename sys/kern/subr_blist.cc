// Block-bitmap allocator. Leaves are 32-bit bitmaps; each meta node counts
// the free blocks below it and has 16 children stored right after it. A
// node's bighint bounds the largest free run below it, so searches skip
// subtrees that cannot hold the request; wholly free or full subtrees are
// kept in their meta node alone and their children set up on first use.

#include "sys/blist.h"
#include "sys/malloc.h"
#include "sys/systm.h"

// Hands out, takes back and marks runs of block numbers, using a radix tree stored depth first in
// one array. The public calls start at bl_root and recurse with a radix, the blocks a node covers,
// and a skip, the array slots set aside below it. A new list has every block allocated, so blocks
// become available only through blist_free. Resizing builds a second tree and frees into it
// whatever was free in the old one. Only the public calls maintain bl_free, which is why the fill
// helpers return how many blocks they took.
MALLOC_DEFINE(M_SWAP, "SWAP", "Swap space");

namespace {
constexpr uint32_t kAllFree = 0xffffffffu;

// Bits [n, n + count) of a leaf.
uint32_t leaf_mask(int n, blist_blk_t count) {
  // Needs count of at least 1 and n + count of at most 32. For n = 4 and count = 8 it is
  // 0xfffffff0 & 0xfff = 0xff0.
  return (kAllFree << n) & (kAllFree >> (BLIST_BMAP_RADIX - count - n));
}

// Sets up a node (or, with no node, only counts the nodes it would use).
blist_blk_t blst_radix_init(struct blmeta *scan, blist_blk_t radix, blist_blk_t skip, blist_blk_t count) {
  // A leaf uses no slots beyond its own, which the caller has already counted, hence 0.
  if (radix == BLIST_BMAP_RADIX) {
    if (scan != nullptr) {
      scan->u.bmu_bitmap = 0;
      scan->bm_bighint = 0;
    }
    return 0;
  }
  if (scan != nullptr) {
    scan->u.bmu_avail = 0;
    scan->bm_bighint = 0;
  }
  radix /= BLIST_META_RADIX;
  blist_blk_t next_skip = skip / BLIST_META_RADIX;
  blist_blk_t memindex = 0, i;
  for (i = 1; i <= skip; i += next_skip) {
    if (count >= radix) {
      memindex = i + blst_radix_init(scan ? &scan[i] : nullptr, radix, next_skip - 1, radix);
      count -= radix;
    } else if (count > 0) {
      memindex = i + blst_radix_init(scan ? &scan[i] : nullptr, radix, next_skip - 1, count);
      count = 0;
    } else {
      // The first child past the managed blocks gets a hint of -1. Loops over children stop at it,
      // and later siblings have no storage.
      if (scan != nullptr) scan[i].bm_bighint = -1;
      break;
    }
  }
  // When no terminator was written, i is already one past the last child, and that larger figure
  // is the one returned.
  if (memindex < i) memindex = i;
  return memindex;
}

blist_blk_t blst_leaf_alloc(struct blmeta *scan, blist_blk_t blk, blist_blk_t count) {
  uint32_t orig = scan->u.bmu_bitmap;
  if (orig == 0) {
    scan->bm_bighint = 0;
    return SWAPBLK_NONE;
  }
  if (count == 1) {
    int r = 0;
    // Binary search for the lowest set bit: if the low half of what remains is empty, step over
    // it. For 0x100 the widths 16, 8, 4, 2 and 1 leave r = 8.
    for (int width = BLIST_BMAP_RADIX / 2; width > 0; width /= 2) {
      uint32_t low = kAllFree >> (BLIST_BMAP_RADIX - width);
      if (((orig >> r) & low) == 0) r += width;
    }
    scan->u.bmu_bitmap &= ~(1u << r);
    return blk + r;
  }
  if (count <= BLIST_BMAP_RADIX) {
    int n = static_cast<int>(BLIST_BMAP_RADIX - count);
    uint32_t mask = kAllFree >> n;
    // Slides the mask up one bit at a time, so the lowest run that fits is taken. Runs never cross
    // into the next leaf.
    for (int j = 0; j <= n; j++, mask <<= 1)
      if ((orig & mask) == mask) {
        scan->u.bmu_bitmap &= ~mask;
        return blk + j;
      }
  }
  // No run of count exists here, so later searches for that size or more can pass this leaf by.
  scan->bm_bighint = count - 1;
  return SWAPBLK_NONE;
}

// Children of a wholly free node, set up on their first partial use.
void init_free_children(struct blmeta *scan, blist_blk_t child_radix, blist_blk_t skip, blist_blk_t next_skip) {
  for (blist_blk_t i = 1; i <= skip; i += next_skip) {
    if (scan[i].bm_bighint == -1) break;
    // A next_skip of 1 means the children are leaves, which hold a bitmap rather than a count of
    // free blocks.
    if (next_skip == 1) {
      scan[i].u.bmu_bitmap = kAllFree;
      scan[i].bm_bighint = BLIST_BMAP_RADIX;
    } else {
      scan[i].bm_bighint = child_radix;
      scan[i].u.bmu_avail = child_radix;
    }
  }
}

blist_blk_t blst_meta_alloc(struct blmeta *scan, blist_blk_t blk, blist_blk_t count, blist_blk_t radix,
                            blist_blk_t skip) {
  blist_blk_t next_skip = skip / BLIST_META_RADIX;
  if (scan->u.bmu_avail == 0) {
    scan->bm_bighint = count;
    return SWAPBLK_NONE;
  }
  // Must be read before radix is divided down to the size of one child.
  bool all_free = scan->u.bmu_avail == radix;
  radix /= BLIST_META_RADIX;
  // While a node is wholly free its children may hold old contents, so they are rebuilt before the
  // search descends.
  if (all_free) init_free_children(scan, radix, skip, next_skip);
  for (blist_blk_t i = 1; i <= skip; i += next_skip) {
    if (count <= scan[i].bm_bighint) {
      blist_blk_t r = next_skip == 1 ? blst_leaf_alloc(&scan[i], blk, count)
                                     : blst_meta_alloc(&scan[i], blk, count, radix, next_skip - 1);
      if (r != SWAPBLK_NONE) {
        scan->u.bmu_avail -= count;
        if (scan->bm_bighint > scan->u.bmu_avail) scan->bm_bighint = scan->u.bmu_avail;
        return r;
      }
    } else if (scan[i].bm_bighint == -1) {
      // A child too small for the request is skipped, but a request larger than any child can hold
      // panics. Over leaves of 32 blocks, asking for 33 ends here.
      break;
    } else if (count > radix) {
      panic("blist_meta_alloc: allocation too large");
    }
    blk += radix;
  }
  // Every child was tried without success, so the largest run must be shorter than count.
  if (scan->bm_bighint >= count) scan->bm_bighint = count - 1;
  return SWAPBLK_NONE;
}

void blst_leaf_free(struct blmeta *scan, blist_blk_t blk, blist_blk_t count) {
  uint32_t mask = leaf_mask(static_cast<int>(blk & (BLIST_BMAP_RADIX - 1)), count);
  // An overlap means that some of these blocks are already free.
  if (scan->u.bmu_bitmap & mask) panic("blst_radix_free: freeing free block");
  scan->u.bmu_bitmap |= mask;
  scan->bm_bighint = BLIST_BMAP_RADIX;
}

void blst_meta_free(struct blmeta *scan, blist_blk_t free_blk, blist_blk_t count, blist_blk_t radix,
                    blist_blk_t skip, blist_blk_t blk) {
  blist_blk_t next_skip = skip / BLIST_META_RADIX;
  if (scan->u.bmu_avail == 0) {
    scan->u.bmu_avail = count;
    scan->bm_bighint = count;
    // A full node's children may be out of date, because filling a whole node changes only the
    // node itself. They are emptied before part of the range is freed into them; freeing the whole
    // node needs no children.
    if (count != radix)
      for (blist_blk_t i = 1; i <= skip; i += next_skip) {
        if (scan[i].bm_bighint == -1) break;
        scan[i].bm_bighint = 0;
        if (next_skip == 1)
          scan[i].u.bmu_bitmap = 0;
        else
          scan[i].u.bmu_avail = 0;
      }
  } else {
    scan->u.bmu_avail += count;
  }
  // A wholly free node is described by its count alone, so the children are left as they are.
  if (scan->u.bmu_avail == radix) return;
  if (scan->u.bmu_avail > radix)
    panic("blst_meta_free: freeing already free blocks (%lld) %lld/%lld", (long long)count,
          (long long)scan->u.bmu_avail, (long long)radix);

  radix /= BLIST_META_RADIX;
  // Turns the block number into a child number and then an array index. Under a root of radix 8192
  // with children of 512, block 600 is in child 1, which starts at block 512 and sits at index 1 *
  // 17 + 1 = 18.
  blist_blk_t i = (free_blk - blk) / radix;
  blk += i * radix;
  i = i * next_skip + 1;
  while (i <= skip && blk < free_blk + count) {
    // The part of the range inside this child. Freeing 600 blocks from 600 puts 424 in the child
    // ending at 1024 and the remaining 176 in the next.
    blist_blk_t v = blk + radix - free_blk;
    if (v > count) v = count;
    if (scan[i].bm_bighint == -1) panic("blst_meta_free: freeing unexpected range");
    if (next_skip == 1)
      blst_leaf_free(&scan[i], free_blk, v);
    else
      blst_meta_free(&scan[i], free_blk, v, radix, next_skip - 1, blk);
    if (scan->bm_bighint < scan[i].bm_bighint) scan->bm_bighint = scan[i].bm_bighint;
    count -= v;
    free_blk += v;
    blk += radix;
    i += next_skip;
  }
}

// Counts only bits that were still set, so blocks already allocated are accepted and not counted
// twice.
int64_t blst_leaf_fill(struct blmeta *scan, blist_blk_t blk, blist_blk_t count) {
  uint32_t mask = leaf_mask(static_cast<int>(blk & (BLIST_BMAP_RADIX - 1)), count);
  int64_t nblks = __builtin_popcount(scan->u.bmu_bitmap & mask);
  scan->u.bmu_bitmap &= ~mask;
  return nblks;
}

int64_t blst_meta_fill(struct blmeta *scan, blist_blk_t alloc_blk, blist_blk_t count, blist_blk_t radix,
                       blist_blk_t skip, blist_blk_t blk) {
  // Taking the whole node, or one with nothing free, needs no descent: the free count is the
  // answer.
  if (count == radix || scan->u.bmu_avail == 0) {
    int64_t nblks = scan->u.bmu_avail;
    scan->u.bmu_avail = 0;
    scan->bm_bighint = count;
    return nblks;
  }
  blist_blk_t next_skip = skip / BLIST_META_RADIX;
  bool all_free = scan->u.bmu_avail == radix;
  radix /= BLIST_META_RADIX;
  if (all_free) init_free_children(scan, radix, skip, next_skip);
  // A partial fill may straddle two children but may not be larger than one.
  if (count > radix) panic("blist_meta_fill: allocation too large");
  int64_t nblks = 0;
  blist_blk_t i = (alloc_blk - blk) / radix;
  blk += i * radix;
  i = i * next_skip + 1;
  while (i <= skip && blk < alloc_blk + count) {
    blist_blk_t v = blk + radix - alloc_blk;
    if (v > count) v = count;
    if (scan[i].bm_bighint == -1) panic("blst_meta_fill: filling unexpected range");
    nblks += next_skip == 1 ? blst_leaf_fill(&scan[i], alloc_blk, v)
                            : blst_meta_fill(&scan[i], alloc_blk, v, radix, next_skip - 1, blk);
    count -= v;
    alloc_blk += v;
    blk += radix;
    i += next_skip;
  }
  scan->u.bmu_avail -= nblks;
  return nblks;
}

// Replays the free blocks of one subtree into dest through blist_free, which also keeps the free
// count of dest right. count limits the copy when the new list is smaller.
void blst_copy(struct blmeta *scan, blist_blk_t blk, blist_blk_t radix, blist_blk_t skip, blist_t dest,
               blist_blk_t count) {
  if (radix == BLIST_BMAP_RADIX) {
    uint32_t v = scan->u.bmu_bitmap;
    if (v == kAllFree) {
      blist_free(dest, blk, count);
    } else if (v != 0) {
      // A partly free leaf is copied bit by bit, stopping at count so that nothing past the end of
      // dest is freed.
      for (int i = 0; i < BLIST_BMAP_RADIX && i < count; i++)
        if (v & (1u << i)) blist_free(dest, blk + i, 1);
    }
    return;
  }
  if (scan->u.bmu_avail == 0) return;
  if (scan->u.bmu_avail == radix) {
    blist_free(dest, blk, count < radix ? count : radix);
    return;
  }
  radix /= BLIST_META_RADIX;
  blist_blk_t next_skip = skip / BLIST_META_RADIX;
  for (blist_blk_t i = 1; count && i <= skip; i += next_skip) {
    if (scan[i].bm_bighint == -1) break;
    if (count >= radix) {
      blst_copy(&scan[i], blk, radix, next_skip - 1, dest, radix);
      count -= radix;
    } else {
      blst_copy(&scan[i], blk, radix, next_skip - 1, dest, count);
      count = 0;
    }
    blk += radix;
  }
}
}  // namespace

// The tree deepens until it covers blocks. For 1000, radix goes 32, 512, 8192 and skip 0, 16, 272.
extern "C" blist_t blist_create(blist_blk_t blocks) {
  blist_blk_t radix = BLIST_BMAP_RADIX, skip = 0;
  while (radix < blocks) {
    radix *= BLIST_META_RADIX;
    skip = (skip + 1) * BLIST_META_RADIX;
  }
  auto bl = static_cast<blist_t>(malloc(sizeof(struct blist), M_SWAP, M_WAITOK | M_ZERO));
  bl->bl_blocks = blocks;
  bl->bl_radix = radix;
  bl->bl_skip = skip;
  // A dry run with no nodes gives the array size, and the second run fills it in. For 1000 blocks
  // that is the root, two meta nodes with 16 leaves each and a terminator: 36 nodes.
  bl->bl_rootblks = 1 + blst_radix_init(nullptr, radix, skip, blocks);
  bl->bl_root = static_cast<struct blmeta *>(
      malloc(sizeof(struct blmeta) * bl->bl_rootblks, M_SWAP, M_WAITOK | M_ZERO));
  blst_radix_init(bl->bl_root, radix, skip, blocks);
  return bl;
}

extern "C" void blist_destroy(blist_t bl) {
  free(bl->bl_root, M_SWAP);
  free(bl, M_SWAP);
}

// Returns the first block of the run, or SWAPBLK_NONE if none was found or the list is null.
extern "C" blist_blk_t blist_alloc(blist_t bl, blist_blk_t count) {
  if (bl == nullptr) return SWAPBLK_NONE;
  blist_blk_t blk = bl->bl_radix == BLIST_BMAP_RADIX
                        ? blst_leaf_alloc(bl->bl_root, 0, count)
                        : blst_meta_alloc(bl->bl_root, 0, count, bl->bl_radix, bl->bl_skip);
  if (blk != SWAPBLK_NONE) bl->bl_free -= count;
  return blk;
}

// A run outside the managed blocks would write past the node array.
extern "C" void blist_free(blist_t bl, blist_blk_t blkno, blist_blk_t count) {
  if (bl == nullptr) return;
  if (blkno < 0 || count < 0 || blkno + count > bl->bl_blocks) panic("blst_meta_free: freeing unexpected range");
  if (bl->bl_radix == BLIST_BMAP_RADIX)
    blst_leaf_free(bl->bl_root, blkno, count);
  else
    blst_meta_free(bl->bl_root, blkno, count, bl->bl_radix, bl->bl_skip, 0);
  bl->bl_free += count;
}

extern "C" int64_t blist_fill(blist_t bl, blist_blk_t blkno, blist_blk_t count) {
  if (bl == nullptr) return 0;
  if (blkno < 0 || count < 0 || blkno + count > bl->bl_blocks) panic("blst_meta_fill: filling unexpected range");
  int64_t filled = bl->bl_radix == BLIST_BMAP_RADIX
                       ? blst_leaf_fill(bl->bl_root, blkno, count)
                       : blst_meta_fill(bl->bl_root, blkno, count, bl->bl_radix, bl->bl_skip, 0);
  // Only blocks that were free before the call are subtracted.
  bl->bl_free -= filled;
  return filled;
}

// Replaces *pbl and destroys the old list, so other copies of the old pointer become invalid.
// Blocks past a smaller new size are dropped.
extern "C" void blist_resize(blist_t *pbl, blist_blk_t count, int freenew) {
  blist_t newbl = blist_create(count);
  blist_t save = *pbl;
  *pbl = newbl;
  if (count > save->bl_blocks) count = save->bl_blocks;
  blst_copy(save->bl_root, 0, save->bl_radix, save->bl_skip, newbl, count);
  // count is now the number of blocks both lists share. Growing from 1000 to 1500 frees the 500
  // from block 1000 on if freenew is set; otherwise they stay allocated.
  if (freenew && count < newbl->bl_blocks) blist_free(newbl, count, newbl->bl_blocks - count);
  blist_destroy(save);
}
