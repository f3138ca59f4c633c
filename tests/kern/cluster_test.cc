// One case per process (as ctest runs them): the VM system starts once per process.
// Clustered reads and writes on a started VM system: page-backed buffers of
// files whose blocks sit on a disk image in host memory at block addresses
// each test lays out, read and written by a strategy routine that logs
// every transfer it is given.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "board.h"
#include "sys/bootparam.h"
#include "sys/buf.h"
#include "sys/mount.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "vm/vm_pager.h"
#include "test_vnode.h"
#include "vm_kernel_fixture.h"

extern int read_max, write_behind;
extern "C" void syncer_wheel_init(void *);

namespace {

constexpr int kBsize = 4096;           // the file system's block
constexpr int kDbPerBlock = kBsize / DEV_BSIZE;
constexpr int kDiskBytes = 4 << 20;
constexpr int kBufs = 96;
constexpr int kPbufs = 16;

struct transfer {
  int cmd;
  int64_t dblk;   // disk block of the transfer's first byte
  int32_t bytes;
  bool cluster;
  bool operator==(const transfer &o) const {
    return cmd == o.cmd && dblk == o.dblk && bytes == o.bytes && cluster == o.cluster;
  }
};
std::ostream &operator<<(std::ostream &os, const transfer &t) {
  return os << (t.cmd == BIO_READ ? "read " : "write ") << t.bytes << " at " << t.dblk << (t.cluster ? " (cluster)" : "");
}
transfer rd(int64_t dblk, int blocks, bool cl) { return {BIO_READ, dblk, blocks * kBsize, cl}; }
transfer wr(int64_t dblk, int blocks, bool cl) { return {BIO_WRITE, dblk, blocks * kBsize, cl}; }

struct testdisk {
  std::vector<unsigned char> disk = std::vector<unsigned char>(kDiskBytes);
  std::map<struct vnode *, std::map<int64_t, int64_t>> maps;  // file block -> disk block
  std::vector<transfer> log;
  int error = 0;  // completes every transfer with this error
} tdisk;

unsigned char disk_byte(size_t i) { return static_cast<unsigned char>(0x80 | (i * 7 + i / 512)); }

int t_bmap(struct vop_bmap_args *ap) {
  if (ap->a_bop != nullptr) *ap->a_bop = &ap->a_vp->v_bufobj;
  auto &map = tdisk.maps[ap->a_vp];
  auto it = map.find(ap->a_bn);
  if (ap->a_bnp != nullptr) *ap->a_bnp = it == map.end() ? -1 : it->second;
  if (ap->a_runp != nullptr) {
    int n = 0;
    if (it != map.end())
      for (auto next = map.find(ap->a_bn + n + 1); next != map.end() && next->second == it->second + (n + 1) * kDbPerBlock;
           next = map.find(ap->a_bn + n + 1))
        n++;
    *ap->a_runp = n;
  }
  if (ap->a_runb != nullptr) *ap->a_runb = 0;
  return 0;
}

// The file system's strategy: it maps a block the buffer cache left
// unmapped, as a file system does.
void t_strategy(struct bufobj *, struct buf *bp) {
  if (bp->b_blkno == bp->b_lblkno) {
    EXPECT_EQ(VOP_BMAP(bp->b_vp, bp->b_lblkno, nullptr, &bp->b_blkno, nullptr, nullptr), 0);
    bp->b_iooffset = dbtob(bp->b_blkno);
  }
  tdisk.log.push_back({bp->b_iocmd, bp->b_iooffset / DEV_BSIZE, bp->b_bcount, (bp->b_flags & B_CLUSTER) != 0});
  if (tdisk.error != 0) {
    bp->b_ioflags |= BIO_ERROR;
    bp->b_error = tdisk.error;
  } else if (bp->b_iocmd == BIO_READ) {
    memcpy(bp->b_data, tdisk.disk.data() + bp->b_iooffset, static_cast<size_t>(bp->b_bcount));
  } else {
    memcpy(tdisk.disk.data() + bp->b_iooffset, bp->b_data, static_cast<size_t>(bp->b_bcount));
  }
  bufdone(bp);
}

// The file system's block reallocation: moves the last buffer of the list
// right after the one before it, or fails with realloc_error.
int realloc_error = 0;
int t_reallocblks(struct vop_reallocblks_args *ap) {
  if (realloc_error != 0) return realloc_error;
  struct cluster_save *bl = ap->a_buflist;
  struct buf *last = bl->bs_children[bl->bs_nchildren - 1];
  last->b_blkno = bl->bs_children[bl->bs_nchildren - 2]->b_blkno + kDbPerBlock;
  tdisk.maps[ap->a_vp][last->b_lblkno] = last->b_blkno;
  return 0;
}

int t_getattr(struct vop_getattr_args *ap) {
  vattr_null(ap->a_vap);
  ap->a_vap->va_type = VREG;
  return 0;
}

struct vop_vector make_vops() {
  struct vop_vector v = {};
  v.vop_default = &default_vnodeops;
  v.vop_bmap = t_bmap;
  v.vop_getattr = t_getattr;
  v.vop_reallocblks = t_reallocblks;
  return v;
}
const struct vop_vector t_vops = make_vops();

class Cluster : public VmKernel {
 public:
  void SetUp() override {
    VmKernel::SetUp();
    if (HasFatalFailure()) return;
    tdisk.disk.assign(kDiskBytes, 0);
    for (size_t i = 0; i < tdisk.disk.size(); i++) tdisk.disk[i] = disk_byte(i);
    mtx_init(&proc_.p_mtx, "process lock", nullptr, MTX_DEF);
    proc_.p_stats = &stats_;
    td_.td_proc = &proc_;
    PCPU_SET(curthread, &td_);

    // The buffer cache over a buffer map of its own, and the pager buffers.
    if (mtxpool_lockbuilder == nullptr)
      mtxpool_lockbuilder = mtx_pool_create("lockbuilder mtxpool", 128, MTX_NOWITNESS | MTX_QUIET);
    if (mtxpool_sleep == nullptr) mtxpool_sleep = mtx_pool_create("sleep mtxpool", 128, MTX_NOWITNESS | MTX_QUIET);
    nbuf = kBufs;
    arrays_.assign(kern_vfs_bio_buffer_alloc(0, 4096) + 64, 0);
    nbuf = kBufs;
    kern_vfs_bio_buffer_alloc(reinterpret_cast<uintptr_t>(arrays_.data()), 4096);
    vm_offset_t lo, hi;
    buffer_map = kmem_suballoc(kernel_map, &lo, &hi, static_cast<vm_size_t>(nbuf) * BKVASIZE);
    bufinit();
    syncer_wheel_init(nullptr);
    pager_map = kmem_suballoc(kernel_map, &lo, &hi, static_cast<vm_size_t>(kPbufs) * PBUF_WINDOW);
    nswbuf = kPbufs;
    swbuf = pbufs_;
    vm_pager_bufferinit();
    read_max = 8;
    write_behind = 1;
  }
  void TearDown() override {
    PCPU_SET(curthread, nullptr);
    VmKernel::TearDown();
  }

  // A file of `blocks` blocks (size bytes, default whole blocks) whose
  // block b lies at disk block where[b] (missing or -1: a hole).
  struct vnode *file(const std::vector<int64_t> &where, uint64_t size = 0, uint32_t iosize_max = 64 * 1024) {
    test_vnode &tv = files_.emplace_back(&t_vops, t_strategy, kBsize);
    struct vnode *vp = &tv.vn;
    tv.mnt.mnt_iosize_max = iosize_max;
    tv.bufops.bop_write = bufwrite;
    vp->v_bufobj.bo_bsize = kBsize;
    auto &map = tdisk.maps[vp];
    for (size_t b = 0; b < where.size(); b++)
      if (where[b] >= 0) map[static_cast<int64_t>(b)] = where[b];
    if (size == 0) size = where.size() * kBsize;
    size_[vp] = size;
    EXPECT_EQ(vnode_create_vobject_off(vp, static_cast<int64_t>(size), curthread), 0);
    return vp;
  }
  // Contiguous blocks from disk block `at`.
  static std::vector<int64_t> run(int blocks, int64_t at) {
    std::vector<int64_t> v;
    for (int b = 0; b < blocks; b++) v.push_back(at + b * kDbPerBlock);
    return v;
  }

  int read(struct vnode *vp, int64_t lbn, int seqcount, long totread = kBsize) {
    struct buf *bp = nullptr;
    int error = cluster_read(vp, size_[vp], lbn, kBsize, nullptr, totread, seqcount, &bp);
    EXPECT_NE(bp, nullptr);
    if (error != 0) {
      bp->b_flags |= B_INVAL;
      brelse(bp);
      return error;
    }
    expect_block(vp, bp);
    bqrelse(bp);
    return 0;
  }
  // The buffer holds its block's bytes from the disk.
  void expect_block(struct vnode *vp, struct buf *bp) {
    int64_t d = tdisk.maps[vp].at(bp->b_lblkno);
    EXPECT_EQ(memcmp(bp->b_data, tdisk.disk.data() + dbtob(d), kBsize), 0) << "block " << bp->b_lblkno;
  }

  // A dirty, clusterable buffer of block lbn filled with `fill`, mapped as
  // a file system's write leaves it, and still locked.
  struct buf *dirty(struct vnode *vp, int64_t lbn, unsigned char fill, struct ucred *cred = nullptr) {
    struct buf *bp = getblk(vp, lbn, kBsize, 0, 0, 0);
    memset(bp->b_data, fill, kBsize);
    bp->b_flags |= B_CLUSTEROK;
    if (cred != nullptr && bp->b_wcred == nullptr) bp->b_wcred = crhold(cred);
    EXPECT_EQ(VOP_BMAP(vp, lbn, nullptr, &bp->b_blkno, nullptr, nullptr), 0);
    return bp;
  }
  bool disk_holds(int64_t dblk, unsigned char fill) {
    for (int i = 0; i < kBsize; i++)
      if (tdisk.disk[static_cast<size_t>(dbtob(dblk)) + static_cast<size_t>(i)] != fill) return false;
    return true;
  }
  struct buf *cached(struct vnode *vp, int64_t lbn) {
    VI_LOCK(vp);
    struct buf *bp = gbincore(&vp->v_bufobj, lbn);
    VI_UNLOCK(vp);
    return bp;
  }

  struct proc proc_ = {};
  struct pstats stats_ = {};
  struct thread td_ = {};
  std::vector<char> arrays_;
  struct buf pbufs_[kPbufs] = {};
  std::deque<test_vnode> files_;
  std::map<struct vnode *, uint64_t> size_;
};

// Read-ahead follows the reader: none for a random one, a cluster past the
// requested block for a sequential one, more once it reaches the mark, and
// never past the end of the file.
TEST_F(Cluster, ReadAheadFollowsSequentialReadersAndStopsAtEndOfFile) {
  struct vnode *vp = file(run(32, 1000));
  EXPECT_EQ(read(vp, 0, 0), 0);
  EXPECT_EQ(read(vp, 5, 0), 0);
  EXPECT_EQ(tdisk.log, (std::vector<transfer>{rd(1000, 1, false), rd(1040, 1, false)})) << "random reads read ahead";

  struct vnode *sq = file(run(32, 1000));
  tdisk.log.clear();
  EXPECT_EQ(read(sq, 0, 4), 0);
  // The block, then one cluster as long as the mount allows.
  EXPECT_EQ(tdisk.log, (std::vector<transfer>{rd(1000, 1, false), rd(1008, 16, true)}));
  EXPECT_EQ(stats_.p_ru.ru_inblock, 2 + 2);
  ASSERT_NE(cached(sq, 16), nullptr);
  EXPECT_TRUE(cached(sq, 16)->b_flags & B_RAM) << "the cluster's last block is the next mark";
  tdisk.log.clear();
  for (int b = 1; b < 16; b++) EXPECT_EQ(read(sq, b, 4), 0);
  EXPECT_TRUE(tdisk.log.empty()) << "cached blocks before the mark";
  EXPECT_EQ(read(sq, 16, 4), 0);
  // At the mark: from the end of the cached run, up to the end of the file.
  EXPECT_EQ(tdisk.log, (std::vector<transfer>{rd(1000 + 17 * 8, 15, true)}));

  // Five blocks of file over ten contiguous blocks of disk: the read-ahead
  // takes the four after the first and nothing beyond the file's end.
  struct vnode *eof = file(run(10, 3000), 5 * kBsize);
  tdisk.log.clear();
  EXPECT_EQ(read(eof, 0, 8), 0);
  EXPECT_EQ(tdisk.log, (std::vector<transfer>{rd(3000, 1, false), rd(3008, 4, true)}));
  EXPECT_EQ(cached(eof, 5), nullptr);
}

// A reader asking for several blocks gets one cluster for the run that is
// physically contiguous, then a separate transfer after a jump on disk.
TEST_F(Cluster, ClusterReadCoversTheContiguousRun) {
  std::vector<int64_t> where = run(6, 1000);
  where.push_back(5000);
  where.push_back(5008);
  struct vnode *vp = file(where);
  EXPECT_EQ(read(vp, 0, 0, 8 * kBsize), 0);
  EXPECT_EQ(tdisk.log, (std::vector<transfer>{rd(1000, 6, true)}));
  for (int b = 1; b < 6; b++) {
    struct buf *bp = cached(vp, b);
    ASSERT_NE(bp, nullptr) << b;
    EXPECT_EQ(bp->b_flags & (B_CACHE | B_INVAL), static_cast<uint32_t>(B_CACHE)) << b;
    EXPECT_EQ(bp->b_blkno, 1000 + b * 8);
    EXPECT_EQ(buf_islocked(bp), 0) << "components are released on completion";
    EXPECT_EQ(memcmp(bp->b_data, tdisk.disk.data() + dbtob(1000 + b * 8), kBsize), 0) << b;
  }
  EXPECT_EQ(cluster_pbuf_freecnt, kPbufs / 2) << "the cluster buffer went back to the pool";
}

// The first component that cannot join ends the cluster; the blocks before
// it are read in one transfer.
TEST_F(Cluster, ClusterReadStopsAtAComponentThatCannotJoin) {
  struct stop_case {
    const char *name;
    void (*prepare)(Cluster *t, struct vnode *vp);
  };
  const stop_case cases[] = {
      {"a page with valid bits",
       [](Cluster *, struct vnode *vp) {
         VM_OBJECT_LOCK(vp->v_object);
         vm_page_t m = vm_page_alloc(vp->v_object, 3, ALLOC_CLASS_NORMAL | ALLOC_NO_BUSY);
         m->valid = 0x0f;
         VM_OBJECT_UNLOCK(vp->v_object);
       }},
      {"a cached buffer",
       [](Cluster *t, struct vnode *vp) {
         EXPECT_EQ(t->read(vp, 3, 0), 0);
       }},
      {"a buffer under background write",
       [](Cluster *, struct vnode *vp) {
         struct buf *bp = getblk(vp, 3, kBsize, 0, 0, 0);
         bp->b_vflags |= BV_BKGRDINPROG;
         bqrelse(bp);
       }},
      {"a buffer mapped elsewhere",
       [](Cluster *, struct vnode *vp) {
         struct buf *bp = getblk(vp, 3, kBsize, 0, 0, 0);
         bp->b_blkno = 9000;
         bqrelse(bp);
       }},
      {"a buffer locked by someone else",
       [](Cluster *, struct vnode *vp) {
         struct buf *bp = getblk(vp, 3, kBsize, 0, 0, 0);
         buf_kernproc(bp);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    struct vnode *vp = file(run(8, 1000));
    c.prepare(this, vp);
    tdisk.log.clear();
    EXPECT_EQ(read(vp, 0, 0, 8 * kBsize), 0);
    EXPECT_EQ(tdisk.log, (std::vector<transfer>{rd(1000, 3, true)}));
    struct buf *b3 = cached(vp, 3);
    if (b3 != nullptr) b3->b_vflags &= ~BV_BKGRDINPROG;
  }
}

// An error of the cluster's transfer reaches every component, and the
// reader of the first block sees it.
TEST_F(Cluster, ClusterReadErrorReachesEveryComponent) {
  struct vnode *vp = file(run(4, 1000));
  tdisk.error = EIO;
  EXPECT_EQ(read(vp, 0, 0, 4 * kBsize), EIO);
  EXPECT_EQ(tdisk.log, (std::vector<transfer>{rd(1000, 4, true)}));
  for (int b = 1; b < 4; b++) {
    struct buf *bp = cached(vp, b);
    EXPECT_TRUE(bp == nullptr || (bp->b_flags & B_CACHE) == 0) << "block " << b << " must not look valid";
  }
  tdisk.error = 0;
  tdisk.log.clear();
  EXPECT_EQ(read(vp, 1, 0), 0);
  EXPECT_EQ(tdisk.log.size(), 1u) << "a failed component is read again";
}

// cluster_wbuild writes the dirty run in one transfer up to the first block
// that cannot join, then goes on from there.
TEST_F(Cluster, ClusterWriteStopsAtABlockThatCannotJoin) {
  struct ucred *cred_a = crget(), *cred_b = crget();
  struct stop_case {
    const char *name;
    int64_t disk3;  // where block 3 lies
    void (*prepare)(Cluster *t, struct vnode *vp, struct ucred *other);
    std::vector<transfer> want;
    int left_dirty;
  };
  const std::vector<transfer> skip3 = {wr(1000, 3, true), wr(1032, 4, true)};
  const stop_case cases[] = {
      {"missing", 1024, [](Cluster *, struct vnode *, struct ucred *) {}, skip3, 0},
      {"clean", 1024,
       [](Cluster *, struct vnode *vp, struct ucred *) { bqrelse(getblk(vp, 3, kBsize, 0, 0, 0)); }, skip3, 0},
      {"invalid", 1024,
       [](Cluster *t, struct vnode *vp, struct ucred *) {
         struct buf *bp = t->dirty(vp, 3, 0x33);
         bdwrite(bp);
         bp->b_flags |= B_INVAL;
       },
       skip3, 1},
      {"locked", 1024,
       [](Cluster *t, struct vnode *vp, struct ucred *) {
         struct buf *bp = t->dirty(vp, 3, 0x33);
         bdirty(bp);
         buf_kernproc(bp);
       },
       skip3, 1},
      {"another credential", 1024,
       [](Cluster *t, struct vnode *vp, struct ucred *other) { bdwrite(t->dirty(vp, 3, 0x33, other)); },
       {wr(1000, 3, true), wr(1024, 1, true), wr(1032, 4, true)}, 0},
      {"not contiguous", 7000,
       [](Cluster *t, struct vnode *vp, struct ucred *) { bdwrite(t->dirty(vp, 3, 0x33)); },
       {wr(1000, 3, true), wr(7000, 1, true), wr(1032, 4, true)}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> where = run(8, 1000);
    where[3] = c.disk3;
    struct vnode *vp = file(where);
    for (int b = 0; b < 8; b++)
      if (b != 3) bdwrite(dirty(vp, b, static_cast<unsigned char>(0x10 + b), cred_a));
    c.prepare(this, vp, cred_b);
    tdisk.log.clear();
    int total = cluster_wbuild(vp, kBsize, 0, 8);
    EXPECT_EQ(tdisk.log, c.want);
    int bytes = 0;
    for (const auto &t : c.want) bytes += t.bytes;
    EXPECT_EQ(total, bytes);
    for (int b = 0; b < 8; b++)
      if (b != 3) EXPECT_TRUE(disk_holds(where[static_cast<size_t>(b)], static_cast<unsigned char>(0x10 + b))) << b;
    BO_LOCK(&vp->v_bufobj);
    int still_dirty = vp->v_bufobj.bo_dirty.bv_cnt;
    BO_UNLOCK(&vp->v_bufobj);
    EXPECT_EQ(still_dirty, c.left_dirty);
    EXPECT_EQ(vp->v_bufobj.bo_numoutput, 0);
  }
  crfree(cred_a);
  crfree(cred_b);
}

// cluster_write gathers sequential writes into runs as long as the mount's
// largest transfer (four blocks here); a complete run is pushed at once
// (write_behind 1), one run later (2), or left for the flushing daemon (0).
TEST_F(Cluster, WriteBehindChoosesWhenACompleteRunIsWritten) {
  struct wb_case {
    int write_behind;
    std::vector<transfer> after_first, after_second;
  };
  const wb_case cases[] = {
      {0, {}, {}},
      {1, {wr(1000, 4, true)}, {wr(1032, 4, true)}},
      {2, {}, {wr(1000, 4, true)}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.write_behind);
    write_behind = c.write_behind;
    struct vnode *vp = file(run(12, 1000), 0, 4 * kBsize);
    tdisk.log.clear();
    for (int b = 0; b < 4; b++) cluster_write(dirty(vp, b, 0x40), size_[vp], 4);
    EXPECT_EQ(vp->v_cstart, 4);
    EXPECT_EQ(vp->v_clen, 0);
    EXPECT_EQ(tdisk.log, c.after_first);
    tdisk.log.clear();
    for (int b = 4; b < 8; b++) cluster_write(dirty(vp, b, 0x41), size_[vp], 4);
    EXPECT_EQ(tdisk.log, c.after_second);
    EXPECT_EQ(vp->v_cstart, 8);
  }
}

// Block 0 starts the file's write state afresh: a run gathered by an
// earlier pass over the file is not pushed by the new pass.
TEST_F(Cluster, WritingBlockZeroResetsTheClusterState) {
  struct vnode *vp = file(run(8, 1000));
  for (int b = 0; b < 3; b++) cluster_write(dirty(vp, b, 0x50), size_[vp], 2);
  EXPECT_EQ(vp->v_cstart, 0);
  EXPECT_EQ(vp->v_lastw, 2);
  EXPECT_EQ(vp->v_clen, 15) << "the mount's largest transfer in blocks, less one";
  tdisk.log.clear();
  cluster_write(dirty(vp, 0, 0x51), size_[vp], 2);
  EXPECT_TRUE(tdisk.log.empty());
  EXPECT_EQ(vp->v_cstart, 0);
  EXPECT_EQ(vp->v_lastw, 0);
  EXPECT_EQ(vp->v_lasta, 1000);
  EXPECT_EQ(vp->v_clen, 15);
}

}  // namespace

namespace {

// A file growing one block at a time whose new block was placed away from
// the gathered run: the file system is asked to move it next to the run.
// Success keeps the run growing with nothing written; failure pushes the
// run as it stands and starts a new one at the new block.
TEST_F(Cluster, AGrowingFileAsksForItsBlocksToBeReallocated) {
  struct realloc_case {
    int error;
    std::vector<transfer> log;
    int64_t cstart, lasta;
  };
  const realloc_case cases[] = {
      {0, {}, 0, 1008},
      {ENOSPC, {wr(1000, 1, false)}, 1, 5000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.error);
    realloc_error = c.error;
    struct vnode *vp = file({1000, 5000});
    cluster_write(dirty(vp, 0, 0x60), kBsize, 2);
    tdisk.log.clear();
    cluster_write(dirty(vp, 1, 0x61), 2 * kBsize, 2);
    EXPECT_EQ(tdisk.log, c.log);
    EXPECT_EQ(vp->v_cstart, c.cstart);
    EXPECT_EQ(vp->v_lastw, 1);
    EXPECT_EQ(vp->v_lasta, c.lasta);
    struct buf *b1 = cached(vp, 1);
    ASSERT_NE(b1, nullptr);
    EXPECT_EQ(b1->b_blkno, c.lasta);
    EXPECT_TRUE(b1->b_flags & B_DELWRI);
    EXPECT_EQ(buf_islocked(b1), 0);
    EXPECT_EQ(buf_islocked(cached(vp, 0)), 0);
  }
  realloc_error = 0;
}

}  // namespace
