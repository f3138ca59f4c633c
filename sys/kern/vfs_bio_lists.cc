// The clean and dirty lists of a buffer object. Each is at once a list in
// ascending block order, a splay tree for lookup by block and a count; a
// buffer and the marker of its background write share a block number, the
// marker sorting after it.

#include "sys/buf.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/mount.h"
#include "sys/errno.h"
#include "vm/vm_extern.h"
#include "vm/vm_object.h"

int reassignbufcalls;
SYSCTL_INT(_vfs, OID_AUTO, reassignbufcalls, CTLFLAG_RW, &reassignbufcalls, 0, "");

extern int filedelay, dirdelay, metadelay;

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
// The parts smaller and larger than the key are built through the link
// each will be hung on next, with no node of their own to start from.
struct buf *buf_splay(bufkey key, struct buf *root) {
  if (root == nullptr) return nullptr;
  struct buf *left = nullptr, *right = nullptr;
  struct buf **lefttreemax = &left, **righttreemin = &right;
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
      *righttreemin = root;  // root becomes the smallest of the right part
      righttreemin = &root->b_left;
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
      *lefttreemax = root;
      lefttreemax = &root->b_right;
      root = y;
    } else {
      break;
    }
  }
  *lefttreemax = root->b_left;
  *righttreemin = root->b_right;
  root->b_left = left;
  root->b_right = right;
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

// The wheel delay of an object whose first buffer becomes dirty.
int dirty_delay(struct vnode *vp) {
  if (vp == nullptr) return filedelay;
  switch (vp->v_type) {
    case VDIR:
      return dirdelay;
    case VCHR:
      return metadelay;
    default:
      return filedelay;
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
    if ((bo->bo_flag & BO_SYNCQUEUED) == 0) vn_syncer_add_to_worklist(bo, dirty_delay(bo->bo_vnode));
    buf_vlist_add(bp, bo, BX_VNDIRTY);
  } else {
    buf_vlist_add(bp, bo, BX_VNCLEAN);
    unqueue_if_clean(bo);
  }
  mtx_unlock(bo->bo_mtx);
}

// Attaches a buffer to a buffer object; the object's lock is held. A
// vnode's object keeps its vnode held while it has buffers.
extern "C" void bgetbo(struct bufobj *bo, struct buf *bp) {
  KASSERT(bp->b_bufobj == nullptr, ("bgetbo: buf %p already attached", bp));
  if (bo->bo_vnode != nullptr) vholdl(bo->bo_vnode);
  bp->b_vp = bo->bo_vnode;
  bp->b_bufobj = bo;
  buf_vlist_add(bp, bo, BX_VNCLEAN);
}

extern "C" void bgetvp(struct vnode *vp, struct buf *bp) { bgetbo(&vp->v_bufobj, bp); }

extern "C" void brelvp(struct buf *bp) {
  struct bufobj *bo = bp->b_bufobj;
  mtx_lock(bo->bo_mtx);
  if ((bp->b_xflags & (BX_VNDIRTY | BX_VNCLEAN)) == 0) panic("brelvp: Buffer %p not on queue.", bp);
  buf_vlist_remove(bp);
  unqueue_if_clean(bo);
  struct vnode *vp = bp->b_vp;
  bp->b_vp = nullptr;
  bp->b_bufobj = nullptr;
  if (vp != nullptr)
    vdropl(vp);  // drops the interlock
  else
    mtx_unlock(bo->bo_mtx);
}

// Invalidation and truncation.

namespace {

constexpr uint8_t kListBits = BX_VNDIRTY | BX_VNCLEAN | BX_BKGRDMARKER;

// One pass over a list: 0 when nothing was to be done, EAGAIN after
// something changed (the caller passes again), else an error. The object's
// lock is held on entry and on return.
int flushbuflist(struct bufv *bufv, int flags, struct bufobj *bo, int slpflag, int slptimeo) {
  int retval = 0;
  struct buf *bp = bufvlist::of(bufv->bv_hd).first();
  while (bp != nullptr) {
    struct buf *nbp = bufvlist::next(bp);
    int64_t lblkno = nbp != nullptr ? nbp->b_lblkno : 0;
    uint8_t xflags = nbp != nullptr ? (nbp->b_xflags & kListBits) : 0;
    if (((flags & INVAL_NORMAL_ONLY) && (bp->b_xflags & BX_ALTDATA)) ||
        ((flags & INVAL_ALT_ONLY) && (bp->b_xflags & BX_ALTDATA) == 0)) {
      bp = nbp;
      continue;
    }
    retval = EAGAIN;
    int error = buf_timelock(bp, LK_EXCLUSIVE | LK_SLEEPFAIL | LK_INTERLOCK, bo->bo_mtx, "flushbuf", slpflag,
                             slptimeo);
    if (error != 0) {
      mtx_lock(bo->bo_mtx);
      return error != ENOLCK ? error : EAGAIN;
    }
    if (bp->b_bufobj != bo) {
      buf_unlock(bp);
      mtx_lock(bo->bo_mtx);
      return EAGAIN;
    }
    if ((bp->b_flags & (B_DELWRI | B_INVAL)) == B_DELWRI && (flags & INVAL_SAVE)) {
      bremfree(bp);
      bp->b_flags |= B_ASYNC;
      (void)bwrite(bp);
      mtx_lock(bo->bo_mtx);
      return EAGAIN;
    }
    bremfree(bp);
    bp->b_flags |= B_INVAL | B_NOCACHE | B_RELBUF;
    bp->b_flags &= ~B_ASYNC;
    brelse(bp);
    mtx_lock(bo->bo_mtx);
    if (nbp != nullptr &&
        (nbp->b_bufobj != bo || nbp->b_lblkno != lblkno || (nbp->b_xflags & kListBits) != xflags))
      break;  // the successor changed under us
    bp = nbp;
  }
  return retval;
}

}  // namespace

extern "C" int bufobj_invalbuf(struct bufobj *bo, int flags, struct thread *td, int slpflag, int slptimeo) {
  mtx_lock(bo->bo_mtx);
  if (flags & INVAL_SAVE) {
    int error = bufobj_wwait(bo, slpflag, slptimeo);
    if (error != 0) {
      mtx_unlock(bo->bo_mtx);
      return error;
    }
    if (bo->bo_dirty.bv_cnt > 0) {
      mtx_unlock(bo->bo_mtx);
      if ((error = bo->bo_ops->bop_sync(bo, MNT_WAIT, td)) != 0) return error;
      mtx_lock(bo->bo_mtx);
      if (bo->bo_numoutput > 0 || bo->bo_dirty.bv_cnt > 0) panic("vinvalbuf: dirty bufs");
    }
  }
  int error;
  do {
    error = flushbuflist(&bo->bo_clean, flags, bo, slpflag, slptimeo);
    if (error == 0) error = flushbuflist(&bo->bo_dirty, flags, bo, slpflag, slptimeo);
    if (error != 0 && error != EAGAIN) {
      mtx_unlock(bo->bo_mtx);
      return error;
    }
  } while (error != 0);

  do {
    (void)bufobj_wwait(bo, 0, 0);
    mtx_unlock(bo->bo_mtx);
    if (bo->bo_object != nullptr) {
      VM_OBJECT_LOCK(bo->bo_object);
      vm_object_pip_wait(bo->bo_object, "bovlbx");
      VM_OBJECT_UNLOCK(bo->bo_object);
    }
    mtx_lock(bo->bo_mtx);
  } while (bo->bo_numoutput > 0);
  mtx_unlock(bo->bo_mtx);

  if (bo->bo_object != nullptr) {
    VM_OBJECT_LOCK(bo->bo_object);
    vm_object_page_remove(bo->bo_object, 0, 0, (flags & INVAL_SAVE) ? 1 : 0);
    VM_OBJECT_UNLOCK(bo->bo_object);
  }
  return 0;
}

int vinvalbuf(struct vnode *vp, int flags, struct thread *td, int slpflag, int slptimeo) {
  return bufobj_invalbuf(&vp->v_bufobj, flags, td, slpflag, slptimeo);
}

namespace {

enum class walk { done, restart };

// Discards the buffers of one list from block trunclbn on. `dirty` names the
// list and what a valid successor must still be.
walk truncate_list(struct vnode *vp, struct bufv *bv, bool dirty, int64_t trunclbn, bool *anyfreed) {
  struct bufobj *bo = &vp->v_bufobj;
  for (struct buf *bp = bufvlist::of(bv->bv_hd).first(), *nbp; bp != nullptr; bp = nbp) {
    nbp = bufvlist::next(bp);
    if (bp->b_lblkno < trunclbn) continue;
    if (buf_lock(bp, LK_EXCLUSIVE | LK_SLEEPFAIL | LK_INTERLOCK, VI_MTX(vp)) == ENOLCK) return walk::restart;
    bremfree(bp);
    bp->b_flags |= B_INVAL | B_RELBUF;
    bp->b_flags &= ~B_ASYNC;
    brelse(bp);
    *anyfreed = true;
    if (nbp != nullptr &&
        ((nbp->b_xflags & (dirty ? BX_VNDIRTY : BX_VNCLEAN)) == 0 || nbp->b_vp != vp ||
         ((nbp->b_flags & B_DELWRI) != 0) != dirty))
      return walk::restart;
    VI_LOCK(vp);
  }
  (void)bo;
  return walk::done;
}

}  // namespace

extern "C" int vtruncbuf(struct vnode *vp, struct ucred *, struct thread *, int64_t length, int blksize) {
  int32_t trunclbn = static_cast<int32_t>((length + blksize - 1) / blksize);
  struct bufobj *bo = &vp->v_bufobj;
restart:
  VI_LOCK(vp);
  for (bool anyfreed = true; anyfreed;) {
    anyfreed = false;
    if (truncate_list(vp, &bo->bo_clean, false, trunclbn, &anyfreed) == walk::restart) goto restart;
    if (truncate_list(vp, &bo->bo_dirty, true, trunclbn, &anyfreed) == walk::restart) goto restart;
  }
  if (length > 0) {
    // The file's metadata blocks (0 and below) are written, not discarded,
    // in list order from the head, each once: a write that fails leaves its
    // buffer dirty (brelse) for a later sync, and starting it again here
    // would never end while the write fails.
    bool any = false;
    bufkey last = {0, false};
    for (;;) {
      struct buf *next = nullptr;
      for (struct buf *bp : iterate(bufvlist::of(bo->bo_dirty.bv_hd))) {
        if (bp->b_lblkno > 0) break;
        if (!any || compare(key_of(bp), last) > 0) {
          next = bp;
          break;
        }
      }
      if (next == nullptr) break;
      any = true;
      last = key_of(next);
      if (buf_lock(next, LK_EXCLUSIVE | LK_SLEEPFAIL | LK_INTERLOCK, VI_MTX(vp)) == ENOLCK) goto restart;
      bremfree(next);
      bawrite(next);
      VI_LOCK(vp);
    }
  }
  (void)bufobj_wwait(bo, 0, 0);
  VI_UNLOCK(vp);
  vnode_pager_setsize(vp, static_cast<uint64_t>(length));
  return 0;
}
