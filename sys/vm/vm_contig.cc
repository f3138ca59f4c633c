// Physically contiguous memory: finds a run of pages inside a physical
// window with a given alignment and boundary, takes it out of the paging
// system and maps it wired into the kernel map.

#include "sys/kernel.h"
#include "sys/errno.h"
#include "sys/param.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vmmeter.h"
#include "sys/mount.h"
#include "sys/pcpu.h"
#include "sys/vnode.h"
#include "vm/vm_contig.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_pageout.h"
#include "vm/vm_pager.h"
#include "vm/pmap.h"

int vm_old_contigmalloc;
TUNABLE_INT("vm.old_contigmalloc", &vm_old_contigmalloc);
SYSCTL_INT(_vm, OID_AUTO, old_contigmalloc, CTLFLAG_RW, &vm_old_contigmalloc, 0, "Use the old contigmalloc algorithm");

namespace {

// The contiguous pool is not a free queue here.
bool in_free_queue(vm_page_t m) { return m->queue - m->color == PQ_FREE; }
bool free_or_cached(vm_page_t m) { return in_free_queue(m) || vm_page_is_cached(m); }

bool acceptable(vm_page_t m, int pass) {
  return free_or_cached(m) || (pass == 1 && (m->queue == PQ_ACTIVE || m->queue == PQ_INACTIVE));
}

// Whether a run of size bytes at pa fits the window, alignment and boundary.
bool placement_ok(vm_paddr_t pa, vm_paddr_t size, vm_paddr_t low, vm_paddr_t high, vm_offset_t alignment,
                  vm_offset_t boundary) {
  if (pa < low || pa + size > high || (pa & (alignment - 1)) != 0) return false;
  return boundary == 0 || ((pa ^ (pa + size - 1)) & ~static_cast<vm_paddr_t>(boundary - 1)) == 0;
}

// Makes a page taken out of its free queue a claimed page.
void make_claimed(vm_page_t m) {
  if ((m->flags & PG_ZEROED) && (m->flags & PG_PHYS_CONTIG) == 0) vm_page_zero_count--;
  m->valid = VM_PAGE_BITS_ALL;
  m->flags = static_cast<uint16_t>(PG_NO_PV | (m->flags & PG_ZEROED));
  m->wire_count = 0;
  m->busy = 0;
}

// Takes a free page out of its queue and makes it a claimed page.
int vm_contig_unqueue_free(vm_page_t m) {
  mtx_lock_spin(&vm_page_queue_free_mtx);
  if (!in_free_queue(m)) {
    mtx_unlock_spin(&vm_page_queue_free_mtx);
    return EAGAIN;
  }
  vm_pageq_remove_nowakeup(m);
  mtx_unlock_spin(&vm_page_queue_free_mtx);
  make_claimed(m);
  return 0;
}

// Claims a whole run of free pages, or none of it: the pages are checked
// and taken out of their queues under one hold of the free-queue lock, so
// that none leaves its queue between the two.
bool unqueue_free_run(vm_page_t m, long n) {
  mtx_lock_spin(&vm_page_queue_free_mtx);
  for (long j = 0; j < n; j++) {
    if (!in_free_queue(&m[j])) {
      mtx_unlock_spin(&vm_page_queue_free_mtx);
      return false;
    }
  }
  for (long j = 0; j < n; j++) vm_pageq_remove_nowakeup(&m[j]);
  mtx_unlock_spin(&vm_page_queue_free_mtx);
  for (long j = 0; j < n; j++) make_claimed(&m[j]);
  return true;
}

// Makes an active or inactive page free or cached, if that needs no I/O.
// Empties one page of a candidate run, page queues locked: 0 when it was
// dealt with (cached, written or left clean), else EAGAIN or EBUSY.
int vm_contig_launder_page(vm_page_t m) {
  vm_object_t object = m->object;
  if (!VM_OBJECT_TRYLOCK(object)) return EAGAIN;
  if (vm_page_sleep_if_busy(m, TRUE, "vpctw0")) {
    VM_OBJECT_UNLOCK(object);
    mtx_lock(&vm_page_queue_mtx);
    return EBUSY;
  }
  vm_page_test_dirty(m);
  if (m->dirty == 0 && m->hold == 0) pmap_remove_all(m);
  if (m->dirty != 0) {
    if (object->flags & OBJ_DEAD) {
      VM_OBJECT_UNLOCK(object);
      return EAGAIN;
    }
    if (object->type == OBJT_VNODE) {
      // A file is cleaned whole, through its vnode.
      mtx_unlock(&vm_page_queue_mtx);
      auto *vp = static_cast<struct vnode *>(object->handle);
      vm_object_reference_locked(object);
      VM_OBJECT_UNLOCK(object);
      struct mount *mp;
      (void)vn_start_write(vp, &mp, WS_WAIT);
      struct thread *td = curthread;
      (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
      VM_OBJECT_LOCK(object);
      vm_object_page_clean(object, 0, 0, CLEAN_SYNC);
      VM_OBJECT_UNLOCK(object);
      (void)VOP_UNLOCK(vp, 0, td);
      vm_object_deallocate(object);
      vn_finished_write(mp);
      mtx_lock(&vm_page_queue_mtx);
      return 0;
    }
    if (vm_object_anonymous(object)) {
      vm_page_t mc[1] = {m};
      vm_pageout_flush(mc, 1, PAGER_PUT_SYNC);
    }
    VM_OBJECT_UNLOCK(object);
    return 0;
  }
  if (m->hold == 0) vm_page_cache(m);
  VM_OBJECT_UNLOCK(object);
  return 0;
}

// Launders pages of a queue until one is dealt with: 1 then, else 0.
int vm_contig_launder(int queue) {
  vm_page_t next;
  for (vm_page_t m = vm_page_queues[queue].pl.first(); m != nullptr; m = next) {
    next = tailq<vm_page, &vm_page::queue_link>::next(m);
    if (m->flags & PG_SCAN_MARKER) continue;
    int error = vm_contig_launder_page(m);
    if (error == 0) return 1;
    if (error == EBUSY) return 0;
  }
  return 0;
}

// Between passes of the old search: inactive pages first, then an active
// one after each inactive round, while laundering succeeds.
void launder_for_contig() {
  int inactl = 0, actl = 0;  // pages taken from each queue
  int inactmax = vm_page_queues[PQ_INACTIVE].lcnt, actmax = vm_page_queues[PQ_ACTIVE].lcnt;
  for (;;) {
    if (inactl < inactmax && vm_contig_launder(PQ_INACTIVE)) {
      inactl++;
      continue;
    }
    if (actl < actmax && vm_contig_launder(PQ_ACTIVE)) {
      actl++;
      inactl = 0;  // an active success sends it back to the inactive queue
      inactmax = vm_page_queues[PQ_INACTIVE].lcnt;
      continue;
    }
    break;
  }
}

// Frees a cached page of the run; false when it cannot be taken now.
bool free_cached(vm_page_t m) {
  vm_object_t object = m->object;
  if (m->hold != 0 || (m->flags & PG_BUSY) || m->busy) return false;
  bool owned = object != nullptr && VM_OBJECT_LOCKED(object);
  if (object != nullptr && !owned && !VM_OBJECT_TRYLOCK(object)) return false;
  vm_page_free(m);
  if (object != nullptr && !owned) VM_OBJECT_UNLOCK(object);
  return true;
}

// Claims one page of a run for the given pass; false when it can't be had.
bool claim(vm_page_t m, int pass) {
  for (;;) {
    if (pass == 1 && !free_or_cached(m)) {
      if ((m->queue != PQ_ACTIVE && m->queue != PQ_INACTIVE) || vm_contig_launder_page(m) != 0 ||
          !free_or_cached(m))
        return false;
    }
    if (vm_page_is_cached(m) && !free_cached(m)) return false;
    if (vm_contig_unqueue_free(m) == 0) return true;
    // A page that left the free and cache queues can't be claimed on this
    // pass: looking at it again would never end.
    if (!free_or_cached(m) && pass == 0) return false;
  }
}

}  // namespace

extern "C" void vm_page_release_contigl(vm_page_t m, vm_pindex_t count) {
  for (vm_pindex_t i = 0; i < count; i++, m++) {
    vm_page_flag_clear(m, PG_NO_PV);
    vm_page_free_toq(m);
  }
}

extern "C" void vm_page_release_contig(vm_page_t m, vm_pindex_t count) {
  mtx_lock(&vm_page_queue_mtx);
  vm_page_release_contigl(m, count);
  mtx_unlock(&vm_page_queue_mtx);
}

extern "C" vm_page_t vm_page_alloc_contig(vm_pindex_t npages, vm_paddr_t low, vm_paddr_t high,
                                          vm_offset_t alignment, vm_offset_t boundary) {
  vm_paddr_t size = ptoa(static_cast<vm_paddr_t>(npages));
  if (size == 0) panic("vm_page_alloc_contig: size must not be 0");
  if ((alignment & (alignment - 1)) != 0) panic("vm_page_alloc_contig: alignment must be a power of 2");
  if ((boundary & (boundary - 1)) != 0) panic("vm_page_alloc_contig: boundary must be a power of 2");
  long n = static_cast<long>(npages);
  for (int pass = 0; pass < 2; pass++) {
    long top = static_cast<long>(atop(high)) - first_page;
    long pos = (top < vm_page_array_size ? top : vm_page_array_size) - n;
    mtx_lock(&vm_page_queue_mtx);
    while (pos >= 0) {
      // The last candidate start at or below pos.
      long i = pos;
      for (; i >= 0; i--) {
        vm_page_t m = &vm_page_array[i];
        if (acceptable(m, pass) && placement_ok(m->phys_addr, size, low, high, alignment, boundary)) break;
      }
      if (i < 0) break;
      long bad = -1;
      for (long j = i + n - 1; j > i; j--) {
        vm_page_t m = &vm_page_array[j];
        if (m->phys_addr != vm_page_array[j - 1].phys_addr + PAGE_SIZE || !acceptable(m, pass)) {
          bad = j;
          break;
        }
      }
      if (bad >= 0) {
        pos = bad - n;
        continue;
      }
      // Claim from the top page down; give up on a page that can't be had.
      long k = i + n - 1;
      while (k >= i && claim(&vm_page_array[k], pass)) k--;
      if (k < i) {
        mtx_unlock(&vm_page_queue_mtx);
        return &vm_page_array[i];
      }
      vm_page_release_contigl(&vm_page_array[k + 1], static_cast<vm_pindex_t>(i + n - 1 - k));
      pos = k - n;
    }
    mtx_unlock(&vm_page_queue_mtx);
  }
  return nullptr;
}

namespace {

// The early kernel memory of a kernel that boots no board has no entries
// to fault on: the run is entered directly, and its free takes the pages.
void *map_run_early(vm_page_t m, vm_pindex_t npages, int flags) {
  vm_size_t size = ptoa(npages);
  vm_offset_t addr = kmem_alloc_nofault(kernel_map, size);
  if (addr == 0) return nullptr;
  VM_OBJECT_LOCK(kernel_object);
  vm_pindex_t base = static_cast<vm_pindex_t>(atop(addr - vm_map_min(kernel_map)));
  for (vm_pindex_t i = 0; i < npages; i++) {
    vm_page_t p = &m[i];
    vm_page_insert(p, kernel_object, base + i);
    p->wire_count = 1;
    cnt.v_wire_count++;
    pmap_qenter(addr + ptoa(i), &p, 1);
    if ((flags & M_ZERO) && (p->flags & PG_ZEROED) == 0) pmap_zero_page(p);
  }
  VM_OBJECT_UNLOCK(kernel_object);
  return reinterpret_cast<void *>(addr);
}

// Maps a claimed run wired into the kernel map, backed by the kernel
// object: freeing the range (contigfree) frees the pages with its entry.
void *contigmalloc2(vm_page_t m, vm_pindex_t npages, int flags) {
  if (kmem_is_early_map(kernel_map)) return map_run_early(m, npages, flags);
  vm_size_t size = ptoa(npages);
  vm_map_lock(kernel_map);
  vm_offset_t addr;
  if (vm_map_findspace(kernel_map, vm_map_min(kernel_map), size, &addr) != 0) {
    vm_map_unlock(kernel_map);
    return nullptr;
  }
  uint64_t offset = addr - vm_map_min(kernel_map);
  vm_object_reference(kernel_object);
  vm_map_insert(kernel_map, kernel_object, offset, addr, addr + size, VM_PROT_ALL, VM_PROT_ALL, 0);
  vm_map_unlock(kernel_map);
  VM_OBJECT_LOCK(kernel_object);
  for (vm_pindex_t i = 0; i < npages; i++) {
    vm_page_t p = &m[i];
    vm_page_insert(p, kernel_object, static_cast<vm_pindex_t>(atop(offset)) + i);
    if ((flags & M_ZERO) && (p->flags & PG_ZEROED) == 0) pmap_zero_page(p);
  }
  VM_OBJECT_UNLOCK(kernel_object);
  vm_map_wire(kernel_map, addr, addr + size, 0);
  return reinterpret_cast<void *>(addr);
}

// The older first-fit search from the bottom of memory, in three passes
// with laundering between them.
void *contigmalloc1(vm_size_t size, int flags, vm_paddr_t low, vm_paddr_t high, vm_offset_t alignment,
                    vm_offset_t boundary) {
  size = round_page(size);
  if (size == 0) panic("contigmalloc1: size must not be 0");
  if ((alignment & (alignment - 1)) != 0) panic("contigmalloc1: alignment must be a power of 2");
  if ((boundary & (boundary - 1)) != 0) panic("contigmalloc1: boundary must be a power of 2");
  long n = static_cast<long>(atop(size));
  long start = 0;  // carries over from pass to pass
  for (int pass = 2; pass >= 0; pass--) {
    mtx_lock(&vm_page_queue_mtx);
    for (long i = start; i + n <= vm_page_array_size; i++) {
      vm_page_t m = &vm_page_array[i];
      if (!free_or_cached(m) || !placement_ok(m->phys_addr, size, low, high, alignment, boundary)) continue;
      start = i + 1;  // where the search goes on if this run fails
      long j = 1;
      for (; j < n; j++)
        if (m[j].phys_addr != m[j - 1].phys_addr + PAGE_SIZE || !free_or_cached(&m[j])) break;
      if (j < n) continue;
      bool ok = true;
      for (j = 0; j < n && ok; j++)
        if (vm_page_is_cached(&m[j])) ok = free_cached(&m[j]);
      if (!ok || !unqueue_free_run(m, n)) continue;
      mtx_unlock(&vm_page_queue_mtx);
      void *addr = contigmalloc2(m, static_cast<vm_pindex_t>(n), flags);
      if (addr == nullptr) vm_page_release_contig(m, static_cast<vm_pindex_t>(n));
      return addr;
    }
    if (pass > 0) launder_for_contig();
    mtx_unlock(&vm_page_queue_mtx);
  }
  return nullptr;
}

}  // namespace

extern "C" void *contigmalloc(unsigned long size, struct malloc_type *type, int flags, vm_paddr_t low,
                              vm_paddr_t high, unsigned long alignment, unsigned long boundary) {
  void *ret;
  mtx_lock(&Giant);
  if (vm_old_contigmalloc) {
    ret = contigmalloc1(size, flags, low, high, alignment, boundary);
  } else {
    vm_pindex_t npages = static_cast<vm_pindex_t>(atop(round_page(size)));
    vm_page_t pages = vm_page_alloc_contig(npages, low, high, alignment, boundary);
    ret = nullptr;
    if (pages != nullptr) {
      ret = contigmalloc2(pages, npages, flags);
      if (ret == nullptr) vm_page_release_contig(pages, npages);
    }
  }
  mtx_unlock(&Giant);
  malloc_type_allocated(type, ret == nullptr ? 0 : round_page(size));
  return ret;
}

extern "C" void contigfree(void *addr, unsigned long size, struct malloc_type *type) {
  kmem_free(kernel_map, reinterpret_cast<vm_offset_t>(addr), size);
  malloc_type_freed(type, round_page(size));
}
