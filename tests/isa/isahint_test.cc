// The hint driver: which hinted devices it adds to the ISA bus, in which
// order, and with which resources, state and attributes.
#include "bus_fixture.h"

#include <optional>

#include "sys/errno.h"
#include "kernel_names.h"
#include "sys/malloc.h"

namespace {

class isa_hints : public BusMachine {
 protected:
  device_t isa0 = nullptr;
  // The machine with these hints, identified by the hint driver.
  void identify(std::vector<std::string> env) {
    machine({}, std::move(env));
    add("isa", &isahint_driver);
    (void)configure();
    isa0 = find("isa", 0);
    ASSERT_NE(isa0, nullptr);
    isa_probe_children(isa0);
  }
  // The bus's children, in the bus's order, as name and unit.
  std::vector<std::string> children() {
    device_t *list;
    int n;
    EXPECT_EQ(device_get_children(isa0, &list, &n), 0);
    std::vector<std::string> out;
    for (int i = 0; i < n; i++)
      if (device_get_name(list[i]) != nullptr)
        out.push_back(std::string(device_get_name(list[i])) + std::to_string(device_get_unit(list[i])));
    kern_free(list, M_TEMP);
    return out;
  }
};

// A resource as the bus recorded it: start and count, or nothing.
std::optional<std::pair<uint32_t, uint32_t>> resource(device_t dev, int type) {
  uint32_t start = 0, count = 0;
  if (bus_get_resource(dev, type, 0, &start, &count) != 0) return std::nullopt;
  return std::make_pair(start, count);
}

using res = std::optional<std::pair<uint32_t, uint32_t>>;

TEST_F(isa_hints, ResourcesFollowTheHintsThatArePresentAndValid) {
  identify({"hint.tport.0.at=isa", "hint.tport.0.port=0x3f8",                                // no portsize
            "hint.tsize.0.at=isa", "hint.tsize.0.portsize=8",                                // no port
            "hint.tnone.0.at=isa",                                                           // neither
            "hint.tmem.0.at=isa", "hint.tmem.0.maddr=0xd0000", "hint.tmem.0.msize=0x800",
            "hint.tzero.0.at=isa", "hint.tzero.0.irq=0", "hint.tzero.0.drq=0",               // drq 0 kept
            "hint.tline.0.at=isa", "hint.tline.0.irq=4", "hint.tline.0.drq=-1"});
  struct {
    const char *name;
    res port, mem, irq, drq;
  } cases[] = {
      {"tport", {{0x3f8, 0}}, {}, {}, {}},
      {"tsize", {{0, 8}}, {}, {}, {}},
      {"tnone", {}, {}, {}, {}},
      {"tmem", {}, {{0xd0000, 0x800}}, {}, {}},
      {"tzero", {}, {}, {}, {{0, 1}}},
      {"tline", {}, {}, {{4, 1}}, {}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    device_t dev = device_find_child(isa0, c.name, 0);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(resource(dev, SYS_RES_IOPORT), c.port);
    EXPECT_EQ(resource(dev, SYS_RES_MEMORY), c.mem);
    EXPECT_EQ(resource(dev, SYS_RES_IRQ), c.irq);
    EXPECT_EQ(resource(dev, SYS_RES_DRQ), c.drq);
    EXPECT_TRUE(device_is_enabled(dev));
    EXPECT_EQ(isa_get_configattr(dev), static_cast<uint32_t>(ISACFGATTR_HINTS));
  }
}

TEST_F(isa_hints, OrderPlacementAndExclusions) {
  // In hint order: a speculative device at "isa", the keyboard, a
  // sensitive one, a disabled one, one on this bus by its unit, one on
  // another bus.
  identify({"hint.tlate.0.at=isa", "hint.atkbd.0.at=isa", "hint.tsen.0.at=isa", "hint.tsen.0.sensitive=1",
            "hint.toff.0.at=isa", "hint.toff.0.disabled=1", "hint.tunit.0.at=isa0", "hint.tother.0.at=isa1",
            "hint.tpci.0.at=pci0", "hint.tnot.0.at=isa", "hint.tnot.0.sensitive=0"});
  // The sensitive device (order 20) first; among the speculative ones
  // (order 30), the "isa0" hint before the "isa" ones, those in hint order.
  EXPECT_EQ(children(), (std::vector<std::string>{"tsen0", "tunit0", "tlate0", "toff0", "tnot0"}));
  EXPECT_EQ(device_find_child(isa0, "atkbd", 0), nullptr);
  device_t off = device_find_child(isa0, "toff", 0);
  ASSERT_NE(off, nullptr);
  EXPECT_FALSE(device_is_enabled(off));
  EXPECT_TRUE(isa_get_configattr(off) & ISACFGATTR_HINTS);
}

}  // namespace
