#pragma once
// The sector table of malloc-backed memory disks: a radix tree of 1024-slot
// nodes over sector numbers whose leaf slots hold 0 (never written), a byte
// value 1-255 (every byte of the sector has it) or a sector buffer.

#include "sys/cdefs.h"
#include "sys/malloc.h"
#include "sys/types.h"
#include "vm/uma.h"

struct indir {
  uintptr_t *array;
  u_int total;  // always 1024
  u_int used;   // non-zero slots
  u_int shift;  // sector-number bits below this node; 0 at a leaf
};

// Slot values up to this one are uniform sectors, larger ones buffers.
#define MD_LAST_UNIFORM 255

MALLOC_DECLARE(M_MD);
MALLOC_DECLARE(M_MDSECT);

__BEGIN_DECLS
extern int md_debug;
// A table for `sectors` sectors (waits for memory).
struct indir *dimension(off_t sectors);
uintptr_t s_read(struct indir *ip, off_t offset);
// 0, or ENOSPC when a node cannot be had; prunes nodes that empty.
int s_write(struct indir *ip, off_t offset, uintptr_t ptr);
// Frees the table, every sector buffer in it going back to `zone`.
void destroy_indir(struct indir *ip, uma_zone_t zone);
__END_DECLS
