// Operations on address maps: insertion and merging, protection,
// inheritance and advice, wiring and its unwinding, deletion, the fault
// lookup with copy-on-write, stacks that grow on demand, and sync.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "kmem_test_util.h"
#include "ddb/ddb.h"
#include "sys/bootparam.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "vm/uma_int.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "../support/proc_table.h"

namespace {

constexpr vm_offset_t kMin = 0x100000, kMax = 0x10000000;
// The numbers in the layout strings are these masks: 1 is read, 3 is read and write, 7 is
// everything.
constexpr vm_prot_t RW = VM_PROT_READ | VM_PROT_WRITE, R = VM_PROT_READ, ALL = VM_PROT_ALL;

// Turns a page number counted from the map's bottom into an address: pg(2) is 0x100000 + 2 * 4096
// = 0x102000. layout() prints the same numbering.
constexpr vm_offset_t pg(int n) { return kMin + ptoa(static_cast<vm_offset_t>(n)); }

// Gives each test an empty map without a pmap, so tests look at entries, objects and pages rather
// than at translations. The allocator is started once per process but the map is created for each
// test. TearDown removes the whole range, which also drops the object references that the entries
// hold.
class Maps : public ::testing::Test {
 protected:
  vm_map_t map = nullptr;
  void SetUp() override {
    if (!uma_started()) uma_kmem_bootstrap();
    vm_map_startup();
    map = vm_map_create(nullptr, kMin, kMax);
  }
  void TearDown() override { vm_map_remove(map, kMin, kMax); }

  // Inserts the pages from first up to, but not including, last. With an object, the entry takes
  // over one of the caller's references; without one, it is anonymous and gets an object when one
  // is needed. The object is mapped from offset 0, and vm_map_insert wants the map locked by its
  // caller.
  int insert(int first, int last, vm_prot_t prot = RW, vm_prot_t max = ALL, vm_object_t obj = nullptr,
             int cow = 0) {
    vm_map_lock(map);
    int rv = vm_map_insert(map, obj, 0, pg(first), pg(last), prot, max, cow);
    vm_map_unlock(map);
    return rv;
  }
  // Finds the entry that covers a page, or null for a hole. The pointer holds good until that
  // entry is merged away or deleted, and a clip changes its bounds, so look it up again after such
  // steps.
  vm_map_entry_t at(int page) {
    vm_map_entry_t e;
    return vm_map_lookup_entry(map, pg(page), &e) ? e : nullptr;
  }
  // One word per entry: "first-last prot/max inheritance [flags] [wN]",
  // in pages from the map's bottom.
  std::string layout() {
    std::string s;
    // The entries form a ring with the map's header as its end mark, so the walk stops on coming
    // back to it; an empty map gives an empty string.
    for (vm_map_entry_t e = map->header.next; e != &map->header; e = e->next) {
      char buf[96];
      // The last number is the inheritance: 0 for share, 1 for copy, which new entries get, and 2
      // for none. A wired entry adds its count, so "0-4 3/7 1 w2" is a four-page entry wired
      // twice.
      snprintf(buf, sizeof buf, "%s%d-%d %d/%d %d", s.empty() ? "" : " ", int(atop(e->start - kMin)),
               int(atop(e->end - kMin)), e->protection, e->max_protection, e->inheritance);
      s += buf;
      if (e->wired_count != 0) s += " w" + std::to_string(e->wired_count);
    }
    return s;
  }
  // Recomputes from the entries the total that map_size keeps up step by step, so a clip, merge or
  // growth that miscounts is noticed.
  vm_size_t summed_sizes() {
    vm_size_t n = 0;
    for (vm_map_entry_t e = map->header.next; e != &map->header; e = e->next) n += e->end - e->start;
    return n;
  }
};

// Ranges are half open: with [10, 20) in place, [20, 22) touches it without overlapping and fits,
// while [19, 21) shares page 19. The final size of 10 + 2 = 12 pages shows that the refused rows
// added nothing.
TEST_F(Maps, InsertionChecksBoundsAndOverlap) {
  ASSERT_EQ(insert(10, 20), KR_SUCCESS);
  struct {
    vm_offset_t start, end;
    int rv;
  } cases[] = {
      {kMin - PAGE_SIZE, pg(1), KR_INVALID_ADDRESS},  // below the map
      {pg(5), pg(5), KR_INVALID_ADDRESS},             // empty
      {kMax - PAGE_SIZE, kMax + PAGE_SIZE, KR_INVALID_ADDRESS},
      {pg(15), pg(16), KR_NO_SPACE},  // inside an entry
      {pg(5), pg(11), KR_NO_SPACE},   // runs into the next entry
      {pg(19), pg(21), KR_NO_SPACE},
      {pg(20), pg(22), KR_SUCCESS},
  };
  for (auto &c : cases) {
    vm_map_lock(map);
    EXPECT_EQ(vm_map_insert(map, nullptr, 0, c.start, c.end, R, ALL, 0), c.rv) << c.start << "-" << c.end;
    vm_map_unlock(map);
  }
  EXPECT_EQ(map->map_size, ptoa(12u));
}

TEST_F(Maps, AdjacentAnonymousInsertionsFoldIntoOneEntry) {
  ASSERT_EQ(insert(0, 4), KR_SUCCESS);
  ASSERT_EQ(insert(4, 8), KR_SUCCESS);
  EXPECT_EQ(layout(), "0-8 3/7 1") << "same attributes: the entry is extended";
  EXPECT_EQ(map->nentries, 1);

  // A different inheritance: a new entry, sharing the extended object.
  vm_map_entry_t e = at(0);
  // An object of the entry's own size is attached by hand, so that the next insertion has
  // something to extend.
  vm_object_t obj = vm_object_allocate(OBJT_DEFAULT, 8);
  e->object.vm_object = obj;
  // New mappings come with inheritance copy, so changing this entry to share keeps [8, 10) from
  // joining it. The object can still grow from 8 to 10 pages: the new entry maps it from page 8
  // and holds a second reference.
  e->inheritance = VM_INHERIT_SHARE;
  ASSERT_EQ(insert(8, 10), KR_SUCCESS);
  EXPECT_EQ(layout(), "0-8 3/7 0 8-10 3/7 1");
  vm_map_entry_t n = at(8);
  EXPECT_EQ(n->object.vm_object, obj);
  EXPECT_EQ(n->offset, ptoa(8u));
  EXPECT_EQ(obj->size, 10u);
  EXPECT_EQ(obj->ref_count, 2);

  // Different protections or flags do not fold.
  ASSERT_EQ(insert(10, 12, R), KR_SUCCESS);
  ASSERT_EQ(insert(12, 14, R, ALL, nullptr, INSERT_NOSYNC), KR_SUCCESS);
  // The four entries are 0-8, 8-10, 10-12 and 12-14; the last two differ just in the no-sync flag.
  EXPECT_EQ(map->nentries, 4);
  EXPECT_EQ(map->map_size, summed_sizes());
}

// The whole range has to be checked against the maximum protections before the first clip. [2, 10)
// crosses 4-8, whose maximum is read, so the refusal must leave even the entry at 0 unsplit and
// without an object.
TEST_F(Maps, ProtectFailsWithNothingChangedAndOtherwiseClipsAndMerges) {
  ASSERT_EQ(insert(0, 4, RW, ALL), KR_SUCCESS);
  ASSERT_EQ(insert(4, 8, R, R), KR_SUCCESS);
  ASSERT_EQ(insert(8, 12, RW, ALL), KR_SUCCESS);
  std::string before = layout();
  int entries = map->nentries;

  // Write over a range that reaches the read-only-limited entry.
  EXPECT_EQ(vm_map_protect(map, pg(2), pg(10), RW, 0), KR_PROTECTION_FAILURE);
  EXPECT_EQ(layout(), before);
  EXPECT_EQ(map->nentries, entries) << "not even clipped";
  EXPECT_EQ(at(0)->object.vm_object, nullptr) << "no object created for a clip";

  // Each row starts from the layout that the row before it left, so their order matters. In the
  // second row, 0-2, 2-3 and 3-4 have equal attributes again and merge. In the third, everything
  // becomes 1/1, yet 0-4 stays apart: the earlier clip gave it an object, while 4-8 and 8-12 have
  // none and fold into 4-12. Once the maximum is lowered, the last row cannot ask for write again.
  struct {
    int first, last;
    vm_prot_t prot;
    int set_max, rv;
    const char *after;
  } cases[] = {
      {2, 3, R, 0, KR_SUCCESS, "0-2 3/7 1 2-3 1/7 1 3-4 3/7 1 4-8 1/1 1 8-12 3/7 1"},
      {2, 3, RW, 0, KR_SUCCESS, "0-4 3/7 1 4-8 1/1 1 8-12 3/7 1"},  // folded back
      // Limits lowered everywhere; the clipped entry's parts share their own object.
      {0, 12, R, 1, KR_SUCCESS, "0-4 1/1 1 4-12 1/1 1"},
      {0, 12, RW, 0, KR_PROTECTION_FAILURE, "0-4 1/1 1 4-12 1/1 1"},
  };
  for (auto &c : cases) {
    EXPECT_EQ(vm_map_protect(map, pg(c.first), pg(c.last), c.prot, c.set_max), c.rv) << c.first << "-" << c.last;
    EXPECT_EQ(layout(), c.after) << c.first << "-" << c.last;
  }
  EXPECT_EQ(map->map_size, summed_sizes());
}

TEST_F(Maps, InheritanceAndAdviceChangeOnlyTheirRange) {
  ASSERT_EQ(insert(0, 8), KR_SUCCESS);
  // An inheritance value outside the known ones is refused, and the layout checked after the next
  // call shows that it left no mark.
  EXPECT_EQ(vm_map_inherit(map, pg(0), pg(8), 3), KR_INVALID_ARGUMENT);
  EXPECT_EQ(vm_map_inherit(map, pg(2), pg(4), VM_INHERIT_NONE), KR_SUCCESS);
  EXPECT_EQ(layout(), "0-2 3/7 1 2-4 3/7 2 4-8 3/7 1");
  EXPECT_EQ(vm_map_madvise(map, pg(0), pg(8), 10), KR_INVALID_ARGUMENT);

  // An advice sets one flag, clears its opposite, or does both. The rows run in order on page 5,
  // so later rows undo earlier ones: NORMAL drops the sequential flag, AUTOSYNC drops NOSYNC, and
  // CORE drops NOCOREDUMP while setting its own flag.
  struct {
    int advice;
    uint32_t set, clear;
  } cases[] = {
      {VM_MADV_RANDOM, ENTRY_BEHAV_RANDOM, ENTRY_BEHAV_SEQUENTIAL},
      {VM_MADV_SEQUENTIAL, ENTRY_BEHAV_SEQUENTIAL, ENTRY_BEHAV_RANDOM},
      {VM_MADV_NORMAL, 0, ENTRY_BEHAV_MASK},
      {VM_MADV_NOSYNC, ENTRY_NOSYNC, 0},
      {VM_MADV_AUTOSYNC, 0, ENTRY_NOSYNC},
      {VM_MADV_NOCORE, ENTRY_NOCOREDUMP, ENTRY_FORCE_CORE},
      {VM_MADV_CORE, ENTRY_FORCE_CORE, ENTRY_NOCOREDUMP},
  };
  for (auto &c : cases) {
    ASSERT_EQ(vm_map_madvise(map, pg(5), pg(6), c.advice), KR_SUCCESS);
    vm_map_entry_t e = at(5);
    if (c.set != 0) {  // otherwise it merged back into its neighbours
      EXPECT_EQ(e->start, pg(5));
      EXPECT_EQ(e->end, pg(6));
    }
    EXPECT_EQ(e->eflags & (c.set | c.clear), c.set) << "advice " << c.advice;
    // Page 4 lies just before the advised page, so a flag that spilled over the clip would show up
    // here.
    EXPECT_EQ(at(4)->eflags & (ENTRY_BEHAV_MASK | ENTRY_NOSYNC | ENTRY_NOCOREDUMP | ENTRY_FORCE_CORE), 0u);
  }
  // Advice on pages changes no entry.
  int n = map->nentries;
  EXPECT_EQ(vm_map_madvise(map, pg(1), pg(7), VM_MADV_DONTNEED), KR_SUCCESS);
  // Pages 1 and 7 both lie inside entries, so clipping at the ends of the range would have raised
  // the count.
  EXPECT_EQ(map->nentries, n);
}

// Pages 6 and 7 are a hole. Asking for no access at all over [6, 7) still has to fail, which tests
// coverage apart from protection; [0, 6) passes for read across two entries and fails for write
// because of the second.
TEST_F(Maps, CheckProtectionNeedsTheWholeRangeCovered) {
  ASSERT_EQ(insert(0, 4, RW), KR_SUCCESS);
  ASSERT_EQ(insert(4, 6, R), KR_SUCCESS);
  ASSERT_EQ(insert(8, 10, RW), KR_SUCCESS);
  struct {
    int first, last;
    vm_prot_t prot;
    bool ok;
  } cases[] = {
      {0, 6, R, true}, {0, 6, RW, false}, {1, 3, RW, true}, {0, 9, R, false}, {6, 7, 0, false}, {8, 10, RW, true},
  };
  vm_map_lock(map);
  for (auto &c : cases)
    EXPECT_EQ(vm_map_check_protection(map, pg(c.first), pg(c.last), c.prot), c.ok) << c.first << "-" << c.last;
  vm_map_unlock(map);
}

TEST_F(Maps, DeletionClipsAndFreesPagesOnlyThisMappingSees) {
  vm_object_t obj = vm_object_allocate(OBJT_DEFAULT, 8);
  // The entry takes over the reference from the allocation, so the object lives as long as some
  // entry maps it. The last removal in this test ends that, and obj must not be read afterwards.
  ASSERT_EQ(insert(0, 8, RW, ALL, obj), KR_SUCCESS);
  VM_OBJECT_LOCK(obj);
  // Fills the object with valid pages. vm_page_alloc returns a page busy, and a removal has to
  // wait for busy pages, so each one is woken before it goes on the active queue, under the queue
  // lock.
  for (vm_pindex_t i = 0; i < 8; i++) {
    vm_page_t m = vm_page_alloc(obj, i, ALLOC_CLASS_NORMAL);
    ASSERT_NE(m, nullptr);
    m->valid = VM_PAGE_BITS_ALL;
    mtx_lock(&vm_page_queue_mtx);
    vm_page_wakeup(m);
    vm_page_activate(m);
    mtx_unlock(&vm_page_queue_mtx);
  }
  VM_OBJECT_UNLOCK(obj);
  // Splitting the entry gives the object a second reference: removing the
  // middle frees its pages; removing the tail shrinks the object.
  EXPECT_EQ(vm_map_remove(map, pg(2), pg(4)), KR_SUCCESS);
  EXPECT_EQ(layout(), "0-2 3/7 1 4-8 3/7 1");
  // Entries 0-2 and 4-8 hold one reference each. Losing pages 2 and 3 leaves 8 - 2 = 6 resident,
  // but the size stays, as the tail still maps up to page 8. Removing 6-8 then cuts the end off:
  // size 6, with pages 0, 1, 4 and 5 left.
  EXPECT_EQ(obj->ref_count, 2);
  EXPECT_EQ(obj->resident_count, 6);
  EXPECT_EQ(vm_page_lookup(obj, 2), nullptr);
  EXPECT_EQ(vm_map_remove(map, pg(6), pg(8)), KR_SUCCESS);
  EXPECT_EQ(obj->size, 6u);
  EXPECT_EQ(obj->resident_count, 4);
  EXPECT_EQ(map->map_size, ptoa(4u));
  // Out-of-bounds requests are clamped.
  EXPECT_EQ(vm_map_remove(map, 0, ~vm_offset_t(0)), KR_SUCCESS);
  EXPECT_EQ(map->nentries, 0);
  EXPECT_EQ(map->map_size, 0u);
}

// --- wiring ---

TEST_F(Maps, FailedWiringIsUnwound) {
  // The first two entries are wired already, so the call just raises their counts. The third has
  // to be faulted in, and its dead object makes that fail. Unwinding must then bring the counts
  // back to 1 and 2, not to 0, and clear the transition marks.
  ASSERT_EQ(insert(0, 4), KR_SUCCESS);
  ASSERT_EQ(insert(4, 8, R), KR_SUCCESS);
  vm_object_t dead = vm_object_allocate(OBJT_DEFAULT, 4);
  ASSERT_EQ(insert(8, 12, RW, ALL, dead), KR_SUCCESS);
  dead->flags |= OBJ_DEAD;
  // Already wired by the system, once and twice.
  at(0)->wired_count = 1;
  at(4)->wired_count = 2;

  EXPECT_EQ(vm_map_wire(map, pg(0), pg(12), 0), KR_PROTECTION_FAILURE);
  EXPECT_EQ(layout(), "0-4 3/7 1 w1 4-8 1/7 1 w2 8-12 3/7 1") << "counts given back";
  for (vm_map_entry_t e = map->header.next; e != &map->header; e = e->next)
    EXPECT_EQ(e->eflags & (ENTRY_IN_TRANSITION | ENTRY_NEEDS_WAKEUP | ENTRY_USER_WIRED), 0u);
  // The dead flag and the counts were set by hand with no wired pages behind them, so they are
  // undone by hand before TearDown removes the entries.
  dead->flags &= ~OBJ_DEAD;
  at(0)->wired_count = at(4)->wired_count = 0;
}

// An entry's wired count holds one share for user wiring, however often it is asked for, plus one
// for each system wiring. ENTRY_USER_WIRED tells whether the user share is included.
TEST_F(Maps, WiringCountsUserAndSystemWiringsApart) {
  ASSERT_EQ(insert(0, 4), KR_SUCCESS);
  ASSERT_EQ(insert(6, 8), KR_SUCCESS);
  // A hole: refused unless holes are allowed.
  EXPECT_EQ(vm_map_wire(map, pg(0), pg(8), WIRE_USER), KR_INVALID_ADDRESS);
  EXPECT_EQ(layout(), "0-4 3/7 1 6-8 3/7 1");
  EXPECT_EQ(vm_map_wire(map, pg(5), pg(8), WIRE_USER), KR_INVALID_ADDRESS) << "starts in the hole";
  EXPECT_EQ(vm_map_wire(map, pg(0), pg(8), WIRE_USER | WIRE_HOLESOK), KR_SUCCESS);
  EXPECT_EQ(layout(), "0-4 3/7 1 w1 6-8 3/7 1 w1");

  // The steps build on one another, starting with both entries wired once by the user. Over the
  // first six, the count of 0-4 goes 1, 1, 2, 1, 1, 0. The first step covers just 0-2, yet no
  // split remains, since both parts end up alike and merge. The seventh fails at the hole and must
  // leave 6-8 wired for the last.
  struct {
    const char *what;
    int (*op)(vm_map_t, vm_offset_t, vm_offset_t, int);
    int first, last, flags, rv;
    const char *after;
  } steps[] = {
      {"user wiring again adds nothing", vm_map_wire, 0, 2, WIRE_USER, KR_SUCCESS, "0-4 3/7 1 w1 6-8 3/7 1 w1"},
      {"system unwiring of user-only wiring", vm_map_unwire, 0, 4, 0, KR_INVALID_ARGUMENT, "0-4 3/7 1 w1 6-8 3/7 1 w1"},
      {"system wiring on top", vm_map_wire, 0, 4, 0, KR_SUCCESS, "0-4 3/7 1 w2 6-8 3/7 1 w1"},
      {"user unwiring", vm_map_unwire, 0, 4, WIRE_USER, KR_SUCCESS, "0-4 3/7 1 w1 6-8 3/7 1 w1"},
      {"user unwiring of no user wiring", vm_map_unwire, 0, 4, WIRE_USER, KR_SUCCESS, "0-4 3/7 1 w1 6-8 3/7 1 w1"},
      {"system unwiring", vm_map_unwire, 0, 4, 0, KR_SUCCESS, "0-4 3/7 1 6-8 3/7 1 w1"},
      {"unwiring across the hole", vm_map_unwire, 0, 8, WIRE_USER, KR_INVALID_ADDRESS, "0-4 3/7 1 6-8 3/7 1 w1"},
      {"unwiring allowing holes", vm_map_unwire, 0, 8, WIRE_USER | WIRE_HOLESOK, KR_SUCCESS, "0-4 3/7 1 6-8 3/7 1"},
  };
  for (auto &s : steps) {
    EXPECT_EQ(s.op(map, pg(s.first), pg(s.last), s.flags), s.rv) << s.what;
    EXPECT_EQ(layout(), s.after) << s.what;
  }
  EXPECT_EQ(at(0)->eflags & ENTRY_USER_WIRED, 0u);
}

// Invalidating would throw out pages that the user has locked in memory, so it is refused for 0-4,
// while plain syncing of the same range succeeds. The empty range at 6 stands for the entry 6-8,
// which is not wired and may be invalidated.
TEST_F(Maps, SyncRefusesHolesAndInvalidatingUserWiredMemory) {
  ASSERT_EQ(insert(0, 4), KR_SUCCESS);
  ASSERT_EQ(insert(6, 8), KR_SUCCESS);
  ASSERT_EQ(vm_map_wire(map, pg(0), pg(4), WIRE_USER), KR_SUCCESS);
  struct {
    int first, last, invalidate, rv;
  } cases[] = {
      {4, 5, 0, KR_INVALID_ADDRESS},  // starts in no entry
      {0, 8, 0, KR_INVALID_ADDRESS},  // gap
      {0, 4, 1, KR_INVALID_ARGUMENT},
      {0, 4, 0, KR_SUCCESS},
      {6, 6, 1, KR_SUCCESS},  // start == end: the whole entry
  };
  for (auto &c : cases)
    EXPECT_EQ(vm_map_sync(map, pg(c.first), pg(c.last), 0, c.invalidate), c.rv) << c.first << "-" << c.last;
  ASSERT_EQ(vm_map_unwire(map, pg(0), pg(4), WIRE_USER), KR_SUCCESS);
}

// --- fault lookup ---

TEST_F(Maps, LookupChecksProtectionAndShadowsCopyOnWriteOnWrite) {
  vm_object_t obj = vm_object_allocate(OBJT_DEFAULT, 4);
  // The second reference forces a real shadow at the write below: an object with a single holder
  // could be written in place. It also keeps obj valid until the test drops it at the end.
  vm_object_reference(obj);  // someone else sees it too
  ASSERT_EQ(insert(0, 4, RW, ALL, obj, INSERT_COPY_ON_WRITE), KR_SUCCESS);
  // This entry is read-only now, but its maximum includes write. A plain write to page 8 is
  // therefore refused, while an override write further down succeeds.
  ASSERT_EQ(insert(8, 12, R, RW), KR_SUCCESS);

  struct {
    int page;
    vm_prot_t type;
    int rv;
  } refusals[] = {
      {5, R, KR_INVALID_ADDRESS},
      {8, RW, KR_PROTECTION_FAILURE},
      {8, VM_PROT_EXECUTE, KR_PROTECTION_FAILURE},
  };
  vm_map_entry_t e;
  vm_object_t o;
  vm_pindex_t idx;
  vm_prot_t prot;
  boolean_t wired;
  for (auto &c : refusals) {
    // The lookup takes the map by address because it may step into a submap, so each round starts
    // from a fresh copy. The 12 added bytes show that the address need not be page aligned.
    vm_map_t m = map;
    EXPECT_EQ(vm_map_lookup(&m, pg(c.page) + 12, c.type, &e, &o, &idx, &prot, &wired), c.rv) << c.page;
  }

  // A debugger write checks against the limit; the object is created on demand.
  vm_map_t m = map;
  ASSERT_EQ(vm_map_lookup(&m, pg(9), VM_PROT_WRITE | VM_PROT_OVERRIDE_WRITE, &e, &o, &idx, &prot, &wired),
            KR_SUCCESS);
  EXPECT_EQ(prot, RW);
  EXPECT_NE(o, nullptr);
  // Page 9 is the second page of the entry 8-12, hence index 1.
  EXPECT_EQ(idx, 1u);
  // A successful lookup leaves the map read-locked, so each one has to be paired with this call
  // before the map can be changed again.
  vm_map_lookup_done(m, e);

  // Copy-on-write read: the object itself, mapped without write.
  ASSERT_EQ(vm_map_lookup(&m, pg(2), R, &e, &o, &idx, &prot, &wired), KR_SUCCESS);
  EXPECT_EQ(o, obj);
  // Write is withheld although the entry allows it, so that the first write faults and makes the
  // copy.
  EXPECT_EQ(prot, R);
  EXPECT_FALSE(wired);
  vm_map_lookup_done(m, e);
  EXPECT_TRUE(at(2)->eflags & ENTRY_NEEDS_COPY);

  // The locked form never changes the map.
  vm_map_lock_read(map);
  // Making the shadow would change the entry, which a read lock does not permit. The answer is
  // KR_FAILURE, and the caller has to use vm_map_lookup instead.
  EXPECT_EQ(vm_map_lookup_locked(&m, pg(2), RW, &e, &o, &idx, &prot, &wired), KR_FAILURE);
  vm_map_unlock_read(map);

  // Write: a private shadow in front of the object.
  ASSERT_EQ(vm_map_lookup(&m, pg(3), RW, &e, &o, &idx, &prot, &wired), KR_SUCCESS);
  EXPECT_NE(o, obj);
  EXPECT_EQ(o->backing_object, obj);
  EXPECT_EQ(idx, 3u);
  EXPECT_EQ(prot, RW);
  vm_map_lookup_done(m, e);
  // The pending copy has been made, but ENTRY_COW stays set: the entry is still a copy-on-write
  // mapping, now with an object of its own in front.
  EXPECT_EQ(at(0)->eflags & ENTRY_NEEDS_COPY, 0u);
  EXPECT_TRUE(at(0)->eflags & ENTRY_COW);
  vm_object_deallocate(obj);
}

// The wired state is set by hand while the copy is still pending. A plain write is refused in that
// state, whereas a read is treated as a request for the entry's whole protection, RW, and so makes
// the copy itself.
TEST_F(Maps, UserWiredCopyOnWriteRefusesPlainWrites) {
  ASSERT_EQ(insert(0, 2, RW, ALL, nullptr, INSERT_COPY_ON_WRITE), KR_SUCCESS);
  at(0)->eflags |= ENTRY_USER_WIRED;
  at(0)->wired_count = 1;
  vm_map_t m = map;
  vm_map_entry_t e;
  vm_object_t o;
  vm_pindex_t idx;
  vm_prot_t prot;
  boolean_t wired;
  EXPECT_EQ(vm_map_lookup(&m, pg(0), RW, &e, &o, &idx, &prot, &wired), KR_PROTECTION_FAILURE);
  // A wired entry faults with its whole protection: the read makes the copy.
  ASSERT_EQ(vm_map_lookup(&m, pg(0), R, &e, &o, &idx, &prot, &wired), KR_SUCCESS);
  EXPECT_TRUE(wired);
  EXPECT_EQ(prot, RW);
  EXPECT_EQ(e->eflags & ENTRY_NEEDS_COPY, 0u);
  vm_map_lookup_done(m, e);
  // Undoes the faked wiring, as no pages were wired for TearDown to release.
  at(0)->eflags &= ~ENTRY_USER_WIRED;
  at(0)->wired_count = 0;
}

// --- stacks ---

class Stacks : public Maps {
 protected:
  struct vmspace vm = {};
  struct proc p = {};
  struct plimit lim = {};
  u_long saved_sgrowsiz = 0;
  // Replaces the base map with that of a process, because growth works through the process: it
  // reads the limits, vm_ssize and vm_maxsaddr, the address from which a stack counts as the main
  // one. Pointing map at the new one lets the helpers and the base TearDown work on it.
  void SetUp() override {
    Maps::SetUp();
    for (auto &rl : lim.pl_rlimit) rl = {RLIM_INFINITY, RLIM_INFINITY};
    p.p_limit = &lim;
    vm_map_init(&vm.vm_map, kMin, kMax);
    vm.vm_maxsaddr = kMax;  // no main stack unless a test says so
    mtx_init(&p.p_mtx, "process lock", nullptr, MTX_DEF);
    p.p_vmspace = &vm;
    map = &vm.vm_map;
    saved_sgrowsiz = sgrowsiz;
    // A new stack's first part and its growth both come in steps of this size: 128 KiB / 4096 = 32
    // pages. The page numbers in the stack tests rest on that figure. It is a global, so TearDown
    // restores it.
    sgrowsiz = 128 * 1024;
  }
  void TearDown() override {
    Maps::TearDown();
    mtx_destroy(&p.p_mtx);
    sgrowsiz = saved_sgrowsiz;
  }
};

// Of 64 pages, 32 are mapped at once and the other 32 are recorded in avail_ssize as room to grow.
// Growing down, the mapped part is the top, 32-64; growing up, it is the bottom, 100-132. With no
// direction it is centred: 200 + (64 - 32) / 2 = 216, up to 248.
TEST_F(Stacks, NewStacksMapTheirFirstPartAtTheGrowingEnd) {
  struct {
    int orient;
    uint32_t flag;
    int bottom, max_pages, first, last;
  } cases[] = {
      {INSERT_STACK_GROWS_DOWN, ENTRY_GROWS_DOWN, 0, 64, 32, 64},
      {INSERT_STACK_GROWS_UP, ENTRY_GROWS_UP, 100, 64, 100, 132},
      {0, 0, 200, 64, 216, 248},
  };
  for (auto &c : cases) {
    ASSERT_EQ(vm_map_stack(map, pg(c.bottom), ptoa(static_cast<vm_size_t>(c.max_pages)), RW, ALL, c.orient),
              KR_SUCCESS);
    vm_map_entry_t e = at(c.first);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->start, pg(c.first));
    EXPECT_EQ(e->end, pg(c.last));
    EXPECT_EQ(e->avail_ssize, ptoa(32u));
    EXPECT_EQ(e->eflags & (ENTRY_GROWS_DOWN | ENTRY_GROWS_UP), c.flag);
  }
  // Pages 32-64, 100-132 and 216-248 are mapped by now. A start at 40 falls into the first, and 90
  // + 20 = 110 runs into the second.
  EXPECT_EQ(vm_map_stack(map, pg(40), ptoa(8u), RW, ALL, INSERT_STACK_GROWS_DOWN), KR_NO_SPACE) << "mapped";
  EXPECT_EQ(vm_map_stack(map, pg(90), ptoa(20u), RW, ALL, INSERT_STACK_GROWS_DOWN), KR_NO_SPACE)
      << "reaches the next entry";
  EXPECT_EQ(vm_map_stack(map, kMax + PAGE_SIZE, ptoa(8u), RW, ALL, INSERT_STACK_GROWS_DOWN), KR_NO_SPACE);
}

TEST_F(Stacks, GrowthStopsAtThePreviousEntry) {
  // The stack [56, 88) may grow 224 KiB more, but a mapping placed in its
  // reserve ends 64 KiB below it; growth steps are 128 KiB.
  ASSERT_EQ(vm_map_stack(map, pg(0), ptoa(88u), RW, ALL, INSERT_STACK_GROWS_DOWN), KR_SUCCESS);
  // The room below a stack is a number in its entry and not an entry of its own, so an ordinary
  // insertion may still claim pages 0-40 of it. Growth therefore has to look at the real neighbour
  // as well as at avail_ssize.
  ASSERT_EQ(insert(0, 40), KR_SUCCESS);
  vm_map_entry_t s = at(56);
  ASSERT_EQ(s->start, pg(56));
  ASSERT_EQ(s->avail_ssize, ptoa(56u));
  // The grown part takes the stack protection of the process's ABI.
  struct sysentvec sv = {};
  sv.sv_stackprot = RW;
  p.p_sysent = &sv;
  // The address is one byte below the stack. A full step of 32 pages would start at 24, but the
  // neighbour ends at 40, so growth is cut to 56 - 40 = 16 pages.
  EXPECT_EQ(vm_map_growstack(&p, pg(56) - 1), KR_SUCCESS);
  p.p_sysent = nullptr;
  vm_map_entry_t grown = at(55);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(grown->start, pg(40));
  EXPECT_EQ(grown->end, pg(56)) << "exactly 64 KiB";
  EXPECT_EQ(grown->protection, RW);
  EXPECT_EQ(grown->max_protection, ALL);
  EXPECT_TRUE(grown->eflags & ENTRY_GROWS_DOWN);
  EXPECT_EQ(s->eflags & ENTRY_GROWS_DOWN, 0u) << "the new entry is the stack now";
  // The old entry recorded 56 pages of room, of which the neighbour left 16. Those are used up
  // now, so nothing remains.
  EXPECT_EQ(grown->avail_ssize, 0u);
  EXPECT_EQ(at(39)->end, pg(40)) << "the previous entry stays as it was";
  EXPECT_EQ(map->map_size, summed_sizes());
}

// A 200-page stack at 100-300 starts out with its top 32 pages, 268-300.
TEST_F(Stacks, MainStackLimitAndRoomAreEnforced) {
  ASSERT_EQ(vm_map_stack(map, pg(100), ptoa(200u), RW, ALL, INSERT_STACK_GROWS_DOWN), KR_SUCCESS);
  vm_map_entry_t s = at(299);
  ASSERT_EQ(s->start, pg(268));
  // Lowering vm_maxsaddr to the stack's bottom makes this the main stack, to which RLIMIT_STACK
  // applies. vm_ssize is kept in pages and has to match the 32 already mapped.
  vm.vm_maxsaddr = pg(100);
  vm.vm_ssize = 32;
  lim.pl_rlimit[RLIMIT_STACK] = {static_cast<int64_t>(ptoa(40u)), static_cast<int64_t>(ptoa(40u))};
  std::string before = layout();
  // 12 pages more would pass the 40-page limit.
  EXPECT_EQ(vm_map_growstack(&p, pg(256)), KR_NO_SPACE);
  EXPECT_EQ(layout(), before);
  EXPECT_EQ(vm.vm_ssize, 32);
  // Within the limit: the step is capped at the limit.
  EXPECT_EQ(vm_map_growstack(&p, pg(267)), KR_SUCCESS);
  // Page 267 needs a single page, but growth goes by steps. A step of 32 would pass the limit, so
  // it is cut to 40 - 32 = 8 pages, and the stack now starts at 268 - 8 = 260.
  EXPECT_EQ(at(267)->start, pg(260));
  EXPECT_EQ(vm.vm_ssize, 40);
  // Past the room of the stack.
  lim.pl_rlimit[RLIMIT_STACK] = {RLIM_INFINITY, RLIM_INFINITY};
  // With the limit lifted, the stack's own room decides: reaching page 99 from 260 takes 161
  // pages, and 160 are left.
  EXPECT_EQ(vm_map_growstack(&p, pg(99)), KR_NO_SPACE);
}

// Page 96 is 64 pages from the end of the upward stack and 64 from the start of the downward one,
// and the tie goes to the upward one. Reaching page 96 takes 65 more pages, which round up to
// three steps of 32, or 96 pages: 32 + 96 = 128, its whole reservation.
TEST_F(Stacks, AnAddressHalfwayBetweenTwoStacksGrowsTheUpwardOne) {
  ASSERT_EQ(vm_map_stack(map, pg(0), ptoa(128u), RW, ALL, INSERT_STACK_GROWS_UP), KR_SUCCESS);     // [0,32)
  ASSERT_EQ(vm_map_stack(map, pg(128), ptoa(64u), RW, ALL, INSERT_STACK_GROWS_DOWN), KR_SUCCESS);  // [160,192)
  vm_map_entry_t up = at(0), down = at(160);
  ASSERT_EQ(vm_map_growstack(&p, pg(96)), KR_SUCCESS);
  EXPECT_EQ(up->end, pg(128)) << "up by its whole room, in 128 KiB steps";
  EXPECT_EQ(up->avail_ssize, 0u);
  EXPECT_EQ(down->start, pg(160));
  EXPECT_EQ(map->map_size, summed_sizes());
}

// --- address spaces ---

class Spaces : public Maps {};

// The parent gets one entry for each kind of inheritance: 0-4 none, 4-8 share and 10-16 copy. The
// checks cover the child's map as well as what the fork does to the parent's entries.
TEST_F(Spaces, ForkGivesHolesSharesAndCopies) {
  struct vmspace *vm1 = vmspace_alloc(kMin, kMax);
  vm_map_t m1 = &vm1->vm_map;
  // The data segment is pages 10 to 14, so just four of the six pages in the copied entry 10-16
  // count towards the child's vm_dsize.
  vm1->vm_daddr = pg(10);
  vm1->vm_dsize = 4;
  vm_object_t shared = vm_object_allocate(OBJT_DEFAULT, 4);
  // The test's own reference lets it inspect the object after both address spaces are gone.
  vm_object_reference(shared);
  vm_map_lock(m1);
  ASSERT_EQ(vm_map_insert(m1, nullptr, 0, pg(0), pg(4), RW, ALL, 0), KR_SUCCESS);
  ASSERT_EQ(vm_map_insert(m1, shared, 0, pg(4), pg(8), RW, ALL, INSERT_COPY_ON_WRITE), KR_SUCCESS);
  vm_object_t priv = vm_object_allocate(OBJT_DEFAULT, 6);
  ASSERT_EQ(vm_map_insert(m1, priv, 0, pg(10), pg(16), RW, ALL, 0), KR_SUCCESS);
  vm_map_unlock(m1);
  ASSERT_EQ(vm_map_inherit(m1, pg(0), pg(4), VM_INHERIT_NONE), KR_SUCCESS);
  ASSERT_EQ(vm_map_inherit(m1, pg(4), pg(8), VM_INHERIT_SHARE), KR_SUCCESS);

  struct vmspace *vm2 = vmspace_fork(vm1);
  vm_map_t m2 = &vm2->vm_map;
  vm_map_entry_t e;
  EXPECT_FALSE(vm_map_lookup_entry(m2, pg(1), &e)) << "none: a hole";
  ASSERT_TRUE(vm_map_lookup_entry(m2, pg(4), &e));
  vm_map_entry_t pe;
  ASSERT_TRUE(vm_map_lookup_entry(m1, pg(4), &pe));
  // A copy still pending cannot be shared: parent and child would each make their own at the first
  // write and then see different pages. The fork therefore gives the parent its shadow first and
  // lets the child map that same shadow.
  EXPECT_EQ(pe->eflags & ENTRY_NEEDS_COPY, 0u) << "the parent was shadowed first";
  EXPECT_NE(pe->object.vm_object, shared);
  EXPECT_EQ(pe->object.vm_object->backing_object, shared);
  EXPECT_EQ(e->object.vm_object, pe->object.vm_object) << "share: both see the same pages";
  // Two maps hold the object now, so it must no longer be marked as having a single mapping.
  EXPECT_EQ(e->object.vm_object->flags & OBJ_ONE_MAPPING, 0);

  ASSERT_TRUE(vm_map_lookup_entry(m2, pg(10), &e));
  ASSERT_TRUE(vm_map_lookup_entry(m1, pg(10), &pe));
  EXPECT_EQ(e->eflags & (ENTRY_COW | ENTRY_NEEDS_COPY), uint32_t(ENTRY_COW | ENTRY_NEEDS_COPY));
  // The parent is marked as well as the child. Without that, a write by the parent would go
  // straight into pages that the child still reads.
  EXPECT_EQ(pe->eflags & (ENTRY_COW | ENTRY_NEEDS_COPY), uint32_t(ENTRY_COW | ENTRY_NEEDS_COPY));
  EXPECT_EQ(e->object.vm_object, priv) << "copy: both map the object until one writes";
  EXPECT_EQ(pe->object.vm_object, priv);
  EXPECT_EQ(priv->ref_count, 2);

  // Four shared and six copied pages; the entry with inheritance none adds nothing.
  EXPECT_EQ(m2->map_size, ptoa(10u));
  EXPECT_EQ(vm2->vm_dsize, 4) << "the part inside the parent's data";
  EXPECT_EQ(vm2->vm_daddr, pg(10));
  EXPECT_EQ(m2->timestamp, 1u);
  EXPECT_EQ(vm2->vm_refcnt, 1);
  vmspace_free(vm2);
  vmspace_free(vm1);
  EXPECT_EQ(shared->ref_count, 1) << "only the test's own reference is left";
  EXPECT_EQ(shared->shadow_count, 0);
  vm_object_deallocate(shared);
}

TEST_F(Spaces, SecondFreePanics) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process whose standard output is first joined to standard error,
  // as that is the stream the expected text is matched against.
  EXPECT_DEATH(
      {
        dup2(2, 1);
        struct vmspace *vm = vmspace_alloc(kMin, kMax);
        vmspace_free(vm);
        vmspace_free(vm);
      },
      "vmspace_free: attempt to free already freed vmspace");
}

}  // namespace

namespace {

// Formats one pointer with the kernel's own formatter. The expected text is compared with kernel
// output, and the C library may write %p differently, null in particular.
std::string kprintf(const char *fmt, const void *p) {
  char buf[64];
  kern_snprintf(buf, sizeof buf, fmt, p);
  return buf;
}

// The two entries differ on purpose: one is copy-on-write with an object, the other read-only, not
// inherited and without an object. Between them they show the line both with and without the copy
// note.
TEST_F(Maps, ShowMapPrintsEntriesAndTheirObjects) {
  vm_object_t obj = vm_object_allocate(OBJT_DEFAULT, 2);
  ASSERT_EQ(insert(0, 2, RW, ALL, obj, INSERT_COPY_ON_WRITE), KR_SUCCESS);
  ASSERT_EQ(insert(4, 6, R, R), KR_SUCCESS);
  ASSERT_EQ(vm_map_inherit(map, pg(4), pg(6), VM_INHERIT_NONE), KR_SUCCESS);
  struct db_command *cmd = db_show_command_find("map");
  ASSERT_NE(cmd, nullptr);
  // The command takes the map's address as its argument, and true says that an address was given.
  std::string out = kernel_output([&] { cmd->fcn(reinterpret_cast<db_expr_t>(map), true, -1, ""); });
  vm_map_entry_t a = at(0), b = at(4);
  std::string expect = kprintf("Task map %p: pmap=", map) + kprintf("%p, nentries=2, version=", nullptr);
  // Searching backwards from position 0 asks whether the output begins with this text. The text
  // stops at the version, a number that changes as the map is worked on.
  EXPECT_EQ(out.rfind(expect, 0), 0u) << out;
  for (const std::string &line : {
           kprintf("  map entry %p: start=", a) + kprintf("%p, end=", reinterpret_cast<void *>(pg(0))) +
               kprintf("%p\n", reinterpret_cast<void *>(pg(2))),
           kprintf("   prot=3/7/copy, object=%p, offset=0x0, copy (needed)\n", obj),
           kprintf("    Object %p: type=0, size=0x2, res=0, ref=1, flags=0x2000\n", obj),
           kprintf("     sref=0, backing_object(0)=(%p)+0x0\n", nullptr),
           kprintf("   prot=1/1/none, object=%p, offset=0x0\n", nullptr),
       })
    EXPECT_NE(out.find(line), std::string::npos) << line << "\nin:\n" << out;
  EXPECT_NE(out.find(kprintf("  map entry %p", b)), std::string::npos);
}

}  // namespace

namespace {

// Changing the inheritance of 5-8 clips the entry and leaves two entries on one object. Splitting
// then moves pages 5, 6 and 7 into a new object for the tail, leaving 8 - 3 = 5 behind.
TEST_F(Maps, SplitGivesAClippedEntryItsOwnPages) {
  vm_object_t obj = vm_object_allocate(OBJT_DEFAULT, 8);
  ASSERT_EQ(insert(0, 8, RW, ALL, obj), KR_SUCCESS);
  VM_OBJECT_LOCK(obj);
  for (vm_pindex_t i = 0; i < 8; i++) {
    vm_page_t m = vm_page_alloc(obj, i, ALLOC_CLASS_NORMAL);
    ASSERT_NE(m, nullptr);
    m->valid = VM_PAGE_BITS_ALL;
    mtx_lock(&vm_page_queue_mtx);
    vm_page_wakeup(m);
    mtx_unlock(&vm_page_queue_mtx);
  }
  VM_OBJECT_UNLOCK(obj);
  ASSERT_EQ(vm_map_inherit(map, pg(5), pg(8), VM_INHERIT_NONE), KR_SUCCESS);  // two entries, one object
  vm_map_entry_t tail = at(5);
  ASSERT_EQ(obj->ref_count, 2);
  // Remembered to show that the page record itself moves to the new object, rather than its
  // contents being copied into another page.
  vm_page_t moved = vm_page_lookup(obj, 6);

  VM_OBJECT_LOCK(obj);
  // Called with the entry's object locked. On return the entry's new object is the locked one, so
  // the test must unlock n and not obj.
  vm_object_split(tail);
  vm_object_t n = tail->object.vm_object;
  ASSERT_NE(n, obj);
  EXPECT_TRUE(mtx_owned(&n->mtx)) << "returned locked";
  VM_OBJECT_UNLOCK(n);
  EXPECT_EQ(tail->offset, 0u);
  EXPECT_EQ(n->size, 3u);
  EXPECT_EQ(n->resident_count, 3);
  // The tail starts at page 5 of the old object and at offset 0 of the new one, so page 6 becomes
  // page 6 - 5 = 1.
  EXPECT_EQ(vm_page_lookup(n, 1), moved);
  EXPECT_EQ(moved->flags & PG_BUSY, 0) << "woken after the move";
  EXPECT_EQ(obj->ref_count, 1);
  EXPECT_EQ(obj->resident_count, 5);
  EXPECT_EQ(vm_page_lookup(obj, 6), nullptr);

  // An object with a single reference is left alone.
  VM_OBJECT_LOCK(n);
  // The tail entry is the one holder of n, so there is nobody to separate from: the entry keeps n,
  // and n is still the object to unlock.
  vm_object_split(tail);
  EXPECT_EQ(tail->object.vm_object, n);
  VM_OBJECT_UNLOCK(n);
}

}  // namespace

namespace {

TEST_F(Maps, VmochkReportsAnonymousObjectsNoMapHolds) {
  // Only the maps of processes and the kernel count.
  struct vmspace vm = {};
  struct proc p = {};
  vm_map_init(&vm.vm_map, kMin, kMax);
  p.p_vmspace = &vm;
  // The sizes 13, 17 and 19 serve as labels, so the output can be searched for each object by its
  // size.
  vm_object_t mapped = vm_object_allocate(OBJT_DEFAULT, 13), stray = vm_object_allocate(OBJT_DEFAULT, 17);
  vm_object_t behind = vm_object_allocate(OBJT_DEFAULT, 19), front = behind;
  uint64_t off = 0;
  // The shadow takes over one reference and the test keeps the other until its last line. With a
  // single reference, the shadow step might have left the object as it was.
  vm_object_reference(behind);
  // Afterwards front is a new 19-page object backed by behind, and the map holds front alone. Both
  // are 19 pages, so one search for that size covers them both.
  vm_object_shadow(&front, &off, 19);  // reached through the shadow chain
  vm_map_lock(&vm.vm_map);
  ASSERT_EQ(vm_map_insert(&vm.vm_map, mapped, 0, pg(0), pg(13), RW, ALL, 0), KR_SUCCESS);
  ASSERT_EQ(vm_map_insert(&vm.vm_map, front, 0, pg(20), pg(39), RW, ALL, 0), KR_SUCCESS);
  vm_map_unlock(&vm.vm_map);
  struct db_command *cmd = db_show_command_find("vmochk");
  ASSERT_NE(cmd, nullptr);
  // The command finds maps through the process table, so p has to be linked while it runs. It is
  // unlinked before the checks because p lives on this function's stack.
  proc_table_link(&p);
  std::string out = kernel_output([&] { cmd->fcn(0, false, -1, ""); });
  proc_table_unlink(&p);
  EXPECT_NE(out.find(kprintf("ref: 1, size: 17: 0x11, backing_object: %p\n", nullptr)), std::string::npos) << out;
  EXPECT_EQ(out.find("size: 13: "), std::string::npos) << out;
  EXPECT_EQ(out.find("size: 19: "), std::string::npos) << out;
  vm_map_remove(&vm.vm_map, kMin, kMax);
  vm_object_deallocate(stray);
  vm_object_deallocate(behind);
}

}  // namespace

namespace {

// Pages 0 and 1 form one run of two frames. Page 2 has colour 0 where 2 would follow, so the line
// that closes the first run also reports a colour break with pd. Page 3 has colour 1, the next
// after 0; its new run comes from the address alone, so the second line has no pd.
TEST_F(Maps, VmopagPrintsPhysicalRunsAndColourBreaks) {
  // Hand-made page records place the frames: 0-1 consecutive, 2 elsewhere
  // and two colours early, 3 elsewhere but next in colour order.
  struct vm_page pages[4] = {};
  const vm_paddr_t pas[4] = {0x100000, 0x101000, 0x200000, 0x300000};
  const uint16_t colours[4] = {0, 1, 0, 1};
  vm_object_t obj = vm_object_allocate(OBJT_DEFAULT, 4);
  VM_OBJECT_LOCK(obj);
  for (int i = 0; i < 4; i++) {
    pages[i].phys_addr = pas[i];
    pages[i].color = colours[i];
    vm_page_insert(&pages[i], obj, static_cast<vm_pindex_t>(i));
  }
  VM_OBJECT_UNLOCK(obj);
  struct db_command *cmd = db_show_command_find("vmopag");
  ASSERT_NE(cmd, nullptr);
  std::string out = kernel_output([&] { cmd->fcn(0, false, -1, ""); });
  EXPECT_NE(out.find(kprintf("new object: %p\n", obj) +
                     " index(0)run(2)pa(0x100000)pd(30)\n"
                     " index(2)run(1)pa(0x200000)\n"
                     " index(3)run(1)pa(0x300000)\n"),
            std::string::npos)
      << out;
  VM_OBJECT_LOCK(obj);
  // These records are local variables and not pages of the allocator, so they have to leave the
  // object before it is deallocated; otherwise it would try to free them.
  for (auto &m : pages) vm_page_remove(&m);
  VM_OBJECT_UNLOCK(obj);
  vm_object_deallocate(obj);
}

}  // namespace
