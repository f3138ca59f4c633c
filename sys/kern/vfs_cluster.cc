// Clustered writes.
// interim: cluster transfers need the pager's physical-I/O buffers over the
// buffers' pages; until they exist a run of dirty blocks is written one
// asynchronous write per block, as a cluster write does for a block it
// cannot join.

#include "sys/buf.h"
#include "sys/mutex.h"
#include "sys/vnode.h"

extern "C" int cluster_wbuild(struct vnode *vp, int size, int64_t start_lbn, int len) {
  int totalwritten = 0;
  for (; len > 0; start_lbn++, len--) {
    VI_LOCK(vp);
    struct buf *bp = gbincore(&vp->v_bufobj, start_lbn);
    if (bp == nullptr || (bp->b_vflags & BV_BKGRDINPROG)) {
      VI_UNLOCK(vp);
      continue;
    }
    if (buf_lock(bp, LK_EXCLUSIVE | LK_NOWAIT | LK_INTERLOCK, VI_MTX(vp)) != 0) continue;
    if ((bp->b_flags & (B_DELWRI | B_INVAL)) != B_DELWRI) {
      buf_unlock(bp);
      continue;
    }
    bremfree(bp);
    bp->b_flags &= ~B_DONE;
    totalwritten += bp->b_bufsize;
    bawrite(bp);
  }
  return totalwritten;
}

// interim: clustered reads need the same physical-I/O buffers; until they
// exist a clustered read is the block and, for a sequential reader, one
// block of read-ahead when the next block lies inside the file.
extern "C" int cluster_read(struct vnode *vp, uint64_t filesize, int64_t lblkno, long size,
                            struct ucred *cred, long totread, int seqcount, struct buf **bpp) {
  (void)totread;
  int64_t next = lblkno + 1;
  int rasize = static_cast<int>(size);
  bool ahead = seqcount > 0 && static_cast<uint64_t>(next * size) < filesize;
  return breadn(vp, lblkno, static_cast<int>(size), &next, &rasize, ahead ? 1 : 0, cred, bpp);
}
