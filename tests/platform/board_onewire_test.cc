// The 1-Wire identification chips on a GPIO line: the CRCs against
// published check values and an independent long division, and the chips'
// sequences against the board's slot-timed DS2502 and DS2432 on the kelmar
// board's line (0,24), through /dev/gpio.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gpio_fixture.h"
#include "sys/timetc.h"
#include "machine/clock.h"


#include "dev/onewire/onewire.h"
#include "platform/qrv_gpio_board.h"
#include "sys/errno.h"

using namespace gpio_test;

namespace {

// The same line that the board's own code uses, needed here for the calls that go past the ioctl
// and name the pin themselves.
const gpio_pin kel_line = {0, 24};

TEST(OneWireCrc, PublishedValues) {
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(ds2432_calc_crc8(check, 9), 0xA1);
  EXPECT_EQ(ds2432_calc_crc16(check, 9), 0xBB3D);
  // The ROM of the 1-Wire application note's example: CRC 0xA2.
  const uint8_t rom[8] = {0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00, 0xA2};
  // The CRC covers the first seven bytes and must equal the eighth. ds2502_ow_crc takes all eight
  // and answers 1 for a match, 0 for a mismatch.
  EXPECT_EQ(ds2432_calc_crc8(rom, 7), 0xA2);
  EXPECT_EQ(ds2502_ow_crc(rom), 1);
  uint8_t bad[8];
  memcpy(bad, rom, 8);
  // A single flipped bit in the serial number must be enough for the check to fail.
  bad[3] ^= 0x10;
  EXPECT_EQ(ds2502_ow_crc(bad), 0);
  EXPECT_EQ(ds2432_calc_crc8(check, 0), 0);
}

// Long division of bytes 29..0, most significant bit first, by 0x18005.
uint16_t divide(const uint8_t *page) {
  uint32_t r = 0;
  for (int i = 29; i >= 0; i--)
    for (int b = 7; b >= 0; b--) {
      r = r << 1 | ((page[i] >> b) & 1);
      // Bit 16 set means that the divisor fits; the exclusive-or clears that bit, so r stays
      // within 16 bits after each step.
      if (r & 0x10000) r ^= 0x18005;
    }
  return static_cast<uint16_t>(r);
}

TEST(OneWireCrc, PageCheckIsTheRemainderOfTheReversedPage) {
  // ds2502_gen_crc works from this table, so it has to be built first.
  init_crc_table(0x8005, 16);
  uint8_t page[32] = {};
  EXPECT_EQ(ds2502_gen_crc(page), 0);
  page[0] = 1;
  EXPECT_EQ(ds2502_gen_crc(page), 1) << "byte 0 is the lowest term";
  for (int seed : {1, 7, 200}) {
    // Bytes 30 and 31 are filled too, although divide() stops at 29, so a match also shows that
    // they take no part in the CRC.
    for (int i = 0; i < 32; i++) page[i] = static_cast<uint8_t>(i * seed + 3);
    EXPECT_EQ(ds2502_gen_crc(page), divide(page)) << seed;
  }
}

// Fixture that runs the chip code over the board's GPIO line on a virtual clock, so the slot
// timing does not depend on the speed of the host.
class OneWire : public GpioBoard {
 protected:
  void start(const char *chip, const char *fault = nullptr) {
    // One test starts two boards in turn, so the line's set-up and the cached chip contents are
    // cleared here as well as in TearDown.
    qrv_gpio_board_reset();
    onewire_gpio_reset();
    settings_t s = {{"clock", "virtual"}, {"onewire", chip}};
    if (fault != nullptr) s.push_back({"onewire.fault", fault});
    boot(13, s, "8086:24d0");
    // The uptime clock on the board's time-stamp counter, as a boot leaves it.
    tsc_timecounter.tc_frequency = 1000000000;
    // The time counter outlives a test, and registering it a second time would link it into the
    // kernel's list twice.
    if (timecounter != &tsc_timecounter) tc_init(&tsc_timecounter);
    // With tc_tick at 1, the single tc_ticktock below is enough to wind the clock forward.
    tc_tick = 1;
    tc_ticktock();
    (void)console([] { gpio_chip_init(); });
    // The board's set-up drives its lines through the chips, so it runs after they have been
    // registered.
    this_re->gpio_init();
  }
  void TearDown() override {
    qrv_gpio_board_reset();
    onewire_gpio_reset();
    GpioBoard::TearDown();
  }
  static int ioctl(u_long cmd, void *arg) { return gpioioctl(nullptr, cmd, static_cast<caddr_t>(arg), 0, nullptr); }
};

TEST_F(OneWire, Ds2502RomAndMemoryAreReadOnceAndKept) {
  start("ds2502");
  uint8_t rom[8] = {}, mem[128] = {};
  ASSERT_EQ(ioctl(GPIO_GET_ID_ROM, rom), 0);
  EXPECT_EQ(memcmp(rom, board_onewire_rom(), 8), 0);
  int resets = board_onewire_resets();
  // ROM and memory are fetched together after one reset, which is why the EEPROM request below
  // causes no second one.
  EXPECT_EQ(resets, 1);
  ASSERT_EQ(ioctl(GPIO_GET_ID_EEPROM, mem), 0);
  EXPECT_EQ(memcmp(mem, board_onewire_mem(), 128), 0);
  EXPECT_EQ(board_onewire_resets(), resets) << "the second call is served from the cache";
}

TEST_F(OneWire, Ds2502BadPageFailsBothAttemptsAndIsTriedAgain) {
  start("ds2502", "page2");
  uint8_t rom[8] = {0xee};
  kmem::log().clear();
  EXPECT_EQ(gpio_ds2502_get_contents(&kel_line, rom, nullptr), 1);
  // One reset for each attempt: two for this call, then two more for the ioctl, which starts over
  // because the failure left nothing in the cache.
  EXPECT_EQ(board_onewire_resets(), 2);
  EXPECT_EQ(logged(), "Unable to read ds2502 error - 1\n");
  EXPECT_EQ(rom[0], 0xee) << "nothing copied out";
  EXPECT_EQ(ioctl(GPIO_GET_ID_ROM, rom), EIO);
  EXPECT_EQ(board_onewire_resets(), 4) << "no cache after a failure";
}

TEST_F(OneWire, Ds2432SerialAndScratchpad) {
  start("ds2432");
  ds2432_serial_req req{};
  req.addr = 0x1234;
  ASSERT_EQ(ioctl(GPIO_GET_ID_SERIAL, &req), 0);
  EXPECT_EQ(memcmp(req.rom, board_onewire_rom(), 8), 0);
  EXPECT_EQ(req.addr, 0x1234u) << "only the ROM bytes are filled";

  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  kmem::log().clear();
  EXPECT_EQ(ds2432_write_scratchpad(0x91, data), -1);
  EXPECT_EQ(logged(), "ds2432_write_scratchpad: Offset(0x91) is outside range\n");
  ASSERT_EQ(ds2432_write_scratchpad(0x90, data), 0);
  uint8_t back[8] = {};
  int addr = 0;
  ASSERT_EQ(ds2432_read_scratchpad(back, &addr), 0);
  EXPECT_EQ(memcmp(back, data, 8), 0);
  EXPECT_EQ(addr & 0xffff, 0x90);
  uint8_t page[32];
  ASSERT_EQ(gpio_ds2432_read_mem(&kel_line, 1, page), 0);
  EXPECT_EQ(memcmp(page, board_onewire_mem() + 32, 32), 0) << "page 1 starts at byte 32";
  // The pages are 32 bytes long and numbered from 0, so page 3 is the last in the 128 bytes and
  // page 4 is refused.
  EXPECT_EQ(gpio_ds2432_read_mem(&kel_line, 4, page), EINVAL);
}

TEST_F(OneWire, Ds2432Faults) {
  start("ds2432", "nopresence");
  ds2432_serial_req req{};
  kmem::log().clear();
  EXPECT_EQ(ioctl(GPIO_GET_ID_SERIAL, &req), ENXIO);
  EXPECT_EQ(logged(), "Device DS2432 is not present \n");
  start("ds2432", "crc");
  kmem::log().clear();
  EXPECT_EQ(ioctl(GPIO_GET_ID_SERIAL, &req), EIO);
  EXPECT_EQ(logged(), "gpio_ds2432_read_serial: CRC mismatch\n");
  const uint8_t data[8] = {};
  kmem::log().clear();
  // The offset is valid here, so the -1 comes from the CRC check, as the log line confirms.
  EXPECT_EQ(ds2432_write_scratchpad(0, data), -1);
  EXPECT_EQ(logged(), "ds2432_write_scratchpad: CRC mismatch\n");
}

}  // namespace
