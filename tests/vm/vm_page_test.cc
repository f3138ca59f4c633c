// Page queues, colours, the allocator's classes, freeing, holds, the page
// tree of an object, block bitmaps, bad frames and the contiguous pool size.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/param.h"
#include "sys/systm.h"
#include "sys/vmmeter.h"
#include "vm/kmem_test_util.h"
#include "vm/uma_int.h"
#include "vm/vm_contig.h"
#include "vm/vm_kern.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/pmap.h"

namespace {

// These tests drive the real page allocator over 256 made-up frames, so every address, colour and
// counter a case expects can be worked out by hand. The fixture sets the kernel's own page layer
// aside, queues test_pages frame by frame in its place, and hands the kernel's layer back when the
// case ends. Cases then allocate, free, hold or wire pages and read the outcome from the page's
// queue and flags and from cnt. Table cases may call SetUp again for each row to start from a full
// set of free pages. Panics are provoked in a child process, and two plain tests check arithmetic
// without the fixture.
constexpr long kFirst = 0x100;  // frame of the first test page
constexpr int kPages = 256;     // eight pages of each colour
vm_page test_pages[kPages];

// The page layer a case found: its array, queues and counters. The kernel's
// memory lives in those pages, so a case that put its own array in their
// place gives them back before the next case allocates.
struct page_layer {
  vm_page_t array;
  long array_size, first;
  struct vmmeter counts;
  int zero_count, deficit;
  uint32_t contig_count;
  time_t uptime;
  struct page_queue queues[PQ_COUNT];

  // Saves by moving: the queue lists are spliced into this object, while the scalars are copied.
  // It must run before SetUp points vm_page_array at test_pages, or the test's array would be
  // recorded as the kernel's.
  void take() {
    array = vm_page_array;
    array_size = vm_page_array_size;
    first = first_page;
    counts = cnt;
    zero_count = vm_page_zero_count;
    deficit = vm_pageout_deficit;
    contig_count = vm_phys_contig_count;
    uptime = time_uptime;
    for (int i = 0; i < PQ_COUNT; i++) move(vm_page_queues[i], queues[i]);
  }
  // Restores each value that take saved. Pages of the case still queued are dropped from the
  // global lists, because move empties its target first.
  void give_back() {
    for (int i = 0; i < PQ_COUNT; i++) move(queues[i], vm_page_queues[i]);
    vm_page_array = array;
    vm_page_array_size = array_size;
    first_page = first;
    cnt = counts;
    vm_page_zero_count = zero_count;
    vm_pageout_deficit = deficit;
    vm_phys_contig_count = contig_count;
    time_uptime = uptime;
  }
  // concat appends, so the target list is initialised first; whatever it held is forgotten, not
  // freed. The counters are copied and stay as they were in from.
  static void move(struct page_queue &from, struct page_queue &to) {
    to.pl.init();
    to.pl.concat(from.pl);
    to.cnt = from.cnt;
    to.lcnt = from.lcnt;
  }
};

// A private page array of kPages frames, all free, behind the real allocator.
class Pages : public ::testing::Test {
 protected:
  // Zeroed here and set up by _vm_object_allocate in SetUp. It is a member of the fixture, so it
  // must be off the global object list before the fixture is destroyed.
  struct vm_object obj = {};
  void SetUp() override {
    if (!uma_started()) uma_kmem_bootstrap();  // the kernel memory stand-in starts first
    // Several cases can share one process, so the mutex is initialised only if an earlier case or
    // the kernel start has not done it.
    if (!mtx_initialized(&Giant)) mtx_init(&Giant, "Giant", nullptr, MTX_DEF | MTX_RECURSE);
    // Without this guard a second SetUp would save test_pages as the kernel's array, and TearDown
    // would then give the kernel the wrong pages.
    if (!taken_) {  // a case that starts again keeps what the first start took
      mtx_lock(&vm_page_queue_mtx);
      kernel_pages_.take();
      mtx_unlock(&vm_page_queue_mtx);
      taken_ = true;
    }
    // The queue heads are emptied before the pages are zeroed, since the zeroing wipes the links
    // of pages that a previous start left queued.
    vm_pageq_init();
    memset(test_pages, 0, sizeof test_pages);
    // The array, its first frame and its size are set before any frame is added, as a physical
    // address is turned into its vm_page through them.
    vm_page_array = test_pages;
    first_page = kFirst;
    vm_page_array_size = kPages;
    // Cleared before the loop below, which counts the frames up again: afterwards v_page_count and
    // v_free_count are both 256.
    memset(&cnt, 0, sizeof cnt);
    for (int i = 0; i < kPages; i++) vm_pageq_add_new_page(ptoa(static_cast<vm_paddr_t>(kFirst + i)));
    vm_page_zero_count = 0;
    vm_phys_contig_count = 0;  // the pool's pages were the last case's array
    vm_pageout_deficit = 0;
    unlist();  // a case that starts again makes the object afresh
    _vm_object_allocate(OBJT_DEFAULT, 1024, &obj);
    listed_ = true;
  }
  // The object is this case's: it leaves the kernel's object list with it,
  // and the kernel gets its own pages back.
  void TearDown() override {
    // Done first, so that the object leaves the global list whatever the checks below find.
    unlist();
    // A page still owned by a kernel object would mean kernel memory resting on a frame whose
    // array is about to be swapped out, so each case must free what it made the kernel allocate.
    for (const vm_page &m : test_pages)
      EXPECT_TRUE(m.object != kernel_object && m.object != kmem_object)
          << "kernel memory kept frame " << std::hex << atop(m.phys_addr) << " of the case's array";
    mtx_lock(&vm_page_queue_mtx);
    kernel_pages_.give_back();
    mtx_unlock(&vm_page_queue_mtx);
  }
  page_layer kernel_pages_;
  bool taken_ = false;
  // Works any number of times: listed_ makes the second call a no-op, so SetUp can call it before
  // the object exists and TearDown after any start. Only the list entry goes; pages in the object
  // are not freed.
  void unlist() {
    if (!listed_) return;
    mtx_lock(&vm_object_list_mtx);
    vm_object_list.remove(&obj);
    mtx_unlock(&vm_object_list_mtx);
    listed_ = false;
  }
  bool listed_ = false;
  // Takes pages from the head until the queue is empty. They land on no queue and are not
  // allocated to anyone, yet the free count drops with them, which is how a case makes memory run
  // out.
  static void drain(int queue) {
    while (vm_page_t m = vm_page_queues[queue].pl.first()) vm_pageq_remove_nowakeup(m);
  }
  static vm_page_t page_at(vm_paddr_t frame) { return PHYS_TO_VM_PAGE(ptoa(frame)); }
};

TEST_F(Pages, StartUpQueuesEveryFrameByColour) {
  EXPECT_EQ(cnt.v_page_count, static_cast<uint32_t>(kPages));
  EXPECT_EQ(cnt.v_free_count, static_cast<uint32_t>(kPages));
  for (int c = 0; c < PQ_COLORS; c++) EXPECT_EQ(vm_page_queues[PQ_FREE + c].lcnt, kPages / PQ_COLORS);
  // Frame 0x100 is 8 * 32, so it has colour 0 and the frame at offset 37 has colour 37 - 32 = 5.
  vm_page_t m = page_at(kFirst + 37);
  EXPECT_EQ(m->color, (kFirst + 37) % PQ_COLORS);
  EXPECT_EQ(m->queue, PQ_FREE + m->color);
  // The lookup is bounded at both ends: one frame past the last and one before the first have no
  // page.
  EXPECT_EQ(PHYS_TO_VM_PAGE(ptoa(static_cast<vm_paddr_t>(kFirst + kPages))), nullptr);
  EXPECT_EQ(PHYS_TO_VM_PAGE(ptoa(static_cast<vm_paddr_t>(kFirst - 1))), nullptr);
}

TEST_F(Pages, ColourSearchAlternatesAroundTheWantedColour) {
  obj.color = 5;
  vm_page_t m = vm_page_alloc(&obj, 30, ALLOC_CLASS_NORMAL);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->color, 3) << "(index 30 + colour offset 5) mod 32";
  EXPECT_EQ(m->flags & PG_BUSY, PG_BUSY);
  // Empties the wanted colour itself, so the searches below must go on to other colours.
  drain(PQ_FREE + 3);
  // Each found colour is then emptied, so the next search shows the next step.
  const int order[] = {19, 18, 20, 17, 21, 16, 22, 15, 23, 14, 24, 13, 25, 12, 26, 11,
                       27, 10, 28, 9,  29, 8,  30, 7,  31, 6,  0,  5,  1,  4,  2};
  // The search for colour 3 starts half-way round, at 3 + 16 = 19, and closes in from both sides:
  // 18 is 3 + 15, 20 is 3 - 15 modulo 32, and so on to the neighbours 4 and 2. The 31 entries are
  // all the colours but 3.
  for (int want : order) {
    vm_page_t f = vm_pageq_find(PQ_FREE, 3, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->color, want);
    drain(PQ_FREE + want);
  }
  EXPECT_EQ(vm_pageq_find(PQ_FREE, 3, 0), nullptr);
  // Every free queue is empty by now, so even the interrupt class gets nothing. Index 31 is used
  // because obj already has a page at 30.
  EXPECT_EQ(vm_page_alloc(&obj, 31, ALLOC_CLASS_INTERRUPT), nullptr);
}

TEST_F(Pages, ZeroedPagesSitAtTheTailForThoseWhoPreferThem) {
  // With no object there is no colour offset, so index 7 asks for colour 7 directly.
  vm_page_t m = vm_page_alloc(nullptr, 7, ALLOC_CLASS_NORMAL | ALLOC_NO_OBJECT);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->color, 7);
  EXPECT_EQ(m->flags & PG_BUSY, 0) << "no-object pages are not left busy";
  mtx_lock(&vm_page_queue_mtx);
  vm_page_free_zero(m);
  mtx_unlock(&vm_page_queue_mtx);
  EXPECT_EQ(vm_page_zero_count, 1);
  EXPECT_EQ(vm_page_queues[PQ_FREE + 7].pl.last(), m);
  // The colour 7 queue holds eight pages again with m last, so a plain request gets one of the
  // other seven and leaves the zeroed page for the next request.
  vm_page_t plain = vm_page_alloc(nullptr, 7, ALLOC_NO_OBJECT);
  EXPECT_NE(plain, m) << "a request without ALLOC_ZERO takes the head";
  vm_page_t z = vm_page_alloc(nullptr, 7, ALLOC_NO_OBJECT | ALLOC_ZERO);
  EXPECT_EQ(z, m);
  EXPECT_TRUE(z->flags & PG_ZEROED);
  EXPECT_EQ(vm_page_zero_count, 0);
}

// A clean, unmapped page of obj in the cache.
vm_page_t cached_page(vm_object_t obj, vm_pindex_t idx) {
  vm_page_t m = vm_page_alloc(obj, idx, ALLOC_CLASS_INTERRUPT);
  m->valid = VM_PAGE_BITS_ALL;
  mtx_lock(&vm_page_queue_mtx);
  vm_page_wakeup(m);
  vm_page_activate(m);
  vm_page_cache(m);
  mtx_unlock(&vm_page_queue_mtx);
  return m;
}

// Each row puts the free count exactly at the reserve and asks which classes still get a page, and
// whether it comes from the cache or the free queues. With a cached page at hand, normal and
// system requests reclaim it, while an interrupt request takes a free page.
TEST_F(Pages, ClassesAtTheReserve) {
  struct Case {
    const char *what;
    int cls;
    bool with_cache;
    uint32_t interrupt_min_below_free;  // v_interrupt_free_min = free - this
    bool gets_page;
    bool gets_cached;
  } cases[] = {
      {"normal, empty cache", ALLOC_CLASS_NORMAL, false, 1, false, false},
      {"normal reclaims a cache page", ALLOC_CLASS_NORMAL, true, 1, true, true},
      {"system, empty cache, above the interrupt minimum", ALLOC_CLASS_SYSTEM, false, 1, true, false},
      {"system, empty cache, at the interrupt minimum", ALLOC_CLASS_SYSTEM, false, 0, false, false},
      {"system with a cache reclaims it", ALLOC_CLASS_SYSTEM, true, 1, true, true},
      {"interrupt takes a free page", ALLOC_CLASS_INTERRUPT, true, 0, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Rows change the counters and use index 3, so each one needs fresh queues and a fresh object.
    SetUp();
    // Index 35 has the colour of index 3, so the reclaimed page is the one taken.
    vm_page_t cached = c.with_cache ? cached_page(&obj, 35) : nullptr;
    // Set after the cached page is made, since that changes the free count. Without a cache the
    // count is 256, so the reserve is 256 and the interrupt minimum is 255 or 256. A system
    // request succeeds at 256 free over a minimum of 255 and fails when both are 256.
    cnt.v_free_reserved = cnt.v_free_count;
    cnt.v_interrupt_free_min = cnt.v_free_count - c.interrupt_min_below_free;
    int deficit = vm_pageout_deficit;
    vm_page_t m = vm_page_alloc(&obj, 3, c.cls);
    EXPECT_EQ(m != nullptr, c.gets_page);
    if (m != nullptr) EXPECT_EQ(m == cached, c.gets_cached);
    // A refused request adds one to the deficit; a successful one leaves it alone.
    EXPECT_EQ(vm_pageout_deficit, deficit + (c.gets_page ? 0 : 1));
    if (c.gets_cached) EXPECT_EQ(cnt.v_cache_count, 0u);
  }
}

TEST_F(Pages, ContiguousObjectsUseOnlyThePool) {
  obj.flags |= OBJ_PHYS_CONTIG;
  EXPECT_EQ(vm_page_alloc(&obj, 0, ALLOC_CLASS_INTERRUPT), nullptr) << "empty pool, full free queues";
  // Unlike a refusal at the reserve, an empty contiguous pool does not add to the pageout deficit.
  EXPECT_EQ(vm_pageout_deficit, 0);
  vm_page_t p = page_at(kFirst + 5);
  // The page leaves its free queue before it joins the pool, because it can be linked on only one
  // queue at a time.
  vm_pageq_remove_nowakeup(p);
  vm_add_phys_contig_page(p->phys_addr);
  EXPECT_EQ(vm_phys_contig_count, 1u);
  vm_page_t m = vm_page_alloc(&obj, 0, ALLOC_CLASS_NORMAL);
  ASSERT_EQ(m, p);
  EXPECT_TRUE(m->flags & PG_PHYS_CONTIG);
  EXPECT_EQ(vm_phys_contig_count, 0u);
  mtx_lock(&vm_page_queue_mtx);
  vm_page_free(m);
  mtx_unlock(&vm_page_queue_mtx);
  EXPECT_EQ(m->queue, PQ_PHYS_CONTIG) << "pool pages go back to the pool";
  EXPECT_EQ(vm_phys_contig_count, 1u);
}

TEST_F(Pages, HeldPagesParkUntilTheLastUnhold) {
  vm_page_t m = vm_page_alloc(&obj, 9, ALLOC_CLASS_NORMAL);
  // Read after the allocation, so the final count is one higher once the page is really free.
  uint32_t free_before = cnt.v_free_count;
  mtx_lock(&vm_page_queue_mtx);
  vm_page_hold(m);
  vm_page_hold(m);
  // Freeing a held page detaches it from its object at once but parks it on PQ_HOLD. Of the two
  // holds, dropping the first changes nothing and dropping the second sends the page to its free
  // queue.
  vm_page_free(m);
  EXPECT_EQ(m->queue, PQ_HOLD);
  EXPECT_EQ(cnt.v_active_count, 1u) << "the hold queue counts as active";
  EXPECT_EQ(m->object, nullptr);
  vm_page_unhold(m);
  EXPECT_EQ(m->queue, PQ_HOLD);
  vm_page_unhold(m);
  mtx_unlock(&vm_page_queue_mtx);
  EXPECT_EQ(m->queue, PQ_FREE + m->color);
  EXPECT_EQ(cnt.v_active_count, 0u);
  EXPECT_EQ(cnt.v_free_count, free_before + 1);
}

TEST_F(Pages, WiringTakesPagesOffTheQueues) {
  vm_page_t m = vm_page_alloc(&obj, 2, ALLOC_CLASS_NORMAL);
  mtx_lock(&vm_page_queue_mtx);
  vm_page_activate(m);
  EXPECT_EQ(m->act_count, ACT_INIT);
  // v_wire_count counts wired pages, not wirings: two wirings of one page give 1, and the page
  // rejoins a queue only when the second is undone.
  vm_page_wire(m);
  vm_page_wire(m);
  EXPECT_EQ(m->queue, PQ_NONE);
  EXPECT_EQ(cnt.v_wire_count, 1u);
  EXPECT_EQ(cnt.v_active_count, 0u);
  // The 0 sends the page to the inactive queue, not the active one, after the last unwire.
  vm_page_unwire(m, 0);
  EXPECT_EQ(m->queue, PQ_NONE);
  vm_page_unwire(m, 0);
  EXPECT_EQ(m->queue, PQ_INACTIVE);
  EXPECT_EQ(cnt.v_wire_count, 0u);
  EXPECT_EQ(cnt.v_inactive_count, 1u);
  mtx_unlock(&vm_page_queue_mtx);
}

using PagesDeath = Pages;

TEST_F(PagesDeath, BrokenFreesPanic) {
  struct Case {
    const char *what;
    // Brings a freshly allocated page into the state that the following vm_page_free must refuse.
    // In the "free" row this is itself a free, so the second one panics.
    void (*prepare)(vm_page_t);
    const char *message;
  } cases[] = {
      {"free", [](vm_page_t m) { vm_page_free(m); }, "vm_page_free: freeing free page"},
      {"soft busy", [](vm_page_t m) { vm_page_io_start(m); }, "vm_page_free: freeing busy page"},
      {"wired", [](vm_page_t m) { vm_page_wire(m); }, "vm_page_free: freeing wired page"},
      {"wired twice", [](vm_page_t m) { vm_page_wire(m); vm_page_wire(m); },
       "vm_page_free: invalid wire count \\(2\\)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The statement runs in a child process, so a broken page or a held mutex never reaches the
    // next row. The console is sent to stderr because that is where the message is matched, as a
    // regular expression; hence the escaped parentheses in the table.
    EXPECT_EXIT(
        {
          console_to_stderr();
          vm_page_t m = vm_page_alloc(nullptr, 0, ALLOC_NO_OBJECT);
          mtx_lock(&vm_page_queue_mtx);
          c.prepare(m);
          vm_page_free(m);
        },
        testing::ExitedWithCode(3), c.message);
  }
  EXPECT_EXIT(
      {
        console_to_stderr();
        vm_page_t m = vm_page_alloc(nullptr, 0, ALLOC_NO_OBJECT);
        vm_page_unwire(m, 0);
      },
      testing::ExitedWithCode(3), "vm_page_unwire: invalid wire count: 0");
}

TEST_F(Pages, ObjectTreeKeepsThePageListSorted) {
  // Deliberately unsorted, with close neighbours and wide gaps, so that sorted order in the list
  // must come from the insertion and not from the order of calls.
  const vm_pindex_t idx[] = {40, 7, 900, 8, 0, 33, 512, 6, 41, 1000};
  std::vector<vm_page_t> in;
  for (vm_pindex_t i : idx) in.push_back(vm_page_alloc(&obj, i, ALLOC_CLASS_NORMAL));
  EXPECT_EQ(obj.resident_count, 10);
  for (size_t k = 0; k < in.size(); k++) EXPECT_EQ(vm_page_lookup(&obj, idx[k]), in[k]);
  EXPECT_EQ(vm_page_lookup(&obj, 39), nullptr);
  EXPECT_EQ(vm_page_lookup(&obj, 5000), nullptr);
  // Remove a few, in an order that exercises both subtrees.
  for (vm_pindex_t gone : {vm_pindex_t(7), vm_pindex_t(1000), vm_pindex_t(33)}) {
    // Freeing also removes the page from its object, so the tree, the list and resident_count must
    // all lose it.
    vm_page_t m = vm_page_lookup(&obj, gone);
    mtx_lock(&vm_page_queue_mtx);
    vm_page_free(m);
    mtx_unlock(&vm_page_queue_mtx);
  }
  std::vector<vm_pindex_t> listed;
  for (vm_page_t m = obj.pages.first(); m != nullptr; m = obj.pages.next(m)) listed.push_back(m->pindex);
  EXPECT_EQ(listed, (std::vector<vm_pindex_t>{0, 6, 8, 40, 41, 512, 900}));
  for (vm_pindex_t i : listed) EXPECT_EQ(vm_page_lookup(&obj, i)->pindex, i);
  EXPECT_EQ(vm_page_lookup(&obj, 7), nullptr);
  EXPECT_EQ(obj.resident_count, 7);
  // Index 512 survived the removals, so a second page there is refused with a panic, again in a
  // child process.
  EXPECT_EXIT(
      {
        console_to_stderr();
        vm_page_alloc(&obj, 512, ALLOC_CLASS_NORMAL);
      },
      testing::ExitedWithCode(3), "vm_page_insert: offset already allocated");
}

// One bit stands for each 512-byte block, and any block the range touches counts whole. Bytes 511
// and 512 lie in blocks 0 and 1, giving 0x03; byte 4095 lies in block 7, giving 0x80; an empty
// range gives 0.
TEST(PageBits, BlockRanges) {
  struct {
    int base, size, bits;
  } cases[] = {{0, 4096, 0xff}, {100, 1, 0x01}, {511, 2, 0x03}, {0, 0, 0}, {512, 512, 0x02}, {4095, 1, 0x80}};
  for (auto &c : cases) EXPECT_EQ(vm_page_bits(c.base, c.size), c.bits) << c.base << "+" << c.size;
}

TEST_F(Pages, ValidAndDirtyBlocks) {
  vm_page_t m = vm_page_alloc(&obj, 4, ALLOC_CLASS_NORMAL);
  m->valid = 0x05;  // the edge blocks of the range are valid: nothing to zero
  m->dirty = 0x0f;
  // Bytes 100 to 1099 touch blocks 0 to 2, mask 0x07. Valid becomes 0x05 | 0x07 = 0x07, and dirty
  // 0x0f loses those bits and keeps 0x08.
  vm_page_set_validclean(m, 100, 1000);
  EXPECT_EQ(m->valid, 0x07);
  EXPECT_EQ(m->dirty, 0x08);
  EXPECT_TRUE(vm_page_is_valid(m, 0, 1536));
  // Byte 1536 is the first of block 3, which is not valid, so one byte more than 1536 makes the
  // answer false.
  EXPECT_FALSE(vm_page_is_valid(m, 0, 1537));
  vm_page_clear_dirty(m, 1536, 512);
  EXPECT_EQ(m->dirty, 0x00);
  int generation = obj.generation;
  // Dropping valid bits also bumps the object's generation, which tells a reader that its contents
  // changed.
  vm_page_set_invalid(m, 0, 512);
  EXPECT_EQ(m->valid, 0x06);
  EXPECT_EQ(obj.generation, generation + 1);
  m->flags |= PG_SKIP_SYNC;
  m->valid = VM_PAGE_BITS_ALL;
  vm_page_set_validclean(m, 0, PAGE_SIZE);
  EXPECT_EQ(m->dirty, 0);
  EXPECT_EQ(m->flags & PG_SKIP_SYNC, 0) << "a whole valid, clean page is synced again";
  m->valid = 0;
  EXPECT_FALSE(vm_page_is_valid(m, 0, 0)) << "an invalid page holds no range";
}

// Builds an environment in the kernel's layout: strings that each end in a zero byte, then an
// empty string to end the list. The size() + 1 copies the first terminator and push_back adds the
// second.
struct env_block {
  std::vector<char> bytes;
  explicit env_block(const std::string &text) {
    bytes.assign(text.c_str(), text.c_str() + text.size() + 1);
    bytes.push_back('\0');
  }
};

TEST_F(Pages, BadFramesFromTheEnvironmentAreSkipped) {
  struct Case {
    const char *value;
    std::vector<vm_paddr_t> skipped;
  } cases[] = {
      {"0x101000,0x102fff", {0x101000, 0x102000}},
      {"0x101000;0x102000", {0x101000}},
      {"  1052672 0x103000", {0x101000, 0x103000}},
      {"junk", {}},
  };
  // In the rows, an address inside a frame marks the whole frame, so 0x102fff skips 0x102000.
  // Commas and spaces separate entries, decimal is accepted (1052672 is 0x101000), and a semicolon
  // or a word that is no number ends the list without error.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    env_block env(std::string("vm.blacklist=") + c.value);
    // Points into env, which lives for one pass only, so the pointer is cleared at the end of the
    // pass.
    kern_envp = env.bytes.data();
    vm_pageq_init();
    memset(test_pages, 0, sizeof test_pages);
    uint32_t before = cnt.v_page_count = 0;
    std::string out = kernel_output([] {
      for (vm_paddr_t f = 0x100; f < 0x104; f++) vm_pageq_add_new_page(ptoa(f));
    });
    std::string want;
    for (vm_paddr_t pa : c.skipped) {
      char line[64];
      snprintf(line, sizeof line, "Skipping page with pa 0x%jx\n", static_cast<uintmax_t>(pa));
      want += line;
      EXPECT_EQ(PHYS_TO_VM_PAGE(pa)->queue, PQ_NONE);
    }
    EXPECT_EQ(out, want);
    // Four frames are offered and the skipped ones are not counted: with two skipped, v_page_count
    // is 2.
    EXPECT_EQ(cnt.v_page_count, before + 4 - c.skipped.size());
    kern_envp = nullptr;
  }
}

// Frames 0x100-0x1ff are physical 0x100000-0x1fffff.
TEST_F(Pages, ContiguousRunsHonourWindowAlignmentAndBoundary) {
  struct Case {
    const char *what;
    int npages;
    // The window runs from low up to but not including high, and the highest fitting run wins: two
    // pages below 0x150000 start at 0x14e000. With a boundary of 0x10000, the run at 0x11f000
    // would cross 0x120000, so 0x11e000 is taken instead; if low is already 0x11f000, nothing
    // fits.
    vm_paddr_t low, high, alignment, boundary, want;  // want 0: none
  } cases[] = {
      {"from the top of the window", 1, 0, 0x200000, 1, 0, 0x1ff000},
      {"a window below the memory's end", 2, 0x100000, 0x150000, 1, 0, 0x14e000},
      {"aligned", 3, 0, 0x200000, 0x10000, 0, 0x1f0000},
      {"never across a boundary", 2, 0x11e000, 0x121000, 1, 0x10000, 0x11e000},
      {"the only run crosses", 2, 0x11f000, 0x121000, 1, 0x10000, 0},
      {"window smaller than the run", 3, 0x100000, 0x102000, 1, 0, 0},
      {"above memory", 1, 0x300000, 0x400000, 1, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    uint32_t free_before = cnt.v_free_count;
    vm_page_t m = vm_page_alloc_contig(c.npages, c.low, c.high, c.alignment, c.boundary);
    if (c.want == 0) {
      EXPECT_EQ(m, nullptr);
      // A failed search must leave the free count as it was.
      EXPECT_EQ(cnt.v_free_count, free_before);
      continue;
    }
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->phys_addr, c.want);
    for (int i = 0; i < c.npages; i++) {
      EXPECT_EQ(m[i].queue, PQ_NONE);
      // PG_ZEROED is masked out because it may remain from the page's earlier state; PG_NO_PV must
      // be the only other flag.
      EXPECT_EQ(m[i].flags & ~PG_ZEROED, PG_NO_PV);
      EXPECT_EQ(m[i].valid, VM_PAGE_BITS_ALL);
    }
    EXPECT_EQ(cnt.v_free_count, free_before - c.npages);
    vm_page_release_contig(m, c.npages);
    EXPECT_EQ(cnt.v_free_count, free_before);
  }
}

TEST_F(Pages, ContiguousRunsStepOverBusyPagesAndReclaimTheCache) {
  vm_page_t top = page_at(0x1ff);
  // Take the page just below the top out of the free queues.
  vm_page_t below = page_at(0x1fe);
  vm_pageq_remove_nowakeup(below);
  // With frame 0x1fe gone, 0x1ff is free but alone, so the highest pair is 0x1fc and 0x1fd.
  vm_page_t m = vm_page_alloc_contig(2, 0, 0x200000, 1, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->phys_addr, 0x1fc000u) << "the run lies wholly below the used page";
  EXPECT_TRUE(vm_page_is_free(top));
  vm_page_release_contig(m, 2);
  // A clean cached page is freed and taken into the run.
  vm_page_t c = cached_page(&obj, 77);
  ASSERT_TRUE(vm_page_is_cached(c));
  // The window is exactly one page wide, so the cached page is the only one that can satisfy the
  // request.
  m = vm_page_alloc_contig(1, c->phys_addr, c->phys_addr + PAGE_SIZE, 1, 0);
  ASSERT_EQ(m, c);
  EXPECT_EQ(c->object, nullptr);
  EXPECT_EQ(cnt.v_cache_count, 0u);
}

TEST_F(Pages, ContigmallocMapsWiredMemoryAndChargesWholePages) {
  // A baseline, since M_TEMP may already be charged for other memory; the checks compare against
  // it.
  unsigned long used = malloc_type_mem_used(M_TEMP);
  uint32_t free_before = cnt.v_free_count;
  void *p = contigmalloc(2 * PAGE_SIZE, M_TEMP, 0, 0, 0x200000, PAGE_SIZE, 0);
  ASSERT_NE(p, nullptr);
  // Writes to both pages, which shows that the whole range is mapped.
  memset(p, 0x5a, 2 * PAGE_SIZE);
  EXPECT_EQ(malloc_type_mem_used(M_TEMP), used + 2 * PAGE_SIZE);
  vm_page_t first = PHYS_TO_VM_PAGE(pmap_kextract(reinterpret_cast<vm_offset_t>(p)));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->wire_count, 1);
  EXPECT_EQ(first->object, kernel_object);
  // Neighbouring entries of the page array are neighbouring frames, so first + 1 proves that the
  // memory is physically contiguous.
  EXPECT_EQ(PHYS_TO_VM_PAGE(pmap_kextract(reinterpret_cast<vm_offset_t>(p) + PAGE_SIZE)), first + 1);
  contigfree(p, 2 * PAGE_SIZE, M_TEMP);
  EXPECT_EQ(malloc_type_mem_used(M_TEMP), used);
  EXPECT_EQ(cnt.v_free_count, free_before);
  void *one = contigmalloc(1, M_TEMP, 0, 0, 0x200000, 1, 0);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(malloc_type_mem_used(M_TEMP), used + PAGE_SIZE) << "one byte charges a page";
  contigfree(one, 1, M_TEMP);
  // Four pages cannot fit a window of two, so the call fails and both the charge and the free
  // count must be back at their starting values.
  EXPECT_EQ(contigmalloc(4 * PAGE_SIZE, M_TEMP, 0, 0x100000, 0x102000, 1, 0), nullptr);
  EXPECT_EQ(malloc_type_mem_used(M_TEMP), used);
  EXPECT_EQ(cnt.v_free_count, free_before) << "a refused request keeps no pages";
}

TEST_F(Pages, OutOfPagesReportsAreRateLimited) {
  for (int q = PQ_FREE; q < PQ_FREE + PQ_COLORS; q++) drain(q);
  ASSERT_EQ(cnt.v_free_count, 0u);
  kmem_out_of_pages_count = 0;
  kmem_out_of_pages_logged = 0;
  // A report is due once 60 seconds have passed since the last one, while every failure is
  // counted. After the report at 160, uptime 219 is 59 seconds on and stays silent; 220 is exactly
  // 60 and prints count 5, the silent failures included.
  struct {
    time_t uptime;
    const char *logged;
  } steps[] = {
      {100, "Kernel out of physical pages (error count: 1)\n"},
      {130, ""},
      {160, "Kernel out of physical pages (error count: 3)\n"},
      {219, ""},
      {220, "Kernel out of physical pages (error count: 5)\n"},
  };
  for (auto &st : steps) {
    time_uptime = st.uptime;
    std::string out = kernel_output([] { EXPECT_EQ(kmem_malloc(kernel_map, PAGE_SIZE, M_NOWAIT), 0u); });
    EXPECT_EQ(out, st.logged) << "at " << st.uptime;
  }
  EXPECT_EQ(kmem_out_of_pages_count, 5);
}

TEST_F(Pages, DebuggerShowsQueueLengths) {
  vm_page_t m = vm_page_alloc(&obj, 0, ALLOC_CLASS_NORMAL);  // colour of index 0
  mtx_lock(&vm_page_queue_mtx);
  vm_page_wakeup(m);
  vm_page_activate(m);
  mtx_unlock(&vm_page_queue_mtx);
  std::string want = "PQ_FREE:";
  // Each colour starts with 256 / 32 = 8 free pages, and the one m came from has 7.
  for (int c = 0; c < PQ_COLORS; c++) want += c == m->color ? " 7" : " 8";
  want += "\nPQ_CACHE:";
  for (int c = 0; c < PQ_COLORS; c++) want += " 0";
  want += "\nPQ_ACTIVE: 1, PQ_INACTIVE: 0\nPQ_PHYS_CONTIG: 0\n";
  EXPECT_EQ(kernel_output([] { vm_page_print_pageq_info(); }), want);
  std::string info = kernel_output([] { vm_page_print_page_info(); });
  // rfind from position 0 matches only at the very start, so these two lines must come first; the
  // 255 is 256 less the page allocated above.
  EXPECT_EQ(info.rfind("cnt.v_free_count: 255\ncnt.v_cache_count: 0\n", 0), 0u) << info;
  EXPECT_NE(info.find("\nvm_phys_contig_count: 0\n"), std::string::npos) << info;
}

// The sizes go in steps whose upper limits are inclusive: 128 MiB still gets the 5792 pages of 64
// MiB, while 129 MiB gets 22176. The pairs at 256 and 257 and at 1024 and 1025 MiB pin two more
// such edges.
TEST(ContigPool, SizeByInstalledMemory) {
  constexpr uint64_t MiB = 1 << 20;
  struct {
    uint64_t bytes;
    int pages;
  } cases[] = {{64 * MiB, 5792},   {128 * MiB, 5792},  {129 * MiB, 22176},  {256 * MiB, 22176},
               {257 * MiB, 38560}, {512 * MiB, 54944}, {1024 * MiB, 82080}, {1025 * MiB, 109216}};
  for (auto &c : cases) EXPECT_EQ(vm_phys_contig_pool_pages(c.bytes), c.pages) << c.bytes / MiB << " MiB";
}

}  // namespace
