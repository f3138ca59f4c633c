// The physical map's managed mappings: user page-table pages, pv entries
// (one per managed mapping, on the page and on its pmap), entering,
// removing and write-protecting translations, fork-time copying and the
// queries that work from a physical page outward.

#include "sys/param.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/bootparam.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vmmeter.h"
#include "machine/cpufunc.h"
#include "machine/memsize.h"
#include "machine/pmap.h"
#include "machine/vmparam.h"
#include "vm/pmap.h"
#include "vm/uma.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pager.h"
#include "vm/vm_pageout.h"

// Keeps page-table entries, pv entries and the pmap counters in step as mappings come and go. A pv
// entry hangs on two lists, so calls given an address range work down from the directory, while
// calls given a page follow its list and reach the table entry through pv_pmap and pv_va. When a
// managed mapping is removed, its modified bit is carried over to the page, because the table
// entry that held it is gone. User page-table pages are counted through wire_count, and dropping
// the last reference frees the table. Where both locks are needed, vm_page_queue_mtx comes before
// the pmap lock. Mappings entered before pmap_init has created the zone stay unmanaged.
int pv_entry_count, pv_entry_max, pv_entry_high_water, shpgperproc;

SYSCTL_INT(_vm, OID_AUTO, shpgperproc, CTLFLAG_RD, &shpgperproc, 0, "");

namespace {
// Doubles as the "pv entries are available" flag: unmanaged() tests it for null, so pmap_init's
// assignment is the point from which new mappings get tracked.
uma_zone_t pvzone;
struct vm_object pvzone_obj;

// A page asked for with ALLOC_ZERO may still arrive dirty; _pmap_allocpte checks PG_ZEROED and
// clears the page itself if needed.
constexpr int kPteAlloc = ALLOC_NO_OBJECT | ALLOC_WIRED | ALLOC_ZERO;  // 0x160
// Write and user access are granted generously at directory level, because the processor combines
// both levels and the table entries do the real restricting. Accessed and modified are preset.
constexpr pd_entry_t kUserPdeBits = PG_V | PG_RW | PG_U | PG_A | PG_M;  // 0x67
constexpr uint64_t kTopOfSpace = 0xfffff000u;
constexpr unsigned kPagesPer4M = NBPDR / PAGE_SIZE;
constexpr int kDefaultShpgperproc = 200, kMaxShpgperproc = 800, kMinProcsLarge = 532;
constexpr uint64_t k256M = 0x10000000;
// The first bounds how many pv entries pmap_page_exists_quick looks at, the second how many
// references pmap_ts_referenced counts before it stops.
constexpr int kExistsQuickScan = 16, kReferencedMax = 5;

// Addresses whose modified bit reaches the page: all but the kernel's clean
// submap (pager and buffer mappings).
bool tracked(pmap_t pmap, vm_offset_t va) {
  return pmap != kernel_pmap || va < kmi.clean_sva || va >= kmi.clean_eva;
}

// User space of a user pmap: its page-table pages come and go.
bool user_va(pmap_t pmap, vm_offset_t va) { return pmap != kernel_pmap && va < VM_MAXUSER_ADDRESS; }

// The hosted board's recursive slot lies inside user space: it holds the
// directory itself and can never be a page table.
void check_slot(unsigned ptepindex, vm_offset_t va) {
  if (ptepindex == PTDPTDI) panic("pmap: user address %#lx lies in the recursive slot", static_cast<unsigned long>(va));
}

// Mappings made before the pv zone exists (early kernel memory) get no pv
// entry either.
bool unmanaged(vm_page_t m) { return (m->flags & (PG_FAKE | PG_NO_PV)) != 0 || pvzone == nullptr; }

// End of the directory slot holding va, as a 32-bit address space sees it.
vm_offset_t slot_end(vm_offset_t va) {
  // The sum is done in 64 bits because the last slot ends at 4 GB, which 32 bits would wrap to 0
  // and so restart the callers' "sva < eva" loops. With 4 MB slots, 0x00401000 gives 0x00800000,
  // while 0xffc01000 gives 0x100000000 and is cut back to 0xfffff000.
  uint64_t n = (static_cast<uint64_t>(va) + NBPDR) & ~static_cast<uint64_t>(PDRMASK);
  return static_cast<vm_offset_t>(n > kTopOfSpace ? kTopOfSpace : n);
}

// Clears bits in an entry the processor may update meanwhile; the old value.
pt_entry_t clear_bits(pt_entry_t *pte, pt_entry_t bits) {
  // The entry is read afresh on every turn. If the processor sets PG_A or PG_M between the read
  // and the swap, the swap fails and the loop retries, so no such bit is lost. Nothing is written
  // when none of the bits is set.
  for (;;) {
    pt_entry_t o = *reinterpret_cast<volatile pt_entry_t *>(pte);
    if ((o & bits) == 0 || pte_cmpset(pte, o, o & ~bits)) return o;
  }
}

// Counterpart of clear_bits with the same retry loop: returns the entry as it was before the
// change and skips the write when every requested bit is already on.
pt_entry_t set_bits(pt_entry_t *pte, pt_entry_t bits) {
  for (;;) {
    pt_entry_t o = *reinterpret_cast<volatile pt_entry_t *>(pte);
    if ((o & bits) == bits || pte_cmpset(pte, o, o | bits)) return o;
  }
}

void free_pv_entry(pv_entry_t pv) {
  // Balances the increment in get_pv_entry. The entry must already be off both lists, since its
  // memory goes back to the zone here.
  pv_entry_count--;
  uma_zfree(pvzone, pv);
}

// Unlinks pv from its page and pmap.
void unlink_pv(vm_page_t m, pv_entry_t pv) {
  // Both lists and pv_list_count change together, and pv->pv_pmap is read here, so this has to run
  // before free_pv_entry. PG_MAPPED_WRITE is left to the caller.
  m->mappings.pv_list.remove(pv);
  pv->pv_pmap->pm_pvlist.remove(pv);
  m->mappings.pv_list_count--;
}

// Drops one reference on a page-table page. References come from the mappings in the table and
// from callers that took one through pmap_allocpte; at zero the table is empty and is taken out of
// the directory.
void pmap_unwire_pte_hold(pmap_t pmap, vm_page_t m) {
  if (--m->wire_count == 0) _pmap_unwire_pte_hold(pmap, m);
}

// Takes the two locks in address order, so two threads copying between the same pmaps in opposite
// directions cannot deadlock. When both arguments are the same pmap, it is locked once.
void lock_two(pmap_t a, pmap_t b) {
  if (a == b) {
    PMAP_LOCK(a);
  } else if (a < b) {
    PMAP_LOCK(a);
    PMAP_LOCK(b);
  } else {
    PMAP_LOCK(b);
    PMAP_LOCK(a);
  }
}

void unlock_two(pmap_t a, pmap_t b) {
  PMAP_UNLOCK(a);
  if (a != b) PMAP_UNLOCK(b);
}
}  // namespace

// ---- start-up --------------------------------------------------------------

extern "C" void pmap_page_init(vm_page_t m) {
  m->mappings.pv_list_count = 0;
  m->mappings.pv_list.init();
}

// Sizes the pv entry pool. A nonzero vm.pmap.pv_entries is used as the limit directly; otherwise
// the limit is processes times shared pages per process, plus one entry per physical page.
extern "C" void pmap_init(void) {
  pvzone = uma_zcreate("PV ENTRY", sizeof(struct pv_entry), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR,
                       ZONE_VM | ZONE_NOFREE);
  int max = 0;
  getenv_int("vm.pmap.pv_entries", &max);
  if (max == 0) {
    uint64_t mem = ptoa(static_cast<uint64_t>(physmem));
    int procs = maxproc;
    // Above 256 MB a small maxproc is raised to 532 for this estimate; the local copy changes, not
    // maxproc itself.
    if (procs < kMinProcsLarge && mem > k256M) procs = kMinProcsLarge;
    shpgperproc = 0;
    getenv_int("vm.pmap.shpgperproc", &shpgperproc);
    // Scales by memory in 256 MB steps, rounded up: 512 MB gives 200 * 2 = 400, and 1.5 GB gives
    // 200 * 6 = 1200, which the next line caps at 800. With 512 MB and maxproc 100 the limit is
    // 532 * 400 = 212800 plus the page count.
    if (shpgperproc == 0) shpgperproc = kDefaultShpgperproc * static_cast<int>((mem + k256M - 1) / k256M);
    if (shpgperproc > kMaxShpgperproc) shpgperproc = kMaxShpgperproc;
    max = procs * shpgperproc + static_cast<int>(cnt.v_page_count);
  }
  pv_entry_max = max;
  // Dividing before multiplying keeps the product within int. A limit of 212805 gives 9 * 21280 =
  // 191520, just under 90 percent.
  pv_entry_high_water = 9 * (pv_entry_max / 10);
  uma_zone_set_obj(pvzone, &pvzone_obj, pv_entry_max);
}

// ---- page-table pages of user space ----------------------------------------

extern "C" vm_page_t _pmap_allocpte(pmap_t pmap, unsigned ptepindex, int flags) {
  // The directory index is stored as the page's pindex; _pmap_unwire_pte_hold uses it to find the
  // slot to clear and pmap_enter_quick to check its hint. ALLOC_WIRED supplies the first
  // reference, which belongs to the caller.
  vm_page_t m = vm_page_alloc(nullptr, ptepindex, kPteAlloc);
  if (m == nullptr) {
    if (flags & M_WAITOK) {
      // Both locks are dropped for the sleep, so another thread may fill the slot meanwhile. That
      // is why null is returned even after a successful wait, instead of trying the allocation
      // again here.
      PMAP_UNLOCK(pmap);
      mtx_unlock(&vm_page_queue_mtx);
      vm_wait();
      mtx_lock(&vm_page_queue_mtx);
      PMAP_LOCK(pmap);
    }
    return nullptr;  // the caller looks again
  }
  if ((m->flags & PG_ZEROED) == 0) pmap_zero_page(m);
  // Page-table pages count as resident too, so resident_count is normally higher than the number
  // of mapped pages.
  pmap->pm_stats.resident_count++;
  pte_store(&pmap->pm_pdir[ptepindex], static_cast<pd_entry_t>(VM_PAGE_TO_PHYS(m)) | kUserPdeBits);
  return m;
}

// Returns the page table for va with one reference added for the caller, who must either let a new
// mapping keep it or give it back. Null comes back only without M_WAITOK; with it, the loop runs
// until a table exists, rereading the slot after each sleep.
extern "C" vm_page_t pmap_allocpte(pmap_t pmap, vm_offset_t va, int flags) {
  unsigned ptepindex = static_cast<unsigned>(va >> PDRSHIFT);
  check_slot(ptepindex, va);
  for (;;) {
    pd_entry_t ptepa = pmap->pm_pdir[ptepindex];
    // A 4 MB page here gives way to a page table.
    if (ptepa & PG_PS) {
      pte_clear(&pmap->pm_pdir[ptepindex]);
      pmap->pm_stats.resident_count -= kPagesPer4M;
      pmap_invalidate_all(kernel_pmap);
      ptepa = 0;
    }
    if (ptepa != 0) {
      vm_page_t m = PHYS_TO_VM_PAGE(ptepa & PG_FRAME);
      m->wire_count++;
      return m;
    }
    vm_page_t m = _pmap_allocpte(pmap, ptepindex, flags);
    if (m != nullptr || (flags & M_WAITOK) == 0) return m;
  }
}

extern "C" int _pmap_unwire_pte_hold(pmap_t pmap, vm_page_t m) {
  // Runs when the last reference is gone, so every entry in the table is already zero. That is
  // what allows the page to be freed as a zeroed one.
  pte_clear(&pmap->pm_pdir[m->pindex]);
  pmap->pm_stats.resident_count--;
  // The table was also visible through the recursive mapping, as page number pindex of UPTmap.
  // That translation has to be flushed before the page is reused.
  pmap_invalidate_page(pmap, reinterpret_cast<vm_offset_t>(UPTmap) + ptoa(static_cast<vm_offset_t>(m->pindex)));
  vm_page_free_zero(m);
  // wire_count was brought to zero by direct decrements, so the global count of wired pages has to
  // be adjusted by hand.
  cnt.v_wire_count--;
  return 1;
}

// Gives up the reference a removed mapping held on its page table. Returns 1 if that freed the
// table, which tells pmap_remove to leave the slot; kernel addresses give 0, as their tables stay.
extern "C" int pmap_unuse_pt(pmap_t pmap, vm_offset_t va) {
  if (!user_va(pmap, va)) return 0;
  vm_page_t m = PHYS_TO_VM_PAGE(pmap->pm_pdir[va >> PDRSHIFT] & PG_FRAME);
  if (--m->wire_count == 0) return _pmap_unwire_pte_hold(pmap, m);
  return 0;
}

// ---- pv entries ------------------------------------------------------------

extern "C" pv_entry_t get_pv_entry(void) {
  pv_entry_count++;
  // Passing the high-water mark wakes the page daemon once; the flag keeps later allocations from
  // repeating the wakeup while it is set.
  if (pv_entry_count > pv_entry_high_water && !pmap_pagedaemon_waken) {
    pmap_pagedaemon_waken = 1;
    vmuncachedaemon_wakeup();
    wakeup(&vm_pages_needed);
  }
  return static_cast<pv_entry_t>(uma_zalloc(pvzone, M_NOWAIT));
}

// Records a new managed mapping on both lists. The table entry must carry PG_MANAGED as well,
// because the removal paths look for a pv entry exactly when they see that bit. Running out of
// entries panics, since the mapping could not be tracked.
extern "C" void pmap_insert_entry(pmap_t pmap, vm_offset_t va, vm_page_t m) {
  pv_entry_t pv = get_pv_entry();
  if (pv == nullptr) panic("%s: no pv entries", "pmap_insert_entry");
  pv->pv_pmap = pmap;
  pv->pv_va = va;
  pmap->pm_pvlist.insert_tail(pv);
  m->mappings.pv_list.insert_tail(pv);
  m->mappings.pv_list_count++;
}

extern "C" void pmap_remove_entry(pmap_t pmap, vm_page_t m, vm_offset_t va) {
  pv_entry_t pv;
  // Walks whichever list is likely shorter. For a page with 3 mappings in a pmap of 500 resident
  // pages, the page's list is searched. On the pmap's list the address alone identifies the entry,
  // because an address has at most one mapping.
  if (m->mappings.pv_list_count < static_cast<int>(pmap->pm_stats.resident_count)) {
    for (pv = m->mappings.pv_list.first(); pv != nullptr; pv = pv_page_list::next(pv))
      if (pv->pv_pmap == pmap && pv->pv_va == va) break;
  } else {
    for (pv = pmap->pm_pvlist.first(); pv != nullptr; pv = pv_pmap_list::next(pv))
      if (pv->pv_va == va) break;
  }
  if (pv == nullptr) panic("pmap_remove_entry: no pv entry for va %#lx", static_cast<unsigned long>(va));
  unlink_pv(m, pv);
  // With no managed mapping left nobody can write through one, so pmap_page_protect may skip this
  // page until a writable mapping is entered again.
  if (m->mappings.pv_list.empty()) vm_page_flag_clear(m, PG_MAPPED_WRITE);
  free_pv_entry(pv);
}

// ---- entering translations -------------------------------------------------

extern "C" void pmap_enter(pmap_t pmap, vm_offset_t va, vm_page_t m, vm_prot_t prot, boolean_t wired) {
  va = trunc_page(va);
  bool user = user_va(pmap, va);
  vm_page_t mpte = nullptr;
  mtx_lock(&vm_page_queue_mtx);
  PMAP_LOCK(pmap);
  // May sleep with both locks dropped, so the old entry is read only afterwards. The reference
  // gained here becomes the new mapping's own if the address was empty.
  if (user) mpte = pmap_allocpte(pmap, va, M_WAITOK);
  pt_entry_t *pte = pmap_pte_quick(pmap, va);
  if (pte == nullptr)
    panic("pmap_enter: invalid page directory pdir=%#jx, va=%#x\n", static_cast<uintmax_t>(pmap->pm_pdir[PTDPTDI]),
          static_cast<u_int>(va));
  pt_entry_t origpte = *pte;
  if (origpte & PG_PS) {
    printf("pmap_enter: va %p, pte %p, origpte %p\n", reinterpret_cast<void *>(va), static_cast<void *>(pte),
           reinterpret_cast<void *>(static_cast<uintptr_t>(origpte)));
    panic("pmap_enter: attempted pmap_enter on 4MB page");
  }
  vm_paddr_t pa = VM_PAGE_TO_PHYS(m);
  vm_paddr_t opa = (origpte & PG_V) ? (origpte & PG_FRAME) : 0;
  pt_entry_t managed = 0;
  if ((origpte & PG_V) && opa == pa) {
    // The same page again: only its wiring may change.
    if (wired && !(origpte & PG_W))
      pmap->pm_stats.wired_count++;
    else if (!wired && (origpte & PG_W))
      pmap->pm_stats.wired_count--;
    // The existing mapping already holds a reference on the page table, so the extra one from
    // pmap_allocpte is returned. A plain decrement will do, because the count cannot reach zero.
    if (mpte != nullptr) mpte->wire_count--;
    managed = origpte & PG_MANAGED;
  } else {
    if (origpte & PG_V) {
      if (origpte & PG_W) pmap->pm_stats.wired_count--;
      if (origpte & PG_MANAGED) pmap_remove_entry(pmap, PHYS_TO_VM_PAGE(opa), va);
      // The replaced mapping's reference passes to the new one, so the reference just taken is
      // surplus.
      if (mpte != nullptr) mpte->wire_count--;
    } else {
      pmap->pm_stats.resident_count++;
    }
    if (!unmanaged(m)) {
      pmap_insert_entry(pmap, va, m);
      managed = PG_MANAGED;
    }
    if (wired) pmap->pm_stats.wired_count++;
  }

  pt_entry_t newpte = static_cast<pt_entry_t>(pa) | PG_V | managed;
  if (prot & VM_PROT_WRITE) {
    newpte |= PG_RW;
    // The page may now be written through a managed mapping.
    if (managed) vm_page_flag_set(m, PG_MAPPED_WRITE);
  }
  if (wired) newpte |= PG_W;
  if (user) newpte |= PG_U;
  if (pmap == kernel_pmap) newpte |= pgeflag;

  // Accessed and modified are left out of the comparison because the processor sets them on its
  // own. If nothing else differs, the entry stays as it is and needs no flush.
  if ((origpte & ~(PG_M | PG_A)) != newpte) {
    if (origpte & PG_V) {
      // The exchange is atomic and its result is used in place of origpte, since the processor may
      // have set PG_A or PG_M after that first read.
      pt_entry_t old = pte_load_store(pte, newpte | PG_A);
      bool invalidate = false;
      vm_page_t om = (old & PG_MANAGED) ? PHYS_TO_VM_PAGE(old & PG_FRAME) : nullptr;
      if (old & PG_A) {
        if (om != nullptr) vm_page_flag_set(om, PG_TOUCHED);
        // A translation can be cached only if the entry was accessed, so an unaccessed old frame
        // needs no flush.
        if ((old & PG_FRAME) != pa) invalidate = true;
      }
      if (old & PG_M) {
        if (om != nullptr && tracked(pmap, va)) vm_page_dirty(om);
        // Once the modified bit is set, a cached translation lets writes through without
        // consulting the table again, so taking write access away needs a flush. With the bit
        // clear, the first write walks the table and faults.
        if ((prot & VM_PROT_WRITE) == 0) invalidate = true;
      }
      if (invalidate) pmap_invalidate_page(pmap, va);
    } else {
      pte_store(pte, newpte | PG_A);
    }
  }
  PMAP_UNLOCK(pmap);
  mtx_unlock(&vm_page_queue_mtx);
}

// Enters a read-only, unwired mapping if the address is still empty, and returns the page-table
// page so the caller can pass it in for the next address. Unlike pmap_enter it expects
// vm_page_queue_mtx and the object lock to be held already, and it may drop and retake both.
extern "C" vm_page_t pmap_enter_quick(pmap_t pmap, vm_offset_t va, vm_page_t m, vm_page_t mpte) {
  PMAP_LOCK(pmap);
  if (user_va(pmap, va)) {
    unsigned ptepindex = static_cast<unsigned>(va >> PDRSHIFT);
    check_slot(ptepindex, va);
    // The hint is good only for the same directory slot; a match saves the directory lookup but
    // still takes a reference for the new mapping.
    if (mpte != nullptr && mpte->pindex == ptepindex) {
      mpte->wire_count++;
    } else {
      for (;;) {
        pd_entry_t ptepa = pmap->pm_pdir[ptepindex];
        if (ptepa != 0) {
          if (ptepa & PG_PS) panic("pmap_enter_quick: unexpected mapping into 4MB page");
          mpte = PHYS_TO_VM_PAGE(ptepa & PG_FRAME);
          mpte->wire_count++;
          break;
        }
        // M_NOWAIT, because the wait inside _pmap_allocpte would sleep with the object lock still
        // held. After the wait below, the slot is read again in case another thread has filled it.
        mpte = _pmap_allocpte(pmap, ptepindex, M_NOWAIT);
        if (mpte != nullptr) break;
        // Wait for memory with every lock dropped and the page kept busy.
        PMAP_UNLOCK(pmap);
        vm_page_busy(m);
        mtx_unlock(&vm_page_queue_mtx);
        VM_OBJECT_UNLOCK(m->object);
        vm_wait();
        VM_OBJECT_LOCK(m->object);
        mtx_lock(&vm_page_queue_mtx);
        vm_page_wakeup(m);
        PMAP_LOCK(pmap);
      }
    }
  } else {
    mpte = nullptr;
  }
  pt_entry_t *pte = pmap_pte_quick(pmap, va);
  // An existing mapping is left alone, and the reference just taken on the table is returned.
  if (*pte != 0) {
    if (mpte != nullptr) pmap_unwire_pte_hold(pmap, mpte);
    PMAP_UNLOCK(pmap);
    return nullptr;
  }
  pt_entry_t managed = 0;
  if (!unmanaged(m)) {
    pmap_insert_entry(pmap, va, m);
    managed = PG_MANAGED;
  }
  pmap->pm_stats.resident_count++;
  pte_store(pte, static_cast<pt_entry_t>(VM_PAGE_TO_PHYS(m)) | PG_V | PG_U | managed);
  PMAP_UNLOCK(pmap);
  return mpte;
}

// Maps device memory with 4 MB pages when address and size are multiples of the slot size. It is a
// shortcut only: every early return leaves the pmap unchanged.
extern "C" void pmap_object_init_pt(pmap_t pmap, vm_offset_t addr, vm_object_t object, vm_pindex_t pindex,
                                    vm_size_t size) {
  if (pseflag == 0 || (addr & PDRMASK) != 0 || (size & PDRMASK) != 0 || object == nullptr ||
      object->type != OBJT_DEVICE)
    return;
  PMAP_LOCK(pmap);
  bool used = pmap->pm_pdir[addr >> PDRSHIFT] != 0;
  PMAP_UNLOCK(pmap);
  if (used) return;
  VM_OBJECT_LOCK(object);
  vm_page_t p;
  for (;;) {
    p = vm_page_lookup(object, pindex);
    if (p != nullptr) {
      // A true result means the thread slept and the page may have changed or gone, so the lookup
      // starts over.
      if (vm_page_sleep_if_busy(p, 0, "init4p")) continue;
      break;
    }
    p = vm_page_alloc(object, pindex, ALLOC_CLASS_NORMAL);
    if (p == nullptr) {
      VM_OBJECT_UNLOCK(object);
      return;
    }
    vm_page_t ma[1] = {p};
    int rv = vm_pager_get_pages(object, ma, 1, 0);
    p = vm_page_lookup(object, pindex);  // the device pager put its own page there
    if (rv != PAGER_OK) {
      if (p != nullptr) {
        mtx_lock(&vm_page_queue_mtx);
        vm_page_free(p);
        mtx_unlock(&vm_page_queue_mtx);
      }
      VM_OBJECT_UNLOCK(object);
      return;
    }
    if (p->valid != VM_PAGE_BITS_ALL) vm_page_zero_invalid(p, TRUE);
    mtx_lock(&vm_page_queue_mtx);
    vm_page_wakeup(p);
    mtx_unlock(&vm_page_queue_mtx);
    break;
  }
  vm_paddr_t ptepa = VM_PAGE_TO_PHYS(p);
  // A large-page entry can hold only a frame aligned to the slot size, so any other start address
  // rules the shortcut out.
  if (ptepa & PDRMASK) {
    VM_OBJECT_UNLOCK(object);
    return;
  }
  p->valid = VM_PAGE_BITS_ALL;
  VM_OBJECT_UNLOCK(object);
  PMAP_LOCK(pmap);
  // Large pages are counted in units of 4 KB, matching the 1024 that pmap_remove subtracts per
  // slot. Mapping 8 MB at 0x40000000 fills slots 256 and 257 and adds 2048.
  pmap->pm_stats.resident_count += static_cast<uint32_t>(size >> PAGE_SHIFT);
  unsigned slot = static_cast<unsigned>(addr >> PDRSHIFT);
  for (vm_size_t done = 0; done < size; done += NBPDR, slot++, ptepa += NBPDR)
    pte_store(&pmap->pm_pdir[slot], static_cast<pd_entry_t>(ptepa) | PG_PS | PG_U | PG_RW | PG_V);
  pmap_invalidate_all(pmap);
  PMAP_UNLOCK(pmap);
}

extern "C" void pmap_change_wiring(pmap_t pmap, vm_offset_t va, boolean_t wired) {
  PMAP_LOCK(pmap);
  pt_entry_t *pte = pmap_pte(pmap, va);
  if (pte != nullptr) {
    // The counter moves only when the bit really changes, so repeating a call with the same value
    // does no harm.
    if (wired && !(*pte & PG_W))
      pmap->pm_stats.wired_count++;
    else if (!wired && (*pte & PG_W))
      pmap->pm_stats.wired_count--;
    // The wired bit is the system's own: no invalidation.
    if (wired)
      set_bits(pte, PG_W);
    else
      clear_bits(pte, PG_W);
    pmap_pte_release(pte);
  }
  PMAP_UNLOCK(pmap);
}

// ---- removing translations -------------------------------------------------

extern "C" int pmap_remove_pte(pmap_t pmap, pt_entry_t *ptq, vm_offset_t va) {
  // Clears the entry and collects its final bits in one atomic step, so a PG_M set at the last
  // moment is still seen.
  pt_entry_t old = pte_load_store(ptq, 0);
  if (old & PG_W) pmap->pm_stats.wired_count--;
  // Global entries survive a reload of the page directory base, so they are flushed one by one
  // instead of being left to the caller's general flush.
  if (old & PG_G) pmap_invalidate_page(kernel_pmap, va);
  pmap->pm_stats.resident_count--;
  if (old & PG_MANAGED) {
    vm_page_t m = PHYS_TO_VM_PAGE(old & PG_FRAME);
    if ((old & PG_M) && tracked(pmap, va)) vm_page_dirty(m);
    if (old & PG_A) vm_page_flag_set(m, PG_TOUCHED);
    pmap_remove_entry(pmap, m, va);
  }
  return pmap_unuse_pt(pmap, va);
}

extern "C" void pmap_remove_page(pmap_t pmap, vm_offset_t va) {
  pt_entry_t *pte = pmap_pte_quick(pmap, va);
  if (pte == nullptr || *pte == 0) return;
  pmap_remove_pte(pmap, pte, va);
  pmap_invalidate_page(pmap, va);
}

extern "C" void pmap_remove(pmap_t pmap, vm_offset_t sva, vm_offset_t eva) {
  if (pmap == nullptr || pmap->pm_stats.resident_count == 0) return;
  bool anyvalid = false;
  mtx_lock(&vm_page_queue_mtx);
  PMAP_LOCK(pmap);
  // A single small page needs just one address flushed; the general path ends with a flush of the
  // whole pmap.
  if (sva + PAGE_SIZE == eva && (pmap->pm_pdir[sva >> PDRSHIFT] & PG_PS) == 0) {
    pmap_remove_page(pmap, sva);
  } else {
    for (vm_offset_t pdnxt; sva < eva; sva = pdnxt) {
      if (pmap->pm_stats.resident_count == 0) break;
      unsigned pdirindex = static_cast<unsigned>(sva >> PDRSHIFT);
      pdnxt = slot_end(sva);
      pd_entry_t ptpaddr = pmap->pm_pdir[pdirindex];
      if (ptpaddr == 0) continue;
      // Tested before pdnxt is trimmed to eva, so a large page goes as a whole even when the range
      // covers just part of it.
      if (ptpaddr & PG_PS) {
        pte_clear(&pmap->pm_pdir[pdirindex]);
        pmap->pm_stats.resident_count -= kPagesPer4M;
        anyvalid = true;
        continue;
      }
      // Keeps the inner loop within the range. Removing 0x3ff000 to 0x401000 handles one page in
      // slot 0, up to 0x400000, and one in slot 1, up to 0x401000.
      if (pdnxt > eva) pdnxt = eva;
      for (; sva != pdnxt; sva += PAGE_SIZE) {
        pt_entry_t *pte = pmap_pte_quick(pmap, sva);
        if (*pte == 0) continue;
        anyvalid = true;
        if (pmap_remove_pte(pmap, pte, sva)) break;  // the page table is gone
      }
    }
    if (anyvalid) pmap_invalidate_all(pmap);
  }
  PMAP_UNLOCK(pmap);
  mtx_unlock(&vm_page_queue_mtx);
}

extern "C" void pmap_remove_all(vm_page_t m) {
  mtx_lock(&vm_page_queue_mtx);
  pv_entry_t pv;
  // Each pass unlinks the head, so the loop takes the first entry again until the list is empty.
  // The pmap and address are copied out first because the pv entry is freed before the pass ends.
  while ((pv = m->mappings.pv_list.first()) != nullptr) {
    pmap_t pmap = pv->pv_pmap;
    vm_offset_t va = pv->pv_va;
    PMAP_LOCK(pmap);
    pmap->pm_stats.resident_count--;
    pt_entry_t *pte = pmap_pte_quick(pmap, va);
    pt_entry_t tpte = pte_load_store(pte, 0);
    if (tpte & PG_W) pmap->pm_stats.wired_count--;
    if (tpte & PG_A) vm_page_flag_set(m, PG_TOUCHED);
    if ((tpte & PG_M) && tracked(pmap, va)) vm_page_dirty(m);
    pmap_invalidate_page(pmap, va);
    unlink_pv(m, pv);
    pmap_unuse_pt(pmap, va);
    free_pv_entry(pv);
    PMAP_UNLOCK(pmap);
  }
  vm_page_flag_clear(m, PG_MAPPED_WRITE);
  mtx_unlock(&vm_page_queue_mtx);
}

// Walks the pmap's pv entries instead of the address range, so the cost follows the number of
// managed mappings. Wired mappings stay, as do those without a pv entry. The pmap must be the
// current one, otherwise nothing is removed.
extern "C" void pmap_remove_pages(pmap_t pmap, vm_offset_t sva, vm_offset_t eva) {
  if (!pmap_is_current(pmap)) {
    printf("warning: pmap_remove_pages called with non-current pmap\n");
    return;
  }
  mtx_lock(&vm_page_queue_mtx);
  PMAP_LOCK(pmap);
  pv_entry_t npv;
  for (pv_entry_t pv = pmap->pm_pvlist.first(); pv != nullptr; pv = npv) {
    // The successor is fetched first because pv may be freed in this pass.
    npv = pv_pmap_list::next(pv);
    vm_offset_t va = pv->pv_va;
    if (va >= eva || va < sva) continue;
    pt_entry_t *pte = pmap_pte_quick(pmap, va);
    pt_entry_t tpte = *pte;
    if (tpte == 0) {
      printf("TPTE at %p  IS ZERO @ VA %08x\n", static_cast<void *>(pte), static_cast<u_int>(va));
      panic("bad pte");
    }
    if (tpte & PG_W) continue;
    vm_page_t m = PHYS_TO_VM_PAGE(tpte & PG_FRAME);
    // The entry is read again while being cleared, to catch a modified bit set since the first
    // look.
    tpte = pte_load_store(pte, 0);
    pmap->pm_stats.resident_count--;
    if (tpte & PG_M) vm_page_dirty(m);
    unlink_pv(m, pv);
    if (m->mappings.pv_list.empty()) vm_page_flag_clear(m, PG_MAPPED_WRITE);
    free_pv_entry(pv);
    pmap_unuse_pt(pmap, va);
  }
  pmap_invalidate_all(pmap);
  PMAP_UNLOCK(pmap);
  mtx_unlock(&vm_page_queue_mtx);
}

// ---- lowering protection ---------------------------------------------------

extern "C" void pmap_protect(pmap_t pmap, vm_offset_t sva, vm_offset_t eva, vm_prot_t prot) {
  // Only ever takes rights away: without read access the range is unmapped, and a request that
  // includes write access changes nothing.
  if (pmap == nullptr) return;
  if ((prot & VM_PROT_READ) == 0) {
    pmap_remove(pmap, sva, eva);
    return;
  }
  if (prot & VM_PROT_WRITE) return;
  bool anychanged = false;
  mtx_lock(&vm_page_queue_mtx);
  PMAP_LOCK(pmap);
  for (vm_offset_t pdnxt; sva < eva; sva = pdnxt) {
    unsigned pdirindex = static_cast<unsigned>(sva >> PDRSHIFT);
    pdnxt = slot_end(sva);
    pd_entry_t ptpaddr = pmap->pm_pdir[pdirindex];
    if (ptpaddr == 0) continue;
    if (ptpaddr & PG_PS) {
      pte_store(&pmap->pm_pdir[pdirindex], ptpaddr & ~(PG_M | PG_RW));
      anychanged = true;
      continue;
    }
    if (pdnxt > eva) pdnxt = eva;
    for (; sva != pdnxt; sva += PAGE_SIZE) {
      pt_entry_t *pte = pmap_pte_quick(pmap, sva);
      for (;;) {
        pt_entry_t obits = *reinterpret_cast<volatile pt_entry_t *>(pte), pbits = obits;
        if (pbits & PG_MANAGED) {
          vm_page_t m = nullptr;
          // The accessed state moves to the page before the bit is cleared. If the swap below
          // fails, this work is repeated, which does no harm as the flag and the dirty mark are
          // simply set again.
          if (pbits & PG_A) {
            m = PHYS_TO_VM_PAGE(pbits & PG_FRAME);
            vm_page_flag_set(m, PG_TOUCHED);
            pbits &= ~PG_A;
          }
          if ((pbits & PG_M) && tracked(pmap, sva)) {
            if (m == nullptr) m = PHYS_TO_VM_PAGE(pbits & PG_FRAME);
            vm_page_dirty(m);
          }
        }
        pbits &= ~(PG_RW | PG_M);
        if (pbits == obits) break;
        if (!pte_cmpset(pte, obits, pbits)) continue;  // the processor changed it meanwhile
        // A flush of the whole pmap may leave global entries cached, so those are flushed singly
        // and the rest are left for one flush at the end.
        if (obits & PG_G)
          pmap_invalidate_page(pmap, sva);
        else
          anychanged = true;
        break;
      }
    }
  }
  if (anychanged) pmap_invalidate_all(pmap);
  PMAP_UNLOCK(pmap);
  mtx_unlock(&vm_page_queue_mtx);
}

extern "C" void pmap_page_protect(vm_page_t m, vm_prot_t prot) {
  if (prot & VM_PROT_WRITE) return;
  if ((prot & (VM_PROT_READ | VM_PROT_EXECUTE)) == 0) {
    pmap_remove_all(m);
    return;
  }
  // PG_MAPPED_WRITE is set whenever pmap_enter makes a managed writable mapping, so a clear flag
  // means the list need not be walked.
  if ((m->flags & PG_FAKE) || (m->flags & PG_MAPPED_WRITE) == 0) return;
  mtx_lock(&vm_page_queue_mtx);
  for (pv_entry_t pv : iterate(m->mappings.pv_list)) {
    // Pager mappings keep their write access.
    if (!tracked(pv->pv_pmap, pv->pv_va)) continue;
    PMAP_LOCK(pv->pv_pmap);
    pt_entry_t *pte = pmap_pte_quick(pv->pv_pmap, pv->pv_va);
    pt_entry_t old = clear_bits(pte, PG_RW | PG_M);
    if (old & (PG_RW | PG_M)) {
      if (old & PG_M) vm_page_dirty(m);
      pmap_invalidate_page(pv->pv_pmap, pv->pv_va);
    }
    PMAP_UNLOCK(pv->pv_pmap);
  }
  vm_page_flag_clear(m, PG_MAPPED_WRITE);
  mtx_unlock(&vm_page_queue_mtx);
}

// ---- copying translations at fork ------------------------------------------

extern "C" void pmap_copy(pmap_t dst_pmap, pmap_t src_pmap, vm_offset_t dst_addr, vm_size_t len,
                          vm_offset_t src_addr) {
  // The source must be the current pmap because its entries are read through vtoupte, which sees
  // the tables of the active address space.
  if (dst_addr != src_addr || src_pmap == kernel_pmap || !pmap_is_current(src_pmap)) return;
  vm_offset_t end_addr = src_addr + len;
  mtx_lock(&vm_page_queue_mtx);
  lock_two(dst_pmap, src_pmap);
  for (vm_offset_t addr = src_addr, pdnxt; addr < end_addr; addr = pdnxt) {
    if (addr >= VM_MAXUSER_ADDRESS) panic("pmap_copy: invalid to pmap_copy page tables");
    // Copying is only a prefault: skip it when memory or pv entries run short.
    if (cnt.v_free_count < cnt.v_free_reserved || pv_entry_count > pv_entry_high_water) break;
    pdnxt = slot_end(addr);
    unsigned ptepindex = static_cast<unsigned>(addr >> PDRSHIFT);
    pd_entry_t srcptepaddr = src_pmap->pm_pdir[ptepindex];
    if (srcptepaddr == 0) continue;
    if (srcptepaddr & PG_PS) {
      if (dst_pmap->pm_pdir[ptepindex] == 0) {
        pte_store(&dst_pmap->pm_pdir[ptepindex], srcptepaddr);
        dst_pmap->pm_stats.resident_count += kPagesPer4M;
      }
      continue;
    }
    vm_page_t srcmpte = PHYS_TO_VM_PAGE(srcptepaddr & PG_FRAME);
    if (srcmpte == nullptr || srcmpte->wire_count == 0) panic("pmap_copy: source page table page is unused");
    if (pdnxt > end_addr) pdnxt = end_addr;
    pt_entry_t *src_pte = vtoupte(addr);
    for (; addr < pdnxt; addr += PAGE_SIZE, src_pte++) {
      pt_entry_t ptetemp = *src_pte;
      if ((ptetemp & PG_MANAGED) == 0) continue;
      vm_page_t dstmpte = pmap_allocpte(dst_pmap, addr, M_NOWAIT);
      // Gives up on this slot only; the outer loop moves to the next one and checks the memory
      // levels again.
      if (dstmpte == nullptr) break;
      pt_entry_t *dst_pte = pmap_pte_quick(dst_pmap, addr);
      if (*dst_pte == 0) {
        vm_paddr_t pa = ptetemp & PG_FRAME;
        vm_page_t m = PHYS_TO_VM_PAGE(pa);
        if (m == nullptr) {
          if (static_cast<long>(atop(pa)) + 1 == first_page) panic("%s: m => vm_page_array guard page", "pmap_copy");
          pmap_unwire_pte_hold(dst_pmap, dstmpte);
          continue;
        }
        // The child's map entries are not wired: neither are its entries.
        pte_store(dst_pte, ptetemp & ~(PG_W | PG_M | PG_A));
        dst_pmap->pm_stats.resident_count++;
        pmap_insert_entry(dst_pmap, addr, m);
      } else {
        pmap_unwire_pte_hold(dst_pmap, dstmpte);
      }
      // Each mapping holds one reference on its table, so once the copy has as many as the source
      // there is nothing left to find and the rest of the slot is skipped.
      if (dstmpte->wire_count >= srcmpte->wire_count) break;
    }
  }
  unlock_two(dst_pmap, src_pmap);
  mtx_unlock(&vm_page_queue_mtx);
}

// ---- lookup ----------------------------------------------------------------

extern "C" vm_page_t pmap_extract_and_hold(pmap_t pmap, vm_offset_t va, vm_prot_t prot) {
  vm_page_t m = nullptr;
  mtx_lock(&vm_page_queue_mtx);
  PMAP_LOCK(pmap);
  pd_entry_t pde = pmap->pm_pdir[va >> PDRSHIFT];
  pt_entry_t e = 0;
  vm_paddr_t pa = 0;
  if (pde & PG_PS) {
    e = pde;
    // Combines the large page's base with the 4 KB page offset inside it: base 0x00800000 and va
    // 0x00432123 give 0x00832000.
    pa = (pde & PG_PS_FRAME) | (va & PDRMASK & PG_FRAME);
  } else if (pde != 0) {
    e = *pmap_pte_quick(pmap, va);
    pa = e & PG_FRAME;
  }
  if (e != 0 && ((e & PG_RW) || (prot & VM_PROT_WRITE) == 0)) {
    m = PHYS_TO_VM_PAGE(pa);
    if (m != nullptr) vm_page_hold(m);
  }
  PMAP_UNLOCK(pmap);
  mtx_unlock(&vm_page_queue_mtx);
  return m;
}

// ---- page-state queries ----------------------------------------------------

extern "C" boolean_t pmap_page_exists_quick(pmap_t pmap, vm_page_t m) {
  if (m->flags & PG_FAKE) return 0;
  int loops = 0;
  for (pv_entry_t pv : iterate(m->mappings.pv_list)) {
    if (pv->pv_pmap == pmap) return 1;
    if (++loops >= kExistsQuickScan) break;
  }
  return 0;
}

// Reports only modified bits still in table entries. Those already moved to the page are in
// m->dirty, which is why pmap_mincore tests both.
extern "C" boolean_t pmap_is_modified(vm_page_t m) {
  if (m->flags & PG_FAKE) return 0;
  mtx_lock(&vm_page_queue_mtx);
  boolean_t rv = 0;
  for (pv_entry_t pv : iterate(m->mappings.pv_list)) {
    if (!tracked(pv->pv_pmap, pv->pv_va)) continue;
    PMAP_LOCK(pv->pv_pmap);
    rv = (*pmap_pte_quick(pv->pv_pmap, pv->pv_va) & PG_M) != 0;
    PMAP_UNLOCK(pv->pv_pmap);
    if (rv) break;
  }
  mtx_unlock(&vm_page_queue_mtx);
  return rv;
}

// True only if a page table exists and its entry is empty, so prefaulting a page never calls for a
// new table.
extern "C" boolean_t pmap_is_prefaultable(pmap_t pmap, vm_offset_t va) {
  boolean_t rv = 0;
  PMAP_LOCK(pmap);
  pd_entry_t pde = pmap->pm_pdir[va >> PDRSHIFT];
  if (pde != 0 && (pde & PG_PS) == 0) {
    pt_entry_t *pte = pmap_pte(pmap, va);
    rv = *pte == 0;
    pmap_pte_release(pte);
  }
  PMAP_UNLOCK(pmap);
  return rv;
}

// Counts and clears accessed bits, stopping at 5. The information leaves the tables here, so a
// caller that still needs it must record it, as pmap_mincore does with PG_TOUCHED.
extern "C" int pmap_ts_referenced(vm_page_t m) {
  if (m->flags & PG_FAKE) return 0;
  int rtval = 0;
  mtx_lock(&vm_page_queue_mtx);
  pv_page_list &list = m->mappings.pv_list;
  pv_entry_t pv = list.first(), pvf = pv;
  while (pv != nullptr) {
    pv_entry_t pvn = pv_page_list::next(pv);
    // Rotate, so the next scan starts elsewhere.
    list.remove(pv);
    list.insert_tail(pv);
    if (tracked(pv->pv_pmap, pv->pv_va)) {
      PMAP_LOCK(pv->pv_pmap);
      pt_entry_t *pte = pmap_pte_quick(pv->pv_pmap, pv->pv_va);
      if (clear_bits(pte, PG_A) & PG_A) {
        pmap_invalidate_page(pv->pv_pmap, pv->pv_va);
        rtval++;
      }
      PMAP_UNLOCK(pv->pv_pmap);
      if (rtval >= kReferencedMax) break;
    }
    pv = pvn;
    // Rotated entries reappear at the tail, so meeting the first one again ends the round. With A,
    // B, C, the successor of C is by then A, which equals pvf; with a single entry the successor
    // is null.
    if (pv == pvf) break;
  }
  mtx_unlock(&vm_page_queue_mtx);
  return rtval;
}

namespace {
// Clears one bit in every managed mapping of the page and discards what it said. The flush
// matters: a cached translation would let later accesses or writes go by without setting the bit
// again.
void clear_ptes(vm_page_t m, pt_entry_t bit) {
  if (m->flags & PG_FAKE) return;
  mtx_lock(&vm_page_queue_mtx);
  for (pv_entry_t pv : iterate(m->mappings.pv_list)) {
    PMAP_LOCK(pv->pv_pmap);
    pt_entry_t *pte = pmap_pte_quick(pv->pv_pmap, pv->pv_va);
    if (clear_bits(pte, bit) & bit) pmap_invalidate_page(pv->pv_pmap, pv->pv_va);
    PMAP_UNLOCK(pv->pv_pmap);
  }
  mtx_unlock(&vm_page_queue_mtx);
}
}  // namespace

extern "C" void pmap_clear_modify(vm_page_t m) { clear_ptes(m, PG_M); }

extern "C" void pmap_clear_reference(vm_page_t m) { clear_ptes(m, PG_A); }

// Reports first on this mapping, then on other users of the page. The pmap lock is released before
// vm_page_queue_mtx is taken, which keeps the lock order.
extern "C" int pmap_mincore(pmap_t pmap, vm_offset_t va) {
  PMAP_LOCK(pmap);
  pt_entry_t *ptep = pmap_pte(pmap, va);
  pt_entry_t pte = ptep != nullptr ? *ptep : 0;
  pmap_pte_release(ptep);
  PMAP_UNLOCK(pmap);
  if (pte == 0) return 0;
  int val = MINCORE_INCORE;
  if ((pte & PG_MANAGED) == 0) return val;
  vm_page_t m = PHYS_TO_VM_PAGE(pte & PG_FRAME);
  if (pte & PG_M) {
    val |= MINCORE_MODIFIED | MINCORE_MODIFIED_OTHER;
  } else {
    mtx_lock(&vm_page_queue_mtx);
    // pmap_is_modified takes the queue mutex again while it is held here, so this depends on that
    // mutex being recursive; the same goes for pmap_ts_referenced below.
    if (m->dirty || pmap_is_modified(m)) val |= MINCORE_MODIFIED_OTHER;
    mtx_unlock(&vm_page_queue_mtx);
  }
  if (pte & PG_A) {
    val |= MINCORE_REFERENCED | MINCORE_REFERENCED_OTHER;
  } else {
    mtx_lock(&vm_page_queue_mtx);
    if ((m->flags & PG_TOUCHED) || pmap_ts_referenced(m)) {
      val |= MINCORE_REFERENCED_OTHER;
      // pmap_ts_referenced has just cleared the accessed bits, so the flag preserves the reference
      // for later readers.
      vm_page_flag_set(m, PG_TOUCHED);
    }
    mtx_unlock(&vm_page_queue_mtx);
  }
  return val;
}
