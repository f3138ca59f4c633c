// /dev/iic over the board's PCF8584 model, as the board's I2C module
// attaches it: the offset byte of writes and reads (file offset, one-shot
// or none), transfer lengths, opener records and statistics, the bus hold,
// missing hooks and the chip vectors.
#include <gtest/gtest.h>

#include <vector>

#include "board_iic.h"
#include "bus_fixture.h"
#include "dev/iicbus/iic.h"
#include "dev/gpio/gpio.h"
#include "dev/iicbus/iicbus.h"

using namespace bus_test;

namespace {

// The device on a modelled PCF8584 with one 256-register target in group 1 at address 0x50. Each
// test starts with the driver attached and one open record already pointed at that target.
class IicDev : public BusDevice {
 protected:
  void SetUp() override {
    BusDevice::SetUp();
    device(iic_open, iic_read, iic_write, iic_ioctl);
    identify();
    iic_dev_reset();
    install_pcf8584();
    board_iic_add_device(1, 0x50);
    // Each register holds its own number XORed with 0x5a, so a value read back tells which
    // register it came from.
    for (int r = 0; r < 256; r++) board_iic_reg_set(1, 0x50, r, static_cast<uint8_t>(r ^ 0x5a));
    // Taken before iic_attach(), which runs the init hook, because the count is checked as a
    // difference. The hook has to be installed by then.
    inits_ = board_pcf8584_inits();
    ASSERT_EQ(iic_attach(), 0);
    ASSERT_EQ(open(), 0);
    // Group and address belong to the opener's record, so open() has to come first.
    ASSERT_EQ(ioctl(IIC_SET_GROUP, uint8_t{1}), 0);
    ASSERT_EQ(ioctl(IIC_SET_ADDR, uint8_t{0x50}), 0);
    kmem::log().clear();
  }
  void TearDown() override {
    iic_dev_reset();
    iicbus_reset();
    BusDevice::TearDown();
  }
  static uint8_t reg(int r) { return board_iic_reg(1, 0x50, r); }
  int inits_ = 0;
};

TEST_F(IicDev, AttachRunsTheInitHookAndMakesTheDevice) {
  EXPECT_EQ(board_pcf8584_inits() - inits_, 1);
  ASSERT_NE(iic_dev, nullptr);
  EXPECT_STREQ(devtoname(iic_dev), "iic");
}

TEST_F(IicDev, WritesSendTheOffsetByteAndAtMost511DataBytes) {
  std::vector<uint8_t> data(600);
  for (int i = 0; i < 600; i++) data[i] = static_cast<uint8_t>(i * 3 + 1);
  int before = board_iic_bytes_received();
  // File offset 0x310 is cut to its low byte, 0x10. The 600 bytes are cut to 511 because a
  // transfer carries 512 bytes and the offset byte takes one of them.
  EXPECT_EQ(write(0x310, data.data(), 600), 511);
  EXPECT_EQ(board_iic_bytes_received() - before, 512) << "the offset and 511 data bytes";
  // The register pointer started at 0x10 and wrapped: the last 256 bytes
  // written are what the registers hold.
  for (int i = 255; i < 511; i++) ASSERT_EQ(reg((0x10 + i) & 0xff), data[i]) << i;

  const uint8_t two[2] = {0xaa, 0xbb};
  ASSERT_EQ(ioctl(IIC_SET_OFFSET, int32_t{0x40}), 0);
  ASSERT_EQ(write(0x10, two, 2), 2);
  EXPECT_EQ(reg(0x40), 0xaa) << "the one-shot offset";
  ASSERT_EQ(write(0x10, two, 2), 2);
  EXPECT_EQ(reg(0x10), 0xaa) << "then the file offset";
  ASSERT_EQ(ioctl(IIC_SET_NOOFFSET, int32_t{1}), 0);
  // With no offset byte, 0xaa sets the register pointer and 0xbb is the only byte stored.
  ASSERT_EQ(write(0x77, two, 2), 2);
  EXPECT_EQ(reg(0xaa), 0xbb) << "no offset byte: the first data byte is the pointer";
}

TEST_F(IicDev, ReadsStoreExactlyTheirLength) {
  uint8_t buf[4] = {0xee, 0xee, 0xee, 0xee};
  ASSERT_EQ(read(0x20, buf, 1), 1);
  EXPECT_EQ(buf[0], 0x20 ^ 0x5a);
  EXPECT_EQ(buf[1], 0xee);
  const auto &s1 = board_pcf8584_s1_writes();
  // The last three control writes of a one-byte read: start with acknowledge on, acknowledge off,
  // stop.
  EXPECT_EQ(std::vector<uint8_t>(s1.end() - 3, s1.end()), (std::vector<uint8_t>{0xC5, 0x40, 0xC3}))
      << "no acknowledge after the dummy read";

  std::vector<uint8_t> big(600, 0xee);
  // A read's offset byte does not count against its length, so 512 bytes fit here, one more than
  // in a write. The register number wraps at 256, so the last byte comes from register 0xff.
  EXPECT_EQ(read(0, big.data(), 600), 512);
  EXPECT_EQ(big[511], (511 & 0xff) ^ 0x5a);
  EXPECT_EQ(big[512], 0xee);

  ASSERT_EQ(ioctl(IIC_SET_OFFSET, int32_t{0x30}), 0);
  ASSERT_EQ(read(0x08, buf, 2), 2);
  EXPECT_EQ(buf[0], 0x30 ^ 0x5a) << "the set offset";
  ASSERT_EQ(read(0x08, buf, 2), 2);
  EXPECT_EQ(buf[0], 0x08 ^ 0x5a) << "then the file offset";
  ASSERT_EQ(ioctl(IIC_SET_NOOFFSET, int32_t{1}), 0);
  int before = board_iic_bytes_received();
  ASSERT_EQ(read(0x60, buf, 1), 1);
  EXPECT_NE(buf[0], 0x60 ^ 0x5a) << "the device's pointer, not the file offset";
  EXPECT_EQ(board_iic_bytes_received(), before) << "no offset byte sent";
  EXPECT_EQ(iic_busy, 0u);
}

TEST_F(IicDev, RecordsStatisticsAndTheBusHold) {
  uint8_t b;
  as(101);
  EXPECT_EQ(read(0, &b, 1), -EINVAL) << "no record";
  EXPECT_EQ(ioctl(IIC_SET_ADDR, uint8_t{0x50}), EINVAL);
  for (pid_t pid = 101; pid < 120; pid++) {
    as(pid);
    ASSERT_EQ(open(), 0);
  }
  as(120);
  EXPECT_EQ(open(), EAGAIN);
  live_pids().erase(100);
  live_pids().erase(105);
  EXPECT_EQ(open(), 0) << "an exited owner's record is taken over";
  ASSERT_EQ(ioctl(IIC_GET_STATS, kUserBuf), 0);
  iic_stats_rec rec;
  memcpy(&rec, user_buf().data(), sizeof rec);
  // Twenty records exist. Pid 120 has taken over one of the two dead ones, which leaves 18 live
  // owners from 101 to 119 plus itself.
  EXPECT_EQ(rec.openers, 19u) << "pid 105 exited";
  EXPECT_EQ(rec.reserved, 0u);
  EXPECT_EQ(rec.counters[2], iic_bytes_read);

  iic_softc *sc = iic_get_scp(&p);
  EXPECT_EQ(iic_release_bus(sc), EACCES);
  ASSERT_EQ(iic_sys_request_bus(), 0);  // an in-kernel user holds it
  // Makes the wait for the bus time out. The blocking read has to sleep once and hand this error
  // back, while the non-blocking one below gives up at once.
  sleep_result() = EWOULDBLOCK;
  EXPECT_EQ(read(0, &b, 1), -EWOULDBLOCK);
  ASSERT_EQ(sleeps().size(), 1u);
  EXPECT_EQ(sleeps()[0].wmesg, "iicreq");
  EXPECT_EQ(sleeps()[0].pri, 75);
  EXPECT_EQ(sleeps()[0].timo, 2 * hz);
  ASSERT_EQ(ioctl(IIC_SET_NONBLOCK, int32_t{1}), 0);
  EXPECT_EQ(read(0, &b, 1), -EAGAIN);
  ASSERT_EQ(iic_sys_release_bus(), 0);
}

int vector_calls;
int vector(struct cdev *, u_long cmd, caddr_t, int, struct thread *) {
  vector_calls++;
  // Returns the command's low byte, so the test can tell which command reached the vector.
  return static_cast<int>(cmd & 0xff);
}

TEST_F(IicDev, MissingHooksAndTheChipVectors) {
  iic_hw_write_vect = nullptr;
  uint8_t b = 0;
  // Only the write hook is gone, yet a read fails as well, and neither call may leave the bus
  // held.
  EXPECT_EQ(read(0, &b, 1), -ENOENT);
  EXPECT_EQ(write(0, &b, 1), -ENOENT);
  EXPECT_EQ(iic_busy, 0u);

  for (u_long cmd : {IIC_READ_DS2502_MEM, IIC_READ_DS2502_ROM, IIC_READ_DS2432_ROM})
    EXPECT_EQ(ioctl(cmd, uint32_t{kUserBuf}), 0) << "no vector installed";
  iic_ds2502_vect = vector;
  iic_ds2432_vect = vector;
  EXPECT_EQ(ioctl(IIC_READ_DS2502_MEM, uint32_t{kUserBuf}), 0x07);
  EXPECT_EQ(ioctl(IIC_READ_DS2502_ROM, uint32_t{kUserBuf}), 0x08);
  ds2432_serial_req req{};
  EXPECT_EQ(ioctl(IIC_READ_DS2432_ROM, req), 0x08);
  EXPECT_EQ(vector_calls, 3);
  EXPECT_EQ(ioctl(0x80047A0F, int32_t{0}), ENODEV);
}

}  // namespace
