// The clean and dirty lists of a buffer object. Each is at once a list in
// ascending block order, a splay tree for lookup by block and a count; a
// buffer and the marker of its background write share a block number, the
// marker sorting after it.

#include "sys/buf.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

int reassignbufcalls;
SYSCTL_INT(_vfs, OID_AUTO, reassignbufcalls, CTLFLAG_RW, &reassignbufcalls, 0, "");

extern int filedelay;

namespace {

struct bufkey {
  int64_t lblkno;
  bool marker;
};

bufkey key_of(const struct buf *bp) { return {bp->b_lblkno, (bp->b_xflags & BX_BKGRDMARKER) != 0}; }

// -1, 0 or 1 as a is below, equal to or above b.
int compare(bufkey a, bufkey b) {
  if (a.lblkno != b.lblkno) return a.lblkno < b.lblkno ? -1 : 1;
  if (a.marker != b.marker) return a.marker ? 1 : -1;
  return 0;
}

// Top-down splay on the key; the rotations compare block numbers only.
struct buf *buf_splay(bufkey key, struct buf *root) {
  if (root == nullptr) return nullptr;
  struct buf dummy;
  dummy.b_left = dummy.b_right = nullptr;
  struct buf *lefttreemax = &dummy, *righttreemin = &dummy;
  for (;;) {
    int c = compare(key, key_of(root));
    if (c < 0) {
      struct buf *y = root->b_left;
      if (y == nullptr) break;
      if (key.lblkno < y->b_lblkno) {
        root->b_left = y->b_right;
        y->b_right = root;
        root = y;
        if ((y = root->b_left) == nullptr) break;
      }
      righttreemin->b_left = root;  // root becomes the smallest of the right part
      righttreemin = root;
      root = y;
    } else if (c > 0) {
      struct buf *y = root->b_right;
      if (y == nullptr) break;
      if (key.lblkno > y->b_lblkno) {
        root->b_right = y->b_left;
        y->b_left = root;
        root = y;
        if ((y = root->b_right) == nullptr) break;
      }
      lefttreemax->b_right = root;
      lefttreemax = root;
      root = y;
    } else {
      break;
    }
  }
  lefttreemax->b_right = root->b_left;
  righttreemin->b_left = root->b_right;
  root->b_left = dummy.b_right;
  root->b_right = dummy.b_left;
  return root;
}

struct bufv *list_of(struct bufobj *bo, const struct buf *bp) {
  return (bp->b_xflags & BX_VNDIRTY) ? &bo->bo_dirty : &bo->bo_clean;
}

// The object leaves the wheel once its dirty list is empty.
void unqueue_if_clean(struct bufobj *bo) {
  if ((bo->bo_flag & BO_SYNCQUEUED) && bo->bo_dirty.bv_cnt == 0) {
    bo->bo_flag &= ~BO_SYNCQUEUED;
    syncer_worklist_remove(bo);
  }
}

}  // namespace

extern "C" void buf_vlist_add(struct buf *bp, struct bufobj *bo, uint8_t xflags) {
  KASSERT((bp->b_xflags & (BX_VNDIRTY | BX_VNCLEAN)) == 0, ("buf_vlist_add: buf %p already on a list", bp));
  bp->b_xflags |= xflags;
  struct bufv *bv = list_of(bo, bp);
  auto &hd = bufvlist::of(bv->bv_hd);
  bufkey key = key_of(bp);
  struct buf *root = buf_splay(key, bv->bv_root);
  if (root == nullptr) {
    bp->b_left = bp->b_right = nullptr;
    hd.insert_tail(bp);
  } else if (compare(key, key_of(root)) < 0) {
    bp->b_left = root->b_left;
    bp->b_right = root;
    root->b_left = nullptr;
    bufvlist::insert_before(root, bp);
  } else {
    bp->b_right = root->b_right;
    bp->b_left = root;
    root->b_right = nullptr;
    hd.insert_after(root, bp);
  }
  bv->bv_cnt++;
  bv->bv_root = bp;
}

extern "C" void buf_vlist_remove(struct buf *bp) {
  struct bufobj *bo = bp->b_bufobj;
  KASSERT(bo != nullptr, ("buf_vlist_remove: buf %p has no object", bp));
  KASSERT((bp->b_xflags & (BX_VNDIRTY | BX_VNCLEAN)) != 0, ("buf_vlist_remove: buf %p on no list", bp));
  struct bufv *bv = list_of(bo, bp);
  bufkey key = key_of(bp);
  if (bp != bv->bv_root) {
    struct buf *root = buf_splay(key, bv->bv_root);
    KASSERT(root == bp, ("buf_vlist_remove: buf %p not in its tree", bp));
  }
  struct buf *root;
  if (bp->b_left == nullptr) {
    root = bp->b_right;
  } else {
    root = buf_splay(key, bp->b_left);
    root->b_right = bp->b_right;
  }
  bv->bv_root = root;
  bufvlist::of(bv->bv_hd).remove(bp);
  bv->bv_cnt--;
  bp->b_xflags &= ~(BX_VNDIRTY | BX_VNCLEAN);
}

extern "C" struct buf *gbincore(struct bufobj *bo, int64_t lblkno) {
  auto match = [lblkno](struct buf *bp) {
    return bp != nullptr && bp->b_lblkno == lblkno && (bp->b_xflags & BX_BKGRDMARKER) == 0;
  };
  if (match(bo->bo_clean.bv_root)) return bo->bo_clean.bv_root;
  if (match(bo->bo_dirty.bv_root)) return bo->bo_dirty.bv_root;
  bufkey key = {lblkno, false};
  bo->bo_clean.bv_root = buf_splay(key, bo->bo_clean.bv_root);
  if (match(bo->bo_clean.bv_root)) return bo->bo_clean.bv_root;
  bo->bo_dirty.bv_root = buf_splay(key, bo->bo_dirty.bv_root);
  if (match(bo->bo_dirty.bv_root)) return bo->bo_dirty.bv_root;
  return nullptr;
}

extern "C" void reassignbuf(struct buf *bp) {
  reassignbufcalls++;
  if (bp->b_flags & B_PAGING) panic("cannot reassign paging buffer");
  struct bufobj *bo = bp->b_bufobj;
  mtx_lock(bo->bo_mtx);
  if ((bp->b_xflags & (BX_VNDIRTY | BX_VNCLEAN)) == 0) panic("reassignbuf: Buffer %p not on queue.", bp);
  buf_vlist_remove(bp);
  if (bp->b_flags & B_DELWRI) {
    // interim: the vnode type chooses dirdelay for a directory and metadelay
    // for a device once the vnode records land; until then a regular file's.
    if ((bo->bo_flag & BO_SYNCQUEUED) == 0) vn_syncer_add_to_worklist(bo, filedelay);
    buf_vlist_add(bp, bo, BX_VNDIRTY);
  } else {
    buf_vlist_add(bp, bo, BX_VNCLEAN);
    unqueue_if_clean(bo);
  }
  mtx_unlock(bo->bo_mtx);
}

// interim: bgetvp (with the vnode's holder, vholdl) comes with the vnode
// records; until then a buffer is attached to a bare buffer object.
extern "C" void bgetbo(struct bufobj *bo, struct buf *bp) {
  KASSERT(bp->b_bufobj == nullptr, ("bgetbo: buf %p already attached", bp));
  bp->b_vp = bo->bo_vnode;
  bp->b_bufobj = bo;
  buf_vlist_add(bp, bo, BX_VNCLEAN);
}

extern "C" void brelvp(struct buf *bp) {
  struct bufobj *bo = bp->b_bufobj;
  mtx_lock(bo->bo_mtx);
  if ((bp->b_xflags & (BX_VNDIRTY | BX_VNCLEAN)) == 0) panic("brelvp: Buffer %p not on queue.", bp);
  buf_vlist_remove(bp);
  unqueue_if_clean(bo);
  bp->b_vp = nullptr;
  bp->b_bufobj = nullptr;
  // interim: the vnode's holder is dropped (vdropl) once the vnode records land.
  mtx_unlock(bo->bo_mtx);
}
