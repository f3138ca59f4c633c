#pragma once
// Block-bitmap allocator: a radix tree of bitmaps over a range of blocks,
// allocating and freeing contiguous runs with hints that skip full subtrees.

#include "sys/cdefs.h"
#include "sys/malloc.h"
#include "sys/types.h"

typedef int64_t blist_blk_t;

#define SWAPBLK_NONE ((blist_blk_t)0x80000000)  // no block
#define BLIST_BMAP_RADIX 32                     // blocks per leaf
#define BLIST_META_RADIX 16                     // children per meta node

struct blmeta {
  union {
    int64_t bmu_avail;    // meta node: free blocks below
    uint32_t bmu_bitmap;  // leaf: bit n set = block n free
  } u;
  int64_t bm_bighint;     // bound of the largest free run; -1 terminator
};
static_assert(sizeof(struct blmeta) == 16);

struct blist {
  int64_t bl_blocks;    // blocks managed
  int64_t bl_radix;     // blocks the tree could hold
  int64_t bl_skip;      // nodes below the root
  int64_t bl_free;      // free blocks
  struct blmeta *bl_root;
  int64_t bl_rootblks;  // nodes in the array
};
typedef struct blist *blist_t;

MALLOC_DECLARE(M_SWAP);

__BEGIN_DECLS
blist_t blist_create(blist_blk_t blocks);
void blist_destroy(blist_t bl);
blist_blk_t blist_alloc(blist_t bl, blist_blk_t count);
void blist_free(blist_t bl, blist_blk_t blkno, blist_blk_t count);
int64_t blist_fill(blist_t bl, blist_blk_t blkno, blist_blk_t count);
void blist_resize(blist_t *pbl, blist_blk_t count, int freenew);
__END_DECLS
