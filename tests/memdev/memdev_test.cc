// The memory devices on the hosted board: /dev/mem and /dev/kmem reads and
// writes through the page window, their mappings and control requests, the
// memory-range attributes over the board's MTRR and K6 registers, /dev/io
// and the PadLock random source.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board.h"
#include "kernel_names.h"
#include "board_dev.h"
#include "dev/io/iodev.h"
#include "dev/mem/memdev.h"
#include "dev/mem/memrange.h"
#include "dev/null/null.h"
#include "dev/random/nehemiah.h"
#include "machine/frame.h"
#include "machine/md_var.h"
#include "machine/memsize.h"
#include "machine/pmap.h"
#include "pmap/pmap_fixture.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "support/kuio.h"
#include "vm/pmap.h"
#include "vm/uma_int.h"
#include "vm/vm_extern.h"
#include "vm/vm_kern.h"
#include "sys/errno.h"
#include "sys/kerneldump.h"
#include "sys/vnode.h"

// Drives the kernel's memory, memory-range, port, null and random-source drivers on a simulated
// board and compares the results with the board's memory and registers. Before each case the
// fixture boots a kernel with 64 MiB and gives it a thread, a process and device structures.
// Transfers run from a kernel-space request into the driver, while wrapped kernel functions log
// window pages and move sizes in two global vectors. Range cases set the processor identity and
// any registers first, then run the driver's install function, then dev_mem_md_init, because the
// later steps read what the earlier ones left.
extern "C" void i686_mem_drvinit(void *);
extern "C" void k6_mem_drvinit(void *);
extern "C" void board_via_xcrypt_ecb(const void *control, const void *key, const void *in, void *out, int blocks);

// Physical pages the window was pointed at, in order.
std::vector<vm_paddr_t> window_pages;
extern "C" void __real_pmap_kenter(vm_offset_t va, vm_paddr_t pa);
// Under the linker's symbol wrapping, calls to pmap_kenter arrive here and the __real_ name
// reaches the kernel's own function. Only mappings made at ptvmmap are logged, so the pages the
// kmem case maps for itself stay out of window_pages. The call must still be passed on, or the
// window would keep showing its former page.
extern "C" void __wrap_pmap_kenter(vm_offset_t va, vm_paddr_t pa) {
  if (va == reinterpret_cast<vm_offset_t>(ptvmmap)) window_pages.push_back(pa);
  __real_pmap_kenter(va, pa);
}

// The sizes of the moves of every transfer, in order.
std::vector<int> moves;
extern "C" int __real_uiomove(void *cp, int n, struct uio *uio);
extern "C" int __wrap_uiomove(void *cp, int n, struct uio *uio) {
  // The size asked for is logged before the move runs, so a move that fails is in the list too.
  moves.push_back(n);
  return __real_uiomove(cp, n, uio);
}

namespace {

constexpr u_long kBadCommand = 0xc0046d01;

class MemDev : public ::testing::Test {
 protected:
  // The two credentials differ in their first member, 0 against 1001. Privilege cases point
  // td.td_ucred at one or the other, while p.p_ucred keeps pointing at root.
  struct ucred root = {0}, user = {1001};
  struct proc p = {};
  struct thread td = {};
  struct trapframe frame = {};
  // Bare structures handed straight to the driver functions, not nodes looked up by name. boot()
  // tells them apart through si_drv0; the third gets 5, which is neither memory minor, and memrw
  // answers it with EIO.
  struct cdev mem = {}, kmem = {}, other = {};
  early_kernel *k_ = nullptr;

  void SetUp() override { boot({}); }
  // The current-thread pointer goes first because it points at a member of this fixture. The range
  // descriptors came from the kernel's allocator, so they are given back while that kernel still
  // exists. securelevel is a global that cases raise, and left raised it would make later opens
  // for writing fail.
  void TearDown() override {
    __pcpu.pc_curthread = nullptr;
    reset_ranges();
    securelevel = -1;
    delete k_;
  }
  // Replaces the running kernel, so a case may call it again with other settings, as the PadLock
  // case does for each store size. The memory size, 64u << 20, is 64 MiB, and the P6 case expects
  // its first variable range to have that same length.
  void boot(const std::vector<std::pair<std::string, std::string>> &settings) {
    // The threadsafe style runs the test binary afresh for a death test's child, so the child goes
    // through SetUp and boots its own kernel before it reaches the EXPECT_EXIT statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    delete k_;
    k_ = new early_kernel(settings, {}, 0, 64u << 20);
    kernel_vm_end = 0;
    getmemsize(physfree);
    td.td_proc = &p;
    // A refused privilege asks the process's policy under its lock.
    if (!mtx_initialized(&p.p_mtx)) mtx_init(&p.p_mtx, "process lock", nullptr, MTX_DEF);
    td.td_ucred = &root;
    td.td_frame = &frame;
    p.p_ucred = &root;
    __pcpu.pc_curthread = &td;
    mem.si_drv0 = CDEV_MINOR_MEM;
    kmem.si_drv0 = CDEV_MINOR_KMEM;
    other.si_drv0 = 5;
    window_pages.clear();
    reset_ranges();
  }
  // Frees the descriptors and then zeroes the whole structure, the driver's operations included.
  // Afterwards the range calls behave as if no driver had been installed, which the P6 case uses
  // to get EOPNOTSUPP.
  static void reset_ranges() {
    if (mem_range_softc.mrs_descs != nullptr) kern_free(mem_range_softc.mrs_descs, M_MEMDESC);
    mem_range_softc = {};
  }
  // A kernel-space transfer of len bytes at offset.
  static int transfer(struct cdev *dev, int64_t offset, void *buf, uint32_t len, uio_rw rw) {
    // The offset is a physical address for the mem device and a kernel virtual address for kmem.
    // The result is memrw's error number; how much was left over is not reported here.
    kuio k(buf, static_cast<int>(len), rw);
    k.u.offset = offset;
    return memrw(dev, &k.u, 0);
  }
  // Overwrites the processor identity that the install functions test, so it has to run before
  // i686_mem_drvinit or k6_mem_drvinit. A call after them would not change which driver was
  // chosen.
  static void set_cpu(const char *vendor, u_int id, u_int feature) {
    strlcpy(cpu_vendor, vendor, sizeof cpu_vendor);
    cpu_id = id;
    cpu_feature = feature;
  }
  static struct mem_range_desc desc(uint64_t base, uint64_t length, int flags, const char *owner = "test") {
    struct mem_range_desc d = {};
    d.md_base = base;
    d.md_length = length;
    d.md_flags = flags;
    strlcpy(d.md_owner, owner, sizeof d.md_owner);
    return d;
  }
  // Both the descriptor and the action are passed by address, the action being this call's own
  // copy. The owner becomes "test", which is how a case later tells its own ranges from those
  // marked "BIOS".
  static int set(uint64_t base, uint64_t length, int flags, int action = MEMORY_RANGE_UPDATE) {
    struct mem_range_desc d = desc(base, length, flags);
    return mem_range_attr_set(&d, &action);
  }
  // Asks twice: with a count of 0 the first call only reports how many descriptors there are, and
  // the second fills a vector of that size. The checks are EXPECT because ASSERT returns no value
  // and so cannot be used in a function that returns one.
  static std::vector<mem_range_desc> descs() {
    int n = 0;
    EXPECT_EQ(mem_range_attr_get(nullptr, &n), 0);
    std::vector<mem_range_desc> v(static_cast<size_t>(n));
    if (n > 0) EXPECT_EQ(mem_range_attr_get(v.data(), &n), 0);
    return v;
  }
  // The P6 driver installed and started over the board's registers.
  static void start_i686() {
    // Bits 8 to 11 of 0x6f6 hold family 6. The feature word must have 0x1000 set, since the
    // processor table below expects no driver for this same processor when it is 0.
    set_cpu("GenuineIntel", 0x6f6, 0x1000);
    i686_mem_drvinit(nullptr);
    // A failed ASSERT leaves this helper only, before dev_mem_md_init could run without a driver;
    // the calling case carries on with its next statement.
    ASSERT_NE(mem_range_softc.mrs_ops, nullptr);
    dev_mem_md_init();
  }
};

TEST_F(MemDev, MemReadsAndWritesPhysicalMemoryAPageAtATime) {
  // In the last row 0x5800 + 0x2000 ends at 0x7800, so the transfer takes 0x800 bytes from page
  // 0x5000, 0x1000 from 0x6000 and 0x800 from 0x7000. The window must be pointed at a page once
  // for each piece.
  const struct {
    const char *what;
    int64_t offset;
    uint32_t len;
    std::vector<vm_paddr_t> pages;
  } cases[] = {
      {"10 bytes at 0xffa: 6, then 4", 0xffa, 10, {0x0, 0x1000}},
      {"inside one page", 0x2010, 32, {0x2000}},
      {"three pages", 0x5800, 0x2000, {0x5000, 0x6000, 0x7000}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto *phys = static_cast<uint8_t *>(board_phys(static_cast<uint64_t>(c.offset), c.len));
    // Since 13 is odd the pattern repeats only after 256 bytes, so a copy shifted by less than
    // that differs. Pages are multiples of 256 and look alike here; the comparison of window_pages
    // tells them apart.
    for (uint32_t i = 0; i < c.len; i++) phys[i] = static_cast<uint8_t>(i * 13 + 5);
    std::vector<uint8_t> buf(c.len, 0);
    window_pages.clear();
    ASSERT_EQ(transfer(&mem, c.offset, buf.data(), c.len, DIR_READ), 0);
    EXPECT_EQ(memcmp(buf.data(), phys, c.len), 0);
    EXPECT_EQ(window_pages, c.pages);

    // After the read the buffer equals the memory. Inverting it makes each byte differ, so a write
    // that moved nothing would fail the comparison that follows.
    for (auto &b : buf) b = static_cast<uint8_t>(~b);
    ASSERT_EQ(transfer(&mem, c.offset, buf.data(), c.len, DIR_WRITE), 0);
    EXPECT_EQ(memcmp(buf.data(), phys, c.len), 0);
  }
  uint8_t b[4];
  EXPECT_EQ(transfer(&other, 0, b, sizeof b, DIR_READ), EIO);
}

TEST_F(MemDev, KmemReachesOnlyMappedKernelAddresses) {
  // Two pages of the kernel map backed by physical pages that are not
  // adjacent: /dev/kmem reaches what the kernel map holds. The VM system
  // starts once per kernel, and later cases boot boards of their own: the
  // case runs in a child process.
  auto checks = [&] {
    if (!mtx_initialized(&Giant)) mtx_init(&Giant, "Giant", nullptr, MTX_DEF | MTX_RECURSE);
    vm_mem_init(nullptr);
    uma_kmem_bootstrap();
    vm_offset_t va = kmem_alloc_nofault(kernel_map, 2 * PAGE_SIZE);
    ASSERT_NE(va, 0u);
    // phys_avail holds pairs of start and end addresses, so entry 2 starts the second range of
    // memory. The first virtual page gets the higher physical page, so running on physically from
    // pa0 would never lead to pa1.
    vm_paddr_t pa0 = phys_avail[2] + 7 * PAGE_SIZE, pa1 = phys_avail[2] + 3 * PAGE_SIZE;
    pmap_kenter(va, pa0);
    pmap_kenter(va + PAGE_SIZE, pa1);
    // Different fill bytes show which page a byte came from. The read of 8 bytes that starts 4
    // before the page end must give four 0x5a and then four 0xa5.
    memset(board_phys(pa0, PAGE_SIZE), 0x5a, PAGE_SIZE);
    memset(board_phys(pa1, PAGE_SIZE), 0xa5, PAGE_SIZE);
    // The last row starts 0xff0 into the second page and asks for 0x20 bytes, which ends 0x10
    // bytes into an unmapped page. Its empty page list means the whole span is checked before the
    // window is touched, so even the mapped part is not moved.
    const struct {
      const char *what;
      int64_t offset;
      uint32_t len;
      int error;
      std::vector<vm_paddr_t> pages;
    } cases[] = {
        {"low memory is not kernel memory", 0x1000, 16, EFAULT, {}},
        {"mapped kernel page", static_cast<int64_t>(va + 0x100), 16, 0, {pa0}},
        {"crossing into the next page splits", static_cast<int64_t>(va + PAGE_SIZE - 4), 8, 0, {pa0, pa1}},
        {"running into an unmapped page", static_cast<int64_t>(va + PAGE_SIZE + 0xff0), 0x20, EFAULT, {}},
    };
    for (auto &c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<uint8_t> buf(c.len, 0);
      window_pages.clear();
      EXPECT_EQ(transfer(&kmem, c.offset, buf.data(), c.len, DIR_READ), c.error);
      EXPECT_EQ(window_pages, c.pages);
      if (c.error == 0)
        for (uint32_t i = 0; i < c.len; i++)
          EXPECT_EQ(buf[i], *reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(c.offset) + i)) << i;
    }
    // Written through the kernel address and read back from the physical page behind it, which
    // shows that the write reached pa0 and not a copy.
    uint8_t w[4] = {1, 2, 3, 4};
    ASSERT_EQ(transfer(&kmem, static_cast<int64_t>(va + 8), w, 4, DIR_WRITE), 0);
    EXPECT_EQ(memcmp(static_cast<uint8_t *>(board_phys(pa0 + 8, 4)), w, 4), 0);

    vm_paddr_t out = 0;
    EXPECT_EQ(memmmap(&mem, 0x123000, &out, 0), 0);
    EXPECT_EQ(out, 0x123000u);
    EXPECT_EQ(memmmap(&kmem, va + PAGE_SIZE + 0x10, &out, 0), 0);
    EXPECT_EQ(out, pa1 + 0x10);
    // The 77 is a marker. For a minor that is neither mem nor kmem, memmmap returns 0 yet leaves
    // the address as it was, so success alone does not tell a caller that an address was stored.
    out = 77;
    EXPECT_EQ(memmmap(&other, 0x5000, &out, 0), 0);
    EXPECT_EQ(out, 77u);
    pmap_kremove(va);
    pmap_kremove(va + PAGE_SIZE);
  };
  // Failed checks in the child do not reach the parent's results, so they are turned into exit
  // status 1. _exit leaves at once, without running exit handlers or the fixture's TearDown. An
  // ASSERT that fails inside the lambda ends only the lambda, and HasFailure still sees it.
  EXPECT_EXIT(
      {
        checks();
        _exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(MemDev, OpeningForWritingNeedsAnOpenSecurityLevel) {
  // In the flags, bit 0x1 asks for reading and 0x2 for writing, so 0x3 is refused at level 1 for
  // its write half. The process has no program file attached here, so the trusted exception tested
  // further down does not apply.
  const struct {
    const char *what;
    int level;
    struct cdev *dev;
    int flags;
    int error;
  } cases[] = {
      {"mem read at level 1", 1, &mem, 0x1, 0},       {"mem write at level 1", 1, &mem, 0x2, EPERM},
      {"kmem write at level 1", 1, &kmem, 0x3, EPERM}, {"kmem write at level 0", 0, &kmem, 0x2, 0},
      {"mem write at level -1", -1, &mem, 0x2, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    securelevel = c.level;
    EXPECT_EQ(memopen(c.dev, c.flags, 0, &td), c.error);
  }
}

TEST_F(MemDev, IoOpenGrantsPortAccessToTheSuperuserOnly) {
  const struct {
    const char *what;
    struct ucred *cred;
    int level;
    int error;
  } cases[] = {
      {"superuser", &root, 0, 0},
      {"ordinary user", &user, 0, EPERM},
      {"superuser at a raised security level", &root, 1, EPERM},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    td.td_ucred = c.cred;
    securelevel = c.level;
    // The I/O privilege level sits in bits 12 and 13 of the flags register. Granting level 3 turns
    // 0x202 into 0x3202, closing turns it back, and a refused open must leave the word untouched.
    frame.tf_eflags = 0x202;
    EXPECT_EQ(ioopen(nullptr, 0x3, 0, &td), c.error);
    EXPECT_EQ(static_cast<uint32_t>(frame.tf_eflags), c.error == 0 ? 0x3202u : 0x202u);
    if (c.error == 0) {
      EXPECT_EQ(ioclose(nullptr, 0x3, 0, &td), 0);
      EXPECT_EQ(static_cast<uint32_t>(frame.tf_eflags), 0x202u);
    }
  }
  EXPECT_EQ(io_modevent(nullptr, MOD_QUIESCE, nullptr), EOPNOTSUPP);
  EXPECT_EQ(io_modevent(nullptr, MOD_SHUTDOWN, nullptr), 0);
}

TEST_F(MemDev, ProcessorTestsPickTheRangeDriver) {
  // Each processor is offered to both install functions, and the descriptor count shows which one
  // took it: 96 for the P6 driver, 2 for the K6 one. In the K6 rows the stepping is the lowest hex
  // digit, so 0x588 is accepted and 0x587 is not.
  const struct {
    const char *what;
    const char *vendor;
    u_int id, feature;
    int count;  // descriptors after start-up; -1: no driver
  } cases[] = {
      {"Intel family 6", "GenuineIntel", 0x6f6, 0x1000, 96},
      {"AMD family 15", "AuthenticAMD", 0xf48, 0x1000, 96},
      {"no MTRR feature", "GenuineIntel", 0x6f6, 0, -1},
      {"Intel family 5", "GenuineIntel", 0x543, 0x1000, -1},
      {"K6 model 8 stepping 8", "AuthenticAMD", 0x588, 0, 2},
      {"K6 model 9", "AuthenticAMD", 0x590, 0, 2},
      {"K6 model 8 stepping 7", "AuthenticAMD", 0x587, 0, -1},
      {"other vendor", "CyrixInstead", 0x6f6, 0x1000, -1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    reset_ranges();
    set_cpu(c.vendor, c.id, c.feature);
    i686_mem_drvinit(nullptr);
    k6_mem_drvinit(nullptr);
    EXPECT_EQ(mem_range_softc.mrs_ops != nullptr, c.count >= 0);
    // Called for the rows without a driver too, so start-up has to cope with an empty
    // mem_range_softc. The descriptors are counted only after this call.
    dev_mem_md_init();
    if (c.count >= 0) EXPECT_EQ(mem_range_softc.mrs_count, c.count);
  }
}

TEST_F(MemDev, P6RangesMirrorTheBoardsRegisters) {
  start_i686();
  auto d = descs();
  ASSERT_EQ(d.size(), 96u) << "88 fixed and 8 variable ranges";
  // The fixed ranges come first: 8 of 64 KiB, 16 of 16 KiB from 0x80000, then 64 of 4 KiB from
  // 0xc0000. Index 16 is therefore 0x80000 + 8 * 0x4000 = 0xa0000, index 87 is 0xc0000 + 63 *
  // 0x1000 = 0xff000, and index 88 is the first variable range.
  const struct {
    int index;
    uint64_t base, length;
    int flags;
  } want[] = {
      {0, 0, 0x10000, MR_WRITE_BACK | MR_FIXED_BASE | MR_FIXED_LENGTH | MR_FIXED_ACTIVE | MR_ACTIVE | MR_FIRMWARE},
      {8, 0x80000, 0x4000, MR_WRITE_BACK | MR_FIXED_BASE | MR_FIXED_LENGTH | MR_FIXED_ACTIVE | MR_ACTIVE | MR_FIRMWARE},
      {16, 0xa0000, 0x4000,
       MR_UNCACHEABLE | MR_FIXED_BASE | MR_FIXED_LENGTH | MR_FIXED_ACTIVE | MR_ACTIVE | MR_FIRMWARE},
      {87, 0xff000, 0x1000,
       MR_WRITE_PROTECT | MR_FIXED_BASE | MR_FIXED_LENGTH | MR_FIXED_ACTIVE | MR_ACTIVE | MR_FIRMWARE},
      {88, 0, 64u << 20, MR_WRITE_BACK | MR_ACTIVE | MR_FIRMWARE},
  };
  for (auto &w : want) {
    SCOPED_TRACE(w.index);
    EXPECT_EQ(d[w.index].md_base, w.base);
    EXPECT_EQ(d[w.index].md_length, w.length);
    EXPECT_EQ(d[w.index].md_flags, w.flags);
    EXPECT_STREQ(d[w.index].md_owner, "BIOS");
  }
  EXPECT_EQ(d[89].md_flags & MR_ACTIVE, 0);
  EXPECT_STREQ(d[89].md_owner, "");

  // The control request: a count query copies nothing; unknown commands
  // and a missing driver are refused.
  struct mem_range_op op = {0, {0, 0}};
  EXPECT_EQ(memioctl(&mem, MEMORY_RANGE_GET, reinterpret_cast<caddr_t>(&op), 0, &td), 0);
  EXPECT_EQ(op.mo_arg[0], 96);
  EXPECT_EQ(memioctl(&mem, kBadCommand, reinterpret_cast<caddr_t>(&op), 0, &td), ENOTTY);
  reset_ranges();
  EXPECT_EQ(memioctl(&mem, MEMORY_RANGE_GET, reinterpret_cast<caddr_t>(&op), 0, &td), EOPNOTSUPP);
  int n = 0;
  EXPECT_EQ(mem_range_attr_get(nullptr, &n), EOPNOTSUPP);
}

TEST_F(MemDev, P6UpdatesAndRemovalsReachTheRegisters) {
  // Set before start_i686 because the driver reads the registers as it starts. The low byte covers
  // 0xa0000 to 0xa3fff, the span that the last two steps below ask for, first without MR_FORCE and
  // then with it.
  board_msr_define(0x259, 0x0000000000000002ull);  // a reserved type at 0xa0000
  start_i686();
  const int wc = MR_WRITE_COMBINE, uc = MR_UNCACHEABLE;
  // Steps in order, each on the state the previous ones left.
  const struct {
    const char *what;
    uint64_t base, length;
    int flags, action, error;
  } steps[] = {
      {"write-combining frame buffer", 0xe0000000, 0x08000000, wc, MEMORY_RANGE_UPDATE, 0},
      {"length not a power of two", 0xe0000000, 0x03000000, wc, MEMORY_RANGE_UPDATE, EINVAL},
      {"base not a multiple of the length", 0xe4000000, 0x08000000, wc, MEMORY_RANGE_UPDATE, EINVAL},
      {"below a page", 0xf0000000, 0x800, wc, MEMORY_RANGE_UPDATE, EINVAL},
      {"no MTRR type", 0xf0000000, 0x1000, MR_UNDEFINED, MEMORY_RANGE_UPDATE, EINVAL},
      {"write-through over write-back memory", 0x01000000, 0x01000000, MR_WRITE_THROUGH, MEMORY_RANGE_UPDATE,
       EINVAL},
      {"uncacheable over write-back memory", 0x01000000, 0x01000000, uc, MEMORY_RANGE_UPDATE, 0},
      {"a fixed range cannot go", 0, 0x10000, 0, MEMORY_RANGE_REMOVE, EPERM},
      {"no such range", 0x12340000, 0x10000, 0, MEMORY_RANGE_REMOVE, ENOENT},
      {"unknown action", 0xe0000000, 0x08000000, wc, 7, EOPNOTSUPP},
      {"fixed ROM page uncacheable", 0xc0000, 0x1000, uc, MEMORY_RANGE_UPDATE, 0},
      {"fixed span with an undefined type", 0xa0000, 0x4000, uc, MEMORY_RANGE_UPDATE, EACCES},
      {"the same, forced", 0xa0000, 0x4000, uc | MR_FORCE, MEMORY_RANGE_UPDATE, 0},
  };
  for (auto &s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(set(s.base, s.length, s.flags, s.action), s.error);
  }
  auto d = descs();
  // The base register holds the address with the type in its low byte, here 1 for write-combining.
  // The mask is for 36-bit addresses: 0x1000000000 - 0x08000000 = 0xff8000000, and 0x800 marks it
  // valid.
  EXPECT_EQ(board_msr_value(0x202), 0xe0000001ull) << "variable range 1: base and type";
  EXPECT_EQ(board_msr_value(0x203), 0xff8000800ull) << "mask of 128 MiB, valid";
  EXPECT_EQ(d[89].md_flags, wc | MR_ACTIVE);
  EXPECT_STREQ(d[89].md_owner, "test");
  EXPECT_EQ(board_msr_value(0x204), 0x01000000ull);
  // One register holds the types of eight neighbouring 4 KiB ranges, a byte each, so changing one
  // range means rewriting all eight. Only the lowest byte may change; the other seven keep 5,
  // write-protected.
  EXPECT_EQ(board_msr_value(0x268) & 0xff, 0u) << "lowest 4 KiB range of 0xc0000 now uncacheable";
  EXPECT_EQ(board_msr_value(0x268) >> 8, 0x05050505050505ull) << "its neighbours keep their type";
  // Index 24 is the first 4 KiB range, after 8 + 16 larger ones. MR_FIRMWARE has to be gone
  // because the setting no longer comes from the firmware.
  EXPECT_EQ(d[24].md_flags & (MR_ATTR_MASK | MR_FIRMWARE), uc);
  EXPECT_EQ(board_msr_value(0x259) & 0xff, 0u);
  EXPECT_NE(board_msr_value(0x2ff) & 0x800, 0u) << "MTRRs are enabled again after the store";

  EXPECT_EQ(set(0xe0000000, 0x08000000, 0, MEMORY_RANGE_REMOVE), 0);
  EXPECT_EQ(board_msr_value(0x202), 0u);
  EXPECT_EQ(board_msr_value(0x203), 0u);
  EXPECT_EQ(descs()[89].md_flags & MR_ACTIVE, 0);

  // Variable ranges run out: 0 and 2 are taken, six more fill the rest.
  for (int i = 0; i < 6; i++) EXPECT_EQ(set(0x80000000ull + (uint64_t(i) << 24), 1u << 24, wc), 0) << i;
  // The six ranges above end below 0x86000000, so this request overlaps none of them and is
  // refused only because the eight variable registers are taken.
  EXPECT_EQ(set(0x90000000, 1u << 24, wc), ENOSPC);
}

TEST_F(MemDev, P6WithoutEnabledMtrrsHasNoRanges) {
  // Bit 0x800, the enable bit, is clear in this value. The driver still installs itself but
  // reports no ranges, and the control request then gives ENXIO, not the EOPNOTSUPP of a missing
  // driver.
  board_msr_define(0x2ff, 0x006);
  set_cpu("GenuineIntel", 0x6f6, 0x1000);
  i686_mem_drvinit(nullptr);
  dev_mem_md_init();
  EXPECT_EQ(mem_range_softc.mrs_count, 0);
  struct mem_range_op op = {0, {0, 0}};
  EXPECT_EQ(memioctl(&mem, MEMORY_RANGE_GET, reinterpret_cast<caddr_t>(&op), 0, &td), ENXIO);
}

TEST_F(MemDev, K6RangeWordsDecodeAndUpdate) {
  // Word 0: 128 KiB write-combining at 0x08000000; word 1: 512 KiB
  // uncacheable at 0x10000000 (mask bits 2-14).
  board_msr_define(0xc0000085, (uint64_t{0x10000000u | (0x7ffcu << 2) | 1u} << 32) | 0x0801fffeu);
  set_cpu("AuthenticAMD", 0x588, 0);
  k6_mem_drvinit(nullptr);
  dev_mem_md_init();
  auto d = descs();
  ASSERT_EQ(d.size(), 2u);
  // A word keeps the base in bits 17 to 31, a mask in bits 2 to 16, write-combining in bit 1 and
  // uncacheable in bit 0. In 0x0801fffe the 15 mask bits are all set, which means 128 KiB; each
  // low mask bit cleared doubles the size, so word 1 with two cleared spans 512 KiB.
  EXPECT_EQ(d[0].md_base, 0x08000000u);
  EXPECT_EQ(d[0].md_length, 0x20000u);
  EXPECT_EQ(d[0].md_flags, MR_WRITE_COMBINE);
  EXPECT_EQ(d[1].md_base, 0x10000000u);
  EXPECT_EQ(d[1].md_length, 0x80000u);
  EXPECT_EQ(d[1].md_flags, MR_UNCACHEABLE);

  const int wc = MR_WRITE_COMBINE, uc = MR_UNCACHEABLE;
  const struct {
    const char *what;
    uint64_t base, length;
    int flags, action, error;
    // Compared after refused steps as well, so an error must leave both words as they were. For
    // 256 KiB at 0x00100000 the low word is the base, plus mask 0x1fff8, plus 1 for uncacheable:
    // 0x0011fff9.
    uint64_t msr;  // the register afterwards
  } steps[] = {
      {"remove word 1", 0x10000000, 0x80000, 0, MEMORY_RANGE_REMOVE, 0, 0x0801fffe},
      {"remove word 0", 0x08000000, 0x20000, 0, MEMORY_RANGE_REMOVE, 0, 0},
      {"below 128 KiB", 0x08000000, 0x10000, wc, MEMORY_RANGE_UPDATE, EINVAL, 0},
      {"base off 128 KiB", 0x08010000, 0x20000, wc, MEMORY_RANGE_UPDATE, EINVAL, 0},
      {"write-back cannot be had", 0x08000000, 0x20000, MR_WRITE_BACK, MEMORY_RANGE_UPDATE, EOPNOTSUPP, 0},
      {"128 KiB write-combining", 0x08000000, 0x20000, wc, MEMORY_RANGE_UPDATE, 0, 0x0801fffe},
      {"the same again", 0x08000000, 0x20000, wc, MEMORY_RANGE_UPDATE, EEXIST, 0x0801fffe},
      {"256 KiB uncacheable in word 1", 0x00100000, 0x40000, uc, MEMORY_RANGE_UPDATE, 0,
       (uint64_t{0x0011fff9} << 32) | 0x0801fffe},
      {"no third word", 0x00200000, 0x20000, uc, MEMORY_RANGE_UPDATE, ENOSPC,
       (uint64_t{0x0011fff9} << 32) | 0x0801fffe},
      {"no such range", 0x00200000, 0x20000, 0, MEMORY_RANGE_REMOVE, ENOENT,
       (uint64_t{0x0011fff9} << 32) | 0x0801fffe},
      {"unknown action", 0x00200000, 0x20000, uc, 5, EOPNOTSUPP, (uint64_t{0x0011fff9} << 32) | 0x0801fffe},
  };
  for (auto &s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(set(s.base, s.length, s.flags, s.action), s.error);
    EXPECT_EQ(board_msr_value(0xc0000085), s.msr);
  }
}

TEST_F(MemDev, PadlockSourceGivesAtMostOneBlockPerRead) {
  // The board's cipher is AES: the published 128-bit example (10 rounds).
  const uint8_t key[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const uint8_t plain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                             0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  const uint8_t cipher[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                              0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
  const uint32_t control[4] = {10, 0, 0, 0};
  uint8_t out[16];
  // The board's cipher is checked on its own first, so that a wrong cipher shows up here and not
  // as odd random data in the reads below.
  board_via_xcrypt_ecb(control, key, plain, out, 1);
  EXPECT_EQ(memcmp(out, cipher, 16), 0);

  EXPECT_STREQ(random_nehemiah.ident, "Hardware, VIA Nehemiah");
  const struct {
    const char *store_bytes;
    int asked, given;
  } cases[] = {{"8", 1000, 256}, {"8", 10, 10}, {"3", 256, 256}, {"1", 300, 256}, {"8", 0, 0}};
  // previous holds the last full block and is compared with the next one, while first keeps the
  // block of the first row for the short read. That read can match only because each boot starts
  // the board's random stream again from the same point.
  std::vector<uint8_t> previous, first;
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.store_bytes) + " bytes per store, " + std::to_string(c.asked) + " asked");
    boot({{"via.rng_bytes", c.store_bytes}});
    random_nehemiah.init();
    // The buffer is longer than the largest request, and the bytes past the count returned must
    // still be 0xcc. The row that asks for 0 bytes rests on this check alone.
    std::vector<uint8_t> buf(1100, 0xcc);
    EXPECT_EQ(random_nehemiah.read(buf.data(), c.asked), c.given);
    for (size_t i = static_cast<size_t>(c.given); i < buf.size(); i++) ASSERT_EQ(buf[i], 0xcc) << i;
    std::vector<uint8_t> got(buf.begin(), buf.begin() + c.given);
    if (c.given == 256) {
      EXPECT_NE(got, previous) << "each store size draws the stream differently";
      EXPECT_NE(std::vector<uint8_t>(got.begin(), got.begin() + 16), std::vector<uint8_t>(16, 0));
      previous = got;
      if (first.empty()) first = got;
    } else if (c.given > 0) {
      EXPECT_EQ(got, std::vector<uint8_t>(first.begin(), first.begin() + c.given))
          << "a short read is the start of the same block";
    }
    random_nehemiah.deinit();
  }
}

// The null and zero devices, and the memory devices' creation and open
// policy with the trusted mark of verified execution.
class memdev_null : public MemDev {
 protected:
  struct vnode text = {};
  // Attaches the program file in either case and changes only its verified mark, so the untrusted
  // rows test a file without the mark, not a process without a file.
  void trusted(bool yes) {
    text.v_vflag = yes ? VV_VERIFIED : 0;
    p.p_textvp = &text;
  }
  // Calls a device's own handler from its switch table. moves is emptied first so that it holds
  // this transfer's sizes alone, and the remaining count is handed back because null and zero
  // differ there while both return 0.
  static int transfer_to(d_read_t *fn, struct cdev *dev, void *buf, uint32_t len, uio_rw rw, int32_t *left) {
    kuio k(buf, static_cast<int>(len), rw);
    moves.clear();
    int error = fn(dev, &k.u, 0);
    *left = k.u.remaining;
    return error;
  }
  void TearDown() override {
    p.p_textvp = nullptr;
    MemDev::TearDown();
  }
};

TEST_F(memdev_null, ModulesMakeTheirNodesWithFixedOwnersAndModes) {
  if (!mtx_initialized(&Giant)) mtx_init(&Giant, "Giant", nullptr, MTX_DEF | MTX_RECURSE);
  ASSERT_EQ(mem_modevent(nullptr, MOD_LOAD, nullptr), 0);
  ASSERT_EQ(null_modevent(nullptr, MOD_LOAD, nullptr), 0);
  const struct {
    const char *name;
    int minor;
    gid_t gid;
    int mode;
    struct cdevsw *sw;
    u_int flags;
  } nodes[] = {
      {"mem", 0, GID_KMEM, 0640, &mem_cdevsw, D_MEM | D_NEEDGIANT},
      {"kmem", 1, GID_KMEM, 0640, &mem_cdevsw, D_MEM | D_NEEDGIANT},
      {"null", 2, GID_WHEEL, 0666, &null_cdevsw, 0},
      {"zero", 12, GID_WHEEL, 0666, &zero_cdevsw, D_MMAP_ANON},
  };
  for (auto &n : nodes) {
    SCOPED_TRACE(n.name);
    struct cdev *d = dev_lookup_name(n.name);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(minor(d), n.minor);
    EXPECT_EQ(d->si_uid, static_cast<uid_t>(UID_ROOT));
    EXPECT_EQ(d->si_gid, n.gid);
    EXPECT_EQ(d->si_mode, n.mode);
    EXPECT_EQ(d->si_devsw, n.sw);
    // The table's flags are compared under a mask of three bits; other bits a device sets in
    // d_flags are not looked at.
    EXPECT_EQ(n.sw->d_flags & (D_MEM | D_NEEDGIANT | D_MMAP_ANON), n.flags);
  }
  // The events besides load: shutdown is nothing, others are refused.
  for (auto *ev : {mem_modevent, null_modevent}) {
    EXPECT_EQ(ev(nullptr, MOD_SHUTDOWN, nullptr), 0);
    EXPECT_EQ(ev(nullptr, MOD_QUIESCE, nullptr), EOPNOTSUPP);
  }
  ASSERT_EQ(null_modevent(nullptr, MOD_UNLOAD, nullptr), 0);
  ASSERT_EQ(mem_modevent(nullptr, MOD_UNLOAD, nullptr), 0);
  for (auto &n : nodes) EXPECT_EQ(dev_lookup_name(n.name), nullptr) << n.name;
}

TEST_F(memdev_null, NullSwallowsAndZeroFillsInPageSizedMoves) {
  ASSERT_EQ(null_modevent(nullptr, MOD_LOAD, nullptr), 0);
  struct cdev *null_dev = dev_lookup_name("null"), *zero_dev = dev_lookup_name("zero");
  ASSERT_NE(null_dev, nullptr);
  std::vector<uint8_t> buf(10000, 0xa5);
  int32_t left = -1;
  EXPECT_EQ(transfer_to(null_cdevsw.d_read, null_dev, buf.data(), 10000, DIR_READ, &left), 0);
  EXPECT_EQ(left, 10000) << "every read is at the end";
  EXPECT_EQ(buf[0], 0xa5);
  EXPECT_EQ(transfer_to(null_cdevsw.d_write, null_dev, buf.data(), 10000, DIR_WRITE, &left), 0);
  EXPECT_EQ(left, 0) << "the whole write is taken";
  EXPECT_EQ(transfer_to(zero_cdevsw.d_write, zero_dev, buf.data(), 10000, DIR_WRITE, &left), 0);
  EXPECT_EQ(left, 0);

  EXPECT_EQ(transfer_to(zero_cdevsw.d_read, zero_dev, buf.data(), 10000, DIR_READ, &left), 0);
  EXPECT_EQ(left, 0);
  // 10000 bytes go out as 4096 + 4096 + 1808, no move being larger than a page. The buffer still
  // held 0xa5 from the start, so the zeros checked next were written by this read.
  EXPECT_EQ(moves, (std::vector<int>{4096, 4096, 1808}));
  EXPECT_EQ(buf, std::vector<uint8_t>(10000, 0));
  ASSERT_EQ(null_modevent(nullptr, MOD_UNLOAD, nullptr), 0);
}

TEST_F(memdev_null, OnlyATrustedProgramWritesMemAboveLevelZero) {
  // The trusted mark opens mem at level 1 but not kmem. The last row shows that the level is
  // applied to these two minors only: minor 5 opens for writing even at level 2.
  const struct {
    const char *what;
    int level;
    bool trusted;
    struct cdev *dev;
    int error;
  } cases[] = {
      {"mem, trusted, level 1", 1, true, &mem, 0},
      {"mem, untrusted, level 1", 1, false, &mem, EPERM},
      {"kmem, trusted, level 1", 1, true, &kmem, EPERM},
      {"kmem, untrusted, level 0", 0, false, &kmem, 0},
      {"another minor, level 2", 2, false, &other, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    securelevel = c.level;
    trusted(c.trusted);
    EXPECT_EQ(memopen(c.dev, 0x2, 0, &td), c.error);
    EXPECT_EQ(memopen(c.dev, 0x1, 0, &td), 0) << "reading is always allowed";
  }
}

// Serves only as an address to recognise in dumper.dumper, so the case can tell whether the dump
// device is still set.
int dump_nothing(void *, void *, vm_offset_t, off_t, size_t) { return 0; }

TEST_F(memdev_null, OnlyTheSuperuserClearsTheDumpDevice) {
  struct dumperinfo di = {};
  di.dumper = dump_nothing;
  di.blocksize = 512;
  ASSERT_EQ(set_dumper(nullptr), 0);
  ASSERT_EQ(set_dumper(&di), 0);
  td.td_ucred = &user;
  EXPECT_EQ(null_ioctl(nullptr, DIOC_SET_DUMPDEV, nullptr, 0, &td), EPERM);
  EXPECT_EQ(dumper.dumper, dump_nothing) << "the dump device stays";
  td.td_ucred = &root;
  // Sent as the superuser, so the answer comes from the command itself and not from the privilege
  // check.
  EXPECT_EQ(null_ioctl(nullptr, 0x80046486, nullptr, 0, &td), ENOIOCTL) << "left to the device file system";
  EXPECT_EQ(null_ioctl(nullptr, DIOC_SET_DUMPDEV, nullptr, 0, &td), 0);
  EXPECT_EQ(dumper.dumper, nullptr);
}

}  // namespace
