// The PCF8584 bus master and the in-kernel I2C API on the board's
// controller model: transfers of every length class, the dummy read and
// the no-acknowledge before the last byte, group selection, missing hooks,
// absent devices, a bus that never comes free, and the bus holder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus_fixture.h"
#include "board_iic.h"
#include "dev/iicbus/iicbus.h"
#include "sys/errno.h"

using bus_test::install_pcf8584;

namespace {

// Fixture in which each test starts from an identified board with the bus master installed and one
// device, at address 0x50 on group 2.
class IicBus : public Board {
 protected:
  void SetUp() override {
    identify();
    install_pcf8584();
    board_iic_add_device(2, 0x50);
    // Register r holds r ^ 0x5a, so a read from a wrong offset shows up as a wrong value; register
    // 0x10, for example, holds 0x4a.
    for (int r = 0; r < 256; r++) board_iic_reg_set(2, 0x50, r, static_cast<uint8_t>(r ^ 0x5a));
  }
  void TearDown() override {
    iicbus_reset();
    Board::TearDown();
  }
};

TEST_F(IicBus, ReadsOfEveryLengthStoreExactlyThatMany) {
  for (int n : {1, 2, 3, 7, 600}) {
    SCOPED_TRACE(n);
    // One guard byte beyond the largest transfer lets the test see a write past the end, even when
    // the 600-byte request is cut to IIC_BUFSIZE.
    std::vector<uint8_t> buf(IIC_BUFSIZE + 1, 0xee);
    uint32_t before = iic_bytes_read;
    ASSERT_EQ(iic_sys_read(2, 0x50, 0x10, n, buf.data()), 0);
    int want = n < IIC_BUFSIZE ? n : IIC_BUFSIZE;
    // The device's register pointer wraps after 255, so at i = 240 the expected byte is again that
    // of register 0.
    for (int i = 0; i < want; i++) ASSERT_EQ(buf[i], static_cast<uint8_t>(((0x10 + i) & 0xff) ^ 0x5a)) << i;
    EXPECT_EQ(buf[want], 0xee) << "nothing past the length";
    EXPECT_EQ(iic_bytes_read - before, static_cast<uint32_t>(want));
  }
  // A one-byte read: start, no-acknowledge after the dummy read, stop.
  const auto &s1 = board_pcf8584_s1_writes();
  uint8_t b = 0;
  ASSERT_EQ(iicbus_read(2, 0x50, 1, &b), 0);
  // The earlier reads left their control writes in the same log, so only its last three entries
  // belong to this one-byte read.
  std::vector<uint8_t> one(s1.end() - 3, s1.end());
  EXPECT_EQ(one, (std::vector<uint8_t>{0xC5, 0x40, 0xC3}));
  EXPECT_EQ(iicbus_read(2, 0x50, 0, &b), 0);
}

TEST_F(IicBus, WritesSendTheOffsetFirstAndSelectTheGroup) {
  // Element 0 is room for the offset: the write stores 0x20 there, over the caller's 0, and the
  // data follows from element 1.
  uint8_t buf[5] = {0, 0xa1, 0xa2, 0xa3};
  ASSERT_EQ(iic_sys_write(2, 0x50, 0x20, 3, buf), 0);
  EXPECT_EQ(buf[0], 0x20);
  for (int i = 0; i < 3; i++) EXPECT_EQ(board_iic_reg(2, 0x50, 0x20 + i), 0xa1 + i);
  EXPECT_EQ(current_group, 2);
  EXPECT_EQ(iic_bytes_written, 1u) << "completed writes are counted, not bytes";
  EXPECT_EQ(iic_busy, 0u);
}

TEST_F(IicBus, FailuresAreLoggedAndCounted) {
  uint8_t buf[4] = {};
  kmem::log().clear();
  EXPECT_EQ(iicbus_write(3, 0x50, 1, buf), EIO) << "no device on group 3";
  EXPECT_EQ(iic_target_ack_timeouts, 1u);
  EXPECT_EQ(logged(),
            "PCF8584(WR): target ack failure on byte 0\n"
            "PCF8584(WR): (i2c_s1=0x08, group=0x3, device=0x50)\n");
  EXPECT_EQ(iicbus_read(3, 0x50, 2, buf), EIO);
  EXPECT_EQ(iic_target_ack_timeouts, 2u);

  board_iic_stuck_busy(true);
  kmem::log().clear();
  // The set-up has already initialised the controller, so the test compares the growth of the
  // counter and not its value.
  int inits = board_pcf8584_inits();
  EXPECT_EQ(iicbus_write(2, 0x50, 1, buf), EBUSY);
  EXPECT_EQ(iic_busy_timeouts, 1u);
  EXPECT_EQ(board_pcf8584_inits() - inits, 6) << "three clears, two resets each";
  std::string log = logged();
  EXPECT_NE(log.find("PCF8584(WR): busy timeout at start\n"), std::string::npos);
  EXPECT_EQ(iic_busy_loops, 20u);
  board_iic_stuck_busy(false);

  // Clearing the read hook alone is expected to stop writes as well as reads.
  iic_hw_read_vect = nullptr;
  EXPECT_EQ(iicbus_write(2, 0x50, 1, buf), ENOENT);
  EXPECT_EQ(iicbus_read(2, 0x50, 1, buf), ENOENT);
}

TEST_F(IicBus, InKernelUsersNeverWaitForTheBus) {
  // Once the bus is held, reads, writes and a second request return EAGAIN at once. Only one
  // release is valid for the one request; the next gets EACCES.
  ASSERT_EQ(iic_sys_request_bus(), 0);
  uint8_t buf[4] = {};
  EXPECT_EQ(iic_sys_read(2, 0x50, 0, 1, buf), EAGAIN);
  EXPECT_EQ(iic_sys_write(2, 0x50, 0, 1, buf), EAGAIN);
  EXPECT_EQ(iic_sys_request_bus(), EAGAIN);
  EXPECT_EQ(iic_sys_release_bus(), 0);
  EXPECT_EQ(iic_sys_release_bus(), EACCES);
  uint32_t st[7];
  iic_get_stats(st);
  EXPECT_EQ(st[2], iic_bytes_read);
}

}  // namespace
