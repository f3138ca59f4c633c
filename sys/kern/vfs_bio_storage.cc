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
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "vm/pmap.h"
#include "vm/vm_extern.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pageout.h"
#include "sys/vmmeter.h"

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

namespace {

vm_object_t buf_object(const struct buf *bp) { return bp->b_bufobj->bo_object; }
int page_offset_of(int64_t off) { return static_cast<int>(off & PAGE_MASK); }
int64_t next_page(int64_t off) { return (off + PAGE_SIZE) & ~static_cast<int64_t>(PAGE_MASK); }

// Maps the buffer's pages at its page-aligned address.
void remap_pages(struct buf *bp) { pmap_qenter(page_base(bp), bp->b_pages, bp->b_npages); }

// Puts the object's pages back in place of every bogus_page entry; true when
// there was one.
bool restore_bogus(struct buf *bp, const char *missing) {
  bool found = false;
  for (int i = 0; i < bp->b_npages; i++) {
    if (bp->b_pages[i] != bogus_page) continue;
    bp->b_pages[i] = object_page(bp, i, missing);
    found = true;
  }
  return found;
}

// Gives back the pages past the first `keep` entries.
void vmio_shrink(struct buf *bp, int keep) {
  vm_object_t obj = buf_object(bp);
  VM_OBJECT_LOCK(obj);
  mtx_lock(&vm_page_queue_mtx);
  for (int i = keep; i < bp->b_npages; i++) {
    vm_page_t m = bp->b_pages[i];
    // Sleeping drops the page-queue lock; take it back before looking again.
    while (vm_page_sleep_if_busy(m, 1, "biodep")) mtx_lock(&vm_page_queue_mtx);
    bp->b_pages[i] = nullptr;
    vm_page_unwire(m, 0);
  }
  mtx_unlock(&vm_page_queue_mtx);
  VM_OBJECT_UNLOCK(obj);
  pmap_qremove(page_base(bp) + ptoa(keep), bp->b_npages - keep);
  bp->b_npages = keep;
}

// Takes the object's pages until the buffer holds `want` of them, and keeps
// B_CACHE only when the bytes newly covered are all valid.
void vmio_grow(struct buf *bp, int want, int size) {
  vm_object_t obj = buf_object(bp);
  VM_OBJECT_LOCK(obj);
  while (bp->b_npages < want) {
    vm_pindex_t pi = static_cast<vm_pindex_t>(bp->b_offset / PAGE_SIZE) + static_cast<vm_pindex_t>(bp->b_npages);
    vm_page_t m = vm_page_lookup(obj, pi);
    if (m == nullptr) {
      m = vm_page_alloc(obj, pi, ALLOC_CLASS_SYSTEM | ALLOC_WIRED | ALLOC_NO_BUSY);
      if (m == nullptr) {
        bcounter_add(&vm_pageout_deficit, want - bp->b_npages);
        VM_OBJECT_UNLOCK(obj);
        vm_wait();
        VM_OBJECT_LOCK(obj);
        continue;
      }
      bp->b_flags &= ~B_CACHE;
      bp->b_pages[bp->b_npages++] = m;
      continue;
    }
    mtx_lock(&vm_page_queue_mtx);
    if (vm_page_sleep_if_busy(m, 0, "pgtblk")) continue;  // look it up again
    if (!curproc_is_pageproc() && vm_page_is_cached(m) &&
        cnt.v_free_count + cnt.v_cache_count < cnt.v_free_min + cnt.v_cache_min)
      pagedaemon_wakeup();
    vm_page_wire(m);
    mtx_unlock(&vm_page_queue_mtx);
    bp->b_pages[bp->b_npages++] = m;
  }

  // The bytes from b_bcount to size, page piece by page piece.
  int toff = bp->b_bcount;
  int tinc = PAGE_SIZE - page_offset_of(bp->b_offset + toff);
  while ((bp->b_flags & B_CACHE) && toff < size) {
    if (tinc > size - toff) tinc = size - toff;
    int pi = (page_offset_of(bp->b_offset) + toff) >> PAGE_SHIFT;
    if (!vm_page_is_valid(bp->b_pages[pi], page_offset_of(bp->b_offset + toff), tinc)) bp->b_flags &= ~B_CACHE;
    toff += tinc;
    tinc = PAGE_SIZE;
  }
  VM_OBJECT_UNLOCK(obj);

  bp->b_data = reinterpret_cast<char *>(page_base(bp));
  remap_pages(bp);
  bp->b_data += page_offset_of(bp->b_offset);
}

int allocbuf_vmio(struct buf *bp, int size) {
  if (bp->b_flags & B_MALLOC) panic("allocbuf: VMIO buffer can't be malloced");
  int newbsize = roundup2(size, DEV_BSIZE);
  int want = size == 0 ? 0 : static_cast<int>(atop(round_page(static_cast<vm_offset_t>(page_offset_of(bp->b_offset) + newbsize))));
  if (size == 0 || bp->b_bufsize == 0) bp->b_flags |= B_CACHE;
  if (newbsize < bp->b_bufsize) {
    if (want < bp->b_npages) vmio_shrink(bp, want);
  } else if (size > bp->b_bcount) {
    vmio_grow(bp, want, size);
  }
  if (newbsize < bp->b_bufsize) bufspacewakeup();
  bp->b_bufsize = newbsize;
  bp->b_bcount = size;
  return 1;
}

}  // namespace

extern "C" int allocbuf(struct buf *bp, int size) {
  if (buf_islocked(bp) == 0) panic("allocbuf: buffer not busy");
  if (bp->b_kvasize < size) panic("allocbuf: buffer too small");
  if ((bp->b_flags & B_VMIO) == 0) return allocbuf_plain(bp, size);
  return allocbuf_vmio(bp, size);
}

extern "C" void vm_hold_load_pages(struct buf *bp, vm_offset_t from, vm_offset_t to) {
  to = round_page(to);
  from = round_page(from);
  const int first = static_cast<int>((from - page_base(bp)) >> PAGE_SHIFT);
  int index = first;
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
    bp->b_pages[index] = p;
  }
  VM_OBJECT_UNLOCK(kernel_object);
  // The new pages are mapped as one run: nothing reads the range before
  // the buffer is returned.
  if (index > first) pmap_qenter(from, &bp->b_pages[first], index - first);
  bp->b_npages = index;
}

extern "C" void vm_hold_free_pages(struct buf *bp, vm_offset_t from, vm_offset_t to) {
  from = round_page(from);
  to = round_page(to);
  const int newnpages = static_cast<int>((from - page_base(bp)) >> PAGE_SHIFT);
  const int end = imin(bp->b_npages, newnpages + static_cast<int>((to - from) >> PAGE_SHIFT));
  if (end <= newnpages) {
    bp->b_npages = newnpages;
    return;
  }
  // The range goes out of the buffer's mapping in one run. Its pages are
  // then freed from the last: each is the kernel object's page just below
  // the one removed before it, the root its tree is left with, so every
  // removal after the first starts at the root.
  pmap_qremove(from, end - newnpages);
  VM_OBJECT_LOCK(kernel_object);
  mtx_lock(&vm_page_queue_mtx);
  for (int index = end - 1; index >= newnpages; index--) {
    vm_page_t p = bp->b_pages[index];
    if (p == nullptr) continue;
    if (p->busy != 0 || (p->flags & PG_BUSY))
      printf("vm_hold_free_pages: blkno: %jd, lblkno: %jd\n", static_cast<intmax_t>(bp->b_blkno),
             static_cast<intmax_t>(bp->b_lblkno));
    bp->b_pages[index] = nullptr;
    vm_page_unwire(p, 0);
    vm_page_free(p);
  }
  mtx_unlock(&vm_page_queue_mtx);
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
  bp->b_flags &= ~B_INVAL;
  bp->b_ioflags &= ~BIO_ERROR;
  vm_object_t obj = buf_object(bp);
  VM_OBJECT_LOCK(obj);
  if (bp->b_npages == 1 && bp->b_bufsize < PAGE_SIZE && page_offset_of(bp->b_offset) == 0) {
    vm_page_t m = bp->b_pages[0];
    int mask = (1 << (bp->b_bufsize / DEV_BSIZE)) - 1;
    if (m == bogus_page || (m->valid & mask) == mask) {
      VM_OBJECT_UNLOCK(obj);
      bp->b_resid = 0;
      return;
    }
    if ((m->flags & PG_ZEROED) == 0 && (m->valid & mask) == 0) {
      bzero(bp->b_data, static_cast<size_t>(bp->b_bufsize));
      m->valid = static_cast<uint8_t>(m->valid | mask);
      VM_OBJECT_UNLOCK(obj);
      bp->b_resid = 0;
      return;
    }
  }
  char *sa = bp->b_data;
  char *end = bp->b_data + bp->b_bufsize;
  for (int i = 0; i < bp->b_npages; i++, sa = reinterpret_cast<char *>(trunc_page(va_of(sa)) + PAGE_SIZE)) {
    char *ea = reinterpret_cast<char *>(trunc_page(va_of(sa)) + PAGE_SIZE);
    if (ea > end) ea = end;
    vm_page_t m = bp->b_pages[i];
    if (m == bogus_page) continue;
    int j = static_cast<int>(va_of(sa) & PAGE_MASK) / DEV_BSIZE;
    int mask = ((1 << static_cast<int>((ea - sa) / DEV_BSIZE)) - 1) << j;
    if ((m->valid & mask) == mask) continue;
    if ((m->flags & PG_ZEROED) == 0) {
      if ((m->valid & mask) == 0) {
        bzero(sa, static_cast<size_t>(ea - sa));
      } else {
        for (char *p = sa; p < ea; p += DEV_BSIZE, j++)
          if ((m->valid & (1 << j)) == 0) bzero(p, DEV_BSIZE);
      }
    }
    m->valid = static_cast<uint8_t>(m->valid | mask);
  }
  VM_OBJECT_UNLOCK(obj);
  bp->b_resid = 0;
}

namespace {

// Drops the holds on the first n pages of bp and forgets them.
void unhold_pages(struct buf *bp, int n) {
  mtx_lock(&vm_page_queue_mtx);
  for (int i = 0; i < n; i++) {
    vm_page_unhold(bp->b_pages[i]);
    bp->b_pages[i] = nullptr;
  }
  mtx_unlock(&vm_page_queue_mtx);
}

}  // namespace

// The caller's pages are held and mapped into the physical-I/O buffer's own
// range, so the device moves the bytes straight to or from user memory.
extern "C" int vmapbuf(struct buf *bp) {
  if (bp->b_bufsize < 0) return -1;
  vm_prot_t prot = bp->b_iocmd == BIO_READ ? VM_PROT_READ | VM_PROT_WRITE : VM_PROT_READ;
  pmap_t pmap = vmspace_pmap(curthread->td_proc->p_vmspace);
  auto uaddr = reinterpret_cast<vm_offset_t>(bp->b_data);
  vm_offset_t end = uaddr + static_cast<vm_offset_t>(bp->b_bufsize);
  int pidx = 0;
  for (vm_offset_t addr = trunc_page(uaddr); addr < end; addr += PAGE_SIZE, pidx++) {
    if (pidx == BUF_MAXPAGES) panic("vmapbuf: mapped more than MAXPHYS");
    vm_page_t m;
    do {
      // The first page is faulted at the buffer's own address, which may
      // lie past the page's start.
      caddr_t at = reinterpret_cast<caddr_t>(pidx == 0 ? uaddr : addr);
      if (vm_fault_quick(at, prot) < 0) {
        unhold_pages(bp, pidx);
        return -1;
      }
      m = pmap_extract_and_hold(pmap, addr, prot);
    } while (m == nullptr);
    bp->b_pages[pidx] = m;
  }
  char *kva = bp->b_saveaddr;
  pmap_qenter(reinterpret_cast<vm_offset_t>(kva), bp->b_pages, pidx);
  bp->b_npages = pidx;
  bp->b_saveaddr = bp->b_data;
  bp->b_data = kva + (uaddr & PAGE_MASK);
  return 0;
}

extern "C" void vunmapbuf(struct buf *bp) {
  int npages = bp->b_npages;
  pmap_qremove(trunc_page(reinterpret_cast<vm_offset_t>(bp->b_data)), npages);
  unhold_pages(bp, npages);
  bp->b_npages = 0;
  bp->b_data = bp->b_saveaddr;
}

// Page state around I/O. Buffers without pages have nothing to do here.

extern "C" void vfs_page_set_valid(struct buf *bp, int64_t off, int, vm_page_t m) {
  int64_t eoff = next_page(off);
  if (eoff > bp->b_offset + bp->b_bcount) eoff = bp->b_offset + bp->b_bcount;
  if (eoff > off) vm_page_set_validclean(m, page_offset_of(off), static_cast<int>(eoff - off));
}

extern "C" void vfs_busy_pages(struct buf *bp, int clear_modify) {
  if ((bp->b_flags & B_VMIO) == 0) return;
  vm_object_t obj = buf_object(bp);
  // Dirtiness seen through mappings is caught before they go away.
  vfs_setdirty(bp);
  VM_OBJECT_LOCK(obj);
retry:
  mtx_lock(&vm_page_queue_mtx);
  for (int i = 0; i < bp->b_npages; i++)
    if (vm_page_sleep_if_busy(bp->b_pages[i], 0, "vbpage")) goto retry;
  bool bogus = false;
  int64_t foff = bp->b_offset;
  for (int i = 0; i < bp->b_npages; i++, foff = next_page(foff)) {
    vm_page_t m = bp->b_pages[i];
    if ((bp->b_flags & B_CLUSTER) == 0) {  // a cluster's parts did this already
      vm_object_pip_add(obj, 1);
      vm_page_io_start(m);
    }
    pmap_remove_all(m);
    if (clear_modify) {
      vfs_page_set_valid(bp, foff, i, m);
    } else if (m->valid == VM_PAGE_BITS_ALL && (bp->b_flags & B_CACHE) == 0) {
      // The device must not overwrite what is already valid.
      bp->b_pages[i] = bogus_page;
      bogus = true;
    }
  }
  mtx_unlock(&vm_page_queue_mtx);
  VM_OBJECT_UNLOCK(obj);
  if (bogus) remap_pages(bp);
}

extern "C" void vfs_unbusy_pages(struct buf *bp) {
  runningbufwakeup(bp);
  if ((bp->b_flags & B_VMIO) == 0) return;
  vm_object_t obj = buf_object(bp);
  VM_OBJECT_LOCK(obj);
  mtx_lock(&vm_page_queue_mtx);
  if (restore_bogus(bp, "vfs_unbusy_pages: page missing\n")) remap_pages(bp);
  for (int i = 0; i < bp->b_npages; i++) {
    vm_object_pip_subtract(obj, 1);
    vm_page_io_finish(bp->b_pages[i]);
  }
  vm_object_pip_wakeupn(obj, 0);
  mtx_unlock(&vm_page_queue_mtx);
  VM_OBJECT_UNLOCK(obj);
}

extern "C" void vfs_setdirty(struct buf *bp) {
  if ((bp->b_flags & B_VMIO) == 0 || bp->b_bufsize == 0 || bp->b_npages == 0) return;
  vm_object_t obj = bp->b_pages[0]->object;
  VM_OBJECT_LOCK(obj);
  int oflags = obj->flags & (OBJ_WRITEABLE | OBJ_MAYBE_DIRTY);
  if (oflags == OBJ_WRITEABLE) printf("Warning: object %p writeable but not mightbedirty\n", static_cast<void *>(obj));
  if (oflags == OBJ_MAYBE_DIRTY) printf("Warning: object %p mightbedirty but not writeable\n", static_cast<void *>(obj));
  if (obj->flags & (OBJ_MAYBE_DIRTY | OBJ_CLEANING)) {
    mtx_lock(&vm_page_queue_mtx);
    int first = bp->b_npages, last = -1;
    for (int i = 0; i < bp->b_npages; i++) {
      vm_page_test_dirty(bp->b_pages[i]);
      if (bp->b_pages[i]->dirty == 0) continue;
      if (first == bp->b_npages) first = i;
      last = i;
    }
    mtx_unlock(&vm_page_queue_mtx);
    int boffset = (first << PAGE_SHIFT) - page_offset_of(bp->b_offset);
    int eoffset = ((last + 1) << PAGE_SHIFT) - page_offset_of(bp->b_offset);
    if (eoffset > bp->b_bcount) eoffset = bp->b_bcount;
    if (boffset < eoffset) {
      if (static_cast<uint32_t>(bp->b_dirtyoff) > static_cast<uint32_t>(boffset)) bp->b_dirtyoff = boffset;
      if (static_cast<uint32_t>(bp->b_dirtyend) < static_cast<uint32_t>(eoffset)) bp->b_dirtyend = eoffset;
    }
  }
  VM_OBJECT_UNLOCK(obj);
}

extern "C" void vfs_clean_pages(struct buf *bp) {
  if ((bp->b_flags & B_VMIO) == 0) return;
  vm_object_t obj = buf_object(bp);
  VM_OBJECT_LOCK(obj);
  mtx_lock(&vm_page_queue_mtx);
  int64_t foff = bp->b_offset;
  for (int i = 0; i < bp->b_npages; i++, foff = next_page(foff)) vfs_page_set_valid(bp, foff, i, bp->b_pages[i]);
  mtx_unlock(&vm_page_queue_mtx);
  VM_OBJECT_UNLOCK(obj);
}

extern "C" void vfs_bio_set_validclean(struct buf *bp, int base, int size) {
  if ((bp->b_flags & B_VMIO) == 0) return;
  base += page_offset_of(bp->b_offset);
  int n = PAGE_SIZE - (base & PAGE_MASK);
  vm_object_t obj = buf_object(bp);
  VM_OBJECT_LOCK(obj);
  mtx_lock(&vm_page_queue_mtx);
  for (int i = base / PAGE_SIZE; size > 0 && i < bp->b_npages; i++) {
    if (n > size) n = size;
    vm_page_set_validclean(bp->b_pages[i], base & PAGE_MASK, n);
    base += n;
    size -= n;
    n = PAGE_SIZE;
  }
  mtx_unlock(&vm_page_queue_mtx);
  VM_OBJECT_UNLOCK(obj);
}
