// The MP table enumerator over tables the board's firmware writes into low
// memory: the probe's search and refusals, the default configuration, the
// I/O APIC pins its interrupt entries program, and PCI interrupt routing.
#include "bus_fixture.h"

#include <cstring>
#include <functional>

#include "board_isa.h"
#include "machine/apicreg.h"
#include "machine/apicvar.h"
#include "machine/mptable.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "kernel_names.h"
#include "dev/pci/pcib_if.h"
#include "dev/pci/pcivar.h"

extern struct kobj_class legacy_pcib_driver;

namespace {

constexpr uint64_t kRom = 0xf2000;

// Base entries of a table, built in firmware layout.
struct table {
  std::vector<uint8_t> bytes;
  uint16_t count = 0;
  table &add(std::initializer_list<uint8_t> rec) {
    bytes.insert(bytes.end(), rec);
    count++;
    return *this;
  }
  table &bus(uint8_t id, const char *type) {
    uint8_t rec[8] = {1, id};
    memcpy(rec + 2, type, 6);
    bytes.insert(bytes.end(), rec, rec + 8);
    count++;
    return *this;
  }
  table &ioapic(uint8_t id, uint32_t addr, uint8_t flags = 1) {
    return add({2, id, 0x11, flags, static_cast<uint8_t>(addr), static_cast<uint8_t>(addr >> 8),
                static_cast<uint8_t>(addr >> 16), static_cast<uint8_t>(addr >> 24)});
  }
  table &intr(uint8_t type, uint16_t flags, uint8_t bus, uint8_t irq, uint8_t apic, uint8_t pin, uint8_t kind = 3) {
    return add({kind, type, static_cast<uint8_t>(flags), static_cast<uint8_t>(flags >> 8), bus, irq, apic, pin});
  }
  void install(uint64_t at = kRom) { board_mptable_install(at, 0, bytes.data(), bytes.size(), count); }
};

class MpTable : public BusMachine {
 protected:
  void SetUp() override { start({}, {}); }
  void start(std::vector<std::pair<std::string, std::string>> settings, std::vector<std::string> env) {
    machine(settings, env, false);  // the lines are the I/O APICs'
    lapic_model_reset();
    ioapic_model_reset();
  }
  static std::string console(const std::function<void()> &f, int verbose = 0) {
    int saved = bootverbose;
    bootverbose = verbose;
    std::string text;
    {
      console_capture cap;
      f();
      text = cap.text();
    }
    bootverbose = saved;
    return text;
  }
  // Probes and sets everything up, as the APIC layer does when this
  // enumerator wins.
  static void enumerate() {
    ASSERT_EQ(mptable_probe(), -100);
    ASSERT_EQ(mptable_probe_cpus(), 0);
    ASSERT_EQ(mptable_setup_local(), 0);
    ASSERT_EQ(mptable_setup_io(), 0);
  }
  // The redirection entry of a pin of the first I/O APIC once its line is
  // enabled.
  static uint32_t programmed(int irq, int pin) {
    struct intsrc *isrc = intr_lookup_source(irq);
    EXPECT_NE(isrc, nullptr) << irq;
    if (isrc == nullptr) return 0;
    isrc->is_pic->pic_enable_intr(isrc);
    return board_ioapic_redir(0, 2 * pin);
  }
};

TEST_F(MpTable, DefaultConfigurationFive) {
  board_mptable_install(kRom, 5, nullptr, 0, 0);
  std::string out = console([] { enumerate(); }, 1);
  EXPECT_NE(out.find("MP Table version 1.4 found using Default Configuration 5\n"), std::string::npos) << out;
  EXPECT_NE(out.find("MPTable: <Default Configuration 5>\n"), std::string::npos) << out;
  EXPECT_EQ(mpct, nullptr);
  EXPECT_EQ(lapic_set_lvt_mask(0, LVT_LINT0, 1), 0);
  EXPECT_EQ(lapic_set_lvt_mask(1, LVT_LINT0, 1), 0);
  EXPECT_DEATH(lapic_set_lvt_mask(2, LVT_LINT0, 1), "lvt_entry: missing APIC 2");
  struct ioapic *io = mptable_ioapic(2);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(board_ioapic_id(0) >> 24, 2u);
  EXPECT_EQ(mptable_nbusses, 2);
  EXPECT_EQ(busses[0].bus_type, ISA);
  EXPECT_EQ(busses[1].bus_type, PCI);
  EXPECT_EQ(pci0, 1);
  // Pin 0 ExtINT, pin 2 IRQ 0, every other pin its own IRQ.
  EXPECT_EQ(ioapic_get_vector(io, 0), IRQ_EXTINT);
  EXPECT_EQ(ioapic_get_vector(io, 2), 0);
  for (int pin = 1; pin < 16; pin++)
    if (pin != 2) EXPECT_EQ(ioapic_get_vector(io, pin), pin) << pin;
  EXPECT_EQ(programmed(5, 5) & (IOART_TRGRLVL | IOART_INTALO), 0u) << "ISA: edge, high";
  // Without a table the bridges find nothing to route.
  EXPECT_EQ(mptable_pci_probe_table(0), ENXIO);
  EXPECT_EQ(mptable_pci_probe_table(-1), EINVAL);
}

TEST_F(MpTable, ProbeSearchesTheEbdaThenTheBiosAndRefusesBadTables) {
  struct {
    std::function<void()> setup;
    int result;
    const char *message;
  } cases[] = {
      {[] {}, ENXIO, ""},
      {[] { board_mptable_install(kRom, 1, nullptr, 0, 0); }, ENXIO, "MP Table Default Configuration 1 is unsupported\n"},
      {[] { board_mptable_install(kRom, 6, nullptr, 0, 0); }, -100, ""},
      {[] {
         // No EBDA segment: the last kilobyte of base memory is searched.
         *static_cast<uint16_t *>(board_phys(0x40e, 2)) = 0;
         board_mptable_install(basemem * 1024 - 1024 + 0x30, 5, nullptr, 0, 0);
       },
       -100, ""},
      {[] {
         *static_cast<uint16_t *>(board_phys(0x40e, 2)) = 0x9000;
         board_mptable_install(0x90000, 6, nullptr, 0, 0);
       },
       -100, ""},
      {[] {
         table t;
         t.bus(0, "ISA   ").install();
         memcpy(board_phys(kRom + 16, 4), "PCMQ", 4);
       },
       ENXIO, "mptable_probe: MP Config Table has bad signature: PCMQ\n"},
      {[] {
         table t;
         t.bus(0, "ISA   ").install(0xffe00);
         *static_cast<uint16_t *>(board_phys(0xffe10 + 4, 2)) = 0x200;
       },
       ENXIO, "mptable_probe: Unable to map end of MP Config Table\n"},
      {[] {
         board_mptable_install(kRom, 0, nullptr, 0, 0);
         *static_cast<uint32_t *>(board_phys(kRom + 4, 4)) = 0x100000;
       },
       ENXIO, "mptable_probe: Unable to map MP Configuration Table\n"},
      {[] {
         // An EBDA segment near the top: the search stops at 1 MiB and
         // does not find the pointer just above it.
         *static_cast<uint16_t *>(board_phys(0x40e, 2)) = 0xfff0;
         board_mptable_install(0x100000, 6, nullptr, 0, 0);
       },
       ENXIO, ""},
  };
  int i = 0;
  for (auto &c : cases) {
    memset(board_phys(0xf0000, 0x10000), 0, 0x10000);
    memset(board_phys(0x9fc00, 0x400), 0, 0x400);
    memset(board_phys(0x90000, 0x400), 0, 0x400);
    *static_cast<uint16_t *>(board_phys(0x40e, 2)) = 0x9fc0;
    c.setup();
    int result = 0;
    std::string out = console([&] { result = mptable_probe(); });
    EXPECT_EQ(result, c.result) << i;
    EXPECT_EQ(out, c.message) << i;
    i++;
  }
}

// A count of entries beyond the table's length: the walk stops at its end
// and never reads what follows (here bytes no entry type has).
TEST_F(MpTable, EntriesAreReadOnlyInsideTheTablesLength) {
  table t;
  t.add({0, 0, 0x11, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}).bus(0, "ISA   ").ioapic(2, 0xfec00000);
  t.install();
  auto *ct = static_cast<uint8_t *>(board_phys(kRom + 16, 0x30));
  uint16_t length = static_cast<uint16_t>(ct[4] | ct[5] << 8);
  memset(board_phys(kRom + 16 + length, 256), 0xff, 256);
  ct[0x22] = 200, ct[0x23] = 0;
  std::string out = console(enumerate);
  EXPECT_NE(out.find("ioapic0 <Version 1.1> irqs 0-23 on motherboard"), std::string::npos) << out;
}

// Entries that name what the machine lacks are skipped or take a default
// rather than tripping the APIC layers' assertions; the table itself may
// sit at any byte.
TEST_F(MpTable, EntriesForMissingLocalApicsOrIrqsBeyondTheElcrAreHarmless) {
  table t;
  t.add({0, 0, 0x14, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})
      .bus(0, "ISA   ")
      .bus(1, "EISA  ")
      .ioapic(2, 0xfec00000)
      .intr(0, 0, 0, 200, 2, 3)       // ISA IRQ 200, conforming trigger
      .intr(0, 0, 1, 201, 2, 4)       // EISA IRQ 201, conforming trigger
      .intr(1, 0x0c, 0, 0, 7, 1, 4)   // LINT1 NMI, level, on local APIC 7
      .intr(3, 0, 0, 0, 0x8b, 0, 4);  // LINT0 ExtINT on local APIC 0x8b
  t.install(kRom + 0x101);
  memset(board_phys(kRom, 16), 0, 16);
  board_mptable_install(kRom, 0, nullptr, 0, 0);
  *static_cast<uint32_t *>(board_phys(kRom + 4, 4)) = static_cast<uint32_t>(kRom + 0x111);
  for (bool elcr : {false, true}) {
    lapic_model_reset();
    ioapic_model_reset();
    std::string out = console([elcr] {
      ASSERT_EQ(mptable_probe(), -100);
      ASSERT_EQ(mptable_probe_cpus(), 0);
      ASSERT_EQ(mptable_setup_local(), 0);
      elcr_found = elcr;
      ASSERT_EQ(mptable_setup_io(), 0);
    });
    EXPECT_NE(out.find("MPTable: Ignoring local interrupt entry for missing local APIC 7\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("MPTable: Ignoring local interrupt entry for missing local APIC 139\n"), std::string::npos)
        << out;
    struct ioapic *io = mptable_ioapic(2);
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(ioapic_get_vector(io, 3), 200) << "remapped, edge";
    EXPECT_EQ(ioapic_get_vector(io, 4), 201);
  }
}

TEST_F(MpTable, RemappedIsaIrqsDisableThePinThatCarriedThem) {
  table t;
  t.add({0, 0, 0x14, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})
      .bus(0, "ISA   ")
      .bus(1, "PCI   ")
      .bus(2, "VME   ")
      .ioapic(2, 0xfec00000)
      .intr(0, 0, 0, 0, 2, 2)          // ISA IRQ 0 on pin 2
      .intr(0, 0, 0, 9, 2, 20)         // ISA IRQ 9 on pin 20
      .intr(0, 0x0f, 0, 5, 2, 5)       // explicit level, low
      .intr(0, 0, 1, 3 << 2 | 0, 2, 16)  // PCI: conforming is level, low
      .intr(1, 0, 0, 0, 2, 23)         // NMI
      .intr(0, 0, 0, 9, 0xff, 9)       // the only I/O APIC
      .intr(0, 0, 0, 10, 7, 10)        // no such I/O APIC
      .intr(0, 0, 0, 7, 0xff, 1, 4)    // vectored local interrupt: ignored
      .intr(1, 0, 0, 0, 0xff, 1, 4);   // LINT1 NMI
  t.install();
  std::string out = console([] { enumerate(); });
  EXPECT_NE(out.find("MPTable: <HALVERN  HOSTED BOARD>\n"), std::string::npos) << out;
  EXPECT_NE(out.find("MPTable: Unknown bus 2 type \"VME   \"\n"), std::string::npos) << out;
  EXPECT_NE(out.find("MPTable: Ignoring interrupt entry for missing ioapic7\n"), std::string::npos) << out;
  EXPECT_NE(out.find("MPTable: Ignoring vectored local interrupt for LINTIN1 vector 7\n"), std::string::npos) << out;
  struct ioapic *io = mptable_ioapic(2);
  ASSERT_NE(io, nullptr);
  // A remapped pin takes the line from the pin that carried it; pin 0 of
  // the first I/O APIC carries the 8259A's ExtINT, not IRQ 0, and stays.
  EXPECT_EQ(ioapic_get_vector(io, 2), 0);
  EXPECT_EQ(ioapic_get_vector(io, 0), IRQ_EXTINT);
  EXPECT_EQ(ioapic_get_vector(io, 20), 9);
  EXPECT_EQ(ioapic_get_vector(io, 9), IRQ_DISABLED);
  EXPECT_EQ(ioapic_get_vector(io, 23), IRQ_NMI);
  EXPECT_EQ(busses[2].bus_type, UNKNOWN_BUSTYPE);
  EXPECT_EQ(pci0, 1);
  struct {
    int irq, pin;
    uint32_t bits;
  } pins[] = {
      {0, 2, 0},
      {5, 5, IOART_TRGRLVL | IOART_INTALO},
      {16, 16, IOART_TRGRLVL | IOART_INTALO},
      {9, 20, 0},
  };
  for (auto &p : pins) EXPECT_EQ(programmed(p.irq, p.pin) & (IOART_TRGRLVL | IOART_INTALO), p.bits) << p.pin;
  EXPECT_EQ(mptable_pci_probe_table(0), 0);
  EXPECT_EQ(mptable_pci_probe_table(1), ENXIO);  // bus 2 is not PCI
  EXPECT_EQ(mptable_pci_probe_table(5), ENXIO);
}

TEST_F(MpTable, InconsistentTablesAreFatal) {
  struct {
    std::function<void(table &)> entries;
    const char *panic;
    int (*step)() = mptable_setup_io;  // the set-up step that must stop
  } cases[] = {
      {[](table &t) { t.bus(0, "ISA   ").ioapic(2, 0xfec00000).intr(0, 0x02, 0, 4, 2, 4); }, "Bogus interrupt flags"},
      {[](table &t) { t.bus(0, "ISA   ").ioapic(2, 0xfec00000).intr(0, 0x08, 0, 4, 2, 4); }, "Bogus interrupt flags"},
      {[](table &t) { t.bus(0, "ISA   ").ioapic(2, 0xfec00000).intr(0, 0, 3, 4, 2, 4); }, "interrupt from missing bus"},
      {[](table &t) { t.bus(0, "ISA   ").ioapic(40, 0xfec00000); }, "I/O APIC ID 40 too high"},
      {[](table &t) { t.bus(0, "ISA   ").ioapic(2, 0xfec00000).ioapic(2, 0xfec01000); }, "Double APIC ID 2"},
      {[](table &t) { t.bus(0, "ISA   ").add({7, 0, 0, 0, 0, 0, 0, 0}); }, "Unknown MP Config Entry 7"},
      {[](table &t) { t.bus(0, "ISA   ").bus(1, "PCI   ").bus(2, "PCI   "); },
       "MPTable contains multiple PCI busses but no PCI bus 0"},
      // An interrupt type past ExtINT, to an I/O APIC and to every local APIC.
      {[](table &t) { t.bus(0, "ISA   ").ioapic(2, 0xfec00000).intr(4, 0, 0, 4, 2, 4); },
       "mptable_parse_io_int: invalid interrupt entry type 4"},
      {[](table &t) { t.bus(0, "ISA   ").intr(9, 0, 0, 0, 0xff, 1, 4); },
       "mptable_parse_local_int: invalid interrupt entry type 9"},
      // A local NMI whose trigger is the reserved value.
      {[](table &t) { t.bus(0, "ISA   ").intr(1, 0x08, 0, 0, 0xff, 1, 4); }, "Bogus interrupt flags"},
      // A conforming interrupt of a bus whose default is not known.
      {[](table &t) { t.bus(0, "XPRESS").ioapic(2, 0xfec00000).intr(0, 0, 0, 4, 2, 4); },
       "conforming_trigger: unknown bus type 255"},
      // The boot processor with a local APIC id past the last one.
      {[](table &t) { t.add({0, 20, 0x14, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}); },
       "Can't ignore BSP", mptable_probe_cpus},
  };
  for (auto &c : cases) {
    table t;
    c.entries(t);
    t.install();
    ASSERT_EQ(mptable_probe(), -100);
    EXPECT_DEATH((void)c.step(), c.panic);
  }
}

// A PCI bus that answers a device's bus and slot.
struct tpci_ivars {
  uintptr_t bus, slot;
};
int tpci_read_ivar(device_t, device_t child, int index, uintptr_t *result) {
  auto *iv = static_cast<tpci_ivars *>(device_get_ivars(child));
  if (index == 11) *result = iv->bus;
  else if (index == 12) *result = iv->slot;
  else return ENOENT;
  return 0;
}
const kobj_method_entry tpci_methods[] = {KOBJMETHOD(bus_read_ivar, tpci_read_ivar), KOBJMETHOD_END};
kobj_class tpci_driver = {"tpci", tpci_methods, 0, nullptr, 0, nullptr};

TEST_F(MpTable, PciRoutingSearchesSlotAndPin) {
  table t;
  t.bus(0, "PCI   ")
      .bus(1, "ISA   ")
      .ioapic(2, 0xfec00000)
      .intr(0, 0, 0, 3 << 2 | 1, 2, 19)   // slot 3 INTB
      .intr(0, 0, 0, 4 << 2 | 0, 2, 17)   // slot 4 INTA, twice: the last wins
      .intr(0, 0, 0, 4 << 2 | 0, 2, 18);
  t.install();
  console([] { enumerate(); });
  ASSERT_EQ(pci0, 0);
  device_t pcib = device_add_child(root_bus, "pcib", 7);
  device_t pci = device_add_child(pcib, "tpci", 0);
  ASSERT_EQ(device_set_driver(pci, &tpci_driver), 0);
  struct {
    uintptr_t slot;
    int pin;
    int irq;
    const char *message;
  } cases[] = {
      {3, 2, 19, "pcib7: slot 3 INTB routed to irq 19\n"},
      {4, 1, 18, "pcib7: slot 4 INTA routed to irq 18\n"},
      {3, 1, 255, "pcib7: unable to route slot 3 INTA\n"},
      {5, 4, 255, "pcib7: unable to route slot 5 INTD\n"},
  };
  int unit = 0;
  for (auto &c : cases) {
    device_t dev = device_add_child(pci, "tdev", unit++);
    device_set_ivars(dev, new tpci_ivars{0, c.slot});
    int irq = 0;
    EXPECT_EQ(console([&] { irq = mptable_pci_route_interrupt(pcib, dev, c.pin); }, 1), c.message);
    EXPECT_EQ(irq, c.irq);
  }
  EXPECT_EQ(mptable_pci_probe_table(0), 0);
}

class BoardTable : public MpTable {
 protected:
  void SetUp() override {
    start({{"mptable", "full"}, {"pci.dev.0", "0:3.0 8086:100e 020000 pin=B"}}, {"hint.apic.0.disabled=0"});
  }
};

TEST_F(BoardTable, TheApicLayerChoosesThisEnumerator) {
  // The board's full table, found by the APIC start-up as at boot.
  cpu_feature |= 0x200;
  apic_register_enumerator(&mptable_enumerator);
  int disabled = -1;
  ASSERT_EQ(resource_int_value("apic", 0, "disabled", &disabled), 0);
  std::string out = console([] { apic_init(nullptr); }, 1);
  EXPECT_NE(out.find("APIC: Using the MPTable enumerator.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("MPTable: <HALVERN  HOSTED BOARD>\n"), std::string::npos) << out;
  ASSERT_EQ(mptable_setup_io(), 0);
  ASSERT_NE(mptable_ioapic(2), nullptr);
  EXPECT_EQ(ioapic_get_vector(mptable_ioapic(2), 2), 0);
  EXPECT_EQ(ioapic_get_vector(mptable_ioapic(2), 0), IRQ_EXTINT);
  EXPECT_EQ(pci0, 0);
  EXPECT_EQ(mptable_pci_probe_table(0), 0);
}

TEST_F(BoardTable, TheTableClaimsTheHostBridgeAndRoutesItsSlots) {
  cpu_feature |= 0x200;
  apic_register_enumerator(&mptable_enumerator);
  console([] { apic_init(nullptr); });
  ASSERT_EQ(mptable_setup_io(), 0);
  add("legacy", &legacy_pcib_driver);
  add("legacy", &mptable_hostb_driver);
  add("pcib", &pci_driver);
  add("pci", &mptable_pcib_driver);
  console([this] { (void)configure(); });
  device_t pcib = find("pcib", 0);
  ASSERT_NE(pcib, nullptr);
  EXPECT_STREQ(device_get_desc(pcib), "MPTable Host-PCI bridge");
  device_t pci = find("pci", 0);
  ASSERT_NE(pci, nullptr);
  EXPECT_EQ(device_get_parent(pci), pcib);
  device_t nic = nullptr;
  device_t *kids;
  int n;
  ASSERT_EQ(device_get_children(pci, &kids, &n), 0);
  for (int i = 0; i < n; i++)
    if (pci_get_slot(kids[i]) == 3) nic = kids[i];
  kern_free(kids, M_TEMP);
  ASSERT_NE(nic, nullptr);
  // Slot 3 INTB is source IRQ 13 of bus 0, wired to pin 16 + (3 + 1) % 4.
  int irq = 0;
  EXPECT_EQ(console([&] { irq = PCIB_ROUTE_INTERRUPT(pcib, nic, 2); }, 1), "pcib0: slot 3 INTB routed to irq 16\n");
  EXPECT_EQ(irq, 16);
}

}  // namespace
