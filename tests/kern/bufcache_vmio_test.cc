// One case per process (as ctest runs them): the VM system starts once per process.
// Page-backed buffers on a started VM system: a file's VM object whose pages
// the buffer takes, maps and keeps in step with its transfers, over a disk
// image in host memory read and written by the test's strategy routine.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "board.h"
#include "sys/buf.h"
#include "sys/lockmgr.h"
#include "sys/mount.h"
#include "sys/pcpu.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/vnode.h"
#include "vm/vm_extern.h"
#include "test_vnode.h"
#include "vm_kernel_fixture.h"

namespace {

constexpr int kFileBytes = 8 * 4096;
std::vector<unsigned char> disk(kFileBytes);
std::vector<struct buf *> transfers;

unsigned char disk_byte(size_t i) { return static_cast<unsigned char>(0x80 | (i * 7 + i / 512)); }

void t_strategy(struct bufobj *, struct buf *bp) {
  transfers.push_back(bp);
  auto off = static_cast<size_t>(bp->b_offset);
  if (bp->b_iocmd == BIO_READ)
    memcpy(bp->b_data, disk.data() + off, static_cast<size_t>(bp->b_bcount));
  else
    memcpy(disk.data() + off, bp->b_data, static_cast<size_t>(bp->b_bcount));
  bufdone(bp);
}

int t_getattr(struct vop_getattr_args *ap) {
  vattr_null(ap->a_vap);
  ap->a_vap->va_type = VREG;
  ap->a_vap->va_size = kFileBytes;
  return 0;
}

struct vop_vector make_vops() {
  struct vop_vector v = {};
  v.vop_default = &default_vnodeops;
  v.vop_getattr = t_getattr;
  return v;
}
const struct vop_vector t_vops = make_vops();

class VmioBuf : public VmKernel {
 protected:
  void SetUp() override {
    VmKernel::SetUp();
    if (HasFatalFailure()) return;
    for (size_t i = 0; i < disk.size(); i++) disk[i] = disk_byte(i);
    transfers.clear();
    mtx_init(&proc_.p_mtx, "process lock", nullptr, MTX_DEF);
    td_.td_proc = &proc_;
    PCPU_SET(curthread, &td_);
    for (struct mtx *m : {&rbreqlock, &nblock})
      if (!mtx_initialized(m)) mtx_init(m, "buffer cache lock", nullptr, MTX_DEF);
    bogus_page = vm_page_alloc(nullptr, 0, ALLOC_CLASS_NORMAL | ALLOC_NO_OBJECT | ALLOC_WIRED);
    ASSERT_NE(bogus_page, nullptr);
    tv_.emplace(&t_vops, t_strategy);
    ASSERT_EQ(vnode_create_vobject_off(&tv_->vn, kFileBytes, curthread), 0);
    obj_ = tv_->vn.v_object;
    ASSERT_NE(obj_, nullptr);
    kva_ = kmem_alloc_nofault(kernel_map, 8 * PAGE_SIZE);
    ASSERT_NE(kva_, 0u);
  }
  void TearDown() override {
    PCPU_SET(curthread, nullptr);
    VmKernel::TearDown();
  }

  // A locked page-backed buffer of the file at byte `off`, without storage.
  struct buf *vmio_buf(int64_t off) {
    struct buf *bp = &buf_;
    *bp = {};
    lockinit(&bp->b_lock, PRIBIO + 4, "bufwait", 0, 0);
    EXPECT_EQ(buf_lock(bp, LK_EXCLUSIVE, nullptr), 0);
    bp->b_offset = off;
    bp->b_blkno = bp->b_lblkno = off / DEV_BSIZE;
    mtx_lock(&tv_->vn.v_interlock);
    bgetvp(&tv_->vn, bp);
    mtx_unlock(&tv_->vn.v_interlock);
    bp->b_flags = B_VMIO;
    bp->b_kvabase = bp->b_data = bp->b_saveaddr = reinterpret_cast<char *>(kva_);
    bp->b_kvasize = 8 * PAGE_SIZE;
    return bp;
  }

  // A resident page of the file with the given validity, filled with `fill`.
  vm_page_t resident(vm_pindex_t pi, uint8_t valid, unsigned char fill) {
    VM_OBJECT_LOCK(obj_);
    vm_page_t m = vm_page_alloc(obj_, pi, ALLOC_CLASS_NORMAL | ALLOC_NO_BUSY);
    VM_OBJECT_UNLOCK(obj_);
    EXPECT_NE(m, nullptr);
    memset(bytes(m), fill, PAGE_SIZE);
    m->valid = valid;
    return m;
  }
  vm_page_t lookup(vm_pindex_t pi) {
    VM_OBJECT_LOCK(obj_);
    vm_page_t m = vm_page_lookup(obj_, pi);
    VM_OBJECT_UNLOCK(obj_);
    return m;
  }
  static unsigned char *bytes(vm_page_t m) {
    return static_cast<unsigned char *>(board_phys(VM_PAGE_TO_PHYS(m), PAGE_SIZE));
  }

  struct proc proc_ = {};
  struct thread td_ = {};
  std::optional<test_vnode> tv_;
  vm_object_t obj_ = nullptr;
  vm_offset_t kva_ = 0;
  struct buf buf_;
};

// Sizing: the pages taken follow the in-page offset and the size, and
// B_CACHE says whether every byte newly covered was already valid.
struct size_case {
  const char *name;
  int64_t off;
  int size;
  std::vector<uint8_t> valid;  // validity of the file's first pages; missing: not resident
  int npages;
  bool cached;
};
const size_case kSizes[] = {
    {"one page, none resident", 0, 4096, {}, 1, false},
    {"two whole valid pages", 0, 8192, {0xff, 0xff}, 2, true},
    {"one invalid chunk in the range", 0, 8192, {0xff, 0xfe}, 2, false},
    {"invalid chunk outside the range", 0, 1024, {0x03}, 1, true},
    {"mid-page start spans two pages", 3072, 2048, {0xc0, 0x03}, 2, true},
    {"mid-page start, second page missing", 3072, 2048, {0xff}, 2, false},
};

TEST_F(VmioBuf, AllocbufTakesTheObjectsPagesAndKeepsCacheOnlyWhenAllValid) {
  for (const auto &c : kSizes) {
    SCOPED_TRACE(c.name);
    // A fresh object for every case.
    tv_.reset();
    tv_.emplace(&t_vops, t_strategy);
    ASSERT_EQ(vnode_create_vobject_off(&tv_->vn, kFileBytes, curthread), 0);
    obj_ = tv_->vn.v_object;
    std::vector<vm_page_t> had;
    for (size_t i = 0; i < c.valid.size(); i++) had.push_back(resident(i, c.valid[i], static_cast<unsigned char>(0x10 + i)));
    struct buf *bp = vmio_buf(c.off);
    EXPECT_EQ(allocbuf(bp, c.size), 1);
    EXPECT_EQ(bp->b_npages, c.npages);
    EXPECT_EQ(bp->b_bcount, c.size);
    EXPECT_EQ(bp->b_bufsize, roundup2(c.size, DEV_BSIZE));
    EXPECT_EQ((bp->b_flags & B_CACHE) != 0, c.cached);
    EXPECT_EQ(bp->b_data, reinterpret_cast<char *>(kva_) + (c.off & PAGE_MASK));
    for (int i = 0; i < bp->b_npages; i++) {
      vm_page_t m = bp->b_pages[i];
      EXPECT_EQ(m, lookup(static_cast<vm_pindex_t>(c.off / PAGE_SIZE) + static_cast<vm_pindex_t>(i)));
      EXPECT_EQ(m->wire_count, 1) << "page " << i;
      if (static_cast<size_t>(i) < had.size()) EXPECT_EQ(m, had[static_cast<size_t>(i)]);
    }
    // The buffer's address is a window onto the pages.
    bp->b_data[0] = 0x5a;
    EXPECT_EQ(bytes(bp->b_pages[0])[c.off & PAGE_MASK], 0x5a);
    vfs_vmio_release(bp);
    EXPECT_EQ(bp->b_npages, 0);
    EXPECT_EQ(bp->b_flags & B_VMIO, 0u);
    buf_unlock(bp);
  }
}

TEST_F(VmioBuf, ShrinkingUnwiresOnlyTheSurplusAndGrowingTakesThemBack) {
  struct buf *bp = vmio_buf(0);
  allocbuf(bp, 3 * 4096);
  vm_page_t kept = bp->b_pages[0], gone = bp->b_pages[2];
  allocbuf(bp, 4096);
  EXPECT_EQ(bp->b_npages, 1);
  EXPECT_EQ(bp->b_bufsize, 4096);
  EXPECT_EQ(bp->b_pages[0], kept);
  EXPECT_EQ(kept->wire_count, 1);
  EXPECT_EQ(gone->wire_count, 0);
  EXPECT_EQ(gone->queue, PQ_INACTIVE);
  EXPECT_EQ(lookup(2), gone) << "the surplus page stays in the object";
  // Growing again over a page the object still holds takes the same page.
  gone->valid = VM_PAGE_BITS_ALL;
  allocbuf(bp, 3 * 4096);
  EXPECT_EQ(bp->b_npages, 3);
  EXPECT_EQ(bp->b_pages[2], gone);
  EXPECT_EQ(gone->wire_count, 1);
  vfs_vmio_release(bp);
}

// A read of a buffer whose second page is already valid (and newer than the
// disk) must leave that page alone: the device writes into bogus_page and
// the real page is back afterwards.
TEST_F(VmioBuf, ReadNeverOverwritesAValidPage) {
  vm_page_t valid = resident(1, VM_PAGE_BITS_ALL, 0xee);
  struct buf *bp = vmio_buf(0);
  allocbuf(bp, 2 * 4096);
  ASSERT_EQ(bp->b_flags & B_CACHE, 0u);
  bp->b_iocmd = BIO_READ;
  vfs_busy_pages(bp, 0);
  EXPECT_EQ(bp->b_pages[1], bogus_page);
  EXPECT_EQ(bp->b_pages[0]->busy, 1);
  EXPECT_EQ(obj_->pip, 2);
  bstrategy(bp);
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_TRUE(bp->b_flags & B_DONE);
  EXPECT_TRUE(bp->b_flags & B_CACHE);
  EXPECT_EQ(bp->b_pages[1], valid);
  EXPECT_EQ(obj_->pip, 0);
  EXPECT_EQ(valid->busy, 0);
  EXPECT_EQ(bp->b_pages[0]->busy, 0);
  EXPECT_EQ(bp->b_pages[0]->valid, VM_PAGE_BITS_ALL);
  for (int i = 0; i < 4096; i++) ASSERT_EQ(bytes(bp->b_pages[0])[i], disk_byte(static_cast<size_t>(i))) << i;
  for (int i = 0; i < 4096; i++) ASSERT_EQ(bytes(valid)[i], 0xee) << i;
  // The buffer's window shows the real page again.
  EXPECT_EQ(static_cast<unsigned char>(bp->b_data[4096]), 0xee);
  vfs_vmio_release(bp);
}

// A write busies the pages and marks them valid and clean up to the
// buffer's end; abandoning the transfer ends the busy state.
TEST_F(VmioBuf, WriteBusiesValidatesAndUnbusyUndoes) {
  struct buf *bp = vmio_buf(0);
  allocbuf(bp, 4096 + 1024);
  vm_page_t a = bp->b_pages[0], b = bp->b_pages[1];
  b->dirty = VM_PAGE_BITS_ALL;
  vfs_busy_pages(bp, 1);
  EXPECT_EQ(a->valid, VM_PAGE_BITS_ALL);
  EXPECT_EQ(b->valid, 0x03) << "only the two chunks inside the buffer";
  EXPECT_EQ(b->dirty, 0xfc);
  EXPECT_EQ(a->busy + b->busy, 2);
  EXPECT_EQ(obj_->pip, 2);
  vfs_unbusy_pages(bp);
  EXPECT_EQ(a->busy + b->busy, 0);
  EXPECT_EQ(obj_->pip, 0);
  vfs_vmio_release(bp);
}

TEST_F(VmioBuf, ClrbufZeroesOnlyInvalidChunks) {
  struct case_ {
    const char *name;
    int size;
    uint8_t valid_before;
  };
  for (const auto &c : std::vector<case_>{{"small buffer, nothing valid", 2048, 0x00},
                                          {"small buffer, partly valid", 2048, 0x05},
                                          {"whole page, partly valid", 4096, 0x81},
                                          {"whole page, all valid", 4096, 0xff}}) {
    SCOPED_TRACE(c.name);
    tv_.reset();
    tv_.emplace(&t_vops, t_strategy);
    ASSERT_EQ(vnode_create_vobject_off(&tv_->vn, kFileBytes, curthread), 0);
    obj_ = tv_->vn.v_object;
    vm_page_t m = resident(0, c.valid_before, 0x77);
    struct buf *bp = vmio_buf(0);
    allocbuf(bp, c.size);
    vfs_bio_clrbuf(bp);
    int chunks = c.size / DEV_BSIZE;
    EXPECT_EQ(m->valid, c.valid_before | ((1 << chunks) - 1));
    for (int j = 0; j < chunks; j++) {
      unsigned char want = (c.valid_before & (1 << j)) ? 0x77 : 0;
      for (int i = 0; i < DEV_BSIZE; i++) ASSERT_EQ(bytes(m)[j * DEV_BSIZE + i], want) << "chunk " << j;
    }
    vfs_vmio_release(bp);
    buf_unlock(bp);
  }
}

}  // namespace
