#pragma once
// What the address maps call in the fault handler, the swap pager and
// System V shared memory.

#include "vm/vm.h"
#include "vm/pmap.h"

struct vmspace;

__BEGIN_DECLS
int vm_fault_wire(vm_map_t map, vm_offset_t start, vm_offset_t end, boolean_t user_wire, boolean_t fictitious);
void vm_fault_unwire(vm_map_t map, vm_offset_t start, vm_offset_t end, boolean_t fictitious);
void vm_fault_copy_entry(vm_map_t dst_map, vm_map_t src_map, vm_map_entry_t dst_entry,
                         vm_map_entry_t src_entry);
void swap_pager_freespace(vm_object_t object, vm_pindex_t start, vm_size_t size);
void swap_pager_copy(vm_object_t srcobject, vm_object_t dstobject, vm_pindex_t offset, int destroysource);
void shmexit(struct vmspace *vm);
__END_DECLS
