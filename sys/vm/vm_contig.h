/*
 * Two layers: contigmalloc and contigfree hand out mapped kernel memory, while the vm_page calls
 * deal in bare runs of pages.
 */
#pragma once
// Physically contiguous kernel memory for devices.

#include "sys/malloc.h"
#include "vm/vm_page.h"

__BEGIN_DECLS
extern int vm_old_contigmalloc;
void *contigmalloc(unsigned long size, struct malloc_type *type, int flags, vm_paddr_t low, vm_paddr_t high,
                   unsigned long alignment, unsigned long boundary);
void contigfree(void *addr, unsigned long size, struct malloc_type *type);
vm_page_t vm_page_alloc_contig(vm_pindex_t npages, vm_paddr_t low, vm_paddr_t high, vm_offset_t alignment,
                               vm_offset_t boundary);
void vm_page_release_contig(vm_page_t m, vm_pindex_t count);
// For callers that already hold the page queue lock; vm_page_release_contig takes it around this
// call.
void vm_page_release_contigl(vm_page_t m, vm_pindex_t count);
__END_DECLS
