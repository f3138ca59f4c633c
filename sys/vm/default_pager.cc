// The default pager: anonymous memory that has no backing store yet. It
// reads nothing (the fault path zero-fills) and hands its first write-out
// to the swap pager, which makes the object a swap object.

#include "sys/param.h"
#include "sys/systm.h"
#include "vm/vm_pager.h"

namespace {

vm_object_t default_pager_alloc(void *handle, uint64_t size, vm_prot_t, uint64_t offset) {
  if (handle != nullptr) panic("default_pager_alloc: handle specified");
  return vm_object_allocate(OBJT_DEFAULT, static_cast<vm_pindex_t>(round_page(offset + size) >> PAGE_SHIFT));
}

void default_pager_dealloc(vm_object_t) {}
int default_pager_getpages(vm_object_t, vm_page_t *, int, int) { return PAGER_FAIL; }

void default_pager_putpages(vm_object_t object, vm_page_t *m, int count, int flags, int *rtvals) {
  swappagerops.pgo_putpages(object, m, count, flags, rtvals);
}

boolean_t default_pager_haspage(vm_object_t, vm_pindex_t, int *, int *) { return false; }

}  // namespace

struct pagerops defaultpagerops = {
    nullptr, default_pager_alloc, default_pager_dealloc, default_pager_getpages, default_pager_putpages,
    default_pager_haspage, nullptr,
};
