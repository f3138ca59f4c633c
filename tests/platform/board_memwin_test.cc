// The memory-window device over the hosted board's flash and firmware-hub
// windows: one opener, the windows each board has, reads and writes at the
// window's edge, the hub's byte ioctls and the I/O privilege of the opener.
#include <gtest/gtest.h>

#include <cstring>

#include "board_fixture.h"
#include "board.h"
#include "board_flash.h"
#include "dev/io/iodev.h"
#include "dev/lodren/lodren.h"
#include "machine/frame.h"
#include "machine/memsize.h"
#include "vm/pmap.h"
#include "vm/vm_kern.h"
#include "machine/pmap.h"
#include "sys/errno.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/uio.h"
#include "sys/ucred.h"

// Kernel address space for device mappings, without the kernel map of a
// booted kernel: fresh addresses past the kernel's page tables, each new
// table a free page from the top of the first usable range.
namespace {
// next_kva is the next address to hand out and kva_end the end of the range that has page tables.
// After each allocation next_kva is at most kva_end. Both are zero until the first request.
vm_offset_t next_kva, kva_end;
int pt_pages;

// Backs the next NBPDR bytes of kernel addresses with an empty page table. The page is zeroed
// before the directory points at it, so no stale entry can look like a valid mapping.
void add_page_table() {
  // The count goes up before it is used, so the first table is the page just below phys_avail[1]
  // and the second lies one page lower.
  vm_paddr_t pa = phys_avail[1] - PAGE_SIZE * static_cast<vm_paddr_t>(++pt_pages);
  memset(board_phys(pa, PAGE_SIZE), 0, PAGE_SIZE);
  // kva_end selects the directory slot, so it must still hold the old end here and may move up
  // only after the entry is stored.
  pd_entry_t *pde = &PTD[kva_end >> PDRSHIFT];
  *pde = static_cast<pd_entry_t>(pa) | PG_V | PG_RW;
  // The board model is told of the entry after it has been written, since it is handed only the
  // pointer to it.
  board_pte_stored(pde);
  kva_end += NBPDR;
}
}  // namespace
// With the linker's wrap option, calls to kmem_alloc_nofault land here. Addresses are handed out
// in rising order and not reused, and sizes are rounded up to whole pages, so a one-byte request
// takes a full page.
extern "C" vm_offset_t __wrap_kmem_alloc_nofault(vm_map_t, vm_size_t size) {
  // Zero means that this is the first request since boot() cleared the allocator; the start
  // address can be found only now that the board's page tables exist.
  if (next_kva == 0) {
    pmap_growkernel(KERNBASE);  // counts the tables that exist
    next_kva = kva_end = kernel_vm_end;
  }
  vm_offset_t va = next_kva;
  next_kva += round_page(size);
  while (kva_end < next_kva) add_page_table();
  return va;
}
extern "C" void __real_kmem_free(vm_map_t map, vm_offset_t addr, vm_size_t size);
// Frees inside the range that add_page_table backed are dropped, because the allocator above has
// no way to take addresses back. Everything else goes to the real kmem_free.
extern "C" void __wrap_kmem_free(vm_map_t map, vm_offset_t addr, vm_size_t size) {
  // The range is the last pt_pages tables below kva_end. The test for zero keeps the subtraction
  // from being used before the first allocation, and with no tables added the range is empty.
  if (kva_end != 0 && addr >= kva_end - NBPDR * static_cast<vm_offset_t>(pt_pages) && addr < kva_end) return;
  __real_kmem_free(map, addr, size);
}

namespace {

// Fixture that supplies what the driver expects of a running kernel: a process, a thread with
// credentials and a trap frame, and three device nodes. Tests call boot() themselves because the
// board type decides which windows exist.
class MemWindow : public Board {
 public:
  struct ucred root = {0}, user = {1001};
  struct proc p = {};
  struct thread td = {};
  struct trapframe frame = {};
  struct cdev uflash = {}, bios = {}, other = {};

  void boot(int type) {
    identify({{"re.profile", std::to_string(type)}});
    // Cleared so that pmap_growkernel works out the end of the kernel's tables afresh for this
    // board and does not keep the value of the previous boot.
    kernel_vm_end = 0;
    getmemsize(physfree);
    // Zero restarts the address allocator; otherwise it would go on handing out addresses whose
    // tables belonged to the board before this one.
    next_kva = kva_end = 0;
    pt_pages = 0;
    // A test may boot several times with the same process, and a mutex must not be initialised
    // twice.
    if (!mtx_initialized(&p.p_mtx)) mtx_init(&p.p_mtx, "process lock", nullptr, MTX_DEF);
    td.td_proc = &p;
    td.td_ucred = &root;
    td.td_frame = &frame;
    p.p_ucred = &root;
    __pcpu.pc_curthread = &td;
    uflash.si_drv0 = LODREN_MINOR_UFLASH;
    bios.si_drv0 = LODREN_MINOR_BIOS;
    // 7 is used as a minor number the driver does not serve, for which ENODEV is expected.
    other.si_drv0 = 7;
    lodren_reset();
    securelevel = -1;
  }
  void TearDown() override {
    lodren_reset();
    securelevel = -1;
    // td is a member of the fixture, so the per-CPU pointer must not outlive it.
    __pcpu.pc_curthread = nullptr;
    Board::TearDown();
  }
  int open(struct cdev *dev) { return lodren_open(dev, 3, 0, &td); }
  // Closes through the BIOS node whichever node was opened, which works because the device has a
  // single opener.
  int close() { return lodren_close(&bios, 3, 0, &td); }
  // A kernel-space transfer; the bytes moved, or -errno.
  static int transfer(struct cdev *dev, int64_t offset, void *buf, uint32_t len, uio_rw rw) {
    struct iovec iov[2] = {{nullptr, 0}, {buf, len}};
    struct uio uio = {};
    uio.vectors = iov;
    uio.vector_count = 2;
    uio.offset = offset;
    uio.remaining = static_cast<int32_t>(len);
    uio.space = SEG_SYS;
    uio.rw = rw;
    int error = lodrenrw(dev, &uio, 0);
    return error != 0 ? -error : static_cast<int>(len) - uio.remaining;
  }
  // The value travels both ways: it goes in for a write and is copied back after the call, even
  // when the call fails.
  int byte_ioctl(struct cdev *dev, u_long cmd, uint32_t pa, uint8_t *value) {
    struct lodren_byte b = {pa, *value, {}};
    int error = lodren_ioctl(dev, cmd, reinterpret_cast<caddr_t>(&b), 0, &td);
    *value = b.value;
    return error;
  }
};

TEST_F(MemWindow, OneOpenAtATimeAndOnlyTheWindowsTheBoardHas) {
  struct {
    int type;
    struct cdev MemWindow::*node;
    int want;
  } cases[] = {
      {4, &MemWindow::uflash, 0},
      {3, &MemWindow::uflash, ENXIO},   // no user-flash window
      {3, &MemWindow::bios, 0},
      {0, &MemWindow::bios, ENXIO},     // no window support: the board took the mapping back
      {3, &MemWindow::other, ENODEV},
  };
  for (auto &c : cases) {
    boot(c.type);
    EXPECT_EQ(open(&(this->*c.node)), c.want) << c.type;
    if (c.want == 0) {
      EXPECT_EQ(frame.tf_eflags & PSL_IOPL, PSL_IOPL) << "the opener may use I/O ports";
      // For type 4 the first opener used the user-flash node, so this also shows that the two
      // nodes share one open state.
      EXPECT_EQ(open(&bios), EBUSY) << c.type;
      EXPECT_EQ(close(), 0);
      EXPECT_EQ(frame.tf_eflags & PSL_IOPL, 0u);
      EXPECT_EQ(open(&bios), 0) << "free again after close";
      EXPECT_EQ(close(), 0);
    } else {
      EXPECT_EQ(frame.tf_eflags & PSL_IOPL, 0u);
    }
    // Each pass boots a new board, so the old one is torn down by hand. The framework calls
    // TearDown once more at the end, so it must bear being repeated.
    TearDown();
  }
}

TEST_F(MemWindow, OpenNeedsTheSuperuserAndALowSecurityLevel) {
  boot(3);
  td.td_ucred = &user;
  EXPECT_EQ(open(&bios), EPERM);
  td.td_ucred = &root;
  // Level 2 refuses even the superuser, while level 1 still lets the open through.
  securelevel = 2;
  EXPECT_EQ(open(&bios), EPERM);
  securelevel = 1;
  EXPECT_EQ(open(&bios), 0);
}

TEST_F(MemWindow, ReadsAndWritesStopAtTheWindowsLastByte) {
  boot(3);  // a 512 KiB window at 0xfff80000
  board_flash_set(0xfff80000, 0x11);
  board_flash_set(0xfffffffe, 0x22);
  board_flash_set(0xffffffff, 0x33);
  ASSERT_EQ(open(&bios), 0);
  uint8_t buf[8] = {};
  EXPECT_EQ(transfer(&bios, 0, buf, 1, DIR_READ), 1);
  EXPECT_EQ(buf[0], 0x11);
  // Offset 0x7fffe maps to 0xfffffffe, which leaves two bytes before the end of the window, so a
  // request for eight is cut to two.
  EXPECT_EQ(transfer(&bios, 0x7fffe, buf, 8, DIR_READ), 2) << "never past the last byte";
  EXPECT_EQ(buf[0], 0x22);
  EXPECT_EQ(buf[1], 0x33);
  // A read at the end returns no bytes and no error, as at the end of a file.
  EXPECT_EQ(transfer(&bios, 0x80000, buf, 8, DIR_READ), 0) << "one past the window";
  uint8_t w[2] = {0xa5, 0x5a};
  EXPECT_EQ(transfer(&bios, 0x100, w, 2, DIR_WRITE), 2);
  EXPECT_EQ(board_flash_byte(0xfff80100), 0xa5);
  EXPECT_EQ(board_flash_byte(0xfff80101), 0x5a);
  EXPECT_EQ(transfer(&other, 0, buf, 1, DIR_READ), -ENODEV);
}

TEST_F(MemWindow, HubRegistersByteByByte) {
  boot(4);
  ASSERT_EQ(open(&bios), 0);
  // The last byte the hub ioctls accept; the refused cases below try the address just after it,
  // 0xffc00000, and the one just before the first, 0xffafffff.
  board_flash_set(0xffbfffff, 0x42);
  uint8_t v = 0;
  EXPECT_EQ(byte_ioctl(&bios, LODREN_READ_BYTE, 0xffbfffff, &v), 0);
  EXPECT_EQ(v, 0x42);
  v = 0x07;
  EXPECT_EQ(byte_ioctl(&bios, LODREN_WRITE_BYTE, 0xffb00002, &v), 0);
  EXPECT_EQ(board_flash_byte(0xffb00002), 0x07);
  struct {
    struct cdev *dev;
    u_long cmd;
    uint32_t pa;
    int want;
  } refused[] = {
      {&bios, LODREN_READ_BYTE, 0xffc00000, ENXIO},
      {&bios, LODREN_READ_BYTE, 0xffafffff, ENXIO},
      {&bios, 0xc0086203, 0xffb00000, EINVAL},
      {&other, LODREN_READ_BYTE, 0xffb00000, ENODEV},
  };
  for (auto &r : refused) EXPECT_EQ(byte_ioctl(r.dev, r.cmd, r.pa, &v), r.want) << std::hex << r.pa;
  ASSERT_EQ(close(), 0);
  // The same address range was readable while the device was open, so the refusal comes from the
  // close.
  EXPECT_EQ(byte_ioctl(&bios, LODREN_READ_BYTE, 0xffb00000, &v), ENXIO) << "the hub is unmapped at close";
}

TEST_F(MemWindow, BoardsWithoutTheIoctlFeatureRefuseIt) {
  boot(3);
  ASSERT_EQ(open(&bios), 0);
  uint8_t v = 0;
  EXPECT_EQ(byte_ioctl(&bios, LODREN_READ_BYTE, 0xffb00000, &v), ENXIO);
  EXPECT_EQ(byte_ioctl(&uflash, LODREN_READ_BYTE, 0xffb00000, &v), ENXIO);
}

}  // namespace

// --- The PIC-processor device's clean-up over the processors on PCI -------------

#include "dev/pci/pci_if.h"
#include "dev/pfpc/pfpc.h"
#include "sys/bus.h"
#include "sys/module.h"

namespace {

// A PowerQUICC II on a test PCI bus: its location and memory BARs, sized
// by the usual all-ones probe.
struct tproc {
  uintptr_t bus, slot;
  // Sizes must be powers of two, because a probe returns ~(size - 1): 0x20000 gives 0xfffe0000. A
  // size of zero gives 0, which reads as a BAR that is not there.
  uint32_t bar[3], size[3];
  bool probing[3];
};

// Answers the few instance variables the code under test asks for. Bus and slot come from the
// child's tproc, which is how the two processors are told apart; other indices give ENOENT.
int tbus_read_ivar(device_t, device_t child, int index, uintptr_t *result) {
  auto *t = static_cast<tproc *>(device_get_ivars(child));
  switch (index) {
    case 2: *result = 0x1057; return 0;
    case 3: *result = 0x18c1; return 0;
    case 11: *result = t->bus; return 0;
    case 12: *result = t->slot; return 0;
    default: return ENOENT;
  }
}
uint32_t tbus_read_config(device_t, device_t child, int reg, int) {
  auto *t = static_cast<tproc *>(device_get_ivars(child));
  // Maps the BAR registers to an index: 0x10 is 0, 0x14 is 1 and 0x18 is 2. Registers from 0x1c up
  // read as zero, and writes to them are ignored.
  int i = (reg - 0x10) / 4;
  if (i < 0 || i > 2) return 0;
  return t->probing[i] ? ~(t->size[i] - 1) : t->bar[i];
}
void tbus_write_config(device_t, device_t child, int reg, uint32_t v, int) {
  auto *t = static_cast<tproc *>(device_get_ivars(child));
  int i = (reg - 0x10) / 4;
  if (i < 0 || i > 2) return;
  // Writing all ones only starts a size probe and leaves the stored address alone. The next
  // ordinary write ends the probe and sets the address, so a caller that probes has to write the
  // old value back.
  t->probing[i] = v == 0xffffffff;
  if (!t->probing[i]) t->bar[i] = v;
}
const kobj_method_entry tbus_methods[] = {KOBJMETHOD(bus_read_ivar, tbus_read_ivar),
                                          KOBJMETHOD(pci_read_config, tbus_read_config),
                                          KOBJMETHOD(pci_write_config, tbus_write_config), KOBJMETHOD_END};
kobj_class tbus_driver = {"tbus", tbus_methods, 0, nullptr, 0, nullptr};

// Returns a reference into the board's memory, so the same call can prepare a word before the
// clean-up and check it afterwards.
uint32_t &phys_word(uint32_t pa) { return *static_cast<uint32_t *>(board_phys(pa, 4)); }

TEST_F(MemWindow, SupervisorExitMarksItsProcessorsForReload) {
  boot(13);  // PCI slot table: {1, 0} slot 0, {1, 1} slot 1
  // Two processors: one in the table's slot 0, one on a bus the table
  // does not name (logical slot 255). Window 0 holds the registers, window
  // 1 starts (register 0x108e8 << 12) at 0x40000 in the processor's space.
  static tproc in_table = {1, 0, {0x01000000, 0x01100000, 0}, {0x20000, 0x10000, 0}, {}};
  static tproc stray = {2, 3, {0x01200000, 0x01300000, 0}, {0x20000, 0x10000, 0}, {}};
  for (tproc *t : {&in_table, &stray}) {
    // This register places window 1 at 0x40 << 12 = 0x40000. The info address 0x40010 is therefore
    // offset 0x10 in the window, where the first of the two handshake words is stored.
    phys_word(t->bar[0] + 0x108e8) = 0x40;
    phys_word(t->bar[1] + 0x10) = 0x1111;
    phys_word(t->bar[1] + 0x14) = 0x2222;
  }
  if (root_bus == nullptr) (void)root_bus_module_handler(nullptr, MOD_LOAD, nullptr);
  // The device tree lasts for the whole process, so the bus is added only once. The processors are
  // static for the same reason: the children keep pointers to them.
  static device_t bus;
  if (bus == nullptr) {
    bus = device_add_child(root_bus, "pci", 0);
    ASSERT_EQ(device_set_driver(bus, &tbus_driver), 0);
    device_set_ivars(device_add_child(bus, nullptr, -1), &in_table);
    device_set_ivars(device_add_child(bus, nullptr, -1), &stray);
  }
  struct pfpc_lock locks[2] = {};
  uint32_t info[2] = {0x40010, 0x40010};
  pfpc_locks = locks;
  pfpc_info = info;
  pfpc_nslots = 2;
  p.p_pid = 50;
  // The exiting process, pid 50, is entered as a reader of both locks, at different positions, so
  // the clean-up has to search for it.
  locks[0].readers[3] = 50;
  locks[1].readers[0] = 50;
  pfpc_cleanup_proc = &p;
  clean_up_pfpcs(nullptr, &p);
  EXPECT_EQ(phys_word(0x01100010), 0u) << "handshake words cleared";
  EXPECT_EQ(phys_word(0x01100014), 0u);
  EXPECT_EQ(locks[0].need_reload, 1);
  EXPECT_EQ(locks[0].readers[3], 0);
  EXPECT_EQ(phys_word(0x01300010), 0x1111u) << "slot 255 is skipped";
  EXPECT_EQ(phys_word(0x01300014), 0x2222u);
  // Slot 1 has no processor: the lock stays.
  EXPECT_EQ(locks[1].readers[0], 50);
  EXPECT_EQ(pfpc_cleanup_proc, nullptr);
  // Sizing the BARs overwrites them, so the original addresses must be back once the clean-up is
  // done.
  for (tproc *t : {&in_table, &stray}) EXPECT_EQ(t->bar[0], t == &in_table ? 0x01000000u : 0x01200000u) << "restored";
  // The locks and the info words live on this function's stack, so the driver's global pointers to
  // them are cleared before it returns.
  pfpc_locks = nullptr;
  pfpc_info = nullptr;
  pfpc_nslots = 0;
}

}  // namespace
