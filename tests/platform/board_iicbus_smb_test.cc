// /dev/smb on the board's PIIX4 host and chassis targets: opener records
// and their take-over, the bus hold, transfers at the file offset or the
// one-shot offset, group selection, recovery through the chassis logic,
// quiet records, statistics and the command table.
#include <gtest/gtest.h>

#include <string>

#include "bus_fixture.h"
#include "dev/iicbus/iic.h"
#include "dev/smb/smb_dev.h"
#include "dev/smbus/smb_ctlr.h"
#include "dev/pci/pcireg.h"
#include "kern/device_if.h"
#include "sys/bus.h"
#include "sys/module.h"

using namespace bus_test;

// The PIIX4 host's PCI driver.
extern kobj_class piix_smb_driver;

namespace {

// Fixture for /dev/smb. SetUp() boots the plain board; a test that needs a fault or a fresh start
// calls boot() again with other settings, which resets the driver's state as well.
class SmbDev : public BusDevice {
 protected:
  // A type-5 chassis board: the chassis EEPROM at 0x57, the logic at 0x58,
  // the group and recovery operations of its descriptor.
  void boot(settings_t extra = {}) {
    device(smb_open, smb_read, smb_write, smb_ioctl);
    settings_t s = {{"re.profile", "5"}, {"chassis.logic", "1"}, {"chassis.product", "0x502"}};
    s.insert(s.end(), extra.begin(), extra.end());
    identify(with_smbus(s));
    attach_smbus();
    smb_dev_reset();
    smb_drvinit();
    // Both vectors come from the descriptor that identify() chose, so they can only be set after
    // it.
    smb_hw_group_select_vector = this_re->set_group;
    smb_hw_error_recovery_vector = this_re->smb_error_recovery;
    kmem::log().clear();
  }
  void SetUp() override {
    BusDevice::SetUp();
    boot();
  }
  void TearDown() override {
    smb_dev_reset();
    BusDevice::TearDown();
  }
};

TEST_F(SmbDev, DeviceIsMadeOnceWithItsSwitch) {
  ASSERT_NE(smb_dev, nullptr);
  struct cdev *first = smb_dev;
  smb_drvinit();
  EXPECT_EQ(smb_dev, first) << "a second controller makes no second device";
  EXPECT_STREQ(devtoname(smb_dev), "smb");
}

// Detaching the host turns it off, clears its host configuration and takes
// /dev/smb away; the next host that attaches makes the device again.
TEST_F(SmbDev, DetachingTheHostRemovesTheDevice) {
  ASSERT_NE(smb_dev, nullptr);
  // The root bus may not exist yet when this test runs alone, so it is created on demand.
  if (root_bus == nullptr) (void)root_bus_module_handler(nullptr, MOD_LOAD, nullptr);
  // Detaching goes through the driver's device method, which needs a device bound to the driver.
  // The device is unbound and deleted after the checks, before the host is attached again.
  device_t dev = device_add_child(root_bus, "piix_smb", 0);
  ASSERT_NE(dev, nullptr);
  ASSERT_EQ(device_set_driver(dev, &piix_smb_driver), 0);
  EXPECT_EQ(DEVICE_DETACH(dev), 0);
  EXPECT_EQ(smb_dev, nullptr);
  // The four bytes from 0xd0 include the host configuration byte at 0xd2, so zero here means that
  // its enable bit is off too.
  EXPECT_EQ(pci_cfgregread(0, 7, 3, 0xd0, 4), 0u);
  EXPECT_EQ(pci_cfgregread(0, 7, 3, PCIR_COMMAND, 2), 0u);
  uint8_t b = 0;
  EXPECT_EQ(smb_ctlr_read(0x57, 0, SMB_F_QUIET, 1, &b), ENXIO) << "the host is off";
  (void)device_set_driver(dev, nullptr);
  (void)device_delete_child(root_bus, dev);
  attach_smbus();
  ASSERT_NE(smb_dev, nullptr);
  EXPECT_STREQ(devtoname(smb_dev), "smb");
}

TEST_F(SmbDev, RecordsBelongToLiveProcessesAndExitedOnesAreTakenOver) {
  uint8_t b;
  EXPECT_EQ(read(0, &b, 1), -EINVAL) << "no record";
  EXPECT_EQ(write(0, &b, 1), -EINVAL);
  EXPECT_EQ(ioctl(IIC_SET_ADDR, uint8_t{0x57}), EINVAL);
  for (pid_t pid = 100; pid < 120; pid++) {
    as(pid);
    ASSERT_EQ(open(), 0) << pid;
  }
  // The caller is still pid 119 and all twenty records are taken, so this succeeds only by finding
  // its own.
  EXPECT_EQ(open(), 0) << "the caller's own record is claimed again";
  as(120);
  EXPECT_EQ(open(), EAGAIN) << "twenty live openers";
  live_pids().erase(107);
  EXPECT_EQ(open(), 0) << "the record of an exited process is taken over";

  ioctl(IIC_GET_STATS, kUserBuf);
  live_pids().erase(101);
  ASSERT_EQ(ioctl(IIC_GET_STATS, kUserBuf), 0);
  uint32_t words[9];
  memcpy(words, user_buf().data(), sizeof words);
  // Pid 120 took over the record of 107, and 101 has exited since: 20 records less one. Nine words
  // make 36 bytes, and the fill value behind them must survive.
  EXPECT_EQ(words[8], 19u) << "exited owners are not counted";
  EXPECT_EQ(user_buf()[36], 0xee) << "36 bytes";

  EXPECT_EQ(smb_close(smb_dev, 0, 0, &td), 0);
  EXPECT_EQ(ioctl(IIC_SET_ADDR, uint8_t{0x57}), EINVAL) << "the last close drops every record";
}

TEST_F(SmbDev, TransfersUseTheFileOffsetOrTheOneShotOffset) {
  ASSERT_EQ(open(), 0);
  ASSERT_EQ(ioctl(IIC_SET_ADDR, uint8_t{0x57}), 0);
  const uint8_t data[3] = {0x11, 0x22, 0x33};
  // 0x120 is cut to 0x20, so the three bytes land in registers 0x20 to 0x22.
  ASSERT_EQ(write(0x120, data, 3), 3);
  for (int i = 0; i < 3; i++) EXPECT_EQ(board_smb_reg(0x57, 0x20 + i), data[i]) << "low byte of the file offset";
  uint8_t back[2] = {};
  ASSERT_EQ(ioctl(IIC_SET_OFFSET, int32_t{0x21}), 0);
  ASSERT_EQ(read(0x04, back, 2), 2);
  EXPECT_EQ(back[0], 0x22) << "the one-shot offset";
  ASSERT_EQ(read(0x04, back, 2), 2);
  EXPECT_EQ(back[0], 0x05) << "then the file offset again (product id 0x502)";
  EXPECT_EQ(back[1], 0x02);
  EXPECT_EQ(smb_busy, 0u) << "the bus is released after each transfer";
  EXPECT_EQ(logged(), "");
}

TEST_F(SmbDev, AFailingGroupSelectEndsTheCallAndClearsTheOneShotOffset) {
  ASSERT_EQ(open(), 0);
  ASSERT_EQ(ioctl(IIC_SET_ADDR, uint8_t{0x57}), 0);
  // The command accepts the number without trying it; the error comes only when a transfer selects
  // the group.
  ASSERT_EQ(ioctl(IIC_SET_GROUP, uint8_t{16}), 0);  // beyond the expander's groups
  ASSERT_EQ(ioctl(IIC_SET_OFFSET, int32_t{0x04}), 0);
  uint64_t before = board_smb_transactions();
  uint8_t b = 0;
  EXPECT_EQ(read(0x21, &b, 1), -EINVAL);
  EXPECT_EQ(board_smb_transactions(), before) << "no transfer";
  EXPECT_EQ(smb_busy, 0u);
  ASSERT_EQ(ioctl(IIC_SET_GROUP, SMB_NO_GROUP), 0);
  ASSERT_EQ(read(0x04, &b, 1), 1);
  EXPECT_EQ(b, 0x05);
  ASSERT_EQ(read(0x21, &b, 1), 1);
  EXPECT_EQ(b, 0xff) << "the one-shot offset did not survive the failed call";
}

TEST_F(SmbDev, AFailedTransferRecoversOnceAndQuietRecordsLogNothing) {
  boot({{"smb.fault", "0x57:hang"}});
  ASSERT_EQ(open(), 0);
  ASSERT_EQ(ioctl(IIC_SET_ADDR, uint8_t{0x57}), 0);
  uint8_t b = 0;
  // The first attempt hangs, recovery frees the bus and the repeated read supplies the byte, so
  // the caller sees only success.
  ASSERT_EQ(read(0x05, &b, 1), 1);
  EXPECT_EQ(b, 0x02);
  EXPECT_TRUE(board_smb_hang_cleared());
  EXPECT_NE(logged().find("Successfully completed SMB read after bus recovery\n"), std::string::npos) << logged();

  struct {
    bool quiet;
    const char *log;
  } cases[] = {
      {false, "SMB write failed addr 0x40, off 0x7, group 0x7f, flags 0x1, len 0x1\n"},
      {true, nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.quiet);
    // Booting without the fault setting makes the next failure one of an absent target and not of
    // the hang above.
    boot();
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(ioctl(IIC_SET_ADDR, uint8_t{0x40}), 0);  // nobody there
    ASSERT_EQ(ioctl(SMB_SET_QUIET, uint8_t{c.quiet}), 0);
    EXPECT_EQ(write(0x07, &b, 1), -EIO);
    if (c.log == nullptr) {
      // The quiet flag must silence the recovery messages too, not only the failure line.
      EXPECT_EQ(logged(), "");
    } else {
      // The expected line carries group 0x7f, which is SMB_NO_GROUP, as no group was set after
      // open().
      std::string log = logged();
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
      const std::string hang = "SMB bus hang was detected";
      size_t first = log.find(hang);
      EXPECT_NE(first, std::string::npos) << "one recovery attempt";
      EXPECT_EQ(log.find(hang, first + 1), std::string::npos) << "and only one";
    }
  }
}

TEST_F(SmbDev, TheBusHoldSerialisesOpeners) {
  ASSERT_EQ(open(), 0);
  smb_softc *sc = smb_get_scp(&p);
  ASSERT_NE(sc, nullptr);
  EXPECT_EQ(smb_release_bus(sc), EACCES) << "not held";
  // Set directly, without an opener's record behind it, so the read finds the bus taken and waits:
  // one sleep of two seconds, whose error it returns.
  smb_busy = 1;  // another opener holds it
  sleep_result() = EWOULDBLOCK;
  uint8_t b;
  EXPECT_EQ(read(0, &b, 1), -EWOULDBLOCK);
  ASSERT_EQ(sleeps().size(), 1u);
  EXPECT_EQ(sleeps()[0].wmesg, "smbreq");
  EXPECT_EQ(sleeps()[0].timo, 2 * hz);
  ASSERT_EQ(ioctl(IIC_SET_NONBLOCK, int32_t{1}), 0);
  EXPECT_EQ(read(0, &b, 1), -EAGAIN);
  EXPECT_EQ(sleeps().size(), 1u) << "a non-blocking opener does not sleep";
  smb_busy = 0;
}

TEST_F(SmbDev, Commands) {
  ASSERT_EQ(open(), 0);
  smb_softc *sc = smb_get_scp(&p);
  EXPECT_EQ(sc->group, SMB_NO_GROUP);
  // The rows build on one another, so their order matters. Nonblock is 0x02, no-offset 0x04, quiet
  // 0x10 and a pending offset 0x08: after the third row the flags are 0x16, clearing nonblock
  // leaves 0x14, clearing no-offset leaves 0x10, and setting an offset gives 0x18. The argument 5
  // sets its flag just as 1 does.
  struct {
    u_long cmd;
    int32_t arg;
    uint8_t flags;
  } cases[] = {
      {IIC_SET_NONBLOCK, 1, 0x02}, {IIC_SET_NOOFFSET, 5, 0x06}, {SMB_SET_QUIET, 1, 0x16},
      {IIC_SET_NONBLOCK, 0, 0x14}, {IIC_SET_NOOFFSET, 0, 0x10}, {IIC_SET_OFFSET, 0x1ff, 0x18},
  };
  for (auto &c : cases) {
    ASSERT_EQ(ioctl(c.cmd, c.arg), 0);
    EXPECT_EQ(sc->flags, c.flags) << std::hex << c.cmd;
  }
  // The offset 0x1ff is cut to its low byte.
  EXPECT_EQ(sc->offset, 0xff);
  EXPECT_EQ(ioctl(IIC_READ_DS2432_ROM, int32_t{0}), 0) << "no vector installed";
  EXPECT_EQ(ioctl(IIC_READ_DS2502_ROM, int32_t{0}), ENODEV);
  EXPECT_EQ(ioctl(0x80047A0F, int32_t{0}), ENODEV);
}

}  // namespace
