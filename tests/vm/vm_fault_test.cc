// One case per process (as ctest runs them): the VM system starts once per process.
// Page faults and wiring on a map of the kernel's physical map: zero fill,
// copy-on-write reads and writes (copied or moved), lent pages, entries
// that must not fault, dead objects, and a wiring that fails part-way.

#include <gtest/gtest.h>

#include <string>

#include "board.h"
#include "vm/kmem_test_util.h"
#include "vm_kernel_fixture.h"
#include "machine/pte.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/vmmeter.h"

namespace {

constexpr int kSpan = 64;  // pages of the test map

class Faults : public VmKernel {
 protected:
  void SetUp() override {
    VmKernel::SetUp();
    if (HasFatalFailure()) return;
    map_ = kmem_suballoc(kernel_map, &lo_, &hi_, ptoa(static_cast<vm_size_t>(kSpan)));
  }

  // An object of n pages, page i holding the word base + i.
  static vm_object_t filled_object(int n, uint32_t base) {
    vm_object_t obj = vm_object_allocate(OBJT_DEFAULT, static_cast<vm_pindex_t>(n));
    VM_OBJECT_LOCK(obj);
    for (int i = 0; i < n; i++) {
      vm_page_t m = vm_page_grab(obj, static_cast<vm_pindex_t>(i), ALLOC_ZERO | ALLOC_NO_BUSY | ALLOC_RETRY);
      m->valid = VM_PAGE_BITS_ALL;
      board_phys32(VM_PAGE_TO_PHYS(m)) = base + static_cast<uint32_t>(i);
      mtx_lock(&vm_page_queue_mtx);
      vm_page_activate(m);
      mtx_unlock(&vm_page_queue_mtx);
    }
    VM_OBJECT_UNLOCK(obj);
    return obj;
  }

  vm_offset_t insert(vm_object_t obj, int pages, int options, vm_prot_t prot = VM_PROT_ALL) {
    vm_offset_t va = lo_ + ptoa(static_cast<vm_offset_t>(next_));
    next_ += pages + 1;
    vm_map_lock(map_);
    EXPECT_EQ(vm_map_insert(map_, obj, 0, va, va + ptoa(static_cast<vm_offset_t>(pages)), prot, VM_PROT_ALL, options),
              KR_SUCCESS);
    vm_map_unlock(map_);
    return va;
  }

  static vm_page_t page_of(vm_object_t obj, vm_pindex_t i) {
    VM_OBJECT_LOCK(obj);
    vm_page_t m = vm_page_lookup(obj, i);
    VM_OBJECT_UNLOCK(obj);
    return m;
  }
  static bool writable(vm_offset_t va) { return (*vtopte(va) & PG_RW) != 0; }
  static uint32_t word(vm_offset_t va) { return *reinterpret_cast<volatile uint32_t *>(va); }

  vm_map_t map_ = nullptr;
  vm_offset_t lo_ = 0, hi_ = 0;
  int next_ = 0;
};

TEST_F(Faults, AnonymousMemoryIsZeroFilledOnFirstTouch) {
  vm_offset_t va = insert(nullptr, 3, 0);
  uint32_t zfod = cnt.v_zfod, faults = cnt.v_vm_faults;
  for (int i = 0; i < 3; i++) {
    vm_prot_t type = i == 1 ? VM_PROT_READ : VM_PROT_WRITE;
    ASSERT_EQ(vm_fault(map_, va + ptoa(static_cast<vm_offset_t>(i)), type, 0), KR_SUCCESS) << i;
    EXPECT_EQ(word(va + ptoa(static_cast<vm_offset_t>(i)) + 40), 0u);
  }
  EXPECT_EQ(cnt.v_zfod, zfod + 3);
  EXPECT_EQ(cnt.v_vm_faults, faults + 3);
  vm_map_entry_t e = entry_at(map_, va);
  ASSERT_NE(e->object.vm_object, nullptr);
  EXPECT_EQ(e->object.vm_object->resident_count, 3);
  // A second fault finds the page resident and fills nothing.
  ASSERT_EQ(vm_fault(map_, va, VM_PROT_READ, 0), KR_SUCCESS);
  EXPECT_EQ(cnt.v_zfod, zfod + 3);
}

// A fault that no pager read served is a minor fault of the faulting
// process, counted only while the process is resident.
TEST_F(Faults, MinorFaultsAreChargedToAResidentProcess) {
  struct pstats stats = {};
  struct proc p = {};
  struct thread td = {};
  mtx_init(&p.p_mtx, "process lock", nullptr, MTX_DEF);
  p.p_stats = &stats;
  td.td_proc = &p;
  struct thread *saved = __pcpu.pc_curthread;
  __pcpu.pc_curthread = &td;
  vm_offset_t va = insert(nullptr, 3, 0);
  struct {
    int sflag;
    int minflt;
  } cases[] = {{PS_INMEM, 1}, {0, 1}, {PS_INMEM, 2}};
  for (int i = 0; i < 3; i++) {
    p.p_sflag = cases[i].sflag;
    ASSERT_EQ(vm_fault(map_, va + ptoa(static_cast<vm_offset_t>(i)), VM_PROT_WRITE, 0), KR_SUCCESS);
    EXPECT_EQ(stats.p_ru.ru_minflt, cases[i].minflt) << i;
  }
  EXPECT_EQ(stats.p_ru.ru_majflt, 0);
  __pcpu.pc_curthread = saved;
}

TEST_F(Faults, CopyOnWriteReadsShareAndWritesCopyOrMove) {
  const struct {
    const char *name;
    bool other_user;  // someone else holds the lower object
  } cases[] = {{"lower object shared: copy", true}, {"lower object private: move", false}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    vm_object_t lower = filled_object(2, 0x1000);
    vm_object_reference(lower);  // seen twice while the shadow is made
    vm_object_t top = lower;
    uint64_t offset = 0;
    vm_object_shadow(&top, &offset, 2 * PAGE_SIZE);
    ASSERT_NE(top, lower);
    ASSERT_EQ(top->backing_object, lower);
    if (!c.other_user) {
      // Only the shadow sees it now, as after a fork child's exit.
      VM_OBJECT_LOCK(lower);
      lower->ref_count--;
      VM_OBJECT_UNLOCK(lower);
    }
    vm_offset_t va = insert(top, 2, 0);
    vm_page_t lower1 = page_of(lower, 1);

    // A read of page 1 maps the lower page read-only, no copy.
    uint32_t cow = cnt.v_cow_faults, optim = cnt.v_cow_optim;
    ASSERT_EQ(vm_fault(map_, va + PAGE_SIZE, VM_PROT_READ, 0), KR_SUCCESS);
    EXPECT_EQ(pmap_extract(kernel_pmap, va + PAGE_SIZE), VM_PAGE_TO_PHYS(lower1));
    EXPECT_FALSE(writable(va + PAGE_SIZE));
    EXPECT_EQ(word(va + PAGE_SIZE), 0x1001u);
    EXPECT_EQ(page_of(top, 1), nullptr);
    EXPECT_EQ(cnt.v_cow_faults, cow);

    // Writing it puts a page of its own in the top object.
    ASSERT_EQ(vm_fault(map_, va + PAGE_SIZE, VM_PROT_WRITE, 0), KR_SUCCESS);
    vm_page_t mine = page_of(top, 1);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(pmap_extract(kernel_pmap, va + PAGE_SIZE), VM_PAGE_TO_PHYS(mine));
    EXPECT_TRUE(writable(va + PAGE_SIZE));
    EXPECT_EQ(word(va + PAGE_SIZE), 0x1001u);
    EXPECT_GE(cnt.v_cow_faults, cow + 1);
    if (c.other_user) {
      EXPECT_NE(mine, lower1);
      EXPECT_EQ(page_of(lower, 1), lower1);
      EXPECT_EQ(cnt.v_cow_optim, optim);
      *reinterpret_cast<volatile uint32_t *>(va + PAGE_SIZE) = 7;
      EXPECT_EQ(board_phys32(VM_PAGE_TO_PHYS(lower1)), 0x1001u);  // the other user's page is untouched
    } else {
      EXPECT_EQ(mine, lower1);
      EXPECT_EQ(cnt.v_cow_optim, optim + 1);
    }
    if (c.other_user) vm_object_deallocate(lower);
  }
}

TEST_F(Faults, AWriteToALentPageMapsAPrivateCopy) {
  vm_offset_t va = insert(nullptr, 1, 0);
  ASSERT_EQ(vm_fault(map_, va, VM_PROT_WRITE, 0), KR_SUCCESS);
  *reinterpret_cast<volatile uint32_t *>(va) = 0x5eed;
  vm_object_t obj = entry_at(map_, va)->object.vm_object;
  vm_page_t lent = page_of(obj, 0);
  mtx_lock(&vm_page_queue_mtx);
  vm_page_wire(lent);  // a loan wires the page, as a socket's does
  vm_page_cowsetup(lent);
  mtx_unlock(&vm_page_queue_mtx);
  ASSERT_EQ(vm_fault(map_, va, VM_PROT_WRITE, 0), KR_SUCCESS);
  vm_page_t now = page_of(obj, 0);
  EXPECT_NE(now, lent);
  EXPECT_EQ(pmap_extract(kernel_pmap, va), VM_PAGE_TO_PHYS(now));
  EXPECT_EQ(word(va), 0x5eedu);
}

TEST_F(Faults, StatusOfFaultsThatMapNothing) {
  vm_offset_t ok = insert(nullptr, 1, INSERT_NOFAULT_OK);
  EXPECT_EQ(vm_fault(map_, ok, VM_PROT_READ, 0), KR_SUCCESS);
  EXPECT_EQ(pmap_extract(kernel_pmap, ok), 0u);

  vm_object_t small = filled_object(1, 0);
  vm_offset_t past = insert(small, 2, 0);
  EXPECT_EQ(vm_fault(map_, past + PAGE_SIZE, VM_PROT_READ, 0), KR_PROTECTION_FAILURE);
  EXPECT_EQ(vm_fault(map_, past, VM_PROT_READ, 0), KR_SUCCESS);

  vm_object_t dead = filled_object(1, 0);
  vm_offset_t d = insert(dead, 1, 0);
  VM_OBJECT_LOCK(dead);
  dead->flags |= OBJ_DEAD;
  VM_OBJECT_UNLOCK(dead);
  EXPECT_EQ(vm_fault(map_, d, VM_PROT_READ, 0), KR_PROTECTION_FAILURE);

  vm_offset_t ro = insert(nullptr, 1, 0, VM_PROT_READ);
  EXPECT_EQ(vm_fault(map_, ro, VM_PROT_WRITE, 0), KR_PROTECTION_FAILURE);
  EXPECT_EQ(vm_fault(map_, hi_ - PAGE_SIZE, VM_PROT_READ, 0), KR_INVALID_ADDRESS);
}

TEST_F(Faults, AFaultOnANoFaultEntryStopsTheSystem) {
  vm_offset_t va = insert(nullptr, 1, INSERT_NOFAULT);
  EXPECT_DEATH(
      {
        console_to_stderr();
        vm_fault(map_, va + 12, VM_PROT_READ, 0);
      },
      "vm_fault: fault on nofault entry, addr: ");
}

TEST_F(Faults, AWiringThatFailsOnTheThirdPageUnwiresTheFirstTwo) {
  vm_object_t two = filled_object(2, 0x2000);
  vm_offset_t va = insert(two, 4, 0);
  uint32_t wired_before = cnt.v_wire_count;
  EXPECT_EQ(vm_map_wire(map_, va, va + 4 * PAGE_SIZE, 0), KR_PROTECTION_FAILURE);
  (void)wired_before;
  for (int i = 0; i < 2; i++) EXPECT_EQ(page_of(two, static_cast<vm_pindex_t>(i))->wire_count, 0) << i;
  EXPECT_EQ(entry_at(map_, va)->wired_count, 0);

  // The same wiring over the pages that exist holds them.
  ASSERT_EQ(vm_map_wire(map_, va, va + 2 * PAGE_SIZE, 0), KR_SUCCESS);
  for (int i = 0; i < 2; i++) EXPECT_EQ(page_of(two, static_cast<vm_pindex_t>(i))->wire_count, 1) << i;
  EXPECT_EQ(word(va + PAGE_SIZE), 0x2001u);
  ASSERT_EQ(vm_map_unwire(map_, va, va + 2 * PAGE_SIZE, 0), KR_SUCCESS);
  for (int i = 0; i < 2; i++) EXPECT_EQ(page_of(two, static_cast<vm_pindex_t>(i))->wire_count, 0) << i;
}

TEST_F(Faults, ACopiedWiredEntryGetsPrivatePagesWithTheSameData) {
  vm_object_t src = filled_object(3, 0x3000);
  vm_offset_t sva = insert(src, 3, 0);
  vm_offset_t dva = insert(nullptr, 3, 0);
  vm_map_entry_t se = entry_at(map_, sva), de = entry_at(map_, dva);
  vm_fault_copy_entry(map_, map_, de, se);
  ASSERT_NE(de->object.vm_object, nullptr);
  EXPECT_NE(de->object.vm_object, src);
  for (int i = 0; i < 3; i++) {
    vm_offset_t va = dva + ptoa(static_cast<vm_offset_t>(i));
    vm_page_t m = page_of(de->object.vm_object, static_cast<vm_pindex_t>(i));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(pmap_extract(kernel_pmap, va), VM_PAGE_TO_PHYS(m));
    EXPECT_EQ(word(va), 0x3000u + static_cast<uint32_t>(i));
    EXPECT_NE(m, page_of(src, static_cast<vm_pindex_t>(i)));
  }
}

}  // namespace
