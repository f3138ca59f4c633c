// The bridge's resources: requests clamped to the bridge's interrupt and
// the lower bounds, the record kept of each, the CardBus windows worked out
// from every active resource (joining, the nearer window, closing), the
// 16-bit window adjustments and the bus-number ivar, on a PCI parent that
// hands out ranges from its own managers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../devfw/capture.h"
#include "../devfw/testbus.h"
#include "board_dev.h"
#include "delays.h"
#include "sys/bus.h"
#include "dev/pccbb/pccbbvar.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "kern/bus_if.h"
#include "kmem_hooks.h"
#include "sys/errno.h"
#include "sys/kobj.h"
#include "sys/rman.h"

namespace {

// The bridge's parent: memory and port managers and the bridge's
// configuration registers.
uint32_t bridge_cfg[64];
// Log of configuration writes as "reg=value" text, cleared by the bridge fixture. A test that
// finds it empty has shown that a refused request never reached the registers.
std::vector<std::string> cfg_writes;
rman mem_rman, io_rman;

// Serves memory and port requests from the two managers. Any other type, interrupts included, gets
// nullptr, so an interrupt request that the bridge accepts still ends in nullptr here.
rman_resource *tpci_alloc(device_t, device_t child, int type, int *rid, uint32_t start, uint32_t end, uint32_t count,
                          u_int flags) {
  rman *rm = type == SYS_RES_MEMORY ? &mem_rman : type == SYS_RES_IOPORT ? &io_rman : nullptr;
  if (rm == nullptr) return nullptr;
  rman_resource *r = rman_reserve_resource(rm, start, end, count, flags, child);
  if (r != nullptr) rman_set_rid(r, *rid);
  return r;
}
// Resources the test made itself (no manager) are only let go.
int tpci_release(device_t, device_t, int, int, rman_resource *r) {
  // The fixture's irq and the suspend test's base and irq are plain structs with a null r_rm.
  // Handing one of them to rman_release_resource would make it look for a manager that does not
  // exist.
  return r->r_rm == nullptr ? 0 : rman_release_resource(r);
}
int tpci_activate(device_t, device_t, int, int, rman_resource *r) { return rman_activate_resource(r); }
int tpci_deactivate(device_t, device_t, int, int, rman_resource *r) { return rman_deactivate_resource(r); }
// Configuration space byte by byte, so that an access of any width at any
// offset sees the bytes it covers.
uint8_t *cfg_bytes() { return reinterpret_cast<uint8_t *>(bridge_cfg); }
// Builds the value from the highest byte down, so the register file is little-endian: a two-byte
// read at 0x3E yields the upper half of word 0x3C/4. Tests also read bridge_cfg by whole words,
// and the two views agree on a little-endian host. Offsets wrap at 0xFF, the end of the 64 words.
uint32_t tpci_read_config(device_t, device_t, int reg, int width) {
  uint32_t v = 0;
  for (int i = width - 1; i >= 0; i--) v = v << 8 | cfg_bytes()[(reg + i) & 0xFF];
  return v;
}
void tpci_write_config(device_t, device_t, int reg, uint32_t v, int width) {
  char b[64];
  snprintf(b, sizeof b, "%02x=%x", reg, v);
  cfg_writes.push_back(b);
  // Stores only the low `width` bytes, so a two-byte write to the command register leaves the
  // status half beside it as it was.
  for (int i = 0; i < width; i++) cfg_bytes()[(reg + i) & 0xFF] = static_cast<uint8_t>(v >> (8 * i));
}
// What the bridge last handed to its parent for interrupt delivery. Tests raise an interrupt by
// calling parent_handler(parent_arg) themselves; teardown clears the handler but leaves the
// argument.
driver_intr_t *parent_handler;
void *parent_arg;
int parent_flags;
// Makes the next setups fail with ENXIO. It is a global that no fixture resets, so a test that
// sets it has to clear it again.
bool setup_fails;
int tpci_setup_intr(device_t, device_t, rman_resource *, int flags, driver_intr_t *intr, void *arg, void **cookiep) {
  if (setup_fails) return ENXIO;
  parent_flags = flags;
  parent_handler = intr;
  parent_arg = arg;
  *cookiep = &parent_handler;
  return 0;
}
int tpci_teardown_intr(device_t, device_t, rman_resource *, void *) {
  parent_handler = nullptr;
  return 0;
}
// The bridge's PCI identity, as the PCI bus answers for it.
uint32_t bridge_devid;
uint8_t bridge_subclass, bridge_progif;
// Answers just the three identity values that the probe tests vary. Any other index gives ENOENT
// and leaves *v untouched.
int tpci_read_ivar(device_t, device_t, int which, uintptr_t *v) {
  switch (which) {
    case PCI_IVAR_DEVID: *v = bridge_devid; return 0;
    case PCI_IVAR_SUBCLASS: *v = bridge_subclass; return 0;
    case PCI_IVAR_PROGIF: *v = bridge_progif; return 0;
  }
  return ENOENT;
}
int probe(device_t) { return 0; }
int attach(device_t) { return 0; }

const kobj_method_entry tpci_methods[] = {
    KOBJMETHOD(bus_read_ivar, tpci_read_ivar),
    KOBJMETHOD(bus_setup_intr, tpci_setup_intr),
    KOBJMETHOD(bus_teardown_intr, tpci_teardown_intr),
    KOBJMETHOD(device_probe, probe),
    KOBJMETHOD(device_attach, attach),
    KOBJMETHOD(bus_alloc_resource, tpci_alloc),
    KOBJMETHOD(bus_release_resource, tpci_release),
    KOBJMETHOD(bus_activate_resource, tpci_activate),
    KOBJMETHOD(bus_deactivate_resource, tpci_deactivate),
    KOBJMETHOD(pci_read_config, tpci_read_config),
    KOBJMETHOD(pci_write_config, tpci_write_config),
    KOBJMETHOD_END,
};
kobj_class tpci_driver = {"tpci", tpci_methods, 0, nullptr, 0, nullptr};

// The bridge's real resource and ivar functions behind stub probe and attach. A card's bus_* call
// therefore runs the code under test, while attaching touches no hardware and leaves the softc for
// the fixture to fill in.
const kobj_method_entry tcbb_methods[] = {
    KOBJMETHOD(device_probe, probe),
    KOBJMETHOD(device_attach, attach),
    KOBJMETHOD(bus_alloc_resource, cbb_alloc_resource),
    KOBJMETHOD(bus_release_resource, cbb_release_resource),
    KOBJMETHOD(bus_activate_resource, cbb_activate_resource),
    KOBJMETHOD(bus_deactivate_resource, cbb_deactivate_resource),
    KOBJMETHOD(bus_read_ivar, cbb_read_ivar),
    KOBJMETHOD(bus_write_ivar, cbb_write_ivar),
    KOBJMETHOD_END,
};
kobj_class tcbb_driver = {"tcbb", tcbb_methods, sizeof(cbb_softc), nullptr, 0, nullptr};

// Puts a card below the bridge below the test parent. The two upper devices and their softc are
// made once and shared by every instance, so the constructor must put back whatever an earlier
// test may have changed; the card is new each time. Two instances alive together work on the same
// softc, and the later one's setup wins.
struct bridge {
  device_t pci, dev, card;
  cbb_softc *sc;
  rman_resource irq{};
  bridge() {
    static device_t the_pci, the_dev;
    // Drivers are registered before the children are added, because probing looks for a driver in
    // the parent's devclass: tpci under root, tcbb under tpci. The managers are also filled just
    // once, so a range that a test does not give back stays taken for the tests after it.
    if (the_pci == nullptr) {
      (void)testbus::owner();
      mem_rman = rman{};
      mem_rman.rm_type = RMAN_ARRAY;
      mem_rman.rm_descr = "test memory";
      (void)rman_init(&mem_rman);
      (void)rman_manage_region(&mem_rman, 0, 0xFFFFFFFF);
      io_rman = rman{};
      io_rman.rm_type = RMAN_ARRAY;
      io_rman.rm_descr = "test ports";
      (void)rman_init(&io_rman);
      (void)rman_manage_region(&io_rman, 0, 0xFFFF);
      (void)devclass_add_driver(devclass_find("root"), &tpci_driver);
      (void)devclass_add_driver(devclass_create("tpci"), &tcbb_driver);
      the_pci = device_add_child(root_bus, "tpci", 0);
      (void)device_probe_and_attach(the_pci);
      the_dev = device_add_child(the_pci, "tcbb", 0);
      (void)device_probe_and_attach(the_dev);
    }
    pci = the_pci;
    dev = the_dev;
    sc = static_cast<cbb_softc *>(device_get_softc(dev));
    sc->dev = dev;
    sc->rl = nullptr;
    sc->flags = 0;
    irq.r_start = irq.r_end = 11;
    sc->irq_res = &irq;
    card = device_add_child(dev, nullptr, -1);
    std::fill(std::begin(bridge_cfg), std::end(bridge_cfg), 0);
    cfg_writes.clear();
  }
  ~bridge() {
    // The resource records go first, while the card they were made for still exists.
    cbb_destroy_res(sc);
    (void)device_delete_child(dev, card);
  }
  // Goes through the card's bus method, so a request passes cbb_alloc_resource and then
  // tpci_alloc. rid is a local copy; a change the bridge makes to it is not seen by the caller.
  rman_resource *alloc(int type, uint32_t start, uint32_t end, uint32_t count, u_int flags, int rid = 0) {
    return bus_alloc_resource(card, type, &rid, start, end, count, flags);
  }
};

TEST(cbb_resources, RequestsAreClampedAndRecorded) {
  bridge b;
  rman_resource *m = b.alloc(SYS_RES_MEMORY, 0, 0xFFFFFFFF, 0x200, 0);
  ASSERT_NE(m, nullptr);
  // The parent's manager starts at address 0, so a start at or above cbb_start_mem can only come
  // from the bridge raising the lower bound.
  EXPECT_GE(rman_get_start(m), cbb_start_mem);
  // Just 0x200 bytes were asked for, yet the start lies on a 4 KB boundary, the unit in which the
  // memory windows are programmed.
  EXPECT_EQ(rman_get_start(m) % 4096, 0u);
  EXPECT_EQ(b.sc->rl->res, m);
  rman_resource *io = b.alloc(SYS_RES_IOPORT, 0, 0xFFFF, 8, 0, 1);
  ASSERT_NE(io, nullptr);
  EXPECT_GE(rman_get_start(io), cbb_start_32_io);
  // The flag alone changes the lower bound for ports. The same request now lands between
  // cbb_start_16_io and cbb_start_32_io, below the range used for CardBus cards.
  b.sc->flags |= CBB_16BIT_CARD;
  rman_resource *io16 = b.alloc(SYS_RES_IOPORT, 0, 0xFFFF, 8, 0, 2);
  ASSERT_NE(io16, nullptr);
  EXPECT_GE(rman_get_start(io16), cbb_start_16_io);
  EXPECT_LT(rman_get_start(io16), cbb_start_32_io);
  b.sc->flags &= ~CBB_16BIT_CARD;
  EXPECT_EQ(bus_release_resource(b.card, SYS_RES_MEMORY, 0, m), 0);
  EXPECT_EQ(cbb_find_res(b.sc, SYS_RES_MEMORY, 0), nullptr);
  // The list is newest first: io16 was recorded last, so it heads the list before and after the
  // memory record, the oldest, is unlinked.
  EXPECT_EQ(b.sc->rl->res, io16);
}

TEST(cbb_resources, InterruptsMustBeTheBridges) {
  struct row {
    uint32_t start, end, count;
    bool given;
  };
  for (const row &c : {row{0, ~0u, 1, true}, row{11, 11, 1, true}, row{0, ~0u, 2, false}, row{12, 15, 1, false}}) {
    SCOPED_TRACE(c.start);
    bridge b;
    capture::take();
    int rid = 0;
    rman_resource *r = cbb_cardbus_alloc_resource(b.dev, b.card, SYS_RES_IRQ, &rid, c.start, c.end, c.count, 0);
    // The test parent has no interrupt manager; the request it sees tells.
    std::string out = capture::take();
    EXPECT_EQ(r, nullptr);
    // Both outcomes return nullptr, so the message is what separates them: "not supported by cbb"
    // must be absent exactly when the row counts as given.
    EXPECT_EQ(out.find("not supported by cbb\n") == std::string::npos, c.given) << out;
    if (!c.given) EXPECT_NE(out.find("requested interrupt"), std::string::npos);
  }
}

TEST(cbb_resources, ShortMemoryLosesTheResourceNotTheSystem) {
  bridge b;
  // The parent still grants the range, but the bridge cannot allocate its record of it. It has to
  // undo the grant and report failure, since a resource without a record would be missed when the
  // windows are worked out.
  kmem::fail_nowait(true);
  rman_resource *r = b.alloc(SYS_RES_MEMORY, 0, ~0u, 0x1000, 0);
  kmem::fail_nowait(false);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(b.sc->rl, nullptr);
  // The range went back to the parent: the same request is met again.
  rman_resource *again = b.alloc(SYS_RES_MEMORY, 0, ~0u, 0x1000, 0);
  ASSERT_NE(again, nullptr);
  // The exact lowest address matters. Had the failed request kept its 0x1000 bytes, this one would
  // start higher.
  EXPECT_EQ(rman_get_start(again), cbb_start_mem);
  EXPECT_EQ(bus_release_resource(b.card, SYS_RES_MEMORY, 0, again), 0);
}

TEST(cbb_windows, WorkedOutFromTheActiveResources) {
  struct res {
    uint32_t start, end;
    bool prefetch;
  };
  // The expected registers after one pass. A closed window has base 0xFFFFFFFF and limit 0, a base
  // above its limit that matches no address. Limits are inclusive and run to the end of a 4 KB
  // page: a resource ending at 0xF80001FF gives 0xF8000FFF.
  struct row {
    const char *what;
    std::vector<res> active;  // in walk order
    uint32_t base0, limit0, base1, limit1;
    uint32_t prefetch_bits;
  };
  // In the "nearer window 1" row the third resource starts 0xFFF81 above window 0's end, but its
  // end, 0xF810117F, is only 0xFFE81 below window 1's start at 0xF8201000. Window 1 therefore
  // grows down to 0xF8100000. It stays non-prefetchable although the newcomer is prefetchable, and
  // window 0 keeps its 0x100. In the last row the third resource touches window 0 but differs in
  // prefetch; with window 1 already taken it joins window 0 and clears that flag.
  const row rows[] = {
      {"none: both closed", {}, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0, 0},
      {"one", {{0xF8000000, 0xF80001FF, false}}, 0xF8000000, 0xF8000FFF, 0xFFFFFFFF, 0, 0},
      {"just above window 0 with equal prefetch",
       {{0xF8000000, 0xF8000FFF, true}, {0xF8001000, 0xF80010FF, true}}, 0xF8000000, 0xF8001FFF, 0xFFFFFFFF, 0,
       0x100},
      {"just above window 0, other prefetch",
       {{0xF8000000, 0xF8000FFF, true}, {0xF8001000, 0xF80010FF, false}}, 0xF8000000, 0xF8000FFF, 0xF8001000,
       0xF8001FFF, 0x100},
      {"just below window 0", {{0xF8010000, 0xF8010FFF, false}, {0xF800FF80, 0xF800FFFF, false}}, 0xF800F000,
       0xF8010FFF, 0xFFFFFFFF, 0, 0},
      {"a far one joins the nearer",
       {{0xF8000000, 0xF8000FFF, false}, {0xF9000000, 0xF9000FFF, false}, {0xF9100000, 0xF9100FFF, false}},
       0xF8000000, 0xF8000FFF, 0xF9000000, 0xF9100FFF, 0},
      // The third lies 0xFFF81 above window 0's end and as far below window 1's start.
      {"a tie goes to window 0",
       {{0xF8000000, 0xF8000FFF, true}, {0xF8201000, 0xF8201FFF, false}, {0xF8100F80, 0xF810107F, true}},
       0xF8000000, 0xF8101FFF, 0xF8201000, 0xF8201FFF, 0x100},
      {"nearer window 1",
       {{0xF8000000, 0xF8000FFF, true}, {0xF8201000, 0xF8201FFF, false}, {0xF8100F80, 0xF810117F, true}},
       0xF8000000, 0xF8000FFF, 0xF8100000, 0xF8201FFF, 0x100},
      {"a non-prefetchable one clears the window's flag",
       {{0xF8000000, 0xF8000FFF, true}, {0xF8201000, 0xF8201FFF, false}, {0xF8001000, 0xF8001FFF, false},
        {0xF8400000, 0xF8400FFF, false}},
       0xF8000000, 0xF8001FFF, 0xF8201000, 0xF8400FFF, 0},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    bridge b;
    std::vector<rman_resource> rs(c.active.size());
    // The list is newest first: insert in reverse walk order.
    for (size_t i = c.active.size(); i-- > 0;) {
      rs[i].r_start = c.active[i].start;
      rs[i].r_end = c.active[i].end;
      rs[i].r_flags = RF_ACTIVE | (c.active[i].prefetch ? RF_PREFETCHABLE : 0);
      ASSERT_EQ(cbb_insert_res(b.sc, &rs[i], SYS_RES_MEMORY, static_cast<int>(i)), 0);
    }
    // An inactive resource and one of the other type are passed over.
    rman_resource idle{}, port{};
    // These two are inserted last and so walked first. If either were counted, window 0 would open
    // at 0x10000 or 0x1000 and the expected bases would not come out.
    idle.r_start = 0x10000, idle.r_end = 0x10FFF;
    port.r_start = 0x1000, port.r_end = 0x10FF, port.r_flags = RF_ACTIVE;
    ASSERT_EQ(cbb_insert_res(b.sc, &idle, SYS_RES_MEMORY, 9), 0);
    ASSERT_EQ(cbb_insert_res(b.sc, &port, SYS_RES_IOPORT, 9), 0);
    // The upper half, bridge control, starts as 0x0340: both prefetch bits stale and an unrelated
    // 0x0040 set. Afterwards the prefetch bits must be worked out afresh while 0x0040 survives.
    bridge_cfg[CBBR_BRIDGECTRL / 4] = 0x03000000u | 0x0040u << 16;
    cbb_cardbus_auto_open(b.sc, SYS_RES_MEMORY);
    EXPECT_EQ(bridge_cfg[0x1C / 4], c.base0);
    EXPECT_EQ(bridge_cfg[0x20 / 4], c.limit0);
    EXPECT_EQ(bridge_cfg[0x24 / 4], c.base1);
    EXPECT_EQ(bridge_cfg[0x28 / 4], c.limit1);
    EXPECT_EQ(bridge_cfg[CBBR_BRIDGECTRL / 4] >> 16, 0x0040u | c.prefetch_bits);
    EXPECT_EQ(bridge_cfg[0x2C / 4], 0u);  // the I/O windows are not touched
    cbb_destroy_res(b.sc);  // before the records' resources go
  }
}

TEST(cbb_windows, ActivationOpensAndTheLastDeactivationCloses) {
  bridge b;
  // RF_ACTIVE makes the allocation activate the resource too, and activation is what programs the
  // window. A 4 KB resource fills one page, so the limit is its start plus 0xFFF.
  rman_resource *m = b.alloc(SYS_RES_MEMORY, 0, ~0u, 0x1000, RF_ACTIVE);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(bridge_cfg[0x1C / 4], rman_get_start(m));
  EXPECT_EQ(bridge_cfg[0x20 / 4], rman_get_start(m) + 0xFFF);
  rman_resource *io = b.alloc(SYS_RES_IOPORT, 0, ~0u, 0x100, RF_ACTIVE, 1);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(bridge_cfg[0x2C / 4], rman_get_start(io));
  // The port window takes a limit finer than a 4 KB page: 0x100 ports end at start plus 0xFF.
  EXPECT_EQ(bridge_cfg[0x30 / 4], rman_get_start(io) + 0xFF);
  // Releasing an active resource must also close its window. The ports are still active here, and
  // their window closes on their own release below.
  EXPECT_EQ(bus_release_resource(b.card, SYS_RES_MEMORY, 0, m), 0);
  EXPECT_EQ(bridge_cfg[0x1C / 4], 0xFFFFFFFFu);
  EXPECT_EQ(bridge_cfg[0x20 / 4], 0u);
  EXPECT_EQ(bridge_cfg[0x24 / 4], 0xFFFFFFFFu);
  EXPECT_EQ(bridge_cfg[0x28 / 4], 0u);
  EXPECT_EQ(bus_release_resource(b.card, SYS_RES_IOPORT, 1, io), 0);
  EXPECT_EQ(bridge_cfg[0x2C / 4], 0xFFFFFFFFu);
}

TEST(cbb_windows, OutOfRangeWindowsAndSixteenBitAdjustments) {
  bridge b;
  // Windows are numbered 0 and 1. Index 2 must be refused before anything is written, which the
  // empty write log confirms.
  EXPECT_EQ(cbb_cardbus_mem_open(b.dev, 2, 0, 0), EINVAL);
  EXPECT_EQ(cbb_cardbus_io_open(b.dev, 2, 0, 0), EINVAL);
  EXPECT_TRUE(cfg_writes.empty());
  capture::take();
  // The wrong resource type gives EINVAL. A memory rid that has no record gives ENOENT and a
  // console message.
  EXPECT_EQ(cbb_pcic_set_res_flags(b.dev, b.card, SYS_RES_IOPORT, 0, 1), EINVAL);
  EXPECT_EQ(cbb_pcic_set_res_flags(b.dev, b.card, SYS_RES_MEMORY, 3, 1), ENOENT);
  EXPECT_EQ(cbb_pcic_set_memory_offset(b.dev, b.card, 3, 0x1000, nullptr), ENOENT);
  std::string out = capture::take();
  EXPECT_NE(out.find("set_res_flags: specified rid not found\n"), std::string::npos);
  EXPECT_NE(out.find("set_memory_offset: specified rid not found\n"), std::string::npos);

  uintptr_t v = 0;
  EXPECT_EQ(BUS_WRITE_IVAR(b.dev, b.card, 0, 0x1234), 0);
  EXPECT_EQ(BUS_READ_IVAR(b.dev, b.card, 0, &v), 0);
  // The bus number is kept in one byte, so 0x1234 reads back as 0x34.
  EXPECT_EQ(v, 0x34u);
  EXPECT_EQ(BUS_READ_IVAR(b.dev, b.card, 1, &v), ENOENT);
  EXPECT_EQ(cbb_maxslots(b.dev), 0);
  EXPECT_EQ(cbb_route_interrupt(b.dev, b.card, 1), 11);
}

// The socket register block on I/O ports: Socket Event clears by writing
// ones and reports power-cycle completion some reads after Socket Control
// was written; Present State as the test sets it; the ExCA set in memory.
struct socket_model {
  static constexpr uint16_t kBase = 0x4000;
  // Static members, because the board's port model takes plain functions with no object to pass
  // along. reset() must therefore run before each test that uses the socket.
  static inline uint32_t event, mask, state, force, control;
  static inline int reads_to_complete;  // -1: never completes
  static inline int reads_since_control;
  static inline bool bad_vcc;
  static inline int control_writes;
  static inline uint8_t exca_intr_at_write;
  static inline uint8_t *exca;
  static void reset(uint32_t st) {
    event = mask = force = control = 0;
    state = st;
    reads_to_complete = 2;
    reads_since_control = 0;
    bad_vcc = false;
    control_writes = 0;
  }
  static uint32_t in(uint16_t port, int) {
    switch (port - kBase) {
      case 0x00:
        // Counts event reads since the last control write and raises the power event from the
        // given count on. With -1 the second condition fails for good, and without a control write
        // nothing completes. Once complete, a further read raises the event again even after it
        // was cleared, so checks look at `event` directly and not through in().
        if (++reads_since_control >= reads_to_complete && reads_to_complete >= 0 && control_writes)
          event |= CBB_SOCKET_EVENT_POWER;
        return event;
      case 0x04: return mask;
      // The bad-voltage bit appears only after a control write, as the answer to a voltage that
      // was asked for.
      case 0x08: return state | (bad_vcc && control_writes ? CBB_STATE_BAD_VCC_REQ : 0);
      case 0x0C: return force;
      case 0x10: return control;
    }
    return 0;
  }
  static void out(uint16_t port, int, uint32_t v) {
    switch (port - kBase) {
      case 0x00: event &= ~v; break;
      case 0x04: mask = v; break;
      case 0x0C: force = v; break;
      case 0x10:
        control = v;
        control_writes++;
        reads_since_control = 0;
        // Captures the ExCA interrupt register at the instant power changes, since code that
        // alters it briefly has put it back by the time cbb_power returns.
        exca_intr_at_write = exca[EXCA_INTR];
        break;
    }
  }
  static void install() {
    static const board_port_model model{kBase, kBase + 0x1F, in, out};
    // One registration serves the whole process. The model is static because its address is handed
    // over and must outlive the test.
    static bool done = false;
    if (!done) board_port_register(&model);
    done = true;
  }
};

// Card and socket voltages in Present State.
constexpr uint32_t volts(int card, int sock) {
  // Card voltages start at bit 10 and socket voltages at bit 28: volts(1, 3) is 0x30000400. The
  // casts come before the shifts because 0xF << 28 does not fit a signed int.
  return static_cast<uint32_t>(card) << 10 | static_cast<uint32_t>(sock) << 28;
}

// Adds the registers that the power and interrupt code needs: the socket block on the modelled
// ports and the ExCA set in exca_regs, whose bytes tests set and read directly. Neither a 16-bit
// nor a CardBus child bus is attached.
struct powered_bridge : bridge {
  uint8_t exca_regs[0x100] = {};
  explicit powered_bridge(uint32_t state, int chipset = 0) {
    socket_model::install();
    socket_model::reset(state);
    socket_model::exca = exca_regs;
    sc->bst = CBB_BUS_SPACE_IO;
    sc->bsh = socket_model::kBase;
    sc->chipset = chipset;
    exca_init(&sc->exca, dev, 0, reinterpret_cast<uintptr_t>(exca_regs), 0);
    sc->exca.pccarddev = nullptr;
    sc->cbdev = nullptr;
    // Waits and console text from the setup are dropped, so that a test counts only its own.
    delays::taken().clear();
    capture::take();
  }
};

TEST(cbb_power, RequestsAndTheirSupplyCycle) {
  struct row {
    const char *what;
    int request;
    uint32_t control_before;
    int complete_after;  // -1: never
    bool bad_vcc;
    int result;
    int control_after;   // -1: not written
    size_t delays;
    const char *msg;
  };
  // The delay counts follow the polling: completion on the second read gives two polls and a
  // settling wait, 3 in all; on the first read, 2. A supply that never completes is given up after
  // 20 with no settling wait. Asking for the present setting succeeds without a write or a wait,
  // and 0x35 acts as the 5 V request because its upper bits are dropped.
  const row rows[] = {
      {"5 V", CARD_VCC_5V, 0, 2, false, 1, 0x22, 3, ""},
      {"3.3 V", CARD_VCC_3V, 0, 1, false, 1, 0x33, 2, ""},
      {"Y.Y V", CARD_VCC_YV, 0, 1, false, 1, 0x55, 2, ""},
      {"off", CARD_OFF, 0x33, 1, false, 1, 0x00, 2, ""},
      {"the current setting", CARD_VCC_3V, 0x33, 1, false, 1, -1, 0, ""},
      {"request 4", 4, 0x11, 1, false, 0, -1, 0, ""},
      {"request 6", 6, 0, 1, false, 0, -1, 0, ""},
      {"high bits ignored", 0x35, 0, 1, false, 1, 0x22, 2, ""},
      {"never completes", CARD_VCC_5V, 0, -1, false, 0, 0x22, 20, "VCC supply failed.\n"},
      {"bad Vcc", CARD_VCC_5V, 0, 1, true, 0, 0x22, 2, "bad Vcc request. ctrl=0x22, status=0x"},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    powered_bridge b(volts(CARD_5V_CARD | CARD_3V_CARD, 0xF));
    // Set after the fixture, whose reset zeroes it, and directly rather than through out(), so
    // that it does not count as a control write.
    socket_model::control = c.control_before;
    socket_model::reads_to_complete = c.complete_after;
    socket_model::bad_vcc = c.bad_vcc;
    EXPECT_EQ(cbb_power(b.dev, c.request), c.result);
    EXPECT_EQ(socket_model::control_writes, c.control_after < 0 ? 0 : 1);
    if (c.control_after >= 0) EXPECT_EQ(socket_model::control, static_cast<uint32_t>(c.control_after));
    EXPECT_EQ(delays::taken().size(), c.delays);
    if (c.delays > 0 && c.result == 1) EXPECT_EQ(delays::taken().back(), 400000);
    // Every event seen is cleared.
    if (c.control_after >= 0) EXPECT_EQ(socket_model::event, 0u);
    // An empty msg is found at position 0 of any text, so those rows ask nothing about the output.
    EXPECT_NE(capture::take().find(c.msg), std::string::npos);
  }
}

TEST(cbb_power, BestCommonVoltage) {
  struct row {
    int card, sock;
    int result;
    uint32_t control;
  };
  // The lowest voltage that card and socket share wins: a 5 V and 3.3 V card in such a socket gets
  // 0x33, not 0x22, and X.X V (0x44) goes before 5 V. A 3.3 V card in a 5 V socket has no common
  // voltage, so it gets ENXIO and no power.
  for (const row &c : {row{CARD_5V_CARD, CARD_5V_CARD | CARD_3V_CARD, 0, 0x22},
                       row{CARD_5V_CARD | CARD_3V_CARD, CARD_5V_CARD | CARD_3V_CARD, 0, 0x33},
                       row{CARD_XV_CARD | CARD_5V_CARD, 0xF, 0, 0x44},
                       row{CARD_3V_CARD, CARD_5V_CARD, ENXIO, 0x00}}) {
    SCOPED_TRACE(c.card);
    powered_bridge b(volts(c.card, c.sock));
    // Starting from a nonzero setting shows that the failing row really switches the supply off,
    // instead of leaving it as found.
    socket_model::control = 0x11;
    b.exca_regs[EXCA_PWRCTL] = 0x90;
    EXPECT_EQ(cbb_do_power(b.dev), c.result);
    EXPECT_EQ(socket_model::control, c.control);
    // Of 0x90 only the top bit is cleared; 0x10 is kept.
    EXPECT_EQ(b.exca_regs[EXCA_PWRCTL], 0x10);
    EXPECT_EQ(capture::take().find("Unsupported card voltage\n") != std::string::npos, c.result != 0);
  }
}

TEST(cbb_power, TheO2MicroInterruptRegisterIsRestored) {
  for (int chipset : {CB_O2MICRO, 0}) {
    SCOPED_TRACE(chipset);
    powered_bridge b(volts(CARD_5V_CARD, CARD_5V_CARD), chipset);
    b.exca_regs[EXCA_INTR] = 0x6B;
    EXPECT_EQ(cbb_power(b.dev, CARD_VCC_5V), 1);
    // On the O2Micro the low four bits go from 0xB to 1 while power is switched, and the old 0x6B
    // is back afterwards. Another chipset sees 0x6B throughout.
    EXPECT_EQ(socket_model::exca_intr_at_write, chipset == CB_O2MICRO ? 0x61 : 0x6B);
    EXPECT_EQ(b.exca_regs[EXCA_INTR], 0x6B);
  }
}

TEST(cbb_power, ResetsAndSocketEnable) {
  struct row {
    const char *what;
    int chipset;
    uint32_t state;
    std::vector<int> delays;
    bool left_in_reset;
  };
  // With a card present there are two waits, one with reset asserted and one after its release,
  // and the Ricoh 47x needs longer ones. An empty socket gets only the first wait and is left in
  // reset. CBB_STATE_CD set means that no card is detected.
  const row rows[] = {
      {"a Ricoh 47x", CB_RF5C47X, 0, {400000, 400000}, false},
      {"another bridge", 2, 0, {20000, 20000}, false},
      {"an empty socket", 2, CBB_STATE_CD, {20000}, true},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    powered_bridge b(c.state, c.chipset);
    cbb_cardbus_reset(b.dev);
    EXPECT_EQ(delays::taken(), c.delays);
    EXPECT_EQ((bridge_cfg[CBBR_BRIDGECTRL / 4] >> 16 & CBBM_BRIDGECTRL_RESET) != 0, c.left_in_reset);
  }
  powered_bridge empty(CBB_STATE_CD | volts(CARD_5V_CARD, CARD_5V_CARD));
  EXPECT_EQ(cbb_power_enable_socket(empty.dev, empty.card), ENODEV);
  EXPECT_EQ(socket_model::control_writes, 0);
  // This takes over the softc and socket model that `empty` was using, so the checks on `empty`
  // have to come before it.
  powered_bridge full(volts(CARD_5V_CARD, CARD_5V_CARD));
  EXPECT_EQ(cbb_power_enable_socket(full.dev, full.card), 0);
  EXPECT_EQ(socket_model::control, 0x22u);
  EXPECT_EQ(cbb_power_disable_socket(full.dev, full.card), 0);
  EXPECT_EQ(socket_model::control, 0x00u);
}

int handler_calls;
// Adds the value behind its argument rather than 1, so the count also shows that the registered
// argument arrived.
void card_handler(void *arg) { handler_calls += *static_cast<int *>(arg); }

TEST(cbb_interrupts, HandlersRunOnlyForAPresentSetUpCard) {
  powered_bridge b(volts(CARD_3V_CARD, CARD_3V_CARD));
  // The stub attach prepares none of this, so the lock, the condition variable and the empty
  // handler list are made here before the bridge's interrupt code uses them.
  mtx_init(&b.sc->mtx, "cbb0", "cbb", MTX_DEF);
  cv_init(&b.sc->cv, "cbb cv");
  b.sc->intr_handlers = {};
  tailq<cbb_intr_entry, &cbb_intr_entry::link>::of(b.sc->intr_handlers).init();
  rman_resource irq{};
  void *cookie = nullptr;
  int one = 1;
  handler_calls = 0;
  EXPECT_EQ(cbb_setup_intr(b.dev, b.card, &irq, INTR_FAST, card_handler, &one, &cookie), EINVAL);
  b.exca_regs[EXCA_INTR] = 0x4B;
  ASSERT_EQ(cbb_setup_intr(b.dev, b.card, &irq, 0, card_handler, &one, &cookie), 0);
  // The low four bits, 0xB, are cleared and 0x40 is kept.
  EXPECT_EQ(b.exca_regs[EXCA_INTR], 0x40);
  EXPECT_EQ(cbb_child_present(b.dev, b.card), 1);
  // The parent holds the bridge's own wrapper, not card_handler. The wrapper decides on each
  // interrupt whether the card's handler may run.
  parent_handler(parent_arg);
  EXPECT_EQ(handler_calls, 1);

  // A card-detect change: acknowledged, the mask set, handlers held back.
  socket_model::event = CBB_SOCKET_EVENT_CD | 0x1;
  cbb_intr(b.sc);
  EXPECT_EQ(socket_model::event, 0u);
  EXPECT_EQ(socket_model::mask, CBB_SOCKET_MASK_CD);
  parent_handler(parent_arg);
  EXPECT_EQ(handler_calls, 1);
  // Present State still shows a card, but after a change the bridge no longer vouches for it. The
  // handler stays held back until the card is set up again.
  EXPECT_EQ(cbb_child_present(b.dev, b.card), 0);
  EXPECT_EQ(cbb_teardown_intr(b.dev, b.card, &irq, cookie), 0);

  // Set up again: delivered until the card is pulled.
  ASSERT_EQ(cbb_setup_intr(b.dev, b.card, &irq, 0, card_handler, &one, &cookie), 0);
  parent_handler(parent_arg);
  EXPECT_EQ(handler_calls, 2);
  // The card vanishes with no event delivered. The wrapper reads Present State itself, so the
  // handler does not run for an absent card, and CBB_CARD_OK is dropped at once.
  socket_model::state |= CBB_STATE_CD;
  parent_handler(parent_arg);
  EXPECT_EQ(handler_calls, 2);
  EXPECT_EQ(b.sc->flags & CBB_CARD_OK, 0u);
  EXPECT_EQ(cbb_teardown_intr(b.dev, b.card, &irq, cookie), 0);
  EXPECT_EQ(b.sc->intr_handlers.tqh_first, nullptr);
}

TEST(cbb_insertion, CardKindsWithoutTheirBus) {
  struct row {
    uint32_t state;
    const char *msg;
  };
  for (const row &c : {row{CBB_STATE_16BIT_CARD, ""}, row{CBB_STATE_CB_CARD, "CardBus card inserted, but no cardbus bus.\n"},
                       row{0, "Unsupported card type detected\n"}}) {
    SCOPED_TRACE(c.state);
    powered_bridge b(c.state);
    cbb_insert(b.sc);
    // The whole output is compared, not searched. A 16-bit card without its bus must print
    // nothing, and CBB_16BIT_CARD must not stay set, as it would change the port bounds for later
    // requests.
    EXPECT_EQ(capture::take(), c.msg[0] ? "tcbb0: " + std::string(c.msg) : "");
    EXPECT_EQ(b.sc->flags & CBB_16BIT_CARD, 0u);
  }
}

TEST(cbb_lifecycle, ShutdownQuietsTheSocketAndTheBridge) {
  powered_bridge b(volts(CARD_5V_CARD, CARD_5V_CARD));
  socket_model::control = 0x22;
  socket_model::mask = CBB_SOCKET_MASK_CD;
  b.exca_regs[EXCA_INTR] = 0x60;
  b.exca_regs[EXCA_ADDRWIN_ENABLE] = 0x41;
  // Covers the base and limit of both memory and both port windows, 0x1C to 0x38. Shutdown leaves
  // them all 0, unlike the closed pattern of base 0xFFFFFFFF and limit 0 used while the bridge
  // runs.
  for (int reg = 0x1C; reg <= 0x38; reg += 4) bridge_cfg[reg / 4] = 0x1234;
  bridge_cfg[1] = 0x02100007;  // command 7, status 0x0210
  EXPECT_EQ(cbb_shutdown(b.dev), 0);
  EXPECT_NE(bridge_cfg[CBBR_BRIDGECTRL / 4] >> 16 & CBBM_BRIDGECTRL_RESET, 0u);
  // 0x60 loses 0x40 and keeps 0x20.
  EXPECT_EQ(b.exca_regs[EXCA_INTR], 0x20);
  EXPECT_EQ(socket_model::mask, 0u);
  EXPECT_EQ(socket_model::control, 0u);
  EXPECT_EQ(b.exca_regs[EXCA_ADDRWIN_ENABLE], 0);
  for (int reg = 0x1C; reg <= 0x38; reg += 4) EXPECT_EQ(bridge_cfg[reg / 4], 0u) << reg;
  EXPECT_EQ(bridge_cfg[1], 0x02100000u);
}

TEST(cbb_lifecycle, SuspendAndResume) {
  powered_bridge b(volts(CARD_5V_CARD, CARD_5V_CARD));
  mtx_init(&b.sc->mtx, "cbb0", "cbb", MTX_DEF);
  cv_init(&b.sc->cv, "cbb cv");
  rman_resource base{}, irq{};
  base.r_start = 0xF0100000;
  b.sc->base_res = &base;
  b.sc->irq_res = &irq;
  int chipinits = 0;
  // chipinit is a plain function pointer, so the lambda cannot capture the local counter and
  // reaches it through this static.
  static int *counter;
  counter = &chipinits;
  b.sc->chipinit = [](cbb_softc *) { ++*counter; };
  b.sc->flags |= CBB_CARD_OK;
  socket_model::mask = CBB_SOCKET_MASK_CD;
  EXPECT_EQ(cbb_suspend(b.dev), 0);
  EXPECT_EQ(socket_model::mask, 0u);
  EXPECT_EQ(b.sc->flags & CBB_CARD_OK, 0u);
  // Events left over from the sleep must be acknowledged by resume, before card-detect interrupts
  // are let through again.
  socket_model::event = 0x7;
  EXPECT_EQ(cbb_resume(b.dev), 0);
  // The memory base register is written back from base_res, as the device may have lost it while
  // suspended.
  EXPECT_EQ(bridge_cfg[0x10 / 4], 0xF0100000u);
  EXPECT_EQ(chipinits, 1);
  EXPECT_EQ(socket_model::event, 0u);
  EXPECT_EQ(parent_flags, 0x240);
  EXPECT_EQ(parent_handler, &cbb_intr);
  EXPECT_EQ(socket_model::mask, CBB_SOCKET_MASK_CD);

  // An interrupt that cannot be set up again gives the bridge's resources up.
  setup_fails = true;
  capture::take();
  // The parent's ENXIO is reported as ENOMEM. Both resources are released and their pointers
  // cleared, so that nothing can use them afterwards.
  EXPECT_EQ(cbb_resume(b.dev), ENOMEM);
  setup_fails = false;
  EXPECT_NE(capture::take().find("couldn't re-establish interrupt"), std::string::npos);
  EXPECT_EQ(b.sc->irq_res, nullptr);
  EXPECT_EQ(b.sc->base_res, nullptr);
}

TEST(cbb_probe, ChipsByIdAndOtherCardBusBridges) {
  struct row {
    uint32_t devid;
    uint8_t subclass, progif;
    int result, family;
    const char *desc;
  };
  // Ids carry the device in the upper half and the vendor in the lower. A listed id is accepted
  // whatever its class, as 0x71141217 with subclass 0 shows. An unlisted one needs subclass 7 and
  // interface 0, and then gets the generic description.
  const row rows[] = {
      {0xAC1C104C, 7, 0, -20, CB_TI12XX, "TI1225 PCI-CardBus Bridge"},
      {0xAC13104C, 7, 0, -20, CB_TI113X, "TI1031 PCI-PC Card Bridge"},
      {0x04761180, 7, 0, -20, CB_RF5C47X, "RF5C476 PCI-CardBus Bridge"},
      {0x71141217, 0, 0, -20, CB_O2MICRO, "O2Micro OZ711M1 PCI-CardBus Bridge"},  // listed: class not asked
      {0x12345678, 7, 0, -20, CB_UNKNOWN, "PCI-CardBus Bridge"},
      {0x12345678, 7, 1, ENXIO, CB_UNKNOWN, nullptr},
      {0x12345678, 4, 0, ENXIO, CB_UNKNOWN, nullptr},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.devid);
    bridge b;
    bridge_devid = c.devid;
    bridge_subclass = c.subclass;
    bridge_progif = c.progif;
    // The device is shared between rows, so a description from the row before could otherwise
    // satisfy the check.
    device_set_desc(b.dev, nullptr);
    EXPECT_EQ(cbb_pci_probe(b.dev), c.result);
    const char *name = nullptr;
    EXPECT_EQ(cbb_chipset(c.devid, &name), c.family);
    if (c.family == CB_UNKNOWN) EXPECT_STREQ(name, "unknown");
    if (c.desc != nullptr) EXPECT_STREQ(device_get_desc(b.dev), c.desc);
  }
}

uint32_t cfg_byte(int reg) { return tpci_read_config(nullptr, nullptr, reg, 1); }
uint32_t cfg_word(int reg) { return tpci_read_config(nullptr, nullptr, reg, 2); }
// Indexes whole words, so reg is rounded down to a multiple of 4; single bytes such as 0xA3 need
// cfg_byte.
uint32_t cfg_long(int reg) { return bridge_cfg[reg / 4]; }

TEST(cbb_chipinit, CommonStepsAndEachFamily) {
  struct row {
    const char *what;
    int family;
    uint32_t mfunc, sysctrl;  // TI 12xx routing and system control as firmware left them
    uint32_t want_mfunc;
  };
  // Only a TI 12xx whose routing is still 0 is given one: 0x22, or 0x02 when 0x20000000 in system
  // control says the interrupts are tied. The 0x1002 that firmware left is kept.
  const row rows[] = {
      {"TI 12xx, unprogrammed routing", CB_TI12XX, 0, 0, 0x22},
      {"TI 12xx, unprogrammed, interrupts tied", CB_TI12XX, 0, 0x20000000, 0x02},
      {"TI 12xx, programmed routing", CB_TI12XX, 0x1002, 0, 0x1002},
      {"TI 113x", CB_TI113X, 0, 0, 0},
      {"TI 125x", CB_TI125X, 0, 0, 0},
      {"Ricoh 46x", CB_RF5C46X, 0, 0, 0},
      {"ToPIC95", CB_TOPIC95, 0, 0, 0},
      {"ToPIC97", CB_TOPIC97, 0, 0, 0},
      {"O2Micro", CB_O2MICRO, 0, 0, 0},
      {"generic", CB_UNKNOWN, 0, 0, 0},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    powered_bridge b(0, c.family);
    // The CardBus latency of 0x10 is raised to 0x20, while the PCI latency of 0x40 is above the
    // minimum and stays.
    tpci_write_config(nullptr, nullptr, 0x1B, 0x10, 1);           // CardBus latency
    tpci_write_config(nullptr, nullptr, PCIR_LATTIMER, 0x40, 1);  // PCI latency, already enough
    tpci_write_config(nullptr, nullptr, PCIR_COMMAND, 0x0100, 2);
    // 0x18A0 loses 0x00A0 and gains 0x0400 for 0x1C00. The Ricoh 46x also loses 0x1800, which
    // leaves 0x0400.
    tpci_write_config(nullptr, nullptr, CBBR_BRIDGECTRL, 0x18A0, 2);
    bridge_cfg[0x44 / 4] = 0x3E1;
    bridge_cfg[0x84 / 4] = 0x55;
    bridge_cfg[0x8C / 4] = c.mfunc;
    bridge_cfg[0x80 / 4] = c.sysctrl;
    // Start values with bits already set show which ones the TI 113x step changes: 0x91 gains 0x38
    // to become 0x39, and 0x92 loses 0x06 to become 0x01.
    tpci_write_config(nullptr, nullptr, 0x91, 0x01, 1);
    tpci_write_config(nullptr, nullptr, 0x92, 0x07, 1);
    bridge_cfg[0xA0 / 4] = 0x00000000;
    bridge_cfg[0xA3 / 4] = 0;  // shares a word with 0xA0
    b.exca_regs[EXCA_VENDOR_3A] = 0x5C;
    b.exca_regs[EXCA_CSC_INTR] = 0x0F;
    cbb_chipinit(b.sc);

    EXPECT_EQ(cfg_byte(0x1B), 0x20u);
    EXPECT_EQ(cfg_byte(PCIR_LATTIMER), 0x40u);
    EXPECT_EQ(cfg_word(PCIR_COMMAND), 0x0107u);
    // Master abort and ISA interrupts off, write posting on; Ricoh's legacy ports off.
    EXPECT_EQ(cfg_word(CBBR_BRIDGECTRL), c.family == CB_RF5C46X ? 0x0400u : 0x1C00u);
    EXPECT_EQ(cfg_long(0x44), c.family == CB_RF5C46X ? 0x3E1u : 0u);
    EXPECT_EQ(cfg_long(0x84), c.family == CB_TI12XX || c.family == CB_TI125X ? 0u : 0x55u);
    EXPECT_EQ(cfg_long(0x8C), c.family == CB_TI12XX ? c.want_mfunc : c.mfunc);
    EXPECT_EQ(cfg_byte(0x91), c.family == CB_TI113X ? 0x39u : 0x01u);
    EXPECT_EQ(cfg_byte(0x92), c.family == CB_TI113X ? 0x01u : 0x07u);
    const bool topic = c.family == CB_TOPIC95 || c.family == CB_TOPIC97;
    EXPECT_EQ(cfg_byte(0xA0), topic ? 0xF0u : 0u);
    EXPECT_EQ(cfg_byte(0xA3), topic ? 0x80u : 0u);
    EXPECT_EQ(cfg_byte(0xA1), c.family == CB_TOPIC97 ? 1u : 0u);
    EXPECT_EQ(cfg_long(0x90) & 1, c.family == CB_TOPIC95 ? 1u : 0u);
    // The O2Micro step replaces the upper four bits, 5 by 0xA, and keeps the lower 0xC.
    EXPECT_EQ(b.exca_regs[EXCA_VENDOR_3A], c.family == CB_O2MICRO ? 0xACu : 0x5Cu);
    EXPECT_EQ(b.exca_regs[EXCA_INTR], EXCA_INTR_ENABLE);
    EXPECT_EQ(b.exca_regs[EXCA_CSC_INTR], 0);
    // The registers of the second window lie 8 bytes after those of the first. Initialisation must
    // leave all four closed, since no resource is active yet.
    for (int w = 0; w < 2; w++) {
      EXPECT_EQ(cfg_long(0x1C + 8 * w), 0xFFFFFFFFu);
      EXPECT_EQ(cfg_long(0x20 + 8 * w), 0u);
      EXPECT_EQ(cfg_long(0x2C + 8 * w), 0xFFFFFFFFu);
      EXPECT_EQ(cfg_long(0x30 + 8 * w), 0u);
    }
  }
}

}  // namespace
