// The "VFS" class: one geom per mounted file system on a provider. Its only
// consumer carries the buffer cache's reads and writes of the device vnode,
// so a file system reads its metadata with bread on that vnode and the
// requests reach the disk without passing through the device node.

#include "geom/geom_vfs.h"

#include "geom/geom.h"
#include "geom/geom_dev.h"
#include "sys/bio.h"
#include "sys/buf.h"
#include "sys/bufobj.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "vm/vm_extern.h"

namespace {

// The buffer cache's own sync: the vnode's fsync.
int g_vfs_sync(struct bufobj *bo, int waitfor, struct thread *td) {
  return buf_ops_bio.bop_sync(bo, waitfor, td);
}

void g_vfs_done(struct bio *bip) {
  auto *bp = static_cast<struct buf *>(bip->bio_caller2);
  if (bip->bio_error != 0) {
    printf("g_vfs_done():");
    g_print_bio(bip);
    printf("error = %d\n", bip->bio_error);
  }
  bp->b_error = bip->bio_error;
  bp->b_ioflags = bip->bio_flags;
  if (bip->bio_error != 0) bp->b_ioflags |= BIO_ERROR;
  bp->b_resid = bp->b_bcount - static_cast<int32_t>(bip->bio_completed);
  g_destroy_bio(bip);
  struct vnode *vp = bp->b_bufobj != nullptr ? bp->b_bufobj->bo_vnode : nullptr;
  bool giant = VFS_NEEDSGIANT(vp != nullptr ? vp->v_mount : nullptr);
  if (giant) mtx_lock(&Giant);
  bufdone(bp);
  if (giant) mtx_unlock(&Giant);
}

// A file system keeps its consumer when the provider goes away; its
// requests fail with the provider's error until it is unmounted.
void g_vfs_orphan(struct g_consumer *) {}

}  // namespace

struct g_class g_vfs_class = {
    .name = "VFS",
    .version = G_VERSION,
    .orphan = g_vfs_orphan,
};
DECLARE_GEOM_CLASS(g_vfs_class, g_vfs);

struct buf_ops g_vfs_bufops = {
    .bop_name = "GEOM_VFS",
    .bop_write = bufwrite,
    .bop_strategy = g_vfs_strategy,
    .bop_sync = g_vfs_sync,
};

extern "C" void g_vfs_strategy(struct bufobj *bo, struct buf *bp) {
  auto *cp = static_cast<struct g_consumer *>(bo->bo_private);
  struct bio *bip = g_alloc_bio();
  bip->bio_cmd = bp->b_iocmd;
  bip->bio_offset = bp->b_iooffset;
  bip->bio_data = bp->b_data;
  bip->bio_length = bp->b_bcount;
  bip->bio_done = g_vfs_done;
  bip->bio_caller2 = bp;
  g_io_request(bip, cp);
}

extern "C" int g_vfs_open(struct vnode *vp, struct g_consumer **cpp, const char *fsname, int wr) {
  g_topology_assert();
  *cpp = nullptr;
  struct g_provider *pp = g_dev_getprovider(vp->v_rdev);
  if (pp == nullptr) return ENOENT;
  struct g_geom *gp = g_new_geomf(&g_vfs_class, "%s.%s", fsname, pp->name);
  struct g_consumer *cp = g_new_consumer(gp);
  int error = g_attach(cp, pp);
  if (error == 0) error = g_access(cp, 1, wr, 1);
  if (error != 0) {
    g_wither_geom(gp, ENXIO);
    return error;
  }
  bool giant = VFS_NEEDSGIANT(vp->v_mount);
  if (giant) mtx_lock(&Giant);
  (void)vnode_create_vobject_off(vp, pp->mediasize, curthread);
  if (giant) mtx_unlock(&Giant);
  *cpp = cp;
  struct bufobj *bo = &vp->v_bufobj;
  bo->bo_ops = &g_vfs_bufops;
  bo->bo_private = cp;
  bo->bo_bsize = static_cast<int32_t>(pp->sectorsize);
  gp->softc = bo;
  return 0;
}

extern "C" void g_vfs_close(struct g_consumer *cp, struct thread *td) {
  g_topology_assert();
  struct g_geom *gp = cp->geom;
  auto *bo = static_cast<struct bufobj *>(gp->softc);
  // Buffers whose writes the device refused cannot be written once the
  // consumer is gone: they are discarded, not left on the device vnode for
  // a later mount's syncs to retry or for the syncer to start on a
  // consumer that no longer exists.
  if (bufobj_invalbuf(bo, V_SAVE, td, 0, 0) != 0) (void)bufobj_invalbuf(bo, 0, td, 0, 0);
  g_wither_geom_close(gp, ENXIO);
}
