// The device pager: memory-mapped character devices. An object stands for
// a device; its pages are fictitious page records that describe the
// device's memory at the addresses the driver's mmap routine names.

#include "sys/conf.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/sx.h"
#include "sys/systm.h"
#include "vm/uma.h"
#include "vm/vm_page.h"
#include "vm/vm_pager.h"

namespace {

pager_object_list dev_pager_object_list;  // under dev_pager_mtx
struct sx dev_pager_sx;    // serialises creation
struct mtx dev_pager_mtx;  // the list
uma_zone_t fakepg_zone;

void dev_pager_init() {
  dev_pager_object_list.init();
  sx_init(&dev_pager_sx, "dev_pager create");
  mtx_init(&dev_pager_mtx, "dev_pager list", nullptr, MTX_DEF);
  fakepg_zone = uma_zcreate("DP fakepg", sizeof(struct vm_page), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR,
                            ZONE_NOFREE | ZONE_VM);
}

// Whether the driver maps every page of [offset, offset + npages).
bool range_mappable(struct cdev *dev, d_mmap_t *mapfunc, uint64_t offset, vm_pindex_t npages, vm_prot_t prot) {
  // An empty range passes without asking the driver. With 4 KiB pages, offset 0x2000 and npages 3
  // ask about 0x2000, 0x3000 and 0x4000.
  for (vm_pindex_t i = 0; i < npages; i++) {
    vm_paddr_t paddr;
    auto off = static_cast<vm_offset_t>(static_cast<uint32_t>(offset + ptoa(static_cast<uint64_t>(i))));
    if (mapfunc(dev, off, &paddr, static_cast<int>(prot)) != 0) return false;
  }
  return true;
}

// Returns null for an unaligned offset, a device without a switch table or a range the driver
// refuses. The reference from dev_refthread is held across the driver calls and dropped on both
// ways out once it was gained.
vm_object_t dev_pager_alloc(void *handle, uint64_t size, vm_prot_t prot, uint64_t offset) {
  if (offset & PAGE_MASK) return nullptr;
  size = round_page(size);
  // The object is sized from device offset 0, not from the requested offset, so a page index is
  // also a device page number. With 4 KiB pages, offset 0x3000 and size 0x1800 (rounded to 0x2000)
  // give 5 pages.
  vm_pindex_t pindex = static_cast<vm_pindex_t>((offset + size) >> PAGE_SHIFT);
  auto *dev = static_cast<struct cdev *>(handle);
  struct cdevsw *csw = dev_refthread(dev);
  if (csw == nullptr) return nullptr;
  mtx_lock(&Giant);
  if (csw->d_mmap == nullptr || !range_mappable(dev, csw->d_mmap, offset, size >> PAGE_SHIFT, prot)) {
    mtx_unlock(&Giant);
    dev_relthread(dev);
    return nullptr;
  }
  sx_xlock(&dev_pager_sx);
  vm_object_t object = vm_pager_named_object(&dev_pager_object_list, &dev_pager_mtx, OBJT_DEVICE, handle, pindex);
  sx_xunlock(&dev_pager_sx);
  mtx_unlock(&Giant);
  dev_relthread(dev);
  return object;
}

void dev_pager_putfake(vm_page_t m) {
  if ((m->flags & PG_FAKE) == 0) panic("dev_pager_putfake: bad page");
  uma_zfree(fakepg_zone, m);
}

void dev_pager_dealloc(vm_object_t object) {
  if (object->handle != nullptr) {  // made by dev_pager_alloc, on the list
    mtx_lock(&dev_pager_mtx);
    dev_pager_object_list.remove(object);
    mtx_unlock(&dev_pager_mtx);
  }
  vm_page_t m;
  // Each record leaves the list before it returns to the zone, so the list never points at a freed
  // one.
  while ((m = object->fake_pages.first()) != nullptr) {
    object->fake_pages.remove(m);
    dev_pager_putfake(m);
  }
}

// May sleep for memory, so dev_pager_getpages calls it with the object unlocked. The record starts
// busy, fully valid, wired once and on no paging queue.
vm_page_t dev_pager_getfake(vm_paddr_t paddr) {
  auto m = static_cast<vm_page_t>(uma_zalloc(fakepg_zone, M_WAITOK | M_ZERO));
  m->flags = PG_BUSY | PG_FAKE;
  m->valid = VM_PAGE_BITS_ALL;
  m->dirty = 0;
  m->busy = 0;
  m->queue = PQ_NONE;
  m->object = nullptr;
  m->wire_count = 1;
  m->hold = 0;
  m->phys_addr = paddr;
  return m;
}

void dev_pager_updatefake(vm_page_t m, vm_paddr_t paddr) {
  if ((m->flags & PG_FAKE) == 0) panic("dev_pager_updatefake: bad page");
  m->phys_addr = paddr;
  m->valid = VM_PAGE_BITS_ALL;
}

// A keep of -1 matches no index, so all the pages go.
void free_pages_but(vm_page_t *m, int count, int keep) {
  mtx_lock(&vm_page_queue_mtx);
  for (int i = 0; i < count; i++)
    if (i != keep) vm_page_free(m[i]);
  mtx_unlock(&vm_page_queue_mtx);
}

// Entered and left with the object locked; the lock is dropped around the driver call. A requested
// page that is already fake just gets the new address, otherwise a fake page replaces it in the
// object and in m.
int dev_pager_getpages(vm_object_t object, vm_page_t *m, int count, int reqpage) {
  auto *dev = static_cast<struct cdev *>(object->handle);
  auto offset = static_cast<vm_offset_t>(static_cast<uint32_t>(ptoa(m[reqpage]->pindex)));
  VM_OBJECT_UNLOCK(object);
  struct cdevsw *csw = dev_refthread(dev);
  if (csw == nullptr) panic("dev_pager_getpage: no cdevsw");
  vm_paddr_t paddr = 0;
  mtx_lock(&Giant);
  (void)csw->d_mmap(dev, offset, &paddr, VM_PROT_READ);
  mtx_unlock(&Giant);
  dev_relthread(dev);

  if (m[reqpage]->flags & PG_FAKE) {
    VM_OBJECT_LOCK(object);
    dev_pager_updatefake(m[reqpage], paddr);
    if (count > 1) free_pages_but(m, count, reqpage);
    return PAGER_OK;
  }
  vm_page_t page = dev_pager_getfake(paddr);
  VM_OBJECT_LOCK(object);
  // Puts the record where dev_pager_dealloc will find and free it.
  object->fake_pages.insert_tail(page);
  vm_pindex_t pindex = m[reqpage]->pindex;
  // The requested page is freed here too, so its index had to be read first, and its slot must be
  // empty before the fake page is inserted.
  free_pages_but(m, count, -1);
  vm_page_insert(page, object, pindex);
  m[reqpage] = page;
  return PAGER_OK;
}

void dev_pager_putpages(vm_object_t, vm_page_t *, int, int, int *) { panic("dev_pager_putpage called"); }

// Zero neighbours on both sides keep a request from being clustered around the page.
boolean_t dev_pager_haspage(vm_object_t, vm_pindex_t, int *before, int *after) {
  if (before != nullptr) *before = 0;
  if (after != nullptr) *after = 0;
  return true;
}

}  // namespace

struct pagerops devicepagerops = {
    dev_pager_init, dev_pager_alloc, dev_pager_dealloc, dev_pager_getpages, dev_pager_putpages, dev_pager_haspage,
    nullptr,
};
