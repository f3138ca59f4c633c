// One case per process (as ctest runs them): the VM system starts once per process.
// The swap pager on a started VM system, over swap devices of the test's
// own: each keeps its pages in host memory, logs every transfer and can
// fail reads or writes. Pages go out through the page-out flush, the way
// the page-out daemon sends them, and come back through the pager.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "board.h"
#include "console.h"
#include "sys/buf.h"
#include "sys/lockmgr.h"
#include "sys/mount.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/vmmeter.h"
#include "vm/swap_pager.h"
#include "vm/vm_pageout.h"
#include "vm/vm_pager.h"
#include "test_vnode.h"
#include "vm_kernel_fixture.h"

extern "C" int vm_pageout_flush(vm_page_t *mc, int count, int flags);

namespace {

constexpr int kPbufs = 256;

struct transfer {
  int cmd;
  int64_t blkno;  // in the swap block space
  int pages;
  bool async;     // the buffer was marked asynchronous
  bool waited;    // the issuer waits for it
  int sync_pool, async_pool;  // the pool counts while it runs
};

// A swap device in host memory.
struct test_swap {
  std::vector<unsigned char> data;
  std::vector<transfer> log;
  bool read_error = false, write_error = false;
  struct swdev *sp = nullptr;
};

void t_strategy(struct buf *bp, struct swdev *sp) {
  auto *d = static_cast<test_swap *>(sp->sw_id);
  int pages = bp->b_bcount / static_cast<int>(PAGE_SIZE);
  d->log.push_back({bp->b_iocmd, bp->b_blkno, pages, (bp->b_flags & B_ASYNC) != 0, bp->b_iodone == bdone,
                    nsw_wcount_sync, nsw_wcount_async});
  EXPECT_TRUE(bp->b_flags & B_PAGING);
  // No transfer reaches past its device.
  EXPECT_GE(bp->b_blkno, sp->sw_first);
  EXPECT_LE(bp->b_blkno + pages, sp->sw_end);
  bool fail = bp->b_iocmd == BIO_READ ? d->read_error : d->write_error;
  if (fail) {
    bp->b_ioflags |= BIO_ERROR;
    bp->b_error = EIO;
  } else {
    unsigned char *disk = d->data.data() + (bp->b_blkno - sp->sw_first) * PAGE_SIZE;
    if (bp->b_iocmd == BIO_READ)
      memcpy(bp->b_data, disk, static_cast<size_t>(bp->b_bcount));
    else
      memcpy(disk, bp->b_data, static_cast<size_t>(bp->b_bcount));
  }
  bufdone(bp);
}

void t_close(struct thread *, struct swdev *) {}

// A swap file's blocks, reached through its vnode's buffer object.
struct {
  std::vector<unsigned char> data;
  std::vector<std::pair<int, int64_t>> log;  // command, byte offset
} tfile;

void t_file_strategy(struct bufobj *, struct buf *bp) {
  tfile.log.push_back({bp->b_iocmd, bp->b_iooffset});
  unsigned char *at = tfile.data.data() + bp->b_iooffset;
  if (bp->b_iocmd == BIO_READ)
    memcpy(bp->b_data, at, static_cast<size_t>(bp->b_bcount));
  else
    memcpy(at, bp->b_data, static_cast<size_t>(bp->b_bcount));
  bufdone(bp);
}

unsigned char pattern(vm_pindex_t pindex, size_t i) { return static_cast<unsigned char>(pindex * 31 + i * 7 + 3); }

class SwapPager : public VmKernel {
 protected:
  // An oversized device's block map takes more kernel map entries than
  // the start-up reserve holds on the default memory (this fixture runs no
  // second VM start-up step).
  uint64_t board_memory() const override { return 64u << 20; }
  void SetUp() override {
    VmKernel::SetUp();
    if (HasFatalFailure()) return;
    mtx_init(&proc_.p_mtx, "process lock", nullptr, MTX_DEF);
    td_.td_proc = &proc_;
    PCPU_SET(curthread, &td_);
    if (mtxpool_lockbuilder == nullptr)
      mtxpool_lockbuilder = mtx_pool_create("lockbuilder mtxpool", 128, MTX_NOWITNESS | MTX_QUIET);
    if (!mtx_initialized(&rbreqlock)) mtx_init(&rbreqlock, "runningbufspace lock", nullptr, MTX_DEF);
    vm_offset_t lo, hi;
    pager_map = kmem_suballoc(kernel_map, &lo, &hi, static_cast<vm_size_t>(kPbufs) * PBUF_WINDOW);
    nswbuf = kPbufs;
    swbuf = pbufs_;
    vm_pager_bufferinit();
    swap_pager_swap_init();
  }
  void TearDown() override {
    pageproc_td = nullptr;
    PCPU_SET(curthread, nullptr);
    VmKernel::TearDown();
  }

  // A device of `pages` pages (the first two never used).
  test_swap *add_device(int pages) {
    auto *d = &devs_[ndevs_++];
    d->data.assign(static_cast<size_t>(pages) * PAGE_SIZE, 0);
    swaponsomething(nullptr, d, static_cast<uint64_t>(pages) * (PAGE_SIZE / DEV_BSIZE), t_strategy, t_close,
                    SWAPDEV_NODEV);
    d->sp = swtailq.last();
    return d;
  }

  // An anonymous object of n pages, each valid and dirty with its pattern.
  vm_object_t filled_object(int n, int type = OBJT_DEFAULT) {
    vm_object_t o = vm_pager_allocate(type, nullptr, static_cast<uint64_t>(n) * PAGE_SIZE, VM_PROT_ALL, 0);
    VM_OBJECT_LOCK(o);
    for (int i = 0; i < n; i++) {
      vm_page_t m = vm_page_alloc(o, static_cast<vm_pindex_t>(i), ALLOC_CLASS_NORMAL);
      unsigned char *p = bytes(m);
      for (size_t b = 0; b < PAGE_SIZE; b++) p[b] = pattern(m->pindex, b);
      m->valid = VM_PAGE_BITS_ALL;
      mtx_lock(&vm_page_queue_mtx);
      vm_page_dirty(m);
      vm_page_wakeup(m);
      vm_page_deactivate(m);
      mtx_unlock(&vm_page_queue_mtx);
    }
    VM_OBJECT_UNLOCK(o);
    return o;
  }
  // What f writes to the console.
  template <class F>
  static std::string console_of(F f) {
    console_capture out;
    f();
    return out.text();
  }
  static unsigned char *bytes(vm_page_t m) {
    return static_cast<unsigned char *>(board_phys(VM_PAGE_TO_PHYS(m), PAGE_SIZE));
  }

  // Writes the object's pages [first, first + n) out as the page-out
  // flush does (which takes at most 16 at a time); returns how many went.
  int flush(vm_object_t o, vm_pindex_t first, int n, int flags = 0) {
    std::vector<vm_page_t> m;
    VM_OBJECT_LOCK(o);
    for (int i = 0; i < n; i++) m.push_back(vm_page_lookup(o, first + static_cast<vm_pindex_t>(i)));
    mtx_lock(&vm_page_queue_mtx);
    int out = 0;
    if (n <= 16) {
      out = vm_pageout_flush(m.data(), n, flags);
    } else {
      std::vector<int> rv(m.size());
      for (vm_page_t p : m) vm_page_io_start(p);
      mtx_unlock(&vm_page_queue_mtx);
      vm_object_pip_add(o, n);
      vm_pager_put_pages(o, m.data(), n, flags, rv.data());
      mtx_lock(&vm_page_queue_mtx);
      for (int i = 0; i < n; i++) {
        if (rv[i] == PAGER_OK || rv[i] == PAGER_PEND) out++;
        if (rv[i] == PAGER_PEND) continue;
        vm_object_pip_wakeup(o);
        vm_page_io_finish(m[i]);
      }
    }
    mtx_unlock(&vm_page_queue_mtx);
    VM_OBJECT_UNLOCK(o);
    return out;
  }
  // Frees the resident page at pindex.
  void drop(vm_object_t o, vm_pindex_t pindex) {
    VM_OBJECT_LOCK(o);
    vm_page_t m = vm_page_lookup(o, pindex);
    ASSERT_NE(m, nullptr);
    mtx_lock(&vm_page_queue_mtx);
    vm_page_free(m);
    mtx_unlock(&vm_page_queue_mtx);
    VM_OBJECT_UNLOCK(o);
  }
  // Reads [first, first + n) back with the page at first + req wanted;
  // the pages stay in the object.
  int read_back(vm_object_t o, vm_pindex_t first, int n, int req) {
    std::vector<vm_page_t> m;
    VM_OBJECT_LOCK(o);
    for (int i = 0; i < n; i++) m.push_back(vm_page_alloc(o, first + static_cast<vm_pindex_t>(i), ALLOC_CLASS_NORMAL));
    int rv = vm_pager_get_pages(o, m.data(), n, req);
    vm_page_t want = vm_page_lookup(o, first + static_cast<vm_pindex_t>(req));
    if (want != nullptr) {
      mtx_lock(&vm_page_queue_mtx);
      vm_page_wakeup(want);
      mtx_unlock(&vm_page_queue_mtx);
    }
    VM_OBJECT_UNLOCK(o);
    return rv;
  }
  bool resident_as_written(vm_object_t o, vm_pindex_t pindex) {
    VM_OBJECT_LOCK(o);
    vm_page_t m = vm_page_lookup(o, pindex);
    bool ok = m != nullptr && m->valid == VM_PAGE_BITS_ALL;
    for (size_t b = 0; ok && b < PAGE_SIZE; b++) ok = bytes(m)[b] == pattern(pindex, b);
    VM_OBJECT_UNLOCK(o);
    return ok;
  }
  int64_t block_of(vm_object_t o, vm_pindex_t pindex) {
    VM_OBJECT_LOCK(o);
    int64_t b = swp_pager_meta_ctl(o, pindex, 0);
    VM_OBJECT_UNLOCK(o);
    return b;
  }
  bool haspage(vm_object_t o, vm_pindex_t pindex, int *before, int *after) {
    VM_OBJECT_LOCK(o);
    bool r = vm_pager_has_page(o, pindex, before, after);
    VM_OBJECT_UNLOCK(o);
    return r;
  }

  struct proc proc_ = {};
  struct thread td_ = {};
  struct buf pbufs_[kPbufs] = {};
  test_swap devs_[3];
  int ndevs_ = 0;
};

TEST_F(SwapPager, WithoutADeviceAWriteOutConvertsTheObjectAndFailsSilently) {
  vm_object_t o = filled_object(3);
  EXPECT_EQ(o->type, OBJT_DEFAULT);
  EXPECT_EQ(swap_pager_full, 2);
  int out = -1;
  EXPECT_EQ(console_of([&] { out = flush(o, 0, 3); }), "");
  EXPECT_EQ(out, 0);
  EXPECT_EQ(o->type, OBJT_SWAP);
  // Reactivated, still dirty and resident.
  VM_OBJECT_LOCK(o);
  for (vm_page_t m = o->pages.first(); m != nullptr; m = o->pages.next(m)) {
    EXPECT_EQ(m->queue, PQ_ACTIVE);
    EXPECT_EQ(m->dirty, VM_PAGE_BITS_ALL);
    EXPECT_EQ(m->busy, 0);
  }
  VM_OBJECT_UNLOCK(o);
  EXPECT_EQ(o->pip, 0);
  vm_object_deallocate(o);
}

TEST_F(SwapPager, PagesGoOutInClustersAndComeBackByteIdentical) {
  test_swap *d = add_device(64);
  EXPECT_EQ(swap_pager_avail, 62);
  vm_object_t o = filled_object(20);
  uint32_t outs = cnt.v_swapout, pgsout = cnt.v_swappgsout, ins = cnt.v_swapin, pgsin = cnt.v_swappgsin;
  EXPECT_EQ(flush(o, 0, 20), 20);
  // 16 pages, then 4; the object is a swap object now.
  ASSERT_EQ(d->log.size(), 2u);
  EXPECT_EQ(d->log[0].pages, 16);
  EXPECT_EQ(d->log[1].pages, 4);
  EXPECT_EQ(d->log[0].blkno, 2);  // the first two pages of a device are kept free
  EXPECT_EQ(o->type, OBJT_SWAP);
  EXPECT_EQ(cnt.v_swapout - outs, 2u);
  EXPECT_EQ(cnt.v_swappgsout - pgsout, 20u);
  EXPECT_EQ(cur_swap_used, 20);
  EXPECT_EQ(peak_swap_used, 20);
  EXPECT_EQ(swap_pager_avail, 42);
  EXPECT_EQ(o->pip, 0);
  VM_OBJECT_LOCK(o);
  for (vm_page_t m = o->pages.first(); m != nullptr; m = o->pages.next(m)) {
    EXPECT_EQ(m->dirty, 0) << m->pindex;
    EXPECT_EQ(m->busy, 0) << m->pindex;
  }
  VM_OBJECT_UNLOCK(o);

  for (vm_pindex_t i = 0; i < 20; i++) drop(o, i);
  d->log.clear();
  // Pages 4-8 offered, 6 wanted: one read of the run, all five resident.
  ASSERT_EQ(read_back(o, 4, 5, 2), PAGER_OK);
  ASSERT_EQ(d->log.size(), 1u);
  EXPECT_EQ(d->log[0].cmd, BIO_READ);
  EXPECT_EQ(d->log[0].pages, 5);
  EXPECT_EQ(cnt.v_swapin - ins, 1u);
  EXPECT_EQ(cnt.v_swappgsin - pgsin, 5u);
  for (vm_pindex_t i = 4; i < 9; i++) EXPECT_TRUE(resident_as_written(o, i)) << i;
  // Over the border of the two write clusters the blocks still run on.
  d->log.clear();
  ASSERT_EQ(read_back(o, 14, 4, 0), PAGER_OK);
  ASSERT_EQ(d->log.size(), 1u);
  EXPECT_EQ(d->log[0].pages, 4);
  for (vm_pindex_t i = 14; i < 18; i++) EXPECT_TRUE(resident_as_written(o, i)) << i;
  // The swap copy stays until the page is dirtied again.
  EXPECT_EQ(cur_swap_used, 20);
  VM_OBJECT_LOCK(o);
  vm_page_t m = vm_page_lookup(o, 4);
  vm_pager_page_unswapped(m);
  VM_OBJECT_UNLOCK(o);
  EXPECT_EQ(block_of(o, 4), SWAPBLK_NONE);
  EXPECT_EQ(cur_swap_used, 19);
  // Termination gives all its swap back.
  vm_object_deallocate(o);
  EXPECT_EQ(cur_swap_used, 0);
  EXPECT_EQ(swap_pager_avail, 62);
  EXPECT_EQ(peak_swap_used, 20);
}

// A swapped-out thread's stack pages that the page-out daemon wrote to swap
// and freed are read back from swap when the thread is swapped in.
TEST_F(SwapPager, AKernelStackLaunderedToSwapComesBackOnSwapIn) {
  add_device(64);
  struct thread t = {};
  t.td_proc = &proc_;
  vm_thread_new(&t, 2);
  auto *stack = reinterpret_cast<unsigned char *>(t.td_kstack);
  for (size_t b = 0; b < 2 * PAGE_SIZE; b++) stack[b] = pattern(b / PAGE_SIZE, b % PAGE_SIZE);
  vm_thread_swapout(&t);
  vm_object_t o = t.td_kstack_obj;
  ASSERT_EQ(flush(o, 0, 2), 2);
  EXPECT_EQ(o->type, OBJT_SWAP);
  drop(o, 0);
  drop(o, 1);
  uint32_t pgsin = cnt.v_swappgsin;
  vm_thread_swapin(&t);
  EXPECT_EQ(cnt.v_swappgsin - pgsin, 2u);
  stack = reinterpret_cast<unsigned char *>(t.td_kstack);
  size_t wrong = 0;
  for (size_t b = 0; b < 2 * PAGE_SIZE; b++) wrong += stack[b] != pattern(b / PAGE_SIZE, b % PAGE_SIZE);
  EXPECT_EQ(wrong, 0u);
  vm_thread_dispose(&t);
}

TEST_F(SwapPager, AReadRunStopsAtTheFirstPageWhoseBlockDoesNotFollow) {
  add_device(64);
  vm_object_t o = filled_object(6);
  // Pages 0-2 and 3-5 written apart, the second run after a foreign write.
  EXPECT_EQ(flush(o, 0, 3), 3);
  vm_object_t other = filled_object(1);
  EXPECT_EQ(flush(other, 0, 1), 1);
  EXPECT_EQ(flush(o, 3, 3), 3);
  for (vm_pindex_t i = 0; i < 6; i++) drop(o, i);
  ASSERT_EQ(read_back(o, 0, 6, 1), PAGER_OK);
  VM_OBJECT_LOCK(o);
  std::vector<bool> resident;
  for (vm_pindex_t i = 0; i < 6; i++) resident.push_back(vm_page_lookup(o, i) != nullptr);
  VM_OBJECT_UNLOCK(o);
  EXPECT_EQ(resident, (std::vector<bool>{true, true, true, false, false, false}));
  // A page without a block.
  vm_object_t fresh = vm_pager_allocate(OBJT_SWAP, nullptr, 2 * PAGE_SIZE, VM_PROT_ALL, 0);
  EXPECT_EQ(fresh->type, OBJT_SWAP);
  EXPECT_EQ(read_back(fresh, 0, 2, 0), PAGER_FAIL);
  vm_object_deallocate(fresh);
  vm_object_deallocate(other);
  vm_object_deallocate(o);
}

TEST_F(SwapPager, OnlyThePageoutDaemonLeavesItsWritesRunning) {
  test_swap *d = add_device(64);
  struct {
    const char *what;
    bool daemon;
    int flags;
    bool async, waited;
    bool sync_pool;  // the buffer came from the synchronous writes' pool
  } cases[] = {
      {"daemon, no flags", true, 0, true, false, false},
      {"daemon, synchronous", true, PAGER_PUT_SYNC, false, true, true},
      {"daemon, invalidate", true, PAGER_PUT_INVAL, true, true, false},
      {"another thread, no flags", false, 0, false, true, true},
      {"another thread, invalidate", false, PAGER_PUT_INVAL, false, true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    pageproc_td = c.daemon ? curthread : nullptr;
    int sync = nsw_wcount_sync, async = nsw_wcount_async;
    vm_object_t o = filled_object(2);
    d->log.clear();
    EXPECT_EQ(flush(o, 0, 2, c.flags), 2);
    ASSERT_EQ(d->log.size(), 1u);
    EXPECT_EQ(d->log[0].async, c.async);
    EXPECT_EQ(d->log[0].waited, c.waited);
    EXPECT_EQ(d->log[0].sync_pool, c.sync_pool ? sync - 1 : sync);
    EXPECT_EQ(d->log[0].async_pool, c.sync_pool ? async : async - 1);
    // Completed either way: pages clean, buffers back.
    EXPECT_EQ(nsw_wcount_sync, sync);
    EXPECT_EQ(nsw_wcount_async, async);
    EXPECT_EQ(o->pip, 0);
    vm_object_deallocate(o);
  }
}

TEST_F(SwapPager, TheAsyncCeilingIsClampedAndLoweredOnlyAsWritesFinish) {
  add_device(64);
  EXPECT_EQ(nsw_rcount, 128);
  EXPECT_EQ(nsw_wcount_sync, 64);
  auto write_one = [&] {
    vm_object_t o = filled_object(1);
    flush(o, 0, 1);
    vm_object_deallocate(o);
  };
  swap_async_max = 1000;
  write_one();
  EXPECT_EQ(swap_async_max, 128);
  EXPECT_EQ(nsw_wcount_async_max, 128);
  EXPECT_EQ(nsw_wcount_async, 128);
  // 127 writes in flight: lowering to 2 waits.
  nsw_wcount_async = 1;
  swap_async_max = 2;
  write_one();
  EXPECT_EQ(nsw_wcount_async_max, 128);
  EXPECT_EQ(nsw_wcount_async, 1);
  nsw_wcount_async = 126;  // all but 2 finished
  write_one();
  EXPECT_EQ(nsw_wcount_async_max, 2);
  EXPECT_EQ(nsw_wcount_async, 0);
}

TEST_F(SwapPager, HaspageCountsNeighboursOnConsecutiveBlocksUpToSeven) {
  add_device(64);
  vm_object_t o = vm_pager_allocate(OBJT_SWAP, nullptr, 40 * PAGE_SIZE, VM_PROT_ALL, 0);
  ASSERT_EQ(swap_pager_reserve(o, 5, 20), 0);  // pages 5-24 on 20 consecutive blocks
  struct {
    vm_pindex_t pindex;
    bool has;
    int before, after;
  } cases[] = {
      {15, true, 7, 7}, {5, true, 0, 7}, {6, true, 1, 7}, {24, true, 7, 0}, {21, true, 7, 3},
      {4, false, 0, 0}, {25, false, 0, 0},
  };
  for (const auto &c : cases) {
    int before = -1, after = -1;
    EXPECT_EQ(haspage(o, c.pindex, &before, &after), c.has) << c.pindex;
    EXPECT_EQ(before, c.before) << c.pindex;
    EXPECT_EQ(after, c.after) << c.pindex;
  }
  vm_object_deallocate(o);
}

TEST_F(SwapPager, AReservationTakesExactlyItsBlocksOrNone) {
  add_device(202);  // 200 usable
  vm_object_t o = vm_pager_allocate(OBJT_SWAP, nullptr, 400 * PAGE_SIZE, VM_PROT_ALL, 0);
  ASSERT_EQ(swap_pager_reserve(o, 0, 10), 0);
  EXPECT_EQ(cur_swap_used, 10);
  EXPECT_EQ(swap_pager_avail, 190);
  int rv = 0;
  // A failed allocation is reported once, until swap is free again.
  EXPECT_EQ(console_of([&] { rv = swap_pager_reserve(o, 10, 191); }), "swap_pager_getswapspace(32): failed\n");
  EXPECT_EQ(rv, -1);
  EXPECT_EQ(cur_swap_used, 10);
  EXPECT_EQ(swap_pager_avail, 190);
  EXPECT_EQ(swap_pager_full, 0);
  for (vm_pindex_t i = 10; i < 201; i++) ASSERT_EQ(block_of(o, i), SWAPBLK_NONE) << i;
  ASSERT_EQ(swap_pager_reserve(o, 10, 190), 0);
  EXPECT_EQ(swap_pager_avail, 0);
  vm_object_deallocate(o);
  EXPECT_EQ(swap_pager_avail, 200);
}

TEST_F(SwapPager, ASecondDeviceStartsPastTheFirstAndNoClusterSpansThem) {
  test_swap *a = add_device(10);  // 8 usable
  test_swap *b = add_device(40);
  EXPECT_EQ(a->sp->sw_first, 0);
  EXPECT_EQ(a->sp->sw_end, 10);
  EXPECT_EQ(b->sp->sw_first, 11);
  EXPECT_EQ(b->sp->sw_end, 51);
  vm_object_t o = filled_object(16);
  EXPECT_EQ(flush(o, 0, 16), 16);
  // 16 fit on neither the first device nor past it: all on the second.
  EXPECT_EQ(a->log.size(), 0u);
  ASSERT_EQ(b->log.size(), 1u);
  EXPECT_EQ(b->log[0].blkno, 13);
  // The rover went past the second device: the next write starts at the first.
  vm_object_t p = filled_object(8);
  EXPECT_EQ(flush(p, 0, 8), 8);
  ASSERT_EQ(a->log.size(), 1u);
  EXPECT_EQ(a->log[0].blkno, 2);
  EXPECT_EQ(a->sp->sw_used, 8);
  EXPECT_EQ(b->sp->sw_used, 16);
  for (vm_pindex_t i = 0; i < 16; i++) drop(o, i);
  ASSERT_EQ(read_back(o, 0, 16, 0), PAGER_OK);
  for (vm_pindex_t i = 0; i < 16; i++) EXPECT_TRUE(resident_as_written(o, i)) << i;
  vm_object_deallocate(p);
  vm_object_deallocate(o);
}

TEST_F(SwapPager, TransferErrorsKeepWrittenPagesDirtyAndFailTheRead) {
  test_swap *d = add_device(64);
  vm_object_t o = filled_object(4);
  d->write_error = true;
  EXPECT_EQ(console_of([&] { flush(o, 0, 4); }),
            "swap_pager: I/O error - pageout failed; blkno 2,size 16384, error 5\n");
  VM_OBJECT_LOCK(o);
  for (vm_page_t m = o->pages.first(); m != nullptr; m = o->pages.next(m)) {
    EXPECT_EQ(m->dirty, VM_PAGE_BITS_ALL);
    EXPECT_EQ(m->queue, PQ_ACTIVE);
    EXPECT_EQ(m->busy, 0);
  }
  VM_OBJECT_UNLOCK(o);
  EXPECT_EQ(block_of(o, 0), 2);  // the block stays assigned
  d->write_error = false;
  EXPECT_EQ(flush(o, 0, 4), 4);
  for (vm_pindex_t i = 0; i < 4; i++) drop(o, i);
  d->read_error = true;
  int rv = -1;
  EXPECT_EQ(console_of([&] { rv = read_back(o, 0, 4, 1); }),
            "swap_pager: I/O error - pagein failed; blkno 6,size 16384, error 5\n");
  EXPECT_EQ(rv, PAGER_ERROR);
  // Only the wanted page is left, invalid; its swap copy is kept.
  VM_OBJECT_LOCK(o);
  EXPECT_EQ(o->resident_count, 1);
  vm_page_t m = vm_page_lookup(o, 1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->valid, 0);
  VM_OBJECT_UNLOCK(o);
  EXPECT_EQ(o->pip, 0);
  d->read_error = false;
  drop(o, 1);
  ASSERT_EQ(read_back(o, 0, 4, 1), PAGER_OK);
  for (vm_pindex_t i = 0; i < 4; i++) EXPECT_TRUE(resident_as_written(o, i)) << i;
  vm_object_deallocate(o);
}

TEST_F(SwapPager, RunningLowOnSwapIsReportedOnceBelow128FreeBlocks) {
  add_device(602);
  EXPECT_EQ(swap_pager_almost_full, 0);
  EXPECT_EQ(swap_pager_full, 0);
  vm_object_t o = vm_pager_allocate(OBJT_SWAP, nullptr, 600 * PAGE_SIZE, VM_PROT_ALL, 0);
  std::vector<int> rv;
  EXPECT_EQ(console_of([&] { rv.push_back(swap_pager_reserve(o, 0, 448)); }), "");  // 152 left
  EXPECT_EQ(console_of([&] {
              rv.push_back(swap_pager_reserve(o, 448, 32));  // 120 left
              rv.push_back(swap_pager_reserve(o, 480, 2));
            }),
            "swap_pager: out of swap space\n");
  EXPECT_EQ(rv, (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(swap_pager_almost_full, 1);
  // Freed above the high-water mark: reported again when it runs low again.
  swap_pager_freespace(o, 0, 400);
  EXPECT_EQ(swap_pager_almost_full, 0);
  vm_object_deallocate(o);
}

TEST_F(SwapPager, CollapseMovesTheBackingObjectsSwapIntoTheShadow) {
  add_device(64);
  vm_object_t backing = filled_object(6);
  EXPECT_EQ(flush(backing, 0, 6), 6);
  for (vm_pindex_t i = 0; i < 6; i++) drop(backing, i);
  // A shadow from page 2 on, which has page 3 (of its own) on swap already.
  vm_object_t shadow = backing;
  uint64_t offset = 2 * PAGE_SIZE;
  vm_object_reference(backing);
  vm_object_shadow(&shadow, &offset, 4 * PAGE_SIZE);
  VM_OBJECT_LOCK(shadow);
  vm_page_t own = vm_page_alloc(shadow, 1, ALLOC_CLASS_NORMAL);
  memset(bytes(own), 0xab, PAGE_SIZE);
  own->valid = VM_PAGE_BITS_ALL;
  mtx_lock(&vm_page_queue_mtx);
  vm_page_dirty(own);
  vm_page_wakeup(own);
  mtx_unlock(&vm_page_queue_mtx);
  VM_OBJECT_UNLOCK(shadow);
  EXPECT_EQ(flush(shadow, 1, 1), 1);
  drop(shadow, 1);
  int used = cur_swap_used;

  // The shadow is the backing object's only user now: it collapses.
  vm_object_deallocate(backing);
  VM_OBJECT_LOCK(shadow);
  vm_object_collapse(shadow);
  VM_OBJECT_UNLOCK(shadow);
  EXPECT_EQ(shadow->backing_object, nullptr);
  // Pages 2, 4 and 5 of the backing object are the shadow's 0, 2 and 3;
  // its own page 1 wins over the backing page 3, and 0-1 went away.
  EXPECT_EQ(cur_swap_used, used - 3);
  ASSERT_EQ(read_back(shadow, 0, 1, 0), PAGER_OK);
  ASSERT_EQ(read_back(shadow, 2, 2, 0), PAGER_OK);
  ASSERT_EQ(read_back(shadow, 1, 1, 0), PAGER_OK);
  VM_OBJECT_LOCK(shadow);
  std::vector<unsigned char> first;
  for (vm_pindex_t i : {0, 1, 2, 3}) first.push_back(bytes(vm_page_lookup(shadow, i))[0]);
  VM_OBJECT_UNLOCK(shadow);
  EXPECT_EQ(first, (std::vector<unsigned char>{pattern(2, 0), 0xab, pattern(4, 0), pattern(5, 0)}));
  vm_object_deallocate(shadow);
  EXPECT_EQ(cur_swap_used, 0);
}

// A backing object with another user is bypassed only when the shadow
// covers each of its pages that it maps; a copy of the shadow's own that
// went out to swap covers as well as a resident one.
TEST_F(SwapPager, BypassCountsTheShadowsPagesOnSwapAsCovering) {
  add_device(64);
  struct row {
    const char *name;
    bool second_on_swap;  // else the shadow has nothing at its index 1
    bool bypassed;
  };
  for (const row &r : {row{"one page resident, one on swap", true, true},
                       row{"one page resident, one missing", false, false}}) {
    vm_object_t backing = filled_object(2);  // never paged: the test looks only at such objects
    vm_object_reference(backing);            // a second mapping keeps it
    vm_object_t shadow = backing;
    uint64_t offset = 0;
    vm_object_shadow(&shadow, &offset, 2 * PAGE_SIZE);
    VM_OBJECT_LOCK(shadow);  // the pages it wrote
    for (vm_pindex_t i = 0; i < (r.second_on_swap ? 2u : 1u); i++) {
      vm_page_t m = vm_page_alloc(shadow, i, ALLOC_CLASS_NORMAL);
      for (size_t b = 0; b < PAGE_SIZE; b++) bytes(m)[b] = pattern(i + 7, b);
      m->valid = VM_PAGE_BITS_ALL;
      mtx_lock(&vm_page_queue_mtx);
      vm_page_dirty(m);
      vm_page_wakeup(m);
      mtx_unlock(&vm_page_queue_mtx);
    }
    VM_OBJECT_UNLOCK(shadow);
    if (r.second_on_swap) {
      ASSERT_EQ(flush(shadow, 1, 1), 1) << r.name;
      drop(shadow, 1);
      ASSERT_EQ(shadow->type, OBJT_SWAP) << r.name;
    }
    EXPECT_EQ(shadow->resident_count, 1) << r.name;

    VM_OBJECT_LOCK(shadow);
    vm_object_collapse(shadow);
    VM_OBJECT_UNLOCK(shadow);
    EXPECT_EQ(shadow->backing_object, r.bypassed ? nullptr : backing) << r.name;
    EXPECT_EQ(backing->ref_count, r.bypassed ? 1 : 2) << r.name;
    EXPECT_EQ(backing->resident_count, 2) << r.name << ": the other user's pages stay";
    if (r.bypassed) {
      ASSERT_EQ(read_back(shadow, 1, 1, 0), PAGER_OK) << r.name;
      VM_OBJECT_LOCK(shadow);
      EXPECT_EQ(bytes(vm_page_lookup(shadow, 1))[0], pattern(8, 0)) << r.name << ": the shadow's own copy";
      VM_OBJECT_UNLOCK(shadow);
    }
    vm_object_deallocate(shadow);
    vm_object_deallocate(backing);
  }
  EXPECT_EQ(cur_swap_used, 0);
}

TEST_F(SwapPager, NamedObjectsAreFoundAgainByTheirHandle) {
  int handle;
  vm_object_t a = vm_pager_allocate(OBJT_SWAP, &handle, 4 * PAGE_SIZE, VM_PROT_ALL, 0);
  vm_object_t b = vm_pager_allocate(OBJT_SWAP, &handle, 4 * PAGE_SIZE, VM_PROT_ALL, 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->ref_count, 2);
  EXPECT_EQ(a->handle, &handle);
  vm_object_deallocate(a);
  vm_object_deallocate(a);
  vm_object_t c = vm_pager_allocate(OBJT_SWAP, &handle, 4 * PAGE_SIZE, VM_PROT_ALL, 0);
  EXPECT_EQ(c->ref_count, 1);
  vm_object_deallocate(c);
}

TEST_F(SwapPager, SwapoffBringsEveryPageBackAndKeepsNothingOnTheDevice) {
  test_swap *d = add_device(64);
  vm_object_t o = filled_object(10);
  EXPECT_EQ(flush(o, 0, 10), 10);
  for (vm_pindex_t i = 0; i < 8; i++) drop(o, i);  // 8 and 9 stay resident and clean
  EXPECT_TRUE(swap_pager_isswapped(o, d->sp));
  mtx_lock(&sw_dev_mtx);
  d->sp->sw_flags |= SW_CLOSING;
  for (int64_t b = 0; b < d->sp->sw_nblks; b += dmmax)
    swap_pager_avail -= static_cast<int>(blist_fill(d->sp->sw_blist, b, std::min<int64_t>(dmmax, d->sp->sw_nblks - b)));
  mtx_unlock(&sw_dev_mtx);
  swap_pager_swapoff(d->sp);
  EXPECT_EQ(d->sp->sw_used, 0);
  EXPECT_EQ(cur_swap_used, 0);
  EXPECT_EQ(swap_pager_avail, 0);  // nothing came back to the closing device
  EXPECT_FALSE(swap_pager_isswapped(o, d->sp));
  for (vm_pindex_t i = 0; i < 10; i++) {
    EXPECT_TRUE(resident_as_written(o, i)) << i;
    VM_OBJECT_LOCK(o);
    EXPECT_EQ(vm_page_lookup(o, i)->dirty, VM_PAGE_BITS_ALL) << i;
    VM_OBJECT_UNLOCK(o);
  }
  vm_object_deallocate(o);
}

TEST_F(SwapPager, AFileOfANetworkFileSystemCarriesSwapThroughItsVnode) {
  struct vop_vector vops = {};
  vops.vop_default = &default_vnodeops;
  test_vnode tv(&vops, t_file_strategy);
  struct vfsconf network = {};
  network.vfc_flags = VFC_NETWORK;
  tv.mnt.mnt_vfc = &network;
  tfile.data.assign(64 * PAGE_SIZE, 0);
  EXPECT_EQ(swaponvp(curthread, &tv.vn, 0), ENXIO);
  vref(&tv.vn);  // the device's reference, as a look-up gives it
  ASSERT_EQ(swaponvp(curthread, &tv.vn, 64 * (PAGE_SIZE / DEV_BSIZE)), 0);
  EXPECT_EQ(swaponvp(curthread, &tv.vn, 64 * (PAGE_SIZE / DEV_BSIZE)), EBUSY);
  EXPECT_EQ(nswapdev, 1);
  EXPECT_EQ(swtailq.first()->sw_dev, SWAPDEV_NODEV);
  int holds = tv.vn.v_holdcnt;

  vm_object_t o = filled_object(4);
  EXPECT_EQ(flush(o, 0, 4), 4);
  ASSERT_EQ(tfile.log.size(), 1u);
  EXPECT_EQ(tfile.log[0], (std::pair<int, int64_t>{BIO_WRITE, 2 * PAGE_SIZE}));
  EXPECT_EQ(tv.vn.v_bufobj.bo_numoutput, 0);
  for (vm_pindex_t i = 0; i < 4; i++) drop(o, i);
  ASSERT_EQ(read_back(o, 0, 4, 0), PAGER_OK);
  EXPECT_EQ(tfile.log.size(), 2u);
  for (vm_pindex_t i = 0; i < 4; i++) EXPECT_TRUE(resident_as_written(o, i)) << i;
  // Every transfer gave its hold on the vnode back.
  EXPECT_EQ(tv.vn.v_holdcnt, holds);
  vm_object_deallocate(o);
}

TEST_F(SwapPager, AnOversizedDeviceIsCutToTheLargestUnit) {
  EXPECT_EQ(console_of([] { swaponsomething(nullptr, nullptr, 0x4000001, t_strategy, t_close, 7); }),
            "WARNING: reducing size to maximum of 67108864 blocks per swap unit\n");
  struct swdev *sp = swtailq.first();
  EXPECT_EQ(sp->sw_nblks, 0x4000000 / 8);
  EXPECT_EQ(swap_pager_avail, 0x4000000 / 8 - 2);
  EXPECT_EQ(nswapdev, 1);
}

TEST_F(SwapPager, StatisticsByDeviceAndThePeakReset) {
  add_device(64);
  struct {
    uint32_t version, dev, flags;
    int32_t nblks, used;
  } e = {};
  size_t len = sizeof e;
  int mib[CTL_MAXNAME];
  size_t miblen = sizeof mib;
  int qoid[2] = {0, 3};  // name to number
  const char node[] = "vm.swap_info";
  ASSERT_EQ(kernel_sysctl(curthread, qoid, 2, mib, &miblen, node, strlen(node), &miblen, 0), 0);
  ASSERT_EQ(miblen, 2 * sizeof(int));
  mib[2] = 0;
  ASSERT_EQ(kernel_sysctl(curthread, mib, 3, &e, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(len, 20u);
  EXPECT_EQ(e.version, 1u);
  EXPECT_EQ(e.dev, SWAPDEV_NODEV);
  EXPECT_EQ(e.nblks, 64);
  EXPECT_EQ(e.used, 0);
  mib[2] = 1;
  EXPECT_EQ(kernel_sysctl(curthread, mib, 3, &e, &len, nullptr, 0, nullptr, 0), ENOENT);
  EXPECT_EQ(kernel_sysctl(curthread, mib, 2, &e, &len, nullptr, 0, nullptr, 0), EINVAL);

  vm_object_t o = filled_object(5);
  flush(o, 0, 5);
  swap_pager_freespace(o, 0, 3);
  EXPECT_EQ(peak_swap_used, 5);
  EXPECT_EQ(cur_swap_used, 2);
  auto peak_reset = [&](const int *value) {
    int old = -1;
    size_t olen = sizeof old;
    return kernel_sysctlbyname(nullptr, "vm.reset_swap_peak", &old, &olen, value, value ? sizeof *value : 0,
                               nullptr, 0);
  };
  int two = 2, one = 1;
  EXPECT_EQ(peak_reset(&two), EINVAL);
  EXPECT_EQ(peak_reset(nullptr), EINVAL);
  EXPECT_EQ(peak_swap_used, 5);
  EXPECT_EQ(peak_reset(&one), 0);
  EXPECT_EQ(peak_swap_used, 2);
  vm_object_deallocate(o);
}

}  // namespace

namespace {

// Growing an anonymous object over a range it still holds from an earlier
// mapping starts that range afresh: its old pages and their swap copies go.
TEST_F(SwapPager, CoalescingOverALeftOverRangeFreesItsSwap) {
  add_device(64);
  vm_object_t o = filled_object(6);
  ASSERT_EQ(flush(o, 0, 6), 6);
  for (vm_pindex_t i = 0; i < 6; i++) drop(o, i);
  ASSERT_EQ(o->type, OBJT_SWAP);
  EXPECT_EQ(cur_swap_used, 6);
  // The first two pages stay mapped; the next three are mapped again.
  EXPECT_TRUE(vm_object_coalesce(o, 0, 2 * PAGE_SIZE, 3 * PAGE_SIZE));
  for (vm_pindex_t i = 2; i < 5; i++) EXPECT_EQ(block_of(o, i), SWAPBLK_NONE) << i;
  EXPECT_NE(block_of(o, 0), SWAPBLK_NONE);
  EXPECT_NE(block_of(o, 5), SWAPBLK_NONE);
  EXPECT_EQ(cur_swap_used, 3);
  vm_object_deallocate(o);
  EXPECT_EQ(cur_swap_used, 0);
}

}  // namespace
