// The zone allocator: geometry, zone and keg life cycle, slabs and their
// lists, limits, hooks, caches, draining, the timeout and the statistics.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "sys/callout.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/vmmeter.h"
#include "hosted/board_uart.h"
#include "vm/kmem_test_util.h"
#include "vm/uma.h"
#include "vm/uma_int.h"
#include "vm/pmap.h"
#include "vm/vm_kern.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "sys/errno.h"
#include "support/kernel_threads.h"

namespace {

// ---- geometry with the i386 allowances ---------------------------------

struct geom_case {
  // One row of expected geometry: the item size and flags go in; the items per slab, the pages per
  // slab and the flags the rules add must come out exactly.
  uint32_t size;
  uint32_t flags;
  uint16_t ipers;
  uint16_t ppera;
  uint32_t added;  // ZONE_OFFPAGE / ZONE_HASH added by the rules
};

// The header and per-item sizes are literals, so the expected figures do not move with the pointer
// size of the host that runs the test. A reference-counted keg has a larger header (32) and larger
// entries (8) than a plain one (28 and 4). The alignment argument is a mask: 3 means multiples of
// 4.
constexpr uma_geometry i386_geometry(uint32_t size, uint32_t flags) {
  return (flags & ZONE_REFCNT) ? uma_keg_geometry(size, 3, flags, 32, 8, 4) : uma_keg_geometry(size, 3, flags, 28, 4, 4);
}

TEST(UmaGeometry, I386FiguresForMallocAndOtherKegs) {
  // With the header in the page, an item costs its rounded size plus one 4-byte entry, out of 4096
  // - 28 = 4068 bytes. Size 16: 4068 / 20 gives 203. Size 512: 4068 / 516 gives 7, while a whole
  // page holds 8, so a keg that may do so moves the header out. At 4064 the sum 4064 + 4 + 28 is
  // exactly 4096, which is why 4065 no longer fits beside its header.
  const geom_case cases[] = {
      {16, ZONE_MALLOC, 203, 1, 0},
      {32, ZONE_MALLOC, 113, 1, 0},
      {64, ZONE_MALLOC, 59, 1, 0},
      {96, ZONE_MALLOC, 40, 1, 0},
      {112, ZONE_MALLOC, 35, 1, 0},
      {128, ZONE_MALLOC, 30, 1, 0},
      {160, ZONE_MALLOC, 24, 1, 0},
      {256, ZONE_MALLOC, 15, 1, 0},
      {272, ZONE_MALLOC, 14, 1, 0},
      {512, ZONE_MALLOC, 8, 1, ZONE_OFFPAGE},
      {1024, ZONE_MALLOC, 4, 1, ZONE_OFFPAGE},
      {2048, ZONE_MALLOC, 2, 1, ZONE_OFFPAGE},
      {4096, ZONE_MALLOC, 1, 1, ZONE_OFFPAGE},
      {512, 0, 8, 1, ZONE_OFFPAGE | ZONE_HASH},  // others find off-page headers by hash
      {512, ZONE_INTERNAL, 7, 1, 0},              // internal and VM kegs never go off the page
      {512, ZONE_CACHEONLY, 7, 1, 0},
      {4, 0, 203, 1, 0},                          // raised to the smallest item
      {4064, 0, 1, 1, 0},                         // the largest one-page item
      {4065, 0, 1, 1, ZONE_OFFPAGE | ZONE_HASH},  // one byte more: large
      {4056, ZONE_REFCNT, 1, 1, 0},
      {4057, ZONE_REFCNT, 1, 1, ZONE_OFFPAGE | ZONE_HASH},
      {8192, 0, 1, 2, ZONE_OFFPAGE | ZONE_HASH},
      {8193, ZONE_MALLOC, 1, 3, ZONE_OFFPAGE},
  };
  for (const auto &c : cases) {
    uma_geometry g = i386_geometry(c.size, c.flags);
    EXPECT_EQ(g.ipers, c.ipers) << c.size << " flags " << c.flags;
    EXPECT_EQ(g.ppera, c.ppera) << c.size;
    EXPECT_EQ(g.flags, c.added) << c.size << " flags " << c.flags;
    EXPECT_TRUE(g.fits) << c.size;
    // An off-page header takes no room in the slab, so the header offset is checked just for
    // in-page kegs.
    if ((g.flags & ZONE_OFFPAGE) == 0) {
      EXPECT_LE(g.rsize * g.ipers, g.pgoff) << "items overlap the header of " << c.size;
      // The header with its entries ends flush with the end of the slab. For size 16 that is 28 +
      // 4 * 203 = 840 bytes, which puts the header at 3256, just above the 203 * 16 = 3248 bytes
      // of items.
      EXPECT_EQ(g.pgoff, UMA_SLAB_SIZE - ((c.flags & ZONE_REFCNT) ? 32 + 8 * g.ipers : 28 + 4 * g.ipers));
    }
  }
  // These bounds size the free lists of off-page headers. The largest off-page count in the table
  // above is 8, so both leave room for it.
  EXPECT_EQ(uma_max_ipers_for(28, 4), 9u);
  EXPECT_EQ(uma_max_ipers_for(32, 8), 9u);
}

// ---- a started allocator -------------------------------------------------

class Uma : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so tests in one process share a started allocator. Giant may
  // already have been set up by then, hence the check; MTX_RECURSE lets its holder take it again.
  static void SetUpTestSuite() {
    uma_kmem_bootstrap();
    if (!mtx_initialized(&Giant)) mtx_init(&Giant, "Giant", nullptr, MTX_DEF | MTX_RECURSE);
  }
  std::vector<uma_zone_t> made;
  // Makes a zone with pointer alignment and leaves it in the allocator. It outlasts its test
  // unless the test destroys it, so a test that looks at every zone must read the current number
  // instead of assuming one.
  uma_zone_t zone(const char *name, size_t size, uint32_t flags = 0, uma_ctor ctor = nullptr,
                  uma_dtor dtor = nullptr, uma_init init = nullptr, uma_fini fini = nullptr) {
    uma_zone_t z = uma_zcreate(name, size, ctor, dtor, init, fini, UMA_ALIGN_PTR, flags);
    made.push_back(z);
    return z;
  }
  // Counts by walking the links, without taking a lock; the list must not change meanwhile. An
  // empty list gives 0.
  static int count(list_head<uma_slab> &h) {
    int n = 0;
    for (uma_slab_t s = h.lh_first; s != nullptr; s = s->link.le_next) n++;
    return n;
  }
};

// Repeats the geometry checks with the structure sizes of the host, where exact figures depend on
// the pointer size. It therefore tests relations, not numbers: the items end before the header,
// and the header ends inside the slab.
TEST_F(Uma, HostedKegsKeepItemsClearOfTheirHeaders) {
  const uint32_t sizes[] = {16, 24, 40, 64, 96, 100, 112, 160, 200, 256, 272, 300, 500, 1000, 2000, 4000};
  for (uint32_t size : sizes) {
    for (uint32_t flags : {0u, unsigned(ZONE_MALLOC), unsigned(ZONE_REFCNT), unsigned(ZONE_INTERNAL)}) {
      // The sizes must match the kind of keg, because a reference-counted slab keeps a count
      // beside each free-list entry.
      uint32_t hdr = (flags & ZONE_REFCNT) ? UMA_RCSLAB_HDR : UMA_SLAB_HDR;
      uint32_t itm = (flags & ZONE_REFCNT) ? UMA_RCSLAB_ITEM : UMA_SLAB_ITEM;
      uma_geometry g = uma_keg_geometry(size, UMA_ALIGN_PTR, flags, hdr, itm);
      ASSERT_TRUE(g.fits) << size;
      ASSERT_GE(g.ipers, 1) << size;
      if (g.flags & ZONE_OFFPAGE) continue;
      // The header is used in place as a uma_slab, so its offset must suit that structure's
      // alignment.
      EXPECT_EQ(g.pgoff % alignof(uma_slab), 0u) << size;
      EXPECT_LE(g.rsize * g.ipers, g.pgoff) << size;
      // The entries follow the header, one per item. If they ran past the slab, using the last
      // items' entries would write into the next page.
      EXPECT_LE(g.pgoff + hdr + itm * g.ipers, UMA_SLAB_SIZE) << size;
    }
  }
}

TEST_F(Uma, OffPageHeadersFitTheirSlabZones) {
  // An off-page header holds a free-list entry per item: the slab zones are
  // sized for the most items any off-page keg can have.
  for (uint32_t size = 1; size <= 4096; size++) {
    // Masks for 4, 8 and 16-byte alignment. Rounding changes how many items fit, and with that
    // whether the header leaves the page, so the bound has to hold for each of them.
    for (uint32_t align : {3u, 7u, 15u}) {
      uma_geometry g = uma_keg_geometry(size, align, 0, UMA_SLAB_HDR, UMA_SLAB_ITEM);
      if (g.flags & ZONE_OFFPAGE) ASSERT_LE(g.ipers, uma_max_ipers) << size;
      uma_geometry r = uma_keg_geometry(size, align, ZONE_REFCNT, UMA_RCSLAB_HDR, UMA_RCSLAB_ITEM);
      if (r.flags & ZONE_OFFPAGE) ASSERT_LE(r.ipers, uma_max_ipers_ref) << size;
      // The same sweep with the 32-bit sizes; 9 is the bound the geometry test expects from
      // uma_max_ipers_for(28, 4).
      uma_geometry i = uma_keg_geometry(size, align, 0, 28, 4, 4);
      if (i.flags & ZONE_OFFPAGE) ASSERT_LE(i.ipers, 9) << size;
    }
  }
  // The slab zones were created from these bounds. Changing a bound or an entry size without the
  // zone's item size would let a free list run past the end of its header.
  EXPECT_EQ(slabzone->keg->size, UMA_SLAB_HDR + UMA_SLAB_ITEM * uma_max_ipers);
  EXPECT_EQ(slabrefzone->keg->size, UMA_RCSLAB_HDR + UMA_RCSLAB_ITEM * uma_max_ipers_ref);
}

TEST_F(Uma, ItemsAreDistinctAlignedAndSurviveNeighbours) {
  for (uint32_t flags : {0u, unsigned(ZONE_REFCNT), unsigned(ZONE_ZEROFILL)}) {
    uma_zone_t z = zone("items", 100, flags);
    uma_keg_t k = z->keg;
    std::vector<unsigned char *> items;
    // Three full slabs and one item more, so that a fourth slab is needed. The buckets fetch some
    // items ahead, but these still come out of the fourth slab, which is why exactly 4 pages are
    // expected below.
    for (int i = 0; i < 3 * k->ipers + 1; i++) {
      auto *p = static_cast<unsigned char *>(uma_zalloc(z, M_WAITOK));
      ASSERT_NE(p, nullptr);
      // align is a mask, so the alignment itself is align + 1.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (k->align + 1), 0u);
      if (flags & ZONE_ZEROFILL) {
        // Has to come before the memset below, which overwrites the evidence.
        for (int b = 0; b < 100; b++) ASSERT_EQ(p[b], 0) << "item not zeroed";
      }
      // Writes the item to its last byte with a value that differs from its neighbours'. The
      // values are read back once every item is out, so an overlap in either direction shows up.
      memset(p, i & 0xff, 100);
      items.push_back(p);
    }
    // An address handed out twice would collapse into one element and make the set smaller than
    // the vector.
    std::set<unsigned char *> distinct(items.begin(), items.end());
    EXPECT_EQ(distinct.size(), items.size());
    for (size_t i = 0; i < items.size(); i++)
      for (int b = 0; b < 100; b++) ASSERT_EQ(items[i][b], i & 0xff) << "item " << i << " overwritten";
    EXPECT_EQ(k->pages, 4u);
    for (auto *p : items) uma_zfree(z, p);
  }
}

TEST_F(Uma, SlabsMoveBetweenTheirLists) {
  uma_zone_t z = zone("slablists", 256);
  uma_keg_t k = z->keg;
  std::vector<void *> items;
  // The internal calls go straight to the slabs. Through the cached calls the buckets would hold
  // items back, and the lists would not change in step with the calls.
  for (int i = 0; i < k->ipers; i++) items.push_back(uma_zalloc_internal(z, nullptr, M_WAITOK));
  EXPECT_EQ(count(k->full_slabs), 1);
  EXPECT_EQ(count(k->part_slabs), 0);
  uma_zfree_internal(z, items.back(), nullptr, FREE_SKIP_NONE, FREE_STAT_FREE);
  items.pop_back();
  EXPECT_EQ(count(k->full_slabs), 0);
  EXPECT_EQ(count(k->part_slabs), 1) << "a full slab given one item goes to the partial list";
  // Stops one short of the end. One item stays allocated, which keeps the slab on the partial list
  // until the free after the loop.
  for (size_t i = 0; i + 1 < items.size(); i++)
    uma_zfree_internal(z, items[i], nullptr, FREE_SKIP_NONE, FREE_STAT_FREE);
  EXPECT_EQ(count(k->part_slabs), 1);
  uma_zfree_internal(z, items.back(), nullptr, FREE_SKIP_NONE, FREE_STAT_FREE);
  EXPECT_EQ(count(k->part_slabs), 0);
  EXPECT_EQ(count(k->free_slabs), 1) << "a slab whose last item returns is free";
  // A free slab still belongs to the keg: its items count as free and its page stays until the
  // drain below.
  EXPECT_EQ(k->free_items, k->ipers);
  EXPECT_EQ(z->allocs, static_cast<uint64_t>(k->ipers));
  EXPECT_EQ(z->frees, static_cast<uint64_t>(k->ipers));
  zone_drain(z);
  EXPECT_EQ(k->pages, 0u);
  EXPECT_EQ(count(k->free_slabs), 0);
}

// A constructor reports failure by returning nonzero; this one refuses every item.
int refuse(void *, int, void *, int) { return 1; }

TEST_F(Uma, FailingConstructorCountsAFailureAndAFree) {
  uma_zone_t z = zone("refuser", 64, 0, refuse);
  uma_keg_t k = z->keg;
  // The first round takes the direct path, the second the cached one. Both must count alike: one
  // failure for the caller and one free for the item that went back.
  for (int cached = 0; cached < 2; cached++) {
    uint64_t fails = z->fails, frees = z->frees;
    void *p = cached ? uma_zalloc(z, M_WAITOK) : uma_zalloc_internal(z, nullptr, M_WAITOK);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(z->fails, fails + 1);
    EXPECT_EQ(z->frees, frees + 1);
  }
  int cached = 0;
  uma_zone_sumstat(z, &cached, nullptr, nullptr);
  // Each item is either free in a slab or sitting in a bucket. The kegs of this size use one page
  // per slab, so ipers * pages is the total; a refused item that was not returned would leave the
  // sum one short.
  EXPECT_EQ(k->free_items + cached, static_cast<uint32_t>(k->ipers) * k->pages) << "item left allocated";
}

TEST_F(Uma, PageLimitsFromItemCounts) {
  uma_zone_t four = zone("four", 1024);  // header off the page: 4 per slab
  ASSERT_EQ(four->keg->ipers, 4);
  // The limit is rounded up to whole slabs: 10 items at 4 per slab need 3 pages, which really
  // admit 12 items.
  uma_zone_set_max(four, 10);
  EXPECT_EQ(four->keg->maxpages, 3u);
  uma_zone_t two = zone("twopages", 8000);
  ASSERT_EQ(two->keg->ppera, 2);
  // Here a slab is two pages holding one item, so 10 items take 10 * 2 = 20 pages.
  uma_zone_set_max(two, 10);
  EXPECT_EQ(two->keg->maxpages, 20u);
}

TEST_F(Uma, FullKegRefusesNoWaitAndClearsWhenPagesDrop) {
  uma_zone_t z = zone("limited", 1024);
  uma_keg_t k = z->keg;
  // Eight items at 4 per slab make a limit of 2 pages, and the loop below uses up both.
  uma_zone_set_max(z, 8);
  std::vector<void *> items;
  for (int i = 0; i < 8; i++) items.push_back(uma_zalloc_internal(z, nullptr, M_WAITOK));
  // The ninth item would need a third page. With M_NOWAIT the call returns null instead of
  // sleeping, and it marks the keg full.
  EXPECT_EQ(uma_zalloc_internal(z, nullptr, M_NOWAIT), nullptr);
  EXPECT_TRUE(k->flags & ZONE_FULL);
  // While full, frees bypass the caches and count a failure each.
  uint64_t fails = z->fails;
  uma_slab_t first = vtoslab(reinterpret_cast<vm_offset_t>(items[0]));
  (void)first;
  std::vector<void *> rest;
  uint8_t *page0 = reinterpret_cast<uint8_t *>(trunc_page(reinterpret_cast<uintptr_t>(items[0])));
  // Frees just the four items that share a page with the first one. That empties one slab and
  // leaves the other fully allocated, so the drain below has exactly one page to give back.
  for (void *p : items) {
    if (reinterpret_cast<uint8_t *>(trunc_page(reinterpret_cast<uintptr_t>(p))) == page0)
      uma_zfree(z, p);
    else
      rest.push_back(p);
  }
  EXPECT_EQ(z->fails, fails + 4);
  EXPECT_TRUE(k->flags & ZONE_FULL) << "pages are still at the limit";
  zone_drain(z);
  EXPECT_EQ(k->pages, 1u);
  // After the drain the keg holds 1 page of 2. One more free is made before the flag is looked at,
  // since the flag is brought up to date on that path.
  uma_zfree(z, rest.back());
  rest.pop_back();
  EXPECT_FALSE(k->flags & ZONE_FULL);
  for (void *p : rest) uma_zfree(z, p);
}

TEST_F(Uma, WaitingOnAFullKegSleepsOnZonelimit) {
  uma_zone_t z = zone("sleeper", 1024);
  uma_zone_set_max(z, 4);
  // Takes the whole limit of one slab, so any further allocation must fail or wait. The items are
  // left allocated on purpose: a free would end the shortage.
  for (int i = 0; i < 4; i++) uma_zalloc_internal(z, nullptr, M_WAITOK);
  nosleepwithlocks = 1;
  EXPECT_EQ(uma_zalloc(z, M_WAITOK), nullptr) << "nosleepwithlocks turns M_WAITOK into M_NOWAIT";
  // Must be cleared before the child below starts. With the variable still set, the allocation
  // there would return null at once and never reach the wait.
  nosleepwithlocks = 0;
  // Nothing can wake the sleeper: with every kernel thread waiting and no
  // time-out due, the idle thread panics and names the wait. Two keys wait on
  // the console: the first stops the automatic reboot's 15-second count, the
  // second reboots.
  EXPECT_EXIT(
      {
        console_to_stderr();
        board_uart_queue_input("\r\r");
        kernel_threads_start();
        uma_zalloc_internal(z, nullptr, M_WAITOK);
      },
      testing::ExitedWithCode(3), "every thread waits.*zonelimit");
}

TEST_F(Uma, HashStartsAt32AndDoublesOnlyInTheTimeout) {
  // At 2048 bytes and without ZONE_MALLOC the slab header lies off the page and is found by hash.
  // Two items fit a page, so reaching 40 pages takes 79 allocations.
  uma_zone_t z = zone("hashed", 2048);
  uma_keg_t k = z->keg;
  ASSERT_TRUE(k->flags & ZONE_HASH);
  EXPECT_EQ(k->hash.size, 32u);
  std::vector<void *> items;
  while (k->pages < 40) items.push_back(uma_zalloc_internal(z, nullptr, M_WAITOK));
  // 40 slabs already exceed the 32 buckets, but an allocation does not resize the table.
  EXPECT_EQ(k->hash.size, 32u);
  uma_timeout(nullptr);
  EXPECT_EQ(k->hash.size, 64u);
  // The mask is the size less one, which selects a bucket correctly because the sizes are powers
  // of two.
  EXPECT_EQ(k->hash.mask, 63u);
  uma_timeout(nullptr);
  EXPECT_EQ(k->hash.size, 64u) << "40 slabs do not fill 64 buckets";
  // Each of these frees looks its slab up by address, so a slab lost while the table was rebuilt
  // would show here.
  for (void *p : items) uma_zfree_internal(z, p, nullptr, FREE_SKIP_NONE, FREE_STAT_FREE);
  EXPECT_EQ(k->free_items, k->pages * k->ipers) << "every slab found again through the new table";
}

// The start-up record arms the timeout for 20 seconds of ticks; each run
// grows the tables of the zones that outgrew them and arms the next. It runs
// in a child of its own: the other cases call the timeout directly, which
// leaves its callout queued where the start-up record expects a new one.
TEST_F(Uma, StartupArmsATimeoutThatRunsEveryTwentySeconds) {
  // The threadsafe style runs the test binary again for the child instead of forking the present
  // state. Google Test restores its flags after each test, so the other cases keep their own
  // style.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh copy
  // Runs in the child, where a failed expectation would not reach the parent. The sizes are
  // therefore gathered in a string and printed to stderr, which the parent matches.
  auto run = [this] {
    uma_zone_t z = zone("timed", 2048);
    uma_keg_t k = z->keg;
    std::vector<void *> items;
    while (k->pages < 40) items.push_back(uma_zalloc_internal(z, nullptr, M_WAITOK));
    // At 100 ticks a second the period is 20 * 100 = 2000 ticks. Set before uma_startup3, which
    // turns the 20 seconds into ticks.
    hz = 100;
    uma_startup3();
    // Moves the clock on by n ticks, then runs the callouts that have come due.
    auto pass = [](int n) {
      ticks += n;
      softclock(nullptr);
    };
    std::string seen;
    // Tick 1999 is one short of the period: the table must still have 32 buckets. The single tick
    // after it fires the timeout, and the 40 slabs bring 64.
    pass(20 * 100 - 1);
    seen += std::to_string(k->hash.size) + " ";  // not before 20 seconds
    pass(1);
    seen += std::to_string(k->hash.size) + " ";
    while (k->pages < 70) items.push_back(uma_zalloc_internal(z, nullptr, M_WAITOK));
    // The second period counts from the first firing. With 70 slabs the 64 buckets are outgrown,
    // yet they stay for 1999 ticks and become 128 on the next one, which happens only if the
    // timeout armed itself again.
    pass(20 * 100 - 1);
    seen += std::to_string(k->hash.size) + " ";
    pass(1);
    seen += std::to_string(k->hash.size);  // the timeout armed itself again
    fprintf(stderr, "sizes %s\n", seen.c_str());
    exit(0);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), "sizes 32 64 64 128\n");
}

TEST_F(Uma, SecondaryZonesShareTheKeg) {
  uma_zone_t master = zone("master", 128);
  // The second zone has its own name and hooks but no slabs of its own; both zones draw items from
  // the master's keg.
  uma_zone_t second = uma_zsecond_create("second", nullptr, nullptr, nullptr, nullptr, master);
  uma_keg_t k = master->keg;
  ASSERT_EQ(second->keg, k);
  EXPECT_TRUE(k->flags & ZONE_SECONDARY);
  void *p = uma_zalloc_internal(second, nullptr, M_WAITOK);
  EXPECT_EQ(k->pages, 1u);
  EXPECT_EQ(k->free_items, k->ipers - 1u);
  // Comes out of the slab that the other zone's item already opened, so the keg's free count falls
  // once more and no page is added.
  void *q = uma_zalloc_internal(master, nullptr, M_WAITOK);
  EXPECT_EQ(k->free_items, k->ipers - 2u);
  uma_zfree_internal(second, p, nullptr, FREE_SKIP_NONE, FREE_STAT_FREE);
  uma_zfree_internal(master, q, nullptr, FREE_SKIP_NONE, FREE_STAT_FREE);
  // Both items are back before this. Destroying the secondary zone leaves the keg to the master
  // and takes away the mark that it is shared.
  uma_zdestroy(second);
  EXPECT_FALSE(k->flags & ZONE_SECONDARY);
}

TEST_F(Uma, KegFreedWithItemsSaysSo) {
  uma_zone_t z = uma_zcreate("leaky", 128, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
  uma_zalloc_internal(z, nullptr, M_WAITOK);
  // Read before the zone is destroyed, because the keg goes with it.
  int ipers = z->keg->ipers;
  std::string out = kernel_output([&] { uma_zdestroy(z); });
  char want[128];
  // One item is still out, so the message counts the ipers - 1 free items and the one page.
  snprintf(want, sizeof want, "Freed UMA keg was not empty (%d items).  Lost %d pages of memory.\n", ipers - 1, 1);
  EXPECT_EQ(out, want);
}

TEST_F(Uma, BucketsStartAtTheSlabAndGrowWithDemand) {
  uma_zone_t z = zone("growing", 1024);  // 4 items per slab
  ASSERT_EQ(z->count, 4);
  // Finds no bucket, so count goes from 4 to 5 and a bucket is filled with 5 items; one goes to
  // the caller and 4 remain. The bucket has 16 entries, the smallest capacity that holds 5.
  void *p = uma_zalloc(z, M_WAITOK);
  ASSERT_NE(z->cpu[0].allocbucket, nullptr);
  EXPECT_EQ(z->cpu[0].allocbucket->entries, 16);
  EXPECT_EQ(z->count, 5);
  EXPECT_EQ(z->cpu[0].allocbucket->cnt, 4) << "one fill of count items, one handed out";
  uma_zfree(z, p);
  // Every allocation that finds no full bucket raises count; a bucket made
  // afterwards has the smallest capacity that holds count items.
  const struct {
    // The pairs sit on both sides of each step in capacity: 16 items still fit 16 entries, 17 need
    // 32, and so on up to 128.
    int count, entries;
  } steps[] = {{16, 16}, {17, 32}, {32, 32}, {33, 64}, {64, 64}, {65, 128}, {128, 128}};
  for (const auto &s : steps) {
    // A fresh zone for each step, so that count climbs from 4 again. Nothing is freed during the
    // climb: freed items would be reused and the buckets would not run dry.
    uma_zone_t g = zone("growing", 1024);
    std::vector<void *> items;
    while (g->count < s.count) items.push_back(uma_zalloc(g, M_WAITOK));
    uma_zfree(g, items.back());  // the free bucket is new
    // This item has just been freed; left in the list, it would be freed twice by the last loop.
    items.pop_back();
    ASSERT_NE(g->cpu[0].freebucket, nullptr);
    EXPECT_EQ(g->cpu[0].freebucket->entries, s.entries) << "count " << s.count;
    for (void *q : items) uma_zfree(g, q);
  }
}

// The cached paths run their bucket work in a critical section of their own
// and leave the thread's nesting as they found it, on the fast paths and on
// the slow ones, inside an outer section too; constructors and destructors
// run outside it.
int seen_nesting = -1;
// Notes the nesting at the moment the constructor runs. The section around the bucket work must be
// closed by then, so the value has to equal the caller's own nesting.
int nesting_ctor(void *, int, void *, int) {
  seen_nesting = lock_curthread()->td_critnest;
  return 0;
}
void nesting_dtor(void *, int, void *) { seen_nesting = lock_curthread()->td_critnest; }

TEST_F(Uma, CachedPathsLeaveTheNestingAsTheyFoundIt) {
  struct thread *td = lock_curthread();
  const int saved = td->td_critnest;
  for (int outer : {0, 1, 3}) {
    // Sets the nesting directly, as if the caller were already 0, 1 or 3 sections deep. A path
    // that forced the count to 0 instead of lowering it by one would pass the first round and fail
    // the others.
    td->td_critnest = outer;
    uma_zone_t z = zone("nesting", 64, 0, nesting_ctor, nesting_dtor);
    std::vector<void *> items;
    // The first allocation fills a bucket (slow path), the next ones pop
    // it (fast path) and run out of it; the frees fill the free bucket and
    // then hand full buckets back (slow path).
    for (int i = 0; i < 3 * z->count; i++) {
      // A value no real nesting has. Without the reset a constructor that did not run would pass
      // on the value left by the previous call.
      seen_nesting = -1;
      items.push_back(uma_zalloc(z, M_WAITOK));
      EXPECT_EQ(td->td_critnest, outer) << "allocation " << i;
      EXPECT_EQ(seen_nesting, outer) << "constructor of allocation " << i;
    }
    for (size_t i = 0; i < items.size(); i++) {
      seen_nesting = -1;
      uma_zfree(z, items[i]);
      EXPECT_EQ(td->td_critnest, outer) << "free " << i;
      EXPECT_EQ(seen_nesting, outer) << "destructor of free " << i;
    }
    EXPECT_NE(z->full_buckets.lh_first, nullptr) << "the frees handed a full bucket to the zone";
  }
  // The loop ends with the nesting at 3, and later tests run on this same thread.
  td->td_critnest = saved;
}

// An empty alloc bucket trades places with a free bucket holding items, and
// a full free bucket with an alloc bucket holding fewer, without the zone.
TEST_F(Uma, CpuBucketsTradePlaces) {
  uma_zone_t z = zone("traded", 256);
  // The test looks at the first CPU's cache, so it relies on its calls running there.
  uma_cache *c = &z->cpu[0];
  std::vector<void *> held{uma_zalloc(z, M_WAITOK)};
  while (c->allocbucket->cnt > 0) held.push_back(uma_zalloc(z, M_WAITOK));
  // The alloc bucket is empty and there is no free bucket yet, so this free makes one and puts the
  // item in it.
  uma_zfree(z, held.back());
  ASSERT_NE(c->freebucket, nullptr);
  uma_bucket *a = c->allocbucket, *f = c->freebucket;
  // Taken before the swap. A refill would raise fills and lower the keg's free items, so both
  // staying equal shows that the item came from the CPU's own buckets.
  uint32_t fills = z->fills, free_items = z->keg->free_items;
  // The item just freed is out again and is still the last entry of held, so it is not pushed a
  // second time.
  EXPECT_EQ(uma_zalloc(z, M_WAITOK), held.back()) << "the freed item comes back first";
  EXPECT_EQ(c->allocbucket, f);
  EXPECT_EQ(c->freebucket, a);
  EXPECT_EQ(z->keg->free_items, free_items) << "no slab was touched";
  EXPECT_EQ(z->fills, fills);
  // Both are empty now. Fill the free bucket (the old alloc bucket) and free
  // once more: the two trade places again. The last item comes from the
  // slabs, so that the cache is not touched on its way out.
  ASSERT_EQ(c->allocbucket->cnt, 0);
  held.push_back(uma_zalloc_internal(z, nullptr, M_WAITOK));
  // Filling the free bucket and then forcing a swap takes its capacity plus one items, which is
  // why the item from the slabs was added above.
  size_t i = 0;
  while (c->freebucket->cnt < c->freebucket->entries && i < held.size()) uma_zfree(z, held[i++]);
  ASSERT_EQ(c->freebucket, a) << "room enough for the items held";
  ASSERT_EQ(c->freebucket->cnt, c->freebucket->entries);
  ASSERT_LT(i, held.size());
  // The free bucket is full and the alloc bucket empty, so they swap and the empty one takes this
  // item. That is the count of 1 checked below.
  uma_zfree(z, held[i++]);
  EXPECT_EQ(c->freebucket, f);
  EXPECT_EQ(c->allocbucket, a);
  EXPECT_EQ(c->freebucket->cnt, 1);
  EXPECT_EQ(z->full_buckets.lh_first, nullptr) << "nothing went to the zone";
  for (; i < held.size(); i++) uma_zfree(z, held[i]);
}

TEST_F(Uma, NoBucketsWhilePagesAreShort) {
  uma_zone_t z = zone("short", 256);
  uint32_t saved = cnt.v_free_min;
  // One above the present number of free pages, which makes memory count as short. The timeout
  // below has to run for the allocator to notice: that is where it decides whether buckets may be
  // made.
  cnt.v_free_min = cnt.v_free_count + 1;
  uma_timeout(nullptr);
  void *p = uma_zalloc(z, M_WAITOK);
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(z->cpu[0].allocbucket, nullptr);
  uint64_t fails = z->fails;
  // With no bucket to be had the item goes straight back to its slab, and the missing bucket is
  // counted as a failure.
  uma_zfree(z, p);
  EXPECT_EQ(z->cpu[0].freebucket, nullptr);
  EXPECT_EQ(z->fails, fails + 1) << "a free with no bucket goes to the slab as a failure";
  cnt.v_free_min = saved;
  // Restoring the threshold is not enough. The timeout must run again to allow buckets, or the
  // tests that follow would run without them.
  uma_timeout(nullptr);
}

TEST_F(Uma, ReclaimEmptiesCachesAndFreeSlabs) {
  uma_zone_t z = zone("reclaimed", 512);
  std::vector<void *> items;
  for (int i = 0; i < 200; i++) items.push_back(uma_zalloc(z, M_WAITOK));
  for (void *p : items) uma_zfree(z, p);
  int cached = 0;
  uma_zone_sumstat(z, &cached, nullptr, nullptr);
  // Makes sure the run really left something cached; otherwise the checks after the reclaim would
  // prove nothing.
  EXPECT_GT(z->full_buckets.lh_first != nullptr || cached > 0, 0);
  uint32_t pages = z->keg->pages;
  uma_reclaim();
  EXPECT_EQ(z->full_buckets.lh_first, nullptr);
  EXPECT_EQ(z->free_buckets.lh_first, nullptr);
  EXPECT_EQ(z->keg->free_slabs.lh_first, nullptr) << "free slabs were given back";
  EXPECT_LT(z->keg->pages, pages);
  // What is left: the slabs of items held in the CPU buckets.
  uma_zone_sumstat(z, &cached, nullptr, nullptr);
  // A slab survives if one of its items sits in a CPU bucket. Since the caller holds none, every
  // item is either free in its slab or cached, and the two add up to the whole keg.
  EXPECT_EQ(z->keg->pages * z->keg->ipers, z->keg->free_items + cached);
}

uint8_t fake_flags;
// Aligned to a page because the allocator treats what it is given as a slab and finds the page of
// an item by address.
alignas(4096) uint8_t private_pages[4][4096];
// Index of the next page to hand out. Pages are not reused, and there are four for the whole
// process.
int private_next;
void *private_alloc(uma_zone_t, int, uint8_t *pflag, int) {
  *pflag = fake_flags;
  return private_pages[private_next++];
}

TEST_F(Uma, PageFreeRefusesPagesNotFromTheKernelMap) {
  uma_zone_t z = zone("private", 256);
  // Must precede the first allocation, so that the keg's only slab comes from private_alloc.
  uma_zone_set_allocf(z, private_alloc);
  EXPECT_TRUE(z->keg->flags & ZONE_PRIVALLOC);
  void *p = uma_zalloc_internal(z, nullptr, M_WAITOK);
  // Leaves the slab entirely free, so each drain below has exactly one slab to release.
  uma_zfree_internal(z, p, nullptr, FREE_SKIP_NONE, FREE_STAT_FREE);
  // The drain passes the default free routine the flags that private_alloc reported, here 0. They
  // do not mark kernel map pages, so it panics. This happens in a child; the parent's slab stays
  // for the second drain.
  EXPECT_EXIT(
      {
        console_to_stderr();
        zone_drain(z);
      },
      testing::ExitedWithCode(3), "UMA: page_free used with invalid flags 0");
  // The owner of private pages gives them back its own way; the slab goes
  // now, not at some later drain of every zone.
  uma_zone_set_freef(z, [](void *, int, uint8_t) {});
  zone_drain(z);
  EXPECT_EQ(z->keg->pages, 0u);
}

TEST_F(Uma, ObjectBackedKegTakesPagesInIndexOrderUpToItsLimit) {
  uma_zone_t z = zone("objzone", 1024);
  // Ten items at 4 per slab round up to 3 pages. The keg reserves that much address space at once,
  // starting at kva, and does not give its pages back.
  ASSERT_EQ(uma_zone_set_obj(z, nullptr, 10), 1);
  uma_keg_t k = z->keg;
  EXPECT_EQ(k->maxpages, 3u);
  EXPECT_TRUE(k->flags & ZONE_NOFREE);
  std::vector<uint8_t *> items;
  // Twelve, not ten: the limit is kept in pages, and 3 pages hold 12 items. The thirteenth is
  // refused below.
  for (int i = 0; i < 12; i++) items.push_back(static_cast<uint8_t *>(uma_zalloc_internal(z, nullptr, M_NOWAIT)));
  for (int i = 0; i < 12; i++) {
    ASSERT_NE(items[i], nullptr);
    EXPECT_GE(items[i], reinterpret_cast<uint8_t *>(k->kva));
    EXPECT_LT(items[i], reinterpret_cast<uint8_t *>(k->kva + 3 * PAGE_SIZE));
  }
  EXPECT_EQ(uma_zalloc_internal(z, nullptr, M_NOWAIT), nullptr);
  EXPECT_EQ(k->pages, 3u);
}

TEST_F(Uma, RefcountedSlabsGiveEachItemItsWord) {
  uma_zone_t z = zone("refcnt", 200, ZONE_REFCNT);
  void *a = uma_zalloc(z, M_WAITOK), *b = uma_zalloc(z, M_WAITOK);
  // The count is found from the item's address. It lies with the slab header, not in the item, so
  // the whole item belongs to the caller.
  uint32_t *ra = uma_find_refcnt(z, a), *rb = uma_find_refcnt(z, b);
  ASSERT_NE(ra, rb);
  *ra = 7;
  *rb = 9;
  EXPECT_EQ(*uma_find_refcnt(z, a), 7u);
  // Fills both items to the last byte, so a count stored inside either of them would be
  // overwritten.
  memset(a, 0xff, 200);
  memset(b, 0xff, 200);
  EXPECT_EQ(*ra, 7u) << "items overlap the reference counts";
  uma_zfree(z, a);
  uma_zfree(z, b);
}

int init_calls, init_fail_at, fini_calls;
std::vector<void *> finied;
// Fails on the call whose number is init_fail_at. The counter is raised before the comparison, so
// the first call is number 1 and a limit of 0 makes no call fail.
int counted_init(void *, int, int) { return ++init_calls == init_fail_at ? 1 : 0; }
// Keeps the addresses in call order, so a test can check which items were finalised and in what
// sequence.
void counted_fini(void *mem, int) {
  fini_calls++;
  finied.push_back(mem);
}

TEST_F(Uma, KegInitFailureUnwindsTheSlab) {
  uma_zone_t z = zone("kinit", 256, 0, nullptr, nullptr, counted_init, counted_fini);
  uma_keg_t k = z->keg;
  // The counters and the list live outside the test and may hold values from another case, so they
  // are cleared before use.
  init_calls = fini_calls = 0;
  finied.clear();
  // Items 1 to 3 of the new slab pass and the fourth fails. Those three must be finalised, last
  // one first, and the page returned, which leaves the keg as it was before the call.
  init_fail_at = 4;
  uint32_t mapfree = vm_kmem_map_free;
  EXPECT_EQ(uma_zalloc_internal(z, nullptr, M_NOWAIT), nullptr);
  EXPECT_EQ(fini_calls, 3) << "the items initialised before the failure";
  ASSERT_EQ(finied.size(), 3u);
  EXPECT_GT(finied[0], finied[2]) << "finalised in reverse order";
  EXPECT_EQ(k->pages, 0u);
  EXPECT_EQ(vm_kmem_map_free, mapfree) << "the pages went back";
  EXPECT_EQ(z->fails, 1u);
  // init_calls is not reset, so the next slab adds its ipers calls to the 4 already made.
  init_fail_at = 0;
  void *p = uma_zalloc_internal(z, nullptr, M_NOWAIT);
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(init_calls, 4 + k->ipers) << "init runs once per item of a new slab";
  uma_zfree_internal(z, p, nullptr, FREE_SKIP_NONE, FREE_STAT_FREE);
}

TEST_F(Uma, ZoneInitFailureCutsTheBucketFill) {
  uma_zone_t z = zone("zinit", 256);
  // A zone's init runs when an item leaves its slab for the zone, unlike the keg's init in the
  // test above, which runs for every item of a new slab.
  uma_zone_set_zinit(z, counted_init);
  init_calls = 0;
  // The third item fails while the first bucket is being filled. The fill ends there with two good
  // items: one for the caller, one left in the bucket.
  init_fail_at = 3;
  void *p = uma_zalloc(z, M_WAITOK);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(z->cpu[0].allocbucket, nullptr);
  EXPECT_EQ(z->cpu[0].allocbucket->cnt, 1) << "two items passed init, one handed out";
  EXPECT_EQ(z->keg->free_items, z->keg->pages * z->keg->ipers - 2u)
      << "the failed and later items went back to their slabs";
  EXPECT_EQ(z->frees, 0u) << "returned without statistics";
  init_fail_at = 0;
  uma_zfree(z, p);
}

TEST_F(Uma, PreallocMakesFreeSlabs) {
  uma_zone_t z = zone("prealloc", 1024);  // 4 per slab
  // Rounds up to whole slabs: 10 items at 4 per slab make 3 slabs with 12 free items.
  uma_prealloc(z, 10);
  EXPECT_EQ(z->keg->pages, 3u);
  EXPECT_EQ(count(z->keg->free_slabs), 3);
  EXPECT_EQ(z->keg->free_items, 12u);
}

// ---- the page supplier -----------------------------------------------------

TEST_F(Uma, KernelMapPagesAreWiredZeroedAndGivenBack) {
  uint32_t free_pages = cnt.v_free_count, wired = cnt.v_wire_count;
  // A length that is not a multiple of the page size: 3 * 4096 - 100 bytes are rounded up to 3
  // pages. The zero check below covers the 100 bytes past the request as well.
  vm_offset_t a = kmem_malloc(kmem_map, 3 * PAGE_SIZE - 100, M_WAITOK | M_ZEROFILL);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(a % PAGE_SIZE, 0u);
  EXPECT_EQ(cnt.v_free_count, free_pages - 3);
  EXPECT_EQ(cnt.v_wire_count, wired + 3);
  for (size_t i = 0; i < 3 * PAGE_SIZE; i++) ASSERT_EQ(reinterpret_cast<unsigned char *>(a)[i], 0);
  vm_page_t m = PHYS_TO_VM_PAGE(pmap_kextract(a + PAGE_SIZE));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->object, kmem_object);
  EXPECT_EQ(m->wire_count, 1);
  // Writes to every byte, which needs all three pages mapped and writable.
  memset(reinterpret_cast<void *>(a), 0x5a, 3 * PAGE_SIZE);
  kmem_free(kmem_map, a, 3 * PAGE_SIZE);
  EXPECT_EQ(pmap_kextract(a), 0u);
  EXPECT_EQ(cnt.v_free_count, free_pages);
  EXPECT_EQ(cnt.v_wire_count, wired);
  // One page more than the whole map spans, so it cannot fit however empty the map is. With
  // M_NOWAIT the answer is 0.
  EXPECT_EQ(kmem_malloc(kmem_map, vm_map_max(kmem_map) - vm_map_min(kmem_map) + PAGE_SIZE, M_NOWAIT), 0u);
  EXPECT_EQ(cnt.v_free_count, free_pages) << "a refused request keeps no pages";
  // The same impossible size with M_WAITOK: the caller does not expect a failure, so the kernel
  // panics.
  EXPECT_EXIT(
      {
        console_to_stderr();
        kmem_malloc(kmem_map, vm_map_max(kmem_map) - vm_map_min(kmem_map) + PAGE_SIZE, M_WAITOK);
      },
      testing::ExitedWithCode(3), "kmem_malloc\\([0-9]+\\): kmem_map too small: [0-9]+ total allocated");
}

TEST_F(Uma, MallocPagesPointAtTheirSlabs) {
  uma_zone_t z = zone("mallocish", 128, ZONE_MALLOC);
  void *p = uma_zalloc(z, M_WAITOK);
  // A ZONE_MALLOC keg has no hash table. The way from an item to its slab goes through the page
  // structure, which is why the slab bit on the page matters.
  vm_page_t m = PHYS_TO_VM_PAGE(pmap_kextract(reinterpret_cast<vm_offset_t>(p)));
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->flags & PG_UMA_SLAB);
  uma_slab_t slab = vtoslab(reinterpret_cast<vm_offset_t>(p));
  ASSERT_NE(slab, nullptr);
  EXPECT_EQ(slab->keg, z->keg);
  EXPECT_EQ(vtoslab(reinterpret_cast<vm_offset_t>(&m)), nullptr) << "a stack address has no slab";
  // Passes the slab along as the argument, in the way a caller that has already looked it up does.
  uma_zfree_arg(z, p, slab);
  // Destroying the zone empties its caches and releases the slab. The page structure m outlives
  // the page's use, so its flags can still be read afterwards.
  uma_zdestroy(z);
  EXPECT_FALSE(m->flags & PG_UMA_SLAB) << "a released slab's pages lose the slab bit";
  EXPECT_EQ(pmap_kextract(reinterpret_cast<vm_offset_t>(p)), 0u);
}

// ---- statistics ----------------------------------------------------------

std::string read_node(const char *name, int *err = nullptr) {
  size_t len = 0;
  int e = kernel_sysctlbyname(nullptr, name, nullptr, nullptr, nullptr, 0, &len, 0);
  // The extra 4096 bytes allow for the text growing between the two requests.
  std::string buf(len + 4096, '\0');
  size_t have = buf.size(), got = 0;
  e = kernel_sysctlbyname(nullptr, name, buf.data(), &have, nullptr, 0, &got, 0);
  if (err) *err = e;
  buf.resize(got);
  return buf;
}

// The array also holds a terminating NUL, so the text is sizeof kZoneHeader - 1 characters long.
const char kZoneHeader[] = "\nITEM            SIZE     LIMIT     USED    FREE  REQUESTS\n\n";

// Read in one request: sizing it first would start the allocator.
bool zone_text_is_cut_header() {
  char buf[256];
  size_t len = sizeof buf, got = 0;
  kernel_sysctlbyname(nullptr, "vm.zone", buf, &len, nullptr, 0, &got, 0);
  // The length sizeof - 2 leaves out the NUL and the last newline: with no zones the text ends one
  // character early.
  return std::string(buf, got) == std::string(kZoneHeader, sizeof kZoneHeader - 2);
}

// Every cached allocation and free counts once, whichever path it takes:
// pops and pushes in the CPU's buckets, swaps of the two, full and empty
// buckets traded with the zone (which folds the CPU's counts into the
// zone's), a free into a zone with no free bucket yet, and the destroying
// drain, in the sums and in each CPU record of "vm.zone_stats".
TEST_F(Uma, CachedStatisticsCountEveryCall) {
  uma_zone_t z = zone("counted", 128);
  uint64_t want_allocs = 0, want_frees = 0;
  // Compares the totals in two ways: as the allocator sums them, and as the first CPU's counts
  // plus the zone's. The second would expose a count lost or doubled while one is folded into the
  // other.
  auto check = [&](const char *step) {
    uint64_t allocs = 0, frees = 0;
    uma_zone_sumstat(z, nullptr, &allocs, &frees);
    EXPECT_EQ(allocs, want_allocs) << step;
    EXPECT_EQ(frees, want_frees) << step;
    EXPECT_EQ(uma_cache_allocs(&z->cpu[0]) + z->allocs, want_allocs) << step;
    EXPECT_EQ(uma_cache_frees(&z->cpu[0]) + z->frees, want_frees) << step;
  };
  std::vector<void *> held;
  auto take = [&](int n) {
    for (int i = 0; i < n; i++, want_allocs++) held.push_back(uma_zalloc(z, M_WAITOK));
  };
  auto give = [&](int n) {
    // Stops when nothing is held, and want_frees rises only for frees really made.
    for (int i = 0; i < n && !held.empty(); i++, want_frees++) {
      uma_zfree(z, held.back());
      held.pop_back();
    }
  };
  take(1);
  check("first allocation, through a bucket fill");
  give(1);
  check("first free, into a new free bucket");
  // Alternate so that the alloc bucket runs dry with items in the free one
  // (a swap), the free bucket fills with room in the alloc one (a swap), and
  // larger runs trade buckets with the zone.
  for (int run : {3, 40, 7, 300, 1, 129, 64, 500}) {
    take(run);
    check("after a run of allocations");
    // Giving back half of each run lets the held items pile up, so the final free of everything is
    // a long run of its own.
    give(run / 2);
    check("after a run of frees");
  }
  give(static_cast<int>(held.size()));
  check("after freeing everything");
  EXPECT_NE(z->full_buckets.lh_first, nullptr) << "the runs traded buckets with the zone";

  // The per-CPU record of the stream carries the CPU's share.
  std::string s = read_node("vm.zone_stats");
  bool found = false;
  // The stream is a 16-byte header and then records of 184 bytes, each starting with the zone's
  // name. The first CPU's figures begin at byte 120 of a record.
  for (size_t off = 16; off + 184 <= s.size(); off += 184) {
    if (strcmp(s.data() + off, "counted") != 0) continue;
    found = true;
    uint64_t zallocs, zfrees, callocs, cfrees, cfree;
    // Copied out, because a string's bytes need not be aligned for a 64-bit read.
    memcpy(&zallocs, s.data() + off + 72, 8);
    memcpy(&zfrees, s.data() + off + 80, 8);
    memcpy(&callocs, s.data() + off + 120, 8);
    memcpy(&cfrees, s.data() + off + 128, 8);
    memcpy(&cfree, s.data() + off + 136, 8);
    EXPECT_EQ(zallocs + callocs, want_allocs);
    EXPECT_EQ(zfrees + cfrees, want_frees);
    int cached = 0;
    uma_zone_sumstat(z, &cached, nullptr, nullptr);
    EXPECT_EQ(cfree, static_cast<uint64_t>(cached));
  }
  // Without this a stream that lacked the zone would pass, as the comparisons in the loop would
  // not run.
  EXPECT_TRUE(found);
}

TEST(UmaStats, ZoneTextWithNoZonesIsTheHeaderCutShort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh copy, before anything started
  // The child reports through its exit status, 0 for a match. The empty pattern accepts whatever
  // it prints.
  EXPECT_EXIT(exit(zone_text_is_cut_header() ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST_F(Uma, ZoneTextHasALinePerZoneEndingInNul) {
  // Sixteen characters, longer than the 12-character name column, so the name is cut; the
  // two-character name below leaves the column mostly blank.
  zone("abcdefghijklmnop", 64);
  zone("ab", 64);
  std::string s = read_node("vm.zone");
  ASSERT_EQ(s.compare(0, sizeof kZoneHeader - 1, kZoneHeader), 0);
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.back(), '\0');
  int zones = 0;
  size_t zlen = sizeof zones;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "vm.zone_count", &zones, &zlen, nullptr, 0, nullptr, 0), 0);
  int lines = 0;
  // Starts just after the header, whose own newlines must not count as zones.
  for (size_t i = sizeof kZoneHeader - 1; i < s.size(); i++) lines += s[i] == '\n';
  EXPECT_EQ(lines, zones);
  // The lines as the kernel formatter writes them, with the ':' put in.
  auto line = [](const char *name, size_t colon) {
    char buf[128];
    kern_snprintf(buf, sizeof buf, "%-12.12s  %6.6u, %8.8u, %6.6u, %6.6u, %8.8llu\n", name, 64u, 0u, 0u, 0u, 0ull);
    // Overwrites a blank: position 12 is the first space after a full name column, position 2 the
    // first pad after a two-letter name. The newline put in front ties the match to the start of a
    // line.
    buf[colon] = ':';
    return "\n" + std::string(buf);
  };
  EXPECT_NE(s.find(line("abcdefghijklmnop", 12)), std::string::npos) << "':' at position 12 for a long name\n" << s;
  EXPECT_NE(s.find(line("ab", 2)), std::string::npos) << "':' right after a short name\n" << s;
}

TEST_F(Uma, ZoneStatsStreamIsFixedWidthPerZone) {
  uma_zone_t z = zone("streamed", 300);
  void *p = uma_zalloc_internal(z, nullptr, M_WAITOK);
  int zones = 0;
  size_t zlen = sizeof zones;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "vm.zone_count", &zones, &zlen, nullptr, 0, nullptr, 0), 0);
  std::string s = read_node("vm.zone_stats");
  // A fixed size per zone lets a reader step through the stream without parsing it.
  ASSERT_EQ(s.size(), 16u + 184u * zones);
  uint32_t hdr[4];
  memcpy(hdr, s.data(), sizeof hdr);
  EXPECT_EQ(hdr[0], 1u);
  EXPECT_EQ(hdr[1], 1u);
  EXPECT_EQ(hdr[2], static_cast<uint32_t>(zones));
  EXPECT_EQ(hdr[3], 0u);
  bool found = false;
  for (int i = 0; i < zones; i++) {
    const char *rec = s.data() + 16 + 184 * i;
    if (strcmp(rec, "streamed") != 0) continue;
    found = true;
    // The name fills the first 32 bytes of a record. Ten 32-bit words follow and end at byte 72,
    // where the 64-bit counters start.
    uint32_t w[10];
    memcpy(w, rec + 32, sizeof w);
    EXPECT_EQ(w[1], 300u);          // size
    EXPECT_EQ(w[2], z->keg->rsize);
    EXPECT_EQ(w[5], 1u);            // pages
    EXPECT_EQ(w[6], z->keg->ipers - 1u);
    uint64_t allocs;
    memcpy(&allocs, rec + 72, 8);
    EXPECT_EQ(allocs, 1u);
  }
  EXPECT_TRUE(found);
  // Room for the 16-byte header but not for a zone record, so the read must report ENOMEM.
  char small[20];
  size_t slen = sizeof small;
  EXPECT_EQ(kernel_sysctlbyname(nullptr, "vm.zone_stats", small, &slen, nullptr, 0, nullptr, 0), ENOMEM);
  uma_zfree_internal(z, p, nullptr, FREE_SKIP_NONE, FREE_STAT_FREE);
}

TEST_F(Uma, ShowUmaListsEveryZone) {
  uma_zone_t z = zone("shown", 64);
  void *p = uma_zalloc(z, M_WAITOK);
  std::string out = kernel_output([] { db_show_uma(); });
  EXPECT_NE(out.find("shown"), std::string::npos) << out;
  const std::string hdr = "              Zone       Allocs        Frees         Used    Cache\n";
  EXPECT_EQ(out.compare(0, hdr.size(), hdr), 0) << out;
  char want[128];
  // The last column adds the items in the bucket to those free in the slabs. One allocation and no
  // free leave one item in use.
  snprintf(want, sizeof want, "%18s %12ju %12ju %12ju %8d\n", "shown", uintmax_t(1), uintmax_t(0), uintmax_t(1),
           z->cpu[0].allocbucket->cnt + int(z->keg->free_items));
  EXPECT_NE(out.find(want), std::string::npos) << out;
  uma_zfree(z, p);
}

TEST_F(Uma, PrintZoneShowsSlabsByList) {
  uma_zone_t z = zone("printed", 512);
  uma_keg_t k = z->keg;
  void *p = uma_zalloc_internal(z, nullptr, M_WAITOK);
  uma_slab_t slab = uma_dbg_getslab(z, p);
  std::string out = kernel_output([&] { uma_print_zone(z); });
  char first[160], line[160];
  // One item is out of a single slab, so 1 is out and ipers - 1 are free. The slab line built next
  // expects firstfree 1, because item 0 was the one taken.
  snprintf(first, sizeof first, "printed(%p) size %d(%d) flags %d ipers %d ppera %d out %d free %d\n",
           static_cast<void *>(z), 512, int(k->rsize), int(k->flags), int(k->ipers), 1, 1, int(k->ipers) - 1);
  snprintf(line, sizeof line, "slab: keg %p, data %p, freecount %d, firstfree %d\n", static_cast<void *>(k),
           static_cast<void *>(slab->data), int(k->ipers) - 1, 1);
  EXPECT_EQ(out.compare(0, strlen(first), first), 0) << out;
  // The slab must appear under the partial heading alone: the free and full headings follow it
  // with nothing in between.
  EXPECT_NE(out.find(std::string("Part slabs:\n") + line + "Free slabs:\nFull slabs:\nCPU 0 Cache:\n"),
            std::string::npos)
      << out;
  uma_zfree_internal(z, p, nullptr, FREE_SKIP_NONE, FREE_STAT_FREE);
}

// ---- debugging hooks -----------------------------------------------------

TEST_F(Uma, TrashHooksReportAModifiedFreeItem) {
  uma_zone_t z = zone("trash", 64, 0, trash_ctor, trash_dtor, trash_init, trash_fini);
  auto *p = static_cast<uint32_t *>(uma_zalloc_internal(z, nullptr, M_WAITOK));
  uma_zfree_internal(z, p, nullptr, FREE_SKIP_NONE, FREE_STAT_FREE);
  // Word 3, the bytes from 12 to 15. The destructor filled the item when it was freed, and the
  // constructor checks that filling on the next allocation.
  p[3] = 0x12345678;  // written after the free
  void *again = nullptr;
  std::string out = kernel_output([&] { again = uma_zalloc_internal(z, nullptr, M_WAITOK); });
  ASSERT_EQ(again, p) << "the slab hands back the last freed item";
  char want[128];
  snprintf(want, sizeof want, "Memory modified after free %p(%d) val=%x @ %p\n", static_cast<void *>(p), 64,
           0x12345678, static_cast<void *>(&p[3]));
  EXPECT_EQ(out, want);
  uma_zfree_internal(z, again, nullptr, FREE_SKIP_NONE, FREE_STAT_FREE);
  // Freeing the item filled it again, so this allocation finds it intact and prints nothing.
  EXPECT_EQ(kernel_output([&] {
              uma_zfree_internal(z, uma_zalloc_internal(z, nullptr, M_WAITOK), nullptr, FREE_SKIP_NONE, 0);
            }),
            "")
      << "an intact item passes";
}

TEST_F(Uma, MallocTrashNamesTheLastType) {
  uma_zone_t z = zone("mtrash", 64, 0, mtrash_ctor, mtrash_dtor, mtrash_init, mtrash_fini);
  auto *p = static_cast<uint32_t *>(uma_zalloc_internal(z, nullptr, M_WAITOK));
  uma_zfree_internal(z, p, nullptr, FREE_SKIP_NONE, FREE_STAT_FREE);
  uint8_t freed[64];
  // Saves the item as its free left it, so the damage made below can be undone.
  memcpy(freed, p, sizeof freed);
  struct malloc_type *last = M_DEVBUF;
  // The debug hooks keep the malloc type in the last pointer-sized bytes of the item, at offset 56
  // with 8-byte pointers.
  memcpy(reinterpret_cast<char *>(p) + 64 - sizeof last, &last, sizeof last);
  // The change that makes the next allocation panic. It is made in the parent, and the child
  // inherits it.
  p[0] = 1;
  EXPECT_EXIT(
      {
        console_to_stderr();
        uma_zalloc_internal(z, nullptr, M_WAITOK);
      },
      testing::ExitedWithCode(3), "Most recently used by devbuf");
  // The item goes back to what its free left: the zone stays, and a later
  // drain checks its free items too.
  memcpy(p, freed, sizeof freed);
}

TEST_F(Uma, DebugChecksCatchBadFrees) {
  uma_zone_t z = zone("checked", 64);
  auto *p = static_cast<uint8_t *>(uma_zalloc_internal(z, nullptr, M_WAITOK));
  // The debug calls keep a mark of their own for each item. They are called directly here, to set
  // and clear it in a known order.
  uma_dbg_alloc(z, nullptr, p);
  uma_dbg_free(z, nullptr, p);
  EXPECT_EXIT(
      {
        console_to_stderr();
        uma_dbg_free(z, nullptr, p);
      },
      testing::ExitedWithCode(3), "Duplicate free of item");
  // Marks the item as allocated again. Otherwise the free at p + 1 could be taken for a duplicate
  // instead of reaching the alignment check.
  uma_dbg_alloc(z, nullptr, p);
  EXPECT_EXIT(
      {
        console_to_stderr();
        uma_dbg_free(z, nullptr, p + 1);
      },
      testing::ExitedWithCode(3), "unaligned");
  // Correctly aligned but with index ipers, one beyond the last valid index. The slab is passed in
  // so that the check goes straight to the range.
  uint8_t *past = p + z->keg->ipers * z->keg->rsize;  // the first byte after the last item
  EXPECT_EXIT(
      {
        console_to_stderr();
        uma_dbg_free(z, uma_dbg_getslab(z, p), past);
      },
      testing::ExitedWithCode(3), "freelist [0-9]+ out of range 0-[0-9]+");
  uma_zone_t hashed = zone("dbghashed", 2048);
  // A page that did not come from the allocator: the lookup in the hash table finds no slab for
  // it, for the free as well as for the allocation below.
  alignas(4096) static uint8_t stranger[4096];
  EXPECT_EXIT(
      {
        console_to_stderr();
        uma_dbg_free(hashed, nullptr, stranger);
      },
      testing::ExitedWithCode(3), "uma: Freed item 0x[0-9a-f]+ did not belong to zone dbghashed");
  EXPECT_EXIT(
      {
        console_to_stderr();
        uma_dbg_alloc(hashed, nullptr, stranger);
      },
      testing::ExitedWithCode(3), "uma: item 0x[0-9a-f]+ did not belong to zone dbghashed");
}

TEST(UmaBoot, BootPagesRunOutBeforeTheMapExists) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh copy, before anything started
  EXPECT_EXIT(
      {
        console_to_stderr();
        alignas(4096) static uint8_t pages[6][4096];
        uma_startup(pages, 6);
        for (int i = 0; i < 8; i++) {
          uma_zone_t z = uma_zcreate("boot", 64, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
          uma_zalloc_internal(z, nullptr, M_WAITOK);
        }
      },
      testing::ExitedWithCode(3), "UMA: Increase vm.boot_pages");
}

}  // namespace
