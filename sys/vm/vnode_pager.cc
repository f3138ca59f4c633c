// The vnode pager: every regular file (and disk device, and directory when
// directories are cached) in use has one file object whose pages are the
// file's pages. Reads go straight to the disk blocks under the file when the
// file system maps blocks, clustered over the run that is contiguous on disk
// around the page wanted; otherwise through the file system's read. Writes
// always go through the file system's write, which clusters on its own.

#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vmmeter.h"
#include "sys/vnode.h"
#include "machine/sf_buf.h"
#include "vm/vm_extern.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pager.h"

namespace {

// Stands in for the size of a disk device when the caller gives none; with 4 KiB pages it comes to
// one page short of 8 TiB.
constexpr vm_size_t kDiskDevicePages = 0x7FFFFFFF;

// Widened before the shift, so that page 0x100000 of 4 KiB gives 4 GiB instead of overflowing a
// 32-bit index.
uint64_t idx_to_off(vm_pindex_t i) { return static_cast<uint64_t>(i) << PAGE_SHIFT; }
// The exact file size in bytes, where object->size is the same length rounded up to whole pages.
// The two are kept in step under the object lock.
uint64_t pager_size(vm_object_t object) { return object->pager_private; }
bool vnode_doomed(struct vnode *vp) { return (vp->v_iflag & VI_DOOMED) != 0; }
int iosize(struct vnode *vp) { return static_cast<int>(vp->v_mount->mnt_stat.f_iosize); }

// Giant around calls into a file system that is not safe without it.
class fs_giant {
 public:
  // The answer is remembered so that the destructor undoes exactly what was done here, whatever
  // happens to the vnode's mount during the call.
  explicit fs_giant(struct vnode *vp) : held_(VFS_NEEDSGIANT(vp->v_mount)) {
    if (held_) mtx_lock(&Giant);
  }
  ~fs_giant() {
    if (held_) mtx_unlock(&Giant);
  }
  fs_giant(const fs_giant &) = delete;
  fs_giant &operator=(const fs_giant &) = delete;

 private:
  bool held_;
};

// Sleeps while the vnode's object is being terminated; returns its live
// object locked, or null with nothing locked.
vm_object_t wait_dead_object(struct vnode *vp, const char *wmesg) {
  vm_object_t object;
  // v_object is read afresh after each sleep: PDROP leaves the mutex released, and the object
  // slept on may be gone by then.
  while ((object = vp->v_object) != nullptr) {
    VM_OBJECT_LOCK(object);
    if ((object->flags & OBJ_DEAD) == 0) return object;
    // Asks vnode_pager_dealloc for a wakeup when it detaches the object.
    object->flags |= OBJ_VNODE_DETACH_WAIT;
    msleep(object, &object->mtx, PDROP | PVM, wmesg, 0);
  }
  return nullptr;
}

// Frees every page of the array but the one the caller keeps; the object
// is locked.
void free_others(vm_page_t *m, int count, int keep) {
  mtx_lock(&vm_page_queue_mtx);
  for (int i = 0; i < count; i++)
    if (i != keep) vm_page_free(m[i]);
  mtx_unlock(&vm_page_queue_mtx);
}

void count_single_read() {
  cnt.v_vnodein++;
  cnt.v_vnodepgsin++;
}

// A synchronous read of `size` bytes at disk block `blkno` into the
// buffer's data, through the strategy of `bo`; the buffer comes from the
// vnode pager's pool and goes back to it afterwards.
int pbuf_read(struct buf *bp, struct bufobj *bo, int64_t blkno, int size, const char *wmesg) {
  struct ucred *cred = curthread->td_ucred;
  bp->b_iocmd = BIO_READ;
  bp->b_iodone = bdone;
  // Both holds are given back by relpbuf, so the caller must release the buffer through it.
  bp->b_rcred = cred != nullptr ? crhold(cred) : nullptr;
  bp->b_wcred = cred != nullptr ? crhold(cred) : nullptr;
  bp->b_blkno = blkno;
  // The buffer object has to be attached before bstrategy, which is handed nothing but the buffer;
  // pbrelbo detaches it once the wait is over.
  pbgetbo(bo, bp);
  bp->b_bcount = size;
  bp->b_bufsize = size;
  bp->b_runningbufspace = size;
  __atomic_fetch_add(&runningbufspace, size, __ATOMIC_RELAXED);
  bp->b_iooffset = dbtob(bp->b_blkno);
  bstrategy(bp);
  bwait(bp, PVM, wmesg);
  int error = (bp->b_ioflags & BIO_ERROR) ? EIO : 0;
  pbrelbo(bp);
  return error;
}

// A transfer of one segment at a file offset, by the current thread.
void one_segment(struct uio *uio, struct iovec *iov, void *base, int len, uint64_t off, enum uio_seg space,
                 enum uio_rw rw) {
  *iov = {base, static_cast<uint32_t>(len)};
  *uio = {};
  // The uio points at the caller's iovec, so both must outlive the transfer. Afterwards
  // `remaining` holds the bytes not moved, from which callers work out a short transfer.
  uio->vectors = iov;
  uio->vector_count = 1;
  uio->offset = static_cast<int64_t>(off);
  uio->remaining = len;
  uio->space = space;
  uio->rw = rw;
  uio->td = curthread;
}

// The buffer object under the vnode's blocks, or an error when the file
// system maps no blocks.
int underlying_bufobj(struct vnode *vp, struct bufobj **bo) {
  int64_t bn;
  // Block 0 is asked for merely to learn the buffer object and whether mapping works; its disk
  // address is discarded.
  return VOP_BMAP(vp, 0, bo, &bn, nullptr, nullptr);
}

}  // namespace

// --- the object of a vnode -------------------------------------------------

extern "C" int vnode_create_vobject_off(struct vnode *vp, uint64_t isize, struct thread *td) {
  // A vnode of another type gets no object, and that counts as success.
  if (!vn_isdisk(vp, nullptr) && vp->v_type != VREG && !(vp->v_type == VDIR && vmiodirenable)) return 0;
  vm_object_t object;
  while ((object = vp->v_object) != nullptr) {
    VM_OBJECT_LOCK(object);
    if ((object->flags & OBJ_DEAD) == 0) {
      VM_OBJECT_UNLOCK(object);
      return 0;
    }
    (void)VOP_UNLOCK(vp, 0, td);
    // The vnode lock is given up for the sleep and retaken afterwards, since holding it could
    // block the thread that is tearing the object down. v_object must then be looked at again.
    object->flags |= OBJ_VNODE_DETACH_WAIT;
    msleep(object, &object->mtx, PDROP | PVM, "vodead", 0);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
  }
  uint64_t size = isize;
  // Zero means the size is not known: a disk gets the fixed maximum, anything else its size from
  // the attributes. If those cannot be read, 0 is still returned and no object exists.
  if (size == 0) {
    if (vn_isdisk(vp, nullptr)) {
      size = idx_to_off(kDiskDevicePages);
    } else {
      struct vattr va;
      if (VOP_GETATTR(vp, &va, td->td_ucred, td) != 0) return 0;
      size = va.va_size;
    }
  }
  object = vnode_pager_alloc(vp, size, 0, 0);
  // The vnode's own reference keeps the object: drop the two just taken.
  VM_OBJECT_LOCK(object);
  // Decremented by hand because this is not the release of a last user: the object is meant to
  // stay on the vnode with a count of zero.
  object->ref_count--;
  VM_OBJECT_UNLOCK(object);
  vrele(vp);
  return 0;
}

extern "C" int vnode_create_vobject(struct vnode *vp, uint64_t, struct thread *td) {
  // The size argument is ignored; passing 0 makes the size be looked up.
  return vnode_create_vobject_off(vp, 0, td);
}

extern "C" void vnode_destroy_vobject(struct vnode *vp) {
  vm_object_t object = vp->v_object;
  if (object == nullptr) return;
  VM_OBJECT_LOCK(object);
  // With no references left the object can be torn down at once, unless it is already marked dead,
  // in which case termination is under way and must not be started twice.
  if (object->ref_count == 0) {
    if ((object->flags & OBJ_DEAD) == 0)
      vm_object_terminate(object);  // unlocks it
    else
      VM_OBJECT_UNLOCK(object);
  } else {
    // Mappings still refer to it: it lives on as a dead object.
    vm_pager_deallocate(object);
    VM_OBJECT_UNLOCK(object);
  }
  vp->v_object = nullptr;
}

extern "C" vm_object_t vnode_pager_alloc(void *handle, uint64_t size, vm_prot_t, uint64_t) {
  if (handle == nullptr) return nullptr;
  auto *vp = static_cast<struct vnode *>(handle);
  vm_object_t object = wait_dead_object(vp, "vadead");
  // The caller must already hold a reference on the vnode; the vref below adds another for the
  // reference handed out on the object.
  if (vp->v_usecount == 0) panic("vnode_pager_alloc: no vnode reference");
  if (object == nullptr) {
    // A size of 10000 bytes with 4 KiB pages makes an object of 3 pages, while pager_private keeps
    // 10000.
    object = vm_object_allocate(OBJT_VNODE, static_cast<vm_pindex_t>(round_page(size) >> PAGE_SHIFT));
    object->pager_private = size;
    object->handle = handle;
    if (VFS_NEEDSGIANT(vp->v_mount)) object->flags |= OBJ_NEEDS_GIANT;
    vp->v_object = object;
  } else {
    // An object that already exists keeps its size; the one passed in is not looked at. Changes of
    // size go through vnode_pager_setsize.
    object->ref_count++;
    VM_OBJECT_UNLOCK(object);
  }
  vref(vp);
  return object;
}

namespace {

void vnode_pager_dealloc(vm_object_t object) {
  auto *vp = static_cast<struct vnode *>(object->handle);
  if (vp == nullptr) panic("vnode_pager_dealloc: pager already dealloced");
  // Transfers in progress still find the vnode through the handle, so they must finish before it
  // is cleared.
  vm_object_pip_wait(object, "vnpdea");
  object->handle = nullptr;
  // From here on, calls through pagertab reach the dead pager, so mappings that still refer to the
  // object get failures instead of file data.
  object->type = OBJT_DEAD;
  // Wakes the threads waiting in wait_dead_object or vnode_create_vobject_off.
  if (object->flags & OBJ_VNODE_DETACH_WAIT) {
    object->flags &= static_cast<uint16_t>(~OBJ_VNODE_DETACH_WAIT);
    wakeup(object);
  }
  vp->v_object = nullptr;
  vp->v_vflag &= ~VV_TEXT;
}

boolean_t vnode_pager_haspage(vm_object_t object, vm_pindex_t pindex, int *before, int *after) {
  auto *vp = static_cast<struct vnode *>(object->handle);
  if (vp == nullptr || vnode_doomed(vp)) return false;
  if (idx_to_off(pindex) >= pager_size(object)) return false;
  int bsize = iosize(vp);
  // With 16 KiB blocks and 4 KiB pages this is 4, so page 6 is in block 1. With 1 KiB blocks it is
  // 0 and the other branch applies: 4 blocks per page, so page 6 starts at block 24.
  int pagesperblock = bsize / static_cast<int>(PAGE_SIZE);
  int blocksperpage = 0;
  int64_t reqblock;
  if (pagesperblock > 0) {
    reqblock = static_cast<int64_t>(pindex / static_cast<vm_pindex_t>(pagesperblock));
  } else {
    blocksperpage = static_cast<int>(PAGE_SIZE) / bsize;
    reqblock = static_cast<int64_t>(pindex) * blocksperpage;
  }
  int64_t bn;
  int err;
  // The mapping call may sleep, so the object lock cannot be held over it. It is held again on
  // each return after this.
  VM_OBJECT_UNLOCK(object);
  {
    fs_giant g(vp);
    err = VOP_BMAP(vp, reqblock, nullptr, &bn, after, before);
  }
  VM_OBJECT_LOCK(object);
  if (err != 0) return true;  // assume the page is there
  // A block number of -1 is a hole in the file: there is nothing on disk to read.
  if (bn == -1) return false;
  if (pagesperblock > 0) {
    int poff = static_cast<int>(pindex - static_cast<vm_pindex_t>(reqblock) * pagesperblock);
    // Turns blocks into pages and adds the pages ahead of this one in its own block. For page 6
    // above, poff is 2, so one block before gives 1 * 4 + 2 = 6 pages.
    if (before != nullptr) *before = *before * pagesperblock + poff;
    if (after != nullptr) {
      // Whole blocks first, then the rest of this page's own block. Two blocks after page 6 give 8
      // pages, plus 4 - 2 - 1 = 1 when the file covers that block, 9 in all.
      int numafter = *after * pagesperblock;
      vm_pindex_t last_in_block = pindex + static_cast<vm_pindex_t>(pagesperblock - poff - 1);
      if (idx_to_off(last_in_block) >= pager_size(object))
        numafter += static_cast<int>((pager_size(object) >> PAGE_SHIFT) - pindex);
      else
        numafter += pagesperblock - poff - 1;
      *after = numafter;
    }
  } else {
    // Rounded down, as a partly contiguous page is no use to a cluster: 6 blocks at 4 per page
    // count as 1 page.
    if (before != nullptr) *before /= blocksperpage;
    if (after != nullptr) *after /= blocksperpage;
  }
  return true;
}

int vnode_pager_getpages(vm_object_t object, vm_page_t *m, int count, int reqpage) {
  auto *vp = static_cast<struct vnode *>(object->handle);
  // The object is locked on entry and on return, but not during the call, because the file system
  // takes the lock itself. Its state may have changed by the time it is locked again.
  VM_OBJECT_UNLOCK(object);
  int rtval;
  {
    fs_giant g(vp);
    rtval = VOP_GETPAGES(vp, m, count * static_cast<int>(PAGE_SIZE), reqpage, 0);
  }
  VM_OBJECT_LOCK(object);
  return rtval;
}

void vnode_pager_putpages(vm_object_t object, vm_page_t *m, int count, int flags, int *rtvals) {
  // A write under shortage must not wait for memory that is not there.
  if (cnt.v_free_count + cnt.v_cache_count < cnt.v_pageout_free_min) flags |= PAGER_PUT_SYNC;
  auto *vp = static_cast<struct vnode *>(object->handle);
  VM_OBJECT_UNLOCK(object);
  (void)VOP_PUTPAGES(vp, m, count * static_cast<int>(PAGE_SIZE), flags, rtvals, 0);
  VM_OBJECT_LOCK(object);
}

}  // namespace

struct pagerops vnodepagerops = {
    nullptr, vnode_pager_alloc, vnode_pager_dealloc, vnode_pager_getpages, vnode_pager_putpages,
    vnode_pager_haspage, nullptr,
};

// --- file size -------------------------------------------------------------

extern "C" void vnode_pager_setsize(struct vnode *vp, uint64_t nsize) {
  vm_object_t object = vp->v_object;
  if (object == nullptr) return;
  VM_OBJECT_LOCK(object);
  if (nsize == pager_size(object)) {
    VM_OBJECT_UNLOCK(object);
    return;
  }
  // The new size is rounded up, so the page holding the new end stays: 10000 bytes keep 3 pages of
  // 4 KiB.
  auto nobjsize = static_cast<vm_pindex_t>(round_page(nsize) >> PAGE_SHIFT);
  if (nsize < pager_size(object)) {
    if (nobjsize < object->size) vm_object_page_remove(object, nobjsize, object->size, FALSE);
    // The page holding the new end keeps only what lies before it.
    if (nsize & PAGE_MASK) {
      vm_page_t m = vm_page_lookup(object, static_cast<vm_pindex_t>(nsize >> PAGE_SHIFT));
      if (m != nullptr && m->valid != 0) {
        // For 10000 bytes, base is 1808 in page 2, and the 2288 bytes after it are cleared.
        // Without that, old data would show again if the file grew back.
        int base = static_cast<int>(nsize & PAGE_MASK);
        int size = static_cast<int>(PAGE_SIZE) - base;
        pmap_zero_page_area(m, base, size);
        mtx_lock(&vm_page_queue_mtx);
        // Mappings are removed so that later accesses fault and see the page's new state.
        pmap_remove_all(m);
        vm_page_set_validclean(m, base, size);
        // Whatever is still dirty after the tail was cleaned makes the whole page dirty, so it
        // goes out as one piece.
        if (m->dirty != 0) m->dirty = VM_PAGE_BITS_ALL;
        mtx_unlock(&vm_page_queue_mtx);
      }
    }
  }
  object->pager_private = nsize;
  object->size = nobjsize;
  VM_OBJECT_UNLOCK(object);
}

// --- reading -----------------------------------------------------------------

// The 512-byte disk address of a file offset, and in *run the pages from
// this one on that are contiguous on disk; -1 for none.
extern "C" int64_t vnode_pager_addr(struct vnode *vp, int64_t address, int *run) {
  if (address < 0 || vnode_doomed(vp)) return -1;
  int bsize = iosize(vp);
  // With 16 KiB blocks, address 24576 is block 1 with 8192 bytes to go. If that block is at disk
  // address 100, the result is 100 + 8192 / 512 = 116.
  int64_t vblock = address / bsize;
  auto voffset = static_cast<int>(address % bsize);
  int64_t block;
  int err = VOP_BMAP(vp, vblock, nullptr, &block, run, nullptr);
  if (err != 0 || block == -1) return -1;
  int64_t rtaddress = block + voffset / DEV_BSIZE;
  // VOP_BMAP counts the blocks after this one. Two of them make 3 blocks, or 12 pages of 4 KiB,
  // less the 2 pages before the address: 10. For blocks smaller than a page the result is 0 or
  // less.
  if (run != nullptr) {
    *run += 1;
    *run *= bsize / static_cast<int>(PAGE_SIZE);
    *run -= voffset / static_cast<int>(PAGE_SIZE);
  }
  return rtaddress;
}

// A page of a file system whose blocks are smaller than a page: each
// missing block-sized piece is read on its own. The object is unlocked.
extern "C" int vnode_pager_input_smlfs(vm_object_t object, vm_page_t m) {
  auto *vp = static_cast<struct vnode *>(object->handle);
  if (vnode_doomed(vp)) return PAGER_BAD;
  int bsize = iosize(vp);
  struct bufobj *bo;
  (void)underlying_bufobj(vp, &bo);
  struct sf_buf *sf = sf_buf_alloc(m, 0);
  auto *kva = reinterpret_cast<char *>(sf_buf_kva(sf));
  int error = 0;
  for (int i = 0; i < static_cast<int>(PAGE_SIZE) / bsize; i++) {
    int off = i * bsize;
    // Pieces already valid are left alone; reading them again could overwrite newer data in
    // memory.
    if (vm_page_bits(off, bsize) & m->valid) continue;
    int64_t foff = static_cast<int64_t>(idx_to_off(m->pindex)) + off;
    // Offsets at or past the end of the file are treated like holes, so their pieces are filled
    // with zeros without any I/O.
    int64_t fileaddr = static_cast<uint64_t>(foff) < pager_size(object) ? vnode_pager_addr(vp, foff, nullptr) : -1;
    if (fileaddr == -1) {
      VM_OBJECT_LOCK(object);
      mtx_lock(&vm_page_queue_mtx);
      vm_page_set_validclean(m, off, bsize);
      mtx_unlock(&vm_page_queue_mtx);
      VM_OBJECT_UNLOCK(object);
      bzero(kva + off, static_cast<size_t>(bsize));
      continue;
    }
    struct buf *bp = getpbuf(&vnode_pbuf_freecnt);
    // The read goes straight into the page, not through the buffer's own window.
    bp->b_data = kva + off;
    error = pbuf_read(bp, bo, fileaddr, bsize, "vnsrd");
    relpbuf(bp, &vnode_pbuf_freecnt);
    // Pieces read before the error keep their valid bits, so a later attempt reads just the rest.
    if (error != 0) break;
    VM_OBJECT_LOCK(object);
    mtx_lock(&vm_page_queue_mtx);
    vm_page_set_validclean(m, off, bsize);
    mtx_unlock(&vm_page_queue_mtx);
    VM_OBJECT_UNLOCK(object);
  }
  sf_buf_free(sf);
  VM_OBJECT_LOCK(object);
  mtx_lock(&vm_page_queue_mtx);
  // Filling the page must not make it look modified, or it would be written back for nothing.
  pmap_clear_modify(m);
  mtx_unlock(&vm_page_queue_mtx);
  VM_OBJECT_UNLOCK(object);
  return error != 0 ? PAGER_ERROR : PAGER_OK;
}

// A page through the file system's read, for file systems that map no
// blocks. The object is locked.
extern "C" int vnode_pager_input_old(vm_object_t object, vm_page_t m) {
  uint64_t foff = idx_to_off(m->pindex);
  // Returns with the object still locked, as do the other paths, which retake the lock after the
  // read.
  if (foff >= pager_size(object)) return PAGER_BAD;
  int size = static_cast<int>(PAGE_SIZE);
  if (foff + PAGE_SIZE > pager_size(object)) size = static_cast<int>(pager_size(object) - foff);
  auto *vp = static_cast<struct vnode *>(object->handle);
  VM_OBJECT_UNLOCK(object);
  struct sf_buf *sf = sf_buf_alloc(m, 0);
  auto *kva = reinterpret_cast<char *>(sf_buf_kva(sf));
  struct thread *td = curthread;
  struct iovec iov;
  struct uio uio;
  one_segment(&uio, &iov, kva, size, foff, SEG_SYS, DIR_READ);
  int error = VOP_READ(vp, &uio, 0, td->td_ucred);
  int count = size - uio.remaining;
  // The offset was inside the file, so reading nothing is an error; a merely short read has the
  // rest of the page zeroed instead.
  if (error == 0 && count == 0)
    error = EINVAL;
  else if (count != static_cast<int>(PAGE_SIZE))
    bzero(kva + count, PAGE_SIZE - static_cast<size_t>(count));
  sf_buf_free(sf);
  VM_OBJECT_LOCK(object);
  mtx_lock(&vm_page_queue_mtx);
  pmap_clear_modify(m);
  vm_page_clear_dirty(m, 0, static_cast<int>(PAGE_SIZE));
  mtx_unlock(&vm_page_queue_mtx);
  if (error != 0) return PAGER_ERROR;
  m->valid = VM_PAGE_BITS_ALL;
  return PAGER_OK;
}

// Called with the object unlocked. A successful read leaves the page at reqpage to the caller,
// while the others are freed or put on a page queue here, so the caller must not touch them again.
extern "C" int vnode_pager_generic_getpages(struct vnode *vp, vm_page_t *m, int bytecount, int reqpage) {
  vm_object_t object = vp->v_object;
  int count = bytecount / static_cast<int>(PAGE_SIZE);
  if (vnode_doomed(vp)) return PAGER_BAD;

  struct bufobj *bo;
  if (underlying_bufobj(vp, &bo) != 0) {
    // No block mapping: one page through the read operation.
    VM_OBJECT_LOCK(object);
    free_others(m, count, reqpage);
    count_single_read();
    int rv = vnode_pager_input_old(object, m[reqpage]);
    VM_OBJECT_UNLOCK(object);
    return rv;
  }
  // Blocks of half a page or less may lie scattered over the disk, so such a page is put together
  // piece by piece. NFS is exempt and takes the clustered path.
  if (static_cast<int>(PAGE_SIZE) / iosize(vp) >= 2 &&
      (vp->v_mount->mnt_vfc == nullptr || vp->v_mount->mnt_vfc->vfc_typenum != nfs_mount_type)) {
    VM_OBJECT_LOCK(object);
    free_others(m, count, reqpage);
    VM_OBJECT_UNLOCK(object);
    count_single_read();
    return vnode_pager_input_smlfs(object, m[reqpage]);
  }

  VM_OBJECT_LOCK(object);
  if (m[reqpage]->valid == VM_PAGE_BITS_ALL) {
    free_others(m, count, reqpage);
    VM_OBJECT_UNLOCK(object);
    return PAGER_OK;
  }
  // A partly valid page is read again as a whole.
  m[reqpage]->valid = 0;
  VM_OBJECT_UNLOCK(object);

  // The run of pages contiguous on disk that holds the page wanted.
  int64_t firstaddr = -1;
  // `first` is the index where the current run begins, and `runpg` its length in pages.
  int first = 0, runpg = 0;
  for (int i = 0; i < count; i++) {
    int64_t foff = static_cast<int64_t>(idx_to_off(m[i]->pindex));
    firstaddr = vnode_pager_addr(vp, foff, &runpg);
    if (firstaddr == -1) {
      // A hole at the wanted page inside the file is treated as a broken invariant. At a
      // neighbouring page it just ends the run: that page is freed and the search restarts after
      // it.
      if (i == reqpage && static_cast<uint64_t>(foff) < pager_size(object)) {
        auto size = static_cast<int64_t>(pager_size(object));
        panic("vnode_pager_getpages: unexpected missing page: firstaddr: %jd, foff: 0x%jx%08jx, vnp_size: "
              "0x%jx%08jx",
              static_cast<intmax_t>(firstaddr), static_cast<uintmax_t>(foff >> 32),
              static_cast<uintmax_t>(foff & 0xffffffff), static_cast<uintmax_t>(size >> 32),
              static_cast<uintmax_t>(size & 0xffffffff));
      }
      VM_OBJECT_LOCK(object);
      mtx_lock(&vm_page_queue_mtx);
      vm_page_free(m[i]);
      mtx_unlock(&vm_page_queue_mtx);
      VM_OBJECT_UNLOCK(object);
      runpg = 0;
      first = i + 1;
      continue;
    }
    // vnode_pager_addr can give less than 1 when blocks are smaller than pages, yet the page
    // itself is there to read.
    if (runpg < 1) runpg = 1;
    // This run ends before the wanted page. With 8 pages, reqpage 5 and a run of 3 at page 0,
    // pages 0 to 2 are freed and the search goes on at page 3.
    if (i + runpg <= reqpage) {
      VM_OBJECT_LOCK(object);
      mtx_lock(&vm_page_queue_mtx);
      for (int j = i; j < i + runpg; j++) vm_page_free(m[j]);
      mtx_unlock(&vm_page_queue_mtx);
      VM_OBJECT_UNLOCK(object);
      i += runpg - 1;
      first = i + 1;
      continue;
    }
    // The run holds the wanted page, so what lies beyond it is dropped. In the same example, a run
    // of 4 from page 3 frees page 7 and makes count 7.
    if (runpg < count - first) {
      VM_OBJECT_LOCK(object);
      mtx_lock(&vm_page_queue_mtx);
      for (int j = first + runpg; j < count; j++) vm_page_free(m[j]);
      mtx_unlock(&vm_page_queue_mtx);
      VM_OBJECT_UNLOCK(object);
      count = first + runpg;
    }
    break;
  }
  if (first != 0) {
    // Shifts the run to the front of the caller's array: count becomes 4 and reqpage becomes 2,
    // still naming the same page.
    for (int i = first; i < count; i++) m[i - first] = m[i];
    count -= first;
    reqpage -= first;
  }

  uint64_t foff = idx_to_off(m[0]->pindex);
  uint64_t size = static_cast<uint64_t>(count) * PAGE_SIZE;
  if (foff + size > pager_size(object)) size = pager_size(object) - foff;
  // Devices transfer whole sectors, so a length cut short by the end of the file is rounded up:
  // 10000 bytes become 10240 with 512-byte sectors. The mask needs a power of two.
  int secmask = (bo->bo_bsize > 0 ? bo->bo_bsize : DEV_BSIZE) - 1;
  size = (size + static_cast<uint64_t>(secmask)) & ~static_cast<uint64_t>(secmask);

  cnt.v_vnodein++;
  cnt.v_vnodepgsin += static_cast<uint32_t>(count);
  struct buf *bp = getpbuf(&vnode_pbuf_freecnt);
  char *kva = bp->b_data;
  // The run must fit the buffer's 128 KiB window, which is 32 pages of 4 KiB.
  pmap_qenter(reinterpret_cast<vm_offset_t>(kva), m, count);
  int error = pbuf_read(bp, bo, firstaddr, static_cast<int>(size), "vnread");
  if (error == 0 && size != static_cast<uint64_t>(count) * PAGE_SIZE)
    bzero(kva + size, static_cast<size_t>(static_cast<uint64_t>(count) * PAGE_SIZE - size));
  // Unmapped before the buffer is released, because the next user gets the same window.
  pmap_qremove(reinterpret_cast<vm_offset_t>(kva), count);
  relpbuf(bp, &vnode_pbuf_freecnt);

  VM_OBJECT_LOCK(object);
  mtx_lock(&vm_page_queue_mtx);
  for (int i = 0; i < count; i++) {
    vm_page_t mt = m[i];
    uint64_t tfoff = idx_to_off(mt->pindex);
    // A page reaching past the end of the file is marked valid just up to that end.
    if (tfoff + PAGE_SIZE <= pager_size(object)) {
      mt->valid = VM_PAGE_BITS_ALL;
      mt->dirty = 0;
      pmap_clear_modify(mt);
    } else {
      vm_page_set_validclean(mt, 0, static_cast<int>(pager_size(object) - tfoff));
    }
    // The wanted page stays busy for the caller; the code below disposes of its neighbours.
    if (i == reqpage) continue;
    if (error != 0) {
      vm_page_free(mt);
      continue;
    }
    // A page some thread is already waiting for counts as in use; one read on speculation goes on
    // the inactive queue, where it is cheap to reclaim.
    if (mt->flags & PG_WAITERS)
      vm_page_activate(mt);
    else
      vm_page_deactivate(mt);
    vm_page_wakeup(mt);
  }
  mtx_unlock(&vm_page_queue_mtx);
  VM_OBJECT_UNLOCK(object);
  if (error != 0) {
    printf("vnode_pager_getpages: I/O read error\n");
    return PAGER_ERROR;
  }
  return PAGER_OK;
}

// --- writing -----------------------------------------------------------------

extern "C" int vnode_pager_generic_putpages(struct vnode *vp, vm_page_t *m, int bytecount, int flags,
                                            int *rtvals) {
  // Shared by all vnodes, so the limit on error messages holds for the whole pager, not per file.
  static struct timeval lastfail;
  static int curfail;
  constexpr int kMaxFailsPerSecond = 1;

  vm_object_t object = vp->v_object;
  int count = bytecount / static_cast<int>(PAGE_SIZE);
  // Until the write has been tried, the answer for each page is to try again later.
  for (int i = 0; i < count; i++) rtvals[i] = PAGER_AGAIN;

  // A page index with its top bit set is negative as a signed number and is refused before any
  // write.
  if (static_cast<int32_t>(m[0]->pindex) < 0) {
    printf("vnode_pager_putpages: attempt to write meta-data!!! -- 0x%lx(%lx)\n",
           static_cast<unsigned long>(m[0]->pindex), static_cast<unsigned long>(m[0]->dirty));
    rtvals[0] = PAGER_BAD;
    return PAGER_BAD;
  }

  int maxsize = count * static_cast<int>(PAGE_SIZE);
  int ncount = count;
  uint64_t poffset = idx_to_off(m[0]->pindex);
  // Three 4 KiB pages at offset 8192 of a 14000-byte file leave maxsize 5808 and ncount 2. The
  // second page loses its dirty bits from byte 1712 on, and the third is answered PAGER_BAD.
  if (poffset + static_cast<uint64_t>(maxsize) > pager_size(object)) {
    if (pager_size(object) > poffset) {
      maxsize = static_cast<int>(pager_size(object) - poffset);
      ncount = static_cast<int>(howmany(maxsize, static_cast<int>(PAGE_SIZE)));
      if (maxsize & PAGE_MASK) {
        int pgoff = maxsize & PAGE_MASK;
        mtx_lock(&vm_page_queue_mtx);
        vm_page_clear_dirty(m[ncount - 1], pgoff, static_cast<int>(PAGE_SIZE) - pgoff);
        mtx_unlock(&vm_page_queue_mtx);
      }
    } else {
      maxsize = 0;
      ncount = 0;
    }
    for (int i = ncount; i < count; i++) rtvals[i] = PAGER_BAD;
  }

  int ioflags = IOF_VMIO;
  // Three outcomes: synchronous when asked for or when invalidating, asynchronous by default, and
  // neither flag with PAGER_CLUSTER_OK, which leaves the timing to the file system.
  if (flags & (PAGER_PUT_SYNC | PAGER_PUT_INVAL))
    ioflags |= IOF_SYNC;
  else if ((flags & PAGER_CLUSTER_OK) == 0)
    ioflags |= IOF_ASYNC;
  if (flags & PAGER_PUT_INVAL) ioflags |= IOF_INVAL;
  // Claims the highest sequential count, which encourages the file system to cluster the write.
  ioflags |= IOF_SEQMAX << IOF_SEQSHIFT;

  struct thread *td = curthread;
  struct iovec aiov;
  struct uio auio;
  // No base address is needed: SEG_NOCOPY says the data is already in the object's pages.
  one_segment(&auio, &aiov, nullptr, maxsize, poffset, SEG_NOCOPY, DIR_WRITE);
  int error = VOP_WRITE(vp, &auio, ioflags, td->td_ucred);
  cnt.v_vnodeout++;
  cnt.v_vnodepgsout += static_cast<uint32_t>(ncount);

  bool printed = false;
  if (error != 0 && ppsratecheck(&lastfail, &curfail, kMaxFailsPerSecond)) {
    printf("vnode_pager_putpages: I/O error %d\n", error);
    printed = true;
  }
  // `printed` lets the residual message follow an error message that has just used up this
  // second's allowance.
  if (auio.remaining != 0 && (printed || ppsratecheck(&lastfail, &curfail, kMaxFailsPerSecond)))
    printf("vnode_pager_putpages: residual I/O %d at %lu\n", auio.remaining,
           static_cast<unsigned long>(m[0]->pindex));
  for (int i = 0; i < ncount; i++) rtvals[i] = PAGER_OK;
  return rtvals[0];
}

// --- the vnode behind a fault --------------------------------------------------

extern "C" struct vnode *vnode_pager_lock(vm_object_t first_object) {
  // first_object is locked on entry and on return. The result is its nearest vnode along the
  // backing chain, referenced and share-locked, or null if there is none or its object is dead.
  struct thread *td = curthread;
  for (vm_object_t object = first_object; object != nullptr;) {
    if (object->type != OBJT_VNODE) {
      vm_object_t backing = object->backing_object;
      // The backing object is locked before the current one is let go, so the chain cannot change
      // in between; first_object stays locked throughout the walk.
      if (backing != nullptr) VM_OBJECT_LOCK(backing);
      if (object != first_object) VM_OBJECT_UNLOCK(object);
      object = backing;
      continue;
    }
    for (;;) {
      if (object->flags & OBJ_DEAD) {
        if (object != first_object) VM_OBJECT_UNLOCK(object);
        return nullptr;
      }
      auto *vp = static_cast<struct vnode *>(object->handle);
      // The interlock is taken while the object lock still protects the handle, then passed to
      // vget through LK_INTERLOCK, so the vnode cannot go away in the gap.
      VI_LOCK(vp);
      VM_OBJECT_UNLOCK(object);
      // vget may sleep, so no object lock is held across it.
      if (first_object != object) VM_OBJECT_UNLOCK(first_object);
      int error = vget(vp, LK_CANRECURSE | LK_INTERLOCK | LK_RETRY | LK_SHARED, td);
      VM_OBJECT_LOCK(first_object);
      if (error == 0) return vp;
      if (object != first_object) VM_OBJECT_LOCK(object);
      // With the locks dropped, vnode_pager_dealloc may have turned the object dead and cleared
      // its handle, so the type is tested before the handle is used again.
      if (object->type != OBJT_VNODE) {
        if (object != first_object) VM_OBJECT_UNLOCK(object);
        return nullptr;
      }
      printf("vnode_pager_lock: retrying\n");
    }
  }
  return nullptr;
}
