// The PRO/1000 hardware layer on the board's controller model, over the
// MAC types: classification, media, the reset paths with the EEPROM reload,
// bus identification, the firmware handshakes, and every kind of NVM
// (Microwire, SPI, EERD/EEWR, flash) with its bounds, opcodes, page bursts,
// checksum and the board's image rewrite.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board_dev.h"
#include "console.h"
#include "em_port.h"

namespace {

using em_fixture::kSlot;
using em_fixture::Port;

// Builds ports from a device id, revision and model settings, calls the hardware layer on the
// port's em_hw, and compares the results with both that structure and what the model recorded,
// such as reset counts, opcodes and stored words. Most tests walk a table and make a new port for
// each row, so no state passes from one row to the next. The NVM tests often place words directly
// in the model and read them through the driver, or the reverse, so that each side checks the
// other. The checksum tests use the 16-bit wrapping sum of the first 64 words, which must equal
// EEPROM_SUM.
uint16_t sum64(const std::vector<uint16_t> &w) {
  uint16_t s = 0;
  for (int i = 0; i < 64; i++) s = static_cast<uint16_t>(s + w[static_cast<size_t>(i)]);
  return s;
}

// ---- MAC types ----

TEST(EmHwMac, DeviceIdsAndRevisionsGiveTheMacType) {
  struct row {
    uint16_t device;
    uint8_t revision;
    int rc;
    uint32_t type;
    bool asf, semaphore;
  };
  const row rows[] = {
      {0x1000, 2, 0, em_82542_rev2_0, false, false}, {0x1000, 3, 0, em_82542_rev2_1, false, false},
      {0x1000, 4, EM_ERR_MAC_TYPE, em_undefined, false, false},
      {0x1004, 0, 0, em_82543, false, false},        {0x100D, 0, 0, em_82544, false, false},
      {0x101E, 0, 0, em_82540, false, false},        {0x1011, 0, 0, em_82545, false, false},
      {0x1028, 0, 0, em_82545_rev_3, false, false},  {0x101D, 0, 0, em_82546, false, false},
      {0x1099, 0, 0, em_82546_rev_3, false, false},  {0x1018, 0, 0, em_82541, true, false},
      {0x107C, 0, 0, em_82541_rev_2, true, false},   {0x101A, 0, 0, em_82547, true, false},
      {0x1075, 0, 0, em_82547_rev_2, true, false},   {0x1060, 0, 0, em_82571, true, true},
      {0x107F, 0, 0, em_82572, true, true},          {0x109A, 0, 0, em_82573, true, true},
      {0x1234, 0, EM_ERR_MAC_TYPE, em_undefined, false, false},
  };
  for (const row &r : rows) {
    em_hw hw = {};
    hw.device_id = r.device;
    hw.revision_id = r.revision;
    // Starts from a valid type, so the rows that fail prove that em_undefined is stored and not
    // merely left over from zeroed memory.
    hw.mac_type = em_82573;
    SCOPED_TRACE(r.device);
    EXPECT_EQ(em_set_mac_type(&hw), r.rc);
    EXPECT_EQ(hw.mac_type, r.type);
    // The firmware and semaphore flags are compared only for known devices; a refused id promises
    // nothing about them.
    if (r.rc == 0) {
      EXPECT_EQ(hw.asf_firmware_present != 0, r.asf);
      EXPECT_EQ(hw.eeprom_semaphore_present != 0, r.semaphore);
    }
  }
}

TEST(EmHwMac, MediaTypeFromDeviceAndStatus) {
  struct row {
    uint16_t device;
    uint8_t revision;
    const char *status;
    uint32_t media;
    bool tbi_allowed_after;
  };
  const row rows[] = {
      {0x1060, 0, "0", em_media_type_internal_serdes, false},  // SERDES by id
      {0x1028, 0, "0x20", em_media_type_internal_serdes, false},
      {0x1000, 3, "0", em_media_type_fiber, false},
      {0x108B, 0, "0x20", em_media_type_copper, false},  // the 82573 is copper whatever STATUS says
      {0x1001, 0, "0x20", em_media_type_fiber, false},    // fiber disallows TBI compatibility
      {0x1004, 0, "0", em_media_type_copper, true},       // only the 82543 keeps it
      {0x100E, 0, "0", em_media_type_copper, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.device);
    Port p({r.device, r.revision, 0, {{"status", r.status}}});
    // Set beforehand so that a cleared flag can be seen: only the 0x1004 row may keep it.
    p.hw.tbi_compatibility_en = 1;
    em_set_media_type(&p.hw);
    EXPECT_EQ(p.hw.media_type, r.media);
    EXPECT_EQ(p.hw.tbi_compatibility_en != 0, r.tbi_allowed_after);
  }
}

// ---- Reset ----

TEST(EmHwReset, EachMacTakesItsResetPathAndReload) {
  // Names the one reset counter of the model that must reach 1; the other two must stay 0, so a
  // reset by two routes fails as well.
  enum path { io, dup, ctrl };
  struct row {
    uint16_t device;
    uint8_t revision;
    const char *nvm;
    path via;
    int reloads;
    bool arp_cleared;
    bool activity_led;
  };
  const row rows[] = {
      {0x1000, 3, nullptr, ctrl, 1, false, false}, {0x1001, 0, nullptr, ctrl, 1, false, false},
      {0x1008, 0, nullptr, io, 1, false, false},   {0x100E, 0, nullptr, io, 0, true, false},
      {0x100F, 0, nullptr, io, 0, true, false},    {0x1026, 0, nullptr, dup, 0, true, false},
      {0x1010, 0, nullptr, io, 0, true, false},    {0x1079, 0, nullptr, dup, 0, true, false},
      {0x1013, 0, nullptr, io, 0, true, true},     {0x1076, 0, nullptr, io, 0, true, false},
      {0x1019, 0, nullptr, ctrl, 0, true, true},   {0x1075, 0, nullptr, ctrl, 0, true, false},
      {0x105E, 0, nullptr, ctrl, 0, false, false}, {0x107D, 0, nullptr, ctrl, 0, false, false},
      {0x108B, 0, "eerd", ctrl, 0, false, false},  {0x108B, 0, "flash", ctrl, 1, false, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.device);
    // Bit 0x2000 is set on every device to see who clears it: the rows with arp_cleared end at
    // 0x0003, the others keep 0x2003.
    std::vector<std::pair<std::string, std::string>> extra = {{"manc", "0x2003"}};
    if (r.nvm != nullptr) extra.push_back({"nvm", r.nvm});
    Port p({r.device, r.revision, 0, extra});
    ASSERT_EQ(p.mac_rc, 0);
    // Leaves an unmasked, pending cause and an enabled receiver behind, so the zeros expected in
    // IMS, ICR and RCTL below must come from the reset.
    em_write_reg(&p.hw, EM_IMS, 0x4);
    em_write_reg(&p.hw, EM_ICS, 0x4);
    em_write_reg(&p.hw, EM_RCTL, EM_RCTL_EN);
    ASSERT_EQ(em_reset_hw(&p.hw), 0);
    EXPECT_EQ(p.model->resets_io, r.via == io ? 1 : 0);
    EXPECT_EQ(p.model->resets_dup, r.via == dup ? 1 : 0);
    EXPECT_EQ(p.model->resets_ctrl, r.via == ctrl ? 1 : 0);
    // The two 0x108B rows differ only in NVM kind: with flash the reset reloads the EEPROM once,
    // with EERD not at all.
    EXPECT_EQ(p.model->eeprom_reloads, r.reloads);
    EXPECT_EQ(em_read_reg(&p.hw, EM_MANC), r.arp_cleared ? 0x0003u : 0x2003u);
    EXPECT_EQ(em_read_reg(&p.hw, EM_LEDCTL), r.activity_led ? 0x07068302u : 0x00068F02u);
    EXPECT_EQ(em_read_reg(&p.hw, EM_IMS), 0u);
    EXPECT_EQ(em_read_reg(&p.hw, EM_ICR), 0u);
    EXPECT_EQ(em_read_reg(&p.hw, EM_RCTL), 0u);
    // The reset returns with the software flag still held on 0x108B; on the other devices the bit
    // must be clear.
    EXPECT_EQ((em_read_reg(&p.hw, EM_EXTCNF_CTRL) & EM_EXTCNF_CTRL_SWFLAG) != 0, r.device == 0x108B);
  }
}

TEST(EmHwReset, TimeoutsAndPendingMasterRequests) {
  {  // the EEPROM auto-read never finishes: the reset stops with the timeout
    Port p({0x105E, 0, 0, {}});
    p.model->auto_rd_never = true;
    EXPECT_EQ(em_reset_hw(&p.hw), EM_ERR_RESET);
    // Called alone, the wait gives the same error, which shows where the reset's result comes
    // from.
    EXPECT_EQ(em_get_auto_rd_done(&p.hw), EM_ERR_RESET);
  }
  {  // master requests that stay pending do not stop the reset
    Port p({0x107D, 0, 0, {}});
    p.model->master_stuck = true;
    // The direct call reports the pending requests, while the full reset below ignores that result
    // and still performs its one reset through CTRL.
    EXPECT_EQ(em_disable_pciex_master(&p.hw), EM_ERR_MASTER_REQUESTS_PENDING);
    EXPECT_EQ(em_reset_hw(&p.hw), 0);
    EXPECT_EQ(p.model->resets_ctrl, 1);
  }
  {  // on PCI the master disable is not touched
    Port p({0x100E, 0, 0, {}});
    p.model->master_stuck = true;
    EXPECT_EQ(em_disable_pciex_master(&p.hw), 0);
    EXPECT_EQ(em_read_reg(&p.hw, EM_CTRL) & EM_CTRL_GIO_MASTER_DISABLE, 0u);
  }
  {  // PHY configuration done on the 82571
    Port p({0x105E, 0, 0, {}});
    EXPECT_EQ(em_get_phy_cfg_done(&p.hw), 0);
    // With the register cleared the done indication never appears, so the wait ends in an error
    // instead of looping forever.
    em_write_reg(&p.hw, EM_EEMNGCTL, 0);
    EXPECT_EQ(em_get_phy_cfg_done(&p.hw), EM_ERR_RESET);
  }
}

// ---- Bus and firmware ----

TEST(EmHwBus, BusTypeSpeedAndWidth) {
  struct row {
    uint16_t device;
    uint8_t revision;
    const char *status;
    uint32_t type, speed, width;
  };
  // The rows show how STATUS is read: 0x2000 means PCI-X, 0x1000 a 64-bit bus, 0x0800 66 MHz on
  // plain PCI, and 0xC000 the PCI-X speed. So 0x6000 is PCI-X at 100 MHz and 32 bits wide. The
  // first row ignores STATUS altogether, the PCI Express rows take speed and width from the
  // device, and 0x101D reports 66 MHz and 120 MHz where the other devices with the same speed bits
  // report 33 and 66.
  const row rows[] = {
      {0x1000, 2, "0x3800", em_bus_type_unknown, em_bus_speed_unknown, em_bus_width_unknown},
      {0x105E, 0, "0", em_bus_type_pci_express, em_bus_speed_2500, em_bus_width_pciex_4},
      {0x107D, 0, "0", em_bus_type_pci_express, em_bus_speed_2500, em_bus_width_pciex_1},
      {0x108B, 0, "0", em_bus_type_pci_express, em_bus_speed_2500, em_bus_width_pciex_1},
      {0x100E, 0, "0", em_bus_type_pci, em_bus_speed_33, em_bus_width_32},
      {0x100E, 0, "0x1800", em_bus_type_pci, em_bus_speed_66, em_bus_width_64},
      {0x1010, 0, "0x3000", em_bus_type_pcix, em_bus_speed_66, em_bus_width_64},
      {0x1010, 0, "0x6000", em_bus_type_pcix, em_bus_speed_100, em_bus_width_32},
      {0x1010, 0, "0xA000", em_bus_type_pcix, em_bus_speed_133, em_bus_width_32},
      {0x1010, 0, "0xE000", em_bus_type_pcix, em_bus_speed_reserved, em_bus_width_32},
      {0x101D, 0, "0", em_bus_type_pci, em_bus_speed_66, em_bus_width_32},
      {0x101D, 0, "0x2000", em_bus_type_pcix, em_bus_speed_120, em_bus_width_32},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::to_string(r.device) + " " + r.status);
    Port p({r.device, r.revision, 0, {{"status", r.status}}});
    // No driver call is needed here, since building the port has already filled in the bus fields.
    EXPECT_EQ(p.hw.bus_type, r.type);
    EXPECT_EQ(p.hw.bus_speed, r.speed);
    EXPECT_EQ(p.hw.bus_width, r.width);
  }
}

TEST(EmHwBus, PcixReadByteCountIsBoundedByTheStatus) {
  struct row {
    uint16_t cmd, stat_high, cmd_after;
  };
  // The count is the two-bit field 0x000C of the command word, and its limit is the field 0x0060
  // of the status word's high half. In the second row the command holds 3 and the status 1, so 3
  // drops to 1 and the word becomes 0x0004. The last row has a zero count already and shows that
  // the bits around the field survive.
  const row rows[] = {
      {0x000C, 0x0060, 0x0008},  // 4 KB in the status counts as 2 KB: 3 → 2
      {0x000C, 0x0020, 0x0004},
      {0x0004, 0x0040, 0x0004},  // already below
      {0x00F3, 0x0000, 0x00F3 & ~0x000Cu},
  };
  for (const row &r : rows) {
    Port p({0x1010, 0, 0, {}});
    // 0xE6 is the PCI-X command word and 0xEA the upper half of the PCI-X status in the device's
    // configuration space.
    board_pci_cfg_set(0, kSlot, 0, 0xE6, 2, r.cmd);
    board_pci_cfg_set(0, kSlot, 0, 0xEA, 2, r.stat_high);
    em_limit_pcix_mmrbc(&p.hw);
    EXPECT_EQ(board_pci_cfg(0, kSlot, 0, 0xE6, 2), r.cmd_after);
  }
}

TEST(EmHwBus, MwiFollowsTheSavedCommandWord) {
  Port p({0x1000, 2, 0, {}});
  // The saved word contains the memory-write-and-invalidate bit, 0x10. Clearing changes only
  // configuration space, so the saved copy can be written back whole after the reset.
  p.hw.pci_cmd_word = 0x0117;
  em_pci_clear_mwi(&p.hw);
  EXPECT_EQ(board_pci_cfg(0, kSlot, 0, 4, 2) & 0x10, 0u);
  ASSERT_EQ(em_reset_hw(&p.hw), 0);  // the 82542 rev 2.0 restores it after the reset
  EXPECT_EQ(board_pci_cfg(0, kSlot, 0, 4, 2), 0x0117u);
}

TEST(EmHwFirmware, SemaphorePhyResetBlockAndManageability) {
  {
    // The MANC value makes a PHY reset blocked and the FWSM value makes the ARC subsystem count as
    // valid; both are seen only on MAC types that look at them.
    Port p({0x105E, 0, 0, {{"manc", "0x40000"}, {"fwsm", "0x4"}}});
    EXPECT_EQ(em_get_hw_eeprom_semaphore(&p.hw), 0);
    EXPECT_TRUE(em_read_reg(&p.hw, EM_SWSM) & EM_SWSM_SWESMBI);
    em_put_hw_eeprom_semaphore(&p.hw);
    EXPECT_FALSE(em_read_reg(&p.hw, EM_SWSM) & EM_SWSM_SWESMBI);
    EXPECT_EQ(em_check_phy_reset_block(&p.hw), EM_BLK_PHY_RESET);
    EXPECT_TRUE(em_arc_subsystem_valid(&p.hw));
    // From here the semaphore bit cannot be won. The EEPROM read fails for the same reason,
    // because it has to take the semaphore before it touches the NVM.
    p.model->swsm_held = true;
    EXPECT_EQ(em_get_hw_eeprom_semaphore(&p.hw), EM_ERR_EEPROM);
    uint16_t w;
    EXPECT_EQ(em_read_eeprom(&p.hw, 0, 1, &w), EM_ERR_EEPROM);  // the firmware holds the NVM
  }
  {
    // The same register contents on an older MAC have no effect: the PHY reset is allowed and the
    // ARC subsystem is not valid.
    Port p({0x1010, 0, 0, {{"manc", "0x40000"}, {"fwsm", "0x4"}}});
    EXPECT_EQ(em_check_phy_reset_block(&p.hw), 0);
    EXPECT_FALSE(em_arc_subsystem_valid(&p.hw));
    p.model->swsm_held = true;  // no semaphore before the 82571
    EXPECT_EQ(em_get_hw_eeprom_semaphore(&p.hw), 0);
  }
  {
    Port p({0x108C, 0, 0, {}});
    EXPECT_FALSE(em_arc_subsystem_valid(&p.hw));
    EXPECT_EQ(em_check_phy_reset_block(&p.hw), 0);
  }
}

TEST(EmHwAccess, IoWindowReachesTheRegisters) {
  Port p({0x100E, 0, 0, {}});
  // Writes through the I/O window and reads through the memory map, then the other way round, so
  // an error in one path cannot hide behind the same error in the other.
  em_write_reg_io(&p.hw, EM_RDTR.off, 0x1234);
  EXPECT_EQ(em_read_reg(&p.hw, EM_RDTR), 0x1234u);
  em_write_reg(&p.hw, EM_TIDV, 0x55);
  EXPECT_EQ(em_read_reg_io(&p.hw, EM_TIDV.off), 0x55u);
  EXPECT_EQ(em_reg_off(&p.hw, EM_RDTR), 0x2820u);
  // The offset is worked out from mac_type on each call, so changing the field is enough to move
  // RDTR from 0x2820 to 0x0108.
  p.hw.mac_type = em_82542_rev2_1;
  EXPECT_EQ(em_reg_off(&p.hw, EM_RDTR), 0x0108u);
  EXPECT_EQ(em_reg_off(&p.hw, EM_TDFH), 0x8010u);
}

TEST(EmHwAccess, InterruptCausesDriveTheLine) {
  // Slot 5, pin A routes through link 0x61, here to IRQ 11 (slave input 3,
  // level-triggered).
  Port p({0x100E, 0, 0, {}, {}, {{"pci.link.0x61", "11"}, {"elcr", "0x0800"}}});
  // The slave controller's input 3 is bit 0x08 of its request register. Because the input is
  // level-triggered, that bit follows the line down as well as up.
  auto line = [] { return (board_pic_peek(1).irr & 0x08) != 0; };
  em_write_reg(&p.hw, EM_ICS, 0x4);
  EXPECT_FALSE(line());  // masked
  // The cause raised while masked was kept, so unmasking alone asserts the line; 0xDD includes bit
  // 0x4.
  em_write_reg(&p.hw, EM_IMS, 0xDD);
  EXPECT_TRUE(line());
  EXPECT_EQ(em_read_reg(&p.hw, EM_ICR), 0x4u);  // reading clears the causes and the line
  EXPECT_FALSE(line());
  em_write_reg(&p.hw, EM_ICS, 0x80);
  // Masking drops the line even though cause 0x80 has not been read.
  em_write_reg(&p.hw, EM_IMC, 0xFFFFFFFF);
  EXPECT_FALSE(line());
}

// ---- NVM ----

TEST(EmEeprom, ParametersByMacAndNvm) {
  struct row {
    uint16_t device;
    const char *nvm;
    const char *words;
    uint32_t type;
    uint16_t word_size, opcode_bits, address_bits, delay, page;
    bool eerd;
  };
  // Microwire addresses count words, so 64 words need 6 bits and 256 need 8. SPI addresses count
  // bytes: 256 words are 512 bytes, which 8 address bits reach with a ninth bit carried in the
  // opcode, while 512 words are 1024 bytes and need 16 address bits.
  const row rows[] = {
      {0x1001, nullptr, "64", em_eeprom_microwire, 64, 3, 6, 50, 0, false},
      {0x100E, nullptr, "64", em_eeprom_microwire, 64, 3, 6, 50, 0, false},
      {0x100E, nullptr, "256", em_eeprom_microwire, 256, 3, 8, 50, 0, false},
      {0x1013, "microwire", "256", em_eeprom_microwire, 256, 3, 8, 50, 0, false},
      {0x1013, "spi", "64", em_eeprom_spi, 64, 8, 8, 1, 8, false},
      {0x1013, "spi", "256", em_eeprom_spi, 256, 8, 8, 1, 8, false},
      {0x1013, "spi", "512", em_eeprom_spi, 512, 8, 16, 1, 32, false},
      {0x105E, nullptr, "4096", em_eeprom_spi, 4096, 8, 16, 1, 32, false},
      {0x108B, nullptr, "256", em_eeprom_spi, 256, 8, 8, 1, 8, true},
      {0x108B, "flash", "2048", em_eeprom_flash, 2048, 8, 8, 1, 8, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::to_string(r.device) + " " + r.words);
    std::vector<std::pair<std::string, std::string>> extra = {{"nvm.words", r.words}};
    if (r.nvm != nullptr) extra.push_back({"nvm", r.nvm});
    Port p({r.device, 0, 0, extra});
    ASSERT_EQ(p.params_rc, 0);
    EXPECT_EQ(p.hw.eeprom.type, r.type);
    EXPECT_EQ(p.hw.eeprom.word_size, r.word_size);
    EXPECT_EQ(p.hw.eeprom.opcode_bits, r.opcode_bits);
    EXPECT_EQ(p.hw.eeprom.address_bits, r.address_bits);
    EXPECT_EQ(p.hw.eeprom.delay_usec, r.delay);
    // The page size is compared only for SPI parts, so the values in the Microwire and flash rows
    // are not checked.
    if (r.type == em_eeprom_spi) EXPECT_EQ(p.hw.eeprom.page_size, r.page);
    EXPECT_EQ(p.hw.eeprom.use_eerd != 0, r.eerd);
    EXPECT_EQ(p.hw.eeprom.use_eewr != 0, r.eerd);
    if (r.type == em_eeprom_flash) EXPECT_EQ(em_read_reg(&p.hw, EM_EECD) & EM_EECD_AUPDEN, 0u);
  }
}

// One kind of NVM for the common read, write and checksum test. A null nvm adds no setting, so the
// port keeps its default kind for that device.
struct nvm_case {
  const char *name;
  uint16_t device;
  const char *nvm;
  const char *words;
};
const nvm_case kNvmKinds[] = {
    {"microwire64", 0x1001, nullptr, "64"}, {"microwire256", 0x1010, nullptr, "256"},
    {"spi8", 0x1013, "spi", "256"},         {"spi16", 0x105E, nullptr, "1024"},
    {"eerd", 0x108B, nullptr, "256"},       {"flash", 0x108B, "flash", "2048"},
};

// Runs one sequence on each kind: read the MAC address, write, read back, break the checksum,
// repair it, then try the bounds. The order matters, because the repair is only proved by the
// failed validation before it.
TEST(EmEeprom, EveryNvmKindReadsWritesAndKeepsTheChecksum) {
  for (const nvm_case &c : kNvmKinds) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> extra = {{"nvm.words", c.words}, {"mac", "00:a0:a5:12:34:56"}};
    if (c.nvm != nullptr) extra.push_back({"nvm", c.nvm});
    Port p({c.device, 0, 0, extra});
    ASSERT_EQ(p.params_rc, 0);
    ASSERT_EQ(em_read_mac_addr(&p.hw), 0);
    const uint8_t want[6] = {0x00, 0xa0, 0xa5, 0x12, 0x34, 0x56};
    EXPECT_EQ(memcmp(p.hw.perm_mac_addr, want, 6), 0);
    EXPECT_EQ(memcmp(p.hw.mac_addr, want, 6), 0);
    EXPECT_EQ(em_validate_eeprom_checksum(&p.hw), 0);

    // Words 0x20 to 0x24 lie within the 64 that the checksum covers, so this write alone makes
    // validation fail until the checksum is updated.
    uint16_t out[5] = {0x1111, 0x2222, 0xA5A5, 0x0001, 0x8000};
    ASSERT_EQ(em_write_eeprom(&p.hw, 0x20, 5, out), 0);
    // Looks at the model's storage directly, so a write and a read that were wrong in the same way
    // would still be noticed.
    for (int i = 0; i < 5; i++) EXPECT_EQ(p.word(0x20 + i), out[i]);
    uint16_t in[5] = {};
    ASSERT_EQ(em_read_eeprom(&p.hw, 0x20, 5, in), 0);
    EXPECT_EQ(memcmp(in, out, sizeof in), 0);
    EXPECT_EQ(em_validate_eeprom_checksum(&p.hw), EM_ERR_EEPROM);
    ASSERT_EQ(em_update_eeprom_checksum(&p.hw), 0);
    EXPECT_EQ(sum64(p.model->words), EEPROM_SUM);
    EXPECT_EQ(em_validate_eeprom_checksum(&p.hw), 0);
    if (c.nvm != nullptr && !strcmp(c.nvm, "flash")) {
      // On flash the update must also commit: the stored image has to match the words, not just
      // the copy that reads are served from.
      EXPECT_GE(p.model->commits, 1);
      EXPECT_EQ(p.model->flash_image, p.model->words);
    }
    // The last word reads; one past it does not.
    uint16_t last = static_cast<uint16_t>(p.hw.eeprom.word_size - 1), w[2];
    // For 64 words, last is 63: one word fits, two would end at 65 and are refused, as are a start
    // at 64 and a count of zero.
    EXPECT_EQ(em_read_eeprom(&p.hw, last, 1, w), 0);
    EXPECT_EQ(em_read_eeprom(&p.hw, last, 2, w), EM_ERR_EEPROM);
    EXPECT_EQ(em_read_eeprom(&p.hw, static_cast<uint16_t>(last + 1), 1, w), EM_ERR_EEPROM);
    EXPECT_EQ(em_read_eeprom(&p.hw, 0, 0, w), EM_ERR_EEPROM);
    // The bounds check must come before any word is written, and the whole request is refused
    // rather than cut short.
    EXPECT_EQ(em_write_eeprom(&p.hw, last, 2, out), EM_ERR_EEPROM);
  }
}

TEST(EmEeprom, SpiHighHalfOpcodeAndPageBursts) {
  Port p({0x1013, 0, 0, {{"nvm", "spi"}, {"nvm.words", "256"}}});
  ASSERT_EQ(p.hw.eeprom.address_bits, 8);
  // Byte addresses from 256 on take A8 (read opcode 0x0B); below, 0x03.
  p.model->words[100] = 0xBEEF;
  p.model->words[200] = 0xCAFE;
  // Looks through the opcodes recorded since the list was last cleared, which is why it is emptied
  // before each read.
  auto sent = [&](uint8_t op) {
    auto &ops = p.model->spi_opcodes;
    return std::find(ops.begin(), ops.end(), op) != ops.end();
  };
  uint16_t w = 0;
  p.model->spi_opcodes.clear();
  // Word 200 is byte 400, beyond the reach of 8 address bits, so read opcode 0x03 gains the bit
  // 0x08. Word 100 is byte 200 and needs no such bit.
  ASSERT_EQ(em_read_eeprom(&p.hw, 200, 1, &w), 0);
  EXPECT_EQ(w, 0xCAFE);
  EXPECT_TRUE(sent(0x0B));
  p.model->spi_opcodes.clear();
  ASSERT_EQ(em_read_eeprom(&p.hw, 100, 1, &w), 0);
  EXPECT_EQ(w, 0xBEEF);
  EXPECT_TRUE(sent(0x03));
  EXPECT_FALSE(sent(0x0B));
  uint16_t across[3];
  // Words 127 to 129 are bytes 254 to 259, so the read starts below the boundary and ends above
  // it.
  ASSERT_EQ(em_read_eeprom(&p.hw, 127, 3, across), 0);  // one command reads on across byte 256
  EXPECT_EQ(across[1], p.word(128));

  uint16_t data[20];
  for (int i = 0; i < 20; i++) data[i] = static_cast<uint16_t>(0x4100 + i);
  p.model->spi_bursts.clear();
  ASSERT_EQ(em_write_eeprom(&p.hw, 10, 20, data), 0);
  // Words 10 to 29 are bytes 20 to 59. With 8-byte pages the first burst may only reach byte 24,
  // four full pages follow, and the last 4 bytes start at 56: 4 + 32 + 4 = 40 bytes. A burst
  // running past a page end would wrap within the page on an SPI EEPROM.
  const std::vector<std::pair<int, int>> want = {{20, 4}, {24, 8}, {32, 8}, {40, 8}, {48, 8}, {56, 4}};
  ASSERT_EQ(p.model->spi_bursts.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(p.model->spi_bursts[i].byte_addr, want[i].first);
    EXPECT_EQ(p.model->spi_bursts[i].bytes, want[i].second);
  }
  for (int i = 0; i < 20; i++) EXPECT_EQ(p.word(10 + i), data[i]);
  // A write across byte address 256 takes A8 for its high half.
  uint16_t hi[2] = {0x1357, 0x2468};
  ASSERT_EQ(em_write_eeprom(&p.hw, 127, 2, hi), 0);
  EXPECT_EQ(p.word(127), 0x1357);
  EXPECT_EQ(p.word(128), 0x2468);
  // Write opcode 0x02 with the same high-address bit. The earlier write stayed below byte 256, so
  // only this one can have sent it.
  EXPECT_TRUE(sent(0x0A));
}

TEST(EmEeprom, GrantThatNeverComesFailsTheAccess) {
  Port p({0x100E, 0, 0, {}});
  p.model->grant_never = true;
  uint16_t w;
  EXPECT_EQ(em_read_eeprom(&p.hw, 0, 1, &w), EM_ERR_EEPROM);
  // A request left standing after the failure would keep the driver's claim on the EEPROM.
  EXPECT_EQ(em_read_reg(&p.hw, EM_EECD) & EM_EECD_REQ, 0u);  // the request is withdrawn
  // The 82543 has no grant handshake.
  Port q({0x1001, 0, 0, {}});
  q.model->grant_never = true;
  EXPECT_EQ(em_read_eeprom(&q.hw, 0, 1, &w), 0);
}

TEST(EmEeprom, SecondPortFlipsTheLastAddressBit) {
  struct row {
    uint16_t device;
    int func;
    uint8_t last;
  };
  // The stored address ends in 00, so 01 shows the flip. It needs both function 1 and a dual-port
  // device: 0x100F and 0x107D keep the address even as function 1.
  const row rows[] = {
      {0x1010, 1, 0x01}, {0x1079, 1, 0x01}, {0x105E, 1, 0x01},
      {0x1010, 0, 0x00}, {0x100F, 1, 0x00}, {0x107D, 1, 0x00},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::to_string(r.device) + "/" + std::to_string(r.func));
    Port p({r.device, 0, r.func, {{"mac", "00:1b:21:aa:bb:00"}}});
    ASSERT_EQ(em_read_mac_addr(&p.hw), 0);
    EXPECT_EQ(p.hw.mac_addr[5], r.last);
    EXPECT_EQ(p.hw.mac_addr[4], 0xbb);
  }
}

TEST(EmEeprom, ContentsFromAFile) {
  char path[] = "/tmp/em_nvm_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // 128 bytes hold the 64 words the checksum covers, low byte first.
  std::vector<uint8_t> image(128, 0);
  const uint8_t mac[6] = {0x00, 0x0b, 0xad, 0xc0, 0xff, 0xee};
  memcpy(image.data(), mac, 6);
  uint16_t sum = 0;
  // Adds the first 63 words; the last one is then chosen to bring the total to 0xBABA. Here the
  // address gives 0x0B00 + 0xC0AD + 0xEEFF, which wraps to 0xBAAC, so the last word is 0x000E.
  for (int i = 0; i < 63; i++) sum = static_cast<uint16_t>(sum + (image[2 * i] | image[2 * i + 1] << 8));
  image[126] = static_cast<uint8_t>((0xBABA - sum) & 0xFF);
  image[127] = static_cast<uint8_t>((0xBABA - sum) >> 8);
  ASSERT_EQ(write(fd, image.data(), image.size()), static_cast<ssize_t>(image.size()));
  close(fd);
  Port p({0x100E, 0, 0, {{"nvm.file", path}}});
  // The file can go as soon as the port exists; the reads below no longer need its name.
  unlink(path);
  ASSERT_EQ(em_validate_eeprom_checksum(&p.hw), 0);
  ASSERT_EQ(em_read_mac_addr(&p.hw), 0);
  EXPECT_EQ(memcmp(p.hw.mac_addr, mac, 6), 0);
}

TEST(EmEeprom, PartNumber) {
  Port p({0x100E, 0, 0, {}});
  // Word 8 supplies the upper half of the part number and word 9 the lower half.
  p.model->words[8] = 0x1234;
  p.model->words[9] = 0x5678;
  uint32_t pn = 0;
  ASSERT_EQ(em_read_part_num(&p.hw, &pn), 0);
  EXPECT_EQ(pn, 0x12345678u);
}

TEST(EmEeprom, BoardImageRewriteOnlyWithTheVariableOn82545GM) {
  struct row {
    uint16_t device;
    bool env;
    bool rewritten;
  };
  // The variable alone is not enough, as 0x1027 shows, and neither is the device alone, as the
  // last row shows.
  const row rows[] = {{0x1026, true, true}, {0x1028, true, true}, {0x1027, true, false}, {0x1026, false, false}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.device);
    std::vector<std::string> env;
    if (r.env) env.push_back("em.eeprom.write=1");
    Port p({r.device, 0, 0, {}, env});
    // Copied before validation, since validation is what performs the rewrite.
    std::vector<uint16_t> before = p.model->words;
    std::string out;
    int rc;
    {
      // The capture covers just the validation call, and its text is taken before the scope ends
      // it.
      console_capture cap;
      rc = em_validate_eeprom_checksum(&p.hw);
      out = cap.text();
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(sum64(p.model->words), EEPROM_SUM);
    if (r.rewritten) {
      // Only 63 words are compared with the image, because the 64th is computed afresh to make the
      // sum come out right.
      for (int i = 0; i < 63; i++) EXPECT_EQ(p.word(i), qrv_serdes[i]) << i;
      EXPECT_NE(p.word(63), qrv_serdes[63]);  // the checksum, not the image's last word
      EXPECT_NE(out.find("\nem: Written eeprom data\n"), std::string::npos);
    } else {
      EXPECT_EQ(p.model->words, before);
      EXPECT_EQ(out.find("Written eeprom"), std::string::npos);
    }
  }
}

TEST(EmEeprom, FlashFirmwareChecksumFixupAndCommit) {
  struct row {
    uint16_t w10, w23;
    bool fixed;
    uint32_t flop;
    bool firmware_reset;
  };
  // The fixup happens only when bit 0x10 of word 0x10 and bit 0x8000 of word 0x23 are both clear;
  // the second and third rows each set one of them. The flop value 0xDB00 additionally makes the
  // commit go with a firmware reset.
  const row rows[] = {
      {0x0000, 0x0000, true, 0x0000, false},
      {0x0010, 0x0000, false, 0x0000, false},
      {0x0000, 0x8000, false, 0x0000, false},
      {0x0000, 0x0000, true, 0xDB00, true},
  };
  for (const row &r : rows) {
    char flop[16];
    snprintf(flop, sizeof flop, "0x%x", r.flop);
    Port p({0x108B, 0, 0, {{"nvm", "flash"}, {"flop", flop}}});
    p.model->words[0x10] = r.w10;
    p.model->words[0x23] = r.w23;
    // The checksum word is zeroed before summing so that its old value does not count. The
    // contents are therefore valid before the call, and any change afterwards is the fixup's own.
    p.model->words[0x3F] = 0;
    uint16_t sum = sum64(p.model->words);
    p.model->words[0x3F] = static_cast<uint16_t>(EEPROM_SUM - sum);
    EXPECT_EQ(em_validate_eeprom_checksum(&p.hw), 0);
    EXPECT_EQ(p.word(0x23), r.fixed ? 0x8000 : r.w23);
    // A fixup costs exactly one commit, and contents that need none must not cause a flash write.
    EXPECT_EQ(p.model->commits, r.fixed ? 1 : 0);
    EXPECT_EQ(p.model->hicr_last, r.firmware_reset ? 0xC0u : 0u);
  }
}

}  // namespace
