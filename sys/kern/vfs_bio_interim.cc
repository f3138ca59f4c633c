// interim: what the vnode layer needs of the buffer cache before it exists.
// No buffer is ever put on a vnode's lists yet, so invalidation finds them
// empty; completion calls the buffer's own routine or marks it done; the
// buffer-object operations have no routines. The buffer cache replaces all
// three.

#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/vnode.h"

__weak struct buf_ops buf_ops_bio = {"buf_ops_bio", nullptr, nullptr, nullptr};

extern "C" __weak void bufdone(struct buf *bp) {
  if (bp->b_iodone != nullptr) {
    bp->b_iodone(bp);
    return;
  }
  bdone(bp);
}

__weak int vinvalbuf(struct vnode *vp, int flags, struct thread *td, int slpflag, int slptimeo) {
  VI_LOCK(vp);
  bool empty = vp->v_bufobj.bo_dirty.bv_cnt == 0 && vp->v_bufobj.bo_clean.bv_cnt == 0;
  VI_UNLOCK(vp);
  return empty ? 0 : EBUSY;
}
