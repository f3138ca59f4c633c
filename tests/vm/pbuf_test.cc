// The pager-buffer pool on the thread fixture: pool counts that make a
// taker sleep with buffers free, an empty free list, last-in first-out
// reuse, fixed windows, and who is woken when a buffer comes back.

#include <string>
#include <vector>

#include "support/kernel_threads.h"
#include "sys/buf.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/systm.h"
#include "vm/vm_kern.h"
#include "vm/vm_pager.h"

namespace {

constexpr vm_offset_t kWindowBase = 0x60000000;  // where the pager map would put it
vm_offset_t nofault_answer = kWindowBase;
vm_size_t nofault_asked;
bool pool_starting;  // the pool's start-up is asking

}  // namespace

extern "C" vm_offset_t __real_kmem_alloc_nofault(vm_map_t, vm_size_t size);

// The pool's address range is only ever an address: no page is behind it.
// Other callers (the threads' kernel stacks) get real kernel memory.
extern "C" vm_offset_t __wrap_kmem_alloc_nofault(vm_map_t map, vm_size_t size) {
  if (!pool_starting) return __real_kmem_alloc_nofault(map, size);
  nofault_asked = size;
  return nofault_answer;
}

namespace {

constexpr int kBufs = 16;

class Pbufs : public KernelThreads {
 protected:
  void SetUp() override {
    KernelThreads::SetUp();
    if (mtxpool_lockbuilder == nullptr)
      mtxpool_lockbuilder = mtx_pool_create("lockbuilder mtxpool", 128, MTX_NOWITNESS | MTX_QUIET);
    nswbuf = kBufs;
    swbuf = bufs_;
    pool_starting = true;
    vm_pager_init();
    vm_pager_bufferinit();
    pool_starting = false;
  }
  struct buf bufs_[kBufs] = {};
};

TEST_F(Pbufs, StartUpSizesThePoolCountsAndTheWindows) {
  EXPECT_EQ(nofault_asked, vm_size_t{kBufs} * 128 * 1024);
  EXPECT_EQ(swapbkva, kWindowBase);
  EXPECT_EQ(cluster_pbuf_freecnt, 8);
  EXPECT_EQ(vnode_pbuf_freecnt, 9);
  // Buffer i always owns window i; the last one put on the list comes first.
  struct buf *bp = getpbuf(nullptr);
  EXPECT_EQ(bp, &bufs_[kBufs - 1]);
  EXPECT_EQ(reinterpret_cast<vm_offset_t>(bp->b_data), kWindowBase + (kBufs - 1) * 128 * 1024);
  EXPECT_EQ(bp->b_kvabase, bp->b_data);
  EXPECT_EQ(bp->b_kvasize, 128 * 1024);
  EXPECT_EQ(lockstatus(&bp->b_lock, curthread), LK_EXCLUSIVE);
  bp->b_flags = B_PAGING;
  bp->b_error = 5;
  bp->b_data += 100;
  relpbuf(bp, nullptr);
  EXPECT_EQ(lockstatus(&bp->b_lock, curthread), 0);
  struct buf *again = getpbuf(nullptr);
  EXPECT_EQ(again, bp);  // last in, first out
  EXPECT_EQ(again->b_flags, 0u);
  EXPECT_EQ(again->b_error, 0);
  EXPECT_EQ(reinterpret_cast<vm_offset_t>(again->b_data), kWindowBase + (kBufs - 1) * 128 * 1024);
  relpbuf(again, nullptr);
}

TEST_F(Pbufs, AnEmptyPoolCountSleepsWithBuffersFreeAndIsWokenOnlyFromZero) {
  int count = 1;
  struct buf *held = getpbuf(&count);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(trypbuf(&count), nullptr);  // buffers are free, the pool is not
  struct buf *got = nullptr;
  kthread *taker = spawn(100, [&] { got = getpbuf(&count); });
  run_all();
  EXPECT_STREQ(taker->td.td_wmesg, "wswbuf0");
  EXPECT_EQ(taker->td.td_wchan, &count);

  // Another count at 1 going to 2 wakes nobody on it.
  int other = 1;
  bool woke = false;
  kthread *watcher = spawn(100, [&] {
    tsleep(&other, 100, "watch", 0);
    woke = true;
  });
  run_all();
  struct buf *spare = getpbuf(nullptr);
  relpbuf(spare, &other);
  run_all();
  EXPECT_EQ(other, 2);
  EXPECT_FALSE(woke);
  wakeup(&other);
  run_all();
  EXPECT_TRUE(watcher->done);

  relpbuf(held, &count);  // 0 -> 1 wakes the taker, which takes it at once
  run_all();
  EXPECT_TRUE(taker->done);
  EXPECT_EQ(got, held);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(lockstatus(&got->b_lock, &taker->td), LK_EXCLUSIVE);
}

TEST_F(Pbufs, AnEmptyFreeListSleepsAndRechecksThePoolCount) {
  std::vector<struct buf *> all;
  for (int i = 0; i < kBufs; i++) all.push_back(getpbuf(nullptr));
  int pool = 0;
  EXPECT_EQ(trypbuf(&pool), nullptr);
  int pool1 = 1;
  EXPECT_EQ(trypbuf(&pool1), nullptr);  // the count allows, the list is empty
  EXPECT_EQ(pool1, 1);
  struct buf *got = nullptr;
  int limited = 1;
  kthread *k = spawn(100, [&] { got = getpbuf(&limited); });
  run_all();
  EXPECT_STREQ(k->td.td_wmesg, "wswbuf1");
  // While it sleeps for the list, its pool is used up by someone else: on
  // the wake-up it must sleep on the count instead of taking a buffer.
  limited = 0;
  relpbuf(all.back(), nullptr);
  all.pop_back();
  run_all();
  EXPECT_FALSE(k->done);
  EXPECT_STREQ(k->td.td_wmesg, "wswbuf0");
  limited = 1;
  wakeup(&limited);
  run_all();
  EXPECT_TRUE(k->done);
  EXPECT_NE(got, nullptr);
  EXPECT_EQ(limited, 0);
  for (struct buf *bp : all) relpbuf(bp, nullptr);  // got stays locked by its taker
}

TEST_F(Pbufs, NoRoomForTheWindowsStopsTheSystem) {
  nofault_answer = 0;
  pool_starting = true;
  EXPECT_DEATH(vm_pager_bufferinit(), "Not enough pager_map VM space for physical buffers");
  pool_starting = false;
  nofault_answer = kWindowBase;
}

}  // namespace
