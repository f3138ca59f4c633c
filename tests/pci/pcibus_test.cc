// The PCI bus in-process: enumeration, base-register sizing and
// reservation, interrupt assignment, lazy allocation and the bus driver's
// methods, over the board's configuration space behind a test host bridge
// that hands out I/O and memory from ranges of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_dev.h"
#include "board_uart.h"
#include "board_pci.h"
#include "kernel_names.h"
#include "pmap_fixture.h"
#include "ddb/ddb.h"
#include "sys/kdb.h"
#include "dev/pci/pci_isab.h"
#include "dev/pci/pcib_private.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "machine/clock.h"
#include "platform/qrv_watchdog.h"
#include "machine/pci_cfgreg.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/module.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/rman.h"
#include "support/kernel_locks.h"

extern "C" void pci_cfgregopen_reset(void);
// The tests bind these driver classes by hand with device_set_driver() instead of letting the bus
// choose one.
extern struct kobj_class pcib_driver, isab_driver, fixup_pci_driver, ignore_pci_driver;

namespace {

// The host bridge: configuration mechanism 1, interrupts from a table by
// slot (255 elsewhere), ports and memory from its own ranges.
struct host {
  struct rman io, mem;
  // attach() fills the table with PCI_INVALID_IRQ, and a test then sets the slots it needs.
  int irq_of_slot[32];
  // The pin of the latest routing request. It shows what a bridge further down made of its child's
  // pin.
  int last_pin;
};
// Global because the driver methods below are plain functions that get device handles and no
// fixture. attach() must set it before the bus attaches, since enumeration already calls those
// methods.
host *hb;

int thb_maxslots(device_t) { return PCI_SLOTMAX; }
// Uses the kernel's own configuration access, so a register read by the bus driver takes the real
// path to the board.
uint32_t thb_read(device_t, int b, int s, int f, int reg, int w) { return pci_cfgregread(b, s, f, reg, w); }
void thb_write(device_t, int b, int s, int f, int reg, uint32_t v, int w) { pci_cfgregwrite(b, s, f, reg, v, w); }
// The slot is that of the device handed in. When a PCI-PCI bridge passes a request up it hands in
// itself, so the slot looked up is the bridge's own.
int thb_route(device_t, device_t dev, int pin) {
  hb->last_pin = pin;
  return hb->irq_of_slot[pci_get_slot(dev)];
}
// Variable 0 is the bus number and this bridge leads to bus 0. Other variables do not exist here.
int thb_read_ivar(device_t, device_t, int which, uintptr_t *v) {
  if (which != 0) return ENOENT;
  *v = 0;
  return 0;
}
// Serves ports and memory from hb and returns null for other types, interrupts included. Reserving
// and activating are separate steps: RF_ACTIVE is held back from the reservation, and a failed
// activation gives the range back before null is returned.
struct rman_resource *thb_alloc(device_t, device_t child, int type, int *rid, uint32_t start, uint32_t end,
                                uint32_t count, u_int flags) {
  struct rman *rm = type == SYS_RES_IOPORT ? &hb->io : type == SYS_RES_MEMORY ? &hb->mem : nullptr;
  if (rm == nullptr) return nullptr;
  struct rman_resource *r = rman_reserve_resource(rm, start, end, count, flags & ~RF_ACTIVE, child);
  if (r == nullptr) return nullptr;
  rman_set_rid(r, *rid);
  if ((flags & RF_ACTIVE) && rman_activate_resource(r) != 0) {
    (void)rman_release_resource(r);
    return nullptr;
  }
  return r;
}
int thb_activate(device_t, device_t, int, int, struct rman_resource *r) { return rman_activate_resource(r); }
int thb_release(device_t, device_t, int, int, struct rman_resource *r) { return rman_release_resource(r); }
// The bridge keeps no resource list, so there is nothing to delete.
void thb_delete(device_t, device_t, int, int) {}

// Methods that are not in this table fall back to the defaults of their interfaces.
const kobj_method_entry thb_methods[] = {
    KOBJMETHOD(bus_read_ivar, thb_read_ivar),
    KOBJMETHOD(bus_alloc_resource, thb_alloc),
    KOBJMETHOD(bus_activate_resource, thb_activate),
    KOBJMETHOD(bus_release_resource, thb_release),
    KOBJMETHOD(bus_delete_resource, thb_delete),
    KOBJMETHOD(pcib_maxslots, thb_maxslots),
    KOBJMETHOD(pcib_read_config, thb_read),
    KOBJMETHOD(pcib_write_config, thb_write),
    KOBJMETHOD(pcib_route_interrupt, thb_route),
    KOBJMETHOD_END,
};
// The softc size is 0 because the bridge's state is in hb.
kobj_class thb_driver = {"thb", thb_methods, 0, nullptr, 0, nullptr};

using settings_t = std::vector<std::pair<std::string, std::string>>;

// attach() builds the chain root bus, test bridge, PCI bus and enumerates it. Tests that need a
// new board per table row run each row in an EXPECT_EXIT child, so the row's kernel state ends
// with that process; the child reports through its exit code and stderr.
class PciBus : public ::testing::Test {
 protected:
  struct proc p = {};
  struct thread td = {};
  early_kernel *k_ = nullptr;
  device_t bridge_ = nullptr, bus_ = nullptr;
  // What the console showed while the bus attached and nothing later; has() searches it.
  std::string out_;

  // A board with the given functions (pci.dev.N in order), enumerated by
  // a fresh bus under boot-verbose; before runs between power-on and the
  // bus's attach.
  void attach(const std::vector<std::string> &devs, const std::vector<std::string> &env = {},
              const std::function<void()> &before = {}) {
    settings_t s = {{"clock", "virtual"}};
    for (size_t i = 0; i < devs.size(); i++) s.push_back({"pci.dev." + std::to_string(i), devs[i]});
    k_ = new early_kernel(s, env, 0x800);
    kernel_locks_start();
    startrtclock();
    td.td_proc = &p;
    __pcpu.pc_curthread = &td;
    pci_cfgregopen_reset();
    // A failed assertion in here leaves attach() but not the test that called it.
    ASSERT_EQ(pci_cfgregopen(), 1);
    hb = new host{};
    hb->io.rm_type = RMAN_ARRAY, hb->io.rm_descr = "test ports";
    hb->mem.rm_type = RMAN_ARRAY, hb->mem.rm_descr = "test memory";
    ASSERT_EQ(rman_init(&hb->io), 0);
    ASSERT_EQ(rman_init(&hb->mem), 0);
    ASSERT_EQ(rman_manage_region(&hb->io, 0, 0xffff), 0);
    // Both ends are inclusive. Memory starts at 2 GiB, so a test that wants the VGA range below 1
    // MiB has to add it.
    ASSERT_EQ(rman_manage_region(&hb->mem, 0x80000000u, 0xfffffffeu), 0);
    for (int &irq : hb->irq_of_slot) irq = PCI_INVALID_IRQ;
    // Configuration access is open and hb is filled in, while enumeration has not begun. This is
    // the point where a test can change registers, slot interrupts or policy variables and have
    // the bus see them.
    if (before) before();
    // The root bus is loaded only when there is none yet.
    if (root_bus == nullptr) (void)root_bus_module_handler(nullptr, MOD_LOAD, nullptr);
    bridge_ = device_add_child(root_bus, "thb", 0);
    // Setting the driver directly skips probing. The bridge itself is never attached; it only has
    // to answer the methods its child calls.
    ASSERT_EQ(device_set_driver(bridge_, &thb_driver), 0);
    bus_ = device_add_child(bridge_, "pci", 0);
    ASSERT_EQ(device_set_driver(bus_, &pci_driver), 0);
    bootverbose = 1;
    {
      console_capture cap;
      (void)DEVICE_ATTACH(bus_);
      out_ = cap.text();
    }
  }
  // Puts back the globals that tests change, so that the next test in this process starts from the
  // same policy.
  void TearDown() override {
    bootverbose = 0;
    pci_enable_io_modes = 1;
    pci_do_power_nodriver = 0;
    __pcpu.pc_curthread = nullptr;
    delete k_;
  }
  // The capture ends when this returns, so the string holds what f printed, and failure messages
  // written afterwards reach the real console.
  static std::string console(const std::function<void()> &f) {
    console_capture cap;
    f();
    return cap.text();
  }
  // A snapshot in list order. The pointers are the live records, so one passed to pci_freecfg()
  // must not be used again.
  static std::vector<struct pci_dev_rec *> records() {
    std::vector<struct pci_dev_rec *> v;
    for (struct pci_dev_rec *r = pci_devq.first; r != nullptr; r = r->next) v.push_back(r);
    return v;
  }
  // Returns null when no record matches. The bus number is not compared.
  static struct pci_dev_rec *rec(int slot, int func = 0) {
    for (struct pci_dev_rec *r : records())
      if (r->cfg.slot == slot && r->cfg.func == func) return r;
    return nullptr;
  }
  // Gives slot.function pairs in list order with a space after each, so the comparison checks the
  // order of enumeration too.
  static std::string addresses() {
    std::string s;
    for (struct pci_dev_rec *r : records())
      s += std::to_string(r->cfg.slot) + "." + std::to_string(r->cfg.func) + " ";
    return s;
  }
  // "type:rid:start:count" of every entry of a function's resources.
  static std::string resources(int slot, int func = 0) {
    std::string s;
    char buf[64];
    for (struct resource_list_entry *e = rec(slot, func)->resources.first; e != nullptr; e = e->next) {
      // An entry without a reserved range is marked (free), so a string without the mark also
      // shows that the range is held. Type 3 is memory and 4 is ports: 32 ports at 0x2000 behind
      // register 0x14 give 4:0x14:0x2000:0x20.
      snprintf(buf, sizeof buf, "%d:%#x:%#x:%#x%s ", e->type, e->rid, e->start, e->count, e->res ? "" : "(free)");
      s += buf;
    }
    return s;
  }
  bool has(const std::string &what) const { return out_.find(what) != std::string::npos; }
};

// The board's own host bridge (0:0) and ISA bridge (0:1) are always there.
TEST_F(PciBus, EnumerationFollowsTheHeaderTypes) {
  struct row {
    const char *what;
    std::vector<std::string> devs;
    // Bit 7 of the header type marks a multi-function device. Writing 0x00 clears it, so function
    // 1 is not looked for; 0xff is type 0x7f with the bit set.
    std::function<void()> before;
    const char *expect;
  } rows[] = {
      {"functions 0 and 3 of a multi-function slot", {"0:5.0 1234:0001 ff0000", "0:5.3 1234:0002 ff0000"}, {},
       "0.0 1.0 5.0 5.3 "},
      {"a single-function slot hides its other functions",
       {"0:5.0 1234:0001 ff0000", "0:5.1 1234:0002 ff0000"},
       [] { board_pci_cfg_set(0, 5, 0, PCIR_HDRTYPE, 1, 0x00); }, "0.0 1.0 5.0 "},
      {"header type 0x7f is skipped", {"0:5.0 1234:0001 ff0000", "0:6.0 1234:0003 ff0000"},
       [] { board_pci_cfg_set(0, 5, 0, PCIR_HDRTYPE, 1, 0xff); }, "0.0 1.0 6.0 "},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    // Exit code 1 means a wrong list, and 2 a right list whose length disagrees with pci_numdevs.
    EXPECT_EXIT(
        {
          attach(w.devs, {}, w.before);
          if (addresses() != w.expect) {
            fprintf(stderr, "got %s\n", addresses().c_str());
            exit(1);
          }
          exit(pci_numdevs == records().size() ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(PciBus, RecordsHoldTheHeaderAndTheListingEntry) {
  attach({"0:5.0 1234:5678 0c0510 pin=B line=7 cfg=0x2c:0x11 cfg=0x2e:0x22 cfg=0x08:0x03 cfg=0x0d:0x40"});
  struct pci_dev_rec *r = rec(5);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->cfg.vendor, 0x1234);
  EXPECT_EQ(r->cfg.device, 0x5678);
  EXPECT_EQ(r->cfg.subvendor, 0x11);
  EXPECT_EQ(r->cfg.subdevice, 0x22);
  // An ordinary header, type 0, has six base registers.
  EXPECT_EQ(r->cfg.nummaps, 6);
  EXPECT_EQ(r->cfg.lattimer, 0x40);
  EXPECT_EQ(r->cfg.dev, pci_find_bsf(0, 5, 0));
  EXPECT_EQ(pci_find_device(0x1234, 0x5678), r->cfg.dev);
  EXPECT_EQ(pci_find_bsf(0, 9, 0), nullptr);
  const uint8_t *e = reinterpret_cast<const uint8_t *>(&r->conf);
  // The listing entry is compared as bytes because its layout matters: bus, slot, function and
  // header type, then subvendor, subdevice, vendor and device with the low byte first, then class,
  // subclass, programming interface and revision.
  const uint8_t want[16] = {0, 5, 0, 0, 0x11, 0, 0x22, 0, 0x34, 0x12, 0x78, 0x56, 0x0c, 0x05, 0x10, 0x03};
  EXPECT_EQ(memcmp(e, want, 16), 0);
  EXPECT_TRUE(has("found->\tvendor=0x1234, dev=0x5678, revid=0x03\n")) << out_;
  EXPECT_TRUE(has("\tintpin=b, irq=7\n")) << out_;
  // The host bridge is the parent of bus 0.
  EXPECT_EQ(pci_devlist_get_parent(&r->cfg), &rec(0)->cfg);
}

TEST_F(PciBus, CapabilityWalk) {
  struct row {
    const char *what;
    const char *dev;
    // The capability word as read. Its low three bits are the version, and bits 9 and 10 tell of
    // D1 and D2: 0x0202 is version 2 with D1.
    uint16_t pmc;
    // These are register offsets, not contents: a capability at 0x40 has its status at 0x44 and
    // its data at 0x47. data is 0 in the row where the next capability starts at 0x46, since 0x47
    // then belongs to that one.
    uint8_t pmcsr, data;
    // The offset of the message data inside the capability: 12 with 64-bit addresses and 8
    // without.
    uint16_t msi_data;
    // The control byte 0x84 has the 64-bit flag in bit 7 and 2 in bits 1 to 3, which means 1 << 2
    // = 4 messages.
    uint8_t msgs;
    const char *powerspec;  // the verbose power line, nullptr when there is none
  } rows[] = {
      {"power management and 64-bit MSI",
       "0:5.0 1234:0001 ff0000 caps=01@40,05@50 cfg=0x42:0x02 cfg=0x43:0x02 cfg=0x52:0x84", 0x0202, 0x44, 0x47, 12, 4,
       "\tpowerspec 2  supports D0 D1 D3  current D0\n"},
      {"power management right before the next capability", "0:5.0 1234:0001 ff0000 caps=01@40,05@46 cfg=0x42:0x03",
       0x0003, 0x44, 0, 8, 1, "\tpowerspec 3  supports D0 D3  current D0\n"},
      {"a looping list ends", "0:5.0 1234:0001 ff0000 caps=01@40,05@50,loop cfg=0x42:0x02 cfg=0x43:0x04", 0x0402,
       0x44, 0x47, 8, 1, "\tpowerspec 2  supports D0 D2 D3  current D0\n"},
      {"a bridge is not walked", "0:5.0 1234:0001 060400 caps=01@40 cfg=0x42:0x02", 0, 0, 0, 0, 0, nullptr},
      {"an entry that would pass the end of the space", "0:5.0 1234:0001 ff0000 caps=05@50,01@fd", 0, 0, 0, 8, 1,
       nullptr},
      // Its status register would be read across the end of the space.
      {"power management whose registers pass the end", "0:5.0 1234:0001 ff0000 caps=05@50,01@fb", 0, 0, 0, 8, 1,
       nullptr},
      {"power management that ends at the end", "0:5.0 1234:0001 ff0000 caps=05@50,01@f8 cfg=0xfa:0x03", 0x0003, 0xfc, 0,
       8, 1, "\tpowerspec 3  supports D0 D3  current D0\n"},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    // The row with a capability at 0xfd must also print the message about offset 253. A row
    // without a power line must not print one at all.
    EXPECT_EXIT(
        {
          attach({w.dev});
          const struct pci_cfg_regs &c = rec(5)->cfg;
          bool ok = c.pp.pp_cap == w.pmc && c.pp.pp_status == w.pmcsr && c.pp.pp_data == w.data &&
                    c.msi.msi_data == w.msi_data && c.msi.msi_msgnum == w.msgs;
          if (strstr(w.dev, "01@fd") != nullptr)
            ok &= out_.find("illegal PCI extended capability offset 253\n") != std::string::npos;
          if (w.powerspec != nullptr)
            ok &= out_.find(w.powerspec) != std::string::npos;
          else
            ok &= out_.find("\tpowerspec") == std::string::npos;
          if (!ok)
            fprintf(stderr, "pmc %x pmcsr %x data %x msi %d msgs %d\n%s", c.pp.pp_cap, c.pp.pp_status, c.pp.pp_data,
                    c.msi.msi_data, c.msi.msi_msgnum, out_.c_str());
          exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// The verbose description names the power-management version, the
// optional states and the current one, and the MSI messages.
TEST_F(PciBus, VerboseDescriptionNamesPowerStatesAndMessages) {
  // The second function starts in D3, with 3 in its status register at 0x44. 0x06 in the high
  // capability byte sets bits 9 and 10, so it offers both D1 and D2.
  attach({"0:5.0 1234:0001 ff0000 caps=01@40,05@50 cfg=0x42:0x02 cfg=0x43:0x02 cfg=0x52:0x84",
          "0:6.0 1234:0002 ff0000 caps=01@40 cfg=0x42:0x03 cfg=0x43:0x06 cfg=0x44:0x03"});
  EXPECT_TRUE(has("\tpowerspec 2  supports D0 D1 D3  current D0\n")) << out_;
  EXPECT_TRUE(has("\tMSI supports 4 messages, 64 bit\n")) << out_;
  // Restoring the header on creation brought the second function to D0.
  EXPECT_TRUE(has("\tpowerspec 3  supports D0 D1 D2 D3  current D0\n")) << out_;
}

TEST_F(PciBus, BaseRegistersAreSizedAndReserved) {
  struct row {
    const char *what;
    std::string dev;
    // With 1 the bus may switch decoding on for a register that has a base: the port row starts
    // with it off and still ends up reserved. With 0 such a register is left without a resource.
    int enable_io_modes;
    // The first row has no entry for 0x14, because that register is the upper half of the 64-bit
    // one at 0x10. A base of 0xfffff000 gets no entry: a 4 KiB register also reads back this value
    // when sized with all ones.
    const char *resources;  // of slot 5
    // The printed size is a power of two: 12 stands for 0x1000 bytes and 5 for 32 ports. Type 1 is
    // memory, 3 prefetchable memory and 4 ports.
    const char *line;       // in the verbose output, or nullptr
  } rows[] = {
      {"a 64-bit register takes two", "mem=0x10:mem64:0x1000 cfgw=0x10:0xe0000004 mem=0x18:mem:0x100 cfgw=0x18:0xe0100000 cmd=2",
       1, "3:0x10:0xe0000000:0x1000 3:0x18:0xe0100000:0x100 ",
       "\tmap[10]: type 1, range 64, base e0000000, size 12, enabled\n"},
      {"a register equal to its test value", "mem=0x10:mem:0x1000 cfgw=0x10:0xfffff000 cmd=2", 1, "",
       "\tmap[10]: type 1, range 32, base fffff000, size 12, enabled\n"},
      {"a register without a base", "mem=0x10:pmem:0x1000", 1, "", "\tmap[10]: type 3, range 32, base 00000000, size 12, memory disabled\n"},
      {"decode turned on", "io=0x14:0x2000:32", 1, "4:0x14:0x2000:0x20 ",
       "\tmap[14]: type 4, range 32, base 00002000, size  5, port disabled\n"},
      {"decode left off", "mem=0x10:mem:0x1000 cfgw=0x10:0xe0000000", 0, "",
       "\tmap[10]: type 1, range 32, base e0000000, size 12, memory disabled\n"},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    // If enabling is allowed and something was reserved, the command register must also have port
    // decoding (bit 0) or memory decoding (bit 1) on.
    EXPECT_EXIT(
        {
          attach({"0:5.0 1234:0001 ff0000 " + w.dev}, {}, [&] { pci_enable_io_modes = w.enable_io_modes; });
          std::string got = resources(5);
          bool ok = got == w.resources && (w.line == nullptr || has(w.line));
          if (w.enable_io_modes && got != "") ok &= (board_pci_cfg(0, 5, 0, PCIR_COMMAND, 2) & 3) != 0;
          if (!ok) fprintf(stderr, "resources \"%s\"\n%s", got.c_str(), out_.c_str());
          exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(PciBus, ForceReservesWhatEnumerationLeft) {
  // The base equals the value read back when sizing, so enumeration leaves the register without a
  // resource and the forced call below has work to do.
  attach({"0:5.0 1234:0001 ff0000 mem=0x10:mem:0x1000 cfgw=0x10:0xfffff000 cmd=2"});
  EXPECT_EQ(resources(5), "");
  struct resource_list rl;
  resource_list_init(&rl);
  device_t child = rec(5)->cfg.dev;
  // The range is the parent's choice; the register gets its start.
  EXPECT_EQ(pci_add_map(bridge_, bus_, child, 0, 5, 0, PCIR_BAR(0), &rec(5)->resources, 1, 0), 1);
  struct resource_list_entry *e = resource_list_find(&rec(5)->resources, SYS_RES_MEMORY, PCIR_BAR(0));
  ASSERT_NE(e, nullptr);
  ASSERT_NE(e->res, nullptr);
  // The register no longer holds 0xfffff000: it was rewritten with the start of the range the
  // parent handed out.
  EXPECT_EQ(board_pci_cfg(0, 5, 0, PCIR_BAR(0), 4), rman_get_start(e->res));
  EXPECT_EQ(rman_get_size(e->res), 0x1000u);
}

TEST_F(PciBus, LegacyIdeGetsTheFixedRanges) {
  // Programming interface 0x80 leaves both channels in compatibility mode. Their four ranges are
  // then the fixed legacy ports, whatever registers 0x10 to 0x1c say, and only the bus-master
  // range at 0x20 is read from its register.
  attach({"0:5.0 8086:7111 010180 io=0x20:0x1400:16"});
  EXPECT_EQ(resources(5), "4:0x10:0x1f0:0x8 4:0x14:0x3f6:0x1 4:0x18:0x170:0x8 4:0x1c:0x376:0x1 4:0x20:0x1400:0x10 ");
}

TEST_F(PciBus, QuirkRowsAddTheExtraRegister) {
  // Both functions have the same kind of register at 0x90, beyond the ordinary base registers at
  // 0x10 to 0x24. Only the device id differs, so the second shows that the extra register is added
  // by id.
  attach({"0:5.0 8086:7113 068000 io=0x90:0x1100:16", "0:6.0 8086:7112 068000 io=0x90:0x1200:16"});
  EXPECT_EQ(resources(5), "4:0x90:0x1100:0x10 ");
  EXPECT_EQ(resources(6), "");
}

TEST_F(PciBus, InterruptTunablesAndRouting) {
  struct row {
    const char *what;
    std::vector<std::string> env;
    // line=5 is what firmware left in the register. The expected 9 is the bridge's answer, so the
    // routed IRQ replaces the firmware's.
    const char *line;
    // An interrupt that was assigned must also have been written to the interrupt line register.
    int expect;  // -1: no interrupt
  } rows[] = {
      {"the tunable wins", {"hw.pci0.5.INTA.irq=11"}, "line=5", 11},
      {"255 is ignored", {"hw.pci0.5.INTA.irq=255"}, "line=5", 9},
      {"0 is ignored", {"hw.pci0.5.INTA.irq=0"}, "line=5", 9},
      {"no tunable: the bridge routes", {}, "line=5", 9},
      {"no line: left for the driver", {}, "", -1},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    EXPECT_EXIT(
        {
          attach({std::string("0:5.0 1234:0001 ff0000 pin=A ") + w.line}, w.env, [] { hb->irq_of_slot[5] = 9; });
          struct resource_list_entry *e = resource_list_find(&rec(5)->resources, SYS_RES_IRQ, 0);
          int got = e == nullptr ? -1 : static_cast<int>(e->start);
          bool ok = got == w.expect && (got < 0 || board_pci_cfg(0, 5, 0, PCIR_INTLINE, 1) == static_cast<uint32_t>(got));
          if (!ok) fprintf(stderr, "irq %d\n", got);
          exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(PciBus, FreeingTheTailKeepsAppendsRight) {
  attach({"0:5.0 1234:0001 ff0000", "0:6.0 1234:0002 ff0000"});
  uint32_t gen = pci_generation, n = pci_numdevs;
  ASSERT_EQ(pci_freecfg(rec(6)), 0);
  EXPECT_EQ(pci_numdevs, n - 1);
  // Readers of the list notice a change by comparing this number, so it is enough that it differs.
  EXPECT_NE(pci_generation, gen);
  // Reading the device again appends its record. This works only if freeing the last record moved
  // the list's tail back to the one before it.
  ASSERT_NE(pci_read_device(bridge_, 0, 6, 0, sizeof(struct pci_dev_rec)), nullptr);
  EXPECT_EQ(addresses(), "0.0 1.0 5.0 6.0 ");
  // Down to an empty list and back.
  while (pci_devq.first != nullptr) (void)pci_freecfg(records().back());
  // With the list emptied, the tail has to refer to the head again, or the new record could not be
  // reached from pci_devq.first.
  ASSERT_NE(pci_read_device(bridge_, 0, 5, 0, sizeof(struct pci_dev_rec)), nullptr);
  EXPECT_EQ(addresses(), "5.0 ");
}

TEST_F(PciBus, LazyAllocationAndReservedRanges) {
  // Only port decoding is on, and the memory register has no base. Enumeration therefore reserves
  // the ports at 0x14 and leaves 0x10 to be allocated when a driver asks.
  attach({"0:5.0 1234:0001 ff0000 mem=0x10:mem:0x1000 io=0x14:0x2000:32 cmd=1"});
  device_t child = rec(5)->cfg.dev;
  int rid = PCIR_BAR(1);
  struct rman_resource *r = nullptr;
  bootverbose = 1;
  // The range 0 to ~0 with a count of 1 means the driver's default. It gets the 32 ports that
  // enumeration reserved, not a single port.
  std::string text = console([&] { r = bus_alloc_resource(child, SYS_RES_IOPORT, &rid, 0, ~0u, 1, RF_ACTIVE); });
  ASSERT_NE(r, nullptr);
  EXPECT_NE(text.find("Reserved 0x20 bytes for rid 0x14 type 4 at 0x2000\n"), std::string::npos) << text;
  EXPECT_TRUE(rman_get_flags(r) & RF_ACTIVE);
  rid = PCIR_BAR(0);
  struct rman_resource *m = nullptr;
  text = console([&] { m = bus_alloc_resource(child, SYS_RES_MEMORY, &rid, 0, ~0u, 1, 0); });
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(rman_get_size(m), 0x1000u);  // the register's size, not the driver's count
  // The range must be aligned to its size, since the register cannot hold the low 12 address bits.
  EXPECT_EQ(rman_get_start(m) & 0xfff, 0u);
  EXPECT_NE(text.find("Lazy allocation of 0x1000 bytes rid 0x10 type 3 at 0x"), std::string::npos) << text;
  EXPECT_EQ(board_pci_cfg(0, 5, 0, PCIR_BAR(0), 4), rman_get_start(m));
  // The board started with cmd=1, so it was the allocation that switched memory decoding on.
  EXPECT_TRUE(board_pci_cfg(0, 5, 0, PCIR_COMMAND, 2) & PCIM_CMD_MEMEN);
  // The wrong type for a register gets nothing, and the register keeps its value.
  rid = PCIR_BAR(0);
  uint32_t before = board_pci_cfg(0, 5, 0, PCIR_BAR(0), 4);
  (void)resource_list_release(&rec(5)->resources, bus_, child, SYS_RES_MEMORY, rid, m);
  // Releasing gives back the range; deleting the entry as well leaves the list without one for
  // this register, as before the first request.
  resource_list_delete(&rec(5)->resources, SYS_RES_MEMORY, rid);
  text = console([&] { m = bus_alloc_resource(child, SYS_RES_IOPORT, &rid, 0, ~0u, 1, 0); });
  EXPECT_EQ(m, nullptr);
  EXPECT_NE(text.find("but the BAR says it is an memio\n"), std::string::npos) << text;
  EXPECT_EQ(board_pci_cfg(0, 5, 0, PCIR_BAR(0), 4), before);
  // An active range cannot be deleted under its driver.
  text = console([&] { BUS_DELETE_RESOURCE(bus_, child, SYS_RES_IOPORT, PCIR_BAR(1)); });
  // The rid is printed in decimal, 20 being register 0x14, while the address 2000 is hexadecimal.
  EXPECT_EQ(text, "pci0: delete_resource: Resource still owned by child, oops. (type=4, rid=20, addr=2000)\n");
  EXPECT_NE(resource_list_find(&rec(5)->resources, SYS_RES_IOPORT, PCIR_BAR(1)), nullptr);
}

TEST_F(PciBus, InstanceVariables) {
  attach({"0:5.0 1234:5678 0c0510 pin=B line=7 cfg=0x2c:0x11 cfg=0x2e:0x22 cfg=0x08:0x03 cfg=0x0c:8 cfg=0x0d:0x40 "
          "cfg=0x3e:2 cfg=0x3f:3 cmd=0x5"});
  device_t child = rec(5)->cfg.dev;
  struct row {
    int ivar;
    uintptr_t value;
    // Writing gives EINVAL for the read-only values, ENOENT for those that name live configuration
    // registers, and 0 for the pin and the function number.
    int read_error, write_error;
  } rows[] = {
      {PCI_IVAR_SUBVENDOR, 0x11, 0, EINVAL}, {PCI_IVAR_SUBDEVICE, 0x22, 0, EINVAL},
      {PCI_IVAR_VENDOR, 0x1234, 0, EINVAL},  {PCI_IVAR_DEVICE, 0x5678, 0, EINVAL},
      {PCI_IVAR_DEVID, 0x56781234, 0, EINVAL}, {PCI_IVAR_CLASS, 0x0c, 0, EINVAL},
      {PCI_IVAR_SUBCLASS, 0x05, 0, EINVAL},  {PCI_IVAR_PROGIF, 0x10, 0, EINVAL},
      {PCI_IVAR_REVID, 0x03, 0, EINVAL},     {PCI_IVAR_INTPIN, 2, 0, 0},
      {PCI_IVAR_IRQ, 7, 0, EINVAL},          {PCI_IVAR_BUS, 0, 0, EINVAL},
      {PCI_IVAR_SLOT, 5, 0, EINVAL},         {PCI_IVAR_FUNCTION, 0, 0, 0},
      {PCI_IVAR_ETHADDR, 0, EINVAL, EINVAL}, {PCI_IVAR_CMDREG, 0x5, 0, ENOENT},
      {PCI_IVAR_CACHELNSZ, 8, 0, ENOENT},    {PCI_IVAR_MINGNT, 2, 0, ENOENT},
      {PCI_IVAR_MAXLAT, 3, 0, ENOENT},       {PCI_IVAR_LATTIMER, 0x40, 0, ENOENT},
      {20, 0, ENOENT, ENOENT},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.ivar);
    // A value that is none of the expected ones, so a read that reports success without storing
    // anything is noticed.
    uintptr_t v = 0xdead;
    EXPECT_EQ(BUS_READ_IVAR(bus_, child, w.ivar, &v), w.read_error);
    if (w.read_error == 0) EXPECT_EQ(v, w.value);
    // The function number can be written, so it gets the value it already has; a 3 would change
    // the record that later rows use. The pin gets 3, which is checked after the loop.
    uintptr_t nv = w.ivar == PCI_IVAR_FUNCTION ? 0 : 3;
    EXPECT_EQ(BUS_WRITE_IVAR(bus_, child, w.ivar, nv), w.write_error);
  }
  // The pin changed in the record only.
  EXPECT_EQ(pci_get_intpin(child), 3);
  // The register still says INTB, as set by pin=B.
  EXPECT_EQ(board_pci_cfg(0, 5, 0, PCIR_INTPIN, 1), 2u);
}

TEST_F(PciBus, DecodeAndBusMasterControl) {
  // The second function has bit 1 of its command register stuck, so memory decoding cannot be
  // switched on there.
  attach({"0:5.0 1234:0001 ff0000", "0:6.0 1234:0002 ff0000 stuck=0x2"});
  device_t a = rec(5)->cfg.dev, b = rec(6)->cfg.dev;
  EXPECT_EQ(pci_enable_busmaster(a), 0);
  // Bit 2 of the command register is bus mastering, bit 1 memory decoding and bit 0 port decoding.
  EXPECT_EQ(board_pci_cfg(0, 5, 0, PCIR_COMMAND, 2) & 4, 4u);
  EXPECT_EQ(pci_disable_busmaster(a), 0);
  EXPECT_EQ(board_pci_cfg(0, 5, 0, PCIR_COMMAND, 2) & 4, 0u);
  EXPECT_EQ(pci_enable_io(a, SYS_RES_MEMORY), 0);
  EXPECT_EQ(pci_enable_io(a, SYS_RES_IOPORT), 0);
  EXPECT_EQ(board_pci_cfg(0, 5, 0, PCIR_COMMAND, 2) & 3, 3u);
  EXPECT_EQ(pci_disable_io(a, SYS_RES_IOPORT), 0);
  EXPECT_EQ(board_pci_cfg(0, 5, 0, PCIR_COMMAND, 2) & 3, 2u);
  // An interrupt has no decode bit to switch on.
  EXPECT_EQ(pci_enable_io(a, SYS_RES_IRQ), EINVAL);
  int error = 0;
  std::string text = console([&] { error = pci_enable_io(b, SYS_RES_MEMORY); });
  // The error shows that the register is read back after the write; the write alone would look
  // like a success.
  EXPECT_EQ(error, ENXIO);
  EXPECT_NE(text.find(": failed to enable memory mapping!\n"), std::string::npos) << text;
}

TEST_F(PciBus, FunctionsWithoutDriverAreDescribedByClass) {
  attach({"0:5.0 1234:0001 101000", "0:6.0 1234:0002 0d0500", "0:7.0 1234:0003 200000", "0:8.0 1234:0004 080000"});
  // The lines show the three cases: class and subclass known, only the class known (0x0d with
  // subclass 0x05), and an unknown class (0x20).
  for (const char *line : {"pci0: <encrypt/decrypt, entertainment crypto> at device 5.0 (no driver attached)\n",
                           "pci0: <wireless controller> at device 6.0 (no driver attached)\n",
                           "pci0: <unknown> at device 7.0 (no driver attached)\n",
                           "pci0: <base peripheral, interrupt controller> at device 8.0 (no driver attached)\n"})
    EXPECT_TRUE(has(line)) << line << out_;
}

TEST_F(PciBus, LocationAndIdentityStrings) {
  // Function 0 has to exist for function 2 to be found, because a slot whose function 0 is absent
  // is skipped.
  attach({"0:5.0 1234:0001 ff0000", "0:5.2 1234:5678 0c0510 cfg=0x2c:0x11 cfg=0x2e:0x22"});
  device_t child = rec(5, 2)->cfg.dev;
  char buf[160];
  ASSERT_EQ(BUS_CHILD_LOCATION_STR(bus_, child, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "slot=5 function=2");
  ASSERT_EQ(BUS_CHILD_PNPINFO_STR(bus_, child, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "vendor=0x1234 device=0x5678 subvendor=0x0011 subdevice=0x0022 class=0x0c0510");
}

}  // namespace

namespace {

TEST_F(PciBus, VendorDatabaseNamesUnclaimedFunctions) {
  // One character more than the 79 that a description keeps of a vendor name, so slot 7 shows
  // where it is cut.
  const std::string longname(80, 'A');
  // A vendor line starts with its id, and the device lines that belong to it start with a tab. The
  // last line has no newline, so the search must stop at the given size.
  const std::string db = "# comment\n1234\tAcme Corp\n\t0001\tWidget\n\t0002\tGadget\n5678\tOther\n\t0003\tThing\n" +
                         std::string("9abc\t") + longname + "\n\t0004\tX\nbeef\tLast vendor\n\t0005\tNo newline";
  attach({"0:5.0 1234:0002 ff0000", "0:6.0 1234:0003 ff0000", "0:7.0 9abc:0004 ff0000", "0:8.0 beef:0005 ff0000",
          "0:9.0 4321:0001 ff0000"},
         {}, [&] {
           pci_vendordata = db.data();
           pci_vendordata_size = db.size();
         });
  struct row {
    int slot;
    std::string desc;  // empty: none
  } rows[] = {
      {5, "Acme Corp, Gadget"},
      {6, "Acme Corp, 0x3"},  // the next vendor's devices are not this one's
      {7, std::string(79, 'A') + ", X"},
      {8, "Last vendor, No newline"},
      {9, ""},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.slot);
    char *d = pci_describe_device(rec(w.slot)->cfg.dev);
    EXPECT_EQ(d == nullptr ? "" : std::string(d), w.desc);
    // The description is allocated for the caller, who frees it.
    if (d != nullptr) kern_free(d, M_DEVBUF);
  }
  EXPECT_TRUE(has("pci0: <Acme Corp, Gadget> at device 5.0 (no driver attached)\n")) << out_;
  EXPECT_TRUE(has("pci0: <unknown> at device 9.0 (no driver attached)\n")) << out_;
  // The pointer refers to db, which ends with this test.
  pci_vendordata = nullptr;
}

}  // namespace

namespace {

// A PCI-PCI bridge at 0:4.0 (secondary bus 1) attached by the bridge
// driver; its requests are made for a device below it.
class PciBridge : public PciBus {
 protected:
  device_t pcib_ = nullptr, kid_ = nullptr;
  // Console text of the bridge's own attach, kept apart from out_, which covers the bus.
  std::string battach_;
  // The bus first enumerates the bridge as a function without a driver; then pcib_driver is bound
  // and attached by hand. kid_ is added after that, so it follows the secondary bus among the
  // children, and it stands for the device whose requests go through the bridge.
  void bridge(const std::string &fields) {
    attach({"0:4.0 1234:0100 060400 secbus=1 " + fields});
    pcib_ = rec(4)->cfg.dev;
    ASSERT_EQ(device_set_devclass(pcib_, "pcib"), 0);
    ASSERT_EQ(device_set_driver(pcib_, &pcib_driver), 0);
    battach_ = console([&] { ASSERT_EQ(DEVICE_ATTACH(pcib_), 0); });
    kid_ = device_add_child(pcib_, "tdev", 0);
  }
  // The start of what the request got, or -1 with the messages in text.
  long request(int type, uint32_t start, uint32_t end, std::string *text, u_int flags = 0) {
    // The count is the whole width of the range, so the request can be met in full only if nothing
    // is cut off.
    int rid = 0;
    struct rman_resource *r = nullptr;
    *text = console([&] { r = pcib_alloc_resource(pcib_, kid_, type, &rid, start, end, end - start + 1, flags); });
    return r == nullptr ? -1 : static_cast<long>(rman_get_start(r));
  }
};

// I/O window 0x2000-0x2fff and memory window 0xe0000000-0xe00fffff.
const std::string kWindows = "cfg=0x1c:0x20 cfg=0x1d:0x20 cfg=0x21:0xe0 cfg=0x23:0xe0";

// In kWindows the upper half of the bytes at 0x1c and 0x1d gives address bits 12 to 15, and the
// limit is filled up with ones: 0x20 and 0x20 mean 0x2000 to 0x2fff. The bytes at 0x21 and 0x23
// are the top of the memory base and limit, with 1 MiB as the smallest window.
TEST_F(PciBridge, IoRequests) {
  struct row {
    const char *what;
    // Command bit 0 is port decoding, so cmd=2 leaves it off. Programming interface 1 at 0x09
    // marks a subtractive bridge, and 8 at 0x3e is the VGA bit of the bridge control register.
    std::string fields;
    uint32_t start, end;
    // A request is first cut to the window. 0x1000-0x1fff becomes a start of 0x2000 with an end of
    // 0x1fff, which is empty and is refused with -1.
    long got;
    const char *text;
  } rows[] = {
      {"decode off passes everything", kWindows + " cmd=2", 0x1000, 0x1fff, 0x1000, ""},
      {"inside the window", kWindows + " cmd=3", 0x2100, 0x211f, 0x2100, ""},
      {"outside the window", kWindows + " cmd=3", 0x1000, 0x1fff, -1,
       "pcib0: ioport: end (1fff) < start (2000)\n"
       "pcib0: tdev0 requested unsupported I/O range 0x0-0x0 (decoding 0x2000-0x2fff)\n"},
      {"subtractive passes", kWindows + " cmd=3 cfg=0x09:1", 0x1000, 0x1fff, 0x1000, ""},
      {"VGA ports with the VGA bit", kWindows + " cmd=3 cfg=0x3e:8", 0x3c0, 0x3df, 0x3c0, ""},
      {"VGA ports without it are clamped away", kWindows + " cmd=3", 0x3c0, 0x3df, -1,
       "pcib0: ioport: end (3df) < start (2000)\n"
       "pcib0: tdev0 requested unsupported I/O range 0x0-0x0 (decoding 0x2000-0x2fff)\n"},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    EXPECT_EXIT(
        {
          bridge(w.fields);
          bootverbose = 0;
          std::string text;
          long got = request(SYS_RES_IOPORT, w.start, w.end, &text);
          std::string name = device_get_nameunit(pcib_);
          // The bridge's unit is its own; compare the messages under "pcib0".
          for (size_t at = 0; (at = text.find(name + ":", at)) != std::string::npos; at += 5)
            text.replace(at, name.size(), "pcib0");
          if (got != w.got || text != w.text) fprintf(stderr, "got %lx\n%s", got, text.c_str());
          exit(got == w.got && text == w.text ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(PciBridge, MemoryRequests) {
  struct row {
    const char *what;
    std::string fields;
    uint32_t start, end;
    // RF_PREFETCHABLE sends the request to the bridge's prefetchable window, which kWindows leaves
    // closed.
    u_int flags;
    // In the second row the part below 0xe0000000 is cut off, so the grant starts at the window's
    // base.
    long got;
  } rows[] = {
      {"inside the window", kWindows + " cmd=3", 0xe0001000, 0xe0001fff, 0, 0xe0001000},
      {"clamped into the window", kWindows + " cmd=3", 0xd0000000, 0xe0000fff, 0, 0xe0000000},
      {"prefetchable with its window closed", kWindows + " cmd=3", 0xd0000000, 0xd0000fff, RF_PREFETCHABLE, -1},
      {"VGA memory with the VGA bit", kWindows + " cmd=3 cfg=0x3e:8", 0xa0000, 0xbffff, 0, 0xa0000},
      {"subtractive passes", kWindows + " cmd=3 cfg=0x09:1", 0xd0000000, 0xd0000fff, 0, 0xd0000000},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    // Each row adds 0xa0000-0xbffff to the host bridge's memory. Without it the VGA request would
    // pass the PCI-PCI bridge and then fail in thb_alloc().
    EXPECT_EXIT(
        {
          bridge(w.fields);
          (void)rman_manage_region(&hb->mem, 0xa0000, 0xbffff);
          std::string text;
          long got = request(SYS_RES_MEMORY, w.start, w.end, &text, w.flags);
          if (got != w.got) fprintf(stderr, "got %lx\n%s", got, text.c_str());
          exit(got == w.got ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(PciBridge, AttachReadsWindowsAndAddsTheSecondaryBus) {
  bridge(kWindows + " cmd=3");
  for (const char *line : {"  secondary bus     1\n", "  I/O decode        0x2000-0x2fff\n",
                           "  memory decode     0xe0000000-0xe00fffff\n"})
    EXPECT_NE(battach_.find(line), std::string::npos) << line << battach_;
  device_t *kids;
  int n;
  ASSERT_EQ(device_get_children(pcib_, &kids, &n), 0);
  // kid_ is a child as well, but the bus was added during attach and so comes first.
  ASSERT_GE(n, 1);
  EXPECT_STREQ(device_get_name(kids[0]), "pci");
  // The unit number is the secondary bus number.
  EXPECT_EQ(device_get_unit(kids[0]), 1);
  uintptr_t bus = 0;
  EXPECT_EQ(BUS_READ_IVAR(pcib_, kids[0], PCIB_IVAR_BUS, &bus), 0);
  EXPECT_EQ(bus, 1u);
  EXPECT_EQ(BUS_WRITE_IVAR(pcib_, kids[0], PCIB_IVAR_BUS, 7), 0);
  EXPECT_EQ(BUS_READ_IVAR(pcib_, kids[0], PCIB_IVAR_BUS, &bus), 0);
  // The written number is what the bridge now tells its child bus.
  EXPECT_EQ(bus, 7u);
  EXPECT_EQ(BUS_READ_IVAR(pcib_, kids[0], 1, &bus), ENOENT);
  EXPECT_EQ(BUS_WRITE_IVAR(pcib_, kids[0], 1, 0), ENOENT);
  // device_get_children() allocates the array, and the caller frees it, also when the count is 0.
  kern_free(kids, M_TEMP);
}

TEST_F(PciBridge, SecondaryBusZeroGetsNoBus) {
  // bridge() cannot be used here: it sets secbus=1 and adds kid_, which would count as a child.
  attach({"0:4.0 1234:0100 060400"});
  device_t b = rec(4)->cfg.dev;
  ASSERT_EQ(device_set_devclass(b, "pcib"), 0);
  ASSERT_EQ(device_set_driver(b, &pcib_driver), 0);
  (void)console([&] { ASSERT_EQ(DEVICE_ATTACH(b), 0); });
  device_t *kids;
  int n;
  ASSERT_EQ(device_get_children(b, &kids, &n), 0);
  EXPECT_EQ(n, 0);
  kern_free(kids, M_TEMP);
}

TEST_F(PciBridge, TheRealSecondaryBusOfThe82454) {
  // Register 0x41 holds 4 and the bus behind the chip is one more, 5. The ordinary secondary bus
  // register says 1 and must not be used.
  attach({"0:4.0 8086:1225 060400 secbus=1 cfg=0x41:4"});
  device_t b = rec(4)->cfg.dev;
  ASSERT_EQ(device_set_devclass(b, "pcib"), 0);
  ASSERT_EQ(device_set_driver(b, &pcib_driver), 0);
  (void)console([&] { (void)DEVICE_ATTACH(b); });
  EXPECT_EQ(static_cast<struct pcib_state *>(device_get_softc(b))->secbus, 5);
  EXPECT_EQ(static_cast<struct pcib_state *>(device_get_softc(b))->subbus, 5);
}

TEST_F(PciBridge, InterruptsAreRotatedBySlot) {
  bridge("");
  hb->irq_of_slot[4] = 10;
  // Only the slot is filled in. The record becomes the instance variables of a child of the PCI
  // bus, which is how the bridge learns the slot of the device.
  struct pci_dev_rec below = {};
  below.cfg.slot = 2;
  device_t dev = device_add_child(bus_, "tslot", 0);
  device_set_ivars(dev, &below);
  int irq = 0;
  bootverbose = 1;
  std::string text = console([&] { irq = pcib_route_interrupt(pcib_, dev, 1); });
  EXPECT_EQ(irq, 10);
  // The pin moves on by the slot number, modulo 4: (1 - 1 + 2) % 4 + 1 = 3.
  EXPECT_EQ(hb->last_pin, 3);  // INTA of slot 2 is INTC upstream
  EXPECT_NE(text.find(": slot 2 INTA is routed to irq 10\n"), std::string::npos) << text;
  // The record is a local variable, so the device must not keep a pointer to it.
  device_set_ivars(dev, nullptr);
}

TEST(HostBridge, BusNumbersByChipset) {
  struct row {
    uint32_t id;
    int slot;
    int known;
    // 0xaa is what busno holds before the call, so it means that nothing was stored. That is so
    // for unknown ids, and also for slot 0x16 of the expander, which is recognised without giving
    // a number. The 3 for 0x12258086 is the bus passed in.
    uint8_t busno;
  } rows[] = {
      {0xffffffff, 0, 0, 0xaa}, {0x00091166, 0, 1, 0x44}, {0x03021014, 0, 1, 0x44}, {0x12258086, 0, 1, 3},
      {0x84c48086, 0, 1, 0x4a}, {0x60100e11, 0, 1, 0xc8}, {0x84ca8086, 0, 0, 0xaa},
      {0x84cb8086, 0x12, 1, 0xd0}, {0x84cb8086, 0x13, 1, 0xd2}, {0x84cb8086, 0x14, 1, 0xd3},
      {0x84cb8086, 0x15, 1, 0xd5}, {0x84cb8086, 0x16, 1, 0xaa}, {0x12345678, 0, 0, 0xaa},
  };
  // Static because the reader below must convert to a plain function pointer and so cannot capture
  // a local variable.
  static uint32_t id;
  // Every register reads its own number, register 0 the device id; the
  // expander's registers are read from slot 0x10.
  pcib_cfgread_t *read = [](int, int s, int, int reg, int) -> uint32_t {
    if (reg == 0) return id;
    // Because a register reads as its own number, the result tells which register was used: 0x44
    // means the bus number came from register 0x44. For the expander, a read from a slot other
    // than 0x10 would give 0.
    return (id == 0x84cb8086 && s != 0x10) ? 0 : static_cast<uint32_t>(reg);
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.id);
    SCOPED_TRACE(w.slot);
    id = w.id;
    uint8_t busno = 0xaa;
    EXPECT_EQ(host_pcib_get_busno(read, 3, w.slot, 0, &busno), w.known);
    EXPECT_EQ(busno, w.busno);
  }
}

}  // namespace

namespace {

// Power management at 0x40: PMC at 0x42, PMCSR at 0x44.
std::string pm(uint16_t pmc, int state) {
  // The board sets configuration space byte by byte, so the capability word is split: 0x0402
  // becomes 2 at 0x42 and 4 at 0x43.
  return "caps=01@40 cfg=0x42:" + std::to_string(pmc & 0xff) + " cfg=0x43:" + std::to_string(pmc >> 8) +
         " cfg=0x44:" + std::to_string(state);
}

TEST_F(PciBus, PowerStateChanges) {
  // The first function supports neither D1 nor D2, the second supports D2, and the third has no
  // power management at all.
  attach({"0:5.0 1234:0001 ff0000 " + pm(0x0002, 3), "0:6.0 1234:0002 ff0000 " + pm(0x0402, 0),
          "0:7.0 1234:0003 ff0000"});
  device_t a = rec(5)->cfg.dev, b = rec(6)->cfg.dev, none = rec(7)->cfg.dev;
  // Adding the child restored its header, in D0; it goes back to D3 behind the bus's back.
  EXPECT_EQ(pci_get_powerstate(a), PCI_POWERSTATE_D0);
  board_pci_cfg_set(0, 5, 0, 0x44, 1, 3);
  bootverbose = 1;
  int error = -1;
  // Asking for the state the function is already in succeeds and prints no transition.
  EXPECT_EQ(console([&] { error = pci_set_powerstate(a, PCI_POWERSTATE_D3); }), "");
  EXPECT_EQ(error, 0);
  EXPECT_EQ(pci_set_powerstate(a, PCI_POWERSTATE_D1), EOPNOTSUPP);
  EXPECT_EQ(pci_set_powerstate(a, PCI_POWERSTATE_D2), EOPNOTSUPP);
  // The states are D0 to D3, so 4 is not a state, which differs from one the function does not
  // support.
  EXPECT_EQ(pci_set_powerstate(a, 4), EINVAL);
  EXPECT_EQ(pci_get_powerstate(a), PCI_POWERSTATE_D3);
  // Without the capability a function counts as being in D0 and cannot be moved out of it.
  EXPECT_EQ(pci_get_powerstate(none), PCI_POWERSTATE_D0);
  EXPECT_EQ(pci_set_powerstate(none, PCI_POWERSTATE_D3), EOPNOTSUPP);
  struct row {
    device_t dev;
    int state;
    // Limits for the wait, measured on the board's clock: about 10 ms when leaving D3 and about
    // 200 us into or out of D2. The upper limits catch the longer wait being used for the shorter
    // case.
    uint64_t min_us, max_us;
    const char *line;
  } rows[] = {
      {a, PCI_POWERSTATE_D0, 10000, 11000, "pci0:5:0: Transition from D3 to D0\n"},
      {b, PCI_POWERSTATE_D2, 200, 1000, "pci0:6:0: Transition from D0 to D2\n"},
      {b, PCI_POWERSTATE_D0, 200, 1000, "pci0:6:0: Transition from D2 to D0\n"},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.line);
    uint64_t t0 = board_time_ns();
    EXPECT_EQ(console([&] { error = pci_set_powerstate(w.dev, w.state); }), w.line);
    uint64_t us = (board_time_ns() - t0) / 1000;
    EXPECT_EQ(error, 0);
    EXPECT_GE(us, w.min_us);
    EXPECT_LE(us, w.max_us);
    EXPECT_EQ(pci_get_powerstate(w.dev), w.state);
  }
}

TEST_F(PciBus, D0ToD1WaitsNothing) {
  // 0x0202 has bit 9 set, so D1 is supported.
  attach({"0:5.0 1234:0001 ff0000 " + pm(0x0202, 0)});
  device_t a = rec(5)->cfg.dev;
  uint64_t t0 = board_time_ns();
  EXPECT_EQ(pci_set_powerstate(a, PCI_POWERSTATE_D1), 0);
  EXPECT_LT((board_time_ns() - t0) / 1000, 200u);
  EXPECT_EQ(pci_get_powerstate(a), PCI_POWERSTATE_D1);
}

TEST_F(PciBus, FunctionsWithoutDriverArePoweredDownByPolicy) {
  struct row {
    // The rows show the steps: policy 0 leaves storage on, 1 powers down the network function but
    // neither storage nor display, 2 adds storage, and 3 adds display.
    int policy;
    uint32_t cls;
    // Read from the low two bits of the status register at 0x44, thus from the board and not from
    // the kernel's record.
    int state;  // after enumeration
  } rows[] = {
      {0, 0x010000, 0}, {1, 0x010000, 0}, {2, 0x010000, 3}, {3, 0x010000, 3},
      {1, 0x030000, 0}, {2, 0x030000, 0}, {3, 0x030000, 3}, {1, 0x020000, 3},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.policy);
    SCOPED_TRACE(w.cls);
    EXPECT_EXIT(
        {
          char cls[8];
          snprintf(cls, sizeof cls, "%06x", w.cls);
          attach({"0:5.0 1234:0001 " + std::string(cls) + " " + pm(0x0002, 0)}, {},
                 [&] { pci_do_power_nodriver = w.policy; });
          int got = static_cast<int>(board_pci_cfg(0, 5, 0, 0x44, 1) & 3);
          if (got != w.state) fprintf(stderr, "D%d\n%s", got, out_.c_str());
          exit(got == w.state ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(PciBus, D1GoesThroughD0ToD3) {
  attach({"0:5.0 1234:0001 ff0000 " + pm(0x0202, 1)}, {}, [] { pci_do_power_nodriver = 3; });
  // The first line comes from restoring the header when the device is added, the second from the
  // policy for functions without a driver. Comparing positions in the text proves their order.
  size_t first = out_.find("pci0:5:0: Transition from D1 to D0\n");
  size_t second = out_.find("pci0:5:0: Transition from D0 to D3\n");
  EXPECT_NE(first, std::string::npos) << out_;
  EXPECT_NE(second, std::string::npos) << out_;
  EXPECT_LT(first, second);
  pci_do_power_nodriver = 0;
}

TEST_F(PciBus, SuspendSavesAndResumeRestoresWithoutPowerChanges) {
  attach({"0:5.0 1234:0001 ff0000 mem=0x10:mem:0x1000 cfgw=0x10:0xe0000000 cmd=2 cfg=0x0c:8 " + pm(0x0002, 0)});
  EXPECT_EQ(pci_suspend(bus_), 0);
  EXPECT_EQ(board_pci_cfg(0, 5, 0, 0x44, 1) & 3, 0u);  // no power-management device
  // The function loses its configuration while suspended.
  board_pci_cfg_set(0, 5, 0, PCIR_BAR(0), 4, 0);
  // Cleared through the board, behind the kernel's back, so the values checked after the resume
  // can come only from the copy saved at suspend.
  board_pci_cfg_set(0, 5, 0, PCIR_COMMAND, 2, 0);
  board_pci_cfg_set(0, 5, 0, PCIR_CACHELNSZ, 1, 0);
  EXPECT_EQ(pci_resume(bus_), 0);
  EXPECT_EQ(board_pci_cfg(0, 5, 0, PCIR_BAR(0), 4), 0xe0000000u);
  EXPECT_EQ(board_pci_cfg(0, 5, 0, PCIR_COMMAND, 2), 2u);
  EXPECT_EQ(board_pci_cfg(0, 5, 0, PCIR_CACHELNSZ, 1), 8u);
}

// The board's expansion ROM is sized as hardware sizes it; the header's
// save and restore brings its base and enable bit back. Memory windows and
// an enabled ROM answer at their programmed base only while memory decoding
// is on.
TEST_F(PciBus, ExpansionRomAndMemoryWindowsOfTheBoard) {
  attach({"0:5.0 1234:0001 ff0000 mem=0x10:mem64:0x1000 cfgw=0x10:0xe0000004 rom=0x8000 cmd=2"});
  board_pci_cfg_set(0, 5, 0, PCIR_BIOS, 4, 0);
  // Writing all ones is how the size is found: a 32 KiB ROM keeps address bits 15 and up and the
  // enable bit 0, so 0xffff8001 reads back.
  pci_write_config(rec(5)->cfg.dev, PCIR_BIOS, 0xffffffff, 4);
  EXPECT_EQ(board_pci_cfg(0, 5, 0, PCIR_BIOS, 4), 0xffff8001u);
  // Base 0xe0100000 with the enable bit set.
  pci_write_config(rec(5)->cfg.dev, PCIR_BIOS, 0xe0100001, 4);
  int b = -1, s = -1, f = -1;
  // The last word of the 4 KiB window and the first address past it, then the same two for the 32
  // KiB ROM, which ends at 0xe0108000.
  EXPECT_TRUE(board_pci_mem_owner(0xe0000ffc, &b, &s, &f));
  EXPECT_EQ(s, 5);
  EXPECT_FALSE(board_pci_mem_owner(0xe0001000, &b, &s, &f));
  EXPECT_TRUE(board_pci_mem_owner(0xe0107ffc, &b, &s, &f));
  EXPECT_FALSE(board_pci_mem_owner(0xe0108000, &b, &s, &f));
  pci_cfg_save(rec(5)->cfg.dev, rec(5), 0);
  board_pci_cfg_set(0, 5, 0, PCIR_COMMAND, 2, 0);
  EXPECT_FALSE(board_pci_mem_owner(0xe0000000, &b, &s, &f));
  board_pci_cfg_set(0, 5, 0, PCIR_BIOS, 4, 0);
  pci_cfg_restore(rec(5)->cfg.dev, rec(5));
  EXPECT_EQ(board_pci_cfg(0, 5, 0, PCIR_BIOS, 4), 0xe0100001u);
  // The ROM answers only while memory decoding is on, so the restore must have brought back the
  // command register too.
  EXPECT_TRUE(board_pci_mem_owner(0xe0100000, &b, &s, &f));
}

}  // namespace

namespace {

TEST_F(PciBus, ShowPciregsListsEveryFunction) {
  attach({"0:5.0 1234:5678 0c0510 cfg=0x2c:0x11 cfg=0x2e:0x22 cfg=0x08:0x03", "0:6.0 4321:0002 ff0000"});
  struct db_command *cmd = db_show_command_find("pciregs");
  ASSERT_NE(cmd, nullptr);
  // Called directly with no address given. kdb_active is not set, so the list is not paged.
  std::string text = console([&] { cmd->fcn(0, false, -1, ""); });
  // The board's two bridges have no driver either and take none0 and none1. card is the subdevice
  // above the subvendor, and chip the device above the vendor.
  EXPECT_NE(text.find("none2@pci0:5:0:\tclass=0x0c0510 card=0x00220011 chip=0x56781234 rev=0x03 hdr=0x00\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("none3@pci0:6:0:\tclass=0xff0000 card=0x00000000 chip=0x00024321 rev=0x00 hdr=0x00\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("none4"), std::string::npos) << text;
}

// At the debugger's prompt the dump goes page by page, and "q" at the
// pager's prompt ends it.
TEST_F(PciBus, ShowPciregsStopsAtThePagersQuit) {
  std::vector<std::string> functions;
  for (int slot = 1; slot <= 24; slot++) {
    char spec[64];
    snprintf(spec, sizeof spec, "0:%d.0 1234:%04x ff0000", slot, slot);
    functions.push_back(spec);
  }
  attach(functions);
  // The list must be longer than one page of the pager.
  ASSERT_GT(pci_numdevs, 22u);
  struct db_command *cmd = db_show_command_find("pciregs");
  ASSERT_NE(cmd, nullptr);
  board_uart_clear_input();
  // The answer has to be queued before the command starts, because the command does not return
  // until the pager has read it.
  board_uart_queue_input("q");
  kdb_active = 1;
  std::string text = console([&] { cmd->fcn(0, false, -1, ""); });
  kdb_active = 0;
  // Switches paging off, so that later debugger output does not stop at a prompt.
  db_setup_paging(nullptr, nullptr, -1);
  size_t more = text.find("--More--");
  ASSERT_NE(more, std::string::npos) << text;
  size_t lines = 0;
  // A function's line contains @pci once, so counting the marker counts the lines.
  for (size_t at = text.find("@pci"); at != std::string::npos; at = text.find("@pci", at + 1)) lines++;
  EXPECT_EQ(lines, 20u) << text;  // a page, and no line after the quit
  EXPECT_EQ(text.find("@pci", more), std::string::npos) << text;
}

}  // namespace

namespace {

// Globals because dogreset is a plain function pointer with no argument for context. The test sets
// the count to 0 before the probe.
int dogreset_calls, dogreset_arg;
void record_dogreset(int t) {
  dogreset_calls++;
  dogreset_arg = t;
}

// The drivers that act when the bus probes a function.
class PciProbe : public PciBus {
 protected:
  // The probe of the named driver class on slot 5, under boot-verbose.
  int probe(kobj_class_t d, std::string *text) {
    // The child already exists from enumeration. Here it gets the driver and is probed, but the
    // driver is not attached.
    device_t child = rec(5)->cfg.dev;
    int result = 0;
    *text = console([&] {
      EXPECT_EQ(device_set_driver(child, d), 0);
      result = DEVICE_PROBE(child);
    });
    return result;
  }
};

TEST_F(PciProbe, TheIsaBridgeAndTheWatchdog) {
  struct row {
    const char *dev;
    // Probe results of zero or below are bids and the highest wins, so -10000 lets a more specific
    // driver take the device. ENXIO declines.
    int result;
    // True when the probe stored the device in bios_dev and called the watchdog hook once with -1.
    // The second row shows that this also happens when the probe then declines.
    bool handed;
    const char *text;
  } rows[] = {
      {"0:5.0 8086:2440 060100", -10000, true, ""},
      {"0:5.0 8086:2480 068000", ENXIO, true, ""},
      {"0:5.0 8086:7000 068000", -10000, false, "PCI-ISA bridge with incorrect subclass 0x80\n"},
      {"0:5.0 1234:0001 060100", -10000, false, ""},
      {"0:5.0 1234:0001 068000", ENXIO, false, ""},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.dev);
    EXPECT_EXIT(
        {
          attach({w.dev});
          bios_dev = nullptr;
          dogreset = record_dogreset;
          dogreset_calls = 0;
          std::string text;
          int result = probe(&isab_driver, &text);
          bool handed = bios_dev == rec(5)->cfg.dev && dogreset_calls == 1 && dogreset_arg == -1;
          bool ok = result == w.result && handed == w.handed && (!w.handed || true) && text == w.text;
          if (w.result == -10000) ok &= strcmp(device_get_desc(rec(5)->cfg.dev), "PCI-ISA bridge") == 0;
          if (!w.handed) ok &= dogreset_calls == 0;
          if (!ok) fprintf(stderr, "result %d handed %d\n%s", result, handed, text.c_str());
          exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(PciProbe, NatomaFixup) {
  struct row {
    const char *dev;
    // Register 0x50 before and after the probe. The correction sets bit 15 and keeps the others;
    // with the bit already set nothing is printed.
    uint32_t before, after;
    const char *text;
  } rows[] = {
      {"0:5.0 8086:1237 060000", 0x0010, 0x8010, "Correcting Natoma config for non-SMP\n"},
      {"0:5.0 8086:1237 060000", 0x8010, 0x8010, ""},
      {"0:5.0 8086:1238 060000", 0x0010, 0x0010, ""},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.before);
    EXPECT_EXIT(
        {
          attach({w.dev});
          board_pci_cfg_set(0, 5, 0, 0x50, 2, w.before);
          std::string text;
          int result = probe(&fixup_pci_driver, &text);
          uint32_t after = board_pci_cfg(0, 5, 0, 0x50, 2);
          bool ok = result == ENXIO && after == w.after && text == w.text;
          if (!ok) fprintf(stderr, "result %d 0x50=%x\n%s", result, after, text.c_str());
          exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(PciProbe, IgnoredFunctionsAreClaimedQuietly) {
  attach({"0:5.0 1042:1000 010180"});
  std::string text;
  EXPECT_EQ(probe(&ignore_pci_driver, &text), -10000);
  EXPECT_STREQ(device_get_desc(rec(5)->cfg.dev), "ignored");
  // A quiet device is not announced when it attaches.
  EXPECT_TRUE(device_is_quiet(rec(5)->cfg.dev));
  EXPECT_EQ(text, "");
}

TEST_F(PciProbe, OtherFunctionsAreNotIgnored) {
  // The device id is one above the ignored one, which shows that the vendor alone does not decide.
  attach({"0:5.0 1042:1001 010180"});
  std::string text;
  EXPECT_EQ(probe(&ignore_pci_driver, &text), ENXIO);
}

}  // namespace

#include "dev/pci/pciio.h"
#include "platform/qrv_re.h"
#include "platform/qrv_re_ops.h"

extern int securelevel;

namespace {

// Open flags as the kernel passes them: bit 0 for reading, bit 1 for writing.
constexpr int kRead = 0x1, kReadWrite = 0x3;

// /dev/pci's requests, on the board's two functions and two of the test's.
class PciDevice : public PciBus {
 protected:
  struct ucred cred = {};
  struct pci_conf_entry *buf_ = nullptr;
  void SetUp() override {
    // Slot 5 has one port register. Slot 6 has a port register followed by a 64-bit memory
    // register, the kind that reprogramming refuses.
    attach({"0:5.0 1234:0001 ff0000 io=0x14:0x2000:32 pin=A line=9 cfg=0x2c:0x11",
            "0:6.0 5678:0002 ff0000 io=0x10:0x3000:16 mem=0x14:mem64:0x1000 cfgw=0x14:0xe0000004 cmd=3"});
    // The open and ioctl calls are made on behalf of td, which therefore needs credentials.
    td.td_ucred = &cred;
    // Allocated from kernel memory because the request carries the buffer's address as a number
    // that must convert back to the same pointer.
    buf_ = static_cast<struct pci_conf_entry *>(kern_malloc(48 * sizeof *buf_, M_TEMP, M_WAITOK | M_ZERO));
  }
  void TearDown() override {
    // The buffer goes first, since the base class deletes the kernel it was allocated from.
    kern_free(buf_, M_TEMP);
    securelevel = 0;
    PciBus::TearDown();
  }
  struct pci_getconf_req request(uint32_t bytes) {
    // Offset, generation and pattern fields stay 0: a listing from the start without a filter.
    struct pci_getconf_req req = {};
    req.match_buf_len = bytes;
    req.matches = pci_req_addr(buf_);
    return req;
  }
  std::string listed(const struct pci_getconf_req &req) {
    std::string s;
    // buf_ is not cleared between calls, so entries past num_matches may be left over from an
    // earlier one.
    for (uint32_t i = 0; i < req.num_matches; i++)
      s += std::to_string(buf_[i].pc_dev) + "." + std::to_string(buf_[i].pc_func) + " ";
    return s;
  }
  int ioctl(u_long cmd, void *arg, int flags = kReadWrite) {
    return pci_ioctl(nullptr, cmd, static_cast<caddr_t>(arg), flags, &td);
  }
};

TEST_F(PciDevice, ListingInPiecesAndAfterAChange) {
  ASSERT_EQ(pci_numdevs, 4u);
  ASSERT_EQ(reinterpret_cast<uintptr_t>(buf_), pci_req_addr(buf_)) << "kernel memory above 4 GiB";
  // 100 bytes hold two entries.
  struct pci_getconf_req req = request(100);
  ASSERT_EQ(pci_get_bulk_dev_info(&req), 0);
  EXPECT_EQ(listed(req), "0.0 1.0 ");
  EXPECT_EQ(req.status, uint32_t{PCI_GETCONF_MORE_DEVS});
  // The request carries its own position. Passing the same structure again continues at the third
  // function.
  EXPECT_EQ(req.offset, 2u);
  EXPECT_EQ(req.generation, pci_generation);
  ASSERT_EQ(pci_get_bulk_dev_info(&req), 0);
  EXPECT_EQ(listed(req), "5.0 6.0 ");
  EXPECT_EQ(req.status, uint32_t{PCI_GETCONF_LAST_DEVICE});
  EXPECT_EQ(memcmp(&buf_[0], &rec(5)->conf, sizeof buf_[0]), 0);
  // Past the end: nothing more.
  ASSERT_EQ(pci_get_bulk_dev_info(&req), 0);
  EXPECT_EQ(req.num_matches, 0u);
  EXPECT_EQ(req.status, uint32_t{PCI_GETCONF_LAST_DEVICE});
  // A function goes between two calls: the list changed, nothing listed.
  req = request(100);
  ASSERT_EQ(pci_get_bulk_dev_info(&req), 0);
  // Freeing the record changes pci_generation, while the request still holds the number from its
  // first call. That mismatch is what the next call reports.
  ASSERT_EQ(pci_freecfg(rec(6)), 0);
  ASSERT_EQ(pci_get_bulk_dev_info(&req), 0);
  EXPECT_EQ(req.status, uint32_t{PCI_GETCONF_LIST_CHANGED});
  EXPECT_EQ(req.num_matches, 0u);
  // The whole list in one call into the board's 48-entry buffer.
  req = request(48 * sizeof(struct pci_conf_entry));
  ASSERT_EQ(pci_get_bulk_dev_info(&req), 0);
  EXPECT_EQ(listed(req), "0.0 1.0 5.0 ");
  EXPECT_EQ(req.status, uint32_t{PCI_GETCONF_LAST_DEVICE});
  EXPECT_EQ(pci_get_bulk_dev_info(nullptr), EINVAL);
}

TEST_F(PciDevice, PatternsOfAListing) {
  auto *pats = static_cast<struct pci_match_conf *>(kern_malloc(4 * sizeof(struct pci_match_conf), M_TEMP, M_WAITOK | M_ZERO));
  // The four patterns are alike and match the function at 6.0, which must still be listed once and
  // not four times.
  for (int i = 0; i < 4; i++) {
    pats[i].flags = PCI_GETCONF_MATCH_VENDOR;
    pats[i].pc_vendor = 0x5678;
  }
  // Four patterns for four functions: a program is refused, the kernel is not.
  struct pci_getconf_req req = request(400);
  req.num_patterns = 4;
  req.pat_buf_len = 4 * sizeof(struct pci_match_conf);
  req.patterns = pci_req_addr(pats);
  // A leftover value, to show that a refused request has its count set to 0.
  req.num_matches = 7;
  EXPECT_EQ(ioctl(PCI_IOC_GETCONF, &req, kRead), EINVAL);
  EXPECT_EQ(req.status, uint32_t{PCI_GETCONF_ERROR});
  EXPECT_EQ(req.num_matches, 0u);
  // Cleared so that the error status of the refused call cannot be taken for a new one.
  req.status = 0;
  ASSERT_EQ(pci_get_bulk_dev_info(&req), 0);
  EXPECT_EQ(listed(req), "6.0 ");
  // Lengths that disagree with the count.
  struct row {
    // One pattern is 36 bytes, so two need 72. For the third row, 0x40000001 * 36 = 9 * 2^32 + 36,
    // which leaves 36 in 32 bits. The length then seems to fit, and the request must be refused
    // all the same.
    uint32_t count, length;
    const char *message;
  } rows[] = {
      {2, 36, "pci_ioctl: pat_buf_len 36 != num_patterns (2) * sizeof(struct pci_match_conf) (36)\n"
              "pci_ioctl: pat_buf_len should be = 72\npci_ioctl: do your headers match your kernel?\n"},
      // 36 times this count wraps to 36 in 32 bits.
      {0x40000001, 36, "pci_ioctl: pat_buf_len 36 != num_patterns (1073741825) * sizeof(struct pci_match_conf) (36)\n"
                       "pci_ioctl: pat_buf_len should be = 36\npci_ioctl: do your headers match your kernel?\n"},
      {2, 0, "pci_ioctl: invalid GETCONF arguments\n"},
      {0, 36, "pci_ioctl: invalid GETCONF arguments\n"},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.message);
    req = request(400);
    req.num_patterns = w.count, req.pat_buf_len = w.length, req.patterns = pci_req_addr(pats);
    int error = 0;
    EXPECT_EQ(console([&] { error = pci_get_bulk_dev_info(&req); }), w.message);
    EXPECT_EQ(error, EINVAL);
    EXPECT_EQ(req.status, uint32_t{PCI_GETCONF_ERROR});
    req.status = 0;
    // Through the ioctl the same errors come back without a message, so a program cannot fill the
    // console.
    EXPECT_EQ(console([&] { error = ioctl(PCI_IOC_GETCONF, &req); }), "");
    EXPECT_EQ(error, EINVAL);
    EXPECT_EQ(req.status, uint32_t{PCI_GETCONF_ERROR});
  }
  kern_free(pats, M_TEMP);
}

TEST(PciConfMatch, FieldsByFlags) {
  struct pci_conf_entry e = {};
  e.pc_bus = 1, e.pc_dev = 2, e.pc_func = 3, e.pc_vendor = 0x8086, e.pc_device = 0x1229, e.pc_class = 2;
  strcpy(e.pd_name, "fxp");
  e.pd_unit = 1;
  struct row {
    // A set bit selects a field to compare, 0x08 the driver name and 0x20 the vendor. With 0x20
    // alone the wrong name does not matter. No bits at all means no match, not a match with
    // everything.
    uint32_t flags;
    const char *name;
    uint16_t vendor;
    // 0 is a match and 1 is none, as with strcmp().
    int expect;
  } rows[] = {
      {0x28, "fxp", 0x8086, 0}, {0x28, "fxp", 0x10b7, 1}, {0x28, "em", 0x8086, 1}, {0x20, "em", 0x8086, 0},
      {0x00, "fxp", 0x8086, 1}, {0xff, "fxp", 0x8086, 0}, {0x10, "", 0, 0},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.flags);
    struct pci_match_conf p = {};
    p.pc_sel = {1, 2, 3};
    strcpy(p.pd_name, w.name);
    p.pd_unit = 1, p.pc_vendor = w.vendor, p.pc_device = 0x1229, p.pc_class = 2, p.flags = w.flags;
    EXPECT_EQ(pci_conf_match(&p, 1, &e), w.expect);
    // A pattern that never matches before it changes nothing.
    struct pci_match_conf two[2] = {{}, p};
    EXPECT_EQ(pci_conf_match(two, 2, &e), w.expect);
  }
  struct pci_match_conf any = {};
  any.flags = PCI_GETCONF_MATCH_BUS;
  any.pc_sel.pc_bus = 1;
  // An empty pattern list, a null list and a null entry count as no match.
  EXPECT_EQ(pci_conf_match(&any, 0, &e), 1);
  EXPECT_EQ(pci_conf_match(nullptr, 1, &e), 1);
  EXPECT_EQ(pci_conf_match(&any, 1, nullptr), 1);
}

TEST_F(PciDevice, RegisterAccessOpensAndPermissions) {
  struct pci_cfg_io_req io = {{0, 5, 0}, 0, PCIR_DEVVENDOR, 4, 0};
  ASSERT_EQ(ioctl(PCI_IOC_READ, &io), 0);
  // The device id is in the upper half and the vendor in the lower.
  EXPECT_EQ(io.pi_data, 0x00011234u);
  io = {{0, 5, 0}, 0, PCIR_INTLINE, 1, 12};
  ASSERT_EQ(ioctl(PCI_IOC_WRITE, &io), 0);
  EXPECT_EQ(board_pci_cfg(0, 5, 0, PCIR_INTLINE, 1), 12u);
  // Absent functions read all ones and cannot be written.
  io = {{0, 9, 0}, 0, 0, 4, 0};
  EXPECT_EQ(ioctl(PCI_IOC_READ, &io), 0);
  EXPECT_EQ(io.pi_data, 0xffffffffu);
  EXPECT_EQ(ioctl(PCI_IOC_WRITE, &io), ENODEV);
  // The request still names the absent function, but a width of 3 is refused even for reading.
  io.pi_width = 3;
  EXPECT_EQ(ioctl(PCI_IOC_READ, &io), EINVAL);
  // Read-only opens may only list.
  io = {{0, 5, 0}, 0, 0, 4, 0};
  struct pci_bsf_sel sel = {0, 5, 0};
  struct pci_cached_info_req info = {};
  EXPECT_EQ(ioctl(PCI_IOC_READ, &io, kRead), EPERM);
  EXPECT_EQ(ioctl(PCI_IOC_WRITE, &io, kRead), EPERM);
  EXPECT_EQ(ioctl(PCI_IOC_REINIT, &sel, kRead), EPERM);
  EXPECT_EQ(ioctl(PCI_IOC_CACHED_INFO, &info, kRead), EPERM);
  struct pci_getconf_req req = request(0);
  EXPECT_EQ(ioctl(PCI_IOC_GETCONF, &req, kRead), 0);
  // A request number that the device does not define.
  EXPECT_EQ(ioctl(_IOWR('p', 9, struct pci_bsf_sel), &sel), ENOTTY);
  // Writing needs a security level of 1 at most.
  for (int level : {-1, 0, 1, 2, 3}) {
    SCOPED_TRACE(level);
    securelevel = level;
    EXPECT_EQ(pci_open(nullptr, kRead, 0, &td), 0);
    EXPECT_EQ(pci_open(nullptr, kReadWrite, 0, &td), level > 1 ? EPERM : 0);
  }
  EXPECT_EQ(pci_close(nullptr, kRead, 0, &td), 0);
}

TEST_F(PciDevice, CachedResources) {
  struct pci_cached_info_req info = {};
  info.pc_sel = {0, 5, 0};
  // A filler, so that the zeros expected below for unused registers must have been written by the
  // call.
  for (uint32_t &b : info.bar) b = 0xdead;
  ASSERT_EQ(ioctl(PCI_IOC_CACHED_INFO, &info), 0);
  EXPECT_EQ(info.nummaps, 6u);
  EXPECT_EQ(info.bar[0], 0u);
  // The bases come without the register's low type bits: port register 0x14 gives 0x2000, and the
  // 64-bit register of slot 6 gives 0xe0000000.
  EXPECT_EQ(info.bar[1], 0x2000u);
  for (int i = 2; i < 6; i++) EXPECT_EQ(info.bar[i], 0u);
  EXPECT_EQ(info.intline, 9u);
  info.pc_sel = {0, 6, 0};
  ASSERT_EQ(ioctl(PCI_IOC_CACHED_INFO, &info), 0);
  EXPECT_EQ(info.bar[0], 0x3000u);
  EXPECT_EQ(info.bar[1], 0xe0000000u);
  info.pc_sel = {0, 9, 0};
  EXPECT_EQ(ioctl(PCI_IOC_CACHED_INFO, &info), ENODEV);
  EXPECT_EQ(pci_get_cached_dev_info(nullptr), EINVAL);
}

TEST_F(PciDevice, ReprogrammingAFunctionThatLostItsConfiguration) {
  struct pci_bsf_sel five = {0, 5, 0}, six = {0, 6, 0}, none = {0, 9, 0};
  ASSERT_NE(board_pci_cfg(0, 5, 0, PCIR_COMMAND, 2) & PCIM_CMD_PORTEN, 0u);
  // Decode still on: configured, nothing written.
  // A lost I/O register keeps its space bit.
  board_pci_cfg_set(0, 5, 0, PCIR_BAR(1), 4, 1);
  board_pci_cfg_set(0, 5, 0, PCIR_INTLINE, 1, 0);
  // Success, but nothing is restored. Because decoding is still on, the damaged base and the
  // zeroed interrupt line stay as they are.
  ASSERT_EQ(ioctl(PCI_IOC_REINIT, &five), 0);
  EXPECT_EQ(board_pci_cfg(0, 5, 0, PCIR_BAR(1), 4), 1u);
  EXPECT_EQ(board_pci_cfg(0, 5, 0, PCIR_INTLINE, 1), 0u);
  // Lost: the registers come back from the record.
  board_pci_cfg_set(0, 5, 0, PCIR_COMMAND, 2, 0);
  board_pci_cfg_set(0, 5, 0, PCIR_SUBVEND_0, 2, 0);
  ASSERT_EQ(ioctl(PCI_IOC_REINIT, &five), 0);
  // The low two bits are the type bits of a port register and not part of the address.
  EXPECT_EQ(board_pci_cfg(0, 5, 0, PCIR_BAR(1), 4) & ~3u, 0x2000u);
  EXPECT_EQ(board_pci_cfg(0, 5, 0, PCIR_INTLINE, 1), 9u);
  EXPECT_EQ(board_pci_cfg(0, 5, 0, PCIR_SUBVEND_0, 2), 0x11u);
  EXPECT_EQ(board_pci_cfg(0, 5, 0, PCIR_COMMAND, 2), rec(5)->cfg.cmdreg);
  // A 64-bit register stops it after the ones before it are back.
  board_pci_cfg_set(0, 6, 0, PCIR_COMMAND, 2, 0);
  board_pci_cfg_set(0, 6, 0, PCIR_BAR(0), 4, 1);
  // A marker. It is still there after the failure, which shows that the interrupt line is written
  // after the base registers and was not reached.
  board_pci_cfg_set(0, 6, 0, PCIR_INTLINE, 1, 0x33);
  EXPECT_EQ(ioctl(PCI_IOC_REINIT, &six), EINVAL);
  EXPECT_EQ(board_pci_cfg(0, 6, 0, PCIR_BAR(0), 4) & ~3u, 0x3000u);
  EXPECT_EQ(board_pci_cfg(0, 6, 0, PCIR_INTLINE, 1), 0x33u);
  EXPECT_EQ(ioctl(PCI_IOC_REINIT, &none), ENODEV);
  EXPECT_EQ(pci_confreinit(nullptr), EINVAL);
  // A function that does not answer.
  EXPECT_EQ(pci_readd_map(nullptr, &rec(5)->cfg, PCIR_BAR(2)), 0);
  // All ones in a base register is what an absent function would return, and the call reports it
  // with 1.
  board_pci_cfg_set(0, 5, 0, PCIR_BAR(2), 4, 0xffffffff);
  EXPECT_EQ(pci_readd_map(nullptr, &rec(5)->cfg, PCIR_BAR(2)), 1);
}

// The board support walks the listing of every function: a supported
// device gives the slot table its bus, a fifth root-port function before
// it fails the walk.
TEST_F(PciBus, TheBoardSupportWalksTheListing) {
  // Header type 0x81 is a bridge with the multi-function bit. Without that bit function 4 of slot
  // 28 would not be enumerated.
  attach({"0:28.0 8086:2660 060400 cfg=0x0e:0x81", "0:28.4 8086:2668 060400", "0:30.0 8086:8500 ff0000"});
  // Pairs of bus and slot number that end at 255. The walk must replace the 7s with the bus it
  // finds, 0, and leave the slot numbers alone.
  uint8_t tbl[] = {7, 1, 7, 2, 255, 0};
  struct re_data d = {};
  d.pci_slot_tbl = tbl;
  // d and tbl are local, so the global pointer is put back before the test ends.
  const struct re_data *was = this_re;
  this_re = &d;
  int error = -1;
  std::string text = console([&] { error = re_type13_get_pci_dev_info(); });
  // 28.4 comes before 30.0 in the list, so the walk fails before it reaches the supported device.
  EXPECT_EQ(error, 1);
  EXPECT_EQ(text, "PCI-E function number > # of slots.\n");
  // With the fifth root-port function gone, the same walk gets through to 30.0.
  ASSERT_EQ(pci_freecfg(rec(28, 4)), 0);
  EXPECT_EQ(re_type13_get_pci_dev_info(), 0);
  EXPECT_EQ(tbl[0], 0);
  EXPECT_EQ(tbl[2], 0);
  EXPECT_EQ(tbl[1], 1);
  this_re = was;
}

// On a bridge 0x2c and 0x2e hold the upper halves of its prefetchable
// window: reprogramming leaves them alone.
TEST_F(PciBridge, ReprogrammingLeavesTheWindowsUpperHalves) {
  bridge({});
  struct pci_dev_rec *r = rec(4);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->cfg.hdrtype, 1);
  board_pci_cfg_set(0, 4, 0, PCIR_COMMAND, 2, 0);
  board_pci_cfg_set(0, 4, 0, 0x2c, 4, 0x00000001);
  // A wrong interrupt line, which reprogramming has to repair. Its return to the recorded value
  // proves that the function was reprogrammed, so the unchanged 0x2c was left alone and not merely
  // never reached.
  board_pci_cfg_set(0, 4, 0, PCIR_INTLINE, 1, 0x44);
  struct pci_bsf_sel sel = {0, 4, 0};
  ASSERT_EQ(pci_confreinit(&sel), 0);
  EXPECT_EQ(board_pci_cfg(0, 4, 0, 0x2c, 4), 0x00000001u);
  EXPECT_EQ(board_pci_cfg(0, 4, 0, PCIR_INTLINE, 1), r->cfg.intline);
}

}  // namespace
