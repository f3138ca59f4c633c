// The buffer cache on the thread fixture: sizing and limits, the lists of a
// buffer object, the syncer's wheel, release to the free-list queues and
// buffer I/O with its waits. Buffer storage is malloc memory; the buffer
// map's address space is a stand-in that hands out addresses only.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "buffer_map_stub.h"
#include "support/kernel_threads.h"
#include "ddb/ddb.h"
#include "sys/bio.h"
#include "sys/bootparam.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kthread.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/priority.h"
#include "sys/reboot.h"
#include "sys/vnode.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"
#include "vm/vm_page.h"
#include "vm/vm_pager.h"
#include "geom/geom_int.h"

extern "C" void syncer_wheel_init(void *);
extern "C" void eventhandler_init(void *);
extern "C" int eventhandler_lists_initted;
extern "C" void sched_sync(void);
extern "C" void syncer_shutdown(void *arg, int howto);
extern struct proc *updateproc;
extern int syncer_state, rushjob;
extern "C" int speedup_syncer(void);
extern "C" int syncer_vnode_delay(void);
extern list_head<bufobj> *syncer_workitem_pending;
extern int syncer_delayno, syncer_worklist_len, sync_vnode_count, filedelay;
extern struct mtx sync_mtx;

// The buffer map is the stand-in of tests/support/buffer_map_stub.h.

namespace {

// Boot-time sizing: (memory in MiB, nbuf tunable) -> (nbuf, nswbuf).
struct sizing_case {
  long mib;
  int tunable;
  int nbuf;
  int nswbuf;
};
constexpr sizing_case kSizing[] = {
    {16, 0, 242, 60},     {64, 0, 1010, 252},  {256, 0, 2302, 256},
    {1024, 0, 4480, 256},  // the formula's 7,218 capped by maxbcache
    {2, 0, 50, 16},        // nswbuf's floor
    {1024, 9000, 9000, 256},  // a tunable is used unchanged, over the cap
};

TEST(BufSizing, AutomaticAndTunedBufferCounts) {
  for (const auto &c : kSizing) {
    SCOPED_TRACE(c.mib);
    nbuf = c.tunable;
    maxbcache = 70 * 1024 * 1024;
    uintptr_t end = kern_vfs_bio_buffer_alloc(0, c.mib * 256);
    EXPECT_EQ(nbuf, c.nbuf);
    EXPECT_EQ(nswbuf, c.nswbuf);
    EXPECT_EQ(end, (static_cast<uintptr_t>(c.nbuf) + static_cast<uintptr_t>(c.nswbuf)) * sizeof(struct buf));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buf), static_cast<uintptr_t>(c.nswbuf) * sizeof(struct buf));
  }
}

int sysctl_int(const char *name) {
  int v = -1;
  size_t len = sizeof v;
  EXPECT_EQ(kernel_sysctlbyname(nullptr, name, &v, &len, nullptr, 0, nullptr, 0), 0) << name;
  return v;
}

class BufCache : public KernelThreads {
 protected:
  static constexpr int kBufs = 40;
  std::vector<char> arrays;
  struct mtx bo_lock = {};
  struct bufobj bo = {};
  struct buf_ops ops = {"test", bufwrite, strategy, nullptr};
  // Transfers started, and those held back for a later completion.
  static inline std::vector<struct buf *> started, held;
  static inline bool hold_io = false;
  static inline int fail_error = -1;  // -1: succeed; else BIO_ERROR with this code

  static void strategy(struct bufobj *, struct buf *bp) {
    started.push_back(bp);
    if (hold_io) {
      held.push_back(bp);
      return;
    }
    complete(bp);
  }
  static void complete(struct buf *bp) {
    if (fail_error >= 0) {
      bp->b_ioflags |= BIO_ERROR;
      bp->b_error = fail_error;
    }
    bufdone(bp);
  }

  void SetUp() override {
    KernelThreads::SetUp();
    // Requests to a device come from the storage framework's zone, made at
    // its start-up.
    static const bool geom_io = (g_io_init(), true);
    (void)geom_io;
    static bool pools;
    if (!pools) {
      pools = true;
      mtxpool_lockbuilder = mtx_pool_create("lockbuilder mtxpool", 128, MTX_NOWITNESS | MTX_QUIET);
    }
    started.clear();
    held.clear();
    hold_io = false;
    fail_error = -1;
    buffer_map_stub_init(arrays, kBufs, 4096);
    syncer_wheel_init(nullptr);
    mtx_init(&bo_lock, "test bufobj", nullptr, MTX_DEF);
    bo.bo_mtx = &bo_lock;
    bufvlist::of(bo.bo_clean.bv_hd).init();
    bufvlist::of(bo.bo_dirty.bv_hd).init();
    bo.bo_ops = &ops;
    bo.bo_bsize = 512;
  }
  void TearDown() override {
    // The pager's buffers live in this case's arrays: they leave the
    // pager's free list before the arrays go (the next case makes its own).
    int all = nswbuf;
    while (trypbuf(&all) != nullptr) {
    }
    KernelThreads::TearDown();
    // So does the storage of the blocks a case left cached.
    buffer_map_stub_release(arrays);
  }

  // A locked buffer of block lblkno on the test object, size bytes of
  // malloc storage.
  struct buf *block(int64_t lblkno, int size = 512) {
    struct buf *bp;
    while ((bp = getnewbuf(0, 0, size, BKVASIZE)) == nullptr) continue;
    bp->b_lblkno = bp->b_blkno = lblkno;
    bp->b_offset = lblkno * bo.bo_bsize;
    mtx_lock(&bo_lock);
    bgetbo(&bo, bp);
    mtx_unlock(&bo_lock);
    allocbuf(bp, size);
    return bp;
  }

  static std::vector<int64_t> blocks_of(struct bufv &bv) {
    std::vector<int64_t> v;
    for (struct buf *bp : iterate(bufvlist::of(bv.bv_hd))) v.push_back(bp->b_lblkno);
    return v;
  }
  static std::vector<struct buf *> queue(int q) {
    std::vector<struct buf *> v;
    for (struct buf *bp : iterate(bufqueue::of(bufqueues[q]))) v.push_back(bp);
    return v;
  }
};

TEST_F(BufCache, LimitsFollowFromTheBufferCount) {
  struct limit {
    const char *name;
    int *var;
    int want;
  };
  nbuf = 2302;
  std::vector<char> big(kern_vfs_bio_buffer_alloc(0, 4096) + 64);
  nbuf = 2302;
  kern_vfs_bio_buffer_alloc(reinterpret_cast<uintptr_t>(big.data()), 4096);
  bufinit();
  const limit limits[] = {
      {"vfs.maxbufspace", &maxbufspace, 37715968},   {"vfs.hibufspace", &hibufspace, 37060608},
      {"vfs.lobufspace", &lobufspace, 36995072},     {"vfs.maxmallocbufspace", &maxbufmallocspace, 1853030},
      {"vfs.hidirtybuffers", &hidirtybuffers, 595},  {"vfs.dirtybufthresh", &dirtybufthresh, 535},
      {"vfs.lodirtybuffers", &lodirtybuffers, 297},  {"vfs.lofreebuffers", &lofreebuffers, 132},
      {"vfs.hifreebuffers", &hifreebuffers, 264},    {"vfs.numfreebuffers", &numfreebuffers, 2302},
      {"vfs.lorunningspace", &lorunningspace, 524288}, {"vfs.hirunningspace", &hirunningspace, 1048576},
  };
  for (const auto &l : limits) {
    EXPECT_EQ(*l.var, l.want) << l.name;
    EXPECT_EQ(sysctl_int(l.name), l.want) << l.name;
  }
  EXPECT_EQ(queue(QUEUE_EMPTY).size(), 2302u);
  EXPECT_EQ(buf[7].b_flags, static_cast<uint32_t>(B_INVAL));
  EXPECT_EQ(buf[7].b_qindex, QUEUE_EMPTY);

  // Few buffers over little space: the dirty mark is halved until its
  // buffers fit in three quarters of hibufspace; the threshold keeps the
  // value from before.
  nbuf = 16;
  bufinit();
  EXPECT_EQ(dirtybufthresh, 21);  // (16 / 4 + 20) * 9 / 10
  EXPECT_EQ(hidirtybuffers, 6);   // 24 -> 12 -> 6: 6 * 16 KiB <= 3/4 of 188,416
  EXPECT_EQ(lodirtybuffers, 3);
}

TEST_F(BufCache, ListsKeepBlockOrderAndIgnoreMarkers) {
  struct buf *b5 = block(5), *b1 = block(1), *b3 = block(3);
  EXPECT_EQ(blocks_of(bo.bo_clean), (std::vector<int64_t>{1, 3, 5}));
  EXPECT_EQ(bo.bo_clean.bv_cnt, 3);
  mtx_lock(&bo_lock);
  EXPECT_EQ(gbincore(&bo, 3), b3);
  EXPECT_EQ(gbincore(&bo, 4), nullptr);
  buf_vlist_remove(b3);
  EXPECT_EQ(blocks_of(bo.bo_clean), (std::vector<int64_t>{1, 5}));
  EXPECT_EQ(gbincore(&bo, 3), nullptr);
  // A background write's marker shares its block with the buffer and sorts
  // after it, but is never found.
  b3->b_xflags |= BX_BKGRDMARKER;
  buf_vlist_add(b3, &bo, BX_VNCLEAN);
  EXPECT_EQ(gbincore(&bo, 3), nullptr);
  b3->b_lblkno = 5;
  buf_vlist_remove(b3);
  buf_vlist_add(b3, &bo, BX_VNCLEAN);
  EXPECT_EQ(gbincore(&bo, 5), b5);
  auto hd = bufvlist::of(bo.bo_clean.bv_hd);
  EXPECT_EQ(hd.first(), b1);
  EXPECT_EQ(bufvlist::next(b5), b3);
  mtx_unlock(&bo_lock);
}

// Random inserts, lookups and removals on both lists against a model.
TEST(BufLists, SplayListsMatchAModel) {
  struct mtx m;
  mtx_init(&m, "model bufobj", nullptr, MTX_DEF);
  struct bufobj obj = {};
  obj.bo_mtx = &m;
  bufvlist::of(obj.bo_clean.bv_hd).init();
  bufvlist::of(obj.bo_dirty.bv_hd).init();
  std::vector<struct buf> bufs(300);
  std::map<int64_t, struct buf *> model[2];  // clean, dirty
  std::mt19937 rng(38);
  for (int step = 0; step < 4000; step++) {
    struct buf *bp = &bufs[rng() % bufs.size()];
    int64_t blk = static_cast<int64_t>(rng() % 400) - 50;
    if ((bp->b_xflags & (BX_VNCLEAN | BX_VNDIRTY)) == 0) {
      int which = rng() % 2;
      if (model[0].count(blk) || model[1].count(blk)) continue;
      bp->b_lblkno = blk;
      bp->b_bufobj = &obj;
      buf_vlist_add(bp, &obj, which ? BX_VNDIRTY : BX_VNCLEAN);
      model[which][blk] = bp;
    } else if (rng() % 3 == 0) {
      model[(bp->b_xflags & BX_VNDIRTY) ? 1 : 0].erase(bp->b_lblkno);
      buf_vlist_remove(bp);
    }
    int64_t probe = static_cast<int64_t>(rng() % 400) - 50;
    struct buf *want = model[0].count(probe) ? model[0][probe] : model[1].count(probe) ? model[1][probe] : nullptr;
    ASSERT_EQ(gbincore(&obj, probe), want) << "step " << step;
    for (int w = 0; w < 2; w++) {
      struct bufv &bv = w ? obj.bo_dirty : obj.bo_clean;
      ASSERT_EQ(bv.bv_cnt, static_cast<int>(model[w].size()));
      auto it = model[w].begin();
      for (struct buf *e : iterate(bufvlist::of(bv.bv_hd))) {
        ASSERT_NE(it, model[w].end());
        ASSERT_EQ(e, it->second) << "step " << step;
        ASSERT_EQ(e->b_xflags & (BX_VNCLEAN | BX_VNDIRTY), w ? BX_VNDIRTY : BX_VNCLEAN);
        ++it;
      }
      ASSERT_EQ(it, model[w].end());
    }
  }
}

TEST_F(BufCache, WheelDelaysSlotsAndSpeedups) {
  struct bufobj a = {}, b = {};
  syncer_delayno = 5;
  vn_syncer_add_to_worklist(&a, 100);  // cut to 30: (5 + 30) & 31
  EXPECT_EQ(syncer_workitem_pending[3].lh_first, &a);
  EXPECT_EQ(syncer_worklist_len, 1);
  vn_syncer_add_to_worklist(&a, 1);  // moved, not counted again
  EXPECT_EQ(syncer_workitem_pending[3].lh_first, nullptr);
  EXPECT_EQ(syncer_workitem_pending[6].lh_first, &a);
  EXPECT_EQ(syncer_worklist_len, 1);
  vn_syncer_add_to_worklist(&b, 1);
  EXPECT_EQ(syncer_workitem_pending[6].lh_first, &b);

  // Two dirty files and three syncer vnodes of three mounts.
  syncer_worklist_len = 5;
  sync_vnode_count = 3;
  EXPECT_EQ(sysctl_int("vfs.worklist_len"), 2);

  int granted = 0;
  for (int i = 0; i < 16; i++) granted += speedup_syncer();
  EXPECT_EQ(granted, 15);

  std::vector<int> delays;
  for (int i = 0; i < 10; i++) delays.push_back(syncer_vnode_delay());
  EXPECT_EQ(delays, (std::vector<int>{16, 8, 24, 4, 12, 20, 28, 2, 6, 10}));
}

TEST_F(BufCache, DirtyingPutsTheObjectOnTheWheelAndCleaningTakesItOff) {
  struct buf *b1 = block(1), *b2 = block(2);
  syncer_delayno = 0;
  bdirty(b1);
  EXPECT_TRUE(bo.bo_flag & BO_SYNCQUEUED);
  EXPECT_EQ(syncer_worklist_len, 1);
  EXPECT_EQ(syncer_workitem_pending[filedelay].lh_first, &bo);
  EXPECT_EQ(numdirtybuffers, 1);
  bdirty(b1);  // already dirty: only the flags it always sets
  EXPECT_EQ(numdirtybuffers, 1);
  bdirty(b2);
  EXPECT_EQ(blocks_of(bo.bo_dirty), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(syncer_worklist_len, 1);
  bundirty(b1);
  EXPECT_TRUE(bo.bo_flag & BO_SYNCQUEUED);
  bundirty(b2);
  EXPECT_FALSE(bo.bo_flag & BO_SYNCQUEUED);
  EXPECT_EQ(syncer_worklist_len, 0);
  EXPECT_EQ(numdirtybuffers, 0);
  EXPECT_EQ(blocks_of(bo.bo_clean), (std::vector<int64_t>{1, 2}));
}

TEST_F(BufCache, ReleaseChoosesQueueAndPosition) {
  struct buf *a = block(1), *b = block(2), *c = block(3), *d = block(4);
  bqrelse(a);
  bqrelse(b);
  c->b_flags |= B_AGE;
  brelse(c);
  EXPECT_EQ(queue(QUEUE_CLEAN), (std::vector<struct buf *>{c, a, b}));
  EXPECT_EQ(c->b_flags & B_AGE, 0u);
  bdirty(d);
  bqrelse(d);
  EXPECT_EQ(queue(QUEUE_DIRTY), (std::vector<struct buf *>{d}));
  EXPECT_EQ(numfreebuffers, kBufs - 1);  // the dirty one is not free

  // An invalidated buffer gives up its storage and its block and goes to the
  // head of the queue of buffers with only address space.
  ASSERT_EQ(buf_lock(a, LK_EXCLUSIVE | LK_NOWAIT, nullptr), 0);
  bremfree(a);
  a->b_flags |= B_INVAL;
  brelse(a);
  EXPECT_EQ(queue(QUEUE_EMPTYKVA).front(), a);
  EXPECT_EQ(a->b_bufobj, nullptr);
  EXPECT_EQ(a->b_bufsize, 0);
  EXPECT_EQ(bufmallocspace, 3 * 512);
  EXPECT_EQ(blocks_of(bo.bo_clean), (std::vector<int64_t>{2, 3}));
}

TEST_F(BufCache, FailedWriteIsRedirtiedAndFailedReadInvalidated) {
  struct buf *w = block(7);
  fail_error = EIO;
  EXPECT_EQ(bwrite(w), EIO);
  EXPECT_TRUE(w->b_flags & B_DELWRI);
  EXPECT_EQ(w->b_ioflags & BIO_ERROR, 0);
  EXPECT_EQ(queue(QUEUE_DIRTY), (std::vector<struct buf *>{w}));
  EXPECT_EQ(blocks_of(bo.bo_dirty), (std::vector<int64_t>{7}));
  EXPECT_EQ(numdirtybuffers, 1);

  // The retry succeeds and leaves it clean.
  fail_error = -1;
  ASSERT_EQ(buf_lock(w, LK_EXCLUSIVE | LK_NOWAIT, nullptr), 0);
  bremfree(w);
  EXPECT_EQ(bwrite(w), 0);
  EXPECT_EQ(w->b_flags & B_DELWRI, 0u);
  EXPECT_EQ(numdirtybuffers, 0);
  EXPECT_EQ(started.size(), 2u);

  struct buf *r = block(8);
  r->b_iocmd = BIO_READ;
  fail_error = 0;  // an error without a code
  bstrategy(r);
  EXPECT_EQ(bufwait(r), EIO);
  brelse(r);
  EXPECT_TRUE(r->b_flags & B_INVAL);
  EXPECT_EQ(r->b_bufobj, nullptr);
}

TEST_F(BufCache, WaitsReportInterruptsAndErrors) {
  struct buf *bp = block(1);
  bp->b_iocmd = BIO_READ;
  bp->b_flags |= B_DONE | B_EINTR;
  EXPECT_EQ(bufwait(bp), EINTR);
  EXPECT_EQ(bp->b_flags & B_EINTR, 0u);
  bp->b_ioflags = BIO_ERROR;
  bp->b_error = 0;
  EXPECT_EQ(bufwait(bp), EIO);
  bp->b_error = ENOSPC;
  EXPECT_EQ(bufwait(bp), ENOSPC);
  bp->b_ioflags = 0;
  EXPECT_EQ(bufwait(bp), 0);

  // A transfer completed from another thread wakes the waiter.
  bp->b_flags &= ~B_DONE;
  hold_io = true;
  bstrategy(bp);
  ASSERT_EQ(held.size(), 1u);
  kthread *k = spawn(90, [&] { complete(held[0]); });
  EXPECT_EQ(bufwait(bp), 0);
  EXPECT_TRUE(k->done);
}

TEST_F(BufCache, DeviceThatWentAwayFailsWithEnxio) {
  struct cdev dev = {};
  dev.si_name = "gone";
  dev.si_devsw = nullptr;
  struct buf *bp = block(1);
  bp->b_iocmd = BIO_READ;
  bp->b_bcount = 512;
  dev_strategy(&dev, bp);
  EXPECT_EQ(bufwait(bp), ENXIO);
  EXPECT_EQ(bp->b_ioflags, BIO_ERROR);
}

TEST_F(BufCache, AsyncWritersDrainAboveTheRunningSpaceMark) {
  hold_io = true;
  // 20 asynchronous writes of 64 KiB would put 1.25 MiB in flight.
  std::vector<struct buf *> bufs;
  for (int i = 0; i < 20; i++) {
    struct buf *bp = block(i);
    bp->b_bufsize = 65536;  // counted as in flight; the storage is smaller
    bufs.push_back(bp);
  }
  for (int i = 0; i < 16; i++) bawrite(bufs[i]);
  EXPECT_EQ(runningbufspace, 16 * 65536);
  // The next one passes the high mark and sleeps until a completing thread
  // brings the total down to the low mark.
  std::vector<int> inflight_when_woken;
  kthread *writer = spawn(90, [&] {
    bawrite(bufs[16]);
    inflight_when_woken.push_back(runningbufspace);
  });
  run_all();
  EXPECT_FALSE(writer->done);
  EXPECT_EQ(writer->td.td_wmesg, std::string("wdrain"));
  for (int i = 0; i < 9; i++) {
    bufs[i]->b_bufsize = 512;
    complete(held[i]);
    run_all();
    if (i < 8) EXPECT_FALSE(writer->done) << i;
  }
  EXPECT_TRUE(writer->done);
  EXPECT_EQ(inflight_when_woken, (std::vector<int>{8 * 65536}));
  for (size_t i = 9; i < held.size(); i++) {
    held[i]->b_bufsize = 512;
    complete(held[i]);
  }
  EXPECT_EQ(runningbufspace, 0);

  // The daemons are exempt.
  curthread->td_pflags |= TDP_NORUNNINGBUF;
  held.clear();
  for (int i = 17; i < 20; i++) bawrite(bufs[i]);
  runningbufspace += 2 * 1024 * 1024;
  struct buf *more = block(30);
  bawrite(more);  // returns at once
  runningbufspace -= 2 * 1024 * 1024;
  curthread->td_pflags &= ~TDP_NORUNNINGBUF;
}

TEST_F(BufCache, WritersWaitWhileDirtyBuffersAreSevere) {
  std::vector<struct buf *> dirty;
  for (int i = 0; i < hidirtybuffers; i++) {
    struct buf *bp = block(i);
    bdirty(bp);
    bqrelse(bp);
    dirty.push_back(bp);
  }
  EXPECT_EQ(buf_dirty_count_severe(), 1);
  kthread *writer = spawn(90, [] { bwillwrite(); });
  run_all();
  EXPECT_FALSE(writer->done);
  EXPECT_EQ(writer->td.td_wmesg, std::string("flswai"));
  EXPECT_EQ(bd_request, 1);  // the flushing daemon was asked to run
  // Writing one buffer back brings the count under the mark: the writer goes on.
  ASSERT_EQ(buf_lock(dirty[0], LK_EXCLUSIVE | LK_NOWAIT, nullptr), 0);
  bremfree(dirty[0]);
  ASSERT_EQ(bwrite(dirty[0]), 0);
  run_all();
  EXPECT_TRUE(writer->done);
  EXPECT_EQ(numdirtybuffers, hidirtybuffers - 1);
}

TEST_F(BufCache, ReuseSkipsBackgroundWritesAndStripsTheRest) {
  // Every buffer holds a block, the oldest clean one under background write.
  std::vector<struct buf *> all;
  for (int i = 0; i < 20; i++) all.push_back(block(i));
  for (struct buf *bp : all) bqrelse(bp);
  all[0]->b_vflags |= BV_BKGRDINPROG;
  lobufspace = 0;  // reuse clean buffers rather than empty ones
  struct buf *bp = getnewbuf(0, 0, 512, BKVASIZE);
  ASSERT_NE(bp, nullptr);
  EXPECT_EQ(bp, all[1]);
  EXPECT_EQ(bp->b_bufobj, nullptr);
  EXPECT_EQ(bp->b_flags, 0u);
  EXPECT_EQ(bp->b_offset, NOOFFSET);
  EXPECT_EQ(bp->b_bufsize, 0);
  EXPECT_EQ(bp->b_kvasize, BKVASIZE);  // kept: the wanted size matches
  EXPECT_EQ(bp->b_data, bp->b_kvabase);
  mtx_lock(&bo_lock);
  EXPECT_EQ(gbincore(&bo, 1), nullptr);
  EXPECT_EQ(gbincore(&bo, 0), all[0]);
  mtx_unlock(&bo_lock);
  all[0]->b_vflags &= ~BV_BKGRDINPROG;
  brelse(bp);
}

TEST_F(BufCache, GetnewbufSleepsUntilABufferIsReleased) {
  // Every buffer is taken (without address space, so none is short of it).
  std::vector<struct buf *> all;
  for (int i = 0; i < kBufs; i++) all.push_back(getnewbuf(0, 0, 0, 0));
  ASSERT_EQ(std::count(all.begin(), all.end(), nullptr), 0);
  struct buf *got = nullptr;
  kthread *k = spawn(90, [&] {
    while ((got = getnewbuf(0, 0, 512, BKVASIZE)) == nullptr) continue;
  });
  run_all();
  EXPECT_FALSE(k->done);
  EXPECT_EQ(k->td.td_wmesg, std::string("newbuf"));
  EXPECT_TRUE(needsbuffer & NEED_ANY);
  brelse(all[5]);
  run_all();
  EXPECT_TRUE(k->done);
  EXPECT_EQ(got, all[5]);
  EXPECT_EQ(got->b_kvasize, BKVASIZE);
  EXPECT_EQ(bufspace, BKVASIZE);
}

TEST_F(BufCache, MallocStorageIsCountedAndGivenBack) {
  // Malloc storage is limited to 2048 bytes and counted.
  struct buf *bp = block(1, 2048);
  EXPECT_TRUE(bp->b_flags & B_MALLOC);
  EXPECT_EQ(bp->b_bufsize, 2048);
  EXPECT_EQ(bufmallocspace, 2048);
  memset(bp->b_data, 0x5a, 2048);
  allocbuf(bp, 1000);  // shrinking keeps the memory
  EXPECT_EQ(bp->b_bcount, 1000);
  EXPECT_EQ(bp->b_bufsize, 2048);
  bp->b_flags |= B_INVAL;
  brelse(bp);
  EXPECT_EQ(bufmallocspace, 0);
}

TEST_F(BufCache, WiredPageStorageShrinksFromItsEndAndGrowsBack) {
  // A buffer of an object without pages of its own: wired pages of the
  // kernel object, one per 4 KiB of its range.
  struct buf *bp = block(2, 16384);
  ASSERT_EQ(bp->b_flags & (B_MALLOC | B_VMIO), 0u);
  ASSERT_EQ(bp->b_npages, 4);
  for (int i = 0; i < 16384; i++) bp->b_data[i] = static_cast<char>(i * 7);
  std::vector<vm_page_t> pages(bp->b_pages, bp->b_pages + 4);
  const vm_pindex_t first = pages[0]->pindex;
  const uint32_t free_before = cnt.v_free_count;
  const int resident_before = kernel_object->resident_count;

  allocbuf(bp, 6000);  // the last two pages are surplus
  EXPECT_EQ(bp->b_npages, 2);
  EXPECT_EQ(bp->b_bufsize, 8192);
  EXPECT_EQ(bp->b_bcount, 6000);
  EXPECT_EQ(bp->b_pages[2], nullptr);
  EXPECT_EQ(bp->b_pages[3], nullptr);
  EXPECT_EQ(cnt.v_free_count, free_before + 2);
  EXPECT_EQ(kernel_object->resident_count, resident_before - 2);
  VM_OBJECT_LOCK(kernel_object);
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(vm_page_lookup(kernel_object, first + static_cast<vm_pindex_t>(i)), i < 2 ? pages[i] : nullptr) << i;
  VM_OBJECT_UNLOCK(kernel_object);
  int changed = 0;
  for (int i = 0; i < 8192; i++) changed += bp->b_data[i] != static_cast<char>(i * 7);
  EXPECT_EQ(changed, 0) << "the pages kept keep their bytes";

  allocbuf(bp, 16384);  // new pages, each shown at its place in the range
  ASSERT_EQ(bp->b_npages, 4);
  EXPECT_EQ(cnt.v_free_count, free_before);
  VM_OBJECT_LOCK(kernel_object);
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(vm_page_lookup(kernel_object, first + static_cast<vm_pindex_t>(i)), bp->b_pages[i]) << i;
  VM_OBJECT_UNLOCK(kernel_object);
  auto *frame0 = static_cast<char *>(buffer_map_stub_dma(bp->b_data, PAGE_SIZE));
  ASSERT_NE(frame0, nullptr);
  for (int i = 2; i < 4; i++) {
    char *at = bp->b_data + i * PAGE_SIZE;
    memset(at, 0x30 + i, PAGE_SIZE);
    auto *frame = static_cast<char *>(buffer_map_stub_dma(at, PAGE_SIZE));
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame - frame0, static_cast<ptrdiff_t>(VM_PAGE_TO_PHYS(bp->b_pages[i]) - VM_PAGE_TO_PHYS(bp->b_pages[0])))
        << "page " << i << " is shown at its own place";
    EXPECT_EQ(frame[0], 0x30 + i);
    EXPECT_EQ(frame[PAGE_SIZE - 1], 0x30 + i);
  }
  bp->b_flags |= B_INVAL;
  brelse(bp);
  EXPECT_EQ(cnt.v_free_count, free_before + 4);
}

TEST_F(BufCache, ShowBufferPrintsFlagsAndLockedBuffers) {
  struct buf *bp = block(3);
  bp->b_flags |= B_DELWRI | B_CACHE;
  take_kout();
  struct db_command *show = db_show_command_find("buffer");
  ASSERT_NE(show, nullptr);
  show->fcn(0, false, 0, nullptr);
  EXPECT_EQ(take_kout(), "usage: show buffer <addr>\n");
  show->fcn(reinterpret_cast<db_expr_t>(bp), true, 0, nullptr);
  std::string out = take_kout();
  EXPECT_NE(out.find("b_flags = 0x"), std::string::npos) << out;
  // The output capture formats on the host; the flag names go through the
  // kernel's own %b here.
  char flags[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
  snprintf(flags, sizeof flags, "%b", B_REMFREE | B_CACHE | B_DELWRI | 0x800 | B_AGE, PRINT_BUF_FLAGS);
#pragma GCC diagnostic pop
  EXPECT_STREQ(flags, "800008a1<remfree,b11,delwri,cache,age>");
  EXPECT_NE(out.find("b_bufsize = 512, b_bcount = 512"), std::string::npos) << out;
  show = db_show_command_find("lockedbufs");
  ASSERT_NE(show, nullptr);
  show->fcn(0, false, 0, nullptr);
  out = take_kout();
  EXPECT_NE(out.find("buf at "), std::string::npos);
  EXPECT_EQ(out.find("buf at "), out.rfind("buf at "));  // only the one locked buffer
}

// A vnode of a regular file whose block map puts block n at 1000 + 8n,
// with the test's strategy under its buffer object.
class BufVnode : public BufCache {
 protected:
  struct vnode vn = {};
  struct vop_vector vops = {};
  static inline int fsyncs = 0;

  static int bmap(struct vop_bmap_args *ap) {
    if (ap->a_bnp != nullptr) *ap->a_bnp = 1000 + 8 * ap->a_bn;
    return 0;
  }
  static int fsync(struct vop_fsync_args *ap) {
    fsyncs++;
    // Writes every dirty buffer of the vnode, as a file system's fsync does.
    struct bufobj *bo = &ap->a_vp->v_bufobj;
    struct buf *bp;
    BO_LOCK(bo);
    while ((bp = bufvlist::of(bo->bo_dirty.bv_hd).first()) != nullptr) {
      EXPECT_EQ(buf_lock(bp, LK_EXCLUSIVE | LK_NOWAIT | LK_INTERLOCK, BO_MTX(bo)), 0);
      bremfree(bp);
      EXPECT_EQ(bwrite(bp), 0);
      BO_LOCK(bo);
    }
    BO_UNLOCK(bo);
    return 0;
  }

  void SetUp() override {
    BufCache::SetUp();
    ops.bop_sync = buf_ops_bio.bop_sync;  // the vnode's fsync
    fsyncs = 0;
    vops.vop_default = &default_vnodeops;
    vops.vop_bmap = bmap;
    vops.vop_fsync = fsync;
    mtx_init(&vn.v_interlock, "test vnode", nullptr, MTX_DEF);
    lockinit(&vn.v_lock, 80, "testvn", 0, LK_NOSHARE);
    vn.v_vnlock = &vn.v_lock;
    vn.v_holdcnt = 1;  // the test's own hold: the buffers' holds never free it
    vn.v_type = VREG;
    vn.v_op = &vops;
    struct bufobj *vbo = &vn.v_bufobj;
    vbo->bo_mtx = &vn.v_interlock;
    bufvlist::of(vbo->bo_clean.bv_hd).init();
    bufvlist::of(vbo->bo_dirty.bv_hd).init();
    vbo->bo_ops = &ops;
    vbo->bo_bsize = 512;
    vbo->bo_vnode = &vn;
    vbo->bo_private = &vn;
  }
  struct bufobj *vbo() { return &vn.v_bufobj; }
  struct buf *get(int64_t blk, int size = 512) { return getblk(&vn, blk, size, 0, 0, 0); }
  void dirty(int64_t blk) { bdwrite(get(blk)); }
  void clean(int64_t blk) { bqrelse(get(blk)); }
};

TEST_F(BufVnode, GetblkCreatesOnceAndFindsCachedBlocks) {
  struct buf *bp = get(4);
  EXPECT_EQ(bp->b_lblkno, 4);
  EXPECT_EQ(bp->b_offset, 4 * 512);
  EXPECT_EQ(bp->b_vp, &vn);
  EXPECT_EQ(bp->b_flags & B_CACHE, 0u);
  EXPECT_EQ(vn.v_holdcnt, 2);
  bqrelse(bp);
  struct buf *again = get(4);
  EXPECT_EQ(again, bp);
  EXPECT_TRUE(again->b_flags & B_CACHE);
  bqrelse(again);
  EXPECT_EQ(getblk(&vn, 5, 512, 0, 0, GETBLK_NOCREATE), nullptr);

  // A size change on a buffer without pages: a clean one is released and
  // made anew, a dirty one is written first.
  struct buf *big = get(4, 1024);
  EXPECT_EQ(big->b_bcount, 1024);
  EXPECT_EQ(big->b_flags & B_CACHE, 0u);
  EXPECT_TRUE(started.empty());
  bdwrite(big);
  struct buf *small = get(4, 512);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]->b_iocmd, BIO_WRITE);
  EXPECT_EQ(small->b_bcount, 512);
  EXPECT_EQ(vbo()->bo_dirty.bv_cnt, 0);
  EXPECT_EQ(vbo()->bo_clean.bv_cnt, 1);
  bqrelse(small);
}

TEST_F(BufVnode, GetblkRejectsOversizedBlocks) {
  EXPECT_DEATH(getblk(&vn, 1, 65537, 0, 0, 0), "getblk: size\\(65537\\) > MAXBSIZE\\(65536\\)");
}

TEST_F(BufVnode, LockWonAfterSleepingLooksTheBlockUpAgain) {
  struct buf *bp = get(6);
  struct buf *got = nullptr;
  kthread *k = spawn(90, [&] {
    got = get(6);
    bqrelse(got);
  });
  run_all();
  EXPECT_FALSE(k->done);
  EXPECT_EQ(k->td.td_wmesg, std::string("getblk"));
  // The block is thrown away while the other thread waits for it.
  bp->b_flags |= B_INVAL;
  brelse(bp);
  run_all();
  ASSERT_TRUE(k->done);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->b_lblkno, 6);
  EXPECT_EQ(got->b_bufobj, vbo());
  EXPECT_EQ(got->b_flags & B_CACHE, 0u);
  EXPECT_EQ(vbo()->bo_clean.bv_cnt, 1);
}

TEST_F(BufVnode, ReadsMissTheCacheOnceAndReadAheadSkipsCachedBlocks) {
  struct buf *bp = nullptr;
  ASSERT_EQ(bread(&vn, 1, 512, nullptr, &bp), 0);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]->b_iocmd, BIO_READ);
  EXPECT_EQ(started[0]->b_iooffset, 512);
  bp->b_flags |= B_CACHE;  // as the completed read left it
  bqrelse(bp);
  clean(3);
  int64_t ra[] = {2, 3};
  int rasize[] = {512, 512};
  started.clear();
  hold_io = true;
  ASSERT_EQ(breadn(&vn, 1, 512, ra, rasize, 2, nullptr, &bp), 0);  // block 1 is cached
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]->b_lblkno, 2);
  EXPECT_TRUE(started[0]->b_flags & B_ASYNC);
  complete(held[0]);
  bqrelse(bp);

  // A failed read is reported and its buffer invalidated on release.
  hold_io = false;
  fail_error = EIO;
  ASSERT_EQ(bread(&vn, 9, 512, nullptr, &bp), EIO);
  brelse(bp);
  EXPECT_EQ(incore(vbo(), 9), nullptr);
}

TEST_F(BufVnode, DelayedWritesMapTheBlockAndWaitOnTheDirtyList) {
  struct buf *bp = get(2);
  bp->b_flags |= B_INVAL;
  bdwrite(bp);  // an invalid buffer is only released
  EXPECT_EQ(vbo()->bo_dirty.bv_cnt, 0);
  EXPECT_EQ(numdirtybuffers, 0);

  dirty(2);
  bp = incore(vbo(), 2);
  ASSERT_NE(bp, nullptr);
  EXPECT_EQ(bp->b_blkno, 1016);
  EXPECT_TRUE(bp->b_flags & B_DELWRI);
  EXPECT_EQ(bp->b_qindex, QUEUE_DIRTY);
  EXPECT_TRUE(vbo()->bo_flag & BO_SYNCQUEUED);
  EXPECT_TRUE(started.empty());

  // A lone dirty buffer, locked where it waits, is written by itself.
  ASSERT_EQ(buf_lock(bp, LK_EXCLUSIVE | LK_NOWAIT, nullptr), 0);
  EXPECT_EQ(vfs_bio_awrite(bp), 512);
  EXPECT_EQ(started.size(), 1u);
  EXPECT_FALSE(vbo()->bo_flag & BO_SYNCQUEUED);
}

TEST_F(BufVnode, TooManyDirtyBuffersOfOneVnodeAreWrittenBack) {
  dirtybufthresh = 4;
  for (int i = 0; i < 5; i++) dirty(i);
  EXPECT_TRUE(started.empty());
  dirty(5);  // over the threshold: one older buffer goes out
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]->b_lblkno, 0);
  EXPECT_EQ(dirtybufferflushes, 1);
  // Far over it, the whole vnode is synced.
  dirtybufthresh = 100;
  for (int i = 6; i < 16; i++) dirty(i);
  dirtybufthresh = 4;
  EXPECT_EQ(fsyncs, 0);
  dirty(16);
  EXPECT_EQ(altbufferflushes, 1);
  EXPECT_EQ(fsyncs, 1);
  EXPECT_EQ(vbo()->bo_dirty.bv_cnt, 1);  // only the buffer being written late
  // A flush from inside a flush does not recurse.
  curthread->td_pflags |= TDP_INBDFLUSH;
  dirty(30);
  curthread->td_pflags &= ~TDP_INBDFLUSH;
  EXPECT_EQ(recursiveflushes, 1);
}

TEST_F(BufVnode, InvalidationWritesOrDiscards) {
  clean(1);
  dirty(2);
  clean(3);
  struct buf *alt = get(4);
  alt->b_xflags |= BX_ALTDATA;
  bqrelse(alt);
  EXPECT_EQ(bufobj_invalbuf(vbo(), INVAL_ALT_ONLY, curthread, 0, 0), 0);
  EXPECT_EQ(blocks_of(vbo()->bo_clean), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(blocks_of(vbo()->bo_dirty), (std::vector<int64_t>{2}));
  EXPECT_TRUE(started.empty());

  EXPECT_EQ(vinvalbuf(&vn, V_SAVE, curthread, 0, 0), 0);
  EXPECT_EQ(fsyncs, 1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]->b_lblkno, 2);
  EXPECT_EQ(vbo()->bo_clean.bv_cnt + vbo()->bo_dirty.bv_cnt, 0);
  EXPECT_EQ(vn.v_holdcnt, 1);

  // Without saving, dirty contents are dropped.
  dirty(7);
  EXPECT_EQ(vinvalbuf(&vn, 0, curthread, 0, 0), 0);
  EXPECT_EQ(started.size(), 1u);
  EXPECT_EQ(numdirtybuffers, 0);
  EXPECT_FALSE(vbo()->bo_flag & BO_SYNCQUEUED);
}

TEST_F(BufVnode, TruncationKeepsMetadataBlocksAndWritesThemWhenKept) {
  auto fill = [&] {
    clean(-2);
    dirty(-1);
    dirty(0);
    clean(1);
    dirty(2);
    clean(5);
  };
  fill();
  EXPECT_EQ(vtruncbuf(&vn, nullptr, curthread, 0, 512), 0);
  EXPECT_EQ(blocks_of(vbo()->bo_clean), (std::vector<int64_t>{-2}));
  EXPECT_EQ(blocks_of(vbo()->bo_dirty), (std::vector<int64_t>{-1}));
  EXPECT_TRUE(started.empty());

  ASSERT_EQ(vinvalbuf(&vn, 0, curthread, 0, 0), 0);
  fill();
  EXPECT_EQ(vtruncbuf(&vn, nullptr, curthread, 1000, 512), 0);  // blocks 2 on go
  EXPECT_EQ(blocks_of(vbo()->bo_clean), (std::vector<int64_t>{-2, -1, 0, 1}));
  EXPECT_TRUE(vbo()->bo_dirty.bv_cnt == 0);
  std::vector<int64_t> written;
  for (struct buf *bp : started) written.push_back(bp->b_lblkno);
  EXPECT_EQ(written, (std::vector<int64_t>{-1, 0})) << "in list order";
}

// A metadata block whose write fails stays dirty, and the truncation
// writes it once and returns rather than starting it again for ever.
TEST_F(BufVnode, TruncationWritesAFailingMetadataBlockOnceAndKeepsItDirty) {
  dirty(-1);
  dirty(0);
  clean(1);
  dirty(2);
  fail_error = EIO;
  EXPECT_EQ(vtruncbuf(&vn, nullptr, curthread, 1000, 512), 0);
  std::vector<int64_t> written;
  for (struct buf *bp : started) written.push_back(bp->b_lblkno);
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<int64_t>{-1, 0}));
  std::vector<int64_t> still = blocks_of(vbo()->bo_dirty);
  std::sort(still.begin(), still.end());
  EXPECT_EQ(still, (std::vector<int64_t>{-1, 0})) << "a failed write is kept";
  fail_error = -1;
  EXPECT_EQ(vinvalbuf(&vn, 0, curthread, 0, 0), 0);
}

// Random lookups, delayed writes, releases and invalidations against a
// model of which blocks are cached and which are dirty.
TEST_F(BufVnode, RandomUseMatchesAModel) {
  std::mt19937 rng(6103);
  std::map<int64_t, bool> model;  // block -> dirty
  for (int step = 0; step < 1500; step++) {
    int64_t blk = static_cast<int64_t>(rng() % 24) - 4;
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2:
        clean(blk);
        if (!model.count(blk)) model[blk] = false;
        break;
      case 3:
      case 4:
        dirty(blk);
        model[blk] = true;
        break;
      case 5: {
        struct buf *bp = get(blk);
        bp->b_flags |= B_INVAL;
        brelse(bp);
        model.erase(blk);
        break;
      }
      case 6:
        if (rng() % 10 == 0) {
          bool save = rng() % 2;
          ASSERT_EQ(vinvalbuf(&vn, save ? V_SAVE : 0, curthread, 0, 0), 0);
          model.clear();
        }
        break;
      default: {
        struct buf *bp = get(blk);
        if (bp->b_flags & B_DELWRI) {
          ASSERT_EQ(bwrite(bp), 0);
          model[blk] = false;
        } else {
          bqrelse(bp);
          if (!model.count(blk)) model[blk] = false;
        }
      }
    }
    std::vector<int64_t> want_clean, want_dirty;
    for (auto &[b, d] : model) (d ? want_dirty : want_clean).push_back(b);
    ASSERT_EQ(blocks_of(vbo()->bo_clean), want_clean) << "step " << step;
    ASSERT_EQ(blocks_of(vbo()->bo_dirty), want_dirty) << "step " << step;
    ASSERT_EQ(numdirtybuffers, static_cast<int>(want_dirty.size()));
    ASSERT_EQ(vn.v_holdcnt, 1 + static_cast<int>(model.size()));
    ASSERT_EQ(static_cast<bool>(vbo()->bo_flag & BO_SYNCQUEUED), !want_dirty.empty());
    ASSERT_EQ(syncer_worklist_len, want_dirty.empty() ? 0 : 1);
  }
}

TEST_F(BufVnode, FlushingDaemonWritesDownToTheLowMark) {
  lodirtybuffers = 4;
  hidirtybuffers = 10;
  for (int i = 0; i < 9; i++) dirty(i);
  // A buffer someone holds is passed over.
  struct buf *held_bp = incore(vbo(), 0);
  ASSERT_EQ(buf_lock(held_bp, LK_EXCLUSIVE | LK_NOWAIT, nullptr), 0);
  EXPECT_EQ(flushbufqueues(0), 5);
  EXPECT_EQ(numdirtybuffers, 4);
  EXPECT_EQ(held_bp->b_flags & B_DELWRI, static_cast<uint32_t>(B_DELWRI));
  std::vector<int64_t> written;
  for (struct buf *bp : started) written.push_back(bp->b_lblkno);
  EXPECT_EQ(written, (std::vector<int64_t>{1, 2, 3, 4, 5}));
  buf_unlock(held_bp);

  // The daemon: asked to run above the middle of the marks, it writes down
  // to the low mark and sleeps for a second.
  started.clear();
  if (!eventhandler_lists_initted) eventhandler_init(nullptr);
  kthread *daemon = spawn(90, [] { buf_daemon(); }, false);
  bufdaemonproc = &daemon->p;
  start(daemon);
  run_all();
  EXPECT_EQ(daemon->td.td_wmesg, std::string("psleep"));
  EXPECT_TRUE(started.empty());
  for (int i = 20; i < 24; i++) dirty(i);  // 8 dirty: past (4 + 10) / 2
  EXPECT_EQ(bd_request, 1);
  run_all();
  EXPECT_EQ(numdirtybuffers, 4);
  EXPECT_EQ(started.size(), 4u);
  EXPECT_EQ(daemon->td.td_wmesg, std::string("psleep"));
  EXPECT_TRUE(daemon->td.td_pflags & TDP_NORUNNINGBUF);
  // It parks, as at shutdown, before the case's vnode and buffers go.
  EXPECT_EQ(kthread_suspend(bufdaemonproc, 0), 0);
}

TEST_F(BufVnode, SyncerWritesTheSlotThatComesDue) {
  if (!eventhandler_lists_initted) eventhandler_init(nullptr);
  filedelay = 0;  // the object lands in the slot that comes due next
  dirty(3);
  ASSERT_TRUE(vbo()->bo_flag & BO_SYNCQUEUED);
  kthread *syncer = spawn(90, [] { sched_sync(); }, false);
  updateproc = &syncer->p;
  start(syncer);
  run_all();
  EXPECT_EQ(fsyncs, 1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]->b_lblkno, 3);
  EXPECT_FALSE(vbo()->bo_flag & BO_SYNCQUEUED);
  EXPECT_EQ(syncer_worklist_len, 0);
  EXPECT_EQ(syncer->td.td_wmesg, std::string("syncer"));
  EXPECT_EQ(vn.v_holdcnt, 2);  // the buffer's hold only

  // A shutdown that asks for no sync leaves it running.
  syncer_shutdown(&syncer->p, RB_NOSYNC);
  EXPECT_EQ(syncer_state, 0);
  run_all();
  EXPECT_EQ(syncer->td.td_wmesg, std::string("syncer"));
}

}  // namespace
