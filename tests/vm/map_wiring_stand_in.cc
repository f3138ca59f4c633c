// Wiring as the address-map tests see it: their maps have no physical map
// to enter pages into, so wiring only checks that the range's object can
// still be faulted (a dead object is a protection failure, as for a real
// fault) and unwiring does nothing. Calls from the map code are wrapped to
// these.

#include "sys/param.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"

extern "C" int __wrap_vm_fault_wire(vm_map_t map, vm_offset_t start, vm_offset_t, boolean_t, boolean_t) {
  vm_map_entry_t entry;
  vm_map_lock_read(map);
  int rv = KR_SUCCESS;
  if (!vm_map_lookup_entry(map, start, &entry))
    rv = KR_INVALID_ADDRESS;
  else if (!(entry->eflags & ENTRY_SUBMAP) && entry->object.vm_object != nullptr &&
           (entry->object.vm_object->flags & OBJ_DEAD))
    rv = KR_PROTECTION_FAILURE;
  vm_map_unlock_read(map);
  return rv;
}

extern "C" void __wrap_vm_fault_unwire(vm_map_t, vm_offset_t, vm_offset_t, boolean_t) {}
