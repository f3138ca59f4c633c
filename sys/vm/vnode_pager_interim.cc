// The pager of file objects.
// interim: the vnode pager does not exist yet, so no file object has pages
// on disk: none is made, nothing is read and every write-out is left undone;
// the generic page-in and page-out routines of file systems report a pager
// error. The vnode pager replaces this file.

#include "vm/vm_extern.h"
#include "vm/vm_pager.h"

namespace {
vm_object_t vnode_pager_alloc(void *, uint64_t, vm_prot_t, uint64_t) { return nullptr; }
void vnode_pager_dealloc(vm_object_t) {}
int vnode_pager_getpages(vm_object_t, vm_page_t *, int, int) { return PAGER_FAIL; }
void vnode_pager_putpages(vm_object_t, vm_page_t *, int count, int, int *rtvals) {
  for (int i = 0; i < count; i++) rtvals[i] = PAGER_AGAIN;
}
boolean_t vnode_pager_haspage(vm_object_t, vm_pindex_t, int *, int *) { return false; }
}  // namespace

struct pagerops vnodepagerops = {
    nullptr, vnode_pager_alloc, vnode_pager_dealloc, vnode_pager_getpages, vnode_pager_putpages,
    vnode_pager_haspage, nullptr,
};

int vnode_pager_generic_getpages(struct vnode *, vm_page_t *, int, int) { return PAGER_ERROR; }
int vnode_pager_generic_putpages(struct vnode *, vm_page_t *, int, int, int *) { return PAGER_ERROR; }
void vnode_pager_setsize(struct vnode *, uint64_t) {}
