#pragma once
// Physical page records.

#include "sys/mutex.h"
#include "sys/queue.h"
#include "vm/vm.h"

struct vm_page {
  tailq_entry<vm_page> listq;  // pages of the same object, or the free queue
  vm_object_t object;          // owner; a slab header while PG_SLAB is set
  vm_pindex_t pindex;          // index within the object
  vm_paddr_t phys_addr;
  uint16_t flags;
  uint16_t wire_count;
};

// Page flags.
#define PG_ZERO 0x0040
#define PG_SLAB 0x2000  // object points at a zone slab header

// vm_page_alloc classes and options.
#define VM_ALLOC_NORMAL 0
#define VM_ALLOC_INTERRUPT 1
#define VM_ALLOC_SYSTEM 2
#define VM_ALLOC_CLASS_MASK 3
#define VM_ALLOC_WIRED 0x0020
#define VM_ALLOC_ZERO 0x0040
#define VM_ALLOC_NOOBJ 0x0100

__BEGIN_DECLS
extern struct mtx vm_page_queue_mtx;

vm_page_t vm_page_alloc(vm_object_t object, vm_pindex_t pindex, int req);
void vm_page_free(vm_page_t m);
void vm_page_unwire(vm_page_t m, int activate);
vm_page_t PHYS_TO_VM_PAGE(vm_paddr_t pa);  // none outside managed memory
__END_DECLS

#define VM_PAGE_TO_PHYS(m) ((m)->phys_addr)
