#pragma once
// Kernel memory: wired pages in the kernel map and its submaps.

#include "vm/vm_map.h"

__BEGIN_DECLS
extern vm_map_t exec_map, pipe_map, clean_map, buffer_map, pager_map;
extern int kmem_out_of_pages_count;      // no-wait kmem_malloc failures for want of pages
extern time_t kmem_out_of_pages_logged;  // uptime of the last report of one
vm_offset_t kmem_alloc(vm_map_t map, vm_size_t size);
vm_offset_t kmem_alloc_nofault(vm_map_t map, vm_size_t size);
vm_offset_t kmem_alloc_wait(vm_map_t map, vm_size_t size);
vm_offset_t kmem_malloc(vm_map_t map, vm_size_t size, int flags);
void kmem_free(vm_map_t map, vm_offset_t addr, vm_size_t size);
void kmem_free_wakeup(vm_map_t map, vm_offset_t addr, vm_size_t size);
vm_map_t kmem_suballoc(vm_map_t parent, vm_offset_t *min, vm_offset_t *max, vm_size_t size);
void kmem_init(vm_offset_t start, vm_offset_t end);
void kmem_report_out_of_pages(void);

// Kernel memory of a kernel that boots no board (unit tests): the kernel
// map is then one static region. Programs that run the kernel without
// booting it link these; a booted kernel has none of them (each is null).
bool kmem_early_map(vm_map_t map) __attribute__((weak));
bool kmem_early_kextract(vm_offset_t va, vm_paddr_t *pa) __attribute__((weak));
bool kmem_early_qenter(vm_offset_t va, vm_page_t *m, int count) __attribute__((weak));
bool kmem_early_qremove(vm_offset_t va, int count) __attribute__((weak));
vm_offset_t kmem_early_alloc(vm_map_t map, vm_size_t size) __attribute__((weak));
vm_offset_t kmem_early_alloc_nofault(vm_map_t map, vm_size_t size) __attribute__((weak));
vm_offset_t kmem_early_malloc(vm_map_t map, vm_size_t size, int flags) __attribute__((weak));
void kmem_early_free(vm_map_t map, vm_offset_t addr, vm_size_t size) __attribute__((weak));
vm_map_t kmem_early_suballoc(vm_map_t parent, vm_offset_t *min, vm_offset_t *max, vm_size_t size)
    __attribute__((weak));
// Hands that memory's boot pages to the zone allocator.
void vm_page_startup_uma(void) __attribute__((weak));
__END_DECLS

// Whether map is one of that memory's maps.
static inline bool kmem_is_early_map(vm_map_t map) { return kmem_early_map != nullptr && kmem_early_map(map); }
