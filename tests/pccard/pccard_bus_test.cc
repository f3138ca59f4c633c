// The 16-bit card bus over a socket controller model: a card inserted is
// powered, its functions configured (configuration registers worked out by
// hand) and attached to a test driver; removed, everything it held goes
// back; resources the controller or the list refuse abandon an entry; the
// board fixup, the register mask, drivers that refuse detach, interrupts
// of multi-function cards, attribute memory, instance variables, product
// tables, the text the bus gives of its children and the CIS device's
// open over the card.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../devfw/capture.h"
#include "../devfw/testbus.h"
#include "card_bus_fixture.h"
#include "socket_model.h"
#include "dev/pccard/card_if.h"
#include "dev/pccard/pccard_cis.h"
#include "dev/pccard/power_if.h"
#include "kern/bus_if.h"
#include "kernel_names.h"
#include "kernel_locks.h"
#include "kmem_hooks.h"
#include "platform/qrv_re.h"
#include "sys/bus.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kobj.h"
#include "sys/linker_set.h"
#include "sys/module.h"
#include "sys/rman.h"
#include "sys/uio.h"

extern "C" kobj_class pccard_driver;

namespace {

using namespace socket_model;

// A driver of card functions: it takes port rid 0 and the interrupt, and
// detaches as told.
struct fn_state {
  rman_resource *io = nullptr, *irq = nullptr;
  void *cookie = nullptr;
  int interrupts = 0;
};
std::map<device_t, fn_state> drivers;
bool refuse_probe;
std::deque<int> detach_answers;

void fn_intr(void *arg) { static_cast<fn_state *>(arg)->interrupts++; }

int fn_probe(device_t) { return refuse_probe ? ENXIO : 0; }
int fn_attach(device_t dev) {
  fn_state &s = drivers[dev];
  int rid = 0;
  s.io = bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, ~0u, 1, RF_ACTIVE);
  rid = 0;
  s.irq = bus_alloc_resource(dev, SYS_RES_IRQ, &rid, 0, ~0u, 1, RF_ACTIVE | RF_SHAREABLE);
  if (s.io == nullptr || s.irq == nullptr) return ENXIO;
  return bus_setup_intr(dev, s.irq, INTR_TYPE_TTY, fn_intr, &s, &s.cookie);
}
int fn_detach(device_t dev) {
  if (!detach_answers.empty()) {
    int a = detach_answers.front();
    detach_answers.pop_front();
    if (a != 0) return a;
  }
  fn_state &s = drivers[dev];
  (void)bus_teardown_intr(dev, s.irq, s.cookie);
  (void)bus_release_resource(dev, SYS_RES_IRQ, 0, s.irq);
  (void)bus_release_resource(dev, SYS_RES_IOPORT, 0, s.io);
  drivers.erase(dev);
  return 0;
}
const kobj_method_entry fn_methods[] = {
    KOBJMETHOD(device_probe, fn_probe),
    KOBJMETHOD(device_attach, fn_attach),
    KOBJMETHOD(device_detach, fn_detach),
    KOBJMETHOD_END,
};
kobj_class fn_driver = {"tfunc", fn_methods, 0, nullptr, 0, nullptr};

// The socket, its bus and a fresh card model for each test.
struct pccard_bus : card_bus_fixture {
  controller model;
  device_t sock = nullptr;
  void SetUp() override {
    static bool registered;
    if (!registered) {
      kernel_locks_start();  // the CIS device's entries run under Giant
      (void)testbus::owner();
      (void)devclass_add_driver(devclass_find("root"), &socket_driver);
      (void)devclass_add_driver(devclass_create("tsock"), &pccard_driver);
      (void)devclass_add_driver(devclass_create("pccard"), &fn_driver);
      registered = true;
    }
    ctl = &model;
    refuse_probe = false;
    detach_answers.clear();
    drivers.clear();
    sock = device_add_child(root_bus, "tsock", -1);
    ASSERT_EQ(device_probe_and_attach(sock), 0);
    attach_bus(sock, "pccard");
  }
  void TearDown() override {
    detach_bus(sock);
    EXPECT_TRUE(model.live.empty()) << model.live.size() << " resources left";
    ctl = nullptr;
  }
  pccard_softc *sc() { return static_cast<pccard_softc *>(device_get_softc(bus)); }
  uint8_t ccr(uint32_t base, int reg) {
    model.sync();
    return model.attr[base + static_cast<uint32_t>(reg)];
  }
};

// The two-function card the quirk table describes (manufacturer 0x101,
// product 0x556): a network function with CCRs at 0x1000 (mask 0x267) and
// entry 7 of 32 ports, and a serial one at 0x1100 (mask 0x277) with entry
// 0x27 of 8 ports.
const bytes kTwoFunctionCis = {0x20, 0x04, 0x01, 0x01, 0x56, 0x05, 0xFF};

const bytes kVers1AB = {0x15, 0x08, 0x04, 0x01, 'A', 0x00, 'B', 0x00, 0xFF, 0x00};

// One function: a serial port whose configuration table has the entries
// given, after `head`, FUNCID and CONFIG (CCRs at `base`, mask `mask`).
bytes card_cis(const bytes &head, uint8_t mask, std::initializer_list<bytes> cftable, uint16_t base = 0x3F8) {
  bytes b = head;
  const bytes fn = {0x21, 0x02, 0x02, 0x00,  // FUNCID serial
                    0x1A, 0x05, 0x01, 0x03, static_cast<uint8_t>(base), static_cast<uint8_t>(base >> 8), mask};
  b.insert(b.end(), fn.begin(), fn.end());
  for (const bytes &e : cftable) {
    b.push_back(0x1B);
    b.push_back(static_cast<uint8_t>(e.size()));
    b.insert(b.end(), e.begin(), e.end());
  }
  b.push_back(0xFF);
  return b;
}
bytes one_function_cis(uint8_t mask, std::initializer_list<bytes> cftable) { return card_cis(kVers1AB, mask, cftable); }
// An I/O entry: 8 ports at `start` (0: anywhere), 16-bit, IRQ mask 0x0008.
bytes io_entry(uint8_t number, uint16_t start) {
  return {static_cast<uint8_t>(0xC0 | number), 0x41, 0x18, 0xC3, 0x60, static_cast<uint8_t>(start & 0xFF),
          static_cast<uint8_t>(start >> 8), 0x07, 0x30, 0x08, 0x00};
}
// A memory-interface entry with one port range.
bytes mem_entry(uint8_t number) { return {static_cast<uint8_t>(0xC0 | number), 0x00, 0x08, 0x03}; }

TEST_F(pccard_bus, InsertedCardIsPoweredConfiguredAndAttached) {
  model.put_attr(0, kTwoFunctionCis);
  // Registers the masks leave out keep what the card had.
  model.attr[0x1000 + 0x06] = model.attr[0x1000 + 0x0E] = 0x5A;
  ASSERT_EQ(CARD_ATTACH_CARD(bus), 0);
  EXPECT_GE(model.powered_on, 1);
  std::vector<device_t> kids = children();
  ASSERT_EQ(kids.size(), 2u);
  for (device_t k : kids) {
    EXPECT_TRUE(device_is_attached(k)) << device_get_nameunit(k);
    EXPECT_STREQ(device_get_desc(k), "vendor=0x101 product=0x556");
  }
  EXPECT_EQ(sc()->sc_enabled_count, 2);

  struct row {
    uint32_t base;
    uint8_t option, status;
    uint32_t ports;
  };
  // Option: entry | level interrupts | enable | decode | interrupt request.
  const row rows[] = {{0x1000, 0x47 | 0x04, 0x00, 0x20}, {0x1100, 0x67 | 0x04, 0x20, 0x08}};
  for (size_t i = 0; i < 2; i++) {
    const row &c = rows[i];
    SCOPED_TRACE(i);
    fn_state &s = drivers[kids[i]];
    ASSERT_NE(s.io, nullptr);
    EXPECT_EQ(rman_get_size(s.io), c.ports);
    EXPECT_EQ(rman_get_start(s.io) % c.ports, 0u);
    EXPECT_EQ(rman_get_device(s.io), kids[i]);
    EXPECT_EQ(ccr(c.base, 0x00), c.option);
    EXPECT_EQ(ccr(c.base, 0x02), c.status);
    EXPECT_EQ(ccr(c.base, 0x0A), rman_get_start(s.io) & 0xFF);
    EXPECT_EQ(ccr(c.base, 0x0C), rman_get_start(s.io) >> 8);
    // The span of the function's ports, a power of two, less one.
    EXPECT_EQ(ccr(c.base, 0x12), c.ports - 1);
  }
  EXPECT_EQ(model.attr[0x1000 + 0x06], 0x5A);
  EXPECT_EQ(model.attr[0x1000 + 0x0E], 0x5A);
  std::string out = capture::take();
  EXPECT_NE(out.find(" at port "), std::string::npos) << out;
  EXPECT_NE(out.find(" function 1 config 39"), std::string::npos) << out;

  ASSERT_EQ(CARD_DETACH_CARD(bus), 0);
  EXPECT_TRUE(children().empty());
  EXPECT_TRUE(drivers.empty());
  EXPECT_EQ(model.powered_off, 1);
  EXPECT_EQ(sc()->sc_enabled_count, 0);
  EXPECT_TRUE(model.live.empty());
}

TEST_F(pccard_bus, AReinsertionReplacesTheCard) {
  model.put_attr(0, kTwoFunctionCis);
  ASSERT_EQ(CARD_ATTACH_CARD(bus), 0);
  ASSERT_EQ(CARD_ATTACH_CARD(bus), 0);
  EXPECT_EQ(children().size(), 2u);
  EXPECT_EQ(drivers.size(), 2u);
  EXPECT_EQ(sc()->sc_enabled_count, 2);
}

TEST_F(pccard_bus, ADriverArrivingLaterGetsTheFunction) {
  model.put_attr(0, one_function_cis(0x03, {io_entry(1, 0x2F8)}));
  refuse_probe = true;
  ASSERT_EQ(CARD_ATTACH_CARD(bus), 0);
  device_t kid = children().at(0);
  EXPECT_FALSE(device_is_attached(kid));
  EXPECT_EQ(sc()->sc_enabled_count, 0);
  refuse_probe = false;
  BUS_DRIVER_ADDED(bus, &fn_driver);
  EXPECT_TRUE(device_is_attached(kid));
  EXPECT_EQ(sc()->sc_enabled_count, 1);
  EXPECT_EQ(ccr(0x3F8, 0x00), 0x41);
  ASSERT_NE(drivers[kid].io, nullptr);
  EXPECT_EQ(rman_get_start(drivers[kid].io), 0x2F8u);
  EXPECT_EQ(CARD_DETACH_CARD(bus), 0);
}

TEST_F(pccard_bus, CardsThatCannotBeConfigured) {
  struct row {
    const char *what;
    bytes cis;
    int result;
    const char *msg;
    size_t children;
  };
  const row rows[] = {
      {"memory-interface entries only", one_function_cis(0x03, {mem_entry(1)}), 0,
       "No config entry could be allocated.\n", 1},
      {"five I/O ranges", one_function_cis(0x03, {{0xC1, 0x41, 0x08, 0x80, 0x04}}), 1, "CARD ERROR!\n", 0},
      {"no functions", {0x20, 0x04, 0x01, 0x02, 0x03, 0x04, 0xFF}, 1, "Card has no functions!\n", 0},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    std::fill(model.attr.begin(), model.attr.end(), 0xFF);
    model.put_attr(0, c.cis);
    capture::take();
    EXPECT_EQ(CARD_ATTACH_CARD(bus), c.result);
    std::string out = capture::take();
    EXPECT_NE(out.find(c.msg), std::string::npos) << out;
    EXPECT_EQ(children().size(), c.children);
    EXPECT_TRUE(drivers.empty());
    for (device_t k : children()) EXPECT_FALSE(device_is_attached(k));
    EXPECT_EQ(CARD_DETACH_CARD(bus), 0);
  }
}

TEST_F(pccard_bus, RefusedResourcesAbandonTheEntry) {
  struct row {
    const char *what;
    bool refuse_io;
    int fail_list;  // the nth no-wait allocation while entries are tried
    int chosen;     // entry number, -1 none
  };
  const row rows[] = {
      {"the controller has the ports", false, 0, 1},
      {"the controller refuses the ports", true, 0, -1},
      // Entry 1's port record is refused: its ports go back, entry 2 is
      // taken.
      {"the list refuses a record", false, 1, 2},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    std::fill(model.attr.begin(), model.attr.end(), 0xFF);
    model.put_attr(0, one_function_cis(0x03, {io_entry(1, 0x2F8), io_entry(2, 0x3F8)}));
    refuse_probe = true;  // no driver: the test looks at the bus's own holdings
    ASSERT_EQ(CARD_ATTACH_CARD(bus), 0);
    pccard_function *pf = sc()->card.pf_head.first();
    ASSERT_NE(pf, nullptr);
    // Start again from nothing held.
    pccard_function_free(pf);
    pf->cfe = nullptr;
    model.refuse_io = c.refuse_io;
    const size_t held = model.live.size();
    capture::take();
    if (c.fail_list) kmem::fail_once(c.fail_list);
    pccard_function_init(pf);
    kmem::fail_once(0);
    model.refuse_io = false;
    std::string out = capture::take();
    if (c.chosen < 0) {
      EXPECT_EQ(pf->cfe, nullptr);
      EXPECT_EQ(model.live.size(), held);
    } else {
      ASSERT_NE(pf->cfe, nullptr);
      EXPECT_EQ(pf->cfe->number, c.chosen);
      // Its ports and its interrupt, nothing of an abandoned entry.
      EXPECT_EQ(model.live.size(), held + 2);
    }
    if (c.chosen != 1) EXPECT_NE(out.find("Allocation failed for cfe 1\n"), std::string::npos) << out;
    EXPECT_EQ(CARD_DETACH_CARD(bus), 0);
    EXPECT_TRUE(model.live.empty());
  }
}

TEST_F(pccard_bus, PortsAnywhereOnTheFixupBoard) {
  static re_data board{};
  const re_data *saved = this_re;
  struct row {
    uint8_t fixup;
    uint32_t start, end;
  };
  for (const row &c : {row{0, 0, ~0u}, row{1, 0x1F0, ~0u}}) {
    SCOPED_TRACE(c.fixup);
    board.pccard_opt = c.fixup;
    this_re = &board;
    std::fill(model.attr.begin(), model.attr.end(), 0xFF);
    model.put_attr(0, one_function_cis(0x03, {io_entry(1, 0)}));
    model.allocs.clear();
    ASSERT_EQ(CARD_ATTACH_CARD(bus), 0);
    this_re = saved;
    ASSERT_FALSE(model.allocs.empty());
    const alloc_record *io = nullptr;
    for (const alloc_record &a : model.allocs)
      if (a.type == SYS_RES_IOPORT && a.child == bus && io == nullptr) io = &a;
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->start, c.start);
    EXPECT_EQ(io->end, c.end);
    EXPECT_EQ(io->count, 8u);
    EXPECT_EQ(CARD_DETACH_CARD(bus), 0);
  }
}

TEST_F(pccard_bus, TheMaskSaysWhichRegistersExist) {
  model.put_attr(0, one_function_cis(0x63, {io_entry(1, 0x2F8)}));
  refuse_probe = true;
  ASSERT_EQ(CARD_ATTACH_CARD(bus), 0);
  pccard_function *pf = sc()->card.pf_head.first();
  ASSERT_NE(pf, nullptr);
  ASSERT_NE(pf->cfe, nullptr);
  ASSERT_EQ(pccard_function_enable(pf), 0);
  // Bits 0, 1, 5 and 6: the registers at 0x00, 0x02, 0x0A and 0x0C.
  for (int reg = 0; reg <= 0x12; reg += 2) {
    SCOPED_TRACE(reg);
    model.attr[0x3F8 + static_cast<uint32_t>(reg)] = 0xEE;
    model.sync();
    pccard_ccr_write(pf, reg, 0x11);
    const bool exists = reg == 0x00 || reg == 0x02 || reg == 0x0A || reg == 0x0C;
    EXPECT_EQ(ccr(0x3F8, reg), exists ? 0x11 : 0xEE);
  }
  pccard_function_disable(pf);
  EXPECT_EQ(CARD_DETACH_CARD(bus), 0);
}

TEST_F(pccard_bus, BusyDriversAreAskedAgainEachQuarterSecond) {
  model.put_attr(0, one_function_cis(0x03, {io_entry(1, 0x2F8)}));
  ASSERT_EQ(CARD_ATTACH_CARD(bus), 0);
  ASSERT_EQ(drivers.size(), 1u);
  detach_answers = {EBUSY, EBUSY, 0};
  EXPECT_EQ(CARD_DETACH_CARD(bus), 0);
  EXPECT_EQ(capture::sleeps(), (std::vector<std::string>{"devbusy", "devbusy"}));
  // A quarter second each, at the device-busy priority.
  EXPECT_EQ(capture::msleeps(), (std::vector<capture::sleep_args>{{76, hz / 4}, {76, hz / 4}}));
  EXPECT_TRUE(children().empty());

  // Any other refusal is the answer.
  ASSERT_EQ(CARD_ATTACH_CARD(bus), 0);
  detach_answers = {ENXIO};
  EXPECT_EQ(CARD_DETACH_CARD(bus), ENXIO);
  EXPECT_EQ(children().size(), 1u);
  EXPECT_EQ(CARD_DETACH_CARD(bus), 0);
}

TEST_F(pccard_bus, InterruptsOfMultiFunctionCardsWaitForTheirPendingBit) {
  model.put_attr(0, kTwoFunctionCis);
  ASSERT_EQ(CARD_ATTACH_CARD(bus), 0);
  std::vector<device_t> kids = children();
  ASSERT_EQ(kids.size(), 2u);
  ASSERT_NE(model.handler, nullptr);  // the last function's
  fn_state &serial = drivers[kids[1]];
  model.sync();
  model.handler(model.handler_arg);
  EXPECT_EQ(serial.interrupts, 0);
  model.attr[0x1100 + 0x02] |= 0x02;
  model.sync();
  model.handler(model.handler_arg);
  EXPECT_EQ(serial.interrupts, 1);
  EXPECT_EQ(ccr(0x1100, 0x02) & 0x02, 0);
  // Teardown takes the request enable back.
  EXPECT_EQ(bus_teardown_intr(kids[1], serial.irq, serial.cookie), 0);
  EXPECT_EQ(ccr(0x1100, 0x00) & 0x04, 0);
  EXPECT_EQ(bus_setup_intr(kids[1], serial.irq, INTR_TYPE_TTY, fn_intr, &serial, &serial.cookie), 0);
  EXPECT_EQ(CARD_DETACH_CARD(bus), 0);
}

// On a two-function card each function's detour to attribute memory
// moves its own CCR window, never the other function's.
// The bus registers under both socket controllers: its module records
// load it onto "cbb" and onto "pcic".
TEST(pccard_modules, TheBusLoadsOntoBothControllers) {
  (void)testbus::owner();
  for (const char *name : {"cbb/pccard", "pcic/pccard"}) {
    const moduledata_t *found = nullptr;
    struct mod_metadata **md;
    SET_FOREACH(md, modmetadata_set) {
      if ((*md)->md_type != MDT_MODULE) continue;
      auto *data = static_cast<const moduledata_t *>((*md)->md_data);
      if (strcmp(data->name, name) == 0) found = data;
    }
    ASSERT_NE(found, nullptr) << name;
  }
  // Loaded as start-up loads it, the record puts the bus on "pcic".
  for (struct mod_metadata **md = SET_BEGIN(modmetadata_set); md < SET_LIMIT(modmetadata_set); md++) {
    auto *data = static_cast<const moduledata_t *>((*md)->md_data);
    if ((*md)->md_type != MDT_MODULE || strcmp(data->name, "pcic/pccard") != 0) continue;
    ASSERT_EQ(data->evhand(nullptr, MOD_LOAD, data->priv), 0);
  }
  devclass_t pcic = devclass_find("pcic");
  ASSERT_NE(pcic, nullptr);
  EXPECT_EQ(devclass_find_driver(pcic, "pccard"), &pccard_driver);
}

TEST_F(pccard_bus, EachFunctionsAttributeDetourMovesItsOwnWindow) {
  model.put_attr(0, kTwoFunctionCis);
  model.attr[0x2001] = 0x21;
  model.attr[0x3001] = 0x31;
  ASSERT_EQ(CARD_ATTACH_CARD(bus), 0);
  std::vector<device_t> kids = children();
  ASSERT_EQ(kids.size(), 2u);
  for (device_t kid : {kids[1], kids[0], kids[1]})
    for (const auto &[offset, want] : {std::pair<int, uint8_t>{0x2001, 0x21}, {0x3001, 0x31}}) {
      uint8_t v = 0;
      EXPECT_EQ(CARD_ATTR_READ(bus, kid, offset, &v), 0);
      EXPECT_EQ(v, want) << device_get_nameunit(kid) << " " << offset;
    }
  // Both sets of registers read where they are.
  const uint32_t bases[2] = {0x1000, 0x1100};
  for (int i = 0; i < 2; i++) {
    uint8_t v = 0;
    EXPECT_EQ(CARD_CCR_READ(bus, kids[i], 0x00, &v), 0);
    EXPECT_EQ(v, ccr(bases[i], 0x00)) << i;
  }
  EXPECT_EQ(CARD_DETACH_CARD(bus), 0);
}

TEST_F(pccard_bus, AttributeMemoryAndRegistersForDrivers) {
  // CCRs at 0x800: the window the bus maps for them starts at card address
  // 0, the 4 KiB page they lie in.
  model.put_attr(0, card_cis(kVers1AB, 0x03, {io_entry(1, 0x2F8)}, 0x800));
  model.attr[0x80C] = 0x3C;   // in the CCRs' 1 KiB block
  model.attr[0x2001] = 0x21;  // elsewhere
  ASSERT_EQ(CARD_ATTACH_CARD(bus), 0);
  device_t kid = children().at(0);
  // The same places in the page's first block hold CIS bytes.
  const uint8_t first_block[2] = {model.attr[0x00C], model.attr[0x00E]};
  ASSERT_NE(first_block[0], 0x3C);
  struct row {
    int offset;
    uint8_t want;
  };
  for (const row &c : {row{0x80C, 0x3C}, row{0x2001, 0x21}, row{0x80C, 0x3C}}) {
    uint8_t v = 0;
    EXPECT_EQ(CARD_ATTR_READ(bus, kid, c.offset, &v), 0);
    EXPECT_EQ(v, c.want) << c.offset;
  }
  EXPECT_EQ(CARD_ATTR_WRITE(bus, kid, 0x2003, 0x77), 0);
  EXPECT_EQ(CARD_ATTR_WRITE(bus, kid, 0x80E, 0x66), 0);
  model.sync();
  EXPECT_EQ(model.attr[0x2003], 0x77);
  EXPECT_EQ(model.attr[0x80E], 0x66);
  EXPECT_EQ(model.attr[0x00C], first_block[0]);
  EXPECT_EQ(model.attr[0x00E], first_block[1]);
  // The registers are where they were after the detour.
  uint8_t v = 0;
  EXPECT_EQ(CARD_CCR_READ(bus, kid, 0x00, &v), 0);
  EXPECT_EQ(v, 0x41);
  capture::take();
  EXPECT_EQ(CARD_CCR_WRITE(bus, kid, 0x04, 0x12), 0);
  EXPECT_EQ(ccr(0x800, 0x04), 0x12);  // written whatever the mask says
  EXPECT_NE(capture::take().find("ccr_write of 0x12 to 0x4 (0x800)\n"), std::string::npos);
  EXPECT_EQ(CARD_DETACH_CARD(bus), 0);
}

TEST_F(pccard_bus, CallerErrorsStopTheSystem) {
  model.put_attr(0, one_function_cis(0x03, {io_entry(1, 0x2F8)}));
  ASSERT_EQ(CARD_ATTACH_CARD(bus), 0);
  device_t kid = children().at(0);
  fn_state &s = drivers[kid];
  pccard_function *pf = sc()->card.pf_head.first();
  void *cookie = nullptr;
  EXPECT_DEATH(bus_setup_intr(kid, s.irq, INTR_TYPE_TTY, fn_intr, &s, &cookie),
               "Only one interrupt handler per function allowed");
  EXPECT_DEATH(
      {
        pf->cfe = nullptr;
        pccard_function_disable(pf);
      },
      "pccard_function_disable: function not initialized");
  EXPECT_DEATH(
      {
        pccard_ivar *ivar = static_cast<pccard_ivar *>(device_get_ivars(kid));
        ivar->fcn = nullptr;
        uintptr_t v;
        (void)BUS_READ_IVAR(bus, kid, PCCARD_IVAR_VENDOR, &v);
      },
      "No pccard function pointer");
  EXPECT_EQ(CARD_DETACH_CARD(bus), 0);
}

TEST_F(pccard_bus, InstanceVariablesAndWhatTheBusSays) {
  model.put_attr(0, card_cis({0x20, 0x05, 0x34, 0x12, 0x78, 0x56, 0x09,                       // MANFID, extension 9
                              0x15, 0x09, 0x04, 0x01, 'Q', '"', 'x', 0x00, 'B', 0x00, 0xFF},  // "Q\"x", "B"
                             0x03, {io_entry(1, 0x2F8)}));
  ASSERT_EQ(CARD_ATTACH_CARD(bus), 0);
  device_t kid = children().at(0);
  EXPECT_STREQ(device_get_desc(kid), "Q\"x B");
  struct row {
    int which;
    uintptr_t value;
  };
  for (const row &c : {row{PCCARD_IVAR_VENDOR, 0x1234}, row{PCCARD_IVAR_PRODUCT, 0x5678},
                       row{PCCARD_IVAR_PRODEXT, 0x09}, row{PCCARD_IVAR_FUNCTION_NUMBER, 0},
                       row{PCCARD_IVAR_FUNCTION, 2}}) {
    uintptr_t v = 0;
    EXPECT_EQ(BUS_READ_IVAR(bus, kid, c.which, &v), 0) << c.which;
    EXPECT_EQ(v, c.value) << c.which;
  }
  uintptr_t v = 0;
  EXPECT_EQ(BUS_READ_IVAR(bus, kid, 10, &v), EINVAL);
  EXPECT_EQ(BUS_READ_IVAR(bus, kid, PCCARD_IVAR_CIS3_STR, &v), 0);
  EXPECT_EQ(v, 0u);
  int type = -1;
  EXPECT_EQ(pccard_get_function(kid, &type), 0);
  EXPECT_EQ(type, PCCARD_FUNCTION_SERIAL);

  char buf[256];
  EXPECT_EQ(BUS_CHILD_PNPINFO_STR(bus, kid, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "manufacturer=0x1234 product=0x5678 cisvendor=\"Q\\\"x\" cisproduct=\"B\" function_type=2");
  EXPECT_EQ(BUS_CHILD_LOCATION_STR(bus, kid, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "function=0");

  // Resources a driver names itself, within the bus's limits.
  struct set_row {
    int type, rid;
    uint32_t start;
    int result;
  };
  for (const set_row &c : {set_row{SYS_RES_IOPORT, 1, 0x3000, 0}, set_row{SYS_RES_IOPORT, 2, 0x3000, EINVAL},
                           set_row{SYS_RES_MEMORY, 4, 0xE0000, 0}, set_row{SYS_RES_MEMORY, 5, 0xE0000, EINVAL},
                           set_row{SYS_RES_IRQ, 1, 9, EINVAL}, set_row{SYS_RES_DRQ, 0, 1, EINVAL}}) {
    SCOPED_TRACE(c.rid);
    EXPECT_EQ(bus_set_resource(kid, c.type, c.rid, c.start, 0x1000), c.result);
    uint32_t start = 0, count = 0;
    EXPECT_EQ(bus_get_resource(kid, c.type, c.rid, &start, &count), c.result == 0 ? 0 : ENOENT);
    if (c.result == 0) EXPECT_EQ(start, c.start);
    if (c.result == 0) EXPECT_EQ(count, 0x1000u);
  }
  EXPECT_EQ(CARD_DETACH_CARD(bus), 0);

  // Nobody's function.
  refuse_probe = true;
  ASSERT_EQ(CARD_ATTACH_CARD(bus), 0);
  capture::take();
  BUS_PROBE_NOMATCH(bus, children().at(0));
  std::string out = capture::take();
  EXPECT_NE(out.find("<unknown card> (manufacturer=0x1234, product=0x5678, function_type=2) at function 0\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("   CIS info: Q\"x, B\n"), std::string::npos) << out;
  EXPECT_EQ(CARD_DETACH_CARD(bus), 0);
}

// The bus's CIS device over the card in the socket: the copy of a card
// that fits, and the errors of one that does not or whose memory cannot be
// mapped; neither leaves the device open.
TEST_F(pccard_bus, TheCisDeviceOpensOnTheCardsCopy) {
  const bytes fits = one_function_cis(0x03, {io_entry(1, 0x2F8)});
  // The attribute chain goes on in common memory: nine 256-byte tuples
  // there take the copy past its 2040 bytes.
  bytes long_common = {0x13, 0x03, 'C', 'I', 'S'};
  for (int i = 0; i < 9; i++) {
    long_common.insert(long_common.end(), {0x90, 0xFE});
    long_common.insert(long_common.end(), 0xFE, 0x11);
  }
  long_common.push_back(0xFF);
  struct row {
    const char *what;
    bool long_chain, refuse_map;
    int result;
  };
  const row rows[] = {
      {"a card whose copy fits", false, false, 0},
      {"a copy over 2040 bytes", true, false, ENOSPC},
      {"card memory that cannot be mapped", false, true, ENXIO},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    std::fill(model.attr.begin(), model.attr.end(), 0xFF);
    std::fill(model.common.begin(), model.common.end(), 0xFF);
    model.put_attr(0, fits);
    if (c.long_chain) std::copy(long_common.begin(), long_common.end(), model.common.begin());
    refuse_probe = true;
    ASSERT_EQ(CARD_ATTACH_CARD(bus), 0);
    ASSERT_EQ(children().size(), 1u);
    cdev *dev = sc()->cisdev;
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(std::string(devtoname(dev)), "pccard" + std::to_string(device_get_unit(bus)) + ".cis");
    model.refuse_mem = c.refuse_map;
    capture::take();
    EXPECT_EQ(pccard_cdevsw.d_open(dev, 0, 0, nullptr), c.result);
    model.refuse_mem = false;
    if (c.result == 0) {
      uint8_t got[64] = {};
      iovec iov{got, sizeof got};
      uio u{};
      u.vectors = &iov;
      u.vector_count = 1;
      u.remaining = sizeof got;
      u.space = SEG_SYS;
      u.rw = DIR_READ;
      EXPECT_EQ(pccard_cdevsw.d_read(dev, &u, 0), 0);
      // Every tuple as code, length and body, the end as its code alone.
      const size_t n = sizeof got - static_cast<size_t>(u.remaining);
      EXPECT_EQ(bytes(got, got + n), fits);
      EXPECT_EQ(pccard_cdevsw.d_open(dev, 0, 0, nullptr), EBUSY);
      EXPECT_EQ(pccard_cdevsw.d_close(dev, 0, 0, nullptr), 0);
    } else {
      // Nothing held: the device opens again once the card allows it.
      EXPECT_EQ(sc()->cis_open, 0);
      EXPECT_EQ(sc()->cis, nullptr);
      if (c.refuse_map) {
        EXPECT_EQ(pccard_cdevsw.d_open(dev, 0, 0, nullptr), 0);
        EXPECT_EQ(pccard_cdevsw.d_close(dev, 0, 0, nullptr), 0);
      }
    }
    EXPECT_EQ(CARD_DETACH_CARD(bus), 0);
  }
}

TEST(pccard_safe_quote, QuotesAndTheRoomThereIs) {
  struct row {
    const char *src;
    size_t size;
    const char *want;
  };
  const row rows[] = {
      {"ab\"c", 16, "ab\\\"c"}, {"ab\"c", 4, "ab"},  // the quote and its backslash do not both fit
      {"ab\"c", 5, "ab\\\""},   {"abcdef", 4, "abc"}, {nullptr, 8, ""}, {"", 1, ""},
  };
  for (const row &c : rows) {
    char buf[32];
    memset(buf, 'z', sizeof buf);
    pccard_safe_quote(buf, c.src, c.size);
    EXPECT_STREQ(buf, c.want) << c.size;
  }
  char untouched = 'z';
  pccard_safe_quote(&untouched, "x", 0);
  EXPECT_EQ(untouched, 'z');
}

TEST_F(pccard_bus, ProductTables) {
  bytes head = {0x20, 0x04, 0x34, 0x12, 0x78, 0x56};
  head.insert(head.end(), kVers1AB.begin(), kVers1AB.end());
  model.put_attr(0, card_cis(head, 0x03, {io_entry(1, 0x2F8)}));
  ASSERT_EQ(CARD_ATTACH_CARD(bus), 0);
  device_t kid = children().at(0);
  const pccard_product table[] = {
      {"everything", PCCARD_VENDOR_ANY, PCCARD_PRODUCT_ANY, {}},
      {"other product", 0x1234, 0x9999, {}},
      {"other strings", PCCARD_VENDOR_ANY, PCCARD_PRODUCT_ANY, {"A", "C"}},
      {"this card", 0x1234, PCCARD_PRODUCT_ANY, {"A", "B", nullptr, nullptr}},
      {"later", 0x1234, 0x5678, {}},
      {nullptr, 0, 0, {}},
  };
  capture::take();
  const pccard_product *p = pccard_product_lookup(kid, table, sizeof table[0], nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->pp_name, "this card");
  EXPECT_NE(capture::take().find("Total wildcard entry ignored for everything\n"), std::string::npos);
  // A third string the card lacks does not match.
  const pccard_product needs_third[] = {{"three", 0x1234, 0x5678, {"A", "B", "C"}}, {nullptr, 0, 0, {}}};
  EXPECT_EQ(CARD_DO_PRODUCT_LOOKUP(bus, kid, needs_third, sizeof needs_third[0], nullptr), nullptr);
  // A match routine decides.
  auto last_only = [](device_t, const pccard_product *ent, int) -> int { return strcmp(ent->pp_name, "later") == 0; };
  p = CARD_DO_PRODUCT_LOOKUP(bus, kid, table, sizeof table[0], +last_only);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->pp_name, "later");
  EXPECT_EQ(CARD_DETACH_CARD(bus), 0);
}

}  // namespace
