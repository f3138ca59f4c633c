// One case per process (as ctest runs them): the VM system starts once per process.
// The page-out scans on a started VM system, with the swap pager's
// write-out replaced by a recorder: how many dirty pages a scan launders,
// which neighbours join a cluster, what a flush does with each result,
// the idle zeroer's rounds and the cache-release daemon's rounds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board.h"
#include "machine/vmparam.h"
#include "sys/proc.h"
#include "sys/vmmeter.h"
#include "sys/malloc.h"
#include "vm/vm_contig.h"
#include "vm/vm_pageout.h"
#include "vm/vm_pager.h"
#include "vm/vm_zeroidle.h"
#include "vm_kernel_fixture.h"
#include "vm/swap_pager.h"
#include "../support/proc_table.h"

extern "C" int hz;

namespace {
// Each entry pairs the process passed to killproc with a copy of the reason, so a test can check
// both the victim and the wording.
std::vector<std::pair<struct proc *, std::string>> kills;
}  // namespace

extern "C" void __real_killproc(struct proc *p, const char *why);
// With the linker's wrap naming, calls to killproc land here and __real_killproc reaches the real
// routine. The kill is noted and then still carried out, so the victim's state afterwards is that
// of a real kill.
extern "C" void __wrap_killproc(struct proc *p, const char *why) {
  kills.emplace_back(p, why);
  __real_killproc(p, why);
}

namespace {

struct write_out {
  vm_pindex_t first;
  int count;
};
std::vector<write_out> writes;
std::vector<int> results;  // per page of the next write-out; PAGER_OK when short

bool clean_on_ok;  // the recorder's successful writes leave the pages clean

// Stands in for the swap pager's write-out. The results vector is read, not consumed, so the same
// answers serve each write-out until a test changes them. With results {PAGER_FAIL} and three
// pages, the first gets PAGER_FAIL and the other two PAGER_OK. Reading m[0] needs a count of at
// least one.
void record_putpages(vm_object_t, vm_page_t *m, int count, int, int *rtvals) {
  writes.push_back({m[0]->pindex, count});
  for (int i = 0; i < count; i++) {
    rtvals[i] = i < static_cast<int>(results.size()) ? results[i] : PAGER_OK;
    if (rtvals[i] == PAGER_OK && clean_on_ok) m[i]->dirty = 0;
  }
}

// Fixture that puts the started system under a constant memory shortage and swaps in the recorder,
// so each write-out a scan decides on shows up in `writes` and nothing reaches a swap device.
class Pageout : public VmKernel {
 protected:
  void SetUp() override {
    VmKernel::SetUp();
    hz = 100;
    // Ten ticks at hz 100 is a tenth of a second, the same pair the daemon's own target setup
    // arrives at.
    pageout_hogticks = 10;
    saved_ = swappagerops.pgo_putpages;
    swappagerops.pgo_putpages = record_putpages;
    writes.clear();
    results.clear();
    clean_on_ok = false;
    low_mem_sig_enabled = 0;
    // The margin is fixed here: with 50000 pages free the target becomes 60000. It has to follow
    // the base SetUp, which brings up the system whose free count is read.
    cnt.v_free_target = cnt.v_free_count + 10000;  // always short
    cnt.v_free_severe = 0;
  }
  void TearDown() override {
    // The real routine goes back before the base class tears down, so nothing after this test
    // reaches the recorder.
    swappagerops.pgo_putpages = saved_;
    VmKernel::TearDown();
  }

  // Dirty inactive pages of a fresh object at the given indices.
  static vm_object_t dirty_object(vm_pindex_t size, const std::vector<vm_pindex_t> &indices, unsigned flags = 0) {
    vm_object_t obj = vm_object_allocate(OBJT_DEFAULT, size);
    VM_OBJECT_LOCK(obj);
    for (vm_pindex_t i : indices) {
      // Grabbed without the busy mark, so the page needs no wakeup before a scan may take it.
      vm_page_t m = vm_page_grab(obj, i, ALLOC_NO_BUSY | ALLOC_RETRY);
      m->valid = VM_PAGE_BITS_ALL;
      m->dirty = VM_PAGE_BITS_ALL;
      // The page queue lock nests inside the object lock; the tests below take the two in the same
      // order.
      mtx_lock(&vm_page_queue_mtx);
      vm_page_deactivate(m);
      vm_page_flag_set(m, flags);
      mtx_unlock(&vm_page_queue_mtx);
    }
    VM_OBJECT_UNLOCK(obj);
    return obj;
  }
  // Takes the object lock itself, so callers fetch their pages before locking the object. The
  // pointer stays good only while the page remains in the object.
  static vm_page_t lookup(vm_object_t obj, vm_pindex_t i) {
    VM_OBJECT_LOCK(obj);
    vm_page_t m = vm_page_lookup(obj, i);
    VM_OBJECT_UNLOCK(obj);
    return m;
  }

  void (*saved_)(vm_object_t, vm_page_t *, int, int, int *) = nullptr;
};

TEST_F(Pageout, AScanLaundersAsManyDirtyPagesAsItMay) {
  struct {
    const char *what;
    int max_launder, disable, pass;
    unsigned flags;  // of the dirty pages
    size_t writes;
  } cases[] = {
      {"max_launder 0 still launders one", 0, 0, 0, PG_DIRTY_PASS, 1},
      {"max_launder 2", 2, 0, 0, PG_DIRTY_PASS, 2},
      {"a later pass has no limit", 0, 0, 1, PG_DIRTY_PASS, 3},
      {"anonymous write-out disabled", 32, 1, 1, PG_DIRTY_PASS, 0},
      {"a first trip round the queue first", 32, 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    vm_max_launder = c.max_launder;
    disable_swap_pageouts = c.disable;
    writes.clear();
    // The three pages lie 20 indices apart, so each write-out holds a single page and the number
    // of writes equals the number of pages laundered.
    vm_object_t obj = dirty_object(64, {0, 20, 40}, c.flags);
    vm_pageout_scan(c.pass);
    EXPECT_EQ(writes.size(), c.writes);
    for (const auto &w : writes) EXPECT_EQ(w.count, 1);  // no neighbours to cluster with
    for (vm_pindex_t i : {0, 20, 40}) {
      vm_page_t m = lookup(obj, i);
      EXPECT_EQ(m->dirty, VM_PAGE_BITS_ALL);  // the recorder writes nothing
      EXPECT_EQ(m->busy, 0);
      // In the last case the pages start without PG_DIRTY_PASS and must end with it: the first
      // scan only marks them and leaves them queued, and a later one may write them.
      if (c.writes == 0) {
        EXPECT_EQ(m->queue, PQ_INACTIVE);
        EXPECT_TRUE(m->flags & PG_DIRTY_PASS);
      }
    }
    EXPECT_EQ(obj->pip, 0);
    // The recorder left these pages dirty, so the object must go before the next case or its scan
    // would find them too.
    vm_object_deallocate(obj);
  }
}

// Page 10 with 5 to 20 dirty takes 9 and 8, stops at the multiple of 8, then takes 11 to 15: eight
// pages from 8. With only 4 to 12 dirty, going forwards ends at 12 with five pages, so the cluster
// turns back for 7, 6 and 5.
TEST_F(Pageout, ClustersGrowAroundThePageWithinTheirAlignment) {
  vm_pageout_page_count = 8;
  struct {
    const char *what;
    vm_pindex_t size, lo, hi;  // object pages; dirty pages [lo, hi]
    vm_pindex_t page, first;
    int count;
  } cases[] = {
      {"backwards to the boundary, then forwards", 64, 5, 20, 10, 8, 8},
      {"both ways stop early", 64, 8, 12, 10, 8, 5},
      {"backwards resumes past the boundary", 64, 4, 12, 10, 5, 8},
      {"an aligned page fills up backwards first", 64, 0, 20, 16, 9, 8},
      {"the end of the object", 12, 9, 11, 10, 9, 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<vm_pindex_t> idx;
    for (vm_pindex_t i = c.lo; i <= c.hi; i++) idx.push_back(i);
    vm_object_t obj = dirty_object(c.size, idx);
    writes.clear();
    vm_page_t m = lookup(obj, c.page);
    VM_OBJECT_LOCK(obj);
    mtx_lock(&vm_page_queue_mtx);
    // Called directly with both locks held, so the pages need no PG_DIRTY_PASS, which matters only
    // to the scan.
    EXPECT_EQ(vm_pageout_clean(m), c.count);
    mtx_unlock(&vm_page_queue_mtx);
    VM_OBJECT_UNLOCK(obj);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].first, c.first);
    EXPECT_EQ(writes[0].count, c.count);
    vm_object_deallocate(obj);
  }
}

TEST_F(Pageout, AFlushTreatsEachPageByItsResult) {
  vm_object_t obj = dirty_object(8, {0, 1, 2, 3, 4, 5});
  vm_page_t mc[6];
  for (int i = 0; i < 6; i++) mc[i] = lookup(obj, static_cast<vm_pindex_t>(i));
  // Entry i answers for mc[i], so the order here fixes which page each check below looks at.
  results = {PAGER_OK, PAGER_BAD, PAGER_FAIL, PAGER_ERROR, PAGER_AGAIN, PAGER_PEND};
  VM_OBJECT_LOCK(obj);
  mtx_lock(&vm_page_queue_mtx);
  EXPECT_EQ(vm_pageout_flush(mc, 6, 0), 2);  // OK and PEND count as paged out
  mtx_unlock(&vm_page_queue_mtx);
  EXPECT_EQ(mc[0]->queue, PQ_INACTIVE);
  EXPECT_EQ(mc[1]->dirty, 0);  // past the end: changes dropped
  EXPECT_EQ(mc[2]->queue, PQ_ACTIVE);
  EXPECT_EQ(mc[3]->queue, PQ_ACTIVE);
  EXPECT_EQ(mc[4]->queue, PQ_INACTIVE);
  EXPECT_EQ(mc[4]->dirty, VM_PAGE_BITS_ALL);
  for (int i = 0; i < 5; i++) EXPECT_EQ(mc[i]->busy, 0) << i;
  EXPECT_EQ(mc[5]->busy, 1);  // the pending write still holds its page
  EXPECT_EQ(obj->pip, 1);
  // Finishes the pending write by hand, as its completion would, so the page's busy count and the
  // object's pip are back to zero before the object is given up.
  mtx_lock(&vm_page_queue_mtx);
  vm_page_io_finish(mc[5]);
  mtx_unlock(&vm_page_queue_mtx);
  vm_object_pip_wakeup(obj);
  VM_OBJECT_UNLOCK(obj);
  vm_object_deallocate(obj);
}

TEST_F(Pageout, IdleZeroingTakesOneColourPerRound) {
  idlezero_enable = 1;
  zero_state = 0;
  vm_page_t first = vm_pageq_find(PQ_FREE, 0, 0);
  ASSERT_NE(first, nullptr);
  ASSERT_FALSE(first->flags & PG_ZEROED);
  // A nonzero word inside the page shows that the memory itself is cleared, not just the flag set.
  board_phys32(VM_PAGE_TO_PHYS(first) + 100) = 0xdeadbeef;
  int zeroed = vm_page_zero_count;
  uint32_t free = cnt.v_free_count;
  EXPECT_EQ(vm_page_zero_idle(), 1);
  EXPECT_TRUE(first->flags & PG_ZEROED);
  EXPECT_EQ(board_phys32(VM_PAGE_TO_PHYS(first) + 100), 0u);
  EXPECT_EQ(first->queue, PQ_FREE + first->color);
  EXPECT_EQ(vm_page_zero_count, zeroed + 1);
  EXPECT_EQ(cnt_prezero, 1);
  EXPECT_EQ(cnt.v_free_count, free);

  // Colour 5 offers a page already zeroed: no work, but the rover moves on.
  vm_page_t five = vm_pageq_find(PQ_FREE, 5, 0);
  vm_page_flag_set(five, PG_ZEROED);
  EXPECT_EQ(vm_page_zero_idle(), 1);
  EXPECT_EQ(cnt_prezero, 1);
  vm_page_t ten = vm_pageq_find(PQ_FREE, 10, 0);
  EXPECT_EQ(vm_page_zero_idle(), 1);
  EXPECT_EQ(cnt_prezero, 2);
  EXPECT_TRUE(ten->flags & PG_ZEROED);
  // The mark on this page was only pretended, so it is taken back before anyone relies on it.
  vm_page_flag_clear(five, PG_ZEROED);
}

TEST_F(Pageout, TheCacheIsReleasedOnePagePerColourUntilTheReserveIsMet) {
  vm_object_t obj = dirty_object(3, {0, 1, 2});
  VM_OBJECT_LOCK(obj);
  mtx_lock(&vm_page_queue_mtx);
  for (vm_pindex_t i = 0; i < 3; i++) {
    vm_page_t m = vm_page_lookup(obj, i);
    m->dirty = 0;
    vm_page_cache(m);
  }
  mtx_unlock(&vm_page_queue_mtx);
  VM_OBJECT_UNLOCK(obj);
  ASSERT_EQ(obj->resident_count, 3);
  // Sets the reserve two pages above the free count, so of the three cached pages two must be
  // freed and one must stay.
  cnt.v_free_reserved = cnt.v_free_count + 2;
  mtx_lock(&vm_page_queue_mtx);
  vm_uncache_round();
  mtx_unlock(&vm_page_queue_mtx);
  EXPECT_EQ(vm_uncache_freepg, 2);
  EXPECT_EQ(obj->resident_count, 1);
  EXPECT_EQ(cnt.v_free_count, cnt.v_free_reserved);
  vm_object_deallocate(obj);
}

TEST_F(Pageout, TheOldContiguousSearchLaundersADirtyPageOutOfItsWay) {
  vm_old_contigmalloc = 1;
  for (bool write_succeeds : {false, true}) {
    SCOPED_TRACE(write_succeeds);
    vm_object_t obj = dirty_object(1, {0});
    vm_page_t m = lookup(obj, 0);
    // The allowed address range below is exactly this one page, so the search can succeed only by
    // clearing it.
    vm_paddr_t pa = VM_PAGE_TO_PHYS(m);
    clean_on_ok = true;
    results = {write_succeeds ? PAGER_OK : PAGER_FAIL};
    writes.clear();
    void *p = contigmalloc(PAGE_SIZE, M_TEMP, 0, pa, pa + PAGE_SIZE, PAGE_SIZE, 0);
    ASSERT_FALSE(writes.empty());  // written synchronously on its own
    EXPECT_EQ(writes[0].count, 1);
    if (write_succeeds) {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(obj->resident_count, 0);  // cached, then taken for the run
      contigfree(p, PAGE_SIZE, M_TEMP);
    } else {
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(m->queue, PQ_ACTIVE);  // a failed write reactivates it
      EXPECT_EQ(m->dirty, VM_PAGE_BITS_ALL);
    }
    vm_object_deallocate(obj);
  }
}

// A process on the process list with one thread in the given state and
// `resident` pages in its address space.
struct user_process {
  struct proc p = {};
  struct ksegrp kg = {};
  struct thread td = {};
  user_process(pid_t pid, const char *name, long resident, int flags = 0, int state = TDS_RUNNING) {
    p.p_pid = pid;
    p.p_flag = flags;
    snprintf(p.p_comm, sizeof p.p_comm, "%s", name);
    mtx_init(&p.p_mtx, "process lock", nullptr, MTX_DEF);
    p.p_vmspace = vmspace_alloc(0, VM_MAXUSER_ADDRESS);
    // The count is invented, as no pages are mapped; the destructor sets it back to zero.
    p.p_vmspace->vm_pmap.pm_stats.resident_count = static_cast<uint32_t>(resident);
    p.p_ksegrps = &kg;
    kg.kg_proc = &p;
    kg.kg_threads = &td;
    td.td_proc = &p;
    td.td_ksegrp = &kg;
    td.td_state = state;
    proc_table_link(&p);
  }
  ~user_process() {
    proc_table_unlink(&p);
    p.p_vmspace->vm_pmap.pm_stats.resident_count = 0;
  }
};

TEST_F(Pageout, TheOutOfMemoryKillTakesTheLargestProcessAndSparesLowNumbersWhileSwapIsFree) {
  // The system process, the stopped one and process 1 each claim 5000 pages, far more than the two
  // real candidates, so a missing exemption would show as the wrong victim. While swap is free,
  // process 30 is passed over despite its 400 pages and process 60 dies with 100.
  user_process low(30, "low", 400), high(60, "high", 100), kernel(70, "kernel", 5000, P_SYSTEM),
      stopped(80, "stopped", 5000, 0, TDS_INHIBITED), big_init(1, "init", 5000);
  int saved_avail = swap_pager_avail, saved_full = swap_pager_full;
  struct {
    const char *what;
    int enabled, pass, avail, full;
    struct proc *victim;
  } cases[] = {
      {"disabled", 0, 1, 0, 2, nullptr},
      {"a first pass", 1, 0, 0, 2, nullptr},
      {"swap still free: process 30 is spared", 1, 1, 100, 1, &high.p},
      {"no swap left: the largest", 1, 1, 0, 2, &low.p},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    vmkill_bigprocs = c.enabled;
    swap_pager_avail = c.avail;
    swap_pager_full = c.full;
    kills.clear();
    // Reset for each case, so the -20 checked below comes from this round's kill.
    low.p.p_nice = high.p.p_nice = 0;
    vm_pageout_scan(c.pass);
    if (c.victim == nullptr) {
      EXPECT_TRUE(kills.empty());
      continue;
    }
    ASSERT_EQ(kills.size(), 1u);
    EXPECT_EQ(kills[0].first, c.victim);
    EXPECT_EQ(kills[0].second, "out of swap space");
    EXPECT_EQ(c.victim->p_nice, -20);
    EXPECT_FALSE(mtx_owned(&c.victim->p_mtx));
  }
  vmkill_bigprocs = 0;
  swap_pager_avail = saved_avail;
  swap_pager_full = saved_full;
}

}  // namespace
