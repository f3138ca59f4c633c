#pragma once
// Memory objects: sparse arrays of pages, chained by shadowing.

#include "sys/mutex.h"
#include "sys/queue.h"
#include "vm/vm_page.h"

struct vm_object {
  struct mtx mtx;  // first field
  tailq_entry<vm_object> object_list_link;
  vm_object *shadows;  // first object whose backing object this is
  list_entry<vm_object> shadow_link;
  tailq<vm_page, &vm_page::object_link> pages;  // resident pages, ascending pindex
  vm_page_t root;                               // splay tree; the last page found
  uint64_t size;                                // in pages
  int32_t generation;
  int32_t ref_count;
  int32_t shadow_count;
  uint8_t type;
  uint16_t flags;
  uint16_t color;
  int16_t pip;
  int32_t resident_count;
  vm_object *backing_object;
  uint64_t backing_offset;  // bytes
  tailq_entry<vm_object> pager_link;
  void *handle;
  uint64_t pager_private;
  tailq<vm_page, &vm_page::queue_link> fake_pages;  // a device object's fictitious pages
};

// Object types.
#define OBJT_SWAP 1
#define OBJT_VNODE 2
#define OBJT_DEVICE 3
#define OBJT_PHYS 4
#define OBJT_DEAD 5

// Object flags.
#define OBJ_SEEN_ACTIVE 0x0004
#define OBJ_DEAD 0x0008
#define OBJ_NO_SPLIT 0x0010
#define OBJ_PIP_WAITERS 0x0040
#define OBJ_WRITEABLE 0x0080
#define OBJ_MAYBE_DIRTY 0x0100
#define OBJ_CLEANING 0x0200
#define OBJ_PHYS_CONTIG 0x0400
#define OBJ_ONE_MAPPING 0x2000
#define OBJ_VNODE_DETACH_WAIT 0x4000
#define OBJ_NEEDS_GIANT 0x8000

#define VM_OBJECT_LOCK(o) mtx_lock(&(o)->mtx)
#define VM_OBJECT_UNLOCK(o) mtx_unlock(&(o)->mtx)
#define VM_OBJECT_TRYLOCK(o) mtx_trylock(&(o)->mtx)
#define VM_OBJECT_LOCKED(o) mtx_owned(&(o)->mtx)

// Clean flags.
#define CLEAN_SYNC 0x1
#define CLEAN_INVAL 0x2
#define CLEAN_NOSYNC 0x4

// Kernel objects span the whole kernel address space, in pages.
#define VM_KERNEL_OBJECT_PAGES 262400u

inline bool vm_object_anonymous(const struct vm_object *o) {
  return o->type == OBJT_DEFAULT || o->type == OBJT_SWAP;
}

__BEGIN_DECLS
extern struct vm_object kernel_object_store, kmem_object_store;
#define kernel_object (&kernel_object_store)
#define kmem_object (&kmem_object_store)
extern struct mtx vm_object_list_mtx;
__END_DECLS
extern tailq<vm_object, &vm_object::object_list_link> vm_object_list;  // under vm_object_list_mtx
__BEGIN_DECLS

void vm_object_init(void);
vm_object_t vm_object_allocate(int type, vm_pindex_t size);
void _vm_object_allocate(int type, vm_pindex_t size, vm_object_t object);
void vm_object_clear_flag(vm_object_t object, unsigned bits);
void vm_object_pip_add(vm_object_t object, int n);
void vm_object_pip_subtract(vm_object_t object, int n);
void vm_object_pip_wakeup(vm_object_t object);
void vm_object_pip_wakeupn(vm_object_t object, int n);
void vm_object_pip_wait(vm_object_t object, const char *wmesg);
void vm_object_reference(vm_object_t object);
void vm_object_reference_locked(vm_object_t object);
void vm_object_deallocate(vm_object_t object);
void vm_object_terminate(vm_object_t object);
void vm_object_page_remove(vm_object_t object, vm_pindex_t start, vm_pindex_t end, int clean_only);
void vm_object_shadow(vm_object_t *object, uint64_t *offset, vm_size_t length);
void vm_object_collapse(vm_object_t object);
void vm_object_qcollapse(vm_object_t object);
// Operations of vm_object_backing_scan: 1 on success, 0 when the test fails.
#define SCAN_TEST_SHADOWED 0x1    // does the object cover all it maps of its backing object?
#define SCAN_COLLAPSE_NOWAIT 0x2  // merge, leaving busy and invalid pages behind
#define SCAN_COLLAPSE_WAIT 0x4    // merge, waiting for busy pages
int vm_object_backing_scan(vm_object_t object, int op);
int vm_object_coalesce(vm_object_t prev_object, vm_pindex_t prev_pindex, vm_size_t prev_size,
                       vm_size_t next_size);
void vm_object_set_writeable_dirty(vm_object_t object);
void vm_object_split(struct vm_map_entry *entry);
void vm_object_page_clean(vm_object_t object, vm_pindex_t start, vm_pindex_t end, int flags);
void vm_object_sync(vm_object_t object, uint64_t offset, vm_size_t size, boolean_t syncio, boolean_t invalidate);
void vm_object_madvise(vm_object_t object, vm_pindex_t pindex, int count, int advice);
void vm_object_print(vm_object_t object, int full, int indent);
__END_DECLS
