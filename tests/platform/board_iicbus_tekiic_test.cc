// /dev/tekiic and the bit-banged EEPROM master on the board's ID EEPROMs,
// on each of the three line variants: page writes and their waits,
// sequential reads, the SMBus host switched off around transfers on the
// boards that share its wires, the ioctl ranges, opener records, the
// board name from EEPROM 6 and the PC Card slot LEDs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_eeprom.h"
#include "bus_fixture.h"
#include "dev/iicbus/iic.h"
#include "dev/tekiic/at24c32.h"
#include "dev/tekiic/tekiic.h"
#include "machine/pci_cfgreg.h"

using namespace bus_test;

namespace {

// The PIIX4 host's configuration byte: 3 on, 2 off (the shared wires).
uint8_t smb_host_conf() { return static_cast<uint8_t>(pci_cfgregread(0, 7, 3, 0xd2, 1)); }
// Host configuration seen at each sleep of the driver. It sleeps after a page write, so this
// catches a state that a check after the whole transfer would miss.
std::vector<uint8_t> conf_at_sleep;

class Tekiic : public BusDevice {
 protected:
  // Starts over with the given board type. The sleep records are emptied after attaching and
  // before the driver is initialised, so that the tests do not count earlier sleeps.
  void boot(int type, settings_t extra = {}, uint32_t howto = 0) {
    device(tekiic_open, tekiic_read, tekiic_write, tekiic_ioctl);
    settings_t s = {{"re.profile", std::to_string(type)}};
    s.insert(s.end(), extra.begin(), extra.end());
    tekiic_reset();
    identify(with_smbus(s), {}, howto);
    attach_smbus();
    conf_at_sleep.clear();
    sleeps().clear();
    on_sleep() = [] { conf_at_sleep.push_back(smb_host_conf()); };
    tekiic_drvinit(nullptr);
    kmem::log().clear();
  }
  void TearDown() override {
    tekiic_reset();
    BusDevice::TearDown();
  }
};

TEST_F(Tekiic, OnlyBoardsWithTheDeviceMakeIt) {
  struct {
    int type;
    bool made;
  } cases[] = {{2, true}, {3, true}, {4, true}, {5, true}, {8, false}, {13, false}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.type);
    std::string out = console_of([&] { boot(c.type, {}, RB_VERBOSE); });
    EXPECT_EQ(tekiic_dev != nullptr, c.made);
    EXPECT_EQ(out.find("Installed I2C driver\n") != std::string::npos, c.made);
  }
  struct cdev *first = tekiic_dev;
  tekiic_drvinit(nullptr);
  EXPECT_EQ(tekiic_dev, first) << "once";
}

TEST_F(Tekiic, TenBytesGoAsPagesOfFourFourAndTwoOnEveryVariant) {
  const uint8_t data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (int type : {2, 3, 4}) {
    SCOPED_TRACE(type);
    boot(type);
    // Boards that do not share the wires must leave this byte as it is, so its value before the
    // transfer is the expected one for them.
    uint8_t idle = smb_host_conf();
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(write(0x100, data, 10), 10);
    // Each entry starts with device, address and length. 0x100 is aligned, so ten bytes split into
    // 4, 4 and 2, and each piece is followed by one wait, the last included.
    EXPECT_EQ(board_eeprom_writes(),
              (std::vector<board_eeprom_xfer>{{0, 0x100, 4, 2}, {0, 0x104, 4, 2}, {0, 0x108, 2, 2}}));
    ASSERT_EQ(sleeps().size(), 3u);
    for (auto &s : sleeps()) {
      EXPECT_EQ(s.wmesg, "at24c32_write");
      EXPECT_EQ(s.pri, 75);
      EXPECT_EQ(s.timo, 5);
    }
    for (int i = 0; i < 10; i++) EXPECT_EQ(board_eeprom_byte(0, 0x100 + i), data[i]);
    uint8_t back[10] = {};
    ASSERT_EQ(read(0x100, back, 10), 10);
    EXPECT_EQ(memcmp(back, data, 10), 0);
    // The boards that share the SMBus wires let the host run while the
    // chip writes, and after the transfer.
    bool shared = type == 3;
    EXPECT_EQ(conf_at_sleep, std::vector<uint8_t>(3, shared ? 3 : idle));
    EXPECT_EQ(smb_host_conf(), shared ? 3 : idle);
    EXPECT_EQ(tekiic_busy, 0u);
  }
}

TEST_F(Tekiic, NoWriteCrossesTheChipsWritePage) {
  boot(2);
  ASSERT_EQ(open(), 0);
  const uint8_t data[6] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5};
  ASSERT_EQ(write(0x11e, data, 6), 6);
  // The chip's write pages are 32 bytes, so the page that holds 0x11e ends at 0x11f. Two bytes
  // fill it and the other four start at 0x120. Sent as one piece of four, bytes 0xa2 and 0xa3
  // would wrap to 0x100 and 0x101.
  EXPECT_EQ(board_eeprom_writes(), (std::vector<board_eeprom_xfer>{{0, 0x11e, 2, 2}, {0, 0x120, 4, 2}}));
  for (int i = 0; i < 6; i++) EXPECT_EQ(board_eeprom_byte(0, 0x11e + i), data[i]) << i;
  EXPECT_EQ(board_eeprom_byte(0, 0x100), 0xff) << "nothing wrapped to the page's start";
}

TEST_F(Tekiic, DevicesAndAddressesAreCheckedAndTheIoctlAddressWins) {
  boot(2);
  ASSERT_EQ(open(), 0);
  EXPECT_EQ(ioctl(IIC_SET_OFFSET, int32_t{4096}), 0);
  EXPECT_EQ(ioctl(IIC_SET_OFFSET, int32_t{4097}), EINVAL);
  EXPECT_EQ(logged(), "tekiic: ID EEPROM address 4097 out of range (0..4096)");
  kmem::log().clear();
  EXPECT_EQ(ioctl(IIC_SET_ADDR, uint8_t{8}), EINVAL);
  EXPECT_EQ(logged(), "tekiic: ID EEPROM device 8 out of range (0..7)");

  ASSERT_EQ(ioctl(IIC_SET_ADDR, uint8_t{6}), 0);
  ASSERT_EQ(ioctl(IIC_SET_OFFSET, int32_t{4}), 0);
  // From here reads ignore the file offset: those at 0x80 and 0x90 both return the two id bytes at
  // address 4. With the flag off again, file offset 5 gives the second of them, 0x3a.
  ASSERT_EQ(ioctl(IIC_SET_NOOFFSET, int32_t{1}), 0);
  uint8_t id[2] = {};
  ASSERT_EQ(read(0x80, id, 2), 2) << "device 6 takes one address byte";
  EXPECT_EQ(id[0] << 8 | id[1], 0x13a) << "the ioctl address, not the file offset";
  ASSERT_EQ(read(0x90, id, 2), 2);
  EXPECT_EQ(id[0] << 8 | id[1], 0x13a) << "and it stays";
  ASSERT_EQ(ioctl(IIC_SET_NOOFFSET, int32_t{0}), 0);
  ASSERT_EQ(read(5, id, 1), 1);
  EXPECT_EQ(id[0], 0x3a);

  ASSERT_EQ(ioctl(IIC_SET_ADDR, uint8_t{3}), 0);  // nobody answers
  EXPECT_EQ(read(0, id, 1), -EIO);
  EXPECT_EQ(write(0, id, 1), -EIO);
  // The wait is for the chip to finish storing a page; a page that was not acknowledged has
  // nothing to store.
  EXPECT_EQ(sleeps().size(), 0u) << "a failed page is not waited for";
  EXPECT_EQ(ioctl(0x80047A0F, int32_t{0}), ENODEV);
}

TEST_F(Tekiic, OpenersOfLiveProcessesKeepTheirRecords) {
  boot(2);
  uint8_t b;
  EXPECT_EQ(read(0, &b, 1), -EINVAL) << "no record";
  EXPECT_EQ(ioctl(TEKIIC_RESET, int32_t{0}), EINVAL);
  // Five processes with two records each fill the table of ten. Unlike /dev/smb, an opener does
  // not get its own record back, so two places become free when 102 exits.
  for (int i = 0; i < 5; i++) {
    as(100 + i);
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(open(), 0) << "a second open of the same process takes a second record";
  }
  as(200);
  EXPECT_EQ(open(), EAGAIN) << "ten records";
  live_pids().erase(102);
  EXPECT_EQ(open(), 0);
  EXPECT_EQ(open(), 0) << "both records of the exited process";
  EXPECT_EQ(open(), EAGAIN);
  tekiic_softc *sc = tekiic_get_scp(&p);
  ASSERT_NE(sc, nullptr);
  // Flag and hold are set directly to reach both outcomes of a busy bus. The single sleep counted
  // below shows that the non-blocking read did not wait.
  sc->flags |= IIC_F_NONBLOCK;
  tekiic_busy = 1;
  EXPECT_EQ(read(0, &b, 1), -EAGAIN);
  sc->flags &= ~IIC_F_NONBLOCK;
  sleep_result() = EWOULDBLOCK;
  EXPECT_EQ(read(0, &b, 1), -EWOULDBLOCK);
  ASSERT_EQ(sleeps().size(), 1u);
  EXPECT_EQ(sleeps()[0].wmesg, "tekiicreq");
  EXPECT_EQ(sleeps()[0].timo, 100);
  tekiic_busy = 0;
}

TEST_F(Tekiic, AStuckTargetIsClockedFree) {
  boot(2, {{"eeprom.stuck", "3"}});
  ASSERT_EQ(open(), 0);
  uint8_t b = 0;
  ASSERT_EQ(read(4, &b, 1), 1) << "start-up's reset clocked the target through its byte";
  EXPECT_EQ(b, 0xff);
  ASSERT_EQ(ioctl(TEKIIC_RESET, int32_t{0}), 0);
  // With the trace on, a read logs its steps; ack=0 is the low level with which the chip
  // acknowledges a byte.
  ASSERT_EQ(ioctl(TEKIIC_SET_TRACE, int32_t{1}), 0);
  ASSERT_EQ(read(4, &b, 1), 1);
  EXPECT_NE(logged().find("tekiic: In at24c32_read dev=0 offset=4 flag=1 nbytes=1 \n"), std::string::npos);
  EXPECT_NE(logged().find("tekiic: In at23c32_seqn_read: addr=0x4, count=1\n"), std::string::npos);
  EXPECT_NE(logged().find("tekiic: at24c32_put_byte returned ack=0\n"), std::string::npos);
}

TEST_F(Tekiic, BoardNameFromTheDescriptorOrFromEeprom6) {
  boot(2, {{"eeprom.assembly", "0x14f"}});
  int starts = board_eeprom_starts();
  set_re_name();
  EXPECT_STREQ(re_name, "RE-T2");
  EXPECT_EQ(board_eeprom_starts(), starts) << "a descriptor id never touches the EEPROM";

  // A copy of the descriptor with no assembly id makes set_re_name() read EEPROM 6, where the
  // 0x14f stored above names RE-F3.
  re_data leaves_it = *this_re;
  leaves_it.assembly_id = 0;
  const re_data *saved = qrv_re_data[qrv_re_type];
  // The table now points at a local, so the saved entry has to be put back before the function
  // ends.
  qrv_re_data[qrv_re_type] = &leaves_it;
  std::string out = console_of([] { set_re_name(); });
  EXPECT_STREQ(re_name, "RE-F3") << "the id at address 4 of device 6";
  EXPECT_GT(board_eeprom_starts(), starts);

  at24c32_forget();  // no lines set up: the read fails
  out = console_of([] { set_re_name(); });
  EXPECT_EQ(out, "tekiic: cannot read ass. id 0 - 0\n");
  EXPECT_STREQ(re_name, "unknown");
  qrv_re_data[qrv_re_type] = saved;
}

TEST_F(Tekiic, PcCardSlotLeds) {
  boot(4);
  EXPECT_EQ(board_platform_pair_reg(0x100, 0x0d), 0xb6);
  EXPECT_EQ(board_platform_pair_reg(0x100, 0x03), 0x44) << "both slots enabled, state 0";
  ASSERT_EQ(open(), 0);
  // State 7 is cut to two bits and comes back as 3. Each slot has four bits, with 0x4 for enabled
  // and the state below it: 0x44 becomes 0x74 when slot 1 goes to state 3 and slot 0 stays.
  tekiic_slot_led led = {1, 7};
  ASSERT_EQ(tekiic_ioctl(nullptr, TEKIIC_SET_SLOT_LED, reinterpret_cast<caddr_t>(&led), 0, &td), 0);
  EXPECT_EQ(led.state, 3u) << "the state as set";
  uint8_t leds = 0;
  ASSERT_EQ(tekiic_ioctl(nullptr, TEKIIC_GET_SLOT_LEDS, reinterpret_cast<caddr_t>(&leds), 0, &td), 0);
  EXPECT_EQ(leds, 0x74);
  led = {2, 1};
  EXPECT_EQ(tekiic_ioctl(nullptr, TEKIIC_SET_SLOT_LED, reinterpret_cast<caddr_t>(&led), 0, &td), ENXIO);

  // The type 3 board has no such LEDs: both commands give ENXIO and the register reads 0.
  boot(3);
  ASSERT_EQ(open(), 0);
  led = {0, 1};
  EXPECT_EQ(tekiic_ioctl(nullptr, TEKIIC_SET_SLOT_LED, reinterpret_cast<caddr_t>(&led), 0, &td), ENXIO);
  EXPECT_EQ(tekiic_ioctl(nullptr, TEKIIC_GET_SLOT_LEDS, reinterpret_cast<caddr_t>(&leds), 0, &td), ENXIO);
  EXPECT_EQ(board_platform_pair_reg(0x100, 0x03), 0x00);
}

}  // namespace
