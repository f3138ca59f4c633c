// Managed mappings of user physical maps.
// interim: the physical map keeps no user page tables yet, so setting one
// up, copying, protecting and removing mappings have nothing to change.
// Weak, so the physical map's own definitions replace these.

#include "sys/param.h"
#include "vm/pmap.h"

extern "C" __weak void pmap_pinit(pmap_t) {}
extern "C" __weak void pmap_release(pmap_t) {}
extern "C" __weak void pmap_remove(pmap_t, vm_offset_t, vm_offset_t) {}
extern "C" __weak void pmap_protect(pmap_t, vm_offset_t, vm_offset_t, vm_prot_t) {}
extern "C" __weak void pmap_copy(pmap_t, pmap_t, vm_offset_t, vm_size_t, vm_offset_t) {}
extern "C" __weak vm_page_t pmap_enter_quick(pmap_t, vm_offset_t, vm_page_t, vm_page_t mpte) { return mpte; }
extern "C" __weak void pmap_object_init_pt(pmap_t, vm_offset_t, vm_object_t, vm_pindex_t, vm_size_t) {}
