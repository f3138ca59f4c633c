// One case per process (as ctest runs them): the machine's buses attach once per process.
// The root buses and the ISA bus: the device tree they build, the resource
// managers behind every allocation, ISA resources and instance variables,
// and the choice of PnP configurations against what legacy devices hold.
#include "bus_fixture.h"

#include <functional>
#include <map>

#include "kmem_hooks.h"
#include "support/kernel_threads.h"
#include "sys/errno.h"
#include "vm/pmap.h"

namespace {

// Each case starts with the whole tree already attached, because SetUp runs machine() and then
// configure(), and isa0 is the ISA bus found below legacy. Children added afterwards stay unprobed
// until the case probes them itself or calls isa_probe_children.
class Buses : public BusMachine {
 protected:
  device_t isa0 = nullptr;
  // machine() has to come first: it makes root_bus and registers the drivers, and configure() adds
  // nexus under that root and attaches what those drivers claim.
  void SetUp() override {
    machine();
    (void)configure();
    isa0 = find("isa", 0);
    ASSERT_NE(isa0, nullptr);
  }
  // Adds the child through the ISA bus's own method, so that it can carry the resources and PnP
  // ids the cases set on it. With a null name and unit -1 the child has no fixed driver and the
  // probe picks one.
  device_t isa_child(const char *name, int unit, int order = 0) {
    device_t dev = BUS_ADD_CHILD(isa0, order, name, unit);
    EXPECT_NE(dev, nullptr);
    return dev;
  }
  // A legacy device holding one resource.
  void hold(int type, uint32_t start, uint32_t count) {
    // Static, so that several calls in one case give hold0, hold1 and so on, not the same unit
    // twice.
    static int unit = 0;
    device_t dev = isa_child("hold", unit++);
    ASSERT_EQ(bus_set_resource(dev, type, 0, start, count), 0);
    int rid = 0;
    // Setting a resource only records it; this allocation takes it out of the manager. The range 0
    // to 0xffffffff with count 1 is a default request, which resolves to the entry just recorded.
    // Nothing releases it, so the range stays taken for the rest of the case.
    ASSERT_NE(bus_alloc_resource(dev, type, &rid, 0, 0xffffffff, 1, 0), nullptr);
  }
};

class RootTree : public BusMachine {
 protected:
  // Configures the machine, with a live "acpi" device under the root or
  // without, and checks what legacy made.
  void check(bool acpi) {
    machine();
    // The acpi device must be alive before configure(), since legacy is probed during that call
    // and decides there whether to decline.
    if (acpi) {
      static const kobj_method_entry acpi_methods[] = {
          KOBJMETHOD(device_probe, [](device_t) { return 0; }),
          KOBJMETHOD(device_attach, [](device_t) { return 0; }), KOBJMETHOD_END};
      // Static, because the device class goes on pointing at the driver after this function
      // returns.
      static kobj_class acpi_driver = {"acpi", acpi_methods, 0, nullptr, 0, nullptr};
      add("root", &acpi_driver);
      ASSERT_EQ(device_probe_and_attach(device_add_child(root_bus, "acpi", 0)), 0);
    }
    device_t nexus = configure();
    device_t legacy = find("legacy", 0);
    ASSERT_NE(legacy, nullptr);
    EXPECT_EQ(device_get_parent(legacy), nexus);
    // The legacy device exists under nexus either way. With acpi alive it is only left unattached,
    // and so makes no cpu, eisa or isa children.
    EXPECT_EQ(device_is_alive(legacy), !acpi);
    for (const char *bus : {"cpu", "eisa", "isa"}) {
      device_t dev = find(bus, 0);
      EXPECT_EQ(dev != nullptr, !acpi) << bus;
      if (dev != nullptr) EXPECT_EQ(device_get_parent(dev), legacy) << bus;
    }
    if (!acpi) EXPECT_TRUE(device_is_attached(find("isa", 0)));
  }
};

TEST_F(RootTree, LegacyAddsCpuEisaAndIsaOnMotherboard) { check(false); }
TEST_F(RootTree, LiveAcpiMakesLegacyDecline) { check(true); }

TEST_F(Buses, ManagersCoverTheMachineAndOnlyLinesWithASource) {
  using regions = std::vector<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ(free_regions(&irq_rman), (regions{{0, 1}, {3, 15}}));  // the cascade line has no source
  EXPECT_EQ(free_regions(&drq_rman), (regions{{0, 7}}));
  EXPECT_EQ(free_regions(&port_rman), (regions{{0, 0xffff}}));
  EXPECT_EQ(free_regions(&mem_rman), (regions{{0, 0xffffffff}}));
  EXPECT_STREQ(irq_rman.rm_descr, "Interrupt request lines");
  // Only the first cpu and the buses: the managers were made before them.
  EXPECT_NE(find("cpu", 0), nullptr);
  EXPECT_EQ(find("cpu", 1), nullptr);
}

// Memory below 1 MiB gets the address the kernel already has for it, KERNBASE plus the physical
// address: 0xa0000 appears at KERNBASE + 0xa0000. The second row is the edge, the single byte at
// 0xfffff, the last one below the megabyte.
TEST_F(Buses, FirstMegabyteMemoryActivatesAtTheKernelBase) {
  device_t nexus = find("nexus", 0);
  device_t dev = BUS_ADD_CHILD(nexus, 0, "tdev", 0);
  ASSERT_NE(dev, nullptr);
  struct {
    int rid;
    uint32_t start, count;
    bool first_meg;
  } cases[] = {{0, 0xa0000, 0x20000, true}, {2, 0xfffff, 1, true}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.start);
    ASSERT_EQ(bus_set_resource(dev, SYS_RES_MEMORY, c.rid, c.start, c.count), 0);
    int rid = c.rid;
    // RF_ACTIVE makes the allocation activate the resource as well, and the virtual address, tag
    // and handle read below depend on that.
    struct rman_resource *r = bus_alloc_resource(dev, SYS_RES_MEMORY, &rid, 0, 0xffffffff, 1, RF_ACTIVE);
    ASSERT_NE(r, nullptr);
    auto va = reinterpret_cast<uintptr_t>(rman_get_virtual(r));
    EXPECT_EQ(rman_get_bustag(r), static_cast<uintptr_t>(I386_BUS_SPACE_MEM));
    EXPECT_EQ(rman_get_bushandle(r), va);
    if (c.first_meg) {
      EXPECT_EQ(va, KERNBASE + c.start);
    } else {
      EXPECT_EQ(va & PAGE_MASK, c.start & PAGE_MASK);
      EXPECT_EQ(pmap_kextract(va), c.start);
    }
    EXPECT_EQ(bus_release_resource(dev, SYS_RES_MEMORY, c.rid, r), 0);
    if (!c.first_meg) EXPECT_EQ(pmap_kextract(va), 0u);
  }
  // A default request needs a recorded entry.
  int rid = 7;
  // Nothing is recorded under rid 7 yet, so the default request has no range to stand for and
  // fails. The same call succeeds once 0x3f8 is set.
  EXPECT_EQ(bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, 0xffffffff, 1, 0), nullptr);
  ASSERT_EQ(bus_set_resource(dev, SYS_RES_IOPORT, 7, 0x3f8, 8), 0);
  struct rman_resource *port = bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, 0xffffffff, 1, 0);
  ASSERT_NE(port, nullptr);
  // For a port the handle is the port number itself, and it is there without RF_ACTIVE.
  EXPECT_EQ(rman_get_bushandle(port), 0x3f8u);
  EXPECT_EQ(rman_get_bustag(port), static_cast<uintptr_t>(I386_BUS_SPACE_IO));
  rid = 0;
  EXPECT_EQ(bus_alloc_resource(dev, 9, &rid, 0, 10, 1, 0), nullptr);  // no such space
}

void nothing(void *) {}

// Each handler's line gets its interrupt thread, a kernel process forked
// from process 0: the kernel threads are started in a child of its own, so
// the other cases of a whole-program run keep a kernel that never ran them.
TEST_F(Buses, AnUnshareableInterruptIsSetUpExclusive) {
  // Kept as a lambda so that in_started_kernel can run it where interrupt threads can be made.
  auto lines = [this] {
    struct {
      u_int flags;
      int second;  // a further handler on the line
    } cases[] = {{0, EBUSY}, {RF_SHAREABLE, 0}};
    // Each row takes a line of its own, 5 and then 6, because the handler of the first row is
    // never removed.
    int line = 5;
    for (auto &c : cases) {
      device_t dev = isa_child("tirq", line);
      ASSERT_EQ(bus_set_resource(dev, SYS_RES_IRQ, 0, static_cast<uint32_t>(line), 1), 0);
      int rid = 0;
      struct rman_resource *irq = bus_alloc_resource(dev, SYS_RES_IRQ, &rid, 0, 0xffffffff, 1, c.flags);
      ASSERT_NE(irq, nullptr);
      void *cookie = reinterpret_cast<void *>(1);
      ASSERT_EQ(bus_setup_intr(dev, irq, INTR_TYPE_MISC, nothing, nullptr, &cookie), 0);
      EXPECT_NE(cookie, nullptr);
      // The allocation did not ask for RF_ACTIVE, so it is bus_setup_intr that activated the
      // resource.
      EXPECT_TRUE(rman_get_flags(irq) & RF_ACTIVE);
      void *other = nullptr;
      // Calls the interrupt code directly, past the resource manager, so the answer comes from how
      // the first handler was put on the line: exclusive without RF_SHAREABLE, shared with it.
      int r = intr_add_handler("other", line, nothing, nullptr, INTR_TYPE_MISC, &other);
      EXPECT_EQ(r != 0, c.second != 0) << "flags " << c.flags << " result " << r;
      line++;
    }
  };
  in_started_kernel(lines);
  EXPECT_DEATH(bus_setup_intr(find("isa", 0), nullptr, 0, nothing, nullptr, nullptr),
               "nexus_setup_intr: NULL irq resource!");
}

TEST_F(Buses, IsaRidsAndInstanceVariables) {
  device_t dev = isa_child("tdev", 0);
  // Port rids run up to 49, so 50 is refused, as is a negative rid. Types 5 and 0 are not
  // resources the ISA bus keeps. The accepted rows leave entries behind that the instance variable
  // reads further down rely on.
  struct {
    int type, rid;
    int result;
  } sets[] = {
      {SYS_RES_IOPORT, 0, 0},       {SYS_RES_IOPORT, 49, 0}, {SYS_RES_IOPORT, 50, EINVAL}, {SYS_RES_IRQ, -1, EINVAL},
      {5, 0, EINVAL},               {0, 0, EINVAL},          {SYS_RES_DRQ, 1, 0},
  };
  for (auto &s : sets) EXPECT_EQ(bus_set_resource(dev, s.type, s.rid, 0x300, 4), s.result) << s.type << "/" << s.rid;
  // The rid limit holds for an explicit request too, even though the range 0x100 to 0x1ff has
  // room.
  int rid = 50;
  EXPECT_EQ(bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0x100, 0x1ff, 4, 0), nullptr);
  // Rid 3 has no entry, but the request names a range of its own, so the bus records that range
  // first and then allocates from it. That is why the start reads 0x100 afterwards.
  rid = 3;
  EXPECT_NE(bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0x100, 0x1ff, 4, 0), nullptr);  // recorded first
  EXPECT_EQ(bus_get_resource_start(dev, SYS_RES_IOPORT, 3), 0x100u);

  // Without memory for the entry, nothing is recorded and the caller hears
  // of it: ENOMEM for a set, no resource for an explicit request.
  kmem::fail_nowait(true);
  EXPECT_EQ(bus_set_resource(dev, SYS_RES_IOPORT, 5, 0x320, 4), ENOMEM);
  rid = 6;
  EXPECT_EQ(bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0x200, 0x2ff, 4, 0), nullptr);
  // Turned off again before anything else allocates; the lookups that follow show that neither
  // failed call left a half-made entry.
  kmem::fail_nowait(false);
  uint32_t start, count;
  EXPECT_EQ(bus_get_resource(dev, SYS_RES_IOPORT, 5, &start, &count), ENOENT);
  EXPECT_EQ(bus_get_resource(dev, SYS_RES_IOPORT, 6, &start, &count), ENOENT);

  ASSERT_EQ(bus_set_resource(dev, SYS_RES_MEMORY, 1, 0xd0000, 0x4000), 0);
  // An unset port, irq or drq start reads as -1 and an unset size as 0. DRQ_1 reads 0x300 because
  // the first table set every type with start 0x300, and IRQ_0 is unset because its only set, with
  // rid -1, was refused.
  struct {
    int index;
    uintptr_t value;
  } reads[] = {
      {ISA_IVAR_PORT_0, 0x300},     {ISA_IVAR_PORTSIZE_0, 4}, {ISA_IVAR_PORT_1, static_cast<uintptr_t>(-1)},
      {ISA_IVAR_PORTSIZE_1, 0},     {ISA_IVAR_MADDR_1, 0xd0000}, {ISA_IVAR_MEMSIZE_1, 0x4000},
      {ISA_IVAR_IRQ_0, static_cast<uintptr_t>(-1)}, {ISA_IVAR_DRQ_1, 0x300}, {ISA_IVAR_VENDORID, 0},
  };
  for (auto &r : reads) {
    // Starts at a value no row expects, so a read that returns 0 without storing anything is
    // caught.
    uintptr_t v = 12345;
    EXPECT_EQ(BUS_READ_IVAR(isa0, dev, r.index, &v), 0);
    EXPECT_EQ(v, r.value) << r.index;
  }
  // Indices 0 to 11 can be read but not written this way; resources change through
  // bus_set_resource. The logical id is writable, and index 17 is unknown in both directions.
  for (int i = 0; i <= 11; i++) EXPECT_EQ(BUS_WRITE_IVAR(isa0, dev, i, 1), EINVAL) << i;
  EXPECT_EQ(BUS_WRITE_IVAR(isa0, dev, ISA_IVAR_LOGICALID, 0x0002d041), 0);
  EXPECT_EQ(isa_get_logicalid(dev), 0x0002d041u);
  uintptr_t v;
  EXPECT_EQ(BUS_WRITE_IVAR(isa0, dev, 17, 1), ENOENT);
  EXPECT_EQ(BUS_READ_IVAR(isa0, dev, 17, &v), ENOENT);
}

extern "C" struct kobj_class atpic_driver, attimer_driver, npxisa_driver;

// The PnP nodes of the interrupt controllers, the timer, the clock and the
// coprocessor, added as the PnP enumerator adds them, are claimed by their
// drivers without a word on the console; other nodes are left alone.
TEST_F(Buses, SystemBoardPnpNodesAttachQuietly) {
  // The drivers have to be on the isa class before the nodes are probed, or nothing could claim
  // them.
  add("isa", &atpic_driver);
  add("isa", &attimer_driver);
  add("isa", &npxisa_driver);
  struct {
    uint32_t logical;
    const char *driver;  // NULL: nothing claims it
  } cases[] = {
      {0x0000d041, "atpic"},  {0x0001d041, "attimer"}, {0x000bd041, "attimer"},
      {0x040cd041, "npxisa"}, {0x0005d041, nullptr},
  };
  for (const auto &c : cases) {
    // Left unnamed, so the name the device has after the probe tells which driver won.
    device_t dev = isa_child(nullptr, -1, ISA_ORDER_PNP);
    // The vendor id must be nonzero: with zero the device does not count as PnP and an id match
    // answers ENOENT.
    ASSERT_EQ(isa_set_vendorid(dev, 0x0d041), 0);
    ASSERT_EQ(isa_set_logicalid(dev, c.logical), 0);
    std::string out;
    int error;
    {
      // The capture lives only in this block, so failure messages from the checks below go to the
      // real output and not into the text under test.
      console_capture con;
      error = device_probe_and_attach(dev);
      out = con.text();
    }
    if (c.driver == nullptr) {
      EXPECT_NE(error, 0) << std::hex << c.logical;
      EXPECT_FALSE(device_is_attached(dev));
      continue;
    }
    EXPECT_EQ(error, 0) << std::hex << c.logical;
    EXPECT_TRUE(device_is_attached(dev));
    EXPECT_STREQ(device_get_name(dev), c.driver);
    EXPECT_TRUE(device_is_quiet(dev));
    EXPECT_EQ(out, "") << c.driver;
  }
}

TEST_F(Buses, PnpIdsMatchLogicalOrCompatibleIds) {
  // A zero id ends the table. An entry may have no description: it still matches, and the device's
  // description is then left unset.
  struct isa_pnp_id ids[] = {{0x0002d041, "AT DMA controller"}, {0x020cd041, nullptr}, {0, nullptr}};
  // There are three answers: ENOENT for a device without a vendor id, whatever its logical id; 0
  // when the logical or the compatible id is in the table; ENXIO for a PnP device that matches
  // neither.
  struct {
    uint32_t vendor, logical, compat;
    int result;
    const char *desc;
  } cases[] = {
      {0, 0x0002d041, 0, ENOENT, nullptr},
      {0x1, 0x0002d041, 0, 0, "AT DMA controller"},
      {0x1, 0x12345678, 0x0002d041, 0, "AT DMA controller"},
      {0x1, 0x020cd041, 0, 0, nullptr},
      {0x1, 0x12345678, 0x9abcdef0, ENXIO, nullptr},
  };
  int unit = 0;
  for (auto &c : cases) {
    device_t dev = isa_child("tpnp", unit++);
    ASSERT_EQ(isa_set_vendorid(dev, c.vendor), 0);
    ASSERT_EQ(isa_set_logicalid(dev, c.logical), 0);
    ASSERT_EQ(isa_set_compatid(dev, c.compat), 0);
    EXPECT_EQ(ISA_PNP_PROBE(isa0, dev, ids), c.result) << unit;
    if (c.desc != nullptr)
      EXPECT_STREQ(device_get_desc(dev), c.desc);
    else
      EXPECT_EQ(device_get_desc(dev), nullptr);
  }
}

// A PnP card whose configuration callback records what it was given.
struct card {
  device_t dev;
  std::vector<std::pair<isa_pnp_config, int>> calls;
  // The bus hands back arg untouched, here the card. The configuration is copied, so each entry
  // keeps what was passed at that moment, and calls.back() is the card's final state.
  static void callback(void *arg, struct isa_pnp_config *cfg, int enable) {
    static_cast<card *>(arg)->calls.emplace_back(*cfg, enable);
  }
};

isa_pnp_config irq_config(uint32_t mask) {
  isa_pnp_config c = {};
  c.ic_nirq = 1;
  c.ic_irqmask[0] = mask;
  return c;
}

class Pnp : public Buses {
 protected:
  // Configurations are added in the order given, which decides between equal priorities. The card
  // is on the heap because the bus keeps its address as the callback argument after this returns.
  card *plug(std::vector<std::pair<int, isa_pnp_config>> configs) {
    static int unit = 0;
    auto *c = new card{isa_child("tcard", unit++, ISA_ORDER_PNP), {}};
    (void)isa_set_vendorid(c->dev, 0x1234);
    for (auto &[prio, cfg] : configs) EXPECT_EQ(ISA_ADD_CONFIG(isa0, c->dev, prio, &cfg), 0);
    ISA_SET_CONFIG_CALLBACK(isa0, c->dev, card::callback, c);
    return c;
  }
};

TEST_F(Pnp, CandidatesAreTriedInPriorityOrderFirstAddedFirst) {
  // Priorities 1, 0, 1 asking for lines b, b + 1, b + 2: tried second,
  // first, third.
  struct {
    uint32_t base;
    std::vector<uint32_t> taken;  // offsets from base
    // 99 marks a row where no candidate fits.
    uint32_t chosen;              // offset from base
  } cases[] = {{3, {}, 1}, {6, {1}, 0}, {9, {1, 0}, 2}, {12, {0, 1, 2}, 99}};
  std::vector<card *> cards;
  for (auto &c : cases) {
    for (uint32_t off : c.taken) hold(SYS_RES_IRQ, c.base + off, 1);
    cards.push_back(plug({{1, irq_config(1u << c.base)}, {0, irq_config(1u << (c.base + 1))},
                          {1, irq_config(1u << (c.base + 2))}}));
    EXPECT_TRUE(isa_ivar(cards.back()->dev, ISA_IVAR_CONFIGATTR) & ISACFGATTR_MULTI);
  }
  isa_probe_children(isa0);
  for (size_t i = 0; i < cards.size(); i++) {
    auto &c = cases[i];
    card *k = cards[i];
    SCOPED_TRACE(c.base);
    ASSERT_FALSE(k->calls.empty());
    if (c.chosen == 99) {
      EXPECT_EQ(k->calls.back().second, 0);
      EXPECT_FALSE(device_is_enabled(k->dev));
      continue;
    }
    uint32_t line = c.base + c.chosen;
    EXPECT_EQ(k->calls.back().second, 1);
    // The card is told the line it got, not the mask it asked with.
    EXPECT_EQ(k->calls.back().first.ic_irqmask[0], 1u << line);
    EXPECT_EQ(k->calls.back().first.ic_nirq, 1);
    // The card's line stays claimed although no driver took the card.
    EXPECT_EQ(bus_get_resource_start(k->dev, SYS_RES_IRQ, 0), line);
    int rid = 0;
    device_t probe = isa_child("tprobe", static_cast<int>(line));
    // Asks for exactly this line from another device; the null shows that the manager still counts
    // it as taken.
    EXPECT_EQ(bus_alloc_resource(probe, SYS_RES_IRQ, &rid, line, line, 1, 0), nullptr);
  }
}

TEST_F(Pnp, RangesStepByAlignmentAndPlaceholdersAskNothing) {
  // These two holds cover 0xc8000 to 0xcffff. The search starts at 0xc8000 and steps by the
  // alignment 0x4000, fails at 0xc8000 and 0xcc000, and lands on 0xd0000.
  hold(SYS_RES_MEMORY, 0xc8000, 0x4000);
  hold(SYS_RES_MEMORY, 0xcc000, 0x4000);
  isa_pnp_config cfg = {};
  cfg.ic_nmem = 1;
  cfg.ic_mem[0] = {0xc8000, 0xdffff, 0x4000, 0x4000};
  cfg.ic_nport = 2;
  // The third member is the size, and zero asks for no ports. The slot is still kept in the
  // result, so the real range stays at index 1; the empty irq mask below works the same way.
  cfg.ic_port[0] = {0x200, 0x2ff, 0, 8};  // placeholder
  cfg.ic_port[1] = {0x220, 0x280, 0x10, 0x20};
  cfg.ic_nirq = 2;
  cfg.ic_irqmask[0] = 0;
  cfg.ic_irqmask[1] = 0x0c00;  // 10 or 11
  cfg.ic_ndrq = 1;
  cfg.ic_drqmask[0] = 0x0a;  // 1 or 3
  card *k = plug({{0, cfg}});
  EXPECT_TRUE(isa_ivar(k->dev, ISA_IVAR_CONFIGATTR) & ISACFGATTR_MULTI) << "a single config, but not fixed";
  // Held only after the card was plugged in: lines and channels are chosen when isa_probe_children
  // runs, not when a configuration is added. Channel 1 is now gone, so 3 is the one left in the
  // mask.
  hold(SYS_RES_DRQ, 1, 1);
  isa_probe_children(isa0);
  ASSERT_FALSE(k->calls.empty());
  const isa_pnp_config &got = k->calls.back().first;
  EXPECT_EQ(k->calls.back().second, 1);
  EXPECT_EQ(got.ic_mem[0].ir_start, 0xd0000u);
  EXPECT_EQ(got.ic_mem[0].ir_end, 0xd3fffu);
  EXPECT_EQ(got.ic_port[0].ir_size, 0u);
  EXPECT_EQ(got.ic_port[1].ir_start, 0x220u);
  EXPECT_EQ(got.ic_irqmask[0], 0u);
  EXPECT_EQ(got.ic_irqmask[1], 1u << 10);
  EXPECT_EQ(got.ic_drqmask[0], 1u << 3);
}

// A configuration is fixed when nothing in it leaves a choice: one irq bit, and a port range 0x330
// to 0x333 exactly as long as its size of 4.
TEST_F(Pnp, SingleFixedConfigurationIsNotMultiple) {
  isa_pnp_config fixed = irq_config(1u << 9);
  fixed.ic_nport = 1;
  fixed.ic_port[0] = {0x330, 0x333, 4, 1};
  card *k = plug({{0, fixed}});
  EXPECT_FALSE(isa_ivar(k->dev, ISA_IVAR_CONFIGATTR) & ISACFGATTR_MULTI);
  EXPECT_EQ(isa_has_single_config(k->dev), 1);
  // A second configuration ends the single state even when it is identical to the first.
  EXPECT_EQ(ISA_ADD_CONFIG(isa0, k->dev, 0, &fixed), 0);
  EXPECT_EQ(isa_has_single_config(k->dev), 0);
  EXPECT_TRUE(isa_ivar(k->dev, ISA_IVAR_CONFIGATTR) & ISACFGATTR_MULTI);
}

TEST_F(Pnp, NoCandidateFitsDisablesTheCard) {
  hold(SYS_RES_IRQ, 9, 1);
  card *k = plug({{0, irq_config(1u << 9)}});
  // Made after the setup, so it holds only what the probe pass prints.
  console_capture cap;
  isa_probe_children(isa0);
  EXPECT_NE(cap.text().find(" can't assign resources (irq)\n"), std::string::npos) << cap.text();
  ASSERT_EQ(k->calls.size(), 2u);  // off for the legacy probes, then off for good
  EXPECT_EQ(k->calls[0].second, 0);
  EXPECT_EQ(k->calls[1].second, 0);
  // The last call passes an empty configuration, since nothing was assigned.
  EXPECT_EQ(k->calls[1].first.ic_nirq, 0);
  EXPECT_FALSE(device_is_enabled(k->dev));
}

// Legacy devices are probed while every PnP card is off, PnP cards after.
std::vector<std::string> *order = new std::vector<std::string>;
int tdrv_probe(device_t dev) {
  // Probes and configuration callbacks append to the same list, which is what lets the case
  // compare their order.
  order->push_back(std::string("probe ") + device_get_nameunit(dev));
  return 0;
}
const kobj_method_entry tdrv_methods[] = {KOBJMETHOD(device_probe, tdrv_probe),
                                          KOBJMETHOD(device_attach, [](device_t) { return 0; }), KOBJMETHOD_END};
kobj_class tdrv = {"tdrv", tdrv_methods, 0, nullptr, 0, nullptr};

void ordered_callback(void *arg, struct isa_pnp_config *, int enable) {
  order->push_back(std::string("config ") + device_get_nameunit(static_cast<device_t>(arg)) + " " +
                   std::to_string(enable));
}

TEST_F(Buses, LegacyDevicesProbeBeforePnpCards) {
  add("isa", &tdrv);
  device_t pnp = isa_child("tdrv", 0, ISA_ORDER_PNP);
  // Placed at the PnP order like tdrv0 but given no vendor id. It is still probed as a legacy
  // device, so the id decides and not the position among the children.
  device_t legacy = isa_child("tdrv", 1, ISA_ORDER_PNP);
  (void)isa_set_vendorid(pnp, 0x1234);
  isa_pnp_config cfg = irq_config(1u << 4);
  ASSERT_EQ(ISA_ADD_CONFIG(isa0, pnp, 0, &cfg), 0);
  ISA_SET_CONFIG_CALLBACK(isa0, pnp, ordered_callback, pnp);
  isa_probe_children(isa0);
  // The card is switched off, tdrv1 is probed as legacy, the card is switched on with its
  // resources, and only then is tdrv0 probed.
  EXPECT_EQ(*order, (std::vector<std::string>{"config tdrv0 0", "probe tdrv1", "config tdrv0 1", "probe tdrv0"}));
  EXPECT_TRUE(device_is_attached(legacy));
  EXPECT_TRUE(device_is_attached(pnp));
  EXPECT_EQ(isa_running, 1);
}

// The line is built from the recorded entries; nothing is allocated here. Kinds print in a fixed
// order, with iomem before irq although memory was set last. A range shows its inclusive end,
// 0x3f8 + 8 - 1 = 0x3ff, and a count of 1 prints as a single number.
TEST_F(Buses, ChildLinesListEveryResourceKind) {
  device_t dev = isa_child("tdev", 3);
  ASSERT_EQ(bus_set_resource(dev, SYS_RES_IOPORT, 0, 0x3f8, 8), 0);
  ASSERT_EQ(bus_set_resource(dev, SYS_RES_IRQ, 0, 4, 1), 0);
  ASSERT_EQ(bus_set_resource(dev, SYS_RES_DRQ, 0, 2, 1), 0);
  ASSERT_EQ(bus_set_resource(dev, SYS_RES_MEMORY, 0, 0xd8000, 0x1000), 0);
  device_set_flags(dev, 0x10);
  std::string text;
  {
    console_capture cap;
    (void)BUS_PRINT_CHILD(isa0, dev);
    text = cap.text();
  }
  EXPECT_EQ(text, "tdev3 at port 0x3f8-0x3ff iomem 0xd8000-0xd8fff irq 4 drq 2 flags 0x10 on isa0\n");
}

}  // namespace
