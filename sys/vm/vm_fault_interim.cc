// Wiring faults for the address maps.
// interim: the fault handler does not bring pages in yet. Wiring only
// checks that the range's object can still be faulted (a dead object is a
// protection failure, as for a fault); copying a wired entry at fork needs
// the fault handler's page copies. Weak, so the fault handler's own
// definitions replace these.

#include "sys/param.h"
#include "sys/systm.h"
#include "vm/vm_map.h"
#include "vm/vm_map_calls.h"
#include "vm/vm_object.h"

extern "C" __weak int vm_fault_wire(vm_map_t map, vm_offset_t start, vm_offset_t, boolean_t, boolean_t) {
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

extern "C" __weak void vm_fault_unwire(vm_map_t, vm_offset_t, vm_offset_t, boolean_t) {}

extern "C" __weak void vm_fault_copy_entry(vm_map_t, vm_map_t, vm_map_entry_t, vm_map_entry_t) {
  panic("vm_fault_copy_entry: wired entries cannot be copied without the fault handler");
}
