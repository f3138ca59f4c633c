// Start-up of the virtual-memory system: the page array, objects, maps and
// the kernel map in their fixed order, and the kernel submaps with the
// boot-time tables carved from kernel memory.

#include "sys/callout.h"
#include "sys/bootparam.h"
#include "sys/kernel.h"
#include "sys/param.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vmmeter.h"
#include "machine/memsize.h"
#include "machine/vmparam.h"
#include "vm/pmap.h"
#include "vm/uma_int.h"
#include "vm/vm_extern.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pager.h"

extern int nswbuf;
extern "C" void vm_pager_init(void) __attribute__((weak));
extern "C" uintptr_t kern_vfs_bio_buffer_alloc(uintptr_t v, long physpages);

vm_map_t exec_map, pipe_map, clean_map, buffer_map, pager_map;
struct kva_md_info kmi;

namespace {

constexpr vm_size_t kBufferSpace = 16384;       // kernel space per buffer
constexpr vm_size_t kPagerBufferSpace = 131072;  // ... per pager buffer
constexpr vm_size_t kExecArgSpace = 262144 + 3 * PAGE_SIZE;
int exec_map_entries = 16;

}  // namespace

SYSCTL_INT(_vm, OID_AUTO, exec_map_entries, CTLFLAG_RD, &exec_map_entries, 0,
           "Maximum number of simultaneous execs");

extern "C" void vm_mem_init(void *) {
  // Without a physical map there is no memory to start on (a kernel run
  // without its machine start-up keeps the early kernel memory).
  if (virtual_avail == 0) return;
  // The zones start here, on the page array, before the first allocation:
  // zones started already stand on the early kernel memory of a kernel
  // that boots no board, which a booted kernel must never meet.
  if (uma_started()) panic("vm_mem_init: kernel memory was used before the VM start-up");
  vm_set_page_size();
  virtual_avail = vm_page_startup(virtual_avail);
  vm_object_init();
  vm_map_startup();
  kmem_init(virtual_avail, virtual_end);
  pmap_init();
  if (vm_pager_init != nullptr) vm_pager_init();
}
SYSINIT(vm_mem, SI_SUB_VM, SI_ORDER_FIRST, vm_mem_init, nullptr);

namespace {

// Places the boot-time tables from v on and returns the end.
uintptr_t place_tables(uintptr_t v) {
  long physpages = static_cast<long>(Maxmem);
  long map_pages = static_cast<long>(atop(vm_map_max(kernel_map) - vm_map_min(kernel_map)));
  if (physpages > map_pages) physpages = map_pages;
  v = kern_timeout_callwheel_alloc(v);
  return kern_vfs_bio_buffer_alloc(v, physpages);
}

}  // namespace

extern "C" void vm_ksubmap_init(struct kva_md_info *info) {
  if (info == nullptr) info = &kmi;
  uintptr_t size = place_tables(0);
  vm_offset_t tables = kmem_alloc(kernel_map, round_page(size));
  if (tables == 0) panic("startup: no room for tables");
  if (place_tables(tables) - tables != size) panic("startup: table size inconsistency");

  vm_offset_t lo, hi;
  clean_map = kmem_suballoc(kernel_map, &info->clean_sva, &info->clean_eva,
                            static_cast<vm_size_t>(nbuf) * kBufferSpace +
                                static_cast<vm_size_t>(nswbuf) * kPagerBufferSpace);
  buffer_map = kmem_suballoc(clean_map, &info->buffer_sva, &info->buffer_eva,
                             static_cast<vm_size_t>(nbuf) * kBufferSpace);
  buffer_map->system_map = 1;
  pager_map = kmem_suballoc(clean_map, &info->pager_sva, &info->pager_eva,
                            static_cast<vm_size_t>(nswbuf) * kPagerBufferSpace);
  pager_map->system_map = 1;
  exec_map = kmem_suballoc(kernel_map, &lo, &hi, static_cast<vm_size_t>(exec_map_entries) * kExecArgSpace);
  pipe_map = kmem_suballoc(kernel_map, &lo, &hi, static_cast<vm_size_t>(maxpipekva));
  kern_timeout_callwheel_init();
}
