// interim: what the vnode layer needs of the buffer cache before it exists.
// Invalidation only checks that the vnode's lists are empty; the buffer
// cache's invalidation replaces it.

#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/vnode.h"

__weak int vinvalbuf(struct vnode *vp, int flags, struct thread *td, int slpflag, int slptimeo) {
  VI_LOCK(vp);
  bool empty = vp->v_bufobj.bo_dirty.bv_cnt == 0 && vp->v_bufobj.bo_clean.bv_cnt == 0;
  VI_UNLOCK(vp);
  return empty ? 0 : EBUSY;
}
