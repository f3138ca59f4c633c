// The device side of a mounted volume: the buffer operations its device
// vnode gets at mount, with the per-file disk statistics and the check that
// no unmarked write reaches a suspended volume.

#include "geom/geom_vfs.h"
#include "platform/qrv_hddstat.h"
#include "sys/bio.h"
#include "sys/buf.h"
#include "sys/bufobj.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "ufs/ufs/inode.h"

void ffs_geom_strategy(struct bufobj *bo, struct buf *bp) {
  struct vnode *vp = bp->b_vp;
  // File data only: the indirect blocks a file's vnode also caches (negative
  // logical numbers) are metadata.
  if (qrv_sctl_hddstat != 0 && vp != nullptr && vp->v_type == VREG && bp->b_lblkno >= 0) {
    uint32_t bytes = uint32_t(bp->b_bcount);
    if (bp->b_iocmd == BIO_READ) {
      vp->v_hdd_rreq++;
      vp->v_hdd_rbytes += bytes;
    } else if (bp->b_iocmd == BIO_WRITE) {
      vp->v_hdd_wreq++;
      vp->v_hdd_wbytes += bytes;
    }
  }
  if (bp->b_iocmd == BIO_WRITE) {
    if ((bp->b_flags & B_VALIDSUSPWRT) == 0 && vp != nullptr && vp->v_mount != nullptr &&
        (vp->v_mount->mnt_kern_flag & MK_SUSPENDED) != 0)
      panic("ffs_geom_strategy: bad I/O");
    bp->b_flags &= ~B_VALIDSUSPWRT;
    // interim: snapshots (copy-on-write) and soft updates (the I/O-start
    // hook) are not built; writes go to the device as they are.
  }
  g_vfs_strategy(bo, bp);
}

namespace {

// The buffer cache's own sync: the vnode's fsync.
int ffs_bufsync(struct bufobj *bo, int waitfor, struct thread *td) { return buf_ops_bio.bop_sync(bo, waitfor, td); }

}  // namespace

// interim: the background writes of ffs_bufwrite are not built; writes use
// the buffer cache's own write.
struct buf_ops ffs_ops = {
    .bop_name = "FFS",
    .bop_write = bufwrite,
    .bop_strategy = ffs_geom_strategy,
    .bop_sync = ffs_bufsync,
};
