// Configuration access, the BIOS routing table and a routed interrupt
// in-process, on a board with the kernel's early page tables (so the BIOS
// area is seen at the kernel base, as the kernel reads it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "board_dev.h"
#include "board_pci.h"
#include "pmap_fixture.h"
#include "machine/clock.h"
#include "machine/frame.h"
#include "machine/icu.h"
#include "machine/intr_machdep.h"
#include "machine/mem_ecc.h"
#include "machine/pc/bios.h"
#include "machine/pci_cfgreg.h"
#include "machine/segments.h"
#include "sys/bus.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "support/kernel_locks.h"

extern "C" {
// boot() calls this and the next function for each new board, because one process boots several
// boards and kernel globals outlive them.
void pci_cfgregopen_reset(void);
void pci_pir_reset(void);
// Index 0 is the window used last and index 7 the next to be reused, so the order of reuse can be
// read from outside.
vm_paddr_t pciereg_window_page(int i);
}

namespace {

using settings_t = std::vector<std::pair<std::string, std::string>>;

// Tests call boot() themselves, often once per table row. The fixture owns k_ and out_: boot()
// deletes the previous pair before building the next, and TearDown() deletes the last. Both start
// null, so the first delete does nothing.
class Pci : public ::testing::Test {
 protected:
  struct proc p = {};
  struct thread td = {};
  early_kernel *k_ = nullptr;
  console_capture *out_ = nullptr;

  // A fresh board and kernel state; verbose, with the console captured.
  void boot(const settings_t &s = {}, const std::vector<std::string> &env = {}) {
    delete out_;
    delete k_;
    settings_t all = s;
    all.push_back({"clock", "virtual"});
    k_ = new early_kernel(all, env, 0x800);
    kernel_locks_start();
    startrtclock();  // the mechanism probe waits a microsecond on the timer
    td.td_proc = &p;
    __pcpu.pc_curthread = &td;
    pci_cfgregopen_reset();
    pci_pir_reset();
    // Cleared so that nothing found on an earlier board is still there when bios32_init() fills it
    // in again.
    PCIbios = {};
    bootverbose = 0;
    bios32_init(nullptr);  // finds the PCI BIOS through the BIOS32 directory
    // Text from an earlier row is dropped. The BIOS32 search above ran with bootverbose 0 and
    // before the capture, so its messages stay out of what the test compares.
    text_.clear();
    bootverbose = 1;
    out_ = new console_capture;
  }
  // Holds the text once the capture has ended, so out() can be called again, as the failure
  // messages do, and return the same string.
  std::string text_;
  // Ends the capture (so that failures show) and returns what it saw.
  std::string out() {
    if (out_ != nullptr) {
      text_ += out_->text();
      delete out_;
      out_ = nullptr;
    }
    return text_;
  }
  void TearDown() override {
    delete out_;
    delete k_;
    bootverbose = 0;
    // td is a member of this fixture, so the global must not go on pointing at it.
    __pcpu.pc_curthread = nullptr;
  }
};

// Mechanism 1 with 32 slots when a plausible device answers at bus 0;
// otherwise mechanism 2 is tried and, on this board, fails too.
TEST_F(Pci, MechanismChoice) {
  struct row {
    const char *what;
    settings_t settings;
    int opened, mech, devmax;
    // It is enough that this text occurs somewhere in the output.
    const char *printed;
  } rows[] = {
      {"host bridge 06 00 00", {}, 1, 1, 32, "[class=060000] [hdr=00] is there (id=00011d5a)\n"},
      {"a VGA device will do", {{"pci.host.regs", "0x08:4:0x03000000"}}, 1, 1, 32, "[class=030000] [hdr=00] is there"},
      {"absent slot 0 is skipped", {{"pci.host.regs", "0x00:4:0xffffffff"}}, 1, 1, 32,
       "device 0 1 [class=060100] [hdr=00] is there"},
      {"class 0c 03 10 is not plausible", {{"pci.host.regs", "0x08:4:0x0c031000"}}, 0, 0, 0,
       "-- nothing found\npci_open(2):\tmode 2 enable port (0x0cf8) is 0xff\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    settings_t s = r.settings;
    boot(s);
    // The probe goes on to slot 1 when slot 0 does not answer, as the third row shows. The ISA
    // bridge there must therefore be made implausible as well, or it would be accepted.
    if (r.opened == 0) board_pci_cfg_set(0, 1, 0, 0x08, 4, 0x0c031000);  // the ISA bridge too
    int opened = pci_cfgregopen();
    out();
    EXPECT_EQ(opened, r.opened);
    EXPECT_EQ(cfgmech, r.mech);
    EXPECT_EQ(devmax, r.devmax);
    EXPECT_NE(out().find(r.printed), std::string::npos) << out();
  }
}

TEST_F(Pci, RegisterReadsAndRefusals) {
  boot({{"pci.dev.0", "0:3.0 8086:100e 020000 pin=A"}});
  int opened = pci_cfgregopen();
  out();
  ASSERT_EQ(opened, 1);
  // line is what the register holds and byte what a one-byte read returns. 0, 0x80 and 0xfe read
  // as 255, no interrupt, while 1, 11 and 127 pass unchanged.
  struct {
    uint8_t line;
    uint32_t byte;
  } lines[] = {{0, 255}, {0x80, 255}, {0xfe, 255}, {11, 11}, {1, 1}, {127, 127}};
  for (auto &l : lines) {
    // Set through the board and not through pci_cfgregwrite(), so that the loop depends on the
    // read path alone.
    board_pci_cfg_set(0, 3, 0, 0x3c, 1, l.line);
    EXPECT_EQ(pci_cfgregread(0, 3, 0, 0x3c, 1), l.byte) << int(l.line);
    EXPECT_EQ(pci_cfgregread(0, 3, 0, 0x3c, 4) & 0xff, l.line) << "raw at width 4";
  }
  struct {
    const char *what;
    int bus, slot, func, reg, width;
  } refused[] = {
      {"misaligned", 0, 3, 0, 0x41, 2}, {"width 3", 0, 3, 0, 0x40, 3}, {"slot 32", 0, 32, 0, 0, 4},
      {"function 8", 0, 3, 8, 0, 4},    {"bus 256", 256, 3, 0, 0, 4},  {"register 256", 0, 3, 0, 256, 1},
  };
  for (auto &r : refused) {
    EXPECT_EQ(pci_cfgregread(r.bus, r.slot, r.func, r.reg, r.width), 0xffffffffu) << r.what;
    pci_cfgregwrite(r.bus, r.slot, r.func, r.reg, 0, r.width);
  }
  EXPECT_EQ(pci_cfgregread(0, 3, 0, 0, 4), 0x100e8086u) << "a refused write changed nothing";
  pci_cfgregwrite(0, 3, 0, 0x40, 0xa5, 1);
  EXPECT_EQ(board_pci_cfg(0, 3, 0, 0x40, 1), 0xa5u);
  // Register 0x41 still holds 0, so the two-byte read returns the new byte in its low half and
  // nothing above it.
  EXPECT_EQ(pci_cfgregread(0, 3, 0, 0x40, 2), 0x00a5u);
  EXPECT_EQ(pci_cfgregread(0, 5, 0, 0, 4), 0xffffffffu) << "empty slot";
  // Mechanism 2 reaches 16 slots.
  cfgmech = 2, devmax = 16;
  // devmax counts slots, so with 16 of them the last is 15 and slot 16 is refused.
  EXPECT_EQ(pci_cfgregread(0, 16, 0, 0, 4), 0xffffffffu);
}

// The two PCI Express host bridges switch to the memory-mapped space;
// eight windows are reused least recently used first.
TEST_F(Pci, MemoryMappedWindows) {
  boot({{"pci.host", "0x8086:0x2580"}, {"pci.host.regs", "0x48:4:0xe0000000"},
        {"pci.dev.0", "0:3.0 8086:100e 020000"}});
  int opened = pci_cfgregopen();
  out();
  ASSERT_EQ(opened, 1);
  EXPECT_EQ(cfgmech, 3);
  EXPECT_EQ(pciebar, 0xe0000000u);
  EXPECT_NE(out().find("Setting up PCIe mappings for BAR 0xe0000000\n"), std::string::npos);
  // The count of memory-mapped accesses shows which way the reads went: it must rise by two for
  // the two reads below.
  uint64_t before = board_pcie_accesses();
  EXPECT_EQ(pci_cfgregread(0, 3, 0, 0, 4), 0x100e8086u);
  EXPECT_EQ(pci_cfgregread(0, 3, 0, 0x100, 4), 0u) << "extended space";
  EXPECT_EQ(board_pcie_accesses(), before + 2);
  // A function's 4 KiB of configuration space lies at the base plus bus << 20, slot << 15 and
  // function << 12. Slot 3, function 1 on bus 0 is at 0xe0019000.
  auto page = [](int f) { return 0xe0000000u + (3u << 15) + (static_cast<uint32_t>(f) << 12); };
  for (int f = 0; f < 8; f++) (void)pci_cfgregread(0, 3, f, 0, 4);
  // Functions 0 to 7 were read in that order, so window 0 now shows function 7 and window 7
  // function 0.
  for (int i = 0; i < 8; i++) EXPECT_EQ(pciereg_window_page(i), page(7 - i)) << i;
  (void)pci_cfgregread(0, 3, 0, 4, 2);  // a hit moves function 0 to the head
  EXPECT_EQ(pciereg_window_page(0), page(0));
  EXPECT_EQ(pciereg_window_page(7), page(1));
  (void)pci_cfgregread(1, 0, 0, 0, 4);  // the ninth takes function 1's window
  // 1 << 20 selects bus 1, slot 0, function 0. Function 1 was at the tail after the hit on
  // function 0, so its page is the one that must be gone from the eight windows.
  EXPECT_EQ(pciereg_window_page(0), 0xe0000000u + (1u << 20));
  for (int i = 0; i < 8; i++) EXPECT_NE(pciereg_window_page(i), page(1)) << i;
}

// Routing tables written into the BIOS area by the test.
struct pin {
  uint8_t link;
  // Bit n allows IRQ n: 0x0c20 stands for 5, 10 and 11.
  uint16_t mask;
};
struct entry {
  uint8_t bus, device;
  pin pins[4];
};
// Writes a header of 32 bytes and 16 bytes per entry at physical 0xf1000. A size that is not
// negative replaces the true length in the header, so a test can claim a wrong one. It must run
// after boot(), which makes the board, and before pci_cfgregopen(), which looks for the table.
void write_table(const std::vector<entry> &entries, int size = -1, uint16_t exclusive = 0) {
  int len = 32 + 16 * static_cast<int>(entries.size());
  if (size < 0) size = len;
  // The memset clears 4096 bytes and the checksum loop reads size bytes, so the mapping must cover
  // the larger of the two.
  uint8_t *t = static_cast<uint8_t *>(board_phys(0xf1000, std::max(4096, size)));
  memset(t, 0, 4096);
  memcpy(t, "$PIR", 4);
  t[5] = 1;
  t[6] = static_cast<uint8_t>(size), t[7] = static_cast<uint8_t>(size >> 8);
  t[9] = 1 << 3;
  // With byte 8 left at 0 this names the interrupt router as bus 0, device 1, function 0, the
  // board's ISA bridge.
  t[10] = static_cast<uint8_t>(exclusive), t[11] = static_cast<uint8_t>(exclusive >> 8);
  for (size_t i = 0; i < entries.size(); i++) {
    uint8_t *e = t + 32 + 16 * i;
    e[0] = entries[i].bus, e[1] = static_cast<uint8_t>(entries[i].device << 3);
    for (int p = 0; p < 4; p++) {
      // A pin takes three bytes from offset 2: the link, then the mask with its low byte first.
      // Pin C (p = 2) has its link at 8 and its mask at 9 and 10.
      e[2 + 3 * p] = entries[i].pins[p].link;
      e[3 + 3 * p] = static_cast<uint8_t>(entries[i].pins[p].mask);
      e[4 + 3 * p] = static_cast<uint8_t>(entries[i].pins[p].mask >> 8);
    }
    e[14] = entries[i].device;
  }
  uint8_t sum = 0;
  for (int i = 0; i < size; i++) sum = static_cast<uint8_t>(sum + t[i]);
  // Byte 31 was still 0 while summing, so storing the negated sum makes a table of 32 bytes or
  // more add up to 0 modulo 256. A sum of 0x1c stores 0xe4.
  t[31] = static_cast<uint8_t>(-sum);
}

TEST_F(Pci, TableSizeDecidesEntries) {
  struct {
    // The size claimed by the header, while one entry is really written. 48 is 32 + 16 and holds
    // it, 32 has room for none and 16 is less than the header. 0xf010 bytes from 0xf1000 would end
    // at 0x100010.
    int size;
    bool found;
  } rows[] = {{48, true}, {32, false}, {16, false}, {0xf010, false}};  // the last runs past the BIOS area
  for (auto &r : rows) {
    boot({{"pir", "none"}});
    write_table({{0, 3, {{0x60, 0x0800}, {}, {}, {}}}}, r.size);
    int opened = pci_cfgregopen();
    out();
    ASSERT_EQ(opened, 1);
    EXPECT_EQ(pci_pir_probe(0, 0), r.found ? 1 : 0) << r.size;
    EXPECT_EQ(pci_pir_probe(1, 0), 0);
    EXPECT_EQ(out().find("Found $PIR table, 1 entries at ") != std::string::npos, r.found) << out();
  }
}

// The link table after parsing, as the verbose dumps show it.
TEST_F(Pci, ParsingBuildsLinks) {
  struct row {
    const char *what;
    std::vector<entry> table;
    settings_t board;
    std::vector<std::string> env;
    // Each string must occur in the output, in whatever order. IRQ 255 in a dump is a link without
    // an IRQ. Merging keeps the IRQs allowed by both masks: 0x0c20 and 0x0820 leave 0x0820, IRQs 5
    // and 11.
    std::vector<std::string> printed;
  } rows[] = {
      {"pins of one link merge their masks",
       {{0, 3, {{0x60, 0x0c20}, {}, {}, {}}}, {0, 4, {{0x60, 0x0820}, {}, {}, {}}}},
       {},
       {},
       {"$PIR: Entry 0.4.INTA has different mask for link 0x60, merging\n",
        "Links after initial probe:\nLink  IRQ  Rtd  Ref  IRQs\n0x60  255   N     2  5 11\n"}},
      {"a single allowed IRQ is taken at once",
       {{0, 3, {{0x61, 0x0800}, {}, {}, {}}}},
       {},
       {},
       {"initial IRQ discovery:\nLink  IRQ  Rtd  Ref  IRQs\n0x61   11   N     1  11\n"}},
      {"the BIOS's interrupt line routes a link",
       {{0, 3, {{0x60, 0x0c20}, {}, {}, {}}}},
       {{"pci.dev.0", "0:3.0 8086:100e 020000 pin=A line=10"}},
       {},
       {"$PIR: Found matching pin for 0.3.INTA at func 0: 10\n",
        "initial IRQ discovery:\nLink  IRQ  Rtd  Ref  IRQs\n0x60   10   Y     1  5 10 11\n",
        "$PIR: IRQs used by BIOS: 10\n"}},
      {"a line of 0 is unset",
       {{0, 3, {{0x60, 0x0c20}, {}, {}, {}}}},
       {{"pci.dev.0", "0:3.0 8086:100e 020000 pin=A line=0"}},
       {},
       {"at func 0: 255\n", "initial IRQ discovery:\nLink  IRQ  Rtd  Ref  IRQs\n0x60  255   N     1  5 10 11\n"}},
      {"a tunable of 0 clears a link",
       {{0, 3, {{0x60, 0x0c20}, {}, {}, {}}}},
       {{"pci.dev.0", "0:3.0 8086:100e 020000 pin=A line=10"}},
       {"hw.pci.link.0x60.irq=0"},
       {"tunable overrides:\nLink  IRQ  Rtd  Ref  IRQs\n0x60  255   N     1  5 10 11\n",
        "$PIR: IRQs used by BIOS: none\n"}},
      {"a tunable outside the mask is warned about",
       {{0, 3, {{0x60, 0x0c20}, {}, {}, {}}}},
       {},
       {"hw.pci.link.0x60.irq=9"},
       {"$PIR: Warning, IRQ 9 for link 0x60 is not listed as valid\n", "0x60    9   N     1  5 10 11\n"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    settings_t s = r.board;
    // The board must not supply a table of its own, so that the one from write_table() is found.
    s.push_back({"pir", "none"});
    boot(s, r.env);
    write_table(r.table);
    int opened = pci_cfgregopen();
    pci_pir_parse();
    out();
    ASSERT_EQ(opened, 1);
    for (auto &p : r.printed) EXPECT_NE(out().find(p), std::string::npos) << p << "\n" << out();
  }
}

// IRQ choice for an unrouted link: PCI-only IRQs, then the BIOS's, then
// the override mask; the least weight wins and the lower IRQ on a tie.
TEST_F(Pci, RoutingChoosesTheLeastLoadedIrq) {
  const settings_t devs = {{"pir", "none"},
                           {"pci.dev.0", "0:3.0 8086:100e 020000 pin=A line=10"},
                           {"pci.dev.1", "0:4.0 8086:100e 020000 pin=A line=11"},
                           {"pci.dev.2", "0:5.0 8086:100e 020000 pin=A"}};
  struct row {
    const char *what;
    std::vector<entry> table;
    uint16_t exclusive;
    // The weight of an IRQ comes from the pins already on it. In the second row link 0x60 puts
    // three pins on IRQ 10 and link 0x61 one on IRQ 11, so link 0x62 gets 11. With three pins on
    // both, the tie goes to 10. 255 means that routing fails.
    int irq;
  } rows[] = {
      {"equal weights on 10 and 11",
       {{0, 3, {{0x60, 0x0400}, {0x60, 0x0400}, {0x60, 0x0400}, {}}},
        {0, 4, {{0x61, 0x0800}, {0x61, 0x0800}, {0x61, 0x0800}, {}}},
        {0, 5, {{0x62, 0x0c00}, {}, {}, {}}}},
       0, 10},
      {"the lighter IRQ",
       {{0, 3, {{0x60, 0x0400}, {0x60, 0x0400}, {0x60, 0x0400}, {}}},
        {0, 4, {{0x61, 0x0800}, {}, {}, {}}},
        {0, 5, {{0x62, 0x0c00}, {}, {}, {}}}},
       0, 11},
      {"PCI-only IRQs first", {{0, 5, {{0x62, 0x0c20}, {}, {}, {}}}}, 0x0020, 5},
      {"the override mask when nothing else fits", {{0, 5, {{0x62, 0x0018}, {}, {}, {}}}}, 0, 3},
      {"nothing allowed", {{0, 5, {{0x62, 0x0104}, {}, {}, {}}}}, 0, 255},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    boot(devs);
    write_table(r.table, -1, r.exclusive);
    int opened = pci_cfgregopen();
    pci_pir_parse();
    int irq = pci_pir_route_interrupt(0, 5, 0, 1);
    out();
    ASSERT_EQ(opened, 1);
    EXPECT_EQ(irq, r.irq);
    if (r.irq != 255) {
      char want[64];
      snprintf(want, sizeof want, "$PIR: 0:5 INTA routed to irq %d\n", r.irq);
      EXPECT_NE(out().find(want), std::string::npos) << out();
      // The board finds its link from slot and pin, not from the table's link byte: INTA of slot 5
      // is 0x60 + (5 & 3) = 0x61, although the table calls the link 0x62.
      EXPECT_EQ(board_pci_link(0x60 + ((5 + 1 - 1) & 3)), r.irq) << "the router was programmed";
    } else {
      EXPECT_NE(out().find("$PIR: Failed to route interrupt for 0:5 INTA\n"), std::string::npos) << out();
    }
  }
}

TEST_F(Pci, DeviceWithoutEntryGetsNoInterrupt) {
  boot({{"pir", "none"}});
  write_table({{0, 3, {{0x60, 0x0800}, {}, {}, {}}}});
  int opened = pci_cfgregopen();
  pci_pir_parse();
  // Pin 2 of device 3 is in the table with link 0, and device 7 is not in the table at all. Both
  // get 255.
  int b = pci_pir_route_interrupt(0, 3, 0, 2), none = pci_pir_route_interrupt(0, 7, 0, 1);
  out();
  ASSERT_EQ(opened, 1);
  EXPECT_EQ(b, 255);
  EXPECT_EQ(none, 255);
  EXPECT_NE(out().find("$PIR: No matching entry for 0.7.INTA\n"), std::string::npos) << out();
}

int handled;
void device_intr(void *) {
  handled++;
  board_pci_intx(0, 3, 0, false);  // the driver quiets its device
}

// A routed device's interrupt travels from its pin through the router's
// link to the 8259A and reaches its handler.
TEST_F(Pci, RoutedInterruptReachesItsHandler) {
  // The mask 0x0800 allows IRQ 11 alone, so the routing result is known beforehand.
  boot({{"pci.dev.0", "0:3.0 8086:100e 020000 pin=A"}, {"pir.mask", "0x0800"}});
  memset(intrcnt, 0, sizeof(uint32_t) * INTRCNT_COUNT);
  intr_init(nullptr);
  elcr_found = 0;
  (void)elcr_probe();
  atpic_startup();
  atpic_init(nullptr);
  int opened = pci_cfgregopen();
  pci_pir_parse();
  int irq = pci_pir_route_interrupt(0, 3, 0, 1);
  out();
  ASSERT_EQ(opened, 1);
  ASSERT_EQ(irq, 11);
  void *cookie = nullptr;
  // A fast handler runs inside atpic_handle_intr() and not in an interrupt thread, so handled is
  // up to date when the loop ends.
  ASSERT_EQ(intr_add_handler("pcidev", 11, device_intr, nullptr, INTR_TYPE_MISC | INTR_FAST, &cookie), 0);
  handled = 0;
  board_pci_intx(0, 3, 0, true);
  std::vector<int> irqs;
  // The loop plays the processor: while the controller has a request it acknowledges it and passes
  // a made-up frame to the kernel. irqs keeps each delivery, so a second one would show.
  while (board_pic_intr()) {
    struct {
      // The IRQ number must come directly before the trap frame, because the structure is passed
      // on as an intrframe.
      int32_t vec;
      struct trapframe tf;
    } f = {};
    f.vec = board_pic_acknowledge() - IDT_IO_INTS;
    // Selector 0x20 has privilege level 0, so the interrupt seems to have come from kernel code.
    // 0x202 is the interrupt flag plus the bit of eflags that is always set.
    f.tf.tf_cs = 0x20;
    f.tf.tf_eflags = 0x202;
    irqs.push_back(f.vec);
    atpic_handle_intr(reinterpret_cast<struct intrframe *>(&f));
  }
  EXPECT_EQ(irqs, std::vector<int>{11});
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(intr_remove_handler(cookie), 0);
}

// The 82845's check names the failing address, counts the error and
// clears the status; without the status bit it only logs.
TEST_F(Pci, MemoryErrorCheck82845) {
  struct row {
    uint16_t errsts;
    int counted;
    const char *buffer;
  } rows[] = {{0x0002, 1, "\nECC: MBE detected at address 0x24680 memory\n"}, {0x0000, 0, ""}};
  for (const row &r : rows) {
    boot({{"pci.host", "0x8086:0x1a30"}});
    board_pci_cfg_set(0, 0, 0, 0xc8, 2, r.errsts);
    // The register then holds 0x2468, and the check reports sixteen times that, 0x24680.
    board_pci_cfg_set(0, 0, 0, 0x80, 4, 0x1234 << 1);
    int opened = pci_cfgregopen();
    uint8_t busnum;
    // Cleared first, so that finding the function here afterwards proves that the call below
    // installed it.
    ecc_mbe_check = nullptr;
    const char *desc = legacy_pcib_is_host_bridge(0, 0, 0, 0x1a308086, 6, 0, &busnum);
    out();
    ASSERT_EQ(opened, 1);
    EXPECT_STREQ(desc, "Intel 82845 Memory Controller Hub (MCH) for DDR");
    ASSERT_EQ(ecc_mbe_check, intel82845_check);
    qrv_re_eccmbecount = 0;
    qrv_re_eccmbe_nmi = 0;
    ecc_mbe_check();
    EXPECT_EQ(qrv_re_eccmbecount, r.counted);
    // No trap code runs here to take the report, so the flag stays set after an error.
    EXPECT_EQ(qrv_re_eccmbe_nmi, r.counted);
    EXPECT_STREQ(qrv_re_eccmbe_buf, r.buffer);
    EXPECT_EQ(board_pci_cfg(0, 0, 0, 0xc8, 2), 0u) << "status cleared";
  }
}

TEST_F(Pci, MemoryErrorCheck2541CountsBothStatusRegisters) {
  struct row {
    // The bytes put into status registers 0x80 and 0x82. A 2 in either counts one error, so the
    // first row counts two.
    uint8_t s80, s82;
    int counted;
    const char *buffer;
  } rows[] = {{2, 2, 2, "\nECC: Multiple MBE detected, one address is 0x40 memory\n"},
              {0, 2, 1, "\nECC: Single MBE detected at address 0x40 memory\n"},
              {0, 0, 0, ""}};
  for (const row &r : rows) {
    boot({{"pci.dev.0", "0:0.1 8086:2541 ff0000"}});
    ASSERT_EQ(pci_cfgregopen(), 1);
    board_pci_cfg_set(0, 0, 1, 0x80, 1, r.s80);
    board_pci_cfg_set(0, 0, 1, 0x82, 1, r.s82);
    board_pci_cfg_set(0, 0, 1, 0xb0, 4, 1);
    uint8_t busnum;
    // The function is not described as a host bridge, yet the call still installs the memory check
    // for it.
    EXPECT_EQ(legacy_pcib_is_host_bridge(0, 0, 1, 0x25418086, 0xff, 0, &busnum), nullptr);
    ASSERT_EQ(ecc_mbe_check, intel2541_check);
    qrv_re_eccmbecount = 0;
    ecc_mbe_check();
    EXPECT_EQ(qrv_re_eccmbecount, r.counted);
    EXPECT_STREQ(qrv_re_eccmbe_buf, r.buffer);
  }
}

}  // namespace
