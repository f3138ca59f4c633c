// The option-ROM driver: the walk over the upper memory area, the ranges it
// holds for the ROMs it finds, and what it gives back when it detaches.
#include "bus_fixture.h"

#include "kmem_hooks.h"
#include "isa/isavar.h"
#include "sys/errno.h"
#include "sys/malloc.h"

MALLOC_DECLARE(M_ISADEV);  // the ISA bus's records of its children

namespace {

using range = std::pair<uint32_t, uint32_t>;  // start, size

class orm_scan : public BusMachine {
 protected:
  device_t isa0 = nullptr;
  // The machine with ROM headers placed by the board settings "rom.<n>",
  // after `before` (ranges another device holds) and the ISA bus's
  // identification with the option-ROM driver.
  void scan(std::vector<std::string> roms, std::vector<range> before = {}) {
    std::vector<std::pair<std::string, std::string>> settings;
    for (size_t i = 0; i < roms.size(); i++) settings.emplace_back("rom." + std::to_string(i), roms[i]);
    machine(settings);
    add("isa", &orm_driver);
    (void)configure();
    isa0 = find("isa", 0);
    ASSERT_NE(isa0, nullptr);
    int unit = 0;
    for (auto &[start, size] : before) {
      device_t dev = BUS_ADD_CHILD(isa0, ISA_ORDER_SENSITIVE, "thold", unit++);
      ASSERT_EQ(bus_set_resource(dev, SYS_RES_MEMORY, 0, start, size), 0);
      int rid = 0;
      ASSERT_NE(bus_alloc_resource(dev, SYS_RES_MEMORY, &rid, 0, ~0u, 1, 0), nullptr);
    }
    isa_probe_children(isa0);
  }
  // The ranges the driver's device holds, in its resource ids' order.
  static std::vector<range> held(device_t orm) {
    std::vector<range> out;
    for (int rid = 0; rid < 50; rid++) {
      uint32_t start, count;
      if (bus_get_resource(orm, SYS_RES_MEMORY, rid, &start, &count) == 0) out.emplace_back(start, count);
    }
    return out;
  }
  // Whether a device could take [start, start + size) now.
  bool free_now(uint32_t start, uint32_t size) {
    static int unit = 100;
    device_t dev = BUS_ADD_CHILD(isa0, ISA_ORDER_SPECULATIVE, "tprobe", unit++);
    int rid = 0;
    struct rman_resource *r = bus_alloc_resource(dev, SYS_RES_MEMORY, &rid, start, start + size - 1, size, 0);
    if (r != nullptr) (void)bus_release_resource(dev, SYS_RES_MEMORY, rid, r);
    (void)isa_delete_child(isa0, dev);
    return r != nullptr;
  }
};

TEST_F(orm_scan, RomsAreHeldForTheirLengthAndTheWalkResumesAfterThem) {
  // 0xc4000 lies inside the first ROM's 32 KiB and is never looked at; a
  // length with its low bits set, a length of 0 and a range someone holds
  // are stepped over by 2 KiB.
  scan({"0xc0000:0x40", "0xc4000:0x04", "0xc8000:0x04", "0xd0000:0x41", "0xd8000:0x00", "0xe0000:0x08",
        "0xe8000:0x04"},
       {{0xe0000, 0x800}});
  device_t orm = find("orm", 0);
  ASSERT_NE(orm, nullptr);
  EXPECT_TRUE(device_is_attached(orm));
  EXPECT_STREQ(device_get_desc(orm), "ISA Option ROMs");
  EXPECT_EQ(isa_get_logicalid(orm), 0x00004d3eu);
  EXPECT_EQ(isa_get_vendorid(orm), 0x00004d3eu);
  std::vector<range> want = {{0xc0000, 0x8000}, {0xc8000, 0x800}, {0xe8000, 0x800}};
  EXPECT_EQ(held(orm), want);
  for (auto &[start, size] : want) {
    EXPECT_FALSE(free_now(start, size)) << std::hex << start;
    EXPECT_FALSE(free_now(start + size - 0x800, 0x800)) << std::hex << start;
  }
  EXPECT_TRUE(free_now(0xc8800, 0x800));
  EXPECT_TRUE(free_now(0xd0000, 0x800));
  // The driver's detach gives every range back (the bus then claims them
  // again for the device, as for any Plug and Play id it holds).
  ASSERT_EQ(DEVICE_DETACH(orm), 0);
  for (auto &[start, size] : want) EXPECT_TRUE(free_now(start, size)) << std::hex << start;
}

TEST_F(orm_scan, NoRomLeavesNoDevice) {
  const int64_t records = kmem::blocks(M_ISADEV);
  scan({"0xd0000:0x41"});
  EXPECT_EQ(find("orm", 0), nullptr);
  EXPECT_EQ(kmem::blocks(M_ISADEV), records) << "the deleted child's bus record went with it";
  EXPECT_TRUE(free_now(0xa0000, 0x60000));
}

TEST_F(orm_scan, OneRomIsNamedAlone) {
  scan({"0xf8000:0x10"});
  device_t orm = find("orm", 0);
  ASSERT_NE(orm, nullptr);
  EXPECT_STREQ(device_get_desc(orm), "ISA Option ROM");
  EXPECT_EQ(held(orm), (std::vector<range>{{0xf8000, 0x2000}}));
}

TEST_F(orm_scan, TheWalkStopsAtSixteenRoms) {
  std::vector<std::string> roms;
  for (uint32_t i = 0; i < 17; i++) {
    char spec[32];
    snprintf(spec, sizeof spec, "%#x:0x04", 0xc0000 + i * 0x800);
    roms.push_back(spec);
  }
  scan(roms);
  device_t orm = find("orm", 0);
  ASSERT_NE(orm, nullptr);
  std::vector<range> got = held(orm);
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got.back(), range(0xc7800, 0x800));
  EXPECT_TRUE(free_now(0xc8000, 0x800)) << "the seventeenth ROM is not held";
}

}  // namespace
