// The ExCA register layer over register files: window programming worked out
// by hand, window exhaustion and the 16 MiB bound, the card-offset delta,
// the reset sequence and its wait for READY, and ISA chip recognition over
// an index/data port pair whose chips answer as each family does.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "../devfw/capture.h"
#include "../devfw/testbus.h"
#include "board_dev.h"
#include "dev/exca/exca.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/rman.h"

#include "delays.h"

namespace {

// A socket's registers at 0x800 of a memory block, as on a CardBus bridge.
struct mem_socket {
  // Starts zeroed, so a register that is never written reads back as 0.
  uint8_t block[0x1000] = {};
  exca_softc sc;
  explicit mem_socket(uint32_t flags = 0) {
    exca_init(&sc, testbus::add_child("cbb", -1), 0, reinterpret_cast<uintptr_t>(block), 0x800);
    sc.flags = flags;
  }
  uint8_t reg(int r) const { return block[0x800 + r]; }
};

// The end address is inclusive: 0x1000 bytes from 0xD0000 end at 0xD0FFF.
rman_resource mem_res(uint32_t start, uint32_t size, uint32_t flags = 0) {
  rman_resource r{};
  r.r_start = start;
  r.r_end = start + size - 1;
  r.r_flags = flags;
  r.r_bustag = 1;
  return r;
}

// Addresses are programmed as 4 KiB page numbers, and the offset is the card page less the host
// page, modulo 2^14. For 0xD0000 the page is 0xD0 and the offset 0x4000 - 0xD0 = 0x3F30, giving
// 0x30 and 0x3F; attribute memory adds 0x40 to the high byte, hence 0x7F. For 0xFFF000 the page is
// 0xFFF and the offset 0x3001. The high stop byte carries 0x80 besides its address bits.
TEST(exca_mem_windows, ProgramsWindowsAsWorkedOut) {
  struct row {
    const char *what;
    uint32_t flags;
    uint32_t start, size;
    int kind;
    int result;
    uint8_t regs[6];  // start lo/hi, stop lo/hi, offset lo/hi
    // Address bits 24 to 31, so 0xF8 for 0xF8000000. Without this register a window has to lie
    // below 16 MiB.
    int upper;        // register 0x40, -1: not written
    const char *msg;
  };
  const row rows[] = {
      {"attribute memory below 1 MiB", 0, 0xD0000, 0x1000, EXCA_MEM_ATTR, 0, {0xD0, 0x00, 0xD0, 0x80, 0x30, 0x7F}, -1,
       ""},
      {"common memory, 0x200 bytes in one 4 KiB page", 0, 0xE2000, 0x200, EXCA_MEM_COMMON, 0,
       {0xE2, 0x00, 0xE2, 0x80, 0x1E, 0x3F}, -1, ""},
      {"above 4 GiB less 128 MiB with upper registers", EXCA_HAS_MEMREG_WIN, 0xF8000000, 0x1000, EXCA_MEM_COMMON, 0,
       {0x00, 0x00, 0x00, 0x80, 0x00, 0x00}, 0xF8, ""},
      {"same without upper registers", 0, 0xF8000000, 0x1000, EXCA_MEM_COMMON, 1, {}, -1,
       "Does not support mapping above 24M."},
      {"just below 16 MiB without upper registers", 0, 0xFFF000, 0x1000, EXCA_MEM_COMMON, 0,
       {0xFF, 0x0F, 0xFF, 0x8F, 0x01, 0x30}, -1, ""},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    mem_socket s(c.flags);
    capture::take();
    rman_resource r = mem_res(c.start, c.size);
    EXPECT_EQ(exca_mem_map(&s.sc, c.kind, &r), c.result);
    std::string out = capture::take();
    if (c.result != 0) {
      EXPECT_NE(out.find(c.msg), std::string::npos) << out;
      // A refused mapping must leave the window free and disabled.
      EXPECT_EQ(s.sc.memalloc, 0);
      EXPECT_EQ(s.reg(EXCA_ADDRWIN_ENABLE), 0);
      continue;
    }
    EXPECT_EQ(s.sc.memalloc, 1);
    for (int i = 0; i < 6; i++) EXPECT_EQ(s.reg(0x10 + i), c.regs[i]) << "register " << 0x10 + i;
    EXPECT_EQ(s.reg(0x40), c.upper < 0 ? 0 : c.upper);
    // Bit 0 is the first window; 0x20 is set along with it for memory windows.
    EXPECT_EQ(s.reg(EXCA_ADDRWIN_ENABLE), 0x21);
    // Sizes are rounded up to whole pages, so the 0x200 byte row also gets 0x1000.
    EXPECT_EQ(s.sc.mem[0].realsize, 0x1000u);
  }
}

TEST(exca_mem_windows, FiveWindowsThenNoneAndUnmapFrees) {
  mem_socket s;
  rman_resource r[6];
  for (int i = 0; i < 6; i++) r[i] = mem_res(0xD0000 + 0x1000 * static_cast<uint32_t>(i), 0x1000);
  for (int i = 0; i < 5; i++) EXPECT_EQ(exca_mem_map(&s.sc, EXCA_MEM_COMMON, &r[i]), 0);
  // Five window bits, 0x1F, together with 0x20.
  EXPECT_EQ(s.reg(EXCA_ADDRWIN_ENABLE), 0x3F);
  EXPECT_EQ(exca_mem_map(&s.sc, EXCA_MEM_COMMON, &r[5]), 1);
  EXPECT_EQ(exca_mem_findmap(&s.sc, &r[3]), 3);
  EXPECT_EQ(exca_mem_findmap(&s.sc, &r[5]), -1);
  EXPECT_EQ(exca_mem_unmap_res(&s.sc, &r[2]), 0);
  // 0x3F without bit 2, the window of r[2]; the others stay enabled.
  EXPECT_EQ(s.reg(EXCA_ADDRWIN_ENABLE), 0x3B);
  // A resource that was never mapped and one already unmapped get the same answer.
  EXPECT_EQ(exca_mem_unmap_res(&s.sc, &r[5]), ENOENT);
  EXPECT_EQ(exca_mem_unmap_res(&s.sc, &r[2]), ENOENT);
  // The freed window is the lowest free one again.
  EXPECT_EQ(exca_mem_map(&s.sc, EXCA_MEM_COMMON, &r[5]), 0);
  EXPECT_EQ(exca_mem_findmap(&s.sc, &r[5]), 2);
}

TEST(exca_mem_windows, CardOffsetAndKind) {
  mem_socket s;
  rman_resource r = mem_res(0xD0000, 0x1000);
  ASSERT_EQ(exca_mem_map(&s.sc, EXCA_MEM_COMMON, &r), 0);
  uint32_t delta = 0;
  // A window can only start on a card page, so 0x1234 is rounded down to 0x1000 and the remaining
  // 0x234 is handed back for the caller to add. The window must still reach the end of the
  // resource: 0x1000 + 0x234 bytes round up to 0x2000.
  EXPECT_EQ(exca_mem_set_offset(&s.sc, &r, 0x1234, &delta), 0);
  EXPECT_EQ(delta, 0x234u);
  EXPECT_EQ(s.sc.mem[0].cardaddr, 0x1000u);
  EXPECT_EQ(s.sc.mem[0].realsize, 0x2000u);
  // Two pages from 0xD0000; the card offset is (1 - 0xD0) modulo 2^14.
  EXPECT_EQ(s.reg(0x12), 0xD1);
  EXPECT_EQ(s.reg(0x14), 0x31);
  EXPECT_EQ(s.reg(0x15), 0x3F);
  // Changing the kind reprograms the high offset byte with 0x40 added and keeps the card offset:
  // 0x3F becomes 0x7F.
  EXPECT_EQ(exca_mem_set_flags(&s.sc, &r, EXCA_MEM_ATTR), 0);
  EXPECT_EQ(s.reg(0x15), 0x7F);
  // A page-aligned offset leaves no remainder, so the size falls back to one page: it is worked
  // out from the resource, not from the earlier 0x2000. The delta pointer may be null.
  EXPECT_EQ(exca_mem_set_offset(&s.sc, &r, 0x4000, nullptr), 0);
  EXPECT_EQ(s.sc.mem[0].realsize, 0x1000u);

  rman_resource other = mem_res(0xE0000, 0x1000);
  capture::take();
  EXPECT_EQ(exca_mem_set_offset(&s.sc, &other, 0, &delta), ENOENT);
  EXPECT_EQ(exca_mem_set_flags(&s.sc, &other, 1), ENOENT);
  std::string out = capture::take();
  EXPECT_NE(out.find("set_memory_offset: specified resource not active\n"), std::string::npos);
  EXPECT_NE(out.find("set_res_flags: specified resource not active\n"), std::string::npos);
}

// Stop addresses are inclusive, so 8 ports from 0x1F0 end at 0x1F7. There are two windows, and the
// third request is refused with 1.
TEST(exca_io_windows, WidthsAndTwoWindows) {
  mem_socket s;
  rman_resource a = mem_res(0x1F0, 8), b = mem_res(0x300, 0x20), c = mem_res(0x400, 8);
  EXPECT_EQ(exca_io_map(&s.sc, EXCA_IOWIDTH_AUTO, &a), 0);
  EXPECT_EQ(exca_io_map(&s.sc, EXCA_IOWIDTH_16, &b), 0);
  EXPECT_EQ(exca_io_map(&s.sc, EXCA_IOWIDTH_8, &c), 1);
  const uint8_t want[8] = {0xF0, 0x01, 0xF7, 0x01, 0x00, 0x03, 0x1F, 0x03};
  for (int i = 0; i < 8; i++) EXPECT_EQ(s.reg(0x08 + i), want[i]) << "register " << 0x08 + i;
  // Four bits per window: 2 for the automatic width in window 0, 1 for 16 bits in window 1.
  EXPECT_EQ(s.reg(EXCA_IOCTL), 0x12);
  // I/O windows are enabled by bits 6 and 7, above the memory bits.
  EXPECT_EQ(s.reg(EXCA_ADDRWIN_ENABLE), 0xC0);
  // A new width replaces only its own window's field.
  s.sc.io[0].width = EXCA_IOWIDTH_8;
  exca_do_io_map(&s.sc, 0);
  EXPECT_EQ(s.reg(EXCA_IOCTL), 0x10);
  EXPECT_EQ(exca_io_unmap_res(&s.sc, &a), 0);
  EXPECT_EQ(s.reg(EXCA_ADDRWIN_ENABLE), 0x80);
  // ioalloc is a bit mask, so 2 means that window 1 alone is still taken.
  EXPECT_EQ(s.sc.ioalloc, 2);
  EXPECT_EQ(exca_io_unmap_res(&s.sc, &a), ENOENT);
}

// Memory windows run from 0 to 4 and I/O windows from 0 to 1, so 5 and 2 are the first numbers
// past the end. EXPECT_DEATH runs each call in a child process, which lets the test go on.
TEST(exca_windows, OutOfRangeWindowStopsTheSystem) {
  mem_socket s;
  EXPECT_DEATH(exca_mem_unmap(&s.sc, 5), "exca_mem_unmap: window out of range");
  EXPECT_DEATH(exca_io_unmap(&s.sc, 2), "exca_io_unmap: window out of range");
}

// A socket whose status register turns READY after a number of reads.
struct ready_socket {
  // Static, as the accessors are plain functions: the state is shared by all rows, and the test
  // has to reset it for each one.
  static inline int reads, ready_after;
  static inline uint8_t regs[0x100];
  static uint8_t getb(exca_softc *, int r) {
    // The count goes up before the comparison: with ready_after 0 the first read is READY, with 3
    // the fourth.
    if (r == EXCA_IF_STATUS) return ++reads > ready_after ? EXCA_IF_STATUS_READY : 0;
    return regs[r];
  }
  static void putb(exca_softc *, int r, uint8_t v) {
    regs[r] = v;
    // The register file keeps the last value only, so the order of interrupt register writes is
    // recorded apart.
    if (r == EXCA_INTR) intr_writes.push_back(v);
  }
  static inline std::vector<uint8_t> intr_writes;
};

TEST(exca_reset, SequenceAndReadyWait) {
  struct row {
    int ready_after;
    int reads;
    bool message;
  };
  // The last row never turns READY within the wait, which must give up after 10001 reads and print
  // the status.
  for (const row &c : {row{0, 1, false}, row{3, 4, false}, row{1 << 30, 10001, true}}) {
    SCOPED_TRACE(c.ready_after);
    mem_socket s;
    // Replaced after the constructor has run exca_init and before any window is mapped, so that
    // the mappings land in the simulated registers too.
    s.sc.getb = ready_socket::getb;
    s.sc.putb = ready_socket::putb;
    std::memset(ready_socket::regs, 0, sizeof ready_socket::regs);
    ready_socket::reads = 0;
    ready_socket::ready_after = c.ready_after;
    ready_socket::intr_writes.clear();
    rman_resource m = mem_res(0xD0000, 0x1000), io = mem_res(0x300, 8);
    ASSERT_EQ(exca_mem_map(&s.sc, EXCA_MEM_ATTR, &m), 0);
    ASSERT_EQ(exca_io_map(&s.sc, EXCA_IOWIDTH_AUTO, &io), 0);
    // Cleared again after the mappings, so that the list holds the writes of the reset alone.
    ready_socket::intr_writes.clear();
    delays::taken().clear();
    capture::take();
    exca_reset(&s.sc, nullptr);
    EXPECT_EQ(ready_socket::reads, c.reads);
    EXPECT_EQ(capture::take().find("ready never happened, status = 00\n") != std::string::npos, c.message);
    EXPECT_EQ(ready_socket::regs[EXCA_PWRCTL] & 0x80, 0x80);
    // Each write keeps the bits of the one before and adds one: first 0x40, then 0x20.
    EXPECT_EQ(ready_socket::intr_writes, (std::vector<uint8_t>{0x10, 0x50, 0x70}));
    ASSERT_GE(delays::taken().size(), 2u);
    EXPECT_EQ(delays::taken()[0], 30000);
    EXPECT_EQ(delays::taken()[1], 20000);
    // Both windows are on again after the enable register was cleared.
    EXPECT_EQ(ready_socket::regs[EXCA_ADDRWIN_ENABLE], 0x61);
    EXPECT_EQ(ready_socket::regs[0x10], 0xD0);
    EXPECT_EQ(ready_socket::regs[0x08], 0x00);
    EXPECT_EQ(ready_socket::regs[0x09], 0x03);
  }
}

// An ISA controller at 0x3E0/0x3E1: four sockets of 64 registers, answering
// as the chip family the test chooses.
struct isa_pcic {
  // The top two bits of the index select the socket and the low six its register, so register r of
  // socket 1 is at 0x40 + r.
  static constexpr uint16_t kIndex = 0x3E0;
  enum family { intel, ricoh296, ricoh396, vadem, cirrus };
  static inline family fam;
  static inline uint8_t ident[4];
  static inline uint8_t regs[0x100];
  static inline uint8_t index;
  static inline int unlock;  // the Vadem sequence seen on the index port
  static inline int cirrus_reads;
  static inline bool cirrus_two;
  // Leaves cirrus_two alone; the test sets it for each row.
  static void reset(family f) {
    fam = f;
    std::memset(regs, 0, sizeof regs);
    std::memset(ident, 0, sizeof ident);
    unlock = 0;
    cirrus_reads = 0;
  }
  static uint32_t in(uint16_t port, int) {
    if (port == kIndex) return index;
    const int sock = index >> 6, r = index & 0x3F;
    if (r == EXCA_IDENT) {
      uint8_t v = ident[sock];
      // The extra revision bit shows only after the unlock sequence and with bit 0x40 set in this
      // socket's vendor register: 0x82 then reads as 0x8A, and 0x83 as 0x8B.
      if (fam == vadem && unlock == 2 && (regs[index | EXCA_VENDOR_3A] & 0x40)) v |= 0x08;
      return v;
    }
    if (r == EXCA_VENDOR_3A) {
      if (fam == ricoh296) return 0x32;
      if (fam == ricoh396) return 0xB2;
    }
    // The top two bits read as set, then clear, on alternate reads; a write to the register starts
    // the pattern over. Bit 0x20 reports a second socket.
    if (r == EXCA_CIRRUS_CHIP_INFO && fam == cirrus)
      return (cirrus_reads++ % 2 == 0 ? 0xC0 : 0x00) | (cirrus_two ? 0x20 : 0);
    return regs[index];
  }
  static void out(uint16_t port, int, uint32_t v) {
    if (port == kIndex) {
      // 0x37 counts only after 0x0E has been seen. Other index writes in between do not undo the
      // sequence, and both values still select a register as usual.
      if (v == 0x0E) unlock = 1;
      else if (v == 0x37 && unlock == 1) unlock = 2;
      index = static_cast<uint8_t>(v);
      return;
    }
    regs[index] = static_cast<uint8_t>(v);
    if ((index & 0x3F) == EXCA_CIRRUS_CHIP_INFO) cirrus_reads = 0;
  }
  static void install() {
    // Static, so the pointer given to the board stays valid after this returns.
    static const board_port_model model{kIndex, kIndex + 1, in, out};
    static bool done = false;
    if (!done) board_port_register(&model);
    done = true;
  }
};

TEST(exca_chips, RecognisedByRevisionAndVendorRegisters) {
  isa_pcic::install();
  struct row {
    const char *what;
    isa_pcic::family fam;
    uint8_t ident;
    bool two_sockets;
    int valid, kind;
  };
  const row rows[] = {
      {"82365SL step DF", isa_pcic::intel, 0x84, false, 1, EXCA_I82365SL_DF},
      {"82365SL step A/B", isa_pcic::intel, 0x82, false, 1, EXCA_I82365},
      {"RF5C396", isa_pcic::ricoh396, 0x82, false, 1, EXCA_RF5C396},
      {"RF5C296", isa_pcic::ricoh296, 0x83, false, 1, EXCA_RF5C296},
      {"VG465", isa_pcic::vadem, 0x82, false, 1, EXCA_VG465},
      {"VG468", isa_pcic::vadem, 0x83, false, 1, EXCA_VG468},
      {"PD6710", isa_pcic::cirrus, 0x82, false, 1, EXCA_PD6710},
      {"PD6722", isa_pcic::cirrus, 0x82, true, 1, EXCA_PD6722},
      {"IBM compatible", isa_pcic::intel, 0x88, false, 1, EXCA_IBM},
      {"IBM KING", isa_pcic::intel, 0x8A, false, 1, EXCA_IBM_KING},
      {"revision 0", isa_pcic::intel, 0x80, false, 0, EXCA_BOGUS},
      {"revision 11", isa_pcic::intel, 0x8B, false, 0, EXCA_BOGUS},
      {"memory-only interface", isa_pcic::intel, 0x44, false, 0, EXCA_BOGUS},
      {"bits 4-5 set", isa_pcic::intel, 0x94, false, 0, EXCA_BOGUS},
      {"nothing on the bus", isa_pcic::intel, 0xFF, false, 0, EXCA_BOGUS},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    isa_pcic::reset(c.fam);
    isa_pcic::cirrus_two = c.two_sockets;
    // Socket 1 alone answers with an identity; the others read 0, which is no known chip. The
    // probe succeeds if it recognises this one socket and returns ENXIO if it finds none.
    isa_pcic::ident[1] = c.ident;
    exca_softc sc[EXCA_NSLOTS];
    EXPECT_EQ(exca_probe_slots(testbus::add_child("pcic", -1), sc, 0, isa_pcic::kIndex), c.valid ? 0 : ENXIO);
    EXPECT_EQ(sc[1].chipset, c.kind);
    // Socket 1 times 64 registers; filled in even when the socket is rejected.
    EXPECT_EQ(sc[1].offset, 0x40u);
    EXPECT_EQ(sc[0].chipset, EXCA_BOGUS);
    // The Vadem identification bit is switched off again.
    if (c.fam == isa_pcic::vadem) EXPECT_EQ(isa_pcic::regs[0x40 | EXCA_VENDOR_3A] & 0x40, 0);
  }
}

// No child bus is attached to the socket here, so insertion can only report that, and removal has
// to return without one.
TEST(exca_card, InsertWithoutCardBus) {
  mem_socket s;
  capture::take();
  exca_insert(&s.sc);
  exca_removal(&s.sc);
  EXPECT_NE(capture::take().find("PC Card inserted, but no pccard bus.\n"), std::string::npos);
}

}  // namespace
