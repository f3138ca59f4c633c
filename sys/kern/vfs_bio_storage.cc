// Buffer storage: malloc memory for small buffers, wired kernel-object pages
// for the others, the pages of a vnode's VM object for page-backed buffers,
// and the mapping of user pages into physical-I/O buffers.

#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/vnode.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/systm.h"
#include "vfs_bio_internal.h"
#include "vm/pmap.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"

#ifndef VM_MIN_KERNEL_ADDRESS
// The directory seen through itself: the lowest kernel address.
#define VM_MIN_KERNEL_ADDRESS (PTMAP_ADDRESS + PTDPTDI * PAGE_SIZE)
#endif

MALLOC_DEFINE(M_BIOBUF, "BIO buffer", "BIO buffer");

namespace {
constexpr int kMallocMax = 2048;  // largest buffer kept in malloc memory

vm_offset_t va_of(const char *p) { return reinterpret_cast<vm_offset_t>(p); }
vm_offset_t page_base(const struct buf *bp) { return trunc_page(va_of(bp->b_data)); }

// Gives the malloc space back to the accounting (the memory itself is freed
// by the caller).
void drop_malloc_space(struct buf *bp) {
  if (bp->b_bufsize != 0) {
    bcounter_add(&bufmallocspace, -bp->b_bufsize);
    bufspacewakeup();
  }
}

int allocbuf_plain(struct buf *bp, int size) {
  int mbsize = roundup2(size, DEV_BSIZE);
  int newbsize = (bp->b_flags & B_MALLOC) ? mbsize : round_page(size);

  if (newbsize < bp->b_bufsize) {
    if (bp->b_flags & B_MALLOC) {
      if (newbsize != 0) {
        bp->b_bcount = size;
        return 1;
      }
      free(bp->b_data, M_BIOBUF);
      drop_malloc_space(bp);
      bp->b_bufsize = 0;
      bp->b_saveaddr = bp->b_kvabase;
      bp->b_data = bp->b_saveaddr;
      bp->b_bcount = 0;
      bp->b_flags &= ~B_MALLOC;
      return 1;
    }
    vm_hold_free_pages(bp, va_of(bp->b_data) + static_cast<vm_offset_t>(newbsize),
                       va_of(bp->b_data) + static_cast<vm_offset_t>(bp->b_bufsize));
  } else if (newbsize > bp->b_bufsize) {
    if (bufmallocspace < maxbufmallocspace && bp->b_bufsize == 0 && mbsize <= kMallocMax) {
      bp->b_data = static_cast<char *>(malloc(static_cast<size_t>(mbsize), M_BIOBUF, M_WAITOK));
      bp->b_bufsize = mbsize;
      bp->b_bcount = size;
      bp->b_flags |= B_MALLOC;
      bcounter_add(&bufmallocspace, mbsize);
      return 1;
    }
    char *origbuf = nullptr;
    int origbufsize = 0;
    if (bp->b_flags & B_MALLOC) {
      // Moves from malloc memory into pages of the buffer's own range.
      origbuf = bp->b_data;
      origbufsize = bp->b_bufsize;
      bp->b_data = bp->b_kvabase;
      drop_malloc_space(bp);
      bp->b_bufsize = 0;
      bp->b_flags &= ~B_MALLOC;
      newbsize = round_page(newbsize);
    }
    vm_hold_load_pages(bp, va_of(bp->b_data) + static_cast<vm_offset_t>(bp->b_bufsize),
                       va_of(bp->b_data) + static_cast<vm_offset_t>(newbsize));
    if (origbuf != nullptr) {
      bcopy(origbuf, bp->b_data, static_cast<size_t>(origbufsize));
      free(origbuf, M_BIOBUF);
    }
  }
  if (newbsize < bp->b_bufsize) bufspacewakeup();
  bp->b_bufsize = newbsize;
  bp->b_bcount = size;
  return 1;
}

vm_pindex_t kernel_pindex(vm_offset_t va) { return static_cast<vm_pindex_t>(atop(va - VM_MIN_KERNEL_ADDRESS)); }

// The object's page for entry i of a page-backed buffer.
vm_page_t object_page(struct buf *bp, int i, const char *missing) {
  vm_object_t obj = bp->b_bufobj->bo_object;
  vm_page_t m = vm_page_lookup(obj, static_cast<vm_pindex_t>(bp->b_offset / PAGE_SIZE) + static_cast<vm_pindex_t>(i));
  if (m == nullptr) panic("%s", missing);
  return m;
}

// A character device that is a disk.
bool is_disk(struct vnode *vp) {
  return vp->v_type == VCHR && vp->v_rdev != nullptr && vp->v_rdev->si_devsw != nullptr &&
         (vp->v_rdev->si_devsw->d_flags & D_DISK);
}

}  // namespace

extern "C" int allocbuf(struct buf *bp, int size) {
  if (buf_islocked(bp) == 0) panic("allocbuf: buffer not busy");
  if (bp->b_kvasize < size) panic("allocbuf: buffer too small");
  if ((bp->b_flags & B_VMIO) == 0) return allocbuf_plain(bp, size);
  // interim: page-backed buffers come with the vnode's VM objects; no path
  // makes one yet.
  panic("allocbuf: page-backed buffers are not built yet");
}

extern "C" void vm_hold_load_pages(struct buf *bp, vm_offset_t from, vm_offset_t to) {
  to = round_page(to);
  from = round_page(from);
  int index = static_cast<int>((from - page_base(bp)) >> PAGE_SHIFT);
  VM_OBJECT_LOCK(kernel_object);
  for (vm_offset_t pg = from; pg < to; pg += PAGE_SIZE, index++) {
    vm_page_t p;
    while ((p = vm_page_alloc(kernel_object, kernel_pindex(pg),
                              ALLOC_CLASS_SYSTEM | ALLOC_WIRED | ALLOC_NO_BUSY)) == nullptr) {
      bcounter_add(&vm_pageout_deficit, static_cast<int>((to - pg) >> PAGE_SHIFT));
      VM_OBJECT_UNLOCK(kernel_object);
      vm_wait();
      VM_OBJECT_LOCK(kernel_object);
    }
    p->valid = VM_PAGE_BITS_ALL;
    pmap_qenter(pg, &p, 1);
    bp->b_pages[index] = p;
  }
  VM_OBJECT_UNLOCK(kernel_object);
  bp->b_npages = index;
}

extern "C" void vm_hold_free_pages(struct buf *bp, vm_offset_t from, vm_offset_t to) {
  from = round_page(from);
  to = round_page(to);
  int newnpages = static_cast<int>((from - page_base(bp)) >> PAGE_SHIFT);
  int index = newnpages;
  VM_OBJECT_LOCK(kernel_object);
  for (vm_offset_t pg = from; pg < to; pg += PAGE_SIZE, index++) {
    vm_page_t p = bp->b_pages[index];
    if (p == nullptr || index >= bp->b_npages) continue;
    if (p->busy != 0 || (p->flags & PG_BUSY))
      printf("vm_hold_free_pages: blkno: %jd, lblkno: %jd\n", static_cast<intmax_t>(bp->b_blkno),
             static_cast<intmax_t>(bp->b_lblkno));
    bp->b_pages[index] = nullptr;
    pmap_qremove(pg, 1);
    mtx_lock(&vm_page_queue_mtx);
    vm_page_unwire(p, 0);
    vm_page_free(p);
    mtx_unlock(&vm_page_queue_mtx);
  }
  VM_OBJECT_UNLOCK(kernel_object);
  bp->b_npages = newnpages;
}

extern "C" void vfs_vmio_release(struct buf *bp) {
  vm_object_t obj = bp->b_bufobj != nullptr ? bp->b_bufobj->bo_object : nullptr;
  if (obj != nullptr) VM_OBJECT_LOCK(obj);
  mtx_lock(&vm_page_queue_mtx);
  for (int i = 0; i < bp->b_npages; i++) {
    vm_page_t m = bp->b_pages[i];
    bp->b_pages[i] = nullptr;
    vm_page_unwire(m, 0);
    if ((m->flags & PG_BUSY) || m->busy != 0 || m->wire_count != 0) continue;
    if ((bp->b_flags & B_ASYNC) == 0 && m->valid == 0 && m->hold == 0) {
      pmap_remove_all(m);
      vm_page_free(m);
    } else if (bp->b_flags & B_DIRECT) {
      vm_page_try_to_free(m);
    } else {
      vm_page_try_to_cache(m);
    }
  }
  mtx_unlock(&vm_page_queue_mtx);
  if (obj != nullptr) VM_OBJECT_UNLOCK(obj);
  pmap_qremove(page_base(bp), bp->b_npages);
  if (bp->b_bufsize != 0) {
    bufspacewakeup();
    bp->b_bufsize = 0;
  }
  bp->b_npages = 0;
  bp->b_flags &= ~B_VMIO;
  if (bp->b_bufobj != nullptr) brelvp(bp);
}

// The page walk of brelse for a page-backed buffer: puts real pages back in
// place of bogus_page, invalidates what a failed or uncached transfer left,
// and releases the pages when the buffer gives up its storage.
void brelse_pages(struct buf *bp) {
  // A network file system keeps the pages of its dirty buffers as they are.
  struct vnode *vp = bp->b_vp;
  bool keep_pages = vp != nullptr && vp->v_mount != nullptr && vp->v_mount->mnt_vfc != nullptr &&
                    (vp->v_mount->mnt_vfc->vfc_flags & VFC_NETWORK) && !is_disk(vp) &&
                    (bp->b_flags & B_DELWRI);
  if (keep_pages) {
    if (bp->b_flags & (B_INVAL | B_RELBUF)) vfs_vmio_release(bp);
    return;
  }
  vm_object_t obj = bp->b_bufobj->bo_object;
  VM_OBJECT_LOCK(obj);
  int64_t foff = bp->b_offset;
  int resid = bp->b_bufsize;
  for (int i = 0; i < bp->b_npages; i++) {
    vm_page_t m = bp->b_pages[i];
    bool was_bogus = false;
    if (m == bogus_page) {
      was_bogus = true;
      for (int j = i; j < bp->b_npages; j++)
        if (bp->b_pages[j] == bogus_page) bp->b_pages[j] = object_page(bp, j, "brelse: page missing\n");
      if ((bp->b_flags & B_INVAL) == 0) pmap_qenter(page_base(bp), bp->b_pages, bp->b_npages);
      m = bp->b_pages[i];
    }
    if ((bp->b_flags & B_NOCACHE) || (bp->b_ioflags & BIO_ERROR)) {
      int poffset = static_cast<int>(foff & PAGE_MASK);
      int presid = imin(PAGE_SIZE - poffset, resid);
      mtx_lock(&vm_page_queue_mtx);
      vm_page_set_invalid(m, poffset, presid);
      mtx_unlock(&vm_page_queue_mtx);
      if (was_bogus) printf("avoided corruption bug in bogus_page/brelse code\n");
    }
    resid -= PAGE_SIZE - static_cast<int>(foff & PAGE_MASK);
    foff = (foff + PAGE_SIZE) & ~static_cast<int64_t>(PAGE_MASK);
  }
  VM_OBJECT_UNLOCK(obj);
  if (bp->b_flags & (B_INVAL | B_RELBUF)) vfs_vmio_release(bp);
}

extern "C" void vfs_bio_clrbuf(struct buf *bp) {
  if ((bp->b_flags & (B_VMIO | B_MALLOC)) != B_VMIO) {
    bzero(bp->b_data, static_cast<size_t>(bp->b_bcount));
    bp->b_resid = 0;
    return;
  }
  // interim: page-backed buffers come with the vnode's VM objects.
  panic("vfs_bio_clrbuf: page-backed buffers are not built yet");
}

// interim: user pages are not mapped into the buffer yet: the user bytes are
// copied through the buffer's own memory. Mapping with held pages replaces it.
extern "C" int vmapbuf(struct buf *bp) {
  if (bp->b_bufsize < 0 || bp->b_bufsize > bp->b_kvasize) return -1;
  // Reading the whole range proves it is there; a write needs the bytes.
  if (copyin(bp->b_data, bp->b_saveaddr, static_cast<size_t>(bp->b_bufsize)) != 0) return -1;
  bp->b_uaddr = bp->b_data;
  bp->b_data = bp->b_saveaddr;
  return 0;
}

extern "C" void vunmapbuf(struct buf *bp) {
  int32_t moved = bp->b_bcount - bp->b_resid;
  if (bp->b_iocmd == BIO_READ && moved > 0) {
    if (copyout(bp->b_data, bp->b_uaddr, static_cast<size_t>(moved)) != 0) {
      bp->b_ioflags |= BIO_ERROR;
      bp->b_error = EFAULT;
    }
  }
  bp->b_data = bp->b_saveaddr;
}

// Page state around I/O. Buffers without pages have nothing to do here.
// interim: page-backed buffers come with the vnode's VM objects; until then
// no buffer has B_VMIO and these steps apply to none.
extern "C" void vfs_busy_pages(struct buf *bp, int) {
  KASSERT((bp->b_flags & B_VMIO) == 0, ("vfs_busy_pages: page-backed buffer %p", bp));
}

extern "C" void vfs_unbusy_pages(struct buf *bp) {
  runningbufwakeup(bp);
  KASSERT((bp->b_flags & B_VMIO) == 0, ("vfs_unbusy_pages: page-backed buffer %p", bp));
}

extern "C" void vfs_setdirty(struct buf *bp) {
  KASSERT((bp->b_flags & B_VMIO) == 0, ("vfs_setdirty: page-backed buffer %p", bp));
}

extern "C" void vfs_clean_pages(struct buf *bp) {
  KASSERT((bp->b_flags & B_VMIO) == 0, ("vfs_clean_pages: page-backed buffer %p", bp));
}
