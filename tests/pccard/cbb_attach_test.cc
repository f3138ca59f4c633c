// The bridge's PCI attach on kernel threads: a bridge below a test PCI bus
// (its configuration registers, a socket block answered through the
// board's register accessors, an interrupt manager with the board's rules)
// below a test host bridge: the card buses it adds, the CardBus bus numbers
// it hands out, the interrupt it takes, the quiet socket it leaves, the
// event thread it starts; the wake-up to D0, the configuration dump, and
// the ISA attachment that never takes a controller.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dev/pccard/card_if.h"
#include "dev/pccbb/pccbbvar.h"
#include "dev/pci/pci_if.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "i386/include/nexusvar.h"
#include "isa/isa_if.h"
#include "isa/isavar.h"
#include "kern/bus_if.h"
#include "kernel_threads.h"
#include "platform/qrv_re.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kobj.h"
#include "sys/module.h"
#include "sys/rman.h"
#include "sys/systm.h"

namespace cbb_attach_fixture {

constexpr uint32_t kSocketPa = 0xF0001000;  // where the test PCI bus puts every socket block

// One bridge function: configuration registers and socket block.
struct bridge_fn {
  uint8_t cfg[256];
  uint32_t sock[0x1000 / 4];
  int powerstate;
  rman_resource sockres, irqres;
  int irq_set = -1;  // the IRQ a set_resource of rid 0 gave, -1 none
};
bridge_fn fns[8];
bridge_fn *socket_of_pa;  // the block the board accessors answer for
int free_irq;             // what the parent gives for "any", -1 none
int irq15_allowed;
int host_bus;
std::vector<std::string> attached_buses;
driver_intr_t *bridge_handler;
int bridge_intr_flags;

bridge_fn &fn_of(device_t child) { return fns[device_get_unit(child)]; }

}  // namespace cbb_attach_fixture

using cbb_attach_fixture::kSocketPa;
using cbb_attach_fixture::socket_of_pa;

// The socket block as the board would answer it by physical address.
extern "C" uint32_t __wrap_board_mmio_read32(uint64_t pa) {
  return socket_of_pa->sock[(pa - kSocketPa) / 4 % 0x400];
}
extern "C" void __wrap_board_mmio_write32(uint64_t pa, uint32_t v) {
  uint32_t &r = socket_of_pa->sock[(pa - kSocketPa) / 4 % 0x400];
  // Socket Event: a 1 clears.
  r = pa - kSocketPa == CBB_SOCKET_EVENT ? (r & ~v) : v;
}
extern "C" uint32_t __wrap_board_mmio_read(uint64_t pa, int width) {
  auto *b = reinterpret_cast<uint8_t *>(socket_of_pa->sock);
  uint32_t v = 0;
  for (int i = 0; i < width; i++) v |= static_cast<uint32_t>(b[(pa - kSocketPa + i) & 0xFFF]) << (8 * i);
  return v;
}
extern "C" void __wrap_board_mmio_write(uint64_t pa, int width, uint32_t v) {
  auto *b = reinterpret_cast<uint8_t *>(socket_of_pa->sock);
  for (int i = 0; i < width; i++) b[(pa - kSocketPa + i) & 0xFFF] = static_cast<uint8_t>(v >> (8 * i));
}

namespace cbb_attach_fixture {

// ---- The test host bridge and PCI bus ----

int thost_read_ivar(device_t, device_t, int which, uintptr_t *v) {
  if (which != 0) return ENOENT;
  *v = static_cast<uintptr_t>(host_bus);
  return 0;
}

uint32_t bridge_devid = 0xAC1C104C;
int tpci_read_ivar(device_t, device_t child, int which, uintptr_t *v) {
  switch (which) {
    case PCI_IVAR_DEVID: *v = bridge_devid; return 0;
    case PCI_IVAR_SUBCLASS: *v = 7; return 0;
    case PCI_IVAR_PROGIF: *v = 0; return 0;
  }
  return ENOENT;
}
uint32_t tpci_read_config(device_t, device_t child, int reg, int width) {
  uint32_t v = 0;
  for (int i = width - 1; i >= 0; i--) v = v << 8 | fn_of(child).cfg[(reg + i) & 0xFF];
  return v;
}
void tpci_write_config(device_t, device_t child, int reg, uint32_t v, int width) {
  for (int i = 0; i < width; i++) fn_of(child).cfg[(reg + i) & 0xFF] = static_cast<uint8_t>(v >> (8 * i));
}
int tpci_get_powerstate(device_t, device_t child) { return fn_of(child).powerstate; }
int tpci_set_powerstate(device_t, device_t child, int state) {
  bridge_fn &f = fn_of(child);
  f.powerstate = state;
  // Leaving D3 loses the chip's configuration.
  memset(f.cfg + 0x10, 0, 4);
  memset(f.cfg + 0x3C, 0, 4);
  return 0;
}
rman_resource *tpci_alloc(device_t, device_t child, int type, int *rid, uint32_t start, uint32_t end, uint32_t,
                          u_int flags) {
  bridge_fn &f = fn_of(child);
  if (type == SYS_RES_MEMORY && *rid == 0x10 && socket_of_pa == &f) {
    f.sockres = rman_resource{};
    f.sockres.r_start = kSocketPa;
    f.sockres.r_end = kSocketPa + 0xFFF;
    f.sockres.r_bustag = I386_BUS_SPACE_MEM;
    f.sockres.r_flags = flags;
    return &f.sockres;
  }
  if (type != SYS_RES_IRQ || *rid != 0) return nullptr;
  int irq = -1;
  if (start == 15 && end == 15) irq = irq15_allowed && f.irq_set == 15 ? 15 : -1;
  else if (start == 0 && end == ~0u) irq = free_irq;
  if (irq < 0) return nullptr;
  f.irqres = rman_resource{};
  f.irqres.r_start = f.irqres.r_end = static_cast<uint32_t>(irq);
  f.irqres.r_flags = flags;
  return &f.irqres;
}
int tpci_release(device_t, device_t child, int type, int, rman_resource *r) {
  r->r_flags = 0;
  r->r_start = 0xdead;
  return 0;
}
int tpci_set_resource(device_t, device_t child, int type, int rid, uint32_t start, uint32_t) {
  if (type == SYS_RES_IRQ && rid == 0) fn_of(child).irq_set = static_cast<int>(start);
  return 0;
}
int tpci_setup_intr(device_t, device_t, rman_resource *, int flags, driver_intr_t *intr, void *, void **cookiep) {
  bridge_handler = intr;
  bridge_intr_flags = flags;
  *cookiep = &bridge_handler;
  return 0;
}
int tpci_teardown_intr(device_t, device_t, rman_resource *, void *) {
  bridge_handler = nullptr;
  return 0;
}
int ok(device_t) { return 0; }

const kobj_method_entry thost_methods[] = {
    KOBJMETHOD(device_probe, ok),
    KOBJMETHOD(device_attach, ok),
    KOBJMETHOD(bus_read_ivar, thost_read_ivar),
    KOBJMETHOD_END,
};
kobj_class thost_driver = {"thost", thost_methods, 0, nullptr, 0, nullptr};

const kobj_method_entry tpci_methods[] = {
    KOBJMETHOD(device_probe, ok),
    KOBJMETHOD(device_attach, ok),
    KOBJMETHOD(bus_read_ivar, tpci_read_ivar),
    KOBJMETHOD(bus_alloc_resource, tpci_alloc),
    KOBJMETHOD(bus_release_resource, tpci_release),
    KOBJMETHOD(bus_set_resource, tpci_set_resource),
    KOBJMETHOD(bus_setup_intr, tpci_setup_intr),
    KOBJMETHOD(bus_teardown_intr, tpci_teardown_intr),
    KOBJMETHOD(pci_read_config, tpci_read_config),
    KOBJMETHOD(pci_write_config, tpci_write_config),
    KOBJMETHOD(pci_get_powerstate, tpci_get_powerstate),
    KOBJMETHOD(pci_set_powerstate, tpci_set_powerstate),
    KOBJMETHOD_END,
};
kobj_class tpci_driver = {"tpci", tpci_methods, 0, nullptr, 0, nullptr};

// The two card buses, recording that they attached and each card handed
// to them.
int card_bus_attach(device_t dev) {
  attached_buses.push_back(device_get_name(dev));
  return 0;
}
std::vector<std::string> cards;
int card_attach_card(device_t dev) {
  cards.push_back(device_get_name(dev));
  return 0;
}
int card_detach_card(device_t) { return 0; }
const kobj_method_entry tbus_methods[] = {
    KOBJMETHOD(device_probe, ok),
    KOBJMETHOD(device_attach, card_bus_attach),
    KOBJMETHOD(device_detach, ok),
    KOBJMETHOD(card_attach_card, card_attach_card),
    KOBJMETHOD(card_detach_card, card_detach_card),
    KOBJMETHOD_END,
};
kobj_class tcardbus_driver = {"cardbus", tbus_methods, 0, nullptr, 0, nullptr};
kobj_class tpccard_driver = {"pccard", tbus_methods, 0, nullptr, 0, nullptr};

device_t the_pci;

device_t pci_bus() {
  if (the_pci == nullptr) {
    if (root_bus == nullptr) (void)root_bus_module_handler(nullptr, MOD_LOAD, nullptr);
    (void)devclass_add_driver(devclass_find("root"), &thost_driver);
    (void)devclass_add_driver(devclass_create("thost"), &tpci_driver);
    (void)devclass_add_driver(devclass_create("tpci"), &cbb_driver);
    (void)devclass_add_driver(devclass_create("cbb"), &tcardbus_driver);
    (void)devclass_add_driver(devclass_create("cbb"), &tpccard_driver);
    device_t host = device_add_child(root_bus, "thost", -1);
    EXPECT_EQ(device_probe_and_attach(host), 0);
    the_pci = device_add_child(host, "tpci", -1);
    EXPECT_EQ(device_probe_and_attach(the_pci), 0);
  }
  return the_pci;
}

struct re_data test_re;

class cbb_attach : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel_threads_start();
    (void)pci_bus();
    memset(fns, 0, sizeof fns);
    for (bridge_fn &f : fns) f.irq_set = -1;
    free_irq = 11;
    irq15_allowed = 1;
    host_bus = 0;
    attached_buses.clear();
    cards.clear();
    test_re = re_data{};
    this_re = &test_re;
    bridge_devid = 0xAC1C104C;
    (void)take_kout();
  }
  void TearDown() override {
    for (const bridge_fn &f : fns) {
      if (f.cfg[0x19] != 0) bus_numbers_given = true;
    }
    for (device_t d : bridges_) {
      if (device_is_attached(d)) EXPECT_EQ(device_detach(d), 0);
      (void)device_delete_child(the_pci, d);
    }
    kernel_threads_run();
    this_re = nullptr;
  }
  // A bridge at the next unit; its socket block answers while it attaches
  // (and afterwards, until the next).
  device_t add(int unit) {
    device_t d = device_add_child(the_pci, "cbb", unit);
    socket_of_pa = &fns[unit];
    bridges_.push_back(d);
    return d;
  }
  static cbb_softc *sc(device_t d) { return static_cast<cbb_softc *>(device_get_softc(d)); }
  std::vector<device_t> bridges_;
  // Whether a bridge of an earlier case took a bus number: the kernel's
  // counter runs on for the life of the process.
  static bool bus_numbers_given;
};
bool cbb_attach::bus_numbers_given;

// The counter starts at 2 for the first bridge of the process; after
// earlier cases it stands wherever they left it.
TEST_F(cbb_attach, UnnumberedBridgesGetTheirBusesFromOneCounter) {
  fns[1].cfg[0x18] = 5;  // a stale primary bus
  fns[3].cfg[0x19] = 7, fns[3].cfg[0x1A] = 8;  // numbered by firmware
  device_t first = add(1);
  ASSERT_EQ(device_probe_and_attach(first), 0);
  const int n = fns[1].cfg[0x19];
  if (!bus_numbers_given) EXPECT_EQ(n, 2);
  ASSERT_GE(n, 2);
  ASSERT_LE(n, 0xF0);
  struct want {
    int unit;
    int pri, sec, sub;
  };
  for (const want &w : {want{1, 0, n, n + 1}, want{2, 0, n + 2, n + 3}, want{3, 0, 7, 8}}) {
    SCOPED_TRACE(w.unit);
    device_t d = first;
    if (w.unit != 1) {
      d = add(w.unit);
      ASSERT_EQ(device_probe_and_attach(d), 0);
    }
    EXPECT_EQ(fns[w.unit].cfg[0x18], w.pri);
    EXPECT_EQ(fns[w.unit].cfg[0x19], w.sec);
    EXPECT_EQ(fns[w.unit].cfg[0x1A], w.sub);
    EXPECT_EQ(sc(d)->secbus, w.sec);
    uintptr_t ivar = 0;
    EXPECT_EQ(BUS_READ_IVAR(d, nullptr, 0, &ivar), 0);
    EXPECT_EQ(ivar, static_cast<uintptr_t>(w.sec));
  }
  // A bridge on a bus at or above the counter numbers past it.
  host_bus = n + 7;
  device_t d = add(0);
  ASSERT_EQ(device_probe_and_attach(d), 0);
  EXPECT_EQ(fns[0].cfg[0x18], n + 7);
  EXPECT_EQ(fns[0].cfg[0x19], n + 8);
  EXPECT_EQ(fns[0].cfg[0x1A], n + 9);
}

TEST_F(cbb_attach, AddsTheCardBusesQuietsTheSocketAndStartsTheThread) {
  device_t d = add(0);
  bridge_fn &f = fns[0];
  f.sock[CBB_SOCKET_EVENT / 4] = 0x0E;  // stale events
  f.sock[CBB_SOCKET_STATE / 4] = CBB_STATE_16BIT_CARD;
  reinterpret_cast<uint8_t *>(f.sock)[CBB_EXCA_OFFSET + EXCA_INTR] = EXCA_INTR_RESET;
  ASSERT_EQ(device_probe_and_attach(d), 0);
  EXPECT_STREQ(device_get_desc(d), "TI1225 PCI-CardBus Bridge");
  EXPECT_EQ(sc(d)->chipset, CB_TI12XX);
  EXPECT_EQ(attached_buses, (std::vector<std::string>{"cardbus", "pccard"}));
  EXPECT_EQ(sc(d)->exca.pccarddev, device_find_child(d, "pccard", -1));
  EXPECT_EQ(sc(d)->bst, CBB_BUS_SPACE_BOARD);
  EXPECT_EQ(sc(d)->bsh, kSocketPa);
  EXPECT_TRUE(sc(d)->exca.flags & EXCA_HAS_MEMREG_WIN);
  // The bridge's own interrupt, MP-safe in the bridge class.
  EXPECT_EQ(rman_get_start(sc(d)->irq_res), 11u);
  EXPECT_EQ(bridge_handler, cbb_intr);
  EXPECT_EQ(bridge_intr_flags, 0x240);
  // Quiet: no events pending, card-detect changes reported, the 16-bit card
  // held in reset, the socket off.
  EXPECT_EQ(f.sock[CBB_SOCKET_EVENT / 4], 0u);
  EXPECT_EQ(f.sock[CBB_SOCKET_MASK / 4], CBB_SOCKET_MASK_CD);
  EXPECT_EQ(reinterpret_cast<uint8_t *>(f.sock)[CBB_EXCA_OFFSET + EXCA_INTR] & EXCA_INTR_RESET, 0);
  EXPECT_EQ(f.sock[CBB_SOCKET_CONTROL / 4], 0u);
  // The thread, named after the bridge, looks at the socket first thing.
  kernel_threads_run();
  EXPECT_NE(sc(d)->flags & CBB_KTHREAD_RUNNING, 0u);
  EXPECT_STREQ(sc(d)->event_thread->p_comm, "cbb0");
  EXPECT_EQ(cards, std::vector<std::string>{"pccard"});
}

TEST_F(cbb_attach, TheBoardsInterruptRules) {
  struct row {
    const char *what;
    bool fixup, fallback;
    int free_irq;
    int result, irq;
    const char *says;
  };
  const row rows[] = {
      {"routed", false, false, 11, 0, 11, nullptr},
      {"wrong firmware: always 15", true, false, 11, 0, 15,
       "cbb: BIOS allocated IRQ is not correct\ncbb: Setting IRQ to 15 \n"},
      {"none, falls back to 15", false, true, -1, 0, 15, nullptr},
      {"none, no fallback", false, false, -1, ENOMEM, 0, "cbb: Unable to map IRQ...\n"},
      {"none, and 15 cannot be had", false, true, -1, ENOMEM, 0, "cbb: can't allocate interrupt\n"},
  };
  int unit = 0;
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    test_re.pccard_opt = r.fixup;
    test_re.flags[RE_F_CARDBUS_INTR >> 8] = r.fallback ? (RE_F_CARDBUS_INTR & 0xFF) : 0;
    free_irq = r.free_irq;
    irq15_allowed = r.result == 0;
    device_t d = add(unit++);
    (void)take_kout();
    EXPECT_EQ(device_probe_and_attach(d), r.result);
    const std::string out = take_kout();
    if (r.says != nullptr) EXPECT_NE(out.find(r.says), std::string::npos) << out;
    if (r.result == 0) {
      EXPECT_EQ(rman_get_start(sc(d)->irq_res), static_cast<uint32_t>(r.irq));
    } else {
      // The register memory is given back.
      EXPECT_EQ(fns[unit - 1].sockres.r_start, 0xdeadu);
    }
  }
}

TEST_F(cbb_attach, NoRegisterMemory) {
  device_t d = add(0);
  socket_of_pa = nullptr;  // the parent has no block for it
  EXPECT_EQ(device_probe_and_attach(d), ENOMEM);
  EXPECT_NE(take_kout().find("Could not map register memory\n"), std::string::npos);
  socket_of_pa = &fns[0];
}

TEST_F(cbb_attach, WakesTheChipToD0KeepingItsRegisters) {
  bridge_fn &f = fns[0];
  f.powerstate = 3;
  f.cfg[0x10] = 0x00, f.cfg[0x11] = 0x10, f.cfg[0x12] = 0x00, f.cfg[0x13] = 0xF0;
  f.cfg[0x3C] = 11, f.cfg[0x3D] = 1;
  device_t d = add(0);
  cbb_powerstate_d0(d);
  EXPECT_EQ(f.powerstate, 0);
  EXPECT_EQ(tpci_read_config(nullptr, d, 0x10, 4), 0xF0001000u);
  EXPECT_EQ(tpci_read_config(nullptr, d, 0x3C, 2), 0x010Bu);
  EXPECT_NE(take_kout().find("cbb0: chip is in D3 power mode -- setting to D0\n"), std::string::npos);
  // At D0 nothing is touched or said.
  f.cfg[0x3C] = 5;
  cbb_powerstate_d0(d);
  EXPECT_EQ(f.cfg[0x3C], 5);
  EXPECT_EQ(take_kout(), "");
}

TEST_F(cbb_attach, ConfigurationDump) {
  device_t d = add(0);
  for (int i = 0; i < 256; i++) fns[0].cfg[i] = static_cast<uint8_t>(i);
  cbb_print_config(d);
  const std::string out = take_kout();
  EXPECT_EQ(out.find("cbb0: PCI Configuration space:\n  0x00: 0x03020100 0x07060504 0x0b0a0908 0x0f0e0d0c \n  0x10: "),
            0u)
      << out;
  EXPECT_NE(out.find("\n  0xf0: 0xf3f2f1f0 0xf7f6f5f4 0xfbfaf9f8 0xfffefdfc \n"), std::string::npos) << out;
  EXPECT_EQ(out.back(), '\n');
}

// ---- The ISA attachment ----

int pnp_result;
int tisa_pnp_probe(device_t, device_t, struct isa_pnp_id *ids) {
  // Every id the attachment knows, and only those.
  int n = 0;
  while (ids[n].ip_id != 0) n++;
  EXPECT_EQ(n, 7);
  EXPECT_EQ(ids[2].ip_id, pnp_id("PNP0E00"));
  return pnp_result;
}
const kobj_method_entry tisa_methods[] = {
    KOBJMETHOD(device_probe, ok),
    KOBJMETHOD(device_attach, ok),
    KOBJMETHOD(isa_pnp_probe, tisa_pnp_probe),
    KOBJMETHOD_END,
};
kobj_class tisa_driver = {"tisa", tisa_methods, 0, nullptr, 0, nullptr};

TEST(cbb_isa, NeverAttachesEvenAListedController) {
  if (root_bus == nullptr) (void)root_bus_module_handler(nullptr, MOD_LOAD, nullptr);
  (void)devclass_add_driver(devclass_find("root"), &tisa_driver);
  device_t isa = device_add_child(root_bus, "tisa", -1);
  ASSERT_EQ(device_probe_and_attach(isa), 0);
  device_t d = device_add_child(isa, "cbb", -1);
  for (int r : {0, ENOENT}) {
    pnp_result = r;
    EXPECT_EQ(cbb_isa_probe(d), ENOMEM);
  }
  pnp_result = ENXIO;
  EXPECT_EQ(cbb_isa_probe(d), ENXIO);
  EXPECT_EQ(cbb_isa_attach(d), ENOMEM);
  EXPECT_EQ(cbb_isa_intr_mask, 0xDEB8);
  (void)device_delete_child(root_bus, isa);
}

}  // namespace cbb_attach_fixture
