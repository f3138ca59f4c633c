#pragma once
// Kernel memory: wired pages in the kernel map and its submaps.

#include "vm/vm_map.h"

__BEGIN_DECLS
extern int kmem_out_of_pages_count;      // no-wait kmem_malloc failures for want of pages
extern time_t kmem_out_of_pages_logged;  // uptime of the last report of one
vm_offset_t kmem_alloc(vm_map_t map, vm_size_t size);
vm_offset_t kmem_malloc(vm_map_t map, vm_size_t size, int flags);
void kmem_free(vm_map_t map, vm_offset_t addr, vm_size_t size);
vm_map_t kmem_suballoc(vm_map_t parent, vm_offset_t *min, vm_offset_t *max, vm_size_t size);
vm_offset_t kmem_alloc_nofault(vm_map_t map, vm_size_t size);

// Hands the boot pages to the zone allocator; the page start-up calls it.
void vm_page_startup_uma(void);
__END_DECLS
