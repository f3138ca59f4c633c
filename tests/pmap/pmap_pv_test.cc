// Managed mappings on the hosted board: user pmaps with their page-table
// pages, pv entries, wiring, protection, fork-time copying, the page-state
// queries, and the host's view of kernel mappings (accessed/modified
// emulation, faults on removed pages).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "pmap_fixture.h"
#include "machine/exception.h"
#include "machine/memsize.h"
#include "machine/pcb.h"
#include "machine/pmap.h"
#include "machine/segments.h"
#include "machine/vmparam.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/vmmeter.h"
#include "vm/pmap.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"
#include "vm/vm_page.h"

namespace {

constexpr pt_entry_t kUserBits = PG_V | PG_U | PG_MANAGED;

class Managed : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    k_ = new early_kernel({}, {});
    kernel_vm_end = 0;
    getmemsize(physfree);
    // The early kernel memory sets itself up first; the page array built
    // from physical memory below then replaces its pages.
    (void)kmem_alloc_nofault(kernel_map, PAGE_SIZE);
    virtual_avail = vm_page_startup(virtual_avail);
    pmap_init();
    saved_td_ = PCPU_GET(curthread);
    td_.td_pcb = &pcb_;
    td_.td_proc = &proc_;
    proc_.p_pid = 7;
    strcpy(proc_.p_comm, "pmaptest");
    pcb_.pcb_cr3 = static_cast<uint32_t>(IdlePTD);
    PCPU_SET(curthread, &td_);
  }
  void TearDown() override {
    load_cr3(static_cast<uint32_t>(IdlePTD));
    PCPU_SET(curthread, saved_td_);
    delete k_;
  }

  vm_offset_t kva(int pages = 1) {
    vm_offset_t va = virtual_avail;
    virtual_avail += ptoa(static_cast<vm_offset_t>(pages));
    return va;
  }
  // A user pmap; loaded in CR3 when `load`.
  pmap_t new_pmap(bool load = false) {
    pmap_t pm = &pmaps_[npmaps_++];
    pm->pm_pdir = reinterpret_cast<pd_entry_t *>(kva());
    pmap_pinit(pm);
    if (load) load_cr3(static_cast<uint32_t>(pm->pm_pdirpa));
    return pm;
  }
  vm_page_t new_page() {
    vm_page_t m = vm_page_alloc(nullptr, npages_++, ALLOC_NO_OBJECT | ALLOC_WIRED);
    EXPECT_NE(m, nullptr);
    return m;
  }
  // The entry of va in pm, read from physical memory (0 without a table).
  static pt_entry_t entry(pmap_t pm, vm_offset_t va) {
    pd_entry_t pde = board_phys32(pm->pm_pdirpa + 4 * (va >> PDRSHIFT));
    if ((pde & PG_V) == 0) return 0;
    return board_phys32((pde & PG_FRAME) + 4 * ((va >> PAGE_SHIFT) & (NPTEPG - 1)));
  }
  static pd_entry_t dirent(pmap_t pm, vm_offset_t va) { return board_phys32(pm->pm_pdirpa + 4 * (va >> PDRSHIFT)); }
  static vm_page_t table_of(pmap_t pm, vm_offset_t va) { return PHYS_TO_VM_PAGE(dirent(pm, va) & PG_FRAME); }

  early_kernel *k_ = nullptr;
  struct pmap pmaps_[4] = {};
  int npmaps_ = 0;
  vm_pindex_t npages_ = 0;
  struct thread td_ = {}, *saved_td_ = nullptr;
  struct proc proc_ = {};
  struct pcb pcb_ = {};
};

// The same behaviour whether the pmap is the loaded one (its tables seen
// through UPTmap) or another (through the PMAP1/PMAP2 windows).
class ManagedEitherWay : public Managed, public ::testing::WithParamInterface<bool> {};

TEST_P(ManagedEitherWay, EnterCountsWiringResidencyAndPvEntries) {
  pmap_t pm = new_pmap(GetParam());
  vm_page_t a = new_page(), b = new_page();
  const vm_offset_t va = 0x08049000;
  struct Step {
    vm_page_t m;
    vm_prot_t prot;
    bool wired;
    uint32_t wired_count;
    int pv_a, pv_b;
    pt_entry_t bits;  // besides the frame, valid, user and managed
  } steps[] = {
      {a, VM_PROT_READ | VM_PROT_WRITE, false, 0, 1, 0, PG_RW | PG_A},
      {a, VM_PROT_READ | VM_PROT_WRITE, true, 1, 1, 0, PG_RW | PG_A | PG_W},  // rewiring: no new pv entry
      {a, VM_PROT_READ | VM_PROT_WRITE, true, 1, 1, 0, PG_RW | PG_A | PG_W},
      {a, VM_PROT_READ, false, 0, 1, 0, PG_A},
      {b, VM_PROT_READ, true, 1, 0, 1, PG_A | PG_W},  // a new page replaces the old one's pv entry
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(&s - steps);
    pmap_enter(pm, va + 0x123, s.m, s.prot, s.wired);
    EXPECT_EQ(pm->pm_stats.wired_count, s.wired_count);
    EXPECT_EQ(pm->pm_stats.resident_count, 2u);  // the mapping and its page table
    EXPECT_EQ(a->mappings.pv_list_count, s.pv_a);
    EXPECT_EQ(b->mappings.pv_list_count, s.pv_b);
    EXPECT_EQ(entry(pm, va), static_cast<pt_entry_t>(VM_PAGE_TO_PHYS(s.m)) | kUserBits | s.bits);
    EXPECT_EQ(pmap_extract(pm, va + 0x45), VM_PAGE_TO_PHYS(s.m) + 0x45);
  }
  vm_page_t pt = table_of(pm, va);
  EXPECT_EQ(pt->wire_count, 1u);  // one valid entry in it
  EXPECT_EQ(a->flags & PG_MAPPED_WRITE, 0u);    // its last mapping went

  pmap_change_wiring(pm, va, 0);
  EXPECT_EQ(pm->pm_stats.wired_count, 0u);
  EXPECT_EQ(entry(pm, va) & PG_W, 0u);

  // Removing the last mapping frees the page table and clears its slot.
  pmap_remove(pm, va, va + PAGE_SIZE);
  EXPECT_EQ(dirent(pm, va), 0u);
  EXPECT_EQ(pm->pm_stats.resident_count, 0u);
  EXPECT_EQ(b->mappings.pv_list_count, 0);
  EXPECT_TRUE(vm_page_is_free(pt));
  EXPECT_EQ(pmap_extract(pm, va), 0u);
}

TEST_P(ManagedEitherWay, EnterQuickMapsReadOnlyAndLeavesAnExistingEntryAlone) {
  pmap_t pm = new_pmap(GetParam());
  vm_page_t a = new_page(), b = new_page();
  const vm_offset_t va = 0x10000000;
  pmap_enter(pm, va, a, VM_PROT_ALL, 0);
  vm_page_t pt = table_of(pm, va);
  pt_entry_t before = entry(pm, va);
  EXPECT_EQ(pmap_enter_quick(pm, va, b, nullptr), nullptr);
  EXPECT_EQ(entry(pm, va), before);
  EXPECT_EQ(pt->wire_count, 1u);
  EXPECT_EQ(b->mappings.pv_list_count, 0);
  // Beside it: never writable, no accessed bit, and the hint is handed on.
  EXPECT_EQ(pmap_enter_quick(pm, va + PAGE_SIZE, b, pt), pt);
  EXPECT_EQ(entry(pm, va + PAGE_SIZE), static_cast<pt_entry_t>(VM_PAGE_TO_PHYS(b)) | kUserBits);
  EXPECT_EQ(pt->wire_count, 2u);
  EXPECT_EQ(pm->pm_stats.resident_count, 3u);
  EXPECT_TRUE(pmap_page_exists_quick(pm, b));
  EXPECT_FALSE(pmap_is_prefaultable(pm, va + PAGE_SIZE));
  EXPECT_TRUE(pmap_is_prefaultable(pm, va + 2 * PAGE_SIZE));
  EXPECT_FALSE(pmap_is_prefaultable(pm, va + NBPDR));  // no page table there
}

TEST_P(ManagedEitherWay, ProtectAndRemoveSpanDirectorySlots) {
  pmap_t pm = new_pmap(GetParam());
  // Three pages each side of a 4 MB boundary.
  const vm_offset_t base = 0x20000000 + NBPDR - 3 * PAGE_SIZE;
  vm_page_t m[6];
  for (int i = 0; i < 6; i++) {
    m[i] = new_page();
    pmap_enter(pm, base + ptoa(i), m[i], VM_PROT_READ | VM_PROT_WRITE, i == 5);
  }
  EXPECT_EQ(pm->pm_stats.resident_count, 8u);
  // Write access is taken away; the accessed bits move to the pages.
  pmap_protect(pm, base, base + ptoa(6), VM_PROT_READ);
  for (int i = 0; i < 6; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entry(pm, base + ptoa(i)) & (PG_RW | PG_A | PG_V), PG_V);
    EXPECT_NE(m[i]->flags & PG_TOUCHED, 0u);
  }
  // Protection with write is a no-op: nothing regains write access.
  pmap_protect(pm, base, base + ptoa(6), VM_PROT_READ | VM_PROT_WRITE);
  EXPECT_EQ(entry(pm, base) & PG_RW, 0u);
  // A partial removal keeps the rest and the page tables still in use.
  pmap_remove(pm, base + PAGE_SIZE, base + ptoa(4));
  EXPECT_EQ(entry(pm, base + PAGE_SIZE), 0u);
  EXPECT_NE(entry(pm, base), 0u);
  EXPECT_NE(entry(pm, base + ptoa(4)), 0u);
  EXPECT_EQ(pm->pm_stats.resident_count, 5u);
  // Removal without read permission is removal.
  pmap_protect(pm, base, base + ptoa(6), VM_PROT_NONE);
  EXPECT_EQ(pm->pm_stats.resident_count, 0u);
  EXPECT_EQ(pm->pm_stats.wired_count, 0u);
  EXPECT_EQ(dirent(pm, base), 0u);
  EXPECT_EQ(dirent(pm, base + ptoa(5)), 0u);
  for (vm_page_t p : m) EXPECT_EQ(p->mappings.pv_list_count, 0);
}

INSTANTIATE_TEST_SUITE_P(Pmaps, ManagedEitherWay, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "loaded" : "not_loaded"; });

TEST_F(Managed, TsReferencedCountsAtMostFiveOfSeven) {
  pmap_t p1 = new_pmap(true), p2 = new_pmap();
  vm_page_t m = new_page();
  for (int i = 0; i < 7; i++) pmap_enter(i < 4 ? p1 : p2, 0x30000000 + ptoa(i), m, VM_PROT_READ, 0);
  auto accessed = [&] {
    int n = 0;
    for (int i = 0; i < 7; i++) n += (entry(i < 4 ? p1 : p2, 0x30000000 + ptoa(i)) & PG_A) != 0;
    return n;
  };
  ASSERT_EQ(accessed(), 7);
  EXPECT_EQ(pmap_ts_referenced(m), 5);
  EXPECT_EQ(accessed(), 2);
  EXPECT_EQ(pmap_ts_referenced(m), 2);
  EXPECT_EQ(pmap_ts_referenced(m), 0);
  EXPECT_EQ(m->mappings.pv_list_count, 7);
  // Clearing the references of every mapping, and taking all of them away.
  pmap_enter(p1, 0x30000000, m, VM_PROT_READ, 0);
  EXPECT_EQ(accessed(), 0);  // same page and protection: the entry is left as it is
  pmap_remove_all(m);
  EXPECT_EQ(m->mappings.pv_list_count, 0);
  EXPECT_EQ(p1->pm_stats.resident_count + p2->pm_stats.resident_count, 0u);
}

TEST_F(Managed, MincoreReportsThisAndOtherMappings) {
  pmap_t pm = new_pmap(true), other = new_pmap();
  const vm_offset_t va = 0x0a000000;
  vm_page_t shared = new_page(), plain = new_page(), fake = new_page();
  vm_page_flag_set(fake, PG_NO_PV);
  pmap_enter(pm, va, shared, VM_PROT_ALL, 0);
  pmap_enter(pm, va + PAGE_SIZE, plain, VM_PROT_ALL, 0);
  pmap_enter(pm, va + 2 * PAGE_SIZE, fake, VM_PROT_ALL, 0);
  pmap_enter(other, va, shared, VM_PROT_ALL, 0);
  uint32_t err;
  // Writes through the processor's walk set accessed and modified.
  ASSERT_NE(board_mmu_translate(static_cast<uint32_t>(va), 1, 1, &err), nullptr);
  ASSERT_NE(board_mmu_translate(static_cast<uint32_t>(va + 2 * PAGE_SIZE), 1, 1, &err), nullptr);
  EXPECT_EQ(pmap_mincore(pm, va), 0x1F);
  EXPECT_EQ(pmap_mincore(pm, va + PAGE_SIZE), MINCORE_INCORE | MINCORE_REFERENCED | MINCORE_REFERENCED_OTHER);
  EXPECT_EQ(pmap_mincore(pm, va + 2 * PAGE_SIZE), MINCORE_INCORE);  // unmanaged: no more is known
  EXPECT_EQ(pmap_mincore(pm, va + 3 * PAGE_SIZE), 0);
  EXPECT_EQ(pmap_mincore(pm, va + NBPDR), 0);
  // Seen from the other pmap: modified elsewhere, and referenced elsewhere
  // once the loaded pmap reads the page again after the references went.
  pmap_clear_reference(shared);
  EXPECT_EQ(pmap_mincore(other, va), MINCORE_INCORE | MINCORE_MODIFIED_OTHER);
  ASSERT_NE(board_mmu_translate(static_cast<uint32_t>(va), 0, 1, &err), nullptr);
  EXPECT_EQ(pmap_mincore(other, va), MINCORE_INCORE | MINCORE_MODIFIED_OTHER | MINCORE_REFERENCED_OTHER);
  EXPECT_NE(shared->flags & PG_TOUCHED, 0u);
}

TEST_F(Managed, PageProtectLeavesCleanSubmapMappingsWritable) {
  pmap_t pm = new_pmap();
  vm_page_t m = new_page();
  vm_offset_t clean = kva(4), outside = kva();
  kmi.clean_sva = clean;
  kmi.clean_eva = clean + ptoa(4);
  pmap_enter(kernel_pmap, clean + PAGE_SIZE, m, VM_PROT_READ | VM_PROT_WRITE, 0);
  pmap_enter(kernel_pmap, outside, m, VM_PROT_READ | VM_PROT_WRITE, 0);
  pmap_enter(pm, 0x1000000, m, VM_PROT_READ | VM_PROT_WRITE, 0);
  EXPECT_NE(m->flags & PG_MAPPED_WRITE, 0u);
  // Writes through both kernel mappings dirty their entries.
  *reinterpret_cast<volatile int *>(clean + PAGE_SIZE) = 1;
  *reinterpret_cast<volatile int *>(outside) = 2;
  EXPECT_EQ(*vtopte(clean + PAGE_SIZE) & PG_M, PG_M);
  pmap_page_protect(m, VM_PROT_READ);
  EXPECT_EQ(*vtopte(clean + PAGE_SIZE) & (PG_RW | PG_M), PG_RW | PG_M);
  EXPECT_EQ(*vtopte(outside) & (PG_RW | PG_M), 0u);
  EXPECT_EQ(entry(pm, 0x1000000) & PG_RW, 0u);
  EXPECT_EQ(m->dirty, VM_PAGE_BITS_ALL);  // the tracked write reached the page
  EXPECT_EQ(m->flags & PG_MAPPED_WRITE, 0u);
  // The pager mapping stays writable for real.
  *reinterpret_cast<volatile int *>(clean + PAGE_SIZE + 4) = 3;
  EXPECT_EQ(board_phys32(VM_PAGE_TO_PHYS(m) + 4), 3u);
  // Neither read nor execute: every mapping goes.
  pmap_page_protect(m, VM_PROT_NONE);
  EXPECT_EQ(m->mappings.pv_list_count, 0);
  EXPECT_EQ(*vtopte(outside), 0u);
  kmi = {};
}

TEST_F(Managed, CopyAtForkStopsAboveThePvHighWaterMark) {
  pmap_t parent = new_pmap(true);
  const vm_offset_t va = 0x08048000;
  vm_page_t m[3];
  for (int i = 0; i < 3; i++) {
    m[i] = new_page();
    pmap_enter(parent, va + ptoa(i), m[i], VM_PROT_READ | VM_PROT_WRITE, i == 0);
  }
  uint32_t err;
  ASSERT_NE(board_mmu_translate(static_cast<uint32_t>(va + PAGE_SIZE), 1, 1, &err), nullptr);
  struct Case {
    int extra_pv;  // above the count in use
    uint32_t child_resident;
  } cases[] = {{pv_entry_high_water + 1, 0}, {0, 4}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.extra_pv);
    pmap_t child = new_pmap();
    int saved = pv_entry_count;
    if (c.extra_pv) pv_entry_count = c.extra_pv;
    pmap_copy(child, parent, va, ptoa(3), va);
    pv_entry_count = saved + static_cast<int>(c.child_resident == 0 ? 0 : 3);
    EXPECT_EQ(child->pm_stats.resident_count, c.child_resident);
    if (c.child_resident == 0) continue;
    for (int i = 0; i < 3; i++) {
      // The child's entries start clean, unreferenced and unwired.
      EXPECT_EQ(entry(child, va + ptoa(i)), static_cast<pt_entry_t>(VM_PAGE_TO_PHYS(m[i])) | kUserBits | PG_RW);
      EXPECT_EQ(m[i]->mappings.pv_list_count, 2);
    }
    EXPECT_EQ(child->pm_stats.wired_count, 0u);
    EXPECT_EQ(table_of(child, va)->wire_count, 3u);
  }
}

TEST_F(Managed, RemovePagesTakesTheUnwiredMappingsOfTheLoadedPmapOnly) {
  pmap_t pm = new_pmap(), other = new_pmap();
  vm_page_t a = new_page(), b = new_page();
  pmap_enter(pm, 0x400000, a, VM_PROT_ALL, 0);
  pmap_enter(pm, 0x401000, b, VM_PROT_ALL, 1);
  pmap_enter(other, 0x400000, a, VM_PROT_ALL, 0);
  load_cr3(static_cast<uint32_t>(other->pm_pdirpa));
  pmap_remove_pages(pm, 0, VM_MAXUSER_ADDRESS);  // not loaded: only a warning
  EXPECT_EQ(pm->pm_stats.resident_count, 3u);
  load_cr3(static_cast<uint32_t>(pm->pm_pdirpa));
  uint32_t err;
  ASSERT_NE(board_mmu_translate(0x400000, 1, 1, &err), nullptr);
  pmap_remove_pages(pm, 0, VM_MAXUSER_ADDRESS);
  EXPECT_EQ(entry(pm, 0x400000), 0u);
  EXPECT_NE(entry(pm, 0x401000), 0u);
  EXPECT_EQ(pm->pm_stats.resident_count, 2u);
  EXPECT_EQ(a->mappings.pv_list_count, 1);
  EXPECT_EQ(a->dirty, VM_PAGE_BITS_ALL);
}

TEST_F(Managed, ReleasingTheLoadedPmapSwitchesCr3First) {
  uint32_t free_before = cnt.v_free_count;
  pmap_t pm = new_pmap(true);
  EXPECT_EQ(cnt.v_free_count, free_before - 1);
  // The loaded directory is shown at UPTmap: its recursive slot is itself.
  EXPECT_EQ(UPTD[PTDPTDI] & PG_FRAME, pm->pm_pdirpa);
  EXPECT_EQ(rcr3(), pm->pm_pdirpa);
  pmap_release(pm);
  EXPECT_EQ(rcr3(), IdlePTD);
  EXPECT_EQ(cnt.v_free_count, free_before);
  EXPECT_EQ(pm->pm_active, 0u);
  EXPECT_EQ(*vtopte(pm->pm_pdir), 0u);  // the directory's mapping is gone
}

TEST_F(Managed, UserDirectoriesHoldNoKernelSlots) {
  pmap_t pm = new_pmap();
  for (unsigned slot = 0; slot < NPDEPG; slot++)
    if (slot != PTDPTDI) ASSERT_EQ(board_phys32(pm->pm_pdirpa + 4 * slot), 0u) << slot;
  // Growing the kernel does not reach them either.
  pmap_growkernel(kernel_vm_end == 0 ? KERNBASE : kernel_vm_end);
  pmap_growkernel(kernel_vm_end + 1);
  EXPECT_EQ(board_phys32(pm->pm_pdirpa + 4 * ((kernel_vm_end - 1) >> PDRSHIFT)), 0u);
}

// ---- the host's view of kernel mappings --------------------------------------

TEST_F(Managed, AWriteAfterClearModifyMakesThePageModifiedAgain) {
  vm_page_t m = new_page();
  vm_offset_t va = kva();
  pmap_enter(kernel_pmap, va, m, VM_PROT_READ | VM_PROT_WRITE, 1);
  auto *p = reinterpret_cast<volatile uint32_t *>(va + 8);
  struct Step {
    const char *what;
    void (*act)(volatile uint32_t *, vm_page_t);
    bool modified;
  } steps[] = {
      {"entered", [](volatile uint32_t *, vm_page_t) {}, false},
      {"read", [](volatile uint32_t *q, vm_page_t) { (void)*q; }, false},
      {"written", [](volatile uint32_t *q, vm_page_t) { *q = 0xabcd; }, true},
      {"cleared", [](volatile uint32_t *, vm_page_t pg) { pmap_clear_modify(pg); }, false},
      {"read again", [](volatile uint32_t *q, vm_page_t) { (void)*q; }, false},
      {"written again", [](volatile uint32_t *q, vm_page_t) { *q = 0xdcba; }, true},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    s.act(p, m);
    EXPECT_EQ(pmap_is_modified(m) != 0, s.modified);
  }
  EXPECT_EQ(board_phys32(VM_PAGE_TO_PHYS(m) + 8), 0xdcbau);
  // A read after the reference is cleared sets it again.
  pmap_clear_reference(m);
  EXPECT_EQ(*vtopte(va) & PG_A, 0u);
  (void)*p;
  EXPECT_EQ(*vtopte(va) & PG_A, PG_A);
  EXPECT_EQ(pmap_ts_referenced(m), 1);
}

TEST_F(Managed, FramesBeyondMemoryReadAsOnes) {
  vm_offset_t va = kva();
  pmap_kenter(va, 0xfec00000);
  EXPECT_EQ(*reinterpret_cast<volatile uint32_t *>(va + 0x10), 0xffffffffu);
  pmap_kremove(va);
}

uint32_t addr32(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

using ManagedDeathTest = Managed;

TEST_F(ManagedDeathTest, AnAccessAfterKremoveIsAKernelPageFault) {
  vm_offset_t va = kva();
  vm_paddr_t pa = phys_avail[2] + 3 * PAGE_SIZE;
  struct Case {
    const char *what;
    bool write;
  } cases[] = {{"read", false}, {"write", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    pmap_kenter(va, pa);
    *reinterpret_cast<volatile uint32_t *>(va) = 1;  // reachable while entered
    pmap_kremove(va);
    auto access = [&] {
      dup2(2, 1);  // the console line is standard output
      for (int i = 0; i < NGDT; i++) ssdtosd(&gdt_segs[i], &gdt[i].sd);
      board_lgdt(GDT_LIMIT, addr32(gdt));
      for (int i = 0; i < NIDT; i++) setidt(i, IDTVEC(rsvd), SDT_SYS386TGT, SEL_KPL, KCSEL);
      setidt(14, IDTVEC(page), SDT_SYS386IGT, SEL_KPL, KCSEL);
      board_lidt(IDT_LIMIT, addr32(idt));
      if (c.write)
        *reinterpret_cast<volatile uint32_t *>(va) = 2;
      else
        (void)*reinterpret_cast<volatile uint32_t *>(va);
    };
    EXPECT_EXIT(access(), ::testing::ExitedWithCode(3),
                std::string("Fatal trap 12: page fault while in kernel mode.*fault code.*= supervisor ") +
                    (c.write ? "write" : "read") + ", page not present");
  }
}

}  // namespace
