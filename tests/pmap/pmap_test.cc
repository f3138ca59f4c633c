// The kernel's physical map on the hosted board: start-up through memory
// sizing, kernel mappings seen by the host, device mappings, kernel growth
// and the page windows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "pmap_fixture.h"
#include "machine/memsize.h"
#include "machine/pmap.h"
#include "sys/msgbuf.h"
#include "sys/pcpu.h"
#include "sys/systm.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "machine/pcb.h"
#include "vm/pmap.h"
#include "vm/vm_page.h"

namespace {

// Each test gets a freshly started early kernel: SetUp builds it, then sizes the board's memory,
// which fills the globals the tests read, such as phys_avail, avail_end and Maxmem. The tests call
// the pmap functions and then compare two views of the same frame, one through a kernel address
// and one through board_phys, or read the page table entry with vtopte. No page array is set up
// here, so a test that needs pages calls vm_page_startup first or passes a local vm_page with just
// phys_addr filled in.
class KernelPmap : public ::testing::Test {
 protected:
  void SetUp() override {
    // The threadsafe style runs the test binary again for each death test, so the child goes
    // through this SetUp too and does not inherit a half-used kernel.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    k_ = new early_kernel({}, {});
    // Zero makes the first pmap_growkernel count the page tables that exist; a value kept from an
    // earlier test would describe a kernel already deleted.
    kernel_vm_end = 0;
    getmemsize(physfree);
  }
  void TearDown() override { delete k_; }
  early_kernel *k_ = nullptr;
};

TEST_F(KernelPmap, MessageBufferTopsTheLastUsableRangeAndIsInNone) {
  EXPECT_EQ(avail_end + MSGBUF_BYTES, ptoa(static_cast<vm_paddr_t>(Maxmem)));
  // phys_avail holds start and end pairs, and a zero end closes the list.
  for (int i = 0; i < PHYS_AVAIL_SIZE && phys_avail[i + 1] != 0; i += 2) {
    // Two half-open ranges overlap when each starts below the other's end, so the false result
    // means the buffer and this range are disjoint.
    EXPECT_FALSE(avail_end < phys_avail[i + 1] && avail_end + MSGBUF_BYTES > phys_avail[i]) << i;
    // The kernel and its early tables are not handed out.
    EXPECT_FALSE(physfree > phys_avail[i] && 0x400000 < phys_avail[i + 1]) << i;
  }
  // The first range starts at the second page, so frame 0 is never handed out.
  EXPECT_EQ(phys_avail[0], PAGE_SIZE);
}

TEST_F(KernelPmap, BootIdentityMappingIsGoneAndTheKernelStays) {
  for (int i = 0; i < NKPT; i++) EXPECT_EQ(PTD[i], 0u) << i;
  EXPECT_NE(PTD[KPTDI], 0u);
  // Physical memory appears at KERNBASE plus its own address, so the directory is found at
  // KERNBASE + IdlePTD and the offset 8 is carried through.
  EXPECT_EQ(pmap_extract(kernel_pmap, KERNBASE + IdlePTD + 8), IdlePTD + 8);
  EXPECT_EQ(kernel_pmap->pm_pdir, reinterpret_cast<pd_entry_t *>(KERNBASE + IdlePTD));
  EXPECT_GE(virtual_avail, KERNBASE + physfree);
}

TEST_F(KernelPmap, KenterIsSeenByThePhysicalPageAndKremoveUnmaps) {
  vm_offset_t va = virtual_avail;
  vm_paddr_t pa = phys_avail[2] + 5 * PAGE_SIZE;
  pmap_kenter(va, pa);
  *reinterpret_cast<volatile uint32_t *>(va + 12) = 0xfeedf00d;
  // Checked in both directions: a store through the kernel address is read from the frame, then a
  // store to the frame is read through the kernel address.
  EXPECT_EQ(board_phys32(pa + 12), 0xfeedf00du);
  board_phys32(pa + 16) = 0x1234;
  EXPECT_EQ(*reinterpret_cast<volatile uint32_t *>(va + 16), 0x1234u);
  EXPECT_EQ(pmap_extract(kernel_pmap, va + 12), pa + 12);
  pmap_kremove(va);
  // The removed entry contributes a zero frame, but the page offset is still added, so the result
  // is 12 and not 0.
  EXPECT_EQ(pmap_extract(kernel_pmap, va + 12), 12u);
  EXPECT_EQ(*vtopte(va), 0u);
}

// The second case is not page aligned: 0xfe123 must come back with its 0x123 offset while the
// entry holds frame 0xfe000. The third ends at exactly 0x400000, the last page that still fits the
// window.
TEST_F(KernelPmap, MapdevBelowFourMegabytesUsesTheKernelWindow) {
  const struct {
    vm_paddr_t pa;
    vm_size_t size;
  } cases[] = {{0xa0000, 0x20000}, {0xfe123, 0x10}, {0x3ff000, 0x1000}};
  for (auto &c : cases) {
    void *p = pmap_mapdev(c.pa, c.size);
    EXPECT_EQ(reinterpret_cast<vm_offset_t>(p), KERNBASE + c.pa) << std::hex << c.pa;
    pt_entry_t pte = *vtopte(KERNBASE + c.pa);
    EXPECT_EQ(pte & PG_FRAME, trunc_page(c.pa));
    pmap_unmapdev(reinterpret_cast<vm_offset_t>(p), c.size);
    EXPECT_EQ(*vtopte(KERNBASE + c.pa), pte);  // nothing undone
  }
}

TEST_F(KernelPmap, GrowkernelAtAndBelowABoundaryDifferByOnePageTable) {
  // Page tables come from the page allocator.
  virtual_avail = vm_page_startup(virtual_avail);
  pmap_growkernel(KERNBASE);  // the first call counts what exists
  int base = nkpt;
  vm_offset_t end = kernel_vm_end;
  // kernel_vm_end is exclusive: it is the first address that the existing page tables do not
  // cover.
  EXPECT_EQ(end, KERNBASE + static_cast<vm_offset_t>(base) * NBPDR);
  // The last byte of the next 4 MB needs one new table. The call below asks for the byte after it,
  // which equals the new kernel_vm_end and so needs a second table.
  pmap_growkernel(end + NBPDR - 1);
  EXPECT_EQ(nkpt, base + 1);
  EXPECT_EQ(kernel_vm_end, end + NBPDR);
  pmap_growkernel(end + NBPDR);
  EXPECT_EQ(nkpt, base + 2);
  EXPECT_EQ(kernel_vm_end, end + 2 * NBPDR);
  // This is the directory slot of the second table added, whose span begins at end + NBPDR.
  pd_entry_t pde = PTD[(end + NBPDR) >> PDRSHIFT];
  EXPECT_EQ(pde & (PG_V | PG_RW), PG_V | PG_RW);
  // The new page table is zeroed and mapped: its window reads as zeroes.
  EXPECT_EQ(*vtopte(end + NBPDR + 7 * PAGE_SIZE), 0u);
  pmap_growkernel(end);  // nothing more to do
  EXPECT_EQ(nkpt, base + 2);

  u_int kvm_free = 0;
  size_t len = sizeof kvm_free;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "vm.kvm_free", &kvm_free, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(kvm_free, VM_MAX_KERNEL_ADDRESS - kernel_vm_end);
}

TEST_F(KernelPmap, ZeroAndCopyPagesThroughTheWindows) {
  struct vm_page a {}, b {};
  a.phys_addr = phys_avail[2] + 20 * PAGE_SIZE;
  b.phys_addr = a.phys_addr + PAGE_SIZE;
  auto *pa = static_cast<uint8_t *>(board_phys(a.phys_addr, PAGE_SIZE));
  auto *pb = static_cast<uint8_t *>(board_phys(b.phys_addr, PAGE_SIZE));
  memset(pa, 0x5a, PAGE_SIZE);
  memset(pb, 0xa5, PAGE_SIZE);
  // Offset 100 and length 50 clear bytes 100 to 149, so the bytes on either side must keep the
  // fill.
  pmap_zero_page_area(&a, 100, 50);
  EXPECT_EQ(pa[99], 0x5a);
  EXPECT_EQ(pa[100], 0);
  EXPECT_EQ(pa[149], 0);
  EXPECT_EQ(pa[150], 0x5a);
  pmap_copy_page(&a, &b);
  EXPECT_EQ(memcmp(pa, pb, PAGE_SIZE), 0);
  pmap_zero_page(&b);
  pmap_zero_page_idle(&a);
  for (int i = 0; i < PAGE_SIZE; i++) ASSERT_EQ(pa[i] | pb[i], 0) << i;
  // The windows have to be left empty, because the next user panics when it finds an entry in one.
  EXPECT_EQ(*sysmaps_pcpu[0].CMAP1 | *sysmaps_pcpu[0].CMAP2 | *CMAP3, 0u);
}

// The scrub before a reboot zeroes the pages of the page array below
// Maxmem that have a frame, through the page windows, and the message
// buffer; the board's memory reads the zeroes back.
TEST_F(KernelPmap, MemoryScrubZeroesThePagesInUseAndTheMessageBuffer) {
  struct vm_page pages[4] = {};
  vm_paddr_t base = phys_avail[2] + 40 * PAGE_SIZE;
  for (int i = 0; i < 4; i++) {
    memset(board_phys(base + ptoa(i), PAGE_SIZE), 0x6b, PAGE_SIZE);
    pages[i].phys_addr = i == 1 ? 0 : base + ptoa(i);  // page 1 has no frame
  }
  vm_page_t saved_array = vm_page_array;
  long saved_size = vm_page_array_size, saved_first = first_page, saved_maxmem = Maxmem;
  vm_page_array = pages;
  vm_page_array_size = 4;
  // The array is indexed by frame number minus first_page, so this makes pages[0] describe the
  // frame at base.
  first_page = static_cast<long>(atop(base));
  // Maxmem is a frame number and an exclusive limit: page 2 is just below it, and page 3 equals it
  // and is skipped.
  Maxmem = first_page + 3;  // page 3 lies above the memory in use
  printf("a line the scrub removes\n");
  // Without pending text beforehand, the zero count after the scrub would prove nothing.
  ASSERT_GT(msgbuf_getcount(msgbufp), 0);

  fips_clear_memory();

  struct {
    int page;
    uint8_t want;
  } cases[] = {{0, 0}, {1, 0x6b}, {2, 0}, {3, 0x6b}};
  for (const auto &c : cases) {
    const auto *p = static_cast<const uint8_t *>(board_phys(base + ptoa(c.page), PAGE_SIZE));
    // A stride of 511 samples nine places from 0 to 4088, each at a different offset within its
    // 512-byte block.
    for (int i = 0; i < PAGE_SIZE; i += 511) ASSERT_EQ(p[i], c.want) << c.page << " " << i;
  }
  EXPECT_EQ(msgbuf_getcount(msgbufp), 0);
  const char *data = msgbuf_data(msgbufp);
  // An empty count could come from reset positions alone, so the data bytes are checked as well.
  for (uint32_t i = 0; i < msgbufp->msg_size; i++) ASSERT_EQ(data[i], 0) << i;
  EXPECT_EQ(*sysmaps_pcpu[0].CMAP2, 0u);
  // The globals point at a local array, so they must be put back before it goes out of scope.
  vm_page_array = saved_array;
  vm_page_array_size = saved_size;
  first_page = saved_first;
  Maxmem = saved_maxmem;
}

TEST_F(KernelPmap, BusyWindowsPanic) {
  // The console line is standard output; the death test reads standard error.
  auto console_to_stderr = [] { dup2(2, 1); };
  struct vm_page m {};
  m.phys_addr = phys_avail[2];
  // The entry is planted in the death test's child process, so the parent's windows stay empty for
  // the cases that follow.
  EXPECT_DEATH(
      {
        console_to_stderr();
        pte_store(sysmaps_pcpu[0].CMAP2, static_cast<pt_entry_t>(m.phys_addr) | PG_V);
        pmap_zero_page(&m);
      },
      "pmap_zero_page: CMAP2 busy");
  // The idle variant reports itself as pmap_zero_page too, so the window name in the text tells
  // the two cases apart.
  EXPECT_DEATH(
      {
        console_to_stderr();
        pte_store(CMAP3, static_cast<pt_entry_t>(m.phys_addr) | PG_V);
        pmap_zero_page_idle(&m);
      },
      "pmap_zero_page: CMAP3 busy");
  EXPECT_DEATH(
      {
        console_to_stderr();
        pte_store(sysmaps_pcpu[0].CMAP1, static_cast<pt_entry_t>(m.phys_addr) | PG_V);
        pmap_copy_page(&m, &m);
      },
      "pmap_copy_page: CMAP1 busy");
}

TEST_F(KernelPmap, ExtractOfAnEmptyEntryIsTheOffsetAlone) {
  // A nonzero result therefore does not show that a page is mapped; only an address at offset 0
  // would give 0 here.
  vm_offset_t va = virtual_avail + 3 * PAGE_SIZE;
  ASSERT_EQ(*vtopte(va), 0u);
  EXPECT_EQ(pmap_extract(kernel_pmap, va + 0x123), 0x123u);
}

// Reads an integer sysctl; v keeps -1 if the lookup fails and stores nothing.
int sysctl_int(const char *name) {
  int v = -1;
  size_t len = sizeof v;
  EXPECT_EQ(kernel_sysctlbyname(nullptr, name, &v, &len, nullptr, 0, nullptr, 0), 0) << name;
  return v;
}

TEST_F(KernelPmap, OtherAddressSpacesAreReachedThroughTheWindows) {
  // A directory that is not loaded: slot 5 holds a page table whose entry
  // 7 maps frame 0x123000.
  vm_paddr_t pd_pa = phys_avail[2] + 40 * PAGE_SIZE, pt_pa = pd_pa + PAGE_SIZE;
  memset(board_phys(pd_pa, 2 * PAGE_SIZE), 0, 2 * PAGE_SIZE);
  vm_offset_t pd_va = virtual_avail;
  pmap_kenter(pd_va, pd_pa);
  auto *pd = reinterpret_cast<pd_entry_t *>(pd_va);
  pd[5] = static_cast<pd_entry_t>(pt_pa) | PG_V | PG_RW | PG_U;
  board_phys32(pt_pa + 4 * 7) = 0x123000 | PG_V | PG_U;
  static struct pmap other;
  mtx_init(&other.pm_mtx, "pmap", nullptr, MTX_DEF | MTX_DUPOK);
  other.pm_pdir = pd;
  // With 4 MB slots and 4 KB pages this is 0x1400000 + 0x7000 + 0x45 = 0x1407045.
  vm_offset_t va = (5u << PDRSHIFT) + (7u << PAGE_SHIFT) + 0x45;
  // Twice: the first call must have let the window's lock go.
  EXPECT_EQ(pmap_extract(&other, va), 0x123045u);
  EXPECT_EQ(pmap_extract(&other, va + PAGE_SIZE), 0x45u);  // empty entry: the offset alone
  EXPECT_EQ(pmap_extract(&other, va + NBPDR), 0u);         // no page table
  // The window is left pointing at the last page table used; the lookup in the empty slot did not
  // move it.
  EXPECT_EQ(*PMAP2 & PG_FRAME, pt_pa);

  // Counters are compared as differences. The first pmap_pte_quick has to point PMAP1 at the page
  // table, and the second finds it there and returns the same address.
  int changed = sysctl_int("debug.PMAP1changed"), unchanged = sysctl_int("debug.PMAP1unchanged");
  pt_entry_t *pte = pmap_pte_quick(&other, va);
  EXPECT_EQ(*pte, 0x123000u | PG_V | PG_U);
  EXPECT_EQ(pmap_pte_quick(&other, va), pte);
  EXPECT_EQ(sysctl_int("debug.PMAP1changed"), changed + 1);
  EXPECT_EQ(sysctl_int("debug.PMAP1unchanged"), unchanged + 1);
  pmap_kremove(pd_va);
  mtx_destroy(&other.pm_mtx);
}

TEST_F(KernelPmap, ActivateLoadsTheDirectoryAndMovesTheActiveBit) {
  static struct vmspace vs;
  static struct proc p;
  static struct thread td;
  static struct pcb pcb;
  static struct pmap other;
  pmap_pinit0(&vs.vm_pmap);
  EXPECT_EQ(PCPU_GET(curpmap), &vs.vm_pmap);
  EXPECT_EQ(vs.vm_pmap.pm_pdirpa, IdlePTD);
  p.p_vmspace = &vs;
  td.td_proc = &p;
  td.td_pcb = &pcb;
  // The mask must be nonzero, or the active-bit checks below would hold without any bit having
  // moved.
  cpumask_t me = PCPU_GET(cpumask) != 0 ? PCPU_GET(cpumask) : 1;
  PCPU_SET(cpumask, me);
  // Another pmap is made to look current and CR3 is cleared, so the values checked afterwards can
  // come only from pmap_activate.
  other.pm_active = me;
  PCPU_SET(curpmap, &other);
  load_cr3(0);
  pmap_activate(&td);
  EXPECT_EQ(rcr3(), IdlePTD);
  EXPECT_EQ(pcb.pcb_cr3, IdlePTD);
  EXPECT_EQ(other.pm_active & me, 0u);
  EXPECT_EQ(vs.vm_pmap.pm_active & me, me);
  EXPECT_EQ(PCPU_GET(curpmap), &vs.vm_pmap);
  load_cr3(static_cast<uint32_t>(IdlePTD));
}

}  // namespace
