#pragma once
// The physical-map operations the page, object and map layers call.
// interim: declared here until the physical map's own header carries them;
// sys/vm/vm_kern.cc holds weak stand-ins for the ones nothing defines yet.

#include "vm/pmap.h"

__BEGIN_DECLS
vm_offset_t pmap_map(vm_offset_t *virt, vm_paddr_t start, vm_paddr_t end, int prot);
void pmap_page_init(vm_page_t m);
int pmap_is_modified(vm_page_t m);
void pmap_clear_modify(vm_page_t m);
void pmap_remove_all(vm_page_t m);
void pmap_page_protect(vm_page_t m, int prot);
void pmap_zero_page(vm_page_t m);
void pmap_zero_page_area(vm_page_t m, int off, int size);
void pmap_copy_page(vm_page_t src, vm_page_t dst);
__END_DECLS
