// One case per process (as ctest runs them): the VM system starts once per process.
// The vnode pager on a started VM system, over a small file system of the
// test's own: files whose blocks sit on a disk image in host memory at
// block addresses the test chooses (or in holes), read through a strategy
// routine that logs every transfer, and written through a write operation
// that takes the data from the file's pages.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "board.h"
#include "console.h"
#include "machine/sf_buf.h"
#include "sys/buf.h"
#include "sys/kernel.h"
#include "sys/mount.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/uio.h"
#include "sys/vmmeter.h"
#include "sys/vnode.h"
#include "vm/vm_pager.h"
#include "test_vnode.h"
#include "vm_kernel_fixture.h"

extern "C" void sf_buf_init(void *);
extern "C" void vm_object_vndeallocate(vm_object_t object);
extern "C" int vm_object_page_collect_flush(vm_object_t object, vm_page_t p, int curgeneration, int pagerflags);

namespace {

constexpr int kDiskBytes = 256 * 1024;
constexpr int kPbufs = 16;

struct transfer {
  int64_t offset;
  int32_t bytes;
  bool operator==(const transfer &o) const { return offset == o.offset && bytes == o.bytes; }
};

struct file_write {
  int64_t offset;
  int32_t bytes;
  int ioflag;
};

// The whole test file system: one file, its disk and its logs.
struct testdisk {
  std::vector<unsigned char> disk = std::vector<unsigned char>(kDiskBytes);
  std::map<int64_t, int64_t> blocks;  // file block -> 512-byte disk block; missing: a hole
  bool bmap_fails = false;
  bool read_error = false;
  int write_error = 0;
  std::vector<unsigned char> data;  // the file's bytes, for the read and write operations
  std::vector<transfer> reads;
  std::vector<file_write> writes;
  int fs_reads = 0;
} tdisk;

struct vnode *the_vnode;

int iosize_of(struct vnode *vp) { return static_cast<int>(vp->v_mount->mnt_stat.f_iosize); }

int t_bmap(struct vop_bmap_args *ap) {
  if (tdisk.bmap_fails) return EOPNOTSUPP;
  if (ap->a_bop != nullptr) *ap->a_bop = &ap->a_vp->v_bufobj;
  int64_t step = iosize_of(ap->a_vp) / DEV_BSIZE;
  auto it = tdisk.blocks.find(ap->a_bn);
  if (ap->a_bnp != nullptr) *ap->a_bnp = it == tdisk.blocks.end() ? -1 : it->second;
  auto contiguous = [&](int dir) {
    int n = 0;
    if (it == tdisk.blocks.end()) return 0;
    for (;;) {
      auto next = tdisk.blocks.find(ap->a_bn + dir * (n + 1));
      if (next == tdisk.blocks.end() || next->second != it->second + dir * (n + 1) * step) return n;
      n++;
    }
  };
  if (ap->a_runp != nullptr) *ap->a_runp = contiguous(+1);
  if (ap->a_runb != nullptr) *ap->a_runb = contiguous(-1);
  return 0;
}

int t_getattr(struct vop_getattr_args *ap) {
  vattr_null(ap->a_vap);
  ap->a_vap->va_type = VREG;
  ap->a_vap->va_size = tdisk.data.size();
  return 0;
}

int t_read(struct vop_read_args *ap) {
  tdisk.fs_reads++;
  struct uio *uio = ap->a_uio;
  if (uio->offset >= static_cast<int64_t>(tdisk.data.size())) return 0;
  int n = static_cast<int>(std::min<int64_t>(uio->remaining, static_cast<int64_t>(tdisk.data.size()) - uio->offset));
  return uiomove(tdisk.data.data() + uio->offset, n, uio);
}

// A write of the pager: the data are the file's pages, which are clean
// once written, as the buffer cache leaves them.
int t_write(struct vop_write_args *ap) {
  struct uio *uio = ap->a_uio;
  tdisk.writes.push_back({uio->offset, uio->remaining, ap->a_ioflag});
  if (tdisk.write_error != 0) return tdisk.write_error;
  EXPECT_EQ(uio->space, SEG_NOCOPY);
  vm_object_t obj = ap->a_vp->v_object;
  int64_t end = uio->offset + uio->remaining;
  if (static_cast<int64_t>(tdisk.data.size()) < end) tdisk.data.resize(static_cast<size_t>(end));
  VM_OBJECT_LOCK(obj);
  for (int64_t off = uio->offset; off < end; off += PAGE_SIZE) {
    vm_page_t m = vm_page_lookup(obj, static_cast<vm_pindex_t>(off / PAGE_SIZE));
    int n = static_cast<int>(std::min<int64_t>(PAGE_SIZE, end - off));
    memcpy(tdisk.data.data() + off, board_phys(VM_PAGE_TO_PHYS(m), PAGE_SIZE), static_cast<size_t>(n));
    mtx_lock(&vm_page_queue_mtx);
    vm_page_clear_dirty(m, 0, n);
    mtx_unlock(&vm_page_queue_mtx);
  }
  VM_OBJECT_UNLOCK(obj);
  uio->remaining = 0;
  return 0;
}

void t_strategy(struct bufobj *, struct buf *bp) {
  tdisk.reads.push_back({bp->b_iooffset, bp->b_bcount});
  EXPECT_EQ(bp->b_iocmd, BIO_READ);
  EXPECT_TRUE(bp->b_flags & B_PAGING);
  if (tdisk.read_error) {
    bp->b_ioflags |= BIO_ERROR;
    bp->b_error = EIO;
  } else {
    memcpy(bp->b_data, tdisk.disk.data() + bp->b_iooffset, static_cast<size_t>(bp->b_bcount));
  }
  bufdone(bp);
}

struct vop_vector make_vops() {
  struct vop_vector v = {};
  v.vop_default = &default_vnodeops;
  v.vop_bmap = t_bmap;
  v.vop_getattr = t_getattr;
  v.vop_read = t_read;
  v.vop_write = t_write;
  return v;
}
const struct vop_vector t_vops = make_vops();

class VnodePager : public VmKernel {
 protected:
  void SetUp() override {
    VmKernel::SetUp();
    if (HasFatalFailure()) return;
    tdisk = {};
    for (size_t i = 0; i < tdisk.disk.size(); i++) tdisk.disk[i] = static_cast<unsigned char>(0x80 | (i * 7 + i / 512));
    // The test runs as a thread without a credential: nothing here sleeps.
    mtx_init(&proc_.p_mtx, "process lock", nullptr, MTX_DEF);
    td_.td_proc = &proc_;
    PCPU_SET(curthread, &td_);
    if (!mtx_initialized(&rbreqlock)) mtx_init(&rbreqlock, "runningbufspace lock", nullptr, MTX_DEF);
    tv_.emplace(&t_vops, t_strategy);
    the_vnode = &tv_->vn;
    vm_offset_t lo, hi;
    pager_map = kmem_suballoc(kernel_map, &lo, &hi, static_cast<vm_size_t>(kPbufs) * PBUF_WINDOW);
    nswbuf = kPbufs;
    swbuf = pbufs_;
    vm_pager_bufferinit();
    nsfbufs = 16;
    sf_buf_init(nullptr);
  }

  // A file of `size` bytes whose block b lies at disk block `where[b]`
  // (-1: a hole), with the file's bytes copied into those blocks.
  void make_file(uint64_t size, const std::vector<int64_t> &where) {
    tdisk.data.resize(size);
    for (size_t i = 0; i < size; i++) tdisk.data[i] = static_cast<unsigned char>(i * 13 + 1);
    int bsize = iosize_of(&tv_->vn);
    for (size_t b = 0; b < where.size(); b++) {
      if (where[b] < 0) continue;
      tdisk.blocks[static_cast<int64_t>(b)] = where[b];
      uint64_t from = b * static_cast<uint64_t>(bsize);
      if (from < size)
        memcpy(tdisk.disk.data() + where[b] * DEV_BSIZE, tdisk.data.data() + from,
               static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(bsize), size - from)));
    }
    ASSERT_EQ(vnode_create_vobject_off(&tv_->vn, 0, curthread), 0);
    obj_ = tv_->vn.v_object;
    ASSERT_NE(obj_, nullptr);
  }

  // Busy pages of the file at [first, first + n).
  std::vector<vm_page_t> pages(vm_pindex_t first, int n) {
    std::vector<vm_page_t> m;
    VM_OBJECT_LOCK(obj_);
    for (int i = 0; i < n; i++) m.push_back(vm_page_alloc(obj_, first + static_cast<vm_pindex_t>(i), ALLOC_CLASS_NORMAL));
    VM_OBJECT_UNLOCK(obj_);
    for (vm_page_t p : m) EXPECT_NE(p, nullptr);
    return m;
  }
  int getpages(std::vector<vm_page_t> &m, int reqpage) {
    VM_OBJECT_LOCK(obj_);
    int rv = vm_pager_get_pages(obj_, m.data(), static_cast<int>(m.size()), reqpage);
    VM_OBJECT_UNLOCK(obj_);
    return rv;
  }
  bool resident(vm_pindex_t i) {
    VM_OBJECT_LOCK(obj_);
    bool r = vm_page_lookup(obj_, i) != nullptr;
    VM_OBJECT_UNLOCK(obj_);
    return r;
  }
  static const unsigned char *bytes(vm_page_t m) {
    return static_cast<const unsigned char *>(board_phys(VM_PAGE_TO_PHYS(m), PAGE_SIZE));
  }
  // Whether the page holds the file's bytes up to `upto` and zeros after.
  static void expect_file_then_zero(vm_page_t m, int upto) {
    const unsigned char *p = bytes(m);
    uint64_t base = static_cast<uint64_t>(m->pindex) * PAGE_SIZE;
    for (int i = 0; i < upto; i++) ASSERT_EQ(p[i], tdisk.data[base + static_cast<uint64_t>(i)]) << "byte " << i;
    for (int i = upto; i < static_cast<int>(PAGE_SIZE); i++) ASSERT_EQ(p[i], 0) << "byte " << i;
  }

  void TearDown() override {
    PCPU_SET(curthread, nullptr);
    VmKernel::TearDown();
  }

  // What f writes to the console.
  template <class F>
  static std::string console_of(F f) {
    console_capture out;
    f();
    return out.text();
  }

  struct proc proc_ = {};
  struct thread td_ = {};
  std::optional<test_vnode> tv_;
  struct buf pbufs_[kPbufs] = {};
  vm_object_t obj_ = nullptr;
};

TEST_F(VnodePager, AFileObjectLivesOnTheVnodesReferenceAndMappingsHoldTheVnode) {
  make_file(5000, {8, 16});
  EXPECT_EQ(obj_->type, OBJT_VNODE);
  EXPECT_EQ(obj_->handle, &tv_->vn);
  EXPECT_EQ(obj_->size, 2u);
  EXPECT_EQ(obj_->pager_private, 5000u);
  EXPECT_EQ(obj_->ref_count, 0);
  EXPECT_EQ(tv_->vn.v_usecount, 1);
  // Opened again: the same object.
  ASSERT_EQ(vnode_create_vobject(&tv_->vn, 12345, curthread), 0);
  EXPECT_EQ(tv_->vn.v_object, obj_);

  // A mapping takes an object reference and a vnode reference; dropping
  // the last clears the executable-text flag.
  vm_object_t o = vnode_pager_alloc(&tv_->vn, 5000, VM_PROT_READ, 0);
  EXPECT_EQ(o, obj_);
  EXPECT_EQ(obj_->ref_count, 1);
  EXPECT_EQ(tv_->vn.v_usecount, 2);
  vm_object_reference(obj_);
  EXPECT_EQ(obj_->ref_count, 2);
  EXPECT_EQ(tv_->vn.v_usecount, 3);
  tv_->vn.v_vflag |= VV_TEXT;
  vm_object_deallocate(obj_);
  EXPECT_NE(tv_->vn.v_vflag & VV_TEXT, 0u);
  vm_object_deallocate(obj_);
  EXPECT_EQ(tv_->vn.v_vflag & VV_TEXT, 0u);
  EXPECT_EQ(obj_->ref_count, 0);
  EXPECT_EQ(tv_->vn.v_usecount, 1);

  // Resident pages hold the vnode.
  auto m = pages(0, 1);
  EXPECT_EQ(tv_->vn.v_holdcnt, 2);
  ASSERT_EQ(getpages(m, 0), PAGER_OK);
  mtx_lock(&vm_page_queue_mtx);
  vm_page_wakeup(m[0]);
  mtx_unlock(&vm_page_queue_mtx);

  // Reclaimed with no mapping left: terminated, pages and hold gone.
  vnode_destroy_vobject(&tv_->vn);
  EXPECT_EQ(tv_->vn.v_object, nullptr);
  EXPECT_EQ(tv_->vn.v_holdcnt, 1);
}

TEST_F(VnodePager, AReclaimedFileStillMappedBecomesADeadObject) {
  make_file(5000, {8, 16});
  vm_object_t o = vnode_pager_alloc(&tv_->vn, 5000, VM_PROT_READ, 0);
  vnode_destroy_vobject(&tv_->vn);
  EXPECT_EQ(tv_->vn.v_object, nullptr);
  EXPECT_EQ(o->type, OBJT_DEAD);
  EXPECT_EQ(o->handle, nullptr);
  EXPECT_EQ(o->ref_count, 1);
  // The dead object goes by the dead pager now.
  vm_object_deallocate(o);
}

TEST_F(VnodePager, ThePageHoldingTheEndIsReadToTheSectorAndValidOnlyToTheEnd) {
  make_file(5000, {8, 40});
  auto m = pages(1, 1);
  ASSERT_EQ(getpages(m, 0), PAGER_OK);
  // 904 bytes of the file, rounded up to the 512-byte sector.
  ASSERT_EQ(tdisk.reads.size(), 1u);
  EXPECT_EQ(tdisk.reads[0], (transfer{40 * DEV_BSIZE, 1024}));
  EXPECT_EQ(m[0]->valid, vm_page_bits(0, 904));
  EXPECT_EQ(m[0]->dirty, 0);
  // The disk's bytes after the end do not show.
  expect_file_then_zero(m[0], 904);
  EXPECT_EQ(cnt.v_vnodein, 1u);
}

TEST_F(VnodePager, AReadCoversTheDiskRunAroundThePageWanted) {
  struct {
    const char *what;
    std::vector<int64_t> where;  // disk block of each file block; -1 a hole
    int reqpage;                  // of pages 0-3
    std::vector<transfer> reads;
    std::vector<bool> resident;   // pages 0-3 afterwards
  } cases[] = {
      {"all contiguous", {8, 16, 24, 32}, 1, {{8 * DEV_BSIZE, 4 * 4096}}, {true, true, true, true}},
      {"a jump after the page", {8, 16, 100, 108}, 0, {{8 * DEV_BSIZE, 2 * 4096}}, {true, true, false, false}},
      {"a jump before the page", {8, 16, 100, 108}, 3, {{100 * DEV_BSIZE, 2 * 4096}}, {false, false, true, true}},
      {"a hole before the page", {-1, 16, 24, -1}, 1, {{16 * DEV_BSIZE, 2 * 4096}}, {false, true, true, false}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    tdisk.blocks.clear();
    tdisk.reads.clear();
    make_file(4 * 4096, c.where);
    auto m = pages(0, 4);
    vm_page_t want = m[static_cast<size_t>(c.reqpage)];
    ASSERT_EQ(getpages(m, c.reqpage), PAGER_OK);
    EXPECT_EQ(tdisk.reads, c.reads);
    for (vm_pindex_t i = 0; i < 4; i++) EXPECT_EQ(resident(i), c.resident[i]) << "page " << i;
    EXPECT_EQ(want->valid, VM_PAGE_BITS_ALL);
    EXPECT_TRUE(want->flags & PG_BUSY);  // the caller's page stays busy
    expect_file_then_zero(want, 4096);
    VM_OBJECT_LOCK(obj_);
    for (vm_pindex_t i = 0; i < 4; i++) {
      vm_page_t p = vm_page_lookup(obj_, i);
      if (p == nullptr || p == want) continue;
      EXPECT_FALSE(p->flags & PG_BUSY);
      EXPECT_EQ(p->queue, PQ_INACTIVE);
    }
    mtx_lock(&vm_page_queue_mtx);
    vm_page_wakeup(want);
    mtx_unlock(&vm_page_queue_mtx);
    VM_OBJECT_UNLOCK(obj_);
    vnode_destroy_vobject(&tv_->vn);
  }
}

TEST_F(VnodePager, AReadErrorFailsThePageAndFreesTheOthers) {
  make_file(4 * 4096, {8, 16, 24, 32});
  tdisk.read_error = true;
  auto m = pages(0, 3);
  int rv = -1;
  std::string text = console_of([&] { rv = getpages(m, 1); });
  EXPECT_EQ(rv, PAGER_ERROR);
  EXPECT_NE(text.find("vnode_pager_getpages: I/O read error\n"), std::string::npos);
  EXPECT_FALSE(resident(0));
  EXPECT_TRUE(resident(1));
  EXPECT_FALSE(resident(2));
}

TEST_F(VnodePager, SmallBlocksAreReadPieceByPieceAndHolesZeroFilled) {
  tv_->mnt.mnt_stat.f_iosize = 1024;
  // Pieces of page 0: disk 8, a hole, disk 20 (already valid), disk 30.
  make_file(4096, {8, -1, 20, 30});
  auto m = pages(0, 2);
  m[0]->valid = static_cast<uint8_t>(vm_page_bits(2048, 1024));
  memset(board_phys(VM_PAGE_TO_PHYS(m[0]) + 2048, 1024), 0x5a, 1024);
  ASSERT_EQ(getpages(m, 0), PAGER_OK);
  EXPECT_EQ(tdisk.reads, (std::vector<transfer>{{8 * DEV_BSIZE, 1024}, {30 * DEV_BSIZE, 1024}}));
  EXPECT_FALSE(resident(1));
  EXPECT_EQ(m[0]->valid, VM_PAGE_BITS_ALL);
  const unsigned char *p = bytes(m[0]);
  for (int i = 0; i < 1024; i++) ASSERT_EQ(p[i], tdisk.data[static_cast<size_t>(i)]);
  for (int i = 1024; i < 2048; i++) ASSERT_EQ(p[i], 0);
  for (int i = 2048; i < 3072; i++) ASSERT_EQ(p[i], 0x5a);  // left alone
  for (int i = 3072; i < 4096; i++) ASSERT_EQ(p[i], tdisk.data[static_cast<size_t>(i)]);
}

TEST_F(VnodePager, WithoutBlockMappingThePageComesThroughTheReadOperation) {
  make_file(6000, {});
  tdisk.bmap_fails = true;
  auto m = pages(1, 1);
  ASSERT_EQ(getpages(m, 0), PAGER_OK);
  EXPECT_TRUE(tdisk.reads.empty());
  EXPECT_EQ(tdisk.fs_reads, 1);
  EXPECT_EQ(m[0]->valid, VM_PAGE_BITS_ALL);
  expect_file_then_zero(m[0], 6000 - 4096);
  // A page past the end is not there to read.
  auto past = pages(2, 1);
  EXPECT_EQ(getpages(past, 0), PAGER_BAD);
}

TEST_F(VnodePager, HaspageFollowsTheBlockMap) {
  tv_->mnt.mnt_stat.f_iosize = 16384;  // four pages a block
  make_file(10 * 4096 + 100, {8, 40, 72});
  struct {
    vm_pindex_t index;
    bool bmap_fails;
    bool has;
    int before, after;
  } cases[] = {
      {5, false, true, 5, 6},   // block 1 of 3 contiguous: 4 + 1 before, 4 + 2 after
      {0, false, true, 0, 11},  // after: 2 blocks and 3 pages, cut at the file's end: 4 + 4 + 3
      {9, false, true, 9, 1},   // the last block ends past the end: 10 - 9 more pages
      {11, false, false, 0, 0}, // past the end
      {5, true, true, -1, -1},  // bmap fails: assumed there
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.index);
    tdisk.bmap_fails = c.bmap_fails;
    int before = -1, after = -1;
    VM_OBJECT_LOCK(obj_);
    bool has = vm_pager_has_page(obj_, c.index, &before, &after);
    VM_OBJECT_UNLOCK(obj_);
    EXPECT_EQ(has, c.has);
    if (c.has && !c.bmap_fails) {
      EXPECT_EQ(before, c.before);
      EXPECT_EQ(after, c.after);
    }
  }
  tdisk.bmap_fails = false;
  tdisk.blocks.erase(1);  // a hole
  VM_OBJECT_LOCK(obj_);
  EXPECT_FALSE(vm_pager_has_page(obj_, 5, nullptr, nullptr));
  VM_OBJECT_UNLOCK(obj_);
}

TEST_F(VnodePager, TruncationZeroesTheTailOfTheLastPageAndDropsThePagesBeyond) {
  make_file(3 * 4096, {8, 16, 24});
  auto m = pages(0, 3);
  ASSERT_EQ(getpages(m, 1), PAGER_OK);
  mtx_lock(&vm_page_queue_mtx);
  vm_page_wakeup(m[1]);
  mtx_unlock(&vm_page_queue_mtx);
  vm_page_t p0 = m[0], p1 = m[1];
  p1->dirty = static_cast<uint8_t>(vm_page_bits(0, 512));  // partly dirty before the end

  vnode_pager_setsize(&tv_->vn, 8192);
  EXPECT_FALSE(resident(2));
  EXPECT_EQ(obj_->size, 2u);
  vnode_pager_setsize(&tv_->vn, 5000);
  EXPECT_EQ(obj_->size, 2u);
  EXPECT_EQ(obj_->pager_private, 5000u);
  EXPECT_TRUE(resident(0));
  EXPECT_TRUE(resident(1));
  EXPECT_EQ(p1->valid, VM_PAGE_BITS_ALL);
  EXPECT_EQ(p1->dirty, VM_PAGE_BITS_ALL);  // still partly dirty: all of it
  expect_file_then_zero(p1, 904);
  EXPECT_EQ(p0->dirty, 0);
}

TEST_F(VnodePager, WritesStopAtTheEndOfTheFile) {
  make_file(6000, {8, 16});
  auto m = pages(0, 3);
  for (vm_page_t p : m) {
    p->valid = VM_PAGE_BITS_ALL;
    p->dirty = VM_PAGE_BITS_ALL;
    memset(board_phys(VM_PAGE_TO_PHYS(p), PAGE_SIZE), 0x40 + static_cast<int>(p->pindex), PAGE_SIZE);
  }
  struct {
    int flags;
    int ioflag;  // besides IOF_VMIO and the sequential hint
  } cases[] = {
      {PAGER_PUT_SYNC, IOF_SYNC},
      {PAGER_PUT_INVAL, IOF_SYNC | IOF_INVAL},
      {PAGER_CLUSTER_OK, 0},
      {0, IOF_ASYNC},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.flags);
    tdisk.writes.clear();
    for (vm_page_t p : m) p->dirty = VM_PAGE_BITS_ALL;
    int rtvals[3] = {-1, -1, -1};
    VM_OBJECT_LOCK(obj_);
    vm_pager_put_pages(obj_, m.data(), 3, c.flags, rtvals);
    VM_OBJECT_UNLOCK(obj_);
    EXPECT_EQ(rtvals[0], PAGER_OK);
    EXPECT_EQ(rtvals[1], PAGER_OK);
    EXPECT_EQ(rtvals[2], PAGER_BAD);
    ASSERT_EQ(tdisk.writes.size(), 1u);
    EXPECT_EQ(tdisk.writes[0].offset, 0);
    EXPECT_EQ(tdisk.writes[0].bytes, 6000);
    EXPECT_EQ(tdisk.writes[0].ioflag, IOF_VMIO | c.ioflag | (IOF_SEQMAX << IOF_SEQSHIFT));
  }
  EXPECT_EQ(tdisk.data.size(), 6000u);
  EXPECT_EQ(tdisk.data[5999], 0x41);

  // An error is reported, rate-limited, and the pages count as written.
  ticks = 5000;  // the limiter's clock, standing still within one second
  if (hz == 0) hz = 1000;
  tdisk.write_error = EIO;
  for (vm_page_t p : m) p->dirty = VM_PAGE_BITS_ALL;
  int rtvals[2];
  std::string text = console_of([&] {
    VM_OBJECT_LOCK(obj_);
    vm_pager_put_pages(obj_, m.data(), 2, PAGER_PUT_SYNC, rtvals);
    vm_pager_put_pages(obj_, m.data(), 2, PAGER_PUT_SYNC, rtvals);
    VM_OBJECT_UNLOCK(obj_);
  });
  EXPECT_EQ(rtvals[0], PAGER_OK);
  EXPECT_EQ(rtvals[1], PAGER_OK);
  EXPECT_NE(text.find("vnode_pager_putpages: I/O error 5\n"), std::string::npos) << text;
  EXPECT_NE(text.find("vnode_pager_putpages: residual I/O 6000 at 0\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("I/O error 5"), text.rfind("I/O error 5")) << "at most one a second";
}

TEST_F(VnodePager, MetadataPagesAreNeverWritten) {
  make_file(6000, {8, 16});
  auto m = pages(0, 1);
  m[0]->pindex = static_cast<vm_pindex_t>(-2);
  m[0]->dirty = 0x3;
  int rtvals[1] = {-1};
  int rv = -1;
  std::string text = console_of([&] { rv = vnode_pager_generic_putpages(&tv_->vn, m.data(), 4096, 0, rtvals); });
  EXPECT_EQ(rv, PAGER_BAD);
  EXPECT_EQ(rtvals[0], PAGER_BAD);
  EXPECT_TRUE(tdisk.writes.empty());
  EXPECT_NE(text.find("vnode_pager_putpages: attempt to write meta-data!!! -- 0xfffffffe(3)\n"),
            std::string::npos);
  m[0]->pindex = 0;
}

TEST_F(VnodePager, CleaningWritesDirtyRunsInClustersAndForgetsTheObjectsDirtiness) {
  make_file(8 * 4096, {8, 16, 24, 32, 40, 48, 56, 64});
  auto m = pages(0, 8);
  for (vm_page_t p : m) {
    p->valid = VM_PAGE_BITS_ALL;
    memset(board_phys(VM_PAGE_TO_PHYS(p), PAGE_SIZE), 0x30 + static_cast<int>(p->pindex), PAGE_SIZE);
  }
  for (int i : {1, 2, 3, 6}) m[static_cast<size_t>(i)]->dirty = VM_PAGE_BITS_ALL;
  mtx_lock(&vm_page_queue_mtx);
  for (vm_page_t p : m) {
    vm_page_wakeup(p);
    vm_page_deactivate(p);
  }
  mtx_unlock(&vm_page_queue_mtx);
  VM_OBJECT_LOCK(obj_);
  vm_object_set_writeable_dirty(obj_);
  VM_OBJECT_UNLOCK(obj_);
  EXPECT_NE(tv_->vn.v_iflag & VI_DIRTYOBJ, 0u);

  VM_OBJECT_LOCK(obj_);
  vm_object_page_clean(obj_, 0, 0, CLEAN_SYNC);
  VM_OBJECT_UNLOCK(obj_);
  ASSERT_EQ(tdisk.writes.size(), 2u);
  EXPECT_EQ(tdisk.writes[0].offset, 4096);
  EXPECT_EQ(tdisk.writes[0].bytes, 3 * 4096);
  EXPECT_EQ(tdisk.writes[1].offset, 6 * 4096);
  EXPECT_EQ(tdisk.writes[1].bytes, 4096);
  EXPECT_NE(tdisk.writes[0].ioflag & IOF_SYNC, 0);
  for (vm_page_t p : m) EXPECT_EQ(p->dirty, 0) << p->pindex;
  EXPECT_EQ(tdisk.data[6 * 4096], 0x36);
  EXPECT_EQ(obj_->flags & (OBJ_WRITEABLE | OBJ_MAYBE_DIRTY | OBJ_CLEANING), 0);
  EXPECT_EQ(tv_->vn.v_iflag & VI_DIRTYOBJ, 0u);

  // Nothing dirty is left: a second pass writes nothing.
  tdisk.writes.clear();
  VM_OBJECT_LOCK(obj_);
  vm_object_set_writeable_dirty(obj_);
  vm_object_page_clean(obj_, 0, 0, 0);
  VM_OBJECT_UNLOCK(obj_);
  EXPECT_TRUE(tdisk.writes.empty());
}

}  // namespace

namespace {

// A fault on a mapping of the file reads the page through the pager, with
// the vnode locked around the read and released afterwards.
int lock_seen = -1;
int t_getpages_locked(struct vop_getpages_args *ap) {
  lock_seen = lockstatus(ap->a_vp->v_vnlock, nullptr);
  return vnode_pager_generic_getpages(ap->a_vp, ap->a_m, ap->a_count, ap->a_reqpage);
}

TEST_F(VnodePager, AFaultOnAFileMappingReadsThroughThePagerWithTheVnodeLocked) {
  struct vop_vector vops = t_vops;
  vops.vop_getpages = t_getpages_locked;
  tv_->vn.v_op = &vops;
  make_file(2 * 4096, {8, 16});
  vm_offset_t lo, hi;
  vm_map_t map = kmem_suballoc(kernel_map, &lo, &hi, 8 * PAGE_SIZE);
  vm_object_t o = vnode_pager_alloc(&tv_->vn, 2 * 4096, VM_PROT_READ, 0);
  vm_map_lock(map);
  ASSERT_EQ(vm_map_insert(map, o, 0, lo, lo + 2 * PAGE_SIZE, VM_PROT_READ, VM_PROT_ALL, INSERT_COPY_ON_WRITE),
            KR_SUCCESS);
  vm_map_unlock(map);
  ASSERT_EQ(vm_fault(map, lo + PAGE_SIZE + 8, VM_PROT_READ, FAULT_NORMAL), KR_SUCCESS);
  EXPECT_EQ(lock_seen, LK_SHARED);
  EXPECT_EQ(lockstatus(tv_->vn.v_vnlock, nullptr), 0);
  EXPECT_EQ(tv_->vn.v_usecount, 2);  // the mapping's reference only
  EXPECT_EQ(*reinterpret_cast<volatile unsigned char *>(lo + PAGE_SIZE + 8), tdisk.data[4096 + 8]);
  EXPECT_FALSE(tdisk.reads.empty());
}

}  // namespace

namespace {

// The page-out daemon writes a dirty file page back through the file
// system whatever the page's colour (the colour picks no queue of the
// inactive list).
TEST_F(VnodePager, ThePageoutScanWritesDirtyFilePagesBack) {
  make_file(8 * 4096, {8, 16, 24, 32, 40, 48, 56, 64});
  mtx_init(&tv_->mnt.mnt_mtx, "struct mount mtx", nullptr, MTX_DEF);  // the write start takes it
  auto m = pages(0, 8);
  for (vm_page_t p : m) p->valid = VM_PAGE_BITS_ALL;
  mtx_lock(&vm_page_queue_mtx);
  for (vm_page_t p : m) {
    vm_page_wakeup(p);
    vm_page_deactivate(p);
  }
  for (int i : {1, 4}) {
    m[static_cast<size_t>(i)]->dirty = VM_PAGE_BITS_ALL;
    vm_page_flag_set(m[static_cast<size_t>(i)], PG_DIRTY_PASS);
  }
  mtx_unlock(&vm_page_queue_mtx);
  EXPECT_NE(m[1]->color, m[4]->color);
  VM_OBJECT_LOCK(obj_);
  vm_object_set_writeable_dirty(obj_);
  VM_OBJECT_UNLOCK(obj_);
  low_mem_sig_enabled = 0;
  cnt.v_free_target = cnt.v_free_count + 10000;  // short of memory
  vm_max_launder = 32;
  uint32_t skipped_before = static_cast<uint32_t>(vm_pageout_lock_miss);
  vm_pageout_scan(0);
  std::vector<int64_t> offsets;
  for (const file_write &w : tdisk.writes) offsets.push_back(w.offset);
  std::sort(offsets.begin(), offsets.end());
  EXPECT_EQ(offsets, (std::vector<int64_t>{4096, 4 * 4096}));
  for (int i : {1, 4}) EXPECT_EQ(m[static_cast<size_t>(i)]->dirty, 0) << i;
  EXPECT_EQ(static_cast<uint32_t>(vm_pageout_lock_miss), skipped_before);
}

}  // namespace
