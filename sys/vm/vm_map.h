#pragma once
// Address maps.

#include "vm/vm.h"

struct vm_map {
  vm_offset_t min_offset, max_offset;  // the range the map covers
  vm_size_t size;                      // bytes allocated in the map
  uint8_t system_map;                  // a kernel map that never faults in pages
};

#define vm_map_min(map) ((map)->min_offset)
#define vm_map_max(map) ((map)->max_offset)

__BEGIN_DECLS
extern vm_map_t kernel_map;
extern vm_map_t kmem_map;
__END_DECLS
