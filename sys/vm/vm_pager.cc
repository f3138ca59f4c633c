// The pager table and the pool of pager buffers. Each object type's pager
// is reached through its row of `pagertab`; pager buffers are I/O buffer
// records with a fixed 128 KiB window each in the pager map, handed out
// last-in, first-out and limited per class of user by pool counts.

#include "vm/vm_pager.h"

#include "sys/buf.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/param.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/queue.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "vm/vm_kern.h"

// The weak declaration lets the kernel link without a definition of crfree; its address is then
// null, which release_cred tests before calling.
extern "C" void crfree(struct ucred *cr) __attribute__((weak));

// Indexed by object->type, so the rows must stand in the order of the type numbers; a further type
// needs both a row here and a larger PAGER_OBJT_COUNT.
struct pagerops *pagertab[PAGER_OBJT_COUNT] = {
    &defaultpagerops, &swappagerops, &vnodepagerops, &devicepagerops, &physpagerops, &deadpagerops,
};

vm_offset_t swapbkva;
// These are limits on how many more buffers a class of user may take, not buffers set aside for
// it. At zero, getpbuf sleeps and trypbuf gives up.
int cluster_pbuf_freecnt, vnode_pbuf_freecnt;
struct mtx pbuf_mtx;

namespace {

bufqueue bswlist;  // under pbuf_mtx
// Set by a getpbuf that found the list empty; relpbuf clears it and wakes the sleepers.
int bswneeded;                         // under pbuf_mtx

constexpr int kPbufLockPri = PRIBIO + 4;

// An object whose backing has gone away: nothing to read, nothing written.
vm_object_t dead_pager_alloc(void *, uint64_t, vm_prot_t, uint64_t) { return nullptr; }
void dead_pager_dealloc(vm_object_t) {}
int dead_pager_getpages(vm_object_t, vm_page_t *, int, int) { return PAGER_FAIL; }
void dead_pager_putpages(vm_object_t, vm_page_t *, int count, int, int *rtvals) {
  for (int i = 0; i < count; i++) rtvals[i] = PAGER_AGAIN;
}
boolean_t dead_pager_haspage(vm_object_t, vm_pindex_t, int *before, int *after) {
  if (before != nullptr) *before = 0;
  if (after != nullptr) *after = 0;
  return false;
}

// A buffer's index in swbuf picks its window: buffer 3 starts at swapbkva + 3 * 128 KiB, or
// 0x60000 bytes in. The buffer must therefore be an element of swbuf.
vm_offset_t pbuf_window(const struct buf *bp) {
  return swapbkva + static_cast<vm_offset_t>(bp - swbuf) * PBUF_WINDOW;
}

// Runs after pbuf_mtx is dropped, which works because the buffer is already off the list. b_data
// is set back to the window since a user may have pointed it elsewhere, and the buffer lock taken
// here is held until relpbuf.
void initpbuf(struct buf *bp) {
  bp->b_rcred = nullptr;
  bp->b_wcred = nullptr;
  bp->b_qindex = 0;
  bp->b_flags = 0;
  bp->b_xflags = 0;
  bp->b_ioflags = 0;
  bp->b_iodone = nullptr;
  bp->b_error = 0;
  bp->b_kvabase = reinterpret_cast<char *>(pbuf_window(bp));
  bp->b_data = bp->b_kvabase;
  bp->b_kvasize = PBUF_WINDOW;
  lockmgr(&bp->b_lock, LK_EXCLUSIVE, nullptr, curthread);
}

// The first free buffer, counted against the pool; pbuf_mtx is held.
struct buf *take_first(int *pfreecnt) {
  // Callers have checked, under this same hold of the mutex, that the list is not empty and the
  // count is not zero.
  struct buf *bp = bswlist.first();
  bswlist.remove(bp);
  if (pfreecnt != nullptr) --*pfreecnt;
  return bp;
}

void release_cred(struct ucred **cr) {
  if (*cr != nullptr && crfree != nullptr) crfree(*cr);
  *cr = nullptr;
}

}  // namespace

struct pagerops deadpagerops = {
    nullptr, dead_pager_alloc, dead_pager_dealloc, dead_pager_getpages, dead_pager_putpages, dead_pager_haspage,
    nullptr,
};

extern "C" void vm_pager_init(void) {
  bswlist.init();
  for (struct pagerops *ops : pagertab)
    if (ops != nullptr && ops->pgo_init != nullptr) ops->pgo_init();
}

extern "C" void vm_pager_bufferinit(void) {
  mtx_init(&pbuf_mtx, "pbuf mutex", nullptr, MTX_DEF);
  for (int i = 0; i < nswbuf; i++) {
    struct buf *bp = &swbuf[i];
    bswlist.insert_head(bp);
    lockinit(&bp->b_lock, kPbufLockPri, "bufwait", 0, 0);
    bp->b_rcred = nullptr;
    bp->b_wcred = nullptr;
    bp->b_flags = 0;
  }
  // With 256 buffers the limits are 128 and 129, one more than there are buffers, so a pool count
  // above zero does not promise a free buffer and the list has to be tested as well.
  cluster_pbuf_freecnt = nswbuf / 2;
  vnode_pbuf_freecnt = nswbuf / 2 + 1;
  // This reserves addresses only; users map their pages into a window for the length of a
  // transfer.
  swapbkva = kmem_alloc_nofault(pager_map, static_cast<vm_size_t>(nswbuf) * PBUF_WINDOW);
  if (swapbkva == 0) panic("Not enough pager_map VM space for physical buffers");
}

extern "C" vm_object_t vm_pager_allocate(int type, void *handle, uint64_t size, vm_prot_t prot, uint64_t offset) {
  // The narrowing turns a negative type into a large index: -1 becomes 255, fails the range test
  // and yields null.
  auto t = static_cast<uint8_t>(type);
  struct pagerops *ops = t < PAGER_OBJT_COUNT ? pagertab[t] : nullptr;
  return ops != nullptr ? ops->pgo_alloc(handle, size, prot, offset) : nullptr;
}

extern "C" void vm_pager_deallocate(vm_object_t object) { pagertab[object->type]->pgo_dealloc(object); }

vm_object_t vm_pager_object_lookup(pager_object_list *list, void *handle) {
  for (vm_object_t o = list->first(); o != nullptr; o = list->next(o))
    if (o->handle == handle) return o;
  return nullptr;
}

vm_object_t vm_pager_named_object(pager_object_list *list, struct mtx *mtx, int type, void *handle,
                                  vm_pindex_t size) {
  vm_object_t object = vm_pager_object_lookup(list, handle);
  if (object == nullptr) {
    object = vm_object_allocate(type, size);
    // The handle is set before the object goes on the list, so a search by handle cannot meet it
    // half set up.
    object->handle = handle;
    mtx_lock(mtx);
    list->insert_tail(object);
    mtx_unlock(mtx);
  } else {
    vm_object_reference(object);
    VM_OBJECT_LOCK(object);
    if (size > object->size) object->size = size;
    VM_OBJECT_UNLOCK(object);
  }
  return object;
}

extern "C" struct buf *getpbuf(int *pfreecnt) {
  mtx_lock(&pbuf_mtx);
  // Either sleep drops the mutex, so after waiting for the list the loop goes back and tests the
  // pool count again before taking a buffer.
  for (;;) {
    if (pfreecnt != nullptr)
      while (*pfreecnt == 0) msleep(pfreecnt, &pbuf_mtx, PVM, "wswbuf0", 0);
    if (!bswlist.empty()) break;
    bswneeded = 1;
    msleep(&bswneeded, &pbuf_mtx, PVM, "wswbuf1", 0);
  }
  struct buf *bp = take_first(pfreecnt);
  mtx_unlock(&pbuf_mtx);
  initpbuf(bp);
  return bp;
}

extern "C" struct buf *trypbuf(int *pfreecnt) {
  mtx_lock(&pbuf_mtx);
  // Unlike getpbuf, this needs a pool count: a null pointer is not accepted.
  if (*pfreecnt == 0 || bswlist.empty()) {
    mtx_unlock(&pbuf_mtx);
    return nullptr;
  }
  struct buf *bp = take_first(pfreecnt);
  mtx_unlock(&pbuf_mtx);
  initpbuf(bp);
  return bp;
}

extern "C" void relpbuf(struct buf *bp, int *pfreecnt) {
  release_cred(&bp->b_rcred);
  release_cred(&bp->b_wcred);
  // The lock is released before the buffer goes back on the list, so that the next taker's
  // initpbuf finds it free. The count passed must be the one the buffer was taken against.
  lockmgr(&bp->b_lock, LK_RELEASE, nullptr, curthread);
  mtx_lock(&pbuf_mtx);
  bswlist.insert_head(bp);
  if (bswneeded) {
    bswneeded = 0;
    wakeup(&bswneeded);
  }
  // Sleepers on a pool wait for it to leave zero, so the step from 0 to 1 is the one that wakes
  // them.
  if (pfreecnt != nullptr && ++*pfreecnt == 1) wakeup(pfreecnt);
  mtx_unlock(&pbuf_mtx);
}

extern "C" void pbgetvp(struct vnode *vp, struct buf *bp) {
  bp->b_vp = vp;
  bp->b_flags |= B_PAGING;
  bp->b_bufobj = &vp->v_bufobj;
}

extern "C" void pbgetbo(struct bufobj *bo, struct buf *bp) {
  bp->b_flags |= B_PAGING;
  bp->b_bufobj = bo;
}

namespace {
// A pager buffer is never put on its target's buffer lists: one that is
// there was moved by the buffer cache behind the pager's back.
void pbuf_detach(struct buf *bp) {
  // Shared by pbrelvp and pbrelbo; a buffer object without a mutex skips the list check.
  struct bufobj *bo = bp->b_bufobj;
  if (bo != nullptr && bo->bo_mtx != nullptr) {
    BO_LOCK(bo);
    if (bp->b_xflags & (BX_VNDIRTY | BX_VNCLEAN))
      panic("relpbuf(): b_vp was probably reassignbuf()d %p %x", static_cast<void *>(bp), bp->b_flags);
    BO_UNLOCK(bo);
  }
  bp->b_bufobj = nullptr;
  bp->b_flags &= ~B_PAGING;
}
}  // namespace

extern "C" void pbrelvp(struct buf *bp) {
  pbuf_detach(bp);
  bp->b_vp = nullptr;
}

extern "C" void pbrelbo(struct buf *bp) { pbuf_detach(bp); }
