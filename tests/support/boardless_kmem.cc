// Kernel memory of a kernel that boots no board: the unit tests, benchmarks
// and fuzz targets that run kernel code without the machine start-up take
// their first malloc from here. Every program that links the kernel links
// this too, except the booted kernels themselves (the hosted halvern
// program and the i386 image), whose kernel finds these routines absent.
//
// Such a kernel has neither physical memory nor a kernel address space, so
// both are one region of host pages (kRegionBytes, boardless_region.cc):
// its pages are the kernel map, each page record is a "physical" page, and
// a software table says which record is mapped at which page. The page
// records are the real page layer's, fed from this region.
//
// A test that boots the board does so in a child of its process, which has
// this memory too: start() refuses to run once machine start-up has begun,
// and the VM start-up refuses zones started here.

#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/kernel.h"
#include "sys/param.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/vmmeter.h"
#include "vm/pmap.h"
#include "vm/uma.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pageout.h"

namespace {

constexpr size_t kRegionBytes = 64u << 20;
constexpr size_t kRegionPages = kRegionBytes / PAGE_SIZE;
constexpr vm_paddr_t kFirstPage = 0x100;  // managed memory starts at 1 MiB
constexpr int kBootPages = 48;
constexpr int kMaxSubmaps = 8;

vm_page_t mapped[kRegionPages];       // record mapped at each kernel page
size_t held_top;                      // pages below the highest ever mapped
uint8_t kva_used[kRegionPages / NBBY];
bool started;

struct vm_map maps[1 + kMaxSubmaps];
int nmaps;
bool region_owns(vm_offset_t va);

extern "C" unsigned char *boardless_region_map(size_t bytes);
extern "C" void boardless_region_held(size_t bytes);
// The region is mapped before anything can ask for kernel memory: by this
// file's start-up, or by whatever asks first.
unsigned char *region;
unsigned char *region_base() {
  if (region == nullptr) region = boardless_region_map(kRegionBytes);
  return region;
}
[[maybe_unused]] unsigned char *const mapped_at_start_up = region_base();

vm_offset_t region_start() { return reinterpret_cast<vm_offset_t>(region_base()); }
vm_offset_t region_end() { return region_start() + kRegionBytes; }
size_t page_index(vm_offset_t va) { return (va - region_start()) >> PAGE_SHIFT; }

void start() {
  if (started) return;
  // mutex_init is the first step of machine start-up, before anything can
  // allocate.
  if (mutex_init_done) panic("kernel memory asked for before the VM start-up");
  started = true;
  vm_set_page_size();
  vm_pageq_init();
  static vm_page records[kRegionPages];
  vm_page_array = records;
  vm_page_array_size = kRegionPages;
  first_page = kFirstPage;
  for (size_t i = 0; i < kRegionPages; i++) vm_pageq_add_new_page(ptoa(kFirstPage + i));
  // No page-out daemon runs on this memory; its thresholds still follow the
  // daemon's rule for the region's size.
  vm_pageout_set_thresholds();
  _vm_object_allocate(OBJT_DEFAULT, VM_KERNEL_OBJECT_PAGES, kernel_object);
  _vm_object_allocate(OBJT_DEFAULT, VM_KERNEL_OBJECT_PAGES, kmem_object);
  _vm_map_init(&maps[0], region_start(), region_end());
  maps[0].system_map = 1;
  nmaps = 1;
}

// Whether kernel page i belongs to a submap (the parent never hands it out).
bool in_submap(size_t i) {
  vm_offset_t va = region_start() + ptoa(i);
  for (int k = 1; k < nmaps; k++)
    if (va >= vm_map_min(&maps[k]) && va < vm_map_max(&maps[k])) return true;
  return false;
}

// First fit of npages free kernel pages inside [min, max).
vm_offset_t find_space(vm_map_t map, size_t npages) {
  size_t first = page_index(vm_map_min(map)), last = page_index(vm_map_max(map));
  size_t run = 0;
  bool parent = map == &maps[0];
  for (size_t i = first; i < last; i++) {
    run = isset(kva_used, i) || (parent && in_submap(i)) ? 0 : run + 1;
    if (run == npages) {
      size_t s = i + 1 - npages;
      for (size_t j = s; j <= i; j++) setbit(kva_used, j);
      map->map_size += ptoa(npages);
      return region_start() + ptoa(s);
    }
  }
  return 0;
}

void release_space(vm_map_t map, vm_offset_t addr, size_t npages) {
  for (size_t i = 0; i < npages; i++) clrbit(kva_used, page_index(addr) + i);
  map->map_size -= ptoa(npages);
}

// Frees the pages mapped at [addr, addr + npages pages) and unmaps them.
void free_mapped(vm_offset_t addr, size_t npages) {
  mtx_lock(&vm_page_queue_mtx);
  for (size_t i = 0; i < npages; i++) {
    vm_page_t m = mapped[page_index(addr) + i];
    mapped[page_index(addr) + i] = nullptr;
    vm_page_unwire(m, 0);
    vm_page_free(m);
  }
  mtx_unlock(&vm_page_queue_mtx);
}

}  // namespace

namespace {
// The kernel map is the region's until a VM start-up makes the real one.
[[maybe_unused]] const bool installed = (kernel_map = &maps[0], true);

bool region_owns(vm_offset_t va) { return va >= region_start() && va < region_end(); }
}  // namespace

extern "C" bool kmem_early_map(vm_map_t map) { return map >= &maps[0] && map < &maps[1 + kMaxSubmaps]; }

extern "C" bool kmem_early_kextract(vm_offset_t va, vm_paddr_t *pa) {
  if (!region_owns(va)) return false;
  vm_page_t m = mapped[page_index(va)];
  *pa = m != nullptr ? m->phys_addr + (va & PAGE_MASK) : 0;
  return true;
}

extern "C" bool kmem_early_qenter(vm_offset_t va, vm_page_t *m, int count) {
  if (!region_owns(va)) return false;
  for (int i = 0; i < count; i++) mapped[page_index(va) + i] = m[i];
  if (page_index(va) + count > held_top) {
    held_top = page_index(va) + count;
    boardless_region_held(ptoa(held_top));
  }
  return true;
}

extern "C" bool kmem_early_qremove(vm_offset_t va, int count) {
  if (!region_owns(va)) return false;
  for (int i = 0; i < count; i++) mapped[page_index(va) + i] = nullptr;
  return true;
}

static vm_offset_t alloc_wired(vm_map_t map, vm_size_t size, int flags, vm_object_t obj) {
  start();
  size = round_page(size);
  size_t npages = atop(size);
  vm_offset_t addr = find_space(map, npages);
  if (addr == 0) {
    if (flags & M_NOWAIT) return 0;
    panic("kmem_malloc(%ld): kmem_map too small: %ld total allocated", static_cast<long>(size),
          static_cast<long>(map->map_size));
  }
  int req = ((flags & M_NOWAIT) ? ALLOC_CLASS_INTERRUPT : ALLOC_CLASS_SYSTEM) | ALLOC_WIRED | ALLOC_NO_BUSY;
  if (flags & M_USE_RESERVE) req = (req & ~ALLOC_CLASS_MASK) | ALLOC_CLASS_INTERRUPT;
  for (size_t i = 0; i < npages; i++) {
    vm_pindex_t pindex = static_cast<vm_pindex_t>(page_index(addr) + i);
    vm_page_t m = vm_page_alloc(obj, pindex, req);
    if (m == nullptr) {
      if ((flags & M_NOWAIT) == 0) panic("kmem_malloc: out of pages and nothing can free any");
      free_mapped(addr, i);
      release_space(map, addr, npages);
      kmem_report_out_of_pages();
      return 0;
    }
    pmap_qenter(addr + ptoa(i), &m, 1);
  }
  if (flags & M_ZEROFILL) bzero(reinterpret_cast<void *>(addr), size);
  return addr;
}

extern "C" vm_offset_t kmem_early_malloc(vm_map_t map, vm_size_t size, int flags) {
  return alloc_wired(map, size, flags, kmem_object);
}

extern "C" vm_offset_t kmem_early_alloc(vm_map_t map, vm_size_t size) {
  return alloc_wired(map, size, M_NOWAIT, kernel_object);
}

extern "C" void kmem_early_free(vm_map_t map, vm_offset_t addr, vm_size_t size) {
  size_t npages = atop(round_page(size));
  free_mapped(addr, npages);
  release_space(map, addr, npages);
}

extern "C" vm_map_t kmem_early_suballoc(vm_map_t parent, vm_offset_t *min, vm_offset_t *max, vm_size_t size) {
  start();
  size = round_page(size);
  if (nmaps == 1 + kMaxSubmaps) panic("kmem_suballoc: cannot create submap");
  vm_offset_t addr = find_space(parent, atop(size));
  if (addr == 0) panic("kmem_suballoc: bad status return of %d.\n", 3);
  // The parent keeps the range accounted but skips it from now on; the
  // submap hands out its pages from the same table.
  for (size_t i = 0; i < atop(size); i++) clrbit(kva_used, page_index(addr) + i);
  vm_map_t map = &maps[nmaps++];
  _vm_map_init(map, addr, addr + size);
  *min = addr;
  *max = addr + size;
  return map;
}

extern "C" vm_offset_t kmem_early_alloc_nofault(vm_map_t map, vm_size_t size) {
  start();
  return find_space(map, atop(round_page(size)));
}

extern "C" void vm_page_startup_uma(void) {
  start();
  vm_offset_t boot = find_space(&maps[0], kBootPages);
  for (int i = 0; i < kBootPages; i++) {
    vm_page_t m = vm_page_alloc(nullptr, 0, ALLOC_CLASS_SYSTEM | ALLOC_WIRED | ALLOC_NO_OBJECT);
    pmap_qenter(boot + ptoa(i), &m, 1);
  }
  bzero(reinterpret_cast<void *>(boot), ptoa(kBootPages));
  uma_startup(reinterpret_cast<void *>(boot), kBootPages);
}
