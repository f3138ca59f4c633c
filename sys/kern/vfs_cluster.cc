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
