// Swap blocks of anonymous objects.
// interim: there is no swap pager and no swap device, so no object holds
// swap blocks: freeing and moving them has nothing to do, nothing is read
// from swap and every write-out fails as it does without a device. The swap
// pager replaces this file.

#include "sys/param.h"
#include "vm/vm_map_calls.h"
#include "vm/swap_pager.h"
#include "vm/vm_pager.h"

extern "C" __weak void swap_pager_freespace(vm_object_t, vm_pindex_t, vm_size_t) {}
extern "C" __weak void swap_pager_copy(vm_object_t, vm_object_t, vm_pindex_t, int) {}

namespace {
vm_object_t swap_pager_alloc(void *, uint64_t size, vm_prot_t, uint64_t offset) {
  return vm_object_allocate(OBJT_DEFAULT, static_cast<vm_pindex_t>(round_page(offset + size) >> PAGE_SHIFT));
}
void swap_pager_dealloc(vm_object_t) {}
int swap_pager_getpages(vm_object_t, vm_page_t *, int, int) { return PAGER_FAIL; }
void swap_pager_putpages(vm_object_t, vm_page_t *, int count, int, int *rtvals) {
  for (int i = 0; i < count; i++) rtvals[i] = PAGER_FAIL;
}
boolean_t swap_pager_haspage(vm_object_t, vm_pindex_t, int *, int *) { return false; }
void swap_pager_unswapped(vm_page_t) {}
}  // namespace

struct pagerops swappagerops = {
    nullptr, swap_pager_alloc, swap_pager_dealloc, swap_pager_getpages, swap_pager_putpages, swap_pager_haspage,
    swap_pager_unswapped,
};

int swap_pager_full, swap_pager_avail;
extern "C" void swap_pager_swap_init(void) {}
extern "C" long vmspace_swap_count(struct vmspace *) { return 0; }
