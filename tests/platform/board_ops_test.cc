// The boards' own operations on the hosted board's CMOS, setting ports,
// control lines and programmable logic: boot settings of every storage
// family, reboot reasons, the thermal and memory-test bits, the chassis
// control board restart and the type-17/18 logic accessors.
#include <gtest/gtest.h>
#include <unistd.h>

#include "board_fixture.h"
#include "dev/gpio/gpio_chips.h"
#include "platform/qrv_gpio_board.h"
#include "board_dev.h"
#include "sys/errno.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"

namespace {

// Reads when out is given and writes when in is given; either may be null. The length pointer is
// passed only with a buffer, so a pure write asks for no old value. Returns the sysctl's error, 0
// for success.
int sysctl_int(const char *name, int *out, const int *in = nullptr) {
  size_t len = sizeof *out;
  return kernel_sysctlbyname(nullptr, name, out, out != nullptr ? &len : nullptr, in, in != nullptr ? sizeof *in : 0,
                             nullptr, 0);
}

// The BIOS checksum, high byte first: the preset bytes 0x12 and 0x34 give 0x1234.
uint16_t cmos_sum() { return static_cast<uint16_t>(board_cmos_byte(0x7d) << 8 | board_cmos_byte(0x7e)); }

// Where a family keeps a boot mask and next-boot number: written through
// the descriptor, then seen in CMOS with the unrelated bits kept.
struct store_case {
  int type;
  uint8_t mask_reg, mask_in, mask_bits;   // the bits the mask lands in
  uint8_t mask_back;                      // what get_bootdevs reports
  uint8_t next_reg, next_in, next_bits;   // likewise for the next boot
  uint8_t next_back;
  uint8_t success_bits;                   // the next-boot field after boot success
};

// The rows show where each family puts its fields. Type 2 shifts the mask left by three, so 0x0b
// lands as 0x58, and the boot number by five, so 2 becomes 0x40. Types 13 and 17 keep the number
// unshifted in the low three bits of a second register.
const store_case kStores[] = {
    {2, 0x64, 0x0b, 0x58, 0x0b, 0x5d, 2, 0x40, 2, 0x60},
    {3, 0x6f, 0x0b, 0x0b, 0x0b, 0x6f, 1, 0x20, 1, 0x60},
    {4, 0x6f, 0x15, 0x15, 0x15, 0x6f, 4, 0x80, 4, 0x80},
    {7, 0x6f, 0x1f, 0x1f, 0x1f, 0x6f, 7, 0xe0, 7, 0x60},
    {11, 0x6f, 0x09, 0x09, 0x09, 0x6f, 3, 0x60, 3, 0x60},
    // Kelmar: stored through 0x3d, reported as bits 3-5 only.
    {13, 0x6d, 0x3d, 0x3d, 0x38, 0x6f, 5, 0x05, 5, 0x05},
    {17, 0x6d, 0x1e, 0x1e, 0x1e, 0x6f, 4, 0x04, 4, 0x04},
    // The generic family stores 2 when asked for 3.
    {19, 0x50, 0x0f, 0x0f, 0x0f, 0x50, 3, 0x40, 2, 0x40},
    {19, 0x50, 0x05, 0x05, 0x05, 0x50, 1, 0x20, 1, 0x40},
};

TEST_F(Board, BootSettingsOfEachStorageFamily) {
  for (const store_case &c : kStores) {
    // Some registers start with bits outside the fields set, so a writer that replaces the whole
    // byte is caught.
    identify({{"cmos.0x50", "0x90"}, {"cmos.0x64", "0x81"}, {"cmos.0x5d", "0x9f"}, {"cmos.0x6d", "0x40"},
              {"cmos.0x6f", "0x00"}, {"cmos.0x7d", "0x12"}, {"cmos.0x7e", "0x34"}});
    // Swaps in the operations of the type under test while the board stays the default one; only
    // CMOS contents matter here.
    this_re = qrv_re_data[c.type];
    uint8_t mask_before = board_cmos_byte(c.mask_reg);
    // Taken before the write so that the change can be followed: for type 2 the mask register goes
    // from 0x81 to 0xd9, and the checksum must rise by the same 0x58, from 0x1234 to 0x128c.
    uint16_t sum = cmos_sum();
    this_re->set_bootdevs(c.mask_in);
    uint8_t mask_after = board_cmos_byte(c.mask_reg);
    EXPECT_EQ(mask_after & c.mask_bits, c.mask_bits) << "type " << c.type;
    EXPECT_EQ(mask_after & ~(c.mask_bits | (c.type == 13 ? 0x3d : 0)) & 0xff,
              mask_before & ~(c.mask_bits | (c.type == 13 ? 0x3d : 0)) & 0xff)
        << "type " << c.type << ": other bits kept";
    EXPECT_EQ(this_re->get_bootdevs(), c.mask_back) << "type " << c.type;
    // Only the type-2 writer keeps the BIOS checksum.
    if (c.type == 2)
      EXPECT_EQ(cmos_sum(), static_cast<uint16_t>(sum - mask_before + mask_after));
    else
      EXPECT_EQ(cmos_sum(), sum) << "type " << c.type;
    // In several families this number shares a register with the mask, so it is written after the
    // mask checks. The mask is then read again below to show that it survived.
    this_re->set_nextboot(c.next_in);
    EXPECT_EQ(this_re->get_nextboot(), c.next_back) << "type " << c.type;
    uint8_t mask = 0;
    EXPECT_EQ(this_re->determine_currbootdev(&mask), c.next_back) << "type " << c.type;
    // For type 13 this call reports the whole stored mask, 0x3d, while get_bootdevs keeps only
    // bits 3 to 5, 0x38.
    EXPECT_EQ(mask, c.type == 13 ? 0x3d : c.mask_back) << "type " << c.type;
    EXPECT_EQ(this_re->set_boot_success(1), 1) << "type " << c.type;
    // Bits of the next-boot field alone, two or three depending on the family, since the rest of
    // the register may hold the mask.
    uint8_t field = c.type == 2 ? 0x60 : c.type == 13 || c.type == 17 ? 0x07 : c.type == 3 || c.type == 19 ? 0x60
                                                                                                         : 0xe0;
    EXPECT_EQ(board_cmos_byte(c.next_reg) & field, c.success_bits) << "type " << c.type;
    // The loop identifies a new board in each pass, so the current one is torn down first.
    TearDown();
  }
}

TEST_F(Board, BiosRecordFamilyUsesTheOemRecord) {
  identify({{"re.profile", "8"}});
  board_oem_set(0x10, 0x00);
  this_re->set_bootdevs(0x1f);
  this_re->set_nextboot(4);
  // Both settings share one byte: the mask 0x1f in the low five bits and boot number 4 in the top
  // three, 0x80, together make 0x9f.
  EXPECT_EQ(board_oem_reg(0x10), 0x9f);
  EXPECT_EQ(this_re->get_bootdevs(), 0x1f);
  EXPECT_EQ(this_re->set_boot_success(1), 1);
  // Reporting a successful boot moves the next boot from 4 to 3.
  EXPECT_EQ(this_re->get_nextboot(), 3);
}

// A board without these features must still have callable operations: 255 and "unknown" stand for
// no known boot device, and 0 is returned by the calls that have nothing to do.
TEST_F(Board, DefaultOperationsOfBoardsWithoutTheFeature) {
  identify();
  uint8_t mask = 0x55;
  EXPECT_EQ(this_re->determine_currbootdev(&mask), 255);
  EXPECT_STREQ(currbootdev, "unknown");
  EXPECT_EQ(this_re->get_nextboot(), 255);
  EXPECT_EQ(this_re->get_bootdevs(), 0);
  EXPECT_EQ(this_re->set_boot_success(1), 0);
  EXPECT_EQ(this_re->scb_restart(), 0);
  EXPECT_EQ(this_re->set_group(3), 0);
}

TEST_F(Board, FirstBoardsBootSuccessWaitsForTheAlternateRoot) {
  identify({{"re.profile", "1"}}, {"vfs.root.mountfrom=ufs:/dev/ad2s1a"});
  // Argument 1 is expected to return 0 and leave the ports alone, so the two writes checked below
  // can come only from the call with 2.
  EXPECT_EQ(this_re->set_boot_success(1), 0);
  EXPECT_TRUE(board_platform_writes().empty());
  EXPECT_EQ(this_re->set_boot_success(2), 1);
  auto w = board_platform_writes();
  ASSERT_EQ(w.size(), 2u);
  // The order counts as well as the values: port 0x5d is written before port 0x5f.
  EXPECT_EQ(w[0], (std::pair<uint16_t, uint8_t>{0x5d, 0x0d}));
  EXPECT_EQ(w[1], (std::pair<uint16_t, uint8_t>{0x5f, 4}));
}

struct reason_case {
  int type;
  settings_t cmos;
  int want;
  int reg_after;     // a CMOS register and its value afterwards (-1: none)
  uint8_t value_after;
};

// Each row gives the CMOS bytes left by the last shutdown and the reason expected from them. In
// the first type 11 row the low two bits of 0x6d decide the reason and are cleared, 0x07 to 0x04.
// In the second they are already clear, so the reason comes from 0x6e without its top two bits:
// 0xea gives 0x2a.
const reason_case kReasons[] = {
    {3, {{"cmos.0x70", "0xfd"}}, 5, -1, 0},
    {7, {{"cmos.0x70", "0x60"}}, 8, -1, 0},
    {7, {{"cmos.0x70", "0x90"}}, 1, -1, 0},
    {13, {{"cmos.0x70", "0x30"}}, 2, -1, 0},
    {17, {{"cmos.0x70", "0x10"}}, 16, -1, 0},
    {7, {{"cmos.0x70", "0x0f"}}, 77, -1, 0},  // nothing set: the reason stays
    {11, {{"cmos.0x6d", "0x07"}, {"cmos.0x6e", "0x2a"}}, 0x180, 0x6d, 0x04},
    {11, {{"cmos.0x6d", "0x04"}, {"cmos.0x6e", "0xea"}}, 0x2a, 0x6d, 0x04},
    {19, {{"cmos.0x51", "0x02"}}, 0x100, 0x51, 0x00},
    {19, {{"cmos.0x52", "0x0f"}}, 1 + 2 + 8 + 0x40 + 0x200 + 0x400, -1, 0},
    {19, {{"cmos.0x52", "0x02"}}, 1 + 8, -1, 0},
    {19, {{"cmos.0x52", "0x04"}}, 1 + 2 + 0x400, -1, 0},
    {0, {{"cmos.0x70", "0xff"}}, 77, -1, 0},
};

TEST_F(Board, RebootReasons) {
  for (const reason_case &c : kReasons) {
    identify(c.cmos);
    this_re = qrv_re_data[c.type];
    // 77 is a marker no row produces from its CMOS bytes, so finding it afterwards means that the
    // operation left the reason alone.
    qrv_reboot_reason = 77;
    this_re->set_reboot_reason();
    EXPECT_EQ(qrv_reboot_reason, c.want) << "type " << c.type;
    if (c.reg_after >= 0) EXPECT_EQ(board_cmos_byte(c.reg_after), c.value_after) << "type " << c.type;
    TearDown();
  }
  identify({{"re.profile", "8"}});
  // Profile 8 takes its reason from the OEM record and not from CMOS.
  board_oem_set(0x20, 0xe4);
  this_re->set_reboot_reason();
  EXPECT_EQ(qrv_reboot_reason, 2);
}

TEST_F(Board, CmosRebootReasonForTheBios) {
  for (auto [type, reg] : {std::pair{11, 0x6d}, std::pair{19, 0x51}}) {
    identify({{"cmos.0x6d", "0xf0"}, {"cmos.0x51", "0xf0"}});
    this_re = qrv_re_data[type];
    this_re->write_cmos_reboot_reason(2);
    // The code goes into the low bits, and the high half that was preset must stay.
    EXPECT_EQ(board_cmos_byte(reg), 0xf2) << type;
    this_re->write_cmos_reboot_reason(3);
    // If code 3 were stored, the byte would become 0xf3, so an unchanged 0xf2 shows that it was
    // ignored.
    EXPECT_EQ(board_cmos_byte(reg), 0xf2) << type << ": other codes do nothing";
    TearDown();
  }
}

TEST_F(Board, OptionalBitsThroughTheirSysctls) {
  struct bit_case {
    int type;
    const char *name;
    uint8_t reg, preset;
    int write;
    uint8_t after;
    int read_after;
  };
  // The families treat the written value differently. Type 4 looks at bit 4 of the value, so
  // writing 1 clears 0x10 and writing 16 sets it. Type 11 sets its bit for a value that lacks it:
  // 5 has bit 1 clear, yet 0x02 is stored.
  const bit_case kBits[] = {
      {4, "hw.re.thermal_control_circuit", 0x70, 0x10, 1, 0x00, 0},
      {4, "hw.re.thermal_control_circuit", 0x70, 0x00, 16, 0x10, 16},
      {11, "hw.re.thermal_control_circuit", 0x5f, 0x00, 5, 0x02, 2},
      {11, "hw.re.extended_mem_test", 0x5f, 0x00, 9, 0x01, 1},
      {5, "hw.re.extended_mem_test", 0x4e, 0x01, 0, 0x00, 0},
      // Boards without the feature: nothing is read or written.
      {0, "hw.re.thermal_control_circuit", 0x70, 0x10, 0, 0x10, 0},
  };
  for (const bit_case &c : kBits) {
    char reg[16], val[8];
    snprintf(reg, sizeof reg, "cmos.0x%02x", c.reg);
    snprintf(val, sizeof val, "%d", c.preset);
    identify({{reg, val}});
    this_re = qrv_re_data[c.type];
    int v = -1;
    EXPECT_EQ(sysctl_int(c.name, nullptr, &c.write), 0) << c.name << " type " << c.type;
    EXPECT_EQ(board_cmos_byte(c.reg), c.after) << c.name << " type " << c.type;
    // Type 0 has no such feature, so only its untouched register is checked and not the value read
    // back.
    if (c.type != 0) {
      EXPECT_EQ(sysctl_int(c.name, &v), 0);
      EXPECT_EQ(v, c.read_after) << c.name << " type " << c.type;
    }
    TearDown();
  }
}

TEST_F(Board, HostTemperatureReportsThePreviousSample) {
  identify({{"re.profile", "1"}, {"board.temp", "47"}});
  // The sysctl returns the stored value and then samples the sensor, so the first read gives this
  // 0 and the second gives the 47 set for the board.
  temperature = 0;
  int v = -1;
  ASSERT_EQ(sysctl_int("machdep.hosttemp", &v), 0);
  EXPECT_EQ(v, 0);
  ASSERT_EQ(sysctl_int("machdep.hosttemp", &v), 0);
  EXPECT_EQ(v, 47);
}

TEST_F(Board, ControlBoardRestartOnlyOnItsProduct) {
  struct scb_case {
    int type;
    std::vector<std::pair<uint16_t, uint8_t>> writes;
  };
  // The exact port writes, in order. Type 1 raises the line and lowers it again, while the others
  // drive it low and then high. Types 3 and 4 first select register 7 through port 0x100 and then
  // change it through 0x101.
  const scb_case kScb[] = {
      {1, {{0x55, 0x40}, {0x56, 0x40}, {0x56, 0x00}}},
      {2, {{0x4036, 0x00}, {0x4036, 0x40}}},
      {3, {{0x100, 7}, {0x101, 0x00}, {0x101, 0x20}}},
      {4, {{0x100, 7}, {0x101, 0x00}, {0x101, 0x20}}},
  };
  for (const scb_case &c : kScb) {
    identify();
    this_re = qrv_re_data[c.type];
    qrv_product_type = 4;
    // The call succeeds on a wrong product too, so the empty lists of port writes and log lines
    // are what show that no restart took place.
    EXPECT_EQ(qrv_scb_restart(nullptr), 0);
    EXPECT_TRUE(board_platform_writes().empty()) << c.type;
    EXPECT_EQ(logged(), "");
    qrv_product_type = 5;
    EXPECT_EQ(qrv_scb_restart(nullptr), 0);
    EXPECT_EQ(board_platform_writes(), c.writes) << c.type;
    EXPECT_EQ(logged(), "SCB reset initiated by routing engine: process 0\n");
    TearDown();
  }
}

TEST_F(Board, ForwardingEngineNmiOnAnyProduct) {
  identify();
  // No product type is set here, unlike in the restart test above, and the pulse still goes out.
  EXPECT_EQ(qrv_cfeb_nmi(nullptr), 0);
  EXPECT_EQ(board_platform_writes(), (std::vector<std::pair<uint16_t, uint8_t>>{{0x4036, 0x00}, {0x4036, 0x40}}));
  EXPECT_EQ(logged(), "CFEB NMI initiated by routing engine: process 0\n");
}

TEST_F(Board, ProgrammableLogicAccess) {
  // The accessors come with the board's GPIO set-up.
  identify({{"cpld", "ok"}, {"re.profile", "17"}});
  this_re = qrv_re_data[17];
  // The set-up drives the board's lines through its chips.
  gpio_chip_register(0, 0x500, 0x400, &gpio_ich6_callbacks);
  // Both chips have to be registered before gpio_init, which drives lines through them.
  gpio_chip_register(1, 0x800, 0, &gpio_smc_47M172_callbacks);
  this_re->gpio_init();
  // The pointer is filled in by gpio_init, and the calls below go through it, so the test stops
  // here if it was not set.
  ASSERT_EQ(fimbrel_cpld_read32, dunsel_fimbrel_cpld_read32);
  cpld_req r = {0x12345678, 0};
  EXPECT_EQ(fimbrel_cpld_read32(&r), 0);
  // The model answers with the value given in the request's first field. Its four bytes all
  // differ, so a byte put in the wrong place would show.
  EXPECT_EQ(r.data, 0x12345678u) << "the read assembles the task-file bytes";
  r.data = 0xcafef00d;
  EXPECT_EQ(fimbrel_cpld_write32(&r), 0);
  EXPECT_EQ(fimbrel_cpld_read32(nullptr), EFAULT);
  // A logic that never completes: 21 polls, no retry.
  identify({{"cpld", "nobit1"}});
  // Called by its own name so that the result does not depend on the accessor pointer after the
  // new identify.
  EXPECT_EQ(dunsel_fimbrel_cpld_read32(&r), EIO);
  EXPECT_EQ(board_cpld_polls(), 21);
  EXPECT_EQ(board_cpld_resets(), 0);
  // One that keeps asking for a reset: reset twice, then given up.
  identify({{"cpld", "reset"}});
  EXPECT_EQ(dunsel_fimbrel_cpld_write32(&r), EIO);
  // Both resets are used up before EIO is returned, whereas the logic that merely never completes,
  // tested above, is not reset at all.
  EXPECT_EQ(board_cpld_resets(), 2);
  // The device is deselected at the end whatever happened.
  EXPECT_EQ(board_platform_writes().back(), (std::pair<uint16_t, uint8_t>{0x176, 0x0f}));
  qrv_gpio_board_reset();
  gpio_reset();
}

}  // namespace

namespace {

// The board keeps its CMOS in a board file across power cycles: settings
// written on one boot are there on the next.
TEST_F(Board, CmosSettingsSurviveAPowerCycle) {
  char path[] = "/tmp/halvern-cmos.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // mkstemp is used only to get a unique name. The file is removed again so that the first boot
  // finds none and has to create it.
  unlink(path);
  identify({{"re.profile", "11"}, {"cmos.file", path}});
  this_re->set_bootdevs(0x09);
  this_re->set_nextboot(3);
  // Identifying the board again with the same file is the power cycle; only what was written to
  // the file can be read back.
  identify({{"re.profile", "11"}, {"cmos.file", path}});
  EXPECT_EQ(this_re->get_bootdevs(), 0x09);
  EXPECT_EQ(this_re->get_nextboot(), 3);
  // Without the file setting the mask must read 0, which shows that the values above came from the
  // file and not from memory left over by the earlier boots.
  identify({{"re.profile", "11"}});
  EXPECT_EQ(this_re->get_bootdevs(), 0) << "a board without the file starts clear";
  unlink(path);
}

}  // namespace
