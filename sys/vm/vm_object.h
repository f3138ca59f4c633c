#pragma once
// Memory objects.

#include "sys/mutex.h"
#include "sys/queue.h"
#include "vm/vm_page.h"

struct vm_object {
  struct mtx mtx;                             // first field
  tailq<vm_page, &vm_page::listq> memq;      // resident pages, by insertion
  vm_pindex_t size;                          // in pages
  int type;
  int resident_page_count;
};

#define VM_OBJECT_LOCK(o) mtx_lock(&(o)->mtx)
#define VM_OBJECT_UNLOCK(o) mtx_unlock(&(o)->mtx)

__BEGIN_DECLS
extern struct vm_object kernel_object_store, kmem_object_store;
#define kernel_object (&kernel_object_store)
#define kmem_object (&kmem_object_store)

vm_object_t vm_object_allocate(int type, vm_pindex_t size);
void _vm_object_allocate(int type, vm_pindex_t size, vm_object_t object);
__END_DECLS
