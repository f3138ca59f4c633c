// The physical map: the i386 two-level page tables of the kernel, the
// recursive window through which the current page tables are seen, the
// kernel's mapping windows and the kernel-only mapping routines.

#include "sys/param.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vmmeter.h"
#include "machine/cpufunc.h"
#include "machine/cpuregs.h"
#include "machine/identcpu.h"
#include "machine/md_var.h"
#include "machine/pcb.h"
#include "machine/pmap.h"
#include "vm/pmap.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"

// Edits the page tables behind the kernel's address space and the processes' directories.
// pmap_bootstrap runs first: it fills in the kernel pmap, sets up the locks and reserves the
// virtual windows through which later code reaches physical pages and page tables of pmaps that
// are not loaded. Entry changes are followed by a mirror call, and translations are flushed
// separately. Pmaps are linked on allpmaps, so pmap_growkernel can give new kernel tables to
// directories that hold kernel slots. pmap_pinit, pmap_activate and pmap_release carry a process's
// directory from creation through loading to its return to the free pages.
struct pmap kernel_pmap_store;
vm_offset_t virtual_avail, virtual_end, kernel_vm_end;
int nkpt;
int pmap_pagedaemon_waken;
// One locked pair of windows for each CPU, so CPUs can zero and copy pages without waiting for a
// single global window.
struct sysmaps sysmaps_pcpu[MAXCPU];
// Each CMAP pointer addresses the page table entry that maps the CADDR page of the same number;
// storing a frame in the entry points the window at that frame.
pt_entry_t *CMAP1, *CMAP3;
caddr_t CADDR1, CADDR3;
// Two windows onto page tables of pmaps that are not current: pmap_pte_quick uses the first
// without locking, pmap_pte the second under PMAP2mutex.
pt_entry_t *PMAP1, *PMAP2;
pt_entry_t *PADDR1, *PADDR2;
caddr_t crashdumpmap, ptvmmap, msgbuf_window;
struct mtx PMAP2mutex, allpmaps_lock;

namespace {
list<pmap, &pmap::pm_list> allpmaps;

constexpr vm_offset_t kKernelLoad = 0x400000;  // physical load address of the kernel text
constexpr int kCrashdumpPages = 16;
constexpr int kPtvmPages = 128;
constexpr int kMsgbufPages = 8;
// Accessed and modified are set in advance, so the processor need not write them back to the entry
// on first use.
constexpr pt_entry_t kWindowBits = PG_V | PG_RW | PG_A | PG_M;  // 0x63
constexpr pt_entry_t kWindowReadBits = PG_V | PG_A;             // 0x21
constexpr int kAllocSystem = 2, kAllocWired = 0x20, kAllocNoObject = 0x100;
// The last 4 MB boundary at or below the top of kernel space. pmap_growkernel does not add another
// slot from here, since the sum could pass the top or wrap.
constexpr vm_offset_t kLastSlotStart = VM_MAX_KERNEL_ADDRESS & ~static_cast<vm_offset_t>(PDRMASK);

int PMAP1changed, PMAP1unchanged;

// Reserves addresses only: it returns the old position and moves past the pages, leaving their
// entries as they are.
vm_offset_t carve(vm_offset_t *va, int pages) {
  vm_offset_t r = *va;
  *va += ptoa(static_cast<vm_offset_t>(pages));
  return r;
}

// 4 MB pages are used when the processor has them.
bool has_pse() { return (cpu_feature & CPUID_PSE) != 0; }

// Finds the directory's physical address from its kernel mapping, using the live tables. When a 4
// MB page maps it, there is no page table to read, so the entry behind pte is looked at only after
// the PG_PS test.
uint32_t lazy_pdirpa(pmap_t pmap) {
  pt_entry_t *pte = vtopte(pmap->pm_pdir);
  pd_entry_t pde = PTD[reinterpret_cast<uintptr_t>(pmap->pm_pdir) >> PDRSHIFT];
  if (pde & PG_PS) return (pde & PG_PS_FRAME) | (reinterpret_cast<uintptr_t>(pmap->pm_pdir) & PDRMASK);
  return (*pte & PG_FRAME) | (reinterpret_cast<uintptr_t>(pmap->pm_pdir) & PAGE_MASK);
}

int sysctl_kvm_size(SYSCTL_HANDLER_ARGS) {
  u_int size = VM_MAX_KERNEL_ADDRESS - KERNBASE;
  return sysctl_handle_int(oidp, &size, 0, req);
}
int sysctl_kvm_free(SYSCTL_HANDLER_ARGS) {
  // Counts address space above the last page table, so unused addresses below kernel_vm_end are
  // not included.
  u_int size = static_cast<u_int>(VM_MAX_KERNEL_ADDRESS - kernel_vm_end);
  return sysctl_handle_int(oidp, &size, 0, req);
}
}  // namespace

SYSCTL_PROC(_vm, OID_AUTO, kvm_size, CTLTYPE_UINT | CTLFLAG_RD, nullptr, 0, sysctl_kvm_size, "IU", "Size of KVM");
SYSCTL_PROC(_vm, OID_AUTO, kvm_free, CTLTYPE_UINT | CTLFLAG_RD, nullptr, 0, sysctl_kvm_free, "IU",
            "Amount of KVM free");
SYSCTL_INT(_debug, OID_AUTO, PMAP1changed, CTLFLAG_RD, &PMAP1changed, 0,
           "Number of times pmap_pte_quick changed PMAP1");
SYSCTL_INT(_debug, OID_AUTO, PMAP1unchanged, CTLFLAG_RD, &PMAP1unchanged, 0,
           "Number of times pmap_pte_quick didn't change PMAP1");

// ---- entry helpers ---------------------------------------------------------

// On the hosted board each store also sets the host page the entry decides.
#if defined(HALVERN_HOSTED)
#define mirror_entry(p) board_pte_stored(p)
// For n consecutive entries already written with plain stores. Those stores bypass pte_store, so
// without this call the board would not learn of them.
#define mirror_run(p, n) board_pte_run_stored(p, n)
#define mirror_buffer_run(p, n) board_pte_demand_run_stored(p, n)
#else
#define mirror_entry(p) ((void)(p))
#define mirror_run(p, n) ((void)(p), (void)(n))
#define mirror_buffer_run(p, n) ((void)(p), (void)(n))
#endif

// The store is volatile so that it is really made, and the mirror call comes after it because it
// gets only the entry's address.
extern "C" void pte_store(pt_entry_t *ptep, pt_entry_t v) {
  *reinterpret_cast<volatile pt_entry_t *>(ptep) = v;
  mirror_entry(ptep);
}

extern "C" pt_entry_t pte_load_store(pt_entry_t *ptep, pt_entry_t v) {
  // Exchanging in one atomic step keeps accessed or modified bits that the processor sets just
  // before the change; a separate load and store could lose them.
  pt_entry_t old = __atomic_exchange_n(ptep, v, __ATOMIC_SEQ_CST);
  mirror_entry(ptep);
  return old;
}

extern "C" int pte_cmpset(pt_entry_t *ptep, pt_entry_t expect, pt_entry_t v) {
  // On a mismatch the entry is untouched and 0 is returned. The value found goes only into the
  // local copy of expect, so the caller must read the entry again before retrying.
  bool ok = __atomic_compare_exchange_n(ptep, &expect, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  if (ok) mirror_entry(ptep);
  return ok;
}

extern "C" void pte_clear(pt_entry_t *ptep) { pte_store(ptep, 0); }

// ---- start-up --------------------------------------------------------------

extern "C" vm_offset_t pmap_kmem_choose(vm_offset_t addr) {
  // Moves past any 4 MB page that holds the end of the kernel, as the windows need entries of
  // their own in a page table. 0xc0512000 becomes 0xc0800000; an address already on a 4 MB
  // boundary stays.
  if (has_pse()) return roundup2(addr, static_cast<vm_offset_t>(NBPDR));
  return addr;
}

// Takes the physical address of the first free byte after the kernel and runs once, before the
// rest of the map is used. The steps depend on each other: virtual_avail must be chosen before
// windows are carved from it, and must be moved past them before others allocate from it.
extern "C" void pmap_bootstrap(vm_paddr_t firstaddr) {
  virtual_avail = pmap_kmem_choose(KERNBASE + firstaddr);
  virtual_end = VM_MAX_KERNEL_ADDRESS;

  pmap_t kp = kernel_pmap;
  mtx_init(&kp->pm_mtx, "pmap", nullptr, MTX_DEF | MTX_DUPOK);
  kp->pm_pdir = reinterpret_cast<pd_entry_t *>(KERNBASE + IdlePTD);
  kp->pm_pdirpa = IdlePTD;
  // All bits are set because kernel mappings are in use on each CPU whatever directory is loaded.
  kp->pm_active = ~static_cast<cpumask_t>(0);
  kp->pm_pvlist.init();
  kp->pm_stats = {};
  mtx_init(&allpmaps_lock, "allpmaps", nullptr, MTX_SPIN);
  allpmaps.init();
  mtx_lock_spin(&allpmaps_lock);
  allpmaps.insert_head(kp);
  mtx_unlock_spin(&allpmaps_lock);
  nkpt = NKPT;

  vm_offset_t va = virtual_avail;
  for (int i = 0; i < MAXCPU; i++) {
    struct sysmaps *s = &sysmaps_pcpu[i];
    mtx_init(&s->lock, "SYSMAPS", nullptr, MTX_DEF);
    s->CADDR1 = reinterpret_cast<caddr_t>(carve(&va, 1));
    s->CMAP1 = vtopte(s->CADDR1);
    s->CADDR2 = reinterpret_cast<caddr_t>(carve(&va, 1));
    s->CMAP2 = vtopte(s->CADDR2);
  }
  CADDR1 = reinterpret_cast<caddr_t>(carve(&va, 1));
  CMAP1 = vtopte(CADDR1);
  CADDR3 = reinterpret_cast<caddr_t>(carve(&va, 1));
  CMAP3 = vtopte(CADDR3);
  // The entry must start at zero, because pmap_zero_page_idle takes a nonzero one as a busy window
  // and panics.
  pte_clear(CMAP3);
  crashdumpmap = reinterpret_cast<caddr_t>(carve(&va, kCrashdumpPages));
  ptvmmap = reinterpret_cast<caddr_t>(carve(&va, kPtvmPages));
  msgbuf_window = reinterpret_cast<caddr_t>(carve(&va, kMsgbufPages));
  PADDR1 = reinterpret_cast<pt_entry_t *>(carve(&va, 1));
  PMAP1 = vtopte(PADDR1);
  PADDR2 = reinterpret_cast<pt_entry_t *>(carve(&va, 1));
  PMAP2 = vtopte(PADDR2);
  mtx_init(&PMAP2mutex, "PMAP2", nullptr, MTX_DEF);
  virtual_avail = va;

  pte_clear(CMAP1);
  // The boot identity mapping of low memory goes.
  for (int i = 0; i < NKPT; i++) pte_clear(&PTD[i]);
  // Clearing entries does not remove translations the processor has cached, so the old low
  // mappings would still work until this flush.
  invltlb();
  pmap_set_pg();
}

// Marks the kernel's own mappings global so that they survive a directory switch. It does nothing
// when pgeflag is 0.
extern "C" void pmap_set_pg(void) {
  if (pgeflag == 0) return;
  if (pseflag != 0) {
    auto *boot = reinterpret_cast<pd_entry_t *>(KERNBASE + IdlePTD);
    // Here the kernel is mapped by directory entries, and the first 4 MB slot is skipped. A kernel
    // ending 9 MB above KERNBASE has the slots at 4 MB and 8 MB marked. The boot directory and the
    // live one are both updated.
    for (vm_offset_t va = KERNBASE + NBPDR; va < KERNBASE + KERNend; va += NBPDR) {
      pte_store(&boot[va >> PDRSHIFT], boot[va >> PDRSHIFT] | pgeflag);
      pte_store(&PTD[va >> PDRSHIFT], PTD[va >> PDRSHIFT] | pgeflag);
      invltlb();
    }
  } else {
    for (vm_offset_t va = KERNBASE + kKernelLoad; va < KERNBASE + KERNend; va += PAGE_SIZE) {
      pt_entry_t *pte = vtopte(va);
      // Empty entries stay zero, so they are not left holding a lone global bit.
      if (*pte != 0) pte_store(pte, *pte | pgeflag);
      invltlb();
    }
  }
}

extern "C" void pmap_init2(void) {}

extern "C" int pmap_vmspace_zctor(void *, int, void *, int) { return 0; }

// ---- lookup ----------------------------------------------------------------

// The kernel pmap is always seen through PTmap. A user pmap is current when
// its directory is the loaded one, whose page tables UPTmap shows: the live
// recursive entry has its frame.
extern "C" int pmap_is_current(pmap_t pmap) {
  if (pmap == kernel_pmap) return 1;
#if defined(HALVERN_HOSTED)
  // The board shows a user directory at UPTmap only while it is loaded.
  uint32_t cr3 = rcr3() & PG_FRAME;
  // While the idle directory is loaded no user pmap counts as current, not even the one from
  // pmap_pinit0, which shares that directory.
  return cr3 != IdlePTD && (pmap->pm_pdir[PTDPTDI] & PG_FRAME) == cr3;
#else
  return (pmap->pm_pdir[PTDPTDI] & PG_FRAME) == (*PTDpde & PG_FRAME);
#endif
}

namespace {
// The entry of va in a current pmap.
pt_entry_t *current_pte(pmap_t pmap, vm_offset_t va) { return pmap == kernel_pmap ? vtopte(va) : vtoupte(va); }
}  // namespace

// Returns null when the slot has no page table, and the directory entry itself for a 4 MB page.
// For a pmap that is not current it returns with PMAP2mutex held, so callers must pass the result
// to pmap_pte_release when done and before looking up another such pmap.
extern "C" pt_entry_t *pmap_pte(pmap_t pmap, vm_offset_t va) {
  pd_entry_t pde = pmap->pm_pdir[va >> PDRSHIFT];
  if (pde & PG_PS) return &pmap->pm_pdir[va >> PDRSHIFT];
  if (pde == 0) return nullptr;
  if (pmap_is_current(pmap)) return current_pte(pmap, va);
  mtx_lock(&PMAP2mutex);
  pt_entry_t want = (pde & PG_FRAME) | kWindowBits;
  // The window is reloaded and flushed only when it shows a different page table, so repeated
  // lookups within one 4 MB slot are cheap.
  if ((*PMAP2 & PG_FRAME) != (pde & PG_FRAME)) {
    pte_store(PMAP2, want);
    invlpg(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(PADDR2)));
  }
  // The low ten bits of the page number pick the entry: for 0x08049000 the page number is 0x8049
  // and the index 0x49.
  return PADDR2 + ((va >> PAGE_SHIFT) & (NPTEPG - 1));
}

// Works like pmap_pte but takes no lock, so there is nothing to release. The pointer holds only
// until a later call moves PADDR1 to another page table, and callers must keep others from making
// such a call meanwhile.
extern "C" pt_entry_t *pmap_pte_quick(pmap_t pmap, vm_offset_t va) {
  pd_entry_t pde = pmap->pm_pdir[va >> PDRSHIFT];
  if (pde & PG_PS) return &pmap->pm_pdir[va >> PDRSHIFT];
  if (pde == 0) return nullptr;
  if (pmap_is_current(pmap)) return current_pte(pmap, va);
  if ((*PMAP1 & PG_FRAME) != (pde & PG_FRAME)) {
    pte_store(PMAP1, (pde & PG_FRAME) | kWindowBits);
    invlpg(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(PADDR1)));
    PMAP1changed++;
  } else {
    PMAP1unchanged++;
  }
  return PADDR1 + ((va >> PAGE_SHIFT) & (NPTEPG - 1));
}

extern "C" void pmap_pte_release(pt_entry_t *pte) {
  auto a = reinterpret_cast<uintptr_t>(pte);
  auto w = reinterpret_cast<uintptr_t>(PADDR2);
  // Only a pointer into the PADDR2 page means the mutex was taken. Null, directory entries and
  // entries of a current pmap pass through without an unlock, so callers can release any result of
  // pmap_pte.
  if (pte != nullptr && a >= w && a < w + PAGE_SIZE) mtx_unlock(&PMAP2mutex);
}

extern "C" vm_paddr_t pmap_extract(pmap_t pmap, vm_offset_t va) {
  // The pmap lock is taken before pmap_pte may take PMAP2mutex; other code needing both must keep
  // that order.
  PMAP_LOCK(pmap);
  vm_paddr_t pa = 0;
  pd_entry_t pde = pmap->pm_pdir[va >> PDRSHIFT];
  if (pde != 0) {
    if (pde & PG_PS) {
      // The low 22 bits of the address are the offset in a 4 MB page: a frame at 0x00800000 and an
      // offset of 0x12345 give 0x00812345.
      pa = (pde & PG_PS_FRAME) | (va & PDRMASK);
    } else {
      pt_entry_t *pte = pmap_pte(pmap, va);
      pa = (*pte & PG_FRAME) | (va & PAGE_MASK);
      pmap_pte_release(pte);
    }
  }
  PMAP_UNLOCK(pmap);
  return pa;
}

extern "C" vm_paddr_t pmap_kextract(vm_offset_t va) {
  vm_paddr_t pa;
  // The early hook is asked first, since it can answer before the kernel page tables are usable.
  if (kmem_early_kextract != nullptr && kmem_early_kextract(va, &pa)) return pa;
  // Nothing outside the kernel window, nor before the physical map exists.
  if (virtual_avail == 0 || va < PTMAP_ADDRESS || va >= VM_MAX_KERNEL_ADDRESS) return 0;
  pd_entry_t pde = PTD[va >> PDRSHIFT];
  // The directory entry has to be checked before the page table entry is read: without a page
  // table the read through the recursive window would itself fault.
  if ((pde & PG_V) == 0) return 0;
  if (pde & PG_PS) return (pde & PG_PS_FRAME) | (va & PDRMASK);
  pt_entry_t pte = *vtopte(va);
  if ((pte & PG_V) == 0) return 0;
  return (pte & PG_FRAME) | (va & PAGE_MASK);
}

// ---- kernel mappings -------------------------------------------------------

extern "C" void pmap_kenter(vm_offset_t va, vm_paddr_t pa) {
  // Does not flush the TLB. A caller that replaces a live mapping must invalidate the address
  // itself, as pmap_map does for its range.
  pte_store(vtopte(va), static_cast<pt_entry_t>(pa) | PG_RW | PG_V | pgeflag);
}

// As with pmap_kenter the flush is left to the caller; until then the old translation may still be
// used.
extern "C" void pmap_kremove(vm_offset_t va) { pte_clear(vtopte(va)); }

// Maps the physical range up to but not including end, moves *virt past it and returns the first
// address. From 0x100000 to 0x103000 it enters three pages; an empty range changes nothing.
extern "C" vm_offset_t pmap_map(vm_offset_t *virt, vm_paddr_t start, vm_paddr_t end, int) {
  vm_offset_t va = *virt, sva = va;
  for (; start < end; start += PAGE_SIZE, va += PAGE_SIZE) pmap_kenter(va, start);
  pmap_invalidate_range(kernel_pmap, sva, va);
  *virt = va;
  return sva;
}

namespace {
// The quick mappings store their consecutive entries, then tell the board
// of them at once, so that it sets the host pages in runs.
void kernel_qenter(vm_offset_t sva, vm_page_t *m, int count) {
  vm_offset_t va = sva;
  for (int i = 0; i < count; i++, va += PAGE_SIZE)
    *reinterpret_cast<volatile pt_entry_t *>(vtopte(va)) =
        static_cast<pt_entry_t>(VM_PAGE_TO_PHYS(m[i])) | pgeflag | PG_RW | PG_V;
  // A buffer's pages are mostly moved rather than touched in place: the
  // board shows them to the host on demand.
  const bool in_buffers = buffer_map != nullptr && sva >= vm_map_min(buffer_map) && va <= vm_map_max(buffer_map);
  if (count > 0 && in_buffers) mirror_buffer_run(vtopte(sva), static_cast<unsigned>(count));
  else if (count > 0) mirror_run(vtopte(sva), static_cast<unsigned>(count));
  // The entries may replace older ones, and global translations survive a directory switch, so the
  // range is flushed explicitly.
  pmap_invalidate_range(kernel_pmap, sva, va);
}

// Removes only the mappings. The pages still belong to the caller, who must not free them for
// reuse before this returns.
void kernel_qremove(vm_offset_t sva, int count) {
  vm_offset_t va = sva;
  for (int i = 0; i < count; i++, va += PAGE_SIZE) *reinterpret_cast<volatile pt_entry_t *>(vtopte(va)) = 0;
  if (count > 0) mirror_run(vtopte(sva), static_cast<unsigned>(count));
  pmap_invalidate_range(kernel_pmap, sva, va);
}
}  // namespace

// Pages of the static region of a kernel that boots no board are mapped by
// its own table, everything else by the kernel page tables.
extern "C" void pmap_qenter(vm_offset_t sva, vm_page_t *m, int count) {
  // A false result from the hook means the range is not in its region and the kernel page tables
  // must take it.
  if (kmem_early_qenter == nullptr || !kmem_early_qenter(sva, m, count)) kernel_qenter(sva, m, count);
}

extern "C" void pmap_qremove(vm_offset_t sva, int count) {
  if (kmem_early_qremove == nullptr || !kmem_early_qremove(sva, count)) kernel_qremove(sva, count);
}

// Maps one page at position i of the dump window but returns the window's base, so a caller that
// fills positions in turn sees them as one block. i must stay below kCrashdumpPages, because the
// next addresses belong to ptvmmap.
extern "C" void *pmap_kenter_temporary(vm_paddr_t pa, int i) {
  vm_offset_t va = reinterpret_cast<vm_offset_t>(crashdumpmap) + ptoa(static_cast<vm_offset_t>(i));
  pte_store(vtopte(va), static_cast<pt_entry_t>(pa) | pgeflag | PG_RW | PG_V);
  invlpg(static_cast<uint32_t>(va));
  return crashdumpmap;
}

extern "C" void *pmap_mapdev(vm_paddr_t pa, vm_size_t size) {
  // Mappings cover whole pages. For 0xfebf0ff0 and 0x20 bytes the offset is 0xff0, the size rounds
  // up from 0x1010 to 0x2000, and two pages from 0xfebf0000 are mapped; the offset is added back
  // to the result.
  vm_offset_t offset = pa & PAGE_MASK;
  size = round_page(offset + size);
  pa = trunc_page(pa);
  vm_offset_t va;
  // A range wholly within the first 4 MB uses its fixed place at KERNBASE and takes no address
  // space. pmap_unmapdev relies on the same boundary.
  if (pa < NBPDR && pa + size <= NBPDR) {
    va = KERNBASE + pa;
  } else {
    va = kmem_alloc_nofault(kernel_map, size);
    if (va == 0) panic("pmap_mapdev: Couldn't alloc kernel virtual memory");
  }
  for (vm_size_t off = 0; off < size; off += PAGE_SIZE)
    pte_store(vtopte(va + off), static_cast<pt_entry_t>(pa + off) | PG_RW | PG_V | pgeflag);
  pmap_invalidate_range(kernel_pmap, va, va + size);
  return reinterpret_cast<void *>(va + offset);
}

extern "C" void pmap_unmapdev(vm_offset_t va, vm_size_t size) {
  // The fixed mappings of the first 4 MB are shared and own no allocated addresses, so they are
  // left in place.
  if (va >= KERNBASE && va + size <= KERNBASE + NBPDR) return;
  vm_offset_t base = trunc_page(va);
  // Rebuilds the page-rounded range from an address that may carry an offset, so callers pass back
  // what pmap_mapdev returned along with the original size.
  size = round_page(va + size) - base;
  for (vm_size_t off = 0; off < size; off += PAGE_SIZE) pte_clear(vtopte(base + off));
  pmap_invalidate_range(kernel_pmap, base, base + size);
  // The addresses are freed last, after the flush, so a new owner cannot hit stale translations to
  // the device.
  kmem_free(kernel_map, base, size);
}

extern "C" void pmap_invalidate_page(pmap_t pmap, vm_offset_t va) {
  // A user pmap active on no CPU needs no flush, as its non-global translations go when another
  // directory is loaded.
  if (pmap == kernel_pmap || pmap->pm_active != 0) invlpg(static_cast<uint32_t>(va));
}

extern "C" void pmap_invalidate_range(pmap_t pmap, vm_offset_t sva, vm_offset_t eva) {
  if (pmap == kernel_pmap || pmap->pm_active != 0)
    for (vm_offset_t va = sva; va < eva; va += PAGE_SIZE) invlpg(static_cast<uint32_t>(va));
}

extern "C" void pmap_invalidate_all(pmap_t pmap) {
  if (pmap == kernel_pmap || pmap->pm_active != 0) invltlb();
}

extern "C" vm_offset_t pmap_addr_hint(vm_object_t obj, vm_offset_t addr, vm_size_t size) {
  constexpr int kObjtDevice = 3;
  // Only device objects of at least 4 MB have their address raised to a 4 MB boundary; other hints
  // come back unchanged.
  if (obj == nullptr || obj->type != kObjtDevice || size < NBPDR) return addr;
  return roundup2(addr, static_cast<vm_offset_t>(NBPDR));
}

// ---- zeroing and copying pages ---------------------------------------------

namespace {
// The caller must keep others away from the window throughout. A nonzero entry at the start means
// it is still in use, which is a panic.
void zero_through(pt_entry_t *cmap, caddr_t caddr, vm_page_t m, int off, int size, const char *busy) {
  if (*cmap != 0) panic("%s", busy);
#if defined(HALVERN_HOSTED)
  // The board reaches every frame through its own view: a page's bytes are
  // set there, without a window mapping made and taken down for each page.
  (void)caddr;
  bzero(static_cast<char *>(board_phys(VM_PAGE_TO_PHYS(m) + static_cast<vm_paddr_t>(off), static_cast<size_t>(size))),
        static_cast<size_t>(size));
#else
  pte_store(cmap, static_cast<pt_entry_t>(VM_PAGE_TO_PHYS(m)) | kWindowBits);
  invlpg(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(caddr)));
  if (off == 0 && size == PAGE_SIZE && cpu_class == CPUCLASS_686)
    i686_pagezero(caddr);
  else
    bzero(caddr + off, static_cast<size_t>(size));
  // Leaving the entry at zero is what lets the next user pass the busy check.
  pte_clear(cmap);
#endif
}
}  // namespace

extern "C" void pmap_zero_page(vm_page_t m) { pmap_zero_page_area(m, 0, PAGE_SIZE); }

// off and size must stay within one page, as the window covers no more. The lock is held from the
// busy check until the window is free again.
extern "C" void pmap_zero_page_area(vm_page_t m, int off, int size) {
  struct sysmaps *s = &sysmaps_pcpu[PCPU_GET(cpuid)];
  mtx_lock(&s->lock);
  zero_through(s->CMAP2, s->CADDR2, m, off, size, "pmap_zero_page: CMAP2 busy");
  mtx_unlock(&s->lock);
}

// Has its own window and takes no lock, so it must not run twice at once; in return it never waits
// for a thread using the per-CPU windows.
extern "C" void pmap_zero_page_idle(vm_page_t m) {
  zero_through(CMAP3, CADDR3, m, 0, PAGE_SIZE, "pmap_zero_page: CMAP3 busy");
}

extern "C" void pmap_copy_page(vm_page_t src, vm_page_t dst) {
  struct sysmaps *s = &sysmaps_pcpu[PCPU_GET(cpuid)];
  mtx_lock(&s->lock);
  if (*s->CMAP1 != 0) panic("pmap_copy_page: CMAP1 busy");
  if (*s->CMAP2 != 0) panic("pmap_copy_page: CMAP2 busy");
#if defined(HALVERN_HOSTED)
  bcopy(board_phys(VM_PAGE_TO_PHYS(src), PAGE_SIZE), board_phys(VM_PAGE_TO_PHYS(dst), PAGE_SIZE), PAGE_SIZE);
#else
  // Earlier copies clear the entries without flushing, so old translations may remain. Flushing
  // before the new stores is enough, since the processor does not cache entries that are not
  // present.
  invlpg(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s->CADDR1)));
  invlpg(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s->CADDR2)));
  pte_store(s->CMAP1, static_cast<pt_entry_t>(VM_PAGE_TO_PHYS(src)) | kWindowReadBits);
  pte_store(s->CMAP2, static_cast<pt_entry_t>(VM_PAGE_TO_PHYS(dst)) | kWindowBits);
  bcopy(s->CADDR1, s->CADDR2, PAGE_SIZE);
  pte_clear(s->CMAP1);
  pte_clear(s->CMAP2);
#endif
  mtx_unlock(&s->lock);
}

// ---- growing the kernel's page tables --------------------------------------

extern "C" void pmap_growkernel(vm_offset_t addr) {
  // Before the kernel map exists the whole kernel space may grow.
  vm_offset_t map_end = VM_MAX_KERNEL_ADDRESS;
  // A kernel_map whose end is not above KERNBASE is not set up yet and is treated as absent.
  if (kernel_map != nullptr && vm_map_max(kernel_map) > KERNBASE) map_end = vm_map_max(kernel_map);
  // Moves kernel_vm_end to the next 4 MB boundary, for example from 0xc0400000 to 0xc0800000, and
  // clamps it to map_end. False means that the end was reached and the caller's loop must stop.
  auto advance = [&]() -> bool {
    kernel_vm_end = kernel_vm_end >= kLastSlotStart ? VM_MAX_KERNEL_ADDRESS
                                                    : (kernel_vm_end + NBPDR) & ~static_cast<vm_offset_t>(PDRMASK);
    if (kernel_vm_end >= map_end) {
      kernel_vm_end = map_end;
      return false;
    }
    return true;
  };
  // The first call finds out how far the boot tables reach by walking the filled slots, recounting
  // nkpt on the way. This happens even if addr then needs no growth.
  if (kernel_vm_end == 0) {
    kernel_vm_end = KERNBASE;
    nkpt = 0;
    while (PTD[kernel_vm_end >> PDRSHIFT] != 0) {
      nkpt++;
      if (!advance()) break;
    }
  }
  if (addr < KERNBASE || kernel_vm_end == VM_MAX_KERNEL_ADDRESS) return;
  if (addr > map_end) addr = map_end;
  // The number of page tables needed to cover addr itself: 9 MB above KERNBASE lies in the third 4
  // MB slot, so 2 + 1 = 3.
  int needed = static_cast<int>(((addr - KERNBASE) >> PDRSHIFT) + 1);
  while (nkpt < needed) {
    if ((PTD[kernel_vm_end >> PDRSHIFT] & PG_V) != 0) {
      if (!advance()) break;
      continue;
    }
    // The page is wired and belongs to no object, so it is not paged out. There is no waiting for
    // memory here: failure panics.
    vm_page_t m = vm_page_alloc(nullptr, static_cast<vm_pindex_t>(nkpt), kAllocNoObject | kAllocWired | kAllocSystem);
    if (m == nullptr) panic("pmap_growkernel: no memory to grow kernel");
    nkpt++;
    vm_paddr_t pa = VM_PAGE_TO_PHYS(m);
    // Zero the new page through a window before it becomes a page table.
    pmap_zero_page(m);
    pd_entry_t pde = static_cast<pd_entry_t>(pa) | kWindowBits;
    u_int slot = static_cast<u_int>(kernel_vm_end >> PDRSHIFT);
    pte_store(&PTD[slot], pde);  // the loaded directory
    mtx_lock_spin(&allpmaps_lock);
    // Hosted user directories hold no kernel slots. Else every other
    // directory gets the slot too, the kernel's own among them when a
    // process's directory is the loaded one.
    if (PMAP_USER_KERNEL_SLOTS != 0) {
      vm_paddr_t loaded = rcr3() & PG_FRAME;
      // The loaded directory already got the slot through PTD, so it is skipped. The lock keeps
      // pmaps from joining or leaving the list during the walk.
      for (pmap_t pm = allpmaps.first(); pm != nullptr; pm = decltype(allpmaps)::next(pm))
        if (pm->pm_pdirpa != loaded) pte_store(&pm->pm_pdir[slot], pde);
    }
    mtx_unlock_spin(&allpmaps_lock);
    if (!advance()) break;
  }
}

// ---- loading an address space ----------------------------------------------

extern "C" void pmap_lazyfix(pmap_t pmap) {
  // Acts only if this CPU still runs on the given directory. It then switches to the current
  // thread's own directory, which must be a different one, and drops this CPU from pm_active.
  if (rcr3() == lazy_pdirpa(pmap)) {
    load_cr3(curthread->td_pcb->pcb_cr3);
    pmap->pm_active &= ~PCPU_GET(cpumask);
  }
}

// ---- the first process's pmap and loading an address space -----------------

extern "C" void pmap_pinit0(pmap_t pmap) {
  // The first process borrows the kernel's boot directory instead of allocating one, so its
  // pm_pdirpa is IdlePTD too.
  mtx_init(&pmap->pm_mtx, "pmap", nullptr, MTX_DEF | MTX_DUPOK);
  pmap->pm_pdir = reinterpret_cast<pd_entry_t *>(KERNBASE + IdlePTD);
  pmap->pm_pdirpa = IdlePTD;
  pmap->pm_active = 0;
  PCPU_SET(curpmap, pmap);
  pmap->pm_pvlist.init();
  pmap->pm_stats = {};
  mtx_lock_spin(&allpmaps_lock);
  allpmaps.insert_head(pmap);
  mtx_unlock_spin(&allpmaps_lock);
}

namespace {
vm_pindex_t pdir_color;  // spreads directory pages over the page colours
}

// May sleep in vm_wait until a page is free, so it must not be called with spin locks held. The
// new directory starts with empty user slots.
extern "C" void pmap_pinit(pmap_t pmap) {
  mtx_init(&pmap->pm_mtx, "pmap", nullptr, MTX_DEF | MTX_DUPOK);
  // The directory's kernel space stays with the record across reuse.
  if (pmap->pm_pdir == nullptr)
    pmap->pm_pdir = reinterpret_cast<pd_entry_t *>(kmem_alloc_nofault(kernel_map, PAGE_SIZE));
  vm_page_t m;
  while ((m = vm_page_alloc(nullptr, pdir_color++, ALLOC_NO_OBJECT | ALLOC_WIRED | ALLOC_ZERO)) == nullptr) vm_wait();
  pmap_qenter(reinterpret_cast<vm_offset_t>(pmap->pm_pdir), &m, 1);
  // ALLOC_ZERO is a preference, not a promise; the flag tells whether the page still has to be
  // cleared.
  if ((m->flags & PG_ZEROED) == 0) bzero(pmap->pm_pdir, PAGE_SIZE);
  mtx_lock_spin(&allpmaps_lock);
  // The pmap joins the list after its directory is mapped but before the kernel slots are copied.
  // A table added by pmap_growkernel meanwhile is either written through the list or already in
  // PTD when the copy reads it.
  allpmaps.insert_head(pmap);
  mtx_unlock_spin(&allpmaps_lock);
  for (int i = 0; i < PMAP_USER_KERNEL_SLOTS; i++) pte_store(&pmap->pm_pdir[KPTDI + i], PTD[KPTDI + i]);
  vm_paddr_t pa = VM_PAGE_TO_PHYS(m);
  // The directory's entry for itself makes its page tables visible in the recursive window.
  // pmap_is_current compares this frame, and pmap_release finds the page to free through it.
  pte_store(&pmap->pm_pdir[PTDPTDI], static_cast<pd_entry_t>(pa) | kWindowBits);
  pmap->pm_pdirpa = pa;
  pmap->pm_active = 0;
  pmap->pm_pvlist.init();
  pmap->pm_stats = {};
}

extern "C" void pmap_release(pmap_t pmap) {
  // Never free the directory the processor is using.
  pmap_lazyfix(pmap);
  mtx_lock_spin(&allpmaps_lock);
  allpmaps.remove(pmap);
  mtx_unlock_spin(&allpmaps_lock);
  // The frame must be read before the next line clears the entry that holds it.
  vm_page_t m = PHYS_TO_VM_PAGE(pmap->pm_pdir[PTDPTDI] & PG_FRAME);
  pte_clear(&pmap->pm_pdir[PTDPTDI]);
  for (int i = 0; i < PMAP_USER_KERNEL_SLOTS; i++) pte_clear(&pmap->pm_pdir[KPTDI + i]);
  // Comes after the clears, which go through this mapping. pm_pdir keeps its address, so
  // pmap_pinit can reuse the kernel space.
  pmap_qremove(reinterpret_cast<vm_offset_t>(pmap->pm_pdir), 1);
  mtx_lock(&vm_page_queue_mtx);
  m->wire_count--;
  cnt.v_wire_count--;
  // Frees the page as already zeroed, which is why the recursive and kernel slots were cleared.
  // The user slots must be empty by the time pmap_release is called.
  vm_page_free_zero(m);
  mtx_unlock(&vm_page_queue_mtx);
  mtx_destroy(&pmap->pm_mtx);
}

extern "C" void pmap_activate(struct thread *td) {
  // No other thread may run on this CPU between the change of the active masks and the load of the
  // directory, or the masks would not match what is loaded.
  critical_enter();
  pmap_t pmap = &td->td_proc->p_vmspace->vm_pmap;
  pmap_t old = PCPU_GET(curpmap);
  if (old != nullptr) old->pm_active &= ~PCPU_GET(cpumask);
  // Set after the old pmap's bit is cleared, so when both are the same pmap the bit ends up set.
  pmap->pm_active |= PCPU_GET(cpumask);
  uint32_t cr3 = lazy_pdirpa(pmap);
  // Every thread of the process runs on the directory. The upcall threads
  // of an upcall process are several; so are the threads of a process made
  // with thr_new, which would otherwise keep a directory it no longer owns.
  for (struct thread *t = td->td_proc->p_threads; t != nullptr; t = t->td_pnext)
    if (t->td_pcb != nullptr) t->td_pcb->pcb_cr3 = cr3;
  td->td_pcb->pcb_cr3 = cr3;
  load_cr3(cr3);
  PCPU_SET(curpmap, pmap);
  critical_exit();
}
