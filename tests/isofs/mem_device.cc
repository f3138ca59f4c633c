/*
 * Serves the buffer cache's reads of a single character-device vnode from a caller's function, on
 * the calling thread. A buffer read goes through the vnode's bo_ops to mem_strategy, which fills
 * it from the current reader and completes it before returning. mem_device builds the vnode once
 * and replaces the reader on every call, while buffers already cached stay valid, so
 * mem_device_flush belongs between two sources of data.
 */
#include "mem_device.h"

#include <vector>

#include "buffer_map_stub.h"
#include "sys/bio.h"
#include "sys/buf.h"
#include "sys/lockmgr.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/vnode.h"

namespace {

struct mem_vnode {
  struct vnode vn = {};
  mem_device_reader reader;
};
mem_vnode *the_device;
// Never destroyed: cached buffers stay reachable through it until the end.
std::vector<char> *buffer_arrays = new std::vector<char>;

void mem_strategy(struct bufobj *, struct buf *bp) {
  // Other commands move no data and still complete as a full transfer.
  if (bp->b_iocmd == BIO_READ)
    the_device->reader(bp->b_iooffset, reinterpret_cast<uint8_t *>(bp->b_data), size_t(bp->b_bcount));
  bp->b_resid = 0;
  bufdone(bp);
}

struct buf_ops mem_ops = {"mem_device", bufwrite, mem_strategy, nullptr};

// The identity mapping: with bo_bsize equal to DEV_BSIZE, logical block 64 is device block 64,
// byte 32768.
int mem_bmap(struct vop_bmap_args *ap) {
  if (ap->a_bnp != nullptr) *ap->a_bnp = ap->a_bn;
  return 0;
}
struct vop_vector mem_vops = [] {
  struct vop_vector v = {};
  v.vop_default = &default_vnodeops;
  v.vop_bmap = mem_bmap;
  return v;
}();

}  // namespace

struct vnode *mem_device(mem_device_reader reader) {
  if (the_device == nullptr) {
    if (mtxpool_lockbuilder == nullptr)
      mtxpool_lockbuilder = mtx_pool_create("lockbuilder mtxpool", 128, MTX_NOWITNESS | MTX_QUIET);
    buffer_map_stub_init(*buffer_arrays, 1024, 65536);
    the_device = new mem_vnode;
    struct vnode *vp = &the_device->vn;
    mtx_init(&vp->v_interlock, "mem device", nullptr, MTX_DEF);
    lockinit(&vp->v_lock, 80, "memdev", 0, LK_NOSHARE);
    vp->v_vnlock = &vp->v_lock;
    vp->v_holdcnt = 1;  // never freed
    vp->v_usecount = 1;
    vp->v_type = VCHR;
    vp->v_op = &mem_vops;
    struct bufobj *bo = &vp->v_bufobj;
    bo->bo_mtx = &vp->v_interlock;
    bufvlist::of(bo->bo_clean.bv_hd).init();
    bufvlist::of(bo->bo_dirty.bv_hd).init();
    bo->bo_ops = &mem_ops;
    bo->bo_bsize = DEV_BSIZE;
    bo->bo_vnode = vp;
    bo->bo_private = vp;
  }
  the_device->reader = std::move(reader);
  return &the_device->vn;
}

void mem_device_flush(struct vnode *vp) { (void)vinvalbuf(vp, 0, curthread, 0, 0); }
