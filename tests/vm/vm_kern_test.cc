// One case per process (as ctest runs them): the VM system starts once per process.
// Kernel memory over the real kernel map: wired zero-filled memory, frees
// that round out to pages, pageable space that cannot fit, no-wait malloc
// running out of pages half-way, and kernel stacks with their guard page.

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "board.h"
#include "vm/kmem_test_util.h"
#include "vm/vm_contig.h"
#include "vm_kernel_fixture.h"
#include "machine/md_var.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/vmmeter.h"

namespace {

using KernelMemory = VmKernel;

// Three pages and 100 bytes round up to four pages, and the loop checks each of them for its
// owner, index, wiring, contents and mapping.
TEST_F(KernelMemory, KmemAllocGivesWiredZeroedPagesOfTheKernelObject) {
  constexpr vm_size_t size = 3 * PAGE_SIZE + 100;
  vm_offset_t va = kmem_alloc(kernel_map, size);
  ASSERT_NE(va, 0u);
  EXPECT_EQ(va & PAGE_MASK, 0u);
  EXPECT_GE(va, vm_map_min(kernel_map));
  for (vm_offset_t off = 0; off < round_page(size); off += PAGE_SIZE) {
    vm_paddr_t pa = pmap_kextract(va + off);
    ASSERT_NE(pa, 0u) << off;
    vm_page_t m = PHYS_TO_VM_PAGE(pa);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->object, kernel_object);
    // The index within kernel_object is the distance from the bottom of the kernel map in pages,
    // so a kernel address alone determines which page backs it.
    EXPECT_EQ(m->pindex, (va + off - vm_map_min(kernel_map)) / PAGE_SIZE);
    EXPECT_GE(m->wire_count, 1) << off;
    EXPECT_EQ(m->valid, VM_PAGE_BITS_ALL);
    EXPECT_EQ(*reinterpret_cast<volatile uint32_t *>(va + off + 8), 0u);
    // The kernel address and the physical page are one memory.
    *reinterpret_cast<volatile uint32_t *>(va + off + 8) = 0xa5a5a5a5u + static_cast<uint32_t>(off);
    // Adding off gives each page its own pattern, so frames mapped in the wrong order would show a
    // wrong value.
    EXPECT_EQ(board_phys32(pa + 8), 0xa5a5a5a5u + static_cast<uint32_t>(off));
  }
  uint32_t free_before = cnt.v_free_count;
  // The free is given the unrounded size, yet all four pages have to come back, as the count below
  // checks.
  kmem_free(kernel_map, va, size);
  EXPECT_EQ(pmap_kextract(va), 0u);
  EXPECT_EQ(entry_at(kernel_map, va), nullptr);
  EXPECT_EQ(cnt.v_free_count, free_before + 4);
}

// The start is rounded down and the end up. Offset 4095 with size 2 ends at 4097 and so takes both
// pages, as does 12 + 4096 = 4108; offset 100 with size 1 stays within the first page and leaves
// the second mapped.
TEST_F(KernelMemory, KmemFreeRoundsOutToWholePages) {
  const struct {
    vm_offset_t offset;  // into the first page
    vm_size_t size;
  } cases[] = {{0, 1}, {100, 1}, {PAGE_SIZE - 1, 2}, {12, PAGE_SIZE}};
  for (auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.size));
    vm_offset_t va = kmem_alloc(kernel_map, 2 * PAGE_SIZE);
    ASSERT_NE(va, 0u);
    bool two = c.offset + c.size > PAGE_SIZE;
    kmem_free(kernel_map, va + c.offset, c.size);
    EXPECT_EQ(entry_at(kernel_map, va), nullptr);
    // A range that ended in the first page must have spared the second, which is then freed here
    // so that the next round starts with nothing left over.
    if (!two) {
      ASSERT_NE(entry_at(kernel_map, va + PAGE_SIZE), nullptr);
      kmem_free(kernel_map, va + PAGE_SIZE, PAGE_SIZE);
    }
    EXPECT_EQ(entry_at(kernel_map, va + PAGE_SIZE), nullptr);
  }
}

// Waiting cannot help a request larger than the whole submap, so asking for 5 pages out of 4 has
// to return 0 at once; sleeping here would hang the test.
TEST_F(KernelMemory, KmemAllocWaitAnswersAtOnceWhenTheMapCanNeverHoldIt) {
  vm_offset_t lo, hi;
  vm_map_t sub = kmem_suballoc(kernel_map, &lo, &hi, 4 * PAGE_SIZE);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(hi - lo, 4 * PAGE_SIZE);
  EXPECT_EQ(kmem_alloc_wait(sub, 5 * PAGE_SIZE), 0u);
  // One byte short of three pages still rounds up to three, which the entry's length confirms.
  vm_offset_t a = kmem_alloc_wait(sub, 3 * PAGE_SIZE - 1);
  ASSERT_NE(a, 0u);
  vm_map_entry_t e = entry_at(sub, a);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->end - e->start, 3 * PAGE_SIZE);
  EXPECT_EQ(e->object.vm_object, nullptr);  // pageable: filled on first touch
  EXPECT_EQ(e->wired_count, 0);
  kmem_free_wakeup(sub, a, 3 * PAGE_SIZE);
  EXPECT_EQ(entry_at(sub, a), nullptr);
  // The parent holds the whole range as one submap entry.
  vm_map_entry_t pe = entry_at(kernel_map, lo);
  ASSERT_NE(pe, nullptr);
  EXPECT_TRUE(pe->eflags & ENTRY_SUBMAP);
  EXPECT_EQ(pe->start, lo);
  EXPECT_EQ(pe->end, hi);
}

// With three pages left, a six-page request gets part of the way and then has to give back its
// pages, its address range and its map entry. The error counter is meant to go up by one.
TEST_F(KernelMemory, NoWaitMallocOutOfPagesHalfWayLeavesNothingBehind) {
  // Leave three pages that the interrupt class may take.
  std::vector<vm_page_t> held;
  // Free and cached pages are both open to the interrupt class, so the drain goes on until their
  // sum is 3. The pages belong to no object, so this list is the test's one way to return them.
  while (cnt.v_free_count + cnt.v_cache_count > 3) {
    vm_page_t m = vm_page_alloc(nullptr, 0, ALLOC_CLASS_INTERRUPT | ALLOC_NO_OBJECT | ALLOC_WIRED);
    ASSERT_NE(m, nullptr);
    held.push_back(m);
  }
  uint32_t free_before = cnt.v_free_count;
  vm_size_t size_before = kmem_map->map_size;
  int entries_before = kmem_map->nentries;
  int count_before = kmem_out_of_pages_count;
  kmem_out_of_pages_logged = 0;
  std::string out = kernel_output([] { EXPECT_EQ(kmem_malloc(kmem_map, 6 * PAGE_SIZE, M_NOWAIT), 0u); });
  EXPECT_EQ(cnt.v_free_count, free_before);
  EXPECT_EQ(kmem_map->map_size, size_before);
  EXPECT_EQ(kmem_map->nentries, entries_before);
  EXPECT_EQ(kmem_out_of_pages_count, count_before + 1);
  // The message carries the running count, so its text is compared just when no earlier failure
  // was counted in this process.
  if (count_before == 0) EXPECT_EQ(out, "Kernel out of physical pages (error count: 1)\n");
  // Unwiring and freeing change the page queues, so their lock is held throughout. A wired page
  // has to be unwired before it can be freed.
  mtx_lock(&vm_page_queue_mtx);
  for (vm_page_t m : held) {
    vm_page_unwire(m, 0);
    vm_page_free(m);
  }
  mtx_unlock(&vm_page_queue_mtx);
  // With pages back the same request succeeds and is wired and mapped.
  vm_offset_t va = kmem_malloc(kmem_map, 6 * PAGE_SIZE, M_NOWAIT | M_ZERO);
  ASSERT_NE(va, 0u);
  vm_map_entry_t e = entry_at(kmem_map, va);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->wired_count, 1);
  // Looks at the last of the six pages, to show that the zeroing reached the end of the range.
  EXPECT_EQ(*reinterpret_cast<volatile uint32_t *>(va + 5 * PAGE_SIZE), 0u);
  kmem_free(kmem_map, va, 6 * PAGE_SIZE);
}

// Both search methods must give the same result: three frames in physical sequence, wired once,
// mapped by a kernel_object entry and returned in full by contigfree.
TEST_F(KernelMemory, ContiguousMemoryIsKernelObjectMemoryThatContigfreeGivesBack) {
  constexpr vm_size_t size = 3 * PAGE_SIZE;
  for (int old : {0, 1}) {
    SCOPED_TRACE(old ? "old search" : "new search");
    vm_old_contigmalloc = old;
    // Any frame below 4 GiB will do, with page alignment and no boundary to keep clear of. M_ZERO
    // is what entitles the loop below to expect zeros.
    void *p = contigmalloc(size, M_TEMP, M_ZERO, 0, 0xffffffffu, PAGE_SIZE, 0);
    ASSERT_NE(p, nullptr);
    auto va = reinterpret_cast<vm_offset_t>(p);
    vm_map_entry_t e = entry_at(kernel_map, va);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->object.vm_object, kernel_object);
    EXPECT_EQ(e->wired_count, 1);
    // The page records are kept because the address no longer translates after contigfree, and the
    // frames could not be found through it.
    vm_page_t pages[3];
    for (int i = 0; i < 3; i++) {
      vm_offset_t off = ptoa(static_cast<vm_offset_t>(i));
      pages[i] = PHYS_TO_VM_PAGE(pmap_kextract(va + off));
      ASSERT_NE(pages[i], nullptr);
      EXPECT_EQ(pages[i]->object, kernel_object);
      EXPECT_EQ(pages[i]->pindex, (va + off - vm_map_min(kernel_map)) / PAGE_SIZE);
      EXPECT_EQ(pages[i]->wire_count, 1);
      if (i > 0) EXPECT_EQ(pages[i]->phys_addr, pages[i - 1]->phys_addr + PAGE_SIZE);
      EXPECT_EQ(*reinterpret_cast<volatile uint32_t *>(va + off + 40), 0u);
    }
    uint32_t free_before = cnt.v_free_count;
    contigfree(p, size, M_TEMP);
    EXPECT_EQ(entry_at(kernel_map, va), nullptr);
    EXPECT_EQ(pmap_kextract(va), 0u);
    for (vm_page_t m : pages) {
      EXPECT_TRUE(vm_page_is_free(m)) << "queue " << m->queue;
      EXPECT_EQ(m->object, nullptr);
      EXPECT_EQ(m->wire_count, 0);
    }
    EXPECT_EQ(cnt.v_free_count, free_before + 3);
  }
  // The choice of search method is global to the process, so it goes back to 0.
  vm_old_contigmalloc = 0;
}

using KernelStacks = VmKernel;

// Requests of 0 and 1 pages get KSTACK_PAGES and 33 is cut to 32, while 2, 5 and 32 are kept. A
// five-page stack has a map entry of six pages, the lowest being the guard.
TEST_F(KernelStacks, SizeIsClampedAndAGuardPageLiesBelow) {
  const struct {
    int asked, pages;
  } cases[] = {{0, KSTACK_PAGES}, {1, KSTACK_PAGES}, {2, 2}, {5, 5}, {32, 32}, {33, 32}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.asked);
    struct thread td = {};
    vm_thread_new(&td, c.asked);
    ASSERT_NE(td.td_kstack, 0u);
    EXPECT_EQ(td.td_kstack_pages, c.pages);
    EXPECT_EQ(td.td_kstack_obj->size, static_cast<uint64_t>(c.pages));
    // td_kstack points just above the guard, so the page below it must have no translation.
    EXPECT_EQ(pmap_kextract(td.td_kstack - PAGE_SIZE), 0u);
    for (int i = 0; i < c.pages; i++) {
      vm_paddr_t pa = pmap_kextract(td.td_kstack + ptoa(static_cast<vm_offset_t>(i)));
      ASSERT_NE(pa, 0u) << i;
      EXPECT_EQ(PHYS_TO_VM_PAGE(pa), vm_page_lookup(td.td_kstack_obj, static_cast<vm_pindex_t>(i)));
      EXPECT_GE(PHYS_TO_VM_PAGE(pa)->wire_count, 1);
    }
    // The guard page is part of the stack's reservation.
    vm_map_entry_t e = entry_at(kernel_map, td.td_kstack - PAGE_SIZE);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->end - e->start, ptoa(static_cast<vm_size_t>(c.pages + 1)));
    *reinterpret_cast<volatile int *>(td.td_kstack + ptoa(static_cast<vm_offset_t>(c.pages)) - sizeof(int)) = 7;
    vm_offset_t base = td.td_kstack;
    uint32_t free_before = cnt.v_free_count;
    vm_thread_dispose(&td);
    // The guard page has no frame behind it, so a five-page stack gives back 5 pages and not 6.
    EXPECT_EQ(cnt.v_free_count, free_before + static_cast<uint32_t>(c.pages));
    EXPECT_EQ(pmap_kextract(base), 0u);
    EXPECT_EQ(entry_at(kernel_map, base - PAGE_SIZE), nullptr);
  }
}

// The write happens in a child process, so the fault does not end this test. With the threadsafe
// style that the fixture selects, the child runs the test afresh and builds its own stack before
// it reaches the write.
TEST_F(KernelStacks, AnOverflowIntoTheGuardPageFaults) {
  struct thread td = {};
  vm_thread_new(&td, 4);
  // No trap vector is set up here, so the guard page's fault ends the
  // process with the host's SIGSEGV (a mapped guard would let it live).
  EXPECT_EXIT(*reinterpret_cast<volatile char *>(td.td_kstack - 1) = 1, ::testing::KilledBySignal(SIGSEGV), "");
  // One byte above the guard is the stack's own.
  *reinterpret_cast<volatile char *>(td.td_kstack) = 1;
  vm_thread_dispose(&td);
}

// An address 5 bytes into a page translates to its frame plus 5. On the guard, pmap_kextract
// answers 0 but kvtop panics, so callers of kvtop must pass a mapped address.
TEST_F(KernelStacks, KvtopTranslatesMappedPagesAndPanicsOnTheGuard) {
  struct thread td = {};
  vm_thread_new(&td, 4);
  vm_paddr_t pa = kvtop(td.td_kstack + 5);
  EXPECT_NE(pa, 0u);
  EXPECT_EQ(pa, pmap_kextract(td.td_kstack) + 5);
  // The death test matches the child's standard error, so the console is directed there before the
  // panic prints.
  EXPECT_DEATH((console_to_stderr(), kvtop(td.td_kstack - PAGE_SIZE)), "panic: kvtop: zero page frame");
  vm_thread_dispose(&td);
}

// While the alternate stack is in use, the td_altkstack fields hold the thread's own parked stack
// and td_kstack holds the alternate one. Here the 3-page stack is parked while the 6-page one is
// active.
TEST_F(KernelStacks, AnAlternateStackReplacesAndRestoresTheOwnOne) {
  struct thread td = {};
  vm_thread_new(&td, 3);
  vm_offset_t own = td.td_kstack;
  vm_object_t own_obj = td.td_kstack_obj;
  vm_thread_new_altkstack(&td, 6);
  EXPECT_NE(td.td_kstack, own);
  EXPECT_EQ(td.td_kstack_pages, 6);
  EXPECT_EQ(td.td_altkstack, own);
  EXPECT_EQ(td.td_altkstack_pages, 3);
  vm_thread_dispose_altkstack(&td);
  EXPECT_EQ(td.td_kstack, own);
  EXPECT_EQ(td.td_kstack_obj, own_obj);
  EXPECT_EQ(td.td_kstack_pages, 3);
  EXPECT_EQ(td.td_altkstack, 0u);
  // The thread's own stack must have stayed mapped while it was parked, since it is in use again
  // from here on.
  EXPECT_NE(pmap_kextract(own), 0u);
  vm_thread_dispose(&td);
}

}  // namespace
