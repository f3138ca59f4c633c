// Memory objects: colour offsets, merging on deallocation, collapse and
// bypass of shadow chains (and a merge that waits for busy pages, on
// kernel threads), page-range removal and coalescing.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/kernel_threads.h"
#include "sys/kthread.h"
#include "sys/param.h"
#include "sys/systm.h"
#include "sys/vmmeter.h"
#include "vm/uma_int.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"

namespace {

class Objects : public ::testing::Test {
 protected:
  void SetUp() override {
    // The allocator's state outlives a single test, so it is started only if no earlier test has
    // done so.
    if (!uma_started()) uma_kmem_bootstrap();
  }
  // Gives `o` a fully valid, active page that is not busy. The wakeup drops the busy mark left by
  // the allocation; a page still busy would make a later merge sleep. The queue mutex is taken
  // inside the object lock.
  static vm_page_t add_page(vm_object_t o, vm_pindex_t idx, uint8_t dirty = 0) {
    VM_OBJECT_LOCK(o);
    vm_page_t m = vm_page_alloc(o, idx, ALLOC_CLASS_NORMAL);
    m->valid = VM_PAGE_BITS_ALL;
    m->dirty = dirty;
    mtx_lock(&vm_page_queue_mtx);
    vm_page_wakeup(m);
    vm_page_activate(m);
    mtx_unlock(&vm_page_queue_mtx);
    VM_OBJECT_UNLOCK(o);
    return m;
  }
  static std::vector<vm_pindex_t> indexes(vm_object_t o) {
    std::vector<vm_pindex_t> v;
    for (vm_page_t m = o->pages.first(); m != nullptr; m = o->pages.next(m)) v.push_back(m->pindex);
    return v;
  }
  // A shadow of `backing` over `size` pages: it takes over one reference.
  static vm_object_t shadow_of(vm_object_t backing, vm_size_t size, uint64_t offset = 0) {
    // The call replaces `o` with the new shadow, or leaves it alone when the object needs none, so
    // callers must use the returned pointer.
    vm_object_t o = backing;
    vm_object_shadow(&o, &offset, size);
    return o;
  }
};

TEST_F(Objects, ColourOffsetsAdvanceBySizeUpToNineteen) {
  vm_object_t a = vm_object_allocate(OBJT_DEFAULT, 5);
  vm_object_t b = vm_object_allocate(OBJT_DEFAULT, 30);
  vm_object_t c = vm_object_allocate(OBJT_DEFAULT, 1);
  // The first object moves the next colour on by its size, 5. The second has 30 pages but counts
  // for only 19, which puts the third at 5 + 19 = 24.
  EXPECT_EQ(b->color, (a->color + 5) % PQ_COLORS);
  EXPECT_EQ(c->color, (a->color + 24) % PQ_COLORS);
  EXPECT_TRUE(a->flags & OBJ_ONE_MAPPING);
  EXPECT_EQ(a->ref_count, 1);
  EXPECT_EQ(a->generation, 1);
  for (vm_object_t o : {a, b, c}) vm_object_deallocate(o);
}

TEST_F(Objects, LastReferenceFreesEveryUnwiredPage) {
  vm_object_t o = vm_object_allocate(OBJT_DEFAULT, 8);
  uint32_t free_before = cnt.v_free_count;
  for (vm_pindex_t i : {0, 3, 7}) add_page(o, i);
  EXPECT_EQ(cnt.v_free_count, free_before - 3);
  vm_object_reference(o);
  vm_object_deallocate(o);
  EXPECT_EQ(o->ref_count, 1);
  EXPECT_TRUE(o->flags & OBJ_ONE_MAPPING) << "one reference and no shadows";
  vm_object_deallocate(o);
  EXPECT_EQ(cnt.v_free_count, free_before);
}

TEST_F(Objects, DeallocationMergesAnObjectIntoItsOnlyShadow) {
  vm_object_t backing = vm_object_allocate(OBJT_DEFAULT, 4);
  for (vm_pindex_t i : {0, 1, 2, 3}) add_page(backing, i);
  // Without this second reference shadow_of would hand back the same object.
  vm_object_reference(backing);  // a second mapping of it
  vm_object_t shadow = shadow_of(backing, 4);
  ASSERT_NE(shadow, backing);
  EXPECT_EQ(shadow->backing_object, backing);
  EXPECT_EQ(backing->shadow_count, 1);
  // Page 1 now exists in both objects, so the merge has one conflict to settle.
  vm_page_t own = add_page(shadow, 1);
  uint32_t free_before = cnt.v_free_count;
  // The count drops from 2 to 1, and the one left belongs to the shadow. Pages 0, 2 and 3 move up,
  // while the backing copy of page 1 is freed, hence one more free page.
  vm_object_deallocate(backing);  // the other mapping goes: only the shadow remains
  EXPECT_EQ(shadow->backing_object, nullptr);
  EXPECT_EQ(indexes(shadow), (std::vector<vm_pindex_t>{0, 1, 2, 3}));
  EXPECT_EQ(vm_page_lookup(shadow, 1), own) << "the shadow keeps its own copy";
  EXPECT_EQ(cnt.v_free_count, free_before + 1) << "the shadowed page was freed";
  // The page was added with no dirty bits, so these were set by the move.
  EXPECT_EQ(vm_page_lookup(shadow, 2)->dirty, VM_PAGE_BITS_ALL) << "moved pages are dirty";
  vm_object_deallocate(shadow);
}

TEST_F(Objects, CollapseBypassesOnlyWhenTheShadowCoversEverything) {
  vm_object_t grand = vm_object_allocate(OBJT_DEFAULT, 2);
  // The only reference is the caller's, so no shadow is made and `backing` is just another name
  // for `grand`.
  vm_object_t backing = shadow_of(grand, 2);
  EXPECT_EQ(backing, grand) << "an object nobody else sees is not shadowed";
  vm_object_reference(grand);
  backing = shadow_of(grand, 2);
  add_page(backing, 0);
  add_page(backing, 1);
  vm_object_reference(backing);  // two users of the middle object
  vm_object_t top = shadow_of(backing, 2);
  add_page(top, 0);
  VM_OBJECT_LOCK(top);
  // The second reference on the middle object rules out a merge, and its page 1, which top lacks,
  // rules out a bypass.
  vm_object_collapse(top);
  VM_OBJECT_UNLOCK(top);
  EXPECT_EQ(top->backing_object, backing) << "page 1 of the middle object is still needed";
  EXPECT_EQ(backing->ref_count, 2);
  add_page(top, 1);
  VM_OBJECT_LOCK(top);
  vm_object_collapse(top);
  VM_OBJECT_UNLOCK(top);
  // A fully resident object needs nothing below it: both links are bypassed.
  EXPECT_EQ(top->backing_object, nullptr);
  // Top has given up its reference on the middle object. The two left on `grand` are the test's
  // own and the one held by the middle object.
  EXPECT_EQ(backing->ref_count, 1);
  EXPECT_EQ(backing->shadow_count, 0);
  EXPECT_EQ(grand->shadow_count, 1);
  EXPECT_EQ(grand->ref_count, 2);
  vm_object_deallocate(top);
  vm_object_deallocate(backing);
  vm_object_deallocate(grand);
}

// The last other user of a backing object goes while one of its pages is
// busy: the merge into the shadow sleeps on that page, moving and freeing
// nothing of it meanwhile, and starts over once it is released.
TEST_F(Objects, MergeWaitsForBusyBackingPages) {
  // A way of marking a page in use, paired with the call that undoes it.
  struct hold {
    const char *name;
    void (*take)(vm_page_t);
    void (*release)(vm_page_t);
  };
  static const hold holds[] = {
      {"busy", vm_page_busy, vm_page_wakeup},
      {"soft-busy", vm_page_io_start, vm_page_io_finish},
  };
  // The lambda can use `holds` without a capture because the array is static.
  in_started_kernel([] {
    for (const hold &h : holds) {
      vm_object_t backing = vm_object_allocate(OBJT_DEFAULT, 3);
      add_page(backing, 0);
      vm_page_t held = add_page(backing, 1);
      add_page(backing, 2);
      vm_object_reference(backing);
      // With an offset of one page, index 0 of top is index 1 of the backing object, and page 0
      // lies outside the shadow's view.
      vm_object_t top = shadow_of(backing, 2, PAGE_SIZE);  // sees pages 1 and 2
      VM_OBJECT_LOCK(backing);
      mtx_lock(&vm_page_queue_mtx);
      h.take(held);
      mtx_unlock(&vm_page_queue_mtx);
      VM_OBJECT_UNLOCK(backing);

      struct proc *p = nullptr;
      // The deallocation will sleep, so it gets its own thread and the test stays free to inspect
      // the half-done merge.
      ASSERT_EQ(kthread_create([](void *o) {
                  vm_object_deallocate(static_cast<vm_object_t>(o));
                  kthread_exit(0);
                }, backing, &p, 0, 0, "merger"), 0) << h.name;
      kernel_threads_run();
      struct thread *td = FIRST_THREAD_IN_PROC(p);
      ASSERT_NE(td->td_wmesg, nullptr) << h.name << ": the merge did not wait";
      EXPECT_STREQ(td->td_wmesg, "vmocol") << h.name;
      EXPECT_EQ(held->object, backing) << h.name << ": the busy page was taken away";
      // The flag records that a thread is asleep on this page, so that the release knows to wake
      // it.
      EXPECT_TRUE(held->flags & PG_WAITERS) << h.name;
      EXPECT_TRUE(backing->flags & OBJ_DEAD) << h.name << ": the backing object is being absorbed";
      EXPECT_EQ(top->backing_object, backing) << h.name;

      VM_OBJECT_LOCK(backing);
      mtx_lock(&vm_page_queue_mtx);
      h.release(held);
      mtx_unlock(&vm_page_queue_mtx);
      VM_OBJECT_UNLOCK(backing);
      // The second run lets the woken merger finish. Backing pages 1 and 2 become 0 and 1 of top,
      // so the held page goes from index 1 to 0.
      kernel_threads_run();
      EXPECT_EQ(top->backing_object, nullptr) << h.name;
      EXPECT_EQ(indexes(top), (std::vector<vm_pindex_t>{0, 1})) << h.name;
      EXPECT_EQ(held->object, top) << h.name;
      EXPECT_EQ(held->pindex, 0u) << h.name;
      vm_object_deallocate(top);
    }
  });
}

// A range removes exactly its own pages, wherever it starts (on a page,
// between pages, before the first, past the last) and wherever the page
// tree's root was left by the last lookup.
TEST_F(Objects, PageRemoveTakesExactlyTheRange) {
  // Inserted out of order so that the tree is not built by plain appending; indexes() still lists
  // them sorted.
  const std::vector<vm_pindex_t> pages = {9, 0, 5, 2, 6, 1, 12};
  struct row {
    // `end` is exclusive, and an `end` of 0 means no upper limit: {7, 0} removes 9 and 12, while
    // {10, 12} removes nothing because 12 itself is outside.
    vm_pindex_t start, end, root;  // root: the page looked up last
    std::vector<vm_pindex_t> left;
  };
  const row rows[] = {
      {2, 6, 12, {0, 1, 6, 9, 12}},  {3, 7, 0, {0, 1, 2, 9, 12}},   {0, 1, 9, {1, 2, 5, 6, 9, 12}},
      {7, 0, 1, {0, 1, 2, 5, 6}},    {13, 0, 5, {0, 1, 2, 5, 6, 9, 12}}, {10, 12, 6, {0, 1, 2, 5, 6, 9, 12}},
      {4, 5, 2, {0, 1, 2, 5, 6, 9, 12}}, {0, 0, 6, {}},               {6, 100, 9, {0, 1, 2, 5}},
  };
  for (const row &r : rows) {
    vm_object_t o = vm_object_allocate(OBJT_DEFAULT, 16);
    for (vm_pindex_t i : pages) add_page(o, i);
    VM_OBJECT_LOCK(o);
    // This lookup leaves the chosen page at the root, so the removal starts from a different tree
    // shape in each row.
    ASSERT_NE(vm_page_lookup(o, r.root), nullptr);
    vm_object_page_remove(o, r.start, r.end, 0);
    EXPECT_EQ(indexes(o), r.left) << "[" << r.start << ", " << r.end << ")";
    EXPECT_EQ(o->resident_count, static_cast<int>(r.left.size())) << "[" << r.start << ", " << r.end << ")";
    // Looking up each survivor checks that it can still be reached through the tree, not only
    // along the list.
    for (vm_pindex_t i : r.left) EXPECT_NE(vm_page_lookup(o, i), nullptr) << i;
    VM_OBJECT_UNLOCK(o);
    vm_object_deallocate(o);
  }
}

TEST_F(Objects, PageRemoveCleanOnlyKeepsDirtyPages) {
  vm_object_t o = vm_object_allocate(OBJT_DEFAULT, 8);
  add_page(o, 0, VM_PAGE_BITS_ALL);  // valid and dirty
  add_page(o, 1);                    // clean
  vm_page_t invalid = add_page(o, 2);
  // Cleared afterwards because add_page marks each page valid. With no dirty bits either, the page
  // goes in the clean-only pass.
  invalid->valid = 0;
  vm_page_t wired = add_page(o, 3, VM_PAGE_BITS_ALL);
  mtx_lock(&vm_page_queue_mtx);
  vm_page_wire(wired);
  mtx_unlock(&vm_page_queue_mtx);
  VM_OBJECT_LOCK(o);
  // A range of 0 to 0 covers the whole object, and the last argument limits the removal to clean
  // pages. Pages 0 and 3 stay because they are dirty.
  vm_object_page_remove(o, 0, 0, 1);
  EXPECT_EQ(indexes(o), (std::vector<vm_pindex_t>{0, 3}));
  EXPECT_EQ(wired->valid, VM_PAGE_BITS_ALL);
  // Dirty pages go as well this time. The wired page cannot be freed, so it keeps its place but
  // loses its valid contents.
  vm_object_page_remove(o, 0, 0, 0);
  EXPECT_EQ(indexes(o), (std::vector<vm_pindex_t>{3})) << "wired pages stay";
  EXPECT_EQ(wired->valid, 0);
  VM_OBJECT_UNLOCK(o);
  mtx_lock(&vm_page_queue_mtx);
  // Unwired first, so that the final deallocation can free the page.
  vm_page_unwire(wired, 0);
  mtx_unlock(&vm_page_queue_mtx);
  vm_object_deallocate(o);
}

TEST_F(Objects, Coalesce) {
  EXPECT_TRUE(vm_object_coalesce(nullptr, 0, PAGE_SIZE, PAGE_SIZE));
  vm_object_t o = vm_object_allocate(OBJT_DEFAULT, 2);
  // A region of 2 pages at offset 0 ends where the object does, so it grows by 3 pages to 5.
  EXPECT_TRUE(vm_object_coalesce(o, 0, 2 * PAGE_SIZE, 3 * PAGE_SIZE));
  EXPECT_EQ(o->size, 5u);
  vm_object_reference(o);
  // The object now has 5 pages, so growing from page 2 would run into pages the other reference
  // may use. Starting from page 5, as below, is fine even when shared.
  EXPECT_FALSE(vm_object_coalesce(o, 0, 2 * PAGE_SIZE, PAGE_SIZE)) << "shared, and 2 is not its end";
  EXPECT_TRUE(vm_object_coalesce(o, 0, 5 * PAGE_SIZE, PAGE_SIZE));
  vm_object_t v = vm_object_allocate(OBJT_VNODE, 2);
  // The region ends at the object's end and there is a single reference, so the refusal comes from
  // the object's type.
  EXPECT_FALSE(vm_object_coalesce(v, 0, 2 * PAGE_SIZE, PAGE_SIZE));
  vm_object_deallocate(o);
  vm_object_deallocate(o);
}

}  // namespace
