// Disk reads of the ISO 9660 file system, in buffers.
// interim: without the buffer cache every read allocates its buffer and a
// release frees it; the age mark has nothing to act on.

#include "isofs/cd9660/cd9660_bio.h"

#include "isofs/cd9660/iso.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/malloc.h"

MALLOC_DEFINE(M_ISOFSBUF, "ISOFS buffer", "ISO 9660 disk buffer");

int cd9660_devread(const struct cd9660_disk *disk, int64_t blkno, int size, struct buf **bpp) {
  *bpp = nullptr;
  if (blkno < 0 || size <= 0) return EINVAL;
  auto *bp = static_cast<struct buf *>(
      malloc(sizeof(struct buf) + size, M_ISOFSBUF, M_WAITOK | M_ZERO));
  bp->b_data = reinterpret_cast<char *>(bp + 1);
  bp->b_bcount = bp->b_bufsize = size;
  bp->b_blkno = blkno;
  bp->b_offset = blkno << DEV_BSHIFT;
  int error = disk->read(disk->arg, bp->b_offset, bp->b_data, size);
  if (error != 0) {
    free(bp, M_ISOFSBUF);
    return error;
  }
  *bpp = bp;
  return 0;
}

int cd9660_lblkread(const struct cd9660_volume *imp, int64_t lbn, struct buf **bpp) {
  return cd9660_devread(imp->im_disk, lbn << (imp->im_bshift - DEV_BSHIFT),
                        imp->logical_block_size, bpp);
}

void cd9660_brelse(struct buf *bp, bool /*aged*/) {
  if (bp != nullptr) free(bp, M_ISOFSBUF);
}
