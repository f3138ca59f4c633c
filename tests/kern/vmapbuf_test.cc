// One case per process (as ctest runs them): the VM system starts once per process.
// Mapping a process's pages into a physical-I/O buffer, on a started VM
// system with a process whose address space maps anonymous memory, reached
// through its page tables.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "board.h"
#include "machine/cpufunc.h"
#include "machine/cpuregs.h"
#include "machine/pcb.h"
#include "machine/vmparam.h"
#include "sys/bio.h"
#include "sys/buf.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "support/kernel_locks.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "vm/vm_pager.h"
#include "vm_kernel_fixture.h"

extern "C" void cpu_thread_setup(struct thread *td);

namespace {

constexpr int kStackPages = 16;
constexpr uint32_t kBase = 0x10000000;  // four read-write pages
constexpr uint32_t kReadOnly = 0x10010000;  // two read-only pages
constexpr uint32_t kHole = kBase + 4 * PAGE_SIZE;  // nothing mapped

class Vmapbuf : public VmKernel {
 protected:
  void SetUp() override {
    VmKernel::SetUp();
    if (HasFatalFailure()) return;
    kernel_locks_start();
    mtx_init(&p_.p_mtx, "process lock", nullptr, MTX_DEF);
    p_.p_ucred = &cred_;
    p_.p_vmspace = vmspace_alloc(0, VM_MAXUSER_ADDRESS);
    p_.p_limit = &limit_;
    for (auto &l : limit_.pl_rlimit) l = {RLIM_INFINITY, RLIM_INFINITY};
    td_.td_proc = &p_;
    td_.td_ucred = &cred_;
    td_.td_kstack = reinterpret_cast<vm_offset_t>(kstack_);
    td_.td_kstack_pages = kStackPages;
    cpu_thread_setup(&td_);
    PCPU_SET(curthread, &td_);
    PCPU_SET(curpcb, td_.td_pcb);
    pmap_activate(&td_);
    // As the machine start-up leaves it: the kernel's writes honour
    // read-only pages.
    load_cr0(rcr0() | CR0_WP);
    vm_map_t map = &p_.p_vmspace->vm_map;
    vm_offset_t a = kBase, r = kReadOnly;
    ASSERT_EQ(vm_map_find(map, nullptr, 0, &a, 4 * PAGE_SIZE, 0, VM_PROT_ALL, VM_PROT_ALL, 0), KR_SUCCESS);
    ASSERT_EQ(vm_map_find(map, nullptr, 0, &r, 2 * PAGE_SIZE, 0, VM_PROT_READ, VM_PROT_ALL, 0), KR_SUCCESS);
    std::vector<unsigned char> fill(4 * PAGE_SIZE);
    for (size_t i = 0; i < fill.size(); i++) fill[i] = static_cast<unsigned char>(i * 5 + 3);
    ASSERT_EQ(copyout(fill.data(), user(kBase), fill.size()), 0);

    if (mtxpool_lockbuilder == nullptr)
      mtxpool_lockbuilder = mtx_pool_create("lockbuilder mtxpool", 128, MTX_NOWITNESS | MTX_QUIET);
    vm_offset_t lo, hi;
    pager_map = kmem_suballoc(kernel_map, &lo, &hi, static_cast<vm_size_t>(4) * PBUF_WINDOW);
    nswbuf = 4;
    swbuf = pbufs_;
    vm_pager_bufferinit();
  }
  void TearDown() override {
    PCPU_SET(curthread, nullptr);
    PCPU_SET(curpcb, nullptr);
    load_cr3(static_cast<uint32_t>(IdlePTD));
    VmKernel::TearDown();
  }
  static void *user(uint32_t va) { return reinterpret_cast<void *>(static_cast<uintptr_t>(va)); }

  // A pager buffer set up as raw I/O sets it up for `len` bytes at `va`.
  struct buf *raw(uint32_t va, int len, int cmd) {
    struct buf *bp = getpbuf(nullptr);
    bp->b_iocmd = static_cast<uint8_t>(cmd);
    bp->b_data = static_cast<char *>(user(va));
    bp->b_bcount = bp->b_bufsize = len;
    bp->b_saveaddr = bp->b_kvabase;
    return bp;
  }
  // Holds on the resident pages of the user range.
  std::vector<int> holds(uint32_t va, int pages) {
    std::vector<int> h;
    for (int i = 0; i < pages; i++) {
      vm_paddr_t pa = pmap_extract(vmspace_pmap(p_.p_vmspace), va + static_cast<uint32_t>(i) * PAGE_SIZE);
      h.push_back(pa == 0 ? -1 : PHYS_TO_VM_PAGE(pa)->hold);
    }
    return h;
  }

  struct ucred cred_ = {};
  struct proc p_ = {};
  struct plimit limit_ = {};
  struct thread td_ = {};
  struct buf pbufs_[4] = {};
  alignas(PAGE_SIZE) unsigned char kstack_[kStackPages * PAGE_SIZE];
};

// The buffer's window is the user's memory itself: what the device writes
// through it is in the process, with nothing copied, and the holds last
// exactly as long as the mapping.
TEST_F(Vmapbuf, MapsTheCallersPagesAndUnmapRestores) {
  constexpr uint32_t kOff = 0x123;
  struct buf *bp = raw(kBase + kOff, 2 * PAGE_SIZE, BIO_READ);
  char *kva = bp->b_kvabase;
  ASSERT_EQ(vmapbuf(bp), 0);
  EXPECT_EQ(bp->b_npages, 3) << "two pages' length from mid-page spans three";
  EXPECT_EQ(bp->b_data, kva + kOff);
  EXPECT_EQ(bp->b_saveaddr, static_cast<char *>(user(kBase + kOff)));
  EXPECT_EQ(holds(kBase, 4), (std::vector<int>{1, 1, 1, 0}));
  // The device reads into the buffer: the process sees it.
  EXPECT_EQ(static_cast<unsigned char>(bp->b_data[0]), static_cast<unsigned char>(kOff * 5 + 3));
  memset(bp->b_data, 0xa5, 2 * PAGE_SIZE);
  vunmapbuf(bp);
  EXPECT_EQ(bp->b_data, static_cast<char *>(user(kBase + kOff)));
  EXPECT_EQ(holds(kBase, 4), (std::vector<int>{0, 0, 0, 0}));
  std::vector<unsigned char> got(3 * PAGE_SIZE);
  ASSERT_EQ(copyin(user(kBase), got.data(), got.size()), 0);
  for (uint32_t i = 0; i < got.size(); i++) {
    bool inside = i >= kOff && i < kOff + 2 * PAGE_SIZE;
    ASSERT_EQ(got[i], inside ? 0xa5 : static_cast<unsigned char>(i * 5 + 3)) << "byte " << i;
  }
  bp->b_data = kva;
  relpbuf(bp, nullptr);
}

// A range the process cannot reach with the transfer's access fails with
// -1, and no page stays held.
TEST_F(Vmapbuf, UnreachablePagesFailHoldingNothing) {
  struct fail_case {
    const char *name;
    uint32_t va;
    int len, cmd, result;
  };
  const fail_case cases[] = {
      {"running into an unmapped page", kBase + 2 * PAGE_SIZE, 3 * PAGE_SIZE, BIO_WRITE, -1},
      {"an unmapped first page", kHole, 16, BIO_WRITE, -1},
      {"a device read into read-only pages", kReadOnly, 2 * PAGE_SIZE, BIO_READ, -1},
      {"a device write from read-only pages", kReadOnly, 2 * PAGE_SIZE, BIO_WRITE, 0},
      {"a negative size", kBase, -1, BIO_WRITE, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    struct buf *bp = raw(c.va, c.len, c.cmd);
    char *kva = bp->b_kvabase;
    EXPECT_EQ(vmapbuf(bp), c.result);
    if (c.result == 0) vunmapbuf(bp);
    EXPECT_EQ(holds(kBase, 4), (std::vector<int>{0, 0, 0, 0}));
    for (int h : holds(kReadOnly, 2)) EXPECT_LE(h, 0);
    bp->b_data = kva;
    relpbuf(bp, nullptr);
  }
}

}  // namespace
