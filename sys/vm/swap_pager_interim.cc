// Swap blocks of anonymous objects.
// interim: there is no swap pager, so no object holds swap blocks: freeing
// and moving them has nothing to do. The swap pager replaces this file.

#include "sys/param.h"
#include "vm/vm_map_calls.h"

extern "C" __weak void swap_pager_freespace(vm_object_t, vm_pindex_t, vm_size_t) {}
extern "C" __weak void swap_pager_copy(vm_object_t, vm_object_t, vm_pindex_t, int) {}
