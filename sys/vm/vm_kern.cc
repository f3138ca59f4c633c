// Kernel memory: the kernel map over the kernel window and its submaps,
// and the page-granular allocators every other kernel memory user stands
// on (wired zero-filled memory, bare address space, malloc's slabs, and
// pageable space for exec arguments).

#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/proc.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/vmmeter.h"
#include "vm/pmap.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"

#ifndef VM_MIN_KERNEL_ADDRESS
// The directory seen through itself: the lowest kernel address.
#define VM_MIN_KERNEL_ADDRESS (PTMAP_ADDRESS + PTDPTDI * PAGE_SIZE)
#endif

vm_map_t kernel_map;  // the map of the kernel window, from kmem_init on
vm_map_t kmem_map;

namespace {

// A page's index in kernel_object or kmem_object is its distance from the
// lowest kernel address, so either object may back any kernel address.
uint64_t kernel_offset(vm_offset_t va) { return static_cast<uint64_t>(va - VM_MIN_KERNEL_ADDRESS); }
vm_pindex_t kernel_pindex(vm_offset_t va) { return static_cast<vm_pindex_t>(atop(kernel_offset(va))); }

bool find_space(vm_map_t map, vm_size_t size, vm_offset_t *addr) {
  return vm_map_findspace(map, vm_map_min(map), size, addr) == 0;
}

}  // namespace

// Failures of no-wait allocations for want of pages are counted always but
// logged only at the first one and then at most once a minute.
int kmem_out_of_pages_count;
time_t kmem_out_of_pages_logged;

extern "C" void kmem_report_out_of_pages(void) {
  constexpr time_t kLogInterval = 60;
  ++kmem_out_of_pages_count;
  if (kmem_out_of_pages_count == 1 || time_uptime - kmem_out_of_pages_logged >= kLogInterval) {
    kern_log(LOG_ERR, "Kernel out of physical pages (error count: %d)\n", kmem_out_of_pages_count);
    kmem_out_of_pages_logged = time_uptime;
  }
}

extern "C" vm_offset_t kmem_alloc_nofault(vm_map_t map, vm_size_t size) {
  if (kmem_is_early_map(map)) return kmem_early_alloc_nofault(map, size);
  size = round_page(size);
  vm_offset_t addr = vm_map_min(map);
  int rv = vm_map_find(map, nullptr, 0, &addr, size, 1, VM_PROT_ALL, VM_PROT_ALL, INSERT_NOFAULT);
  return rv == KR_SUCCESS ? addr : 0;
}

extern "C" vm_offset_t kmem_alloc(vm_map_t map, vm_size_t size) {
  if (kmem_is_early_map(map)) return kmem_early_alloc(map, size);
  size = round_page(size);
  vm_map_lock(map);
  vm_offset_t addr;
  if (!find_space(map, size, &addr)) {
    vm_map_unlock(map);
    return 0;
  }
  vm_object_reference(kernel_object);
  vm_map_insert(map, kernel_object, kernel_offset(addr), addr, addr + size, VM_PROT_ALL, VM_PROT_ALL, 0);
  vm_map_unlock(map);

  VM_OBJECT_LOCK(kernel_object);
  for (vm_size_t i = 0; i < size; i += PAGE_SIZE) {
    vm_page_t m = vm_page_grab(kernel_object, kernel_pindex(addr + i), ALLOC_ZERO | ALLOC_NO_BUSY | ALLOC_RETRY);
    m->valid = VM_PAGE_BITS_ALL;
    mtx_lock(&vm_page_queue_mtx);
    vm_page_unmanage(m);
    mtx_unlock(&vm_page_queue_mtx);
  }
  VM_OBJECT_UNLOCK(kernel_object);
  vm_map_wire(map, addr, addr + size, 0);
  return addr;
}

extern "C" void kmem_free(vm_map_t map, vm_offset_t addr, vm_size_t size) {
  if (kmem_is_early_map(map)) {
    kmem_early_free(map, addr, size);
    return;
  }
  vm_map_remove(map, trunc_page(addr), round_page(addr + size));
}

extern "C" vm_map_t kmem_suballoc(vm_map_t parent, vm_offset_t *min, vm_offset_t *max, vm_size_t size) {
  if (kmem_is_early_map(parent)) return kmem_early_suballoc(parent, min, max, size);
  size = round_page(size);
  *min = vm_map_min(parent);
  int rv = vm_map_find(parent, nullptr, 0, min, size, 1, VM_PROT_ALL, VM_PROT_ALL, 0);
  if (rv != KR_SUCCESS) {
    printf("kmem_suballoc: bad status return of %d.\n", rv);
    panic("kmem_suballoc");
  }
  *max = *min + size;
  vm_map_t result = vm_map_create(vm_map_pmap(parent), *min, *max);
  if (result == nullptr) panic("kmem_suballoc: cannot create submap");
  if (vm_map_submap(parent, *min, *max, result) != KR_SUCCESS)
    panic("kmem_suballoc: unable to change range to submap");
  return result;
}

namespace {

// Gives back the pages [0, n) of a failed kmem_malloc, last first.
void free_taken(vm_offset_t addr, vm_size_t n) {
  for (vm_size_t i = n; i > 0; i -= PAGE_SIZE) {
    vm_page_t m = vm_page_lookup(kmem_object, kernel_pindex(addr + i - PAGE_SIZE));
    mtx_lock(&vm_page_queue_mtx);
    vm_page_unwire(m, 0);
    vm_page_free(m);
    mtx_unlock(&vm_page_queue_mtx);
  }
}

}  // namespace

extern "C" vm_offset_t kmem_malloc(vm_map_t map, vm_size_t size, int flags) {
  if (kmem_is_early_map(map)) return kmem_early_malloc(map, size, flags);
  size = round_page(size);
  vm_map_lock(map);
  vm_offset_t addr;
  if (!find_space(map, size, &addr)) {
    vm_map_unlock(map);
    if (flags & M_NOWAIT) return 0;
    panic("kmem_malloc(%ld): kmem_map too small: %ld total allocated", static_cast<long>(size),
          static_cast<long>(map->map_size));
  }
  vm_object_reference(kmem_object);
  vm_map_insert(map, kmem_object, kernel_offset(addr), addr, addr + size, VM_PROT_ALL, VM_PROT_ALL, 0);

  // A no-wait caller outside the reserve may take the last free pages.
  int req = ((flags & (M_NOWAIT | M_USE_RESERVE)) == M_NOWAIT ? ALLOC_CLASS_INTERRUPT : ALLOC_CLASS_SYSTEM) |
            ALLOC_WIRED;
  if (flags & M_ZERO) req |= ALLOC_ZERO;

  VM_OBJECT_LOCK(kmem_object);
  for (vm_size_t i = 0; i < size; i += PAGE_SIZE) {
    vm_page_t m;
    while ((m = vm_page_alloc(kmem_object, kernel_pindex(addr + i), req)) == nullptr) {
      if (flags & M_NOWAIT) {
        free_taken(addr, i);
        VM_OBJECT_UNLOCK(kmem_object);
        vm_map_delete(map, addr, addr + size);
        vm_map_unlock(map);
        kmem_report_out_of_pages();
        return 0;
      }
      VM_OBJECT_UNLOCK(kmem_object);
      vm_map_unlock(map);
      vm_wait();
      vm_map_lock(map);
      VM_OBJECT_LOCK(kmem_object);
    }
    if ((flags & M_ZERO) && (m->flags & PG_ZEROED) == 0) pmap_zero_page(m);
    m->valid = VM_PAGE_BITS_ALL;
    mtx_lock(&vm_page_queue_mtx);
    vm_page_unmanage(m);
    mtx_unlock(&vm_page_queue_mtx);
  }
  VM_OBJECT_UNLOCK(kmem_object);

  // The pages are wired already: the entry says so without a fault.
  vm_map_entry_t entry;
  if (!vm_map_lookup_entry(map, addr, &entry) || entry->start != addr || entry->end != addr + size ||
      entry->wired_count != 0)
    panic("kmem_malloc: entry not found or misaligned");
  entry->wired_count = 1;
  vm_map_simplify_entry(map, entry);

  VM_OBJECT_LOCK(kmem_object);
  for (vm_size_t i = 0; i < size; i += PAGE_SIZE) {
    vm_page_t m = vm_page_lookup(kmem_object, kernel_pindex(addr + i));
    pmap_enter(kernel_pmap, addr + i, m, VM_PROT_ALL, 1);
    mtx_lock(&vm_page_queue_mtx);
    vm_page_flag_set(m, PG_MAPPED_WRITE | PG_TOUCHED);
    vm_page_wakeup(m);
    mtx_unlock(&vm_page_queue_mtx);
  }
  VM_OBJECT_UNLOCK(kmem_object);
  vm_map_unlock(map);
  return addr;
}

extern "C" vm_offset_t kmem_alloc_wait(vm_map_t map, vm_size_t size) {
  size = round_page(size);
  for (;;) {
    vm_map_lock(map);
    vm_offset_t addr;
    if (find_space(map, size, &addr)) {
      vm_map_insert(map, nullptr, 0, addr, addr + size, VM_PROT_ALL, VM_PROT_ALL, 0);
      vm_map_unlock(map);
      return addr;
    }
    // A request larger than the whole map can never be met.
    if (vm_map_max(map) - vm_map_min(map) < size) {
      vm_map_unlock(map);
      return 0;
    }
    map->needs_wakeup = 1;
    vm_map_unlock_and_wait(map, 0);
  }
}

extern "C" void kmem_free_wakeup(vm_map_t map, vm_offset_t addr, vm_size_t size) {
  vm_map_lock(map);
  vm_map_delete(map, trunc_page(addr), round_page(addr + size));
  if (map->needs_wakeup) {
    map->needs_wakeup = 0;
    vm_map_wakeup(map);
  }
  vm_map_unlock(map);
}

extern "C" void kmem_init(vm_offset_t start, vm_offset_t end) {
  vm_map_t m = vm_map_create(kernel_pmap, VM_MIN_KERNEL_ADDRESS, end);
  m->system_map = 1;
  vm_map_lock(m);
  kernel_map = m;
  // The kernel image and the start-up allocations already hold the space
  // below start.
  vm_map_insert(m, nullptr, 0, VM_MIN_KERNEL_ADDRESS, start, VM_PROT_ALL, VM_PROT_ALL, INSERT_NOFAULT);
  vm_map_unlock(m);
}
