// Disk reads of the ISO 9660 file system: every descriptor, directory block
// and continuation area is a buffer of the device vnode.

#include "isofs/cd9660/cd9660_bio.h"

#include "isofs/cd9660/iso.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/ucred.h"

int cd9660_devread(struct vnode *devvp, int64_t blkno, int size, struct buf **bpp) {
  *bpp = nullptr;
  if (blkno < 0 || size <= 0) return EINVAL;
  struct buf *bp;
  int error = bread(devvp, blkno, size, nullptr, &bp);
  if (error != 0) {
    brelse(bp);
    return error;
  }
  *bpp = bp;
  return 0;
}

int cd9660_lblkread(const struct cd9660_volume *imp, int64_t lbn, struct buf **bpp) {
  return cd9660_devread(imp->im_devvp, lbn << (imp->im_bshift - DEV_BSHIFT),
                        imp->logical_block_size, bpp);
}

void cd9660_brelse(struct buf *bp, bool aged) {
  if (bp == nullptr) return;
  if (aged) bp->b_flags |= B_AGE;
  brelse(bp);
}
