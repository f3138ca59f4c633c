// The 1-Wire chips behind the board's DS2482-type bridges: the DS2502 on
// the PCF8584's bridge through /dev/iic (cache, product and mastership
// gates, the busy poll, presence and CRC failures reported through the
// error hook), and the DS2432 behind either bridge through /dev/smb and
// /dev/iic (ROM, scratchpad, faults, group selection and bus errors).
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "board_iic.h"
#include "board_onewire.h"
#include "bus_fixture.h"
#include "dev/iicbus/iic.h"
#include "dev/iicbus/iicbus.h"
#include "dev/onewire/onewire.h"
#include "dev/smb/smb_dev.h"
#include "dev/smbus/smb_ctlr.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_syscaps.h"

using namespace bus_test;

namespace {

// Messages passed to the DS2502 error hook, one entry for each call, emptied by each boot.
std::vector<std::string> reports;
// Stands in for the error hook. It formats the message at once, because the arguments are valid
// only during the call, and cuts text longer than 255 characters.
void report(const char *fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  reports.push_back(buf);
}

// Fixture that brings up both bus devices with a bridge chip behind them. The settings passed to
// boot() choose the 1-Wire chip, the bus it sits on and the fault it shows.
class OwBridge : public BusDevice {
 protected:
  void boot(settings_t s, int product = 20) {
    // Tests boot several times in a loop, so state left by the previous pass, the DS2502 cache
    // included, is dropped before the new board is identified.
    iic_dev_reset();
    smb_dev_reset();
    iicbus_reset();
    onewire_bridge_reset();
    s.push_back({"re.profile", "8"});
    identify(with_smbus(s));
    attach_smbus();
    smb_drvinit();
    install_pcf8584();
    ASSERT_EQ(iic_attach(), 0);
    // The product must be set before the platform inits below, since the DS2502 vector is
    // installed only for product 20.
    qrv_product_type = product;
    // Mastership is needed for a DS2502 read to reach the bus; a test that wants a backup clears
    // it again after boot().
    qrv_cap_p->re_master = 1;
    iic_ds2502_platform_init(nullptr);
    iic_ds2432_platform_init(nullptr);
    smb_ds2432_platform_init(nullptr);
    ds2502_error_vect = report;
    reports.clear();
    sleeps().clear();
    ASSERT_EQ(iic_open(iic_dev, 3, 0, &td), 0);
    ASSERT_EQ(smb_open(smb_dev, 3, 0, &td), 0);
    // Cleared last, so that the tests can compare the whole log without the messages of the
    // set-up.
    kmem::log().clear();
  }
  void TearDown() override {
    iic_dev_reset();
    smb_dev_reset();
    iicbus_reset();
    onewire_bridge_reset();
    qrv_cap_p->re_master = 0;
    BusDevice::TearDown();
  }
  int iic(u_long cmd, void *arg) { return iic_ioctl(nullptr, cmd, static_cast<caddr_t>(arg), 0, &td); }
  int smb(u_long cmd, void *arg) { return smb_ioctl(nullptr, cmd, static_cast<caddr_t>(arg), 0, &td); }
  int read_2502(u_long cmd) {
    // The ioctl takes a pointer to a user address, not the buffer itself. The result arrives
    // through copyout and is checked in user_buf().
    uint32_t ua = kUserBuf;
    return iic(cmd, &ua);
  }
};

TEST_F(OwBridge, Ds2502IsReadOnceThroughTheIicDevice) {
  boot({{"onewire.iic", "ds2502"}});
  const board_ow_chip &chip = board_ow_bridge_chip(BOARD_OW_IIC);
  ASSERT_EQ(read_2502(IIC_READ_DS2502_ROM), 0);
  EXPECT_EQ(memcmp(user_buf().data(), chip.rom, 8), 0);
  // The buffer was filled with 0xee, so an untouched ninth byte shows that just the ROM was
  // copied.
  EXPECT_EQ(user_buf()[8], 0xee) << "8 bytes";
  EXPECT_EQ(chip.resets, 1);
  ASSERT_EQ(read_2502(IIC_READ_DS2502_MEM), 0);
  EXPECT_EQ(memcmp(user_buf().data(), chip.mem, 128), 0);
  EXPECT_EQ(chip.resets, 1) << "served from the cache";
  EXPECT_EQ(iic_busy, 0u);
  EXPECT_TRUE(reports.empty());
}

TEST_F(OwBridge, Ds2502IsLeftAloneOnABackupOrAnotherProduct) {
  struct {
    const char *name;
    int product, master;
    bool installed;
  } cases[] = {
      {"backup", 20, 0, true},
      {"product 21 installs no vector", 21, 1, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot({{"onewire.iic", "ds2502"}}, c.product);
    // Cleared only now, with the vector already installed, so the backup case tests the check made
    // at each read and not the one made at installation.
    qrv_cap_p->re_master = c.master;
    EXPECT_EQ(iic_ds2502_vect != nullptr, c.installed);
    size_t s1 = board_pcf8584_s1_writes().size();
    // The caller sees success although nothing was read, so the counts of bus writes and copyouts
    // are what prove that the read was skipped.
    EXPECT_EQ(read_2502(IIC_READ_DS2502_ROM), 0);
    EXPECT_EQ(board_pcf8584_s1_writes().size(), s1) << "the bus is not touched";
    EXPECT_EQ(copyouts(), 0) << "nor the buffer";
  }
  // Product 33 reads the chip too, though only product 20 installs the
  // vector.
  boot({{"onewire.iic", "ds2502"}}, 33);
  uint32_t ua = kUserBuf;
  // The vector is called directly, because the ioctl path has none installed for product 33.
  EXPECT_EQ(iic_ds2502_read_vector(nullptr, IIC_READ_DS2502_ROM, reinterpret_cast<caddr_t>(&ua), 0, &td), 0);
  EXPECT_EQ(memcmp(user_buf().data(), board_ow_bridge_chip(BOARD_OW_IIC).rom, 8), 0);
  EXPECT_EQ(iic_ds2502_read_vector(nullptr, IIC_READ_DS2432_ROM, reinterpret_cast<caddr_t>(&ua), 0, &td), ENODEV);
}

TEST_F(OwBridge, Ds2502Failures) {
  struct {
    const char *fault;
    std::string report;
    // The number of status polls the fault should cause; -1 means that it is not checked.
    int status_reads;
  } cases[] = {
      {"busy", "DS2502: ds2502_reset : device busy after reset\n", 3},
      {"nopresence", "DS2502: ds2502_reset : presence pulse detection failed\n", 1},
      {"crc", "DS2502: ds2502_read_contents : CRC mismatch expected 0x", -1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.fault);
    boot({{"onewire.iic", "ds2502"}, {"onewire.iic.fault", c.fault}});
    EXPECT_EQ(read_2502(IIC_READ_DS2502_ROM), EIO);
    EXPECT_EQ(logged(), "Unable to read ds2502 error - 1\n");
    ASSERT_EQ(reports.size(), 1u);
    // Only the beginning is compared, since the CRC message goes on with values that depend on the
    // chip's contents.
    EXPECT_EQ(reports[0].substr(0, c.report.size()), c.report);
    if (c.status_reads > 0) EXPECT_EQ(board_ow_bridge_status_reads(BOARD_OW_IIC), c.status_reads);
    EXPECT_EQ(copyouts(), 0);
    EXPECT_EQ(iic_busy, 0u);
  }
  // The busy poll sleeps between its three reads.
  boot({{"onewire.iic", "ds2502"}, {"onewire.iic.fault", "busy"}});
  uint8_t st = 0;
  EXPECT_EQ(ds2502_busy(&st), 1);
  EXPECT_EQ(board_ow_bridge_status_reads(BOARD_OW_IIC), 3);
  // Three polls need only two sleeps between them, each of hz / 20 ticks, or 50 ms.
  ASSERT_EQ(sleeps().size(), 2u);
  EXPECT_EQ(sleeps()[0].wmesg, "iicreq");
  EXPECT_EQ(sleeps()[0].timo, hz / 20);
  // No hardware hooks: the bus error comes back negated.
  iic_hw_read_vect = nullptr;
  EXPECT_EQ(ds2502_reset(), -ENOENT);
  uint8_t rom[8];
  // Without a memory buffer the arguments are rejected first, so the missing hardware hook plays
  // no part in this result.
  EXPECT_EQ(ds2502_read_contents(rom, nullptr), -1);
  EXPECT_EQ(reports.back(), "DS2502: ds2502_read_contents : Invalid arguments\n");
}

TEST_F(OwBridge, Ds2432RomBehindEitherBridge) {
  struct {
    const char *name;
    settings_t s;
    board_ow_bus bus;
    // The PCF8584 path needs a real group, while the SMBus bridge is reached with SMB_NO_GROUP,
    // which asks for no selection.
    uint32_t group;
  } cases[] = {
      {"smb", {{"onewire.smb", "ds2432"}}, BOARD_OW_SMB, SMB_NO_GROUP},
      {"iic", {{"onewire.iic", "ds2432"}}, BOARD_OW_IIC, 1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot(c.s);
    ds2432_serial_req req{};
    req.addr = 0x18;
    req.group = c.group;
    int r = c.bus == BOARD_OW_SMB ? smb(IIC_READ_DS2432_ROM, &req) : iic(IIC_READ_DS2432_ROM, &req);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(memcmp(req.rom, board_ow_bridge_chip(c.bus).rom, 8), 0);
    EXPECT_EQ(req.addr, 0x18u) << "only the ROM bytes change";
    EXPECT_EQ(smb_busy, 0u);
    EXPECT_EQ(iic_busy, 0u);
    EXPECT_EQ(logged(), "");
  }
}

// A chip that does not answer the reset is reported as absent, with ENXIO. A bad CRC can only be
// seen after the chip has answered, so it gives EIO.
TEST_F(OwBridge, Ds2432Faults) {
  struct {
    const char *fault;
    int want;
    const char *log;
  } cases[] = {
      {"nopresence", ENXIO, "iic_smb_ds2432_reset : presence pulse detection failed\nDevice DS2432 is not present\n"},
      {"crc", EIO, "iic_smb_ds2432_read_rom: CRC mismatch\n"},
      {"busy", ENXIO, "iic_smb_ds2432_reset : device busy after reset\nDevice DS2432 is not present\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.fault);
    boot({{"onewire.smb", "ds2432"}, {"onewire.smb.fault", c.fault}});
    ds2432_serial_req req{};
    req.addr = 0x18;
    req.group = SMB_NO_GROUP;
    EXPECT_EQ(smb(IIC_READ_DS2432_ROM, &req), c.want);
    EXPECT_EQ(logged(), c.log);
  }
  // This reads the count left by the last row of the table, so the busy case has to stay last.
  EXPECT_EQ(board_ow_bridge_status_reads(BOARD_OW_SMB), 3) << "the busy poll gives up after three reads";

  // Nothing at the bridge's address: the reset's transfer fails, and the
  // chip counts as absent.
  boot({{"onewire.smb", "ds2432"}});
  ds2432_serial_req req{};
  req.addr = 0x19;
  req.group = SMB_NO_GROUP;
  EXPECT_EQ(smb(IIC_READ_DS2432_ROM, &req), ENXIO);
  // The 5 in the message is EIO from the bus; the caller still gets ENXIO, because a failed reset
  // counts as no chip.
  EXPECT_NE(logged().find("smb_ds2432_write: Write failed (5)\n"), std::string::npos) << logged();
  // A group the selector refuses.
  smb_hw_group_select_vector = [](int) { return EINVAL; };
  kmem::log().clear();
  req.addr = 0x18;
  req.group = 3;
  EXPECT_EQ(smb(IIC_READ_DS2432_ROM, &req), ENXIO);
  // The prefix is exactly 52 characters long and ends with 22, the value of EINVAL that the
  // selector returned.
  EXPECT_EQ(logged().substr(0, 52), "smb_ds2432_write: Unable to set group (3), error: 22");
  // The selector is a global hook, so it is removed before the next test can run into it.
  smb_hw_group_select_vector = nullptr;
}

TEST_F(OwBridge, Ds2432ScratchpadOverTheSmbusBridge) {
  boot({{"onewire.smb", "ds2432"}});
  const uint8_t data[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  // 0x90 is accepted below and 0x91 is not. The refused call comes first, while the log is still
  // empty, so its message can be compared whole.
  EXPECT_EQ(iic_smb_ds2432_write_scratchpad(0x18, SMB_NO_GROUP, 1, 0x91, data), EINVAL);
  EXPECT_EQ(logged(), "iic_smb_ds2432_write_scratchpad : Offset(0x91) is outside range\n");
  ASSERT_EQ(iic_smb_ds2432_write_scratchpad(0x18, SMB_NO_GROUP, 1, 0x90, data), 0);
  uint8_t back[8] = {};
  int addr = 0;
  ASSERT_EQ(iic_smb_ds2432_read_scratchpad(0x18, SMB_NO_GROUP, 1, back, &addr), 0);
  EXPECT_EQ(memcmp(back, data, 8), 0);
  // The low 16 bits hold the target address the chip reports; the bits above them are masked off
  // and not checked.
  EXPECT_EQ(addr & 0xffff, 0x90);
}

}  // namespace
