// The CardBus bus over a bridge model whose secondary bus holds card
// functions with configuration space and sizable BARs: insertion reserves
// one block per kind and hands out the BARs from it, writes the starts and
// the interrupt back, and attaches a test driver; a card nobody drives is
// powered down again; BARs the CIS leaves out are found by probing; removal
// waits for a busy driver and gives everything back.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "../devfw/capture.h"
#include "../devfw/testbus.h"
#include "card_bus_fixture.h"
#include "dev/cardbus/cardbus_cis.h"
#include "dev/pccard/card_if.h"
#include "dev/pccard/power_if.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "kern/bus_if.h"
#include "kernel_names.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kobj.h"
#include "sys/rman.h"

extern "C" kobj_class cardbus_driver;

namespace {

using bytes = std::vector<uint8_t>;

struct cb_function {
  uint8_t cfg[256] = {};
  uint32_t bar_size[6] = {};
  bool bar_io[6] = {};
  bool probing[6] = {};
  void put(int at, const bytes &b) {
    for (size_t i = 0; i < b.size(); i++) cfg[at + static_cast<int>(i)] = b[i];
  }
  void put32(int at, uint32_t v) { put(at, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); }
  uint32_t get32(int at) const {
    return cfg[at] | cfg[at + 1] << 8 | cfg[at + 2] << 16 | static_cast<uint32_t>(cfg[at + 3]) << 24;
  }
};

struct cb_request {
  int type;
  uint32_t start, end, count;
  device_t child;
  rman_resource *res;  // may be released by now
  uint32_t got;        // where it was placed
};

struct cb_bridge {
  std::map<int, cb_function> functions;  // by function number on the secondary bus
  std::vector<cb_request> requests;
  std::vector<int> probed;               // functions whose id was read
  int powered_on = 0, powered_off = 0;
  rman mem{}, io{};
  int live = 0;
};
cb_bridge *cbm;
constexpr int kSecondary = 3;
constexpr uint32_t kBridgeIrq = 11;

int bar_of(int reg) { return reg >= PCIR_BAR(0) && reg <= PCIR_BAR(5) && reg % 4 == 0 ? (reg - PCIR_BAR(0)) / 4 : -1; }

uint32_t cb_read_config(device_t, int b, int s, int f, int reg, int width) {
  auto it = cbm->functions.find(f);
  if (reg == 0 && width == 4) cbm->probed.push_back(f);
  if (b != kSecondary || s != 0 || it == cbm->functions.end()) return width == 4 ? 0xFFFFFFFF : (1u << 8 * width) - 1;
  cb_function &fn = it->second;
  int bar = bar_of(reg);
  if (bar >= 0 && width == 4 && fn.probing[bar])
    return fn.bar_size[bar] == 0 ? 0 : ~(fn.bar_size[bar] - 1) | (fn.bar_io[bar] ? 1u : 0u);
  uint32_t v = 0;
  for (int i = width - 1; i >= 0; i--) v = v << 8 | fn.cfg[(reg + i) & 0xFF];
  return v;
}

void cb_write_config(device_t, int b, int s, int f, int reg, uint32_t v, int width) {
  auto it = cbm->functions.find(f);
  if (b != kSecondary || s != 0 || it == cbm->functions.end()) return;
  cb_function &fn = it->second;
  int bar = bar_of(reg);
  if (bar >= 0 && width == 4) {
    fn.probing[bar] = v == 0xFFFFFFFF;
    if (fn.probing[bar]) return;
  }
  // The ids are read-only.
  for (int i = 0; i < width; i++)
    if (((reg + i) & 0xFF) >= 4) fn.cfg[(reg + i) & 0xFF] = static_cast<uint8_t>(v >> (8 * i));
}

rman_resource *cb_alloc(device_t, device_t child, int type, int *rid, uint32_t start, uint32_t end, uint32_t count,
                        u_int flags) {
  rman_resource *r = nullptr;
  if (type == SYS_RES_IRQ) {
    r = new rman_resource{};
    r->r_start = r->r_end = kBridgeIrq;
    r->r_dev = child;
  } else {
    rman *rm = type == SYS_RES_MEMORY ? &cbm->mem : type == SYS_RES_IOPORT ? &cbm->io : nullptr;
    if (rm != nullptr) r = rman_reserve_resource(rm, start, end, count, flags & ~RF_ACTIVE, child);
  }
  if (r != nullptr) {
    rman_set_rid(r, *rid);
    cbm->live++;
  }
  cbm->requests.push_back({type, start, end, count, child, r, r != nullptr ? rman_get_start(r) : 0});
  return r;
}
int cb_release(device_t, device_t, int type, int, rman_resource *r) {
  cbm->live--;
  if (type == SYS_RES_IRQ) {
    delete r;
    return 0;
  }
  return rman_release_resource(r);
}
int cb_activate(device_t, device_t, int type, int, rman_resource *r) {
  if (type == SYS_RES_IRQ) return 0;
  return rman_activate_resource(r);
}
int cb_deactivate(device_t, device_t, int type, int, rman_resource *r) {
  if (type == SYS_RES_IRQ) return 0;
  return rman_deactivate_resource(r);
}
int cb_read_ivar(device_t, device_t, int which, uintptr_t *v) {
  if (which != 0) return ENOENT;
  *v = kSecondary;
  return 0;
}
int cb_power_on(device_t, device_t) { return ++cbm->powered_on, 0; }
int cb_power_off(device_t, device_t) { return ++cbm->powered_off, 0; }
int cb_probe(device_t) { return 0; }
int cb_attach(device_t) { return 0; }

const kobj_method_entry cb_methods[] = {
    KOBJMETHOD(device_probe, cb_probe),
    KOBJMETHOD(device_attach, cb_attach),
    KOBJMETHOD(bus_read_ivar, cb_read_ivar),
    KOBJMETHOD(bus_alloc_resource, cb_alloc),
    KOBJMETHOD(bus_release_resource, cb_release),
    KOBJMETHOD(bus_activate_resource, cb_activate),
    KOBJMETHOD(bus_deactivate_resource, cb_deactivate),
    KOBJMETHOD(pcib_read_config, cb_read_config),
    KOBJMETHOD(pcib_write_config, cb_write_config),
    KOBJMETHOD(power_enable_socket, cb_power_on),
    KOBJMETHOD(power_disable_socket, cb_power_off),
    KOBJMETHOD_END,
};
kobj_class cb_bridge_driver = {"tcbbridge", cb_methods, 0, nullptr, 0, nullptr};
// The bridge's own parent, which knows no interrupt of its bus.
const kobj_method_entry cb_parent_methods[] = {
    KOBJMETHOD(device_probe, cb_probe),
    KOBJMETHOD(device_attach, cb_attach),
    KOBJMETHOD_END,
};
kobj_class cb_parent_driver = {"tcbpci", cb_parent_methods, 0, nullptr, 0, nullptr};

// The driver of card functions: it claims the id it is told and maps its
// memory BAR at 0x18.
uint32_t cb_wanted_id;
std::deque<int> cb_detach_answers;
std::map<device_t, rman_resource *> cb_mapped;

int cbfn_probe(device_t dev) { return pci_get_devid(dev) == cb_wanted_id ? 0 : ENXIO; }
int cbfn_attach(device_t dev) {
  int rid = PCIR_BAR(2);
  cb_mapped[dev] = bus_alloc_resource(dev, SYS_RES_MEMORY, &rid, 0, ~0u, 1, RF_ACTIVE);
  return 0;
}
int cbfn_detach(device_t dev) {
  if (!cb_detach_answers.empty()) {
    int a = cb_detach_answers.front();
    cb_detach_answers.pop_front();
    if (a != 0) return a;
  }
  cb_mapped.erase(dev);
  return 0;
}
const kobj_method_entry cbfn_methods[] = {
    KOBJMETHOD(device_probe, cbfn_probe),
    KOBJMETHOD(device_attach, cbfn_attach),
    KOBJMETHOD(device_detach, cbfn_detach),
    KOBJMETHOD_END,
};
kobj_class cbfn_driver = {"tcbfn", cbfn_methods, 0, nullptr, 0, nullptr};

constexpr uint32_t kCardId = 0xBEEF1234;
const bytes kCbLinkTarget = {0x13, 0x03, 'C', 'I', 'S'};
const bytes kPrefetchBar2 = {0x07, 0x06, 0x23, 0x00, 0x00, 0x10, 0x00, 0x00};  // BAR at 0x18, 4 KiB
const bytes kIoBar0 = {0x07, 0x06, 0x11, 0x00, 0x00, 0x01, 0x00, 0x00};        // BAR at 0x10, 256 ports
const bytes kNetwork = {0x21, 0x02, 0x06, 0x00, 0x22, 0x08, 0x04, 0x06, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// A function with the two BARs its CIS in configuration space declares.
cb_function card_function(uint8_t hdrtype, std::initializer_list<bytes> tuples) {
  cb_function fn;
  fn.put32(0x00, kCardId);
  fn.put(0x0E, {hdrtype});
  fn.put(0x3D, {1});
  fn.put32(0x28, 0x80);  // CIS in configuration space at 0x80
  bytes cis = kCbLinkTarget;
  for (const bytes &t : tuples) cis.insert(cis.end(), t.begin(), t.end());
  cis.push_back(0xFF);
  fn.put(0x80, cis);
  fn.bar_size[0] = 0x100;
  fn.bar_io[0] = true;
  fn.bar_size[2] = 0x1000;
  return fn;
}

struct cardbus_bus : card_bus_fixture {
  cb_bridge model;
  device_t parent = nullptr, bridge = nullptr;
  void SetUp() override {
    static bool registered;
    if (!registered) {
      (void)testbus::owner();
      (void)devclass_add_driver(devclass_find("root"), &cb_parent_driver);
      (void)devclass_add_driver(devclass_create("tcbpci"), &cb_bridge_driver);
      (void)devclass_add_driver(devclass_create("tcbbridge"), &cardbus_driver);
      (void)devclass_add_driver(devclass_create("cardbus"), &cbfn_driver);
      registered = true;
    }
    cbm = &model;
    model.mem.rm_type = RMAN_ARRAY;
    model.mem.rm_descr = "card memory";
    ASSERT_EQ(rman_init(&model.mem), 0);
    ASSERT_EQ(rman_manage_region(&model.mem, 0xF8000000, 0xFFFFFFFF), 0);
    model.io.rm_type = RMAN_ARRAY;
    model.io.rm_descr = "card ports";
    ASSERT_EQ(rman_init(&model.io), 0);
    ASSERT_EQ(rman_manage_region(&model.io, 0x1000, 0xFFFF), 0);
    cb_wanted_id = kCardId;
    cb_detach_answers.clear();
    cb_mapped.clear();
    parent = device_add_child(root_bus, "tcbpci", -1);
    ASSERT_EQ(device_probe_and_attach(parent), 0);
    bridge = device_add_child(parent, "tcbbridge", -1);
    ASSERT_EQ(device_probe_and_attach(bridge), 0);
    attach_bus(bridge, "cardbus");
  }
  void TearDown() override {
    detach_bus(parent);
    EXPECT_EQ(model.live, 0);
    (void)rman_fini(&model.mem);
    (void)rman_fini(&model.io);
    cbm = nullptr;
  }
  // The requests the bus made for itself of one type.
  std::vector<cb_request> own(int type) {
    std::vector<cb_request> v;
    for (const cb_request &r : model.requests)
      if (r.child == bus && r.type == type) v.push_back(r);
    return v;
  }
};

TEST_F(cardbus_bus, ACardGetsOneBlockPerKindAndItsDriver) {
  model.functions[0] = card_function(0x00, {kPrefetchBar2, kIoBar0, kNetwork});
  ASSERT_EQ(CARD_ATTACH_CARD(bus), 0);
  EXPECT_EQ(model.powered_on, 1);
  EXPECT_EQ(model.probed, (std::vector<int>{0}));  // a single-function card
  std::vector<device_t> kids = children();
  ASSERT_EQ(kids.size(), 1u);
  ASSERT_TRUE(device_is_attached(kids[0]));
  const cb_function &fn = model.functions[0];

  struct row {
    int type;
    uint32_t count;
    int bar;
  };
  for (const row &c : {row{SYS_RES_MEMORY, 0x1000, PCIR_BAR(2)}, row{SYS_RES_IOPORT, 0x100, PCIR_BAR(0)}}) {
    SCOPED_TRACE(c.bar);
    std::vector<cb_request> reqs = own(c.type);
    // The block, sought whole at the BAR's alignment, then the BAR in it.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].count, c.count);
    EXPECT_EQ(reqs[0].start, 0u);
    ASSERT_NE(reqs[0].res, nullptr);
    const uint32_t block = reqs[0].got;
    EXPECT_EQ(reqs[1].start, block);
    EXPECT_EQ(reqs[1].end, block + c.count - 1);
    ASSERT_NE(reqs[1].res, nullptr);
    EXPECT_EQ(reqs[1].got % c.count, 0u);
    EXPECT_EQ(fn.get32(c.bar), reqs[1].got);
  }
  // The memory block is the prefetchable one.
  EXPECT_EQ(own(SYS_RES_MEMORY).size(), 2u);
  EXPECT_EQ(fn.cfg[PCIR_INTLINE], kBridgeIrq);
  // The driver's request is answered with the reserved BAR.
  EXPECT_EQ(cb_mapped[kids[0]], own(SYS_RES_MEMORY)[1].res);
  // Cache line, latency, grant and latency limit.
  EXPECT_EQ(fn.cfg[0x0C], 0x08);
  EXPECT_EQ(fn.cfg[0x0D], 0xA8);
  EXPECT_EQ(fn.cfg[0x3E], 0x14);
  EXPECT_EQ(fn.cfg[0x3F], 0x14);

  uintptr_t v = 0;
  ASSERT_EQ(BUS_READ_IVAR(bus, kids[0], PCI_IVAR_ETHADDR, &v), 0);
  const uint8_t nid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  EXPECT_EQ(memcmp(reinterpret_cast<const uint8_t *>(v), nid, 6), 0);
  EXPECT_EQ(BUS_READ_IVAR(bus, kids[0], PCI_IVAR_DEVID, &v), 0);
  EXPECT_EQ(v, kCardId);

  ASSERT_EQ(CARD_DETACH_CARD(bus), 0);
  EXPECT_TRUE(children().empty());
  EXPECT_EQ(model.powered_off, 1);
  EXPECT_EQ(fn.get32(PCIR_BAR(2)), 0u);
  EXPECT_EQ(model.live, 0);
  EXPECT_EQ(CARD_DETACH_CARD(bus), ENOENT);
}

TEST_F(cardbus_bus, ACardNobodyDrivesIsPoweredDown) {
  model.functions[0] = card_function(0x00, {kPrefetchBar2});
  cb_wanted_id = 0;
  EXPECT_EQ(CARD_ATTACH_CARD(bus), ENOENT);
  EXPECT_EQ(model.powered_off, 1);
  // The function stays, without any of its resources.
  std::vector<device_t> kids = children();
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_FALSE(device_is_attached(kids[0]));
  EXPECT_EQ(model.live, 0);
  uintptr_t v = 1;
  EXPECT_EQ(BUS_READ_IVAR(bus, kids[0], PCI_IVAR_ETHADDR, &v), EINVAL);
  EXPECT_EQ(v, 0u);
}

TEST_F(cardbus_bus, ADriverArrivingLaterGetsTheFunction) {
  model.functions[0] = card_function(0x00, {kPrefetchBar2, kIoBar0});
  cb_wanted_id = 0;
  EXPECT_EQ(CARD_ATTACH_CARD(bus), ENOENT);
  cb_wanted_id = kCardId;
  model.requests.clear();
  capture::take();
  int verbose = bootverbose;
  bootverbose = 1;
  BUS_DRIVER_ADDED(bus, &cbfn_driver);
  bootverbose = verbose;
  // A verbose boot describes the function once, before it is probed again.
  const std::string out = capture::take();
  size_t described = 0;
  for (size_t at = out.find("found->"); at != std::string::npos; at = out.find("found->", at + 1)) described++;
  EXPECT_EQ(described, 1u) << out;
  std::vector<device_t> kids = children();
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_TRUE(device_is_attached(kids[0]));
  EXPECT_EQ(model.powered_on, 2);  // powered again for it
  ASSERT_EQ(own(SYS_RES_MEMORY).size(), 2u);
  EXPECT_EQ(model.functions[0].get32(PCIR_BAR(2)), own(SYS_RES_MEMORY)[1].got);
  EXPECT_EQ(cb_mapped[kids[0]], own(SYS_RES_MEMORY)[1].res);
  EXPECT_EQ(CARD_DETACH_CARD(bus), 0);
}

TEST_F(cardbus_bus, BarsTheCisLeavesOutAndMultiFunctionCards) {
  // Function 0 declares only its I/O BAR; its memory BAR at 0x14 is found
  // by probing, the one at 0x18 reads back 0 and is not there at all.
  model.functions[0] = card_function(PCIM_MFDEV, {kIoBar0});
  model.functions[0].bar_size[2] = 0;
  model.functions[0].bar_size[1] = 0x2000;
  model.functions[2] = card_function(0x00, {kPrefetchBar2});
  ASSERT_EQ(CARD_ATTACH_CARD(bus), 0);
  EXPECT_EQ(model.probed, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(children().size(), 2u);
  std::string out = capture::take();
  EXPECT_NE(out.find("Resource not specified in CIS: id=14, size=2000\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("id=18"), std::string::npos) << out;
  EXPECT_NE(model.functions[0].get32(PCIR_BAR(1)), 0u);
  EXPECT_EQ(CARD_DETACH_CARD(bus), 0);
}

// A CIS that cannot be read is reported and passed over: the function
// attaches with the BARs its registers show.
TEST_F(cardbus_bus, ACisThatCannotBeReadStillAttaches) {
  struct row {
    const char *what;
    uint32_t pointer;
    bytes cis;  // at 0x80
    const char *says;
  };
  const row rows[] = {
      {"the first tuple is not a link target", 0x80, {0x21, 0x02, 0x06, 0x00, 0xFF}, "Expecting link target, got 0x21\n"},
      {"no CIS pointer", 0, {}, "CIS pointer is 0!\n"},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    model.functions[0] = card_function(0x00, {});
    cb_function &fn = model.functions[0];
    fn.put32(0x28, c.pointer);
    fn.put(0x80, bytes(32, 0xFF));
    fn.put(0x80, c.cis);
    capture::take();
    ASSERT_EQ(CARD_ATTACH_CARD(bus), 0);
    const std::string out = capture::take();
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    std::vector<device_t> kids = children();
    ASSERT_EQ(kids.size(), 1u);
    EXPECT_TRUE(device_is_attached(kids[0]));
    // Both BARs found by probing them, and given their places.
    EXPECT_NE(out.find("Resource not specified in CIS: id=10, size=100\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Resource not specified in CIS: id=18, size=1000\n"), std::string::npos) << out;
    EXPECT_NE(fn.get32(PCIR_BAR(2)), 0u);
    EXPECT_EQ(cb_mapped[kids[0]], own(SYS_RES_MEMORY).back().res);
    ASSERT_EQ(CARD_DETACH_CARD(bus), 0);
    model.requests.clear();
  }
}

TEST_F(cardbus_bus, RemovalWaitsForABusyDriver) {
  model.functions[0] = card_function(0x00, {kPrefetchBar2});
  ASSERT_EQ(CARD_ATTACH_CARD(bus), 0);
  cb_detach_answers = {EBUSY, EBUSY, 0};
  EXPECT_EQ(CARD_DETACH_CARD(bus), 0);
  EXPECT_EQ(capture::sleeps(), (std::vector<std::string>{"devbusy", "devbusy"}));
  // A quarter second each, at the device-busy priority.
  EXPECT_EQ(capture::msleeps(), (std::vector<capture::sleep_args>{{76, hz / 4}, {76, hz / 4}}));
  EXPECT_TRUE(children().empty());

  ASSERT_EQ(CARD_ATTACH_CARD(bus), 0);
  cb_detach_answers = {ENXIO};
  EXPECT_EQ(CARD_DETACH_CARD(bus), ENXIO);
  EXPECT_EQ(children().size(), 1u);
  EXPECT_EQ(CARD_DETACH_CARD(bus), 0);
}

TEST_F(cardbus_bus, AnUnhandledLinkGivesTheFunctionUp) {
  model.functions[0] = card_function(0x00, {kPrefetchBar2, {0x11, 0x04, 0x00, 0x00, 0x00, 0x00}});
  EXPECT_EQ(CARD_ATTACH_CARD(bus), ENOENT);
  EXPECT_NE(capture::take().find("TUPLE: LONGLINK_A [4] is unhandled! Bailing..."), std::string::npos);
  EXPECT_TRUE(children().empty());
  EXPECT_EQ(model.live, 0);
}

}  // namespace
