// The physical-memory pager: objects whose pages are zero-filled on first
// touch and then stay resident and unmanaged for the object's life. Named
// objects are shared by handle.

#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/priority.h"
#include "sys/systm.h"
#include "vm/pmap.h"
#include "vm/vm_page.h"
#include "vm/vm_pager.h"

namespace {

// Must stay a power of two: phys_pager_haspage masks with this value minus one.
constexpr vm_pindex_t kClusterPages = 1024;  // clustering never crosses such a boundary

pager_object_list phys_pager_object_list;  // under phys_pager_mtx
struct mtx phys_pager_mtx;
int phys_pager_alloc_lock;  // 0 free, 1 held, -1 held with sleepers; under Giant

void phys_pager_init() {
  phys_pager_object_list.init();
  mtx_init(&phys_pager_mtx, "phys_pager list", nullptr, MTX_DEF);
}

// A null handle gives a private object that skips both the list and the creation lock.
vm_object_t phys_pager_alloc(void *handle, uint64_t size, vm_prot_t, uint64_t offset) {
  if (offset & PAGE_MASK) return nullptr;
  auto pindex = static_cast<vm_pindex_t>(round_page(offset + size) >> PAGE_SHIFT);
  if (handle == nullptr) return vm_object_allocate(OBJT_PHYS, pindex);

  mtx_lock(&Giant);
  // Giant is released during the sleep, so the flag is tested again after each wakeup. Storing -1
  // tells the holder that someone waits; a sleeper that loses the race stores it again, so the
  // next holder may start from a plain 1.
  while (phys_pager_alloc_lock != 0) {
    phys_pager_alloc_lock = -1;
    msleep(&phys_pager_alloc_lock, &Giant, PVM, "swpalc", 0);
  }
  phys_pager_alloc_lock = 1;
  vm_object_t object = vm_pager_named_object(&phys_pager_object_list, &phys_pager_mtx, OBJT_PHYS, handle, pindex);
  // Waking before the flag is cleared is harmless: the sleepers need Giant to go on, and it is
  // held until the flag reads 0.
  if (phys_pager_alloc_lock == -1) wakeup(&phys_pager_alloc_lock);
  phys_pager_alloc_lock = 0;
  mtx_unlock(&Giant);
  return object;
}

void phys_pager_dealloc(vm_object_t object) {
  if (object->handle == nullptr) return;
  mtx_lock(&phys_pager_mtx);
  phys_pager_object_list.remove(object);
  mtx_unlock(&phys_pager_mtx);
}

int phys_pager_getpages(vm_object_t, vm_page_t *m, int count, int reqpage) {
  for (int i = 0; i < count; i++) {
    if (m[i]->valid != 0) continue;
    if ((m[i]->flags & PG_ZEROED) == 0) pmap_zero_page(m[i]);
    m[i]->valid = VM_PAGE_BITS_ALL;
  }
  mtx_lock(&vm_page_queue_mtx);
  for (int i = 0; i < count; i++) {
    vm_page_unmanage(m[i]);
    m[i]->dirty = 0;
    // The requested page stays busy for the caller; the others are released here.
    if (i != reqpage) {
      vm_page_flag_clear(m[i], PG_BUSY);
      m[i]->busy = 0;
    }
  }
  mtx_unlock(&vm_page_queue_mtx);
  return PAGER_OK;
}

void phys_pager_putpages(vm_object_t, vm_page_t *, int, int, int *) { panic("phys_pager_putpage called"); }

boolean_t phys_pager_haspage(vm_object_t, vm_pindex_t pindex, int *before, int *after) {
  // Rounds down to the cluster start. For pindex 2500 the base is 2048, so 452 pages lie before it
  // and 571 after, up to 3071.
  vm_pindex_t base = pindex & ~(kClusterPages - 1);
  if (before != nullptr) *before = static_cast<int>(pindex - base);
  if (after != nullptr) *after = static_cast<int>(base + kClusterPages - 1 - pindex);
  return true;
}

}  // namespace

struct pagerops physpagerops = {
    phys_pager_init, phys_pager_alloc, phys_pager_dealloc, phys_pager_getpages, phys_pager_putpages,
    phys_pager_haspage, nullptr,
};
