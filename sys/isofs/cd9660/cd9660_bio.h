#pragma once
// How the ISO 9660 code reads its disk.
// interim: the buffer cache's bread of the device vnode is not in the tree
// yet; reads go to a disk source and come back in a buffer of their own.

#include "sys/cdefs.h"
#include "sys/types.h"

struct buf;
struct cd9660_volume;

// A disk as a byte-addressed reader: 0 or an errno.
struct cd9660_disk {
  int (*read)(void *arg, int64_t offset, void *dst, size_t len);
  void *arg;
};

__BEGIN_DECLS
// Reads size bytes at device block blkno (512-byte units). On an error the
// result is null and nothing is held.
[[nodiscard]] int cd9660_devread(const struct cd9660_disk *disk, int64_t blkno, int size,
                                 struct buf **bpp);
// Reads logical block lbn of the volume.
[[nodiscard]] int cd9660_lblkread(const struct cd9660_volume *imp, int64_t lbn, struct buf **bpp);
// Releases a buffer; aged buffers are the first to be reused.
void cd9660_brelse(struct buf *bp, bool aged);
__END_DECLS
