#pragma once
// How the ISO 9660 code reads its disk: through the buffer cache of the
// device vnode, whose buffer object sends the requests to the mount's GEOM
// consumer.

#include "sys/cdefs.h"
#include "sys/types.h"

struct buf;
struct cd9660_volume;
struct vnode;

__BEGIN_DECLS
// Reads size bytes at device block blkno (512-byte units) of devvp. On an
// error the result is null and nothing is held.
[[nodiscard]] int cd9660_devread(struct vnode *devvp, int64_t blkno, int size, struct buf **bpp);
// Reads logical block lbn of the volume.
[[nodiscard]] int cd9660_lblkread(const struct cd9660_volume *imp, int64_t lbn, struct buf **bpp);
// Releases a buffer (null is allowed); aged buffers are the first to be reused.
void cd9660_brelse(struct buf *bp, bool aged);
__END_DECLS
