#pragma once
// The machine-independent interface of the physical map.

#include "vm/vm.h"

__BEGIN_DECLS
vm_paddr_t pmap_kextract(vm_offset_t va);  // 0 when nothing is mapped there
void pmap_qenter(vm_offset_t va, vm_page_t *m, int count);
void pmap_qremove(vm_offset_t va, int count);
__END_DECLS
