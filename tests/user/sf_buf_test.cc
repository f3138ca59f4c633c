// The single-page mapping cache: a page mapped again is found in its chain
// without touching the page table, a new mapping invalidates only what the
// processor may have cached, and copies between pages and I/O vectors go a
// page at a time.
#include <gtest/gtest.h>

#include <cstring>

#include "pmap_fixture.h"
#include "machine/md_var.h"
#include "machine/memsize.h"
#include "machine/pmap.h"
#include "machine/sf_buf.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/uio.h"
#include "vm/pmap.h"
#include "vm/vm_page.h"

// Kernel space for the pool comes from the early map's free range; the
// invalidations are counted.
namespace {
int invalidations;
}
extern "C" {
void __real_board_invlpg(uint32_t va);
void __wrap_board_invlpg(uint32_t va) {
  invalidations++;
  __real_board_invlpg(va);
}
vm_offset_t __wrap_kmem_alloc_nofault(vm_map_t, vm_size_t size) {
  vm_offset_t va = virtual_avail;
  virtual_avail += round_page(size);
  return va;
}
}

namespace {

class SfBuf : public ::testing::Test {
 protected:
  void SetUp() override {
    k_ = new early_kernel({}, {});
    kernel_vm_end = 0;
    getmemsize(physfree);
    for (int i = 0; i < 3; i++) {
      pages[i] = {};
      pages[i].phys_addr = phys_avail[2] + static_cast<vm_paddr_t>(i) * PAGE_SIZE;
      memset(board_phys(pages[i].phys_addr, PAGE_SIZE), 'a' + i, PAGE_SIZE);
    }
    saved_array = vm_page_array;
    vm_page_array = pages;
    td.td_proc = &proc;
    saved_td = PCPU_GET(curthread);
    PCPU_SET(curthread, &td);
    nsfbufs = 2;
    nsfbufsused = nsfbufspeak = 0;
    sf_buf_init(nullptr);
    invalidations = 0;
  }
  void TearDown() override {
    PCPU_SET(curthread, saved_td);
    vm_page_array = saved_array;
    delete k_;
  }
  early_kernel *k_ = nullptr;
  struct vm_page pages[3];
  vm_page_t saved_array;
  struct proc proc = {};
  struct thread td = {};
  struct thread *saved_td;
};

TEST_F(SfBuf, ReleasedMappingIsFoundAgainWithoutInvalidation) {
  struct sf_buf *a = sf_buf_alloc(&pages[0], 0);
  invalidations = 0;
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(*reinterpret_cast<volatile char *>(sf_buf_kva(a) + 100), 'a');
  struct sf_buf *b = sf_buf_alloc(&pages[0], 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->ref_count, 2);
  EXPECT_EQ(nsfbufsused, 1);
  sf_buf_free(a);
  sf_buf_free(b);
  EXPECT_EQ(a->ref_count, 0);
  EXPECT_EQ(nsfbufsused, 0);
  EXPECT_EQ(nsfbufspeak, 1);
  pt_entry_t pte = *vtopte(sf_buf_kva(a));
  invalidations = 0;
  struct sf_buf *c = sf_buf_alloc(&pages[0], 0);
  EXPECT_EQ(c, a) << "the page's buffer is reused";
  EXPECT_EQ(*vtopte(sf_buf_kva(c)), pte);
  EXPECT_EQ(invalidations, 0);
  sf_buf_free(c);
}

TEST_F(SfBuf, NewMappingInvalidatesOnlyAnEntryTheProcessorMayHold) {
  // The board refreshes its host view of an entry through the same
  // invalidation, so each store costs the same number of them; what differs
  // is the one for a mapping the processor may have cached.
  struct sf_buf *a = sf_buf_alloc(&pages[0], 0);
  int fresh = invalidations;
  invalidations = 0;
  struct sf_buf *b = sf_buf_alloc(&pages[1], 0);
  ASSERT_NE(a, b);
  EXPECT_EQ(invalidations, fresh);
  *vtopte(sf_buf_kva(a)) |= PG_A;  // the processor used the mapping
  sf_buf_free(b);
  sf_buf_free(a);  // free list: b (not accessed), then a (accessed)
  invalidations = 0;
  struct sf_buf *c = sf_buf_alloc(&pages[2], 0);
  EXPECT_EQ(c, b);
  EXPECT_EQ(invalidations, fresh) << "a valid entry that was never used";
  invalidations = 0;
  struct sf_buf *d = sf_buf_alloc(&pages[1], 0);
  EXPECT_EQ(d, a);
  EXPECT_EQ(invalidations, fresh + 1) << "a valid, accessed entry";
  EXPECT_EQ(*reinterpret_cast<volatile char *>(sf_buf_kva(d)), 'b');
  EXPECT_EQ(*vtopte(sf_buf_kva(d)) & PG_FRAME, pages[1].phys_addr);
  EXPECT_EQ(nsfbufspeak, 2);
  // Exhausted: without waiting there is none.
  EXPECT_EQ(sf_buf_alloc(&pages[0], SFB_NOWAIT), nullptr);
  sf_buf_free(c);
  sf_buf_free(d);
}

TEST_F(SfBuf, UiomoveFromPhysCrossesAPageInTwoChunks) {
  struct row {
    enum uio_rw rw;
    vm_offset_t offset;
    int n;
  } const rows[] = {{DIR_READ, PAGE_SIZE - 6, 12}, {DIR_WRITE, PAGE_SIZE - 3, 8}, {DIR_READ, 5, 4}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.offset);
    char buf[16] = {};
    char fill[16];
    memset(fill, 'z', sizeof fill);
    if (r.rw == DIR_WRITE) memcpy(buf, fill, sizeof buf);
    // An empty entry first: it is stepped over.
    struct iovec iov[2] = {{buf, 0}, {buf, 16}};
    struct uio uio = {iov, 2, 1000, r.n, SEG_SYS, r.rw, &td};
    vm_page_t ma[2] = {&pages[0], &pages[1]};
    ASSERT_EQ(uiomove_fromphys(ma, r.offset, r.n, &uio), 0);
    EXPECT_EQ(uio.remaining, 0);
    EXPECT_EQ(uio.offset, 1000 + r.n);
    EXPECT_EQ(uio.vectors, &iov[1]);
    EXPECT_EQ(iov[1].len, 16u - static_cast<uint32_t>(r.n));
    EXPECT_EQ(iov[1].base, buf + r.n);
    for (int i = 0; i < r.n; i++) {
      vm_offset_t o = r.offset + static_cast<vm_offset_t>(i);
      char *phys = static_cast<char *>(board_phys(pages[o / PAGE_SIZE].phys_addr + o % PAGE_SIZE, 1));
      EXPECT_EQ(r.rw == DIR_READ ? buf[i] : *phys, r.rw == DIR_READ ? *phys : 'z') << i;
    }
    EXPECT_EQ(nsfbufsused, 0);
    EXPECT_EQ(td.td_pflags & TDP_DEADLKTREAT, 0);
  }
}

}  // namespace
