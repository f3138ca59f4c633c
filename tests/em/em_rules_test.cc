// The PRO/1000 driver's rules that hold before a port exists: the probe
// table, descriptor-count tunables, the packet-buffer split, pause
// watermarks, station-address validity and the board's port maps.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "dev/em/em_port_rules.h"
#include "dev/em/if_em_hw.h"
#include "platform/qrv_remac.h"
#include "sys/errno.h"

namespace {

// The walk stops at the entry with vendor 0, so the table must keep that terminator. The made-up
// subsystem ids match every row, and the fixed count of 44 has to change along with the table.
TEST(EmRules, ProbeTableTakesEveryPro1000WithAnySubsystem) {
  int rows = 0;
  for (const em_vendor_info *e = em_vendor_info_array; e->vendor_id != 0; e++, rows++) {
    EXPECT_EQ(em_vendor_lookup(0x8086, e->device_id, 0x1234, 0x5678), 0) << e->device_id;
    em_hw hw = {};
    hw.device_id = e->device_id;
    hw.revision_id = 3;
    EXPECT_EQ(em_set_mac_type(&hw), 0) << e->device_id;  // every probed id has a MAC type
  }
  EXPECT_EQ(rows, 44);
  EXPECT_EQ(em_vendor_lookup(0x8087, 0x100E, 0, 0), -1);
  EXPECT_EQ(em_vendor_lookup(0x8086, 0x1234, 0, 0), -1);
  EXPECT_EQ(em_vendor_lookup(0x8086, 0x1229, 0, 0), -1);
  EXPECT_STREQ(em_strings[0], "Intel(R) PRO/1000 Network Connection");
  EXPECT_STREQ(em_driver_version, "Version - 3.2.18");
}

// A count that is refused becomes 256. It must be a multiple of 8, at least 80 and at most 4096,
// or at most 256 on the 82542 and 82543. So 72 is too small, 100 is no multiple of 8, and -8 is
// one but must still fail the lower bound.
TEST(EmRules, DescriptorCountsTheMacTakes) {
  struct row {
    int requested;
    uint32_t mac;
    int count;
  };
  const row rows[] = {
      {100, em_82540, 256},  {72, em_82540, 256},   {512, em_82543, 256},  {512, em_82544, 512},
      {4096, em_82540, 4096}, {4104, em_82540, 256}, {80, em_82542_rev2_0, 80}, {256, em_82543, 256},
      {264, em_82543, 256},  {0, em_82573, 256},    {-8, em_82573, 256},
  };
  for (const row &r : rows) EXPECT_EQ(em_descriptor_count(r.requested, r.mac), r.count) << r.requested;
}

// The pba value is the receive share in KB. On the 82547 the transmit FIFO gets the rest of 40 KB:
// 30 leaves 10 * 1024 = 10240, starting at 30 * 128 = 3840. Frames of 8192 bytes still keep the 48
// KB share, while 8193 gets 40.
TEST(EmRules, PacketBufferSplitAndWatermarks) {
  struct row {
    uint32_t mac, max_frame;
    uint32_t pba, fifo_size, head_addr;
  };
  const row rows[] = {
      {em_82547, 1518, 30, 10240, 3840}, {em_82547_rev_2, 9018, 22, 18432, 2816},
      {em_82571, 9018, 32, 0, 0},        {em_82573, 1518, 12, 0, 0},
      {em_82540, 1518, 48, 0, 0},        {em_82546_rev_3, 8193, 40, 0, 0},
      {em_82540, 8192, 48, 0, 0},
  };
  for (const row &r : rows) {
    em_pba_split s = em_packet_buffer_split(r.mac, r.max_frame);
    EXPECT_EQ(s.pba, r.pba);
    EXPECT_EQ(s.fifo_size, r.fifo_size);
    EXPECT_EQ(s.fifo_head_addr, r.head_addr);
  }
  uint16_t high, low;
  // Only the lower half of the register value counts, 0x30 = 48. The high mark is 49152 - 2048 =
  // 47104 and the low mark lies 1500 below it.
  em_fc_watermarks(0x00100030, 1518, &high, &low);  // 48 KB receive, the frame taken up to 2 KB
  EXPECT_EQ(high, 48 * 1024 - 2048);
  EXPECT_EQ(low, 48 * 1024 - 2048 - 1500);
  // A frame of exactly 1024 bytes is not rounded up further, so 12 KB leaves 11.
  em_fc_watermarks(12, 1024, &high, &low);
  EXPECT_EQ(high, 11 * 1024);
}

// An address is refused when the lowest bit of its first byte is set or when all six bytes are
// zero; one nonzero byte at the very end is enough to pass.
TEST(EmRules, StationAddresses) {
  const uint8_t good[6] = {0x00, 0x0e, 0x0c, 0x01, 0x02, 0x03}, group[6] = {0x01, 0, 0, 0, 0, 1}, zero[6] = {};
  const uint8_t last_only[6] = {0, 0, 0, 0, 0, 1};
  EXPECT_TRUE(em_is_valid_ether_addr(good));
  EXPECT_TRUE(em_is_valid_ether_addr(last_only));
  EXPECT_FALSE(em_is_valid_ether_addr(group));
  EXPECT_FALSE(em_is_valid_ether_addr(zero));
}

TEST(EmRules, BoardPortMapsGiveTheUnits) {
  const em_port_location ports[3] = {{0, 5, 0, 0}, {0, 6, 0, 1}, {2, 1, 1, 2}};
  using pairs = std::vector<std::pair<int, int>>;
  // The callback captures nothing and gets its result vector through the void pointer, so got must
  // outlive the call.
  auto walk = [&](const re_port_map_entry *map) {
    pairs got;
    em_board_units(
        map, ports, 3, [](void *arg, int port, int unit) { static_cast<pairs *>(arg)->push_back({port, unit}); }, &got);
    return got;
  };
  EXPECT_EQ(walk(nullptr), (pairs{{0, 0}, {1, 1}, {2, 2}}));
  // Two of three controllers named, one entry with the present flag clear.
  const re_port_map_entry two[] = {
      {1, 1, {2, 1}, 1, 0},
      {2, 0, {0, 6}, 0, 7},
      {3, 1, {0, 5}, 0, 1},
      {0xFF, 0, {0, 0}, 0, 0},
  };
  // Results come in port order, not map order: the entry for {2, 1} stands first in the map but is
  // reported last. The entry for {0, 6} is skipped because its flag is clear.
  EXPECT_EQ(walk(two), (pairs{{0, 1}, {2, 0}}));
  // An empty map attaches nothing; a port named twice is attached twice.
  const re_port_map_entry none[] = {{0xFF, 1, {0, 5}, 0, 0}};
  // The 0xFF entry ends the map before its other fields are looked at, even though they name an
  // existing port.
  EXPECT_EQ(walk(none), pairs{});
  const re_port_map_entry twice[] = {{1, 1, {0, 5}, 0, 3}, {2, 1, {0, 5}, 0, 4}, {0xFF, 0, {0, 0}, 0, 0}};
  EXPECT_EQ(walk(twice), (pairs{{0, 3}, {0, 4}}));
}

// Offsets must be multiples of 4 and lie below the limit of their space: 0x100 for configuration,
// and for the EXT commands the window size passed last. With a window of 0x20000 the last good
// offset is 0x1FFFC; with 0x100000 it is 0xFFFFC, so 0x80000 becomes valid.
TEST(EmRules, ControlDeviceOffsets) {
  struct row {
    unsigned long cmd;
    uint32_t offset;
    int rc;
  };
  const row rows[] = {
      {EM_IOC_REG_READ, 0x1FFFC, 0},       {EM_IOC_REG_READ, 0x20000, EINVAL},  {EM_IOC_REG_WRITE, 0x2, EINVAL},
      {EM_IOC_EXT_READ, 0x7FFFC, EINVAL},  {EM_IOC_EXT_READ, 0x1FFFC, 0},       {EM_IOC_EXT_WRITE, 0x20000, EINVAL},
      {EM_IOC_EXT_READ, 0x80000, EINVAL},  // beyond the 128 KiB window
      {EM_IOC_CFG_READ, 0xFC, 0},          {EM_IOC_CFG_WRITE, 0x100, EINVAL},   {EM_IOC_CFG_READ, 0x3, EINVAL},
  };
  for (const row &r : rows) EXPECT_EQ(em_ctl_offset_check(r.cmd, r.offset, 0x20000), r.rc) << std::hex << r.offset;
  EXPECT_EQ(em_ctl_offset_check(EM_IOC_EXT_READ, 0x80000, 0x100000), 0);
  EXPECT_EQ(em_ctl_offset_check(EM_IOC_EXT_READ, 0xFFFFC, 0x100000), 0);
}

}  // namespace
