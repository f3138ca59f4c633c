// One case per process (as ctest runs them): the VM system starts once per process.
// The simple pagers on a started VM system: device mappings and their
// fictitious pages, the physical pager's zero fill and clustering, the dead
// and default pagers, and the calls that must never happen.

#include <gtest/gtest.h>

#include <set>

#include "board.h"
#include "vm/kmem_test_util.h"
#include "sys/conf.h"
#include "machine/pmap.h"
#include "machine/pte.h"
#include "machine/vmparam.h"
#include "sys/vmmeter.h"
#include "vm/vm_pager.h"
#include "vm_kernel_fixture.h"

namespace {

// A test device: page n of the device is at kDevBase + n pages, and the
// mmap routine refuses the offsets in `refused`.
constexpr vm_paddr_t kDevBase = 0xfe000000;
// Shared by the tests and the mmap routine, which gets no pointer to the fixture; SetUp resets it
// for each test.
struct test_device {
  std::set<vm_offset_t> refused;
  vm_paddr_t base = kDevBase;
  int calls = 0;
  bool giant_held_always = true;
} tdev;

// A nonzero return refuses the page and leaves *paddr unset. Otherwise the address is the base
// plus the offset, so offset 0x2000 gives 0xfe002000 until a test moves the base.
int tdev_mmap(struct cdev *, vm_offset_t offset, vm_paddr_t *paddr, int) {
  tdev.calls++;
  // The flag only ever goes from true to false here, so a single call without Giant is still
  // visible at the end of a test.
  if (!mtx_owned(&Giant)) tdev.giant_held_always = false;
  if (tdev.refused.count(offset)) return EINVAL;
  *paddr = tdev.base + offset;
  return 0;
}

struct cdevsw make_tdev_sw() {
  struct cdevsw sw = {};
  sw.d_version = D_VERSION;
  sw.d_name = "tmem";
  sw.d_mmap = tdev_mmap;
  return sw;
}
// Static, because each fixture's dev_ points at it.
struct cdevsw tdev_sw = make_tdev_sw();

class Pagers : public VmKernel {
 protected:
  void SetUp() override {
    VmKernel::SetUp();
    tdev = {};
    dev_.si_name = "tmem0";
    dev_.si_devsw = &tdev_sw;
  }

  // A busy page of the object at the index, from free memory.
  static vm_page_t page(vm_object_t obj, vm_pindex_t i) {
    VM_OBJECT_LOCK(obj);
    // ALLOC_NO_BUSY is not passed, so the page comes back busy. Whoever ends up with it must wake
    // it or hand it to a pager that disposes of it.
    vm_page_t m = vm_page_alloc(obj, i, ALLOC_CLASS_NORMAL);
    VM_OBJECT_UNLOCK(obj);
    return m;
  }
  // Holds the object lock across the pager call. `reqpage` is a position in the array `m`, not a
  // page index in the object.
  static int getpages(vm_object_t obj, vm_page_t *m, int count, int reqpage) {
    VM_OBJECT_LOCK(obj);
    int rv = vm_pager_get_pages(obj, m, count, reqpage);
    VM_OBJECT_UNLOCK(obj);
    return rv;
  }

  struct cdev dev_ = {};
};

// Sizes round up to whole pages and the object only grows: 2 pages less one byte gives 2 pages, a
// smaller mapping leaves it at 2, and 2 pages at an offset of 2 make it 4. Each success adds one
// reference to the same object, while a refused page anywhere in the range yields no object.
TEST_F(Pagers, DeviceMappingsNeedEveryPageAndShareOneGrowingObject) {
  struct {
    const char *what;
    uint64_t size, offset;
    vm_offset_t refused;  // ~0 for none
    bool object;
    uint64_t pages;  // object size after the call
    int refs;
  } cases[] = {
      {"unaligned offset", PAGE_SIZE, 0x800, ~vm_offset_t{0}, false, 0, 0},
      {"last page refused", 3 * PAGE_SIZE, 0, 2 * PAGE_SIZE, false, 0, 0},
      {"first mapping", 2 * PAGE_SIZE - 1, 0, ~vm_offset_t{0}, true, 2, 1},
      {"smaller second mapping", PAGE_SIZE, 0, ~vm_offset_t{0}, true, 2, 2},
      {"larger mapping at an offset", 2 * PAGE_SIZE, 2 * PAGE_SIZE, ~vm_offset_t{0}, true, 4, 3},
  };
  vm_object_t first = nullptr;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The value ~0 is not a page-aligned offset, so in those cases nothing is refused.
    tdev.refused = {c.refused};
    tdev.calls = 0;
    vm_object_t obj = vm_pager_allocate(OBJT_DEVICE, &dev_, c.size, VM_PROT_READ, c.offset);
    EXPECT_EQ(dev_.si_threadcount, 0);  // the device reference is dropped on every path
    if (!c.object) {
      EXPECT_EQ(obj, nullptr);
      continue;
    }
    ASSERT_NE(obj, nullptr);
    if (first == nullptr) first = obj;
    EXPECT_EQ(obj, first);
    EXPECT_EQ(obj->type, OBJT_DEVICE);
    EXPECT_EQ(obj->handle, &dev_);
    EXPECT_EQ(obj->size, c.pages);
    EXPECT_EQ(obj->ref_count, c.refs);
    // The driver is asked about each page of the range once, even when the object already exists.
    EXPECT_EQ(tdev.calls, static_cast<int>(round_page(c.size) / PAGE_SIZE));
  }
  EXPECT_EQ(tdev.calls, 2);
  EXPECT_TRUE(tdev.giant_held_always);
  // One release for each of the three successful mappings; the last one ends the object.
  for (int i = 0; i < 3; i++) vm_object_deallocate(first);
  // Gone from the pager's list: the next mapping makes a new object.
  vm_object_t again = vm_pager_allocate(OBJT_DEVICE, &dev_, PAGE_SIZE, VM_PROT_READ, 0);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->ref_count, 1);
  EXPECT_EQ(again->size, 1u);
  vm_object_deallocate(again);
}

TEST_F(Pagers, DevicePagesAreFictitiousAndARefaultOnlyMovesThem) {
  vm_object_t obj = vm_pager_allocate(OBJT_DEVICE, &dev_, 4 * PAGE_SIZE, VM_PROT_READ, 0);
  ASSERT_NE(obj, nullptr);
  // Read before the two pages are allocated, so an equal count later means both were returned.
  uint32_t free_before = cnt.v_free_count;
  vm_page_t m[2] = {page(obj, 1), page(obj, 2)};
  ASSERT_NE(m[0], nullptr);
  ASSERT_NE(m[1], nullptr);
  // Position 1 is the required page, which is page 2 of the object.
  ASSERT_EQ(getpages(obj, m, 2, 1), PAGER_OK);
  // The pager has replaced the array entry, so m[1] is now its own page record and not the page
  // allocated above.
  vm_page_t fake = m[1];
  EXPECT_EQ(cnt.v_free_count, free_before);  // both real pages went back
  EXPECT_EQ(fake->flags & (PG_FAKE | PG_BUSY), PG_FAKE | PG_BUSY);
  EXPECT_EQ(fake->phys_addr, kDevBase + 2 * PAGE_SIZE);
  EXPECT_EQ(fake->valid, VM_PAGE_BITS_ALL);
  EXPECT_EQ(fake->dirty, 0);
  EXPECT_EQ(fake->wire_count, 1);
  EXPECT_EQ(fake->queue, PQ_NONE);
  VM_OBJECT_LOCK(obj);
  EXPECT_EQ(vm_page_lookup(obj, 2), fake);
  EXPECT_EQ(vm_page_lookup(obj, 1), nullptr);
  VM_OBJECT_UNLOCK(obj);

  // The driver moves its memory; the second fault reuses the page record.
  tdev.base = 0xfd000000;
  // The first entry is already fictitious, so the pager only has to change its address. The real
  // page at index 3 is an extra and goes back to free memory.
  vm_page_t again[2] = {fake, page(obj, 3)};
  ASSERT_EQ(getpages(obj, again, 2, 0), PAGER_OK);
  EXPECT_EQ(again[0], fake);
  EXPECT_EQ(fake->phys_addr, 0xfd000000 + 2 * PAGE_SIZE);
  EXPECT_EQ(cnt.v_free_count, free_before);
  int fakes = 0;
  // Counts the records on the object's own list: the second fault must not have added another.
  for (vm_page_t p = obj->fake_pages.first(); p != nullptr; p = obj->fake_pages.next(p)) fakes++;
  EXPECT_EQ(fakes, 1);
  int before = -1, after = -1;
  VM_OBJECT_LOCK(obj);
  EXPECT_TRUE(vm_pager_has_page(obj, 3, &before, &after));
  VM_OBJECT_UNLOCK(obj);
  EXPECT_EQ(before, 0);
  EXPECT_EQ(after, 0);
  vm_object_deallocate(obj);
}

// A single large directory entry can cover the range because the size, the virtual address and the
// device base are all multiples of 4 MB.
TEST_F(Pagers, AFourMegabyteDeviceRangeIsPremappedThroughItsPager) {
  constexpr vm_size_t k4M = 4u << 20;
  vm_object_t obj = vm_pager_allocate(OBJT_DEVICE, &dev_, k4M, VM_PROT_READ, 0);
  ASSERT_NE(obj, nullptr);
  struct vmspace *vm = vmspace_alloc(0, VM_MAXUSER_ADDRESS);
  pmap_t pmap = vmspace_pmap(vm);
  constexpr vm_offset_t va = 0x40000000;
  uint32_t saved = pseflag;
  // Turns large pages on just for this call, whatever the board reports, and puts the old value
  // back straight after.
  pseflag = PG_PS;
  pmap_object_init_pt(pmap, va, obj, 0, k4M);
  pseflag = saved;
  // With 4 MB per directory entry, address 0x40000000 falls in entry 256.
  pd_entry_t pde = pmap->pm_pdir[va >> PDRSHIFT];
  EXPECT_EQ(pde & (PG_PS | PG_V), static_cast<pd_entry_t>(PG_PS | PG_V));
  EXPECT_EQ(pde & PG_PS_FRAME, kDevBase);
  VM_OBJECT_LOCK(obj);
  vm_page_t m = vm_page_lookup(obj, 0);
  VM_OBJECT_UNLOCK(obj);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->flags & PG_FAKE);  // read in through the device pager
  EXPECT_FALSE(m->flags & PG_BUSY);
  vm_object_deallocate(obj);
}

// The run around a page ends at multiples of 1024. Page 1500 lies in 1024 to 2047, so it has 476
// pages before it and 547 after it.
TEST_F(Pagers, PhysicalClustersStayInsideTheirThousandAndTwentyFourPages) {
  vm_object_t obj = vm_pager_allocate(OBJT_PHYS, nullptr, 4096 * PAGE_SIZE, VM_PROT_ALL, 0);
  ASSERT_NE(obj, nullptr);
  struct {
    vm_pindex_t index;
    int before, after;
  } cases[] = {{0, 0, 1023}, {1023, 1023, 0}, {1024, 0, 1023}, {1500, 476, 547}, {2047, 1023, 0}};
  for (const auto &c : cases) {
    // Starting at -1 makes an output the pager failed to write differ from a real zero.
    int before = -1, after = -1;
    EXPECT_TRUE(vm_pager_has_page(obj, c.index, &before, &after));
    EXPECT_EQ(before, c.before) << c.index;
    EXPECT_EQ(after, c.after) << c.index;
  }
  vm_object_deallocate(obj);
}

TEST_F(Pagers, PhysicalPagesAreZeroFilledOnceAndLeftUnmanaged) {
  vm_object_t obj = vm_pager_allocate(OBJT_PHYS, nullptr, 3 * PAGE_SIZE, VM_PROT_ALL, 0);
  vm_page_t m[3] = {page(obj, 0), page(obj, 1), page(obj, 2)};
  // Page 0 holds data already; page 1 is stale memory; page 2 is known zero.
  m[0]->valid = VM_PAGE_BITS_ALL;
  board_phys32(VM_PAGE_TO_PHYS(m[0])) = 0xaaaa;
  board_phys32(VM_PAGE_TO_PHYS(m[1])) = 0xbbbb;
  board_phys32(VM_PAGE_TO_PHYS(m[2])) = 0xcccc;  // a lie the pager believes
  // The nonzero word must survive: it shows that the pager goes by the flag and skips the
  // clearing.
  m[2]->flags |= PG_ZEROED;
  // Set on all three so that the pager's clearing of the dirty bits can be seen, even on the page
  // that was valid already.
  for (vm_page_t p : m) p->dirty = VM_PAGE_BITS_ALL;
  ASSERT_EQ(getpages(obj, m, 3, 1), PAGER_OK);
  EXPECT_EQ(board_phys32(VM_PAGE_TO_PHYS(m[0])), 0xaaaau);
  EXPECT_EQ(board_phys32(VM_PAGE_TO_PHYS(m[1])), 0u);
  EXPECT_EQ(board_phys32(VM_PAGE_TO_PHYS(m[2])), 0xccccu);
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(m[i]->valid, VM_PAGE_BITS_ALL);
    EXPECT_EQ(m[i]->dirty, 0);
    EXPECT_TRUE(m[i]->flags & PG_NO_PV);
    EXPECT_EQ((m[i]->flags & PG_BUSY) != 0, i == 1);  // only the required page stays busy
  }
  // The required page comes back still busy, so it is woken before its object is torn down.
  mtx_lock(&vm_page_queue_mtx);
  vm_page_wakeup(m[1]);
  mtx_unlock(&vm_page_queue_mtx);
  vm_object_deallocate(obj);
}

TEST_F(Pagers, NamedPhysicalObjectsAreSharedByHandle) {
  // Only the addresses of these two serve, as handles; their values are never read.
  int key1, key2;
  EXPECT_EQ(vm_pager_allocate(OBJT_PHYS, &key1, PAGE_SIZE, VM_PROT_ALL, 100), nullptr);
  vm_object_t a = vm_pager_allocate(OBJT_PHYS, &key1, 2 * PAGE_SIZE, VM_PROT_ALL, 0);
  // One page of offset plus PAGE_SIZE + 1 bytes, rounded up to two pages, makes the three pages
  // expected below.
  vm_object_t b = vm_pager_allocate(OBJT_PHYS, &key1, PAGE_SIZE + 1, VM_PROT_ALL, PAGE_SIZE);
  vm_object_t c = vm_pager_allocate(OBJT_PHYS, &key2, PAGE_SIZE, VM_PROT_ALL, 0);
  vm_object_t anon1 = vm_pager_allocate(OBJT_PHYS, nullptr, PAGE_SIZE, VM_PROT_ALL, 0);
  vm_object_t anon2 = vm_pager_allocate(OBJT_PHYS, nullptr, PAGE_SIZE, VM_PROT_ALL, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->ref_count, 2);
  EXPECT_EQ(a->size, 3u);  // grown by the second, larger mapping
  EXPECT_NE(c, a);
  EXPECT_NE(anon1, anon2);
  EXPECT_EQ(anon1->handle, nullptr);
  // `a` is listed twice because it holds two references, the second one obtained as `b`.
  for (vm_object_t o : {a, a, c, anon1, anon2}) vm_object_deallocate(o);
  vm_object_t fresh = vm_pager_allocate(OBJT_PHYS, &key1, PAGE_SIZE, VM_PROT_ALL, 0);
  // The reference count is checked rather than the pointer, since a new object may reuse the old
  // one's memory.
  EXPECT_EQ(fresh->ref_count, 1);  // the old one left the list at termination
  vm_object_deallocate(fresh);
}

TEST_F(Pagers, DeadObjectsKeepTheirPagesAndFaultsFindNothing) {
  EXPECT_EQ(vm_pager_allocate(OBJT_DEAD, nullptr, PAGE_SIZE, VM_PROT_ALL, 0), nullptr);
  // Built directly, since the dead pager's own allocation returns null.
  vm_object_t obj = vm_object_allocate(OBJT_DEAD, 2);
  vm_page_t m[2] = {page(obj, 0), page(obj, 1)};
  for (vm_page_t p : m) {
    p->valid = VM_PAGE_BITS_ALL;
    p->dirty = VM_PAGE_BITS_ALL;
  }
  int rtvals[2] = {-1, -1};
  VM_OBJECT_LOCK(obj);
  vm_pager_put_pages(obj, m, 2, PAGER_PUT_SYNC, rtvals);
  int before = -1, after = -1;
  EXPECT_FALSE(vm_pager_has_page(obj, 0, &before, &after));
  VM_OBJECT_UNLOCK(obj);
  EXPECT_EQ(rtvals[0], PAGER_AGAIN);
  EXPECT_EQ(rtvals[1], PAGER_AGAIN);
  // The dead pager writes zeros although it answers no; the default pager below leaves both
  // outputs untouched.
  EXPECT_EQ(before, 0);
  EXPECT_EQ(after, 0);
  for (vm_page_t p : m) {
    EXPECT_EQ(p->dirty, VM_PAGE_BITS_ALL);
    EXPECT_EQ(p->object, obj);
  }
  EXPECT_EQ(getpages(obj, m, 2, 0), PAGER_FAIL);
  mtx_lock(&vm_page_queue_mtx);
  // The failed read released neither page, so both are woken here.
  for (vm_page_t p : m) vm_page_wakeup(p);
  mtx_unlock(&vm_page_queue_mtx);
  vm_object_deallocate(obj);
}

TEST_F(Pagers, DefaultObjectsHoldNothingYetAndSizeFromTheirRange) {
  // An offset of 4096 plus 5000 bytes is 9096, which rounds up to three pages.
  vm_object_t obj = vm_pager_allocate(OBJT_DEFAULT, nullptr, 5000, VM_PROT_ALL, PAGE_SIZE);
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->type, OBJT_DEFAULT);
  EXPECT_EQ(obj->size, 3u);
  int before = 77, after = 88;
  VM_OBJECT_LOCK(obj);
  EXPECT_FALSE(vm_pager_has_page(obj, 1, &before, &after));
  VM_OBJECT_UNLOCK(obj);
  EXPECT_EQ(before, 77);  // left alone
  EXPECT_EQ(after, 88);
  vm_page_t m = page(obj, 0);
  EXPECT_EQ(getpages(obj, &m, 1, 0), PAGER_FAIL);
  mtx_lock(&vm_page_queue_mtx);
  vm_page_wakeup(m);
  mtx_unlock(&vm_page_queue_mtx);
  vm_object_deallocate(obj);
}

// Broken invariants: each stops the system with its own message.
TEST(PagerInvariants, CallsThatMustNeverHappenPanic) {
  // In this style the death-test child runs the test binary afresh instead of continuing from a
  // fork of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct vm_object obj = {};
  int rtval;
  struct vm_page real = {};
  struct {
    const char *pattern;
    // The calls go straight through pagertab to reach the pager routines themselves. For the
    // default pager the object pointer is passed as the handle, and being non-null is enough to
    // trigger its panic.
    void (*call)(vm_object_t, vm_page_t, int *);
  } cases[] = {
      {"default_pager_alloc: handle specified",
       [](vm_object_t o, vm_page_t, int *) { (void)pagertab[OBJT_DEFAULT]->pgo_alloc(o, PAGE_SIZE, 0, 0); }},
      {"dev_pager_putpage called",
       [](vm_object_t o, vm_page_t m, int *r) { pagertab[OBJT_DEVICE]->pgo_putpages(o, &m, 1, 0, r); }},
      {"phys_pager_putpage called",
       [](vm_object_t o, vm_page_t m, int *r) { pagertab[OBJT_PHYS]->pgo_putpages(o, &m, 1, 0, r); }},
  };
  // Each call runs in a child process, so its panic ends only that child and the loop goes on.
  for (const auto &c : cases)
    EXPECT_DEATH(
        {
          console_to_stderr();
          c.call(&obj, &real, &rtval);
        },
        c.pattern);
}

}  // namespace
