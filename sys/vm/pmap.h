/*
 * Declares the calls through which the VM layer sets up, changes and queries address translations,
 * with the machine-dependent types taken from machine/pmap.h. Many calls name a pmap and a virtual
 * address and concern that one address space; others name a page and concern its contents or its
 * state. The pagers meet this interface through calls such as pmap_zero_page, which the
 * physical-memory pager uses to fill new pages.
 */
#pragma once
// The machine-independent interface of the physical map.

#include "vm/vm.h"
#include "machine/pmap.h"

// The same declarations stand in vm/vm.h of the VM layer.
typedef uint8_t vm_prot_t;
// The bits combine by OR: read with write is 0x03, and all three make 0x07.
#define VM_PROT_NONE 0x00
#define VM_PROT_READ 0x01
#define VM_PROT_WRITE 0x02
#define VM_PROT_EXECUTE 0x04
#define VM_PROT_ALL (VM_PROT_READ | VM_PROT_WRITE | VM_PROT_EXECUTE)


// pmap_mincore bits.
#define MINCORE_INCORE 0x1
// These bits add up in one result: a resident page that has been referenced gives 0x1 | 0x2 = 0x3.
#define MINCORE_REFERENCED 0x2
#define MINCORE_MODIFIED 0x4
#define MINCORE_REFERENCED_OTHER 0x8
#define MINCORE_MODIFIED_OTHER 0x10

// Only pointers to it are used below, so the full definition is not needed.
struct thread;

// Gives the declarations C linkage when a C++ file includes them.
__BEGIN_DECLS
extern vm_offset_t virtual_avail, virtual_end;  // kernel space left after bootstrap
extern vm_offset_t kernel_vm_end;               // end of kernel space with page tables
extern int pmap_pagedaemon_waken;

// Start-up and life of pmaps.
vm_offset_t pmap_kmem_choose(vm_offset_t addr);
void pmap_bootstrap(vm_paddr_t firstaddr);
void pmap_set_pg(void);
void pmap_init(void);
void pmap_init2(void);
void pmap_page_init(vm_page_t m);
void pmap_pinit0(pmap_t pmap);
void pmap_pinit(pmap_t pmap);
void pmap_release(pmap_t pmap);
int pmap_vmspace_zctor(void *mem, int size, void *arg, int flags);
void pmap_growkernel(vm_offset_t addr);
void pmap_activate(struct thread *td);
void pmap_lazyfix(pmap_t pmap);

// Lookup.
vm_paddr_t pmap_extract(pmap_t pmap, vm_offset_t va);
vm_page_t pmap_extract_and_hold(pmap_t pmap, vm_offset_t va, vm_prot_t prot);
vm_paddr_t pmap_kextract(vm_offset_t va);  // 0 when nothing is mapped there

// Kernel mappings: no pv entries, no locking.
void pmap_kenter(vm_offset_t va, vm_paddr_t pa);
void pmap_kremove(vm_offset_t va);
vm_offset_t pmap_map(vm_offset_t *virt, vm_paddr_t start, vm_paddr_t end, int prot);
// The extent here is a number of pages, while pmap_invalidate_range and pmap_remove take an end
// address and pmap_mapdev a size.
void pmap_qenter(vm_offset_t va, vm_page_t *m, int count);
void pmap_qremove(vm_offset_t va, int count);
void *pmap_kenter_temporary(vm_paddr_t pa, int i);
void *pmap_mapdev(vm_paddr_t pa, vm_size_t size);
void pmap_unmapdev(vm_offset_t va, vm_size_t size);
void pmap_invalidate_page(pmap_t pmap, vm_offset_t va);
void pmap_invalidate_range(pmap_t pmap, vm_offset_t sva, vm_offset_t eva);
void pmap_invalidate_all(pmap_t pmap);
void pmap_zero_page(vm_page_t m);
void pmap_zero_page_area(vm_page_t m, int off, int size);
void pmap_zero_page_idle(vm_page_t m);
// Source first, unlike pmap_copy, which takes its destination first.
void pmap_copy_page(vm_page_t src, vm_page_t dst);
vm_offset_t pmap_addr_hint(vm_object_t obj, vm_offset_t addr, vm_size_t size);

// Managed mappings.
void pmap_enter(pmap_t pmap, vm_offset_t va, vm_page_t m, vm_prot_t prot, boolean_t wired);
vm_page_t pmap_enter_quick(pmap_t pmap, vm_offset_t va, vm_page_t m, vm_page_t mpte);
void pmap_object_init_pt(pmap_t pmap, vm_offset_t addr, vm_object_t object, vm_pindex_t pindex, vm_size_t size);
void pmap_change_wiring(pmap_t pmap, vm_offset_t va, boolean_t wired);
void pmap_remove(pmap_t pmap, vm_offset_t sva, vm_offset_t eva);
void pmap_remove_all(vm_page_t m);
void pmap_remove_pages(pmap_t pmap, vm_offset_t sva, vm_offset_t eva);
void pmap_protect(pmap_t pmap, vm_offset_t sva, vm_offset_t eva, vm_prot_t prot);
void pmap_page_protect(vm_page_t m, vm_prot_t prot);
// The length stands between the two addresses, so check the argument order at each call.
void pmap_copy(pmap_t dst_pmap, pmap_t src_pmap, vm_offset_t dst_addr, vm_size_t len, vm_offset_t src_addr);

// Page-state queries.
boolean_t pmap_page_exists_quick(pmap_t pmap, vm_page_t m);
boolean_t pmap_is_modified(vm_page_t m);
boolean_t pmap_is_prefaultable(pmap_t pmap, vm_offset_t va);
int pmap_ts_referenced(vm_page_t m);
void pmap_clear_modify(vm_page_t m);
void pmap_clear_reference(vm_page_t m);
int pmap_mincore(pmap_t pmap, vm_offset_t va);
__END_DECLS
