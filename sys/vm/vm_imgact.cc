// Single pages of an executable's memory object for the image activators:
// held so that the page cannot go away, and mapped for the kernel on the
// current processor only.

#include "vm/vm_imgact.h"

#include "machine/sf_buf.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pager.h"

namespace {
// Turns a byte offset in a memory object into a held page and, on request, a kernel mapping of it.
// vm_imgact_map_page() builds on vm_imgact_hold_page() and succeeds with the page held and the
// thread pinned, so each success needs one vm_imgact_unmap_page() by the same thread. Failures
// return null with hold and pin undone.
void free_page(vm_page_t m) {
  mtx_lock(&vm_page_queue_mtx);
  vm_page_free(m);
  mtx_unlock(&vm_page_queue_mtx);
}
}  // namespace

extern "C" vm_page_t vm_imgact_hold_page(vm_object_t object, uint64_t offset) {
  vm_pindex_t pindex = offset >> PAGE_SHIFT;
  VM_OBJECT_LOCK(object);
  vm_page_t m = vm_page_grab(object, pindex, ALLOC_CLASS_NORMAL | ALLOC_RETRY);
  if (m->valid != VM_PAGE_BITS_ALL) {
    vm_page_t ma[1] = {m};
    int rv = vm_pager_get_pages(object, ma, 1, 0);
    // The pager may have replaced or removed the page, so the old pointer is not reused.
    m = vm_page_lookup(object, pindex);
    if (m == nullptr) goto out;
    if (m->valid == 0 || rv != PAGER_OK) {
      free_page(m);
      m = nullptr;
      goto out;
    }
    if (m->valid != VM_PAGE_BITS_ALL) vm_page_zero_invalid(m, 1);
  }
  mtx_lock(&vm_page_queue_mtx);
  // Held before the busy state ends, leaving no gap in which the page could be freed.
  vm_page_hold(m);
  vm_page_wakeup(m);
  mtx_unlock(&vm_page_queue_mtx);
out:
  VM_OBJECT_UNLOCK(object);
  return m;
}

extern "C" struct sf_buf *vm_imgact_map_page(vm_object_t object, uint64_t offset) {
  vm_page_t m = vm_imgact_hold_page(object, offset);
  if (m == nullptr) return nullptr;
  // Pinned before mapping, because a processor-private mapping is unusable after migration;
  // unmapping therefore unpins only after freeing it.
  curthread->td_pinned++;
  struct sf_buf *sf = sf_buf_alloc(m, SFB_CPUPRIVATE);
  if (sf == nullptr) {
    curthread->td_pinned--;
    mtx_lock(&vm_page_queue_mtx);
    vm_page_unhold(m);
    mtx_unlock(&vm_page_queue_mtx);
  }
  return sf;
}

extern "C" void vm_imgact_unmap_page(struct sf_buf *sf) {
  vm_page_t m = sf_buf_page(sf);
  sf_buf_free(sf);
  curthread->td_pinned--;
  mtx_lock(&vm_page_queue_mtx);
  vm_page_unhold(m);
  mtx_unlock(&vm_page_queue_mtx);
}
