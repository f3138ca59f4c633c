// The GPIO framework and the chip drivers on the hosted board's chipset and
// super-I/O models: pin operations and their not-fitted lines, event
// registration, start-up of /dev/gpio, discovery of both chips, the
// register bits each chip operation reaches, the SCI commands and the
// soft-off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpio_fixture.h"
#include "platform/qrv_gpio_board.h"
#include "machine/cpufunc.h"
#include "sys/errno.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/signal.h"

using namespace gpio_test;

namespace {

// A chip whose operations record their calls and answer 40 + slot.
std::vector<std::string> calls;
// Slot is the 1-based position in the callback table. It shows up twice, as the first part of the
// recorded string and in the result, so a call sent to the wrong slot, or a result lost on the way
// back, fails a check.
template <int Slot>
int rec1(uint8_t pin, int v) {
  calls.push_back(std::to_string(Slot) + ":" + std::to_string(pin) + ":" + std::to_string(v));
  return 40 + Slot;
}
// The pointer is an output here, so the record carries no value part. The recorder writes through
// it unconditionally, so a caller must pass real storage for slots 6 and 7.
template <int Slot>
int recp(uint8_t pin, int *v) {
  calls.push_back(std::to_string(Slot) + ":" + std::to_string(pin));
  *v = 7;
  return 40 + Slot;
}
// The status pointer is left alone, which lets a test pass null for it.
int rec_sci(uint8_t pin, int cmd, int *) {
  calls.push_back("8:" + std::to_string(pin) + ":" + std::to_string(cmd));
  return 48;
}
// The initialisers are positional: each template number must equal the entry's place in
// gpio_callbacks, or the slot numbers the tests expect stop meaning anything.
const gpio_callbacks kRecorder = {rec1<1>, rec1<2>, rec1<3>, rec1<4>, rec1<5>, recp<6>, recp<7>, rec_sci};

// Puts the recorder in as chip 1 on a booted type 8 board and starts no board family, so the
// framework's dispatch is tested without a real chip driver behind it. The log is cleared after
// boot, so a test begins with an empty one.
class GpioFramework : public GpioBoard {
 protected:
  void SetUp() override {
    boot(8);
    calls.clear();
    // Both bases are 0 because the recorder never touches a port.
    gpio_chip_register(1, 0, 0, &kRecorder);
  }
};

TEST_F(GpioFramework, PinOperationsReachTheirSlotOrDoNothingOnANotFittedLine) {
  // Both descriptors use pin 42, so the chip number alone decides whether the call is made.
  const gpio_pin fitted{1, 42}, none{GPIO_CHIP_NONE, 42};
  int v = -5;
  struct op {
    const char *name;
    int (*f)(const gpio_pin *, int *v);
    const char *call;
  };
  // The rows must stay in callback-table order, since the loop derives the expected result from a
  // counter. The last part of each string is the argument handed on, for example usage 3 gives
  // "2:42:3"; slots 6 and 7 have none.
  const op ops[] = {
      {"select_io", [](const gpio_pin *p, int *) { return gpio_select_io(p, 1); }, "1:42:1"},
      {"select_usage", [](const gpio_pin *p, int *) { return gpio_select_usage(p, 3); }, "2:42:3"},
      {"select_polarity", [](const gpio_pin *p, int *) { return gpio_select_polarity(p, 1); }, "3:42:1"},
      {"set_level", [](const gpio_pin *p, int *) { return gpio_set_level(p, 1); }, "4:42:1"},
      {"set_led", [](const gpio_pin *p, int *) { return gpio_set_led(p, 2); }, "5:42:2"},
      {"get_led", [](const gpio_pin *p, int *s) { return gpio_get_led(p, s); }, "6:42"},
      {"get_level", [](const gpio_pin *p, int *s) { return gpio_get_level(p, s); }, "7:42"},
      {"sci_handle", [](const gpio_pin *p, int *) { return gpio_sci_handle(p, GPIO_SCI_CLEAR, nullptr); }, "8:42:3"},
  };
  int slot = 1;
  for (const op &o : ops) {
    SCOPED_TRACE(o.name);
    calls.clear();
    // -5 differs from the 7 that the recorder writes, so any write on the not-fitted path would
    // show.
    v = -5;
    EXPECT_EQ(o.f(&none, &v), 0);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(v, -5) << "a not-fitted line leaves the caller's value";
    // EXPECT_EQ evaluates its arguments once, so slot moves on by exactly one per row: 41 for
    // select_io up to 48 for sci_handle.
    EXPECT_EQ(o.f(&fitted, &v), 40 + slot++);
    EXPECT_EQ(calls, std::vector<std::string>{o.call});
  }
}

TEST_F(GpioFramework, InitPinsSkipsNotFittedLinesAndGivesTheLastResult) {
  // With no fitted line in the list there is no last result to pass on, and the answer is 0.
  const gpio_pin only_none[] = {{3, 0}, {3, 5}};
  EXPECT_EQ(gpio_init_pins(only_none, 1, 3, 2), 0);
  EXPECT_TRUE(calls.empty());
  const gpio_pin mixed[] = {{1, 21}, {3, 0}, {1, 22}, {1, 23}};
  // Each fitted pin gets select_io with the second argument, then select_usage with the third. Pin
  // 22 is the last fitted one inside the count, and its select_usage answers 40 + 2 = 42.
  EXPECT_EQ(gpio_init_pins(mixed, 1, 3, 3), 42) << "the count covers the first three descriptors only";
  EXPECT_EQ(calls, (std::vector<std::string>{"1:21:1", "2:21:3", "1:22:1", "2:22:3"}));
}

TEST_F(GpioFramework, EventRegistrationReplacesTheProcessRecord) {
  struct proc p1 {}, p2{};
  struct thread t1 {}, t2{};
  t1.td_proc = &p1, t2.td_proc = &p2;
  gpio_sigp *list = nullptr;
  // A non-zero start value proves that the ioctl stores 0 when the process has no record, rather
  // than leaving the word untouched.
  uint32_t out = 0xdead;
  EXPECT_EQ(gpio_common_ioctl(&list, 0x20, GPIO_GET_EVENTS, reinterpret_cast<caddr_t>(&out), &t1), 0);
  EXPECT_EQ(out, 0u) << "no record: no events";

  // The argument is the event mask followed by the signal number.
  uint32_t reg1[2] = {0x81, 30}, reg2[2] = {0x22, 31};
  ASSERT_EQ(gpio_common_ioctl(&list, 0, GPIO_REGISTER_EVENTS, reinterpret_cast<caddr_t>(reg1), &t1), 0);
  ASSERT_EQ(gpio_common_ioctl(&list, 0, GPIO_REGISTER_EVENTS, reinterpret_cast<caddr_t>(reg1), &t2), 0);
  list->next->pending = 0x81;  // p1's record, under p2's
  // Registering again drops p1's old record together with its pending 0x81, so events not yet
  // fetched do not carry over to the new mask.
  ASSERT_EQ(gpio_common_ioctl(&list, 0, GPIO_REGISTER_EVENTS, reinterpret_cast<caddr_t>(reg2), &t1), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->proc, &p1) << "the new record goes first";
  EXPECT_EQ(list->mask, 0x22u);
  EXPECT_EQ(list->signal, 31u);
  EXPECT_EQ(list->pending, 0u);
  ASSERT_NE(list->next, nullptr);
  EXPECT_EQ(list->next->proc, &p2);
  EXPECT_EQ(list->next->next, nullptr) << "p1's first record is gone";

  // Pending OR board-wide, masked, and the record's own bits consumed.
  list->pending = 0x03;
  // (0x03 pending | 0x60 board-wide) & mask 0x22 = 0x22. The fetch empties pending completely,
  // including bit 0, which the mask keeps from being reported.
  EXPECT_EQ(gpio_common_ioctl(&list, 0x60, GPIO_GET_EVENTS, reinterpret_cast<caddr_t>(&out), &t1), 0);
  EXPECT_EQ(out, 0x22u);
  EXPECT_EQ(list->pending, 0u);
  // Pending is now 0, so only the board-wide word counts: 0x60 & 0x22 = 0x20.
  EXPECT_EQ(gpio_common_ioctl(&list, 0x60, GPIO_GET_EVENTS, reinterpret_cast<caddr_t>(&out), &t1), 0);
  EXPECT_EQ(out, 0x20u) << "the board-wide bit stays until its condition is consumed";
  // A command the common handler does not know gives ENOTTY; the null argument is acceptable
  // because this command has no data to copy.
  EXPECT_EQ(gpio_common_ioctl(&list, 0, GPIO_CF_EVENT_DONE, nullptr, &t1), ENOTTY);

  // The records point at the processes on this stack frame, so they are unlinked before the test
  // returns. Here the head goes first, then the one remaining record.
  gpio_sigp_unlink(&list, &p1);
  gpio_sigp_unlink(&list, &p2);
  EXPECT_EQ(list, nullptr);
}

// An event hands the record's signal to psignal, which panics on anything
// but a real signal: registration takes only 1 to the last one, and a
// refusal leaves the process's earlier record as it was.
TEST_F(GpioFramework, EventRegistrationTakesOnlyRealSignals) {
  struct proc p {};
  struct thread t {};
  t.td_proc = &p;
  gpio_sigp *list = nullptr;
  uint32_t first[2] = {0x81, 30};
  ASSERT_EQ(gpio_common_ioctl(&list, 0, GPIO_REGISTER_EVENTS, reinterpret_cast<caddr_t>(first), &t), 0);
  // A marker: if a refused registration rebuilt the record, this bit would be lost.
  list->pending = 0x80;
  struct row {
    uint32_t signal;
    int error;
  };
  // The rows sit on both edges of the range, 0 and 1 below, _SIG_MAXSIG and the value after it
  // above. The two large values turn negative when taken as a signed int, so a check against the
  // upper limit alone, done signed, would let them through.
  const row rows[] = {{0, EINVAL},   {_SIG_MAXSIG + 1, EINVAL}, {0xffffffffu, EINVAL}, {0x80000000u, EINVAL},
                      {1, 0},        {_SIG_MAXSIG, 0}};
  for (const row &r : rows) {
    uint32_t reg[2] = {0x22, r.signal};
    EXPECT_EQ(gpio_common_ioctl(&list, 0, GPIO_REGISTER_EVENTS, reinterpret_cast<caddr_t>(reg), &t), r.error)
        << "signal " << r.signal;
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->next, nullptr) << "one record per process";
    if (r.error != 0) {
      EXPECT_EQ(list->mask, 0x81u) << "signal " << r.signal << ": the earlier record stays";
      EXPECT_EQ(list->signal, 30u);
      EXPECT_EQ(list->pending, 0x80u);
    } else {
      EXPECT_EQ(list->signal, r.signal);
      // An accepted row has replaced the record, so the first registration and its pending marker
      // are put back. The next row then starts from the same state.
      gpio_sigp_unlink(&list, &p);
      ASSERT_EQ(gpio_common_ioctl(&list, 0, GPIO_REGISTER_EVENTS, reinterpret_cast<caddr_t>(first), &t), 0);
      list->pending = 0x80;
    }
  }
  gpio_sigp_unlink(&list, &p);
}

// Only a chip is registered here, so a board command such as setting LED 1 to state 3 has no
// family to go to. It answers 0 rather than an error, and no chip operation runs.
TEST_F(GpioFramework, IoctlWithoutAFamilyDoesNothing) {
  uint32_t arg[2] = {1, 3};
  EXPECT_EQ(gpioioctl(nullptr, GPIO_SET_LED, reinterpret_cast<caddr_t>(arg), 0, nullptr), 0);
  EXPECT_TRUE(calls.empty());
}

// --- Start-up ----------------------------------------------------------------------

class GpioStart : public GpioBoard {};

// Goes through the start-up outcomes in turn: no device, a device with neither chips nor family, a
// device without a family, and everything present. Each stage boots again so that it does not
// inherit chips or hooks from the stage before.
TEST_F(GpioStart, NoDeviceWithoutBoardSupportAndNoChipsInSimulation) {
  boot(3);  // a board whose descriptor has no GPIO set-up
  gpio_drvinit(nullptr);
  EXPECT_EQ(gpio_dev, nullptr);
  EXPECT_EQ(gpio_chip_callbacks[0], nullptr);

  boot(8);
  qrv_product_simulation = 1;
  gpio_drvinit(nullptr);
  EXPECT_NE(gpio_dev, nullptr);
  EXPECT_EQ(gpio_chip_callbacks[0], nullptr) << "simulation probes no chip";
  EXPECT_EQ(gpio_chip_callbacks[1], nullptr);
  EXPECT_EQ(gpio_platform_ioctl, nullptr) << "and starts no board family";
  // This is a global switch; left at 1, the later stages would probe no chips.
  qrv_product_simulation = 0;

  // Without the chipset's block no family starts (its lines would call
  // through an empty slot).
  boot(8);
  // Must follow boot, which supplies the bridge that this stage takes away.
  bios_dev = nullptr;
  (void)console([] { gpio_drvinit(nullptr); });
  EXPECT_NE(gpio_dev, nullptr);
  EXPECT_EQ(gpio_platform_ioctl, nullptr);
  // With both chips the family registers.
  boot(8);
  (void)console([] { gpio_drvinit(nullptr); });
  EXPECT_NE(gpio_chip_callbacks[1], nullptr);
  EXPECT_NE(gpio_platform_ioctl, nullptr);
  // The last stage really started a family, and this fixture has no TearDown of its own, so the
  // family's state is dropped here.
  qrv_gpio_board_reset();
}

// --- Chip discovery --------------------------------------------------------------------

struct bridge_case {
  // Vendor and device as four hex digits each, separated by a colon; the test cuts the text at
  // these fixed positions.
  const char *id;
  uint32_t word;
  // Null marks a bridge the driver does not know.
  const gpio_callbacks *table;
};
class GpioBridges : public GpioBoard, public ::testing::WithParamInterface<bridge_case> {};

TEST_P(GpioBridges, EachBridgeGetsItsTableAndBases) {
  const bridge_case &c = GetParam();
  boot(8, {}, c.id);
  std::string out = console([] { gpio_lpc_dev_init(); });
  EXPECT_EQ(gpio_chip_callbacks[0], c.table);
  if (c.table == nullptr) {
    // The message gives the device before the vendor, as one configuration word: "8086:2410" has
    // "2410" from offset 5 and "8086" in its first four characters, giving 0x24108086.
    EXPECT_EQ(out, "gpio_lpc_dev_init, Unknown device: 0x" + std::string(c.id + 5) + std::string(c.id, 4) + "\n");
    return;
  }
  EXPECT_EQ(gpio_iobase[0], kGpioBase);
  EXPECT_EQ(gpio_pmbase[0], kPmBase);
  EXPECT_EQ(lpc_dev, bios_dev);
  // The test bus gives the bridge no interrupt: the SCI stays unrouted.
  EXPECT_NE(out.find("gpio_ichx_dev_init: can't "), std::string::npos) << out;
}
INSTANTIATE_TEST_SUITE_P(Ids, GpioBridges,
                         ::testing::Values(bridge_case{"8086:2440", 0x24408086, &gpio_ich2_callbacks},
                                           bridge_case{"8086:24c0", 0x24c08086, &gpio_ich4_callbacks},
                                           bridge_case{"8086:25a1", 0x25a18086, &gpio_ich4_callbacks},
                                           bridge_case{"8086:24d0", 0x24d08086, &gpio_ich6_callbacks},
                                           bridge_case{"8086:2640", 0x26408086, &gpio_ich6_callbacks},
                                           bridge_case{"8086:2410", 0x24108086, nullptr}));

TEST_F(GpioStart, NoBridgeSaysSoWhenVerbose) {
  boot(8, {}, "8086:24c0", RB_VERBOSE);
  bios_dev = nullptr;
  EXPECT_EQ(console([] { gpio_lpc_dev_init(); }), "Did not find the PCI-ISA bridge for GPIO initialization\n");
  EXPECT_EQ(gpio_chip_callbacks[0], nullptr);
}

// The identifier alone does not decide: 0x59 is taken on type 8 and refused on type 17, and 0x14
// the other way round. A refused or absent chip leaves slot 1 empty.
TEST_F(GpioStart, SuperIoByIdentifier) {
  struct sio_case {
    int type;
    const char *id;
    const gpio_callbacks *table;
  };
  // Type 17 boards carry assembly 0x1f0 (the LPC47M172 boards).
  for (const sio_case &c : {sio_case{8, "0x59", &gpio_smc_callbacks}, sio_case{8, "0x14", nullptr},
                            sio_case{17, "0x14", &gpio_smc_47M172_callbacks}, sio_case{17, "0x59", nullptr},
                            sio_case{8, "none", nullptr}}) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.id);
    boot(c.type, {{"gpio.sio", c.id}});
    gpio_sio_dev_init();
    EXPECT_EQ(gpio_chip_callbacks[1], c.table);
    // Without a chip there is no base or register left to check.
    if (c.table == nullptr) continue;
    EXPECT_EQ(gpio_iobase[1], kSioBase);
    if (c.table == &gpio_smc_callbacks) {
      // Pin 42 (group 4, after 8+8+8 lines): output, function 1.
      EXPECT_EQ(sio_reg(0x23 + 24 + 2), 0x04);
      EXPECT_EQ(sio_reg(2) & 1, 1);
    } else {
      // The two drivers set this bit in different registers, 4 here and 2 in the branch above.
      EXPECT_EQ(sio_reg(4) & 1, 1);
    }
  }
}

// --- Chip operations ---------------------------------------------------------------------

class GpioChips : public GpioBoard {
 protected:
  // Registers the chips directly instead of running discovery, so a test can pair any chipset
  // table with any bridge identifier; the ICH6 cases, for instance, run on the default 24c0
  // bridge. The super-I/O slot gets gpio_smc_callbacks whatever sio says, so a test of another
  // table must register it afterwards.
  void with(const gpio_callbacks *t, const char *id = "8086:24c0", const char *sio = "0x59") {
    boot(8, {{"gpio.sio", sio}}, id);
    // Discovery would normally set this; it is done by hand since gpio_lpc_dev_init does not run
    // here.
    lpc_dev = bios_dev;
    gpio_chip_register(0, kGpioBase, kPmBase, t);
    gpio_chip_register(1, kSioBase, 0, &gpio_smc_callbacks);
  }
};

TEST_F(GpioChips, Ich6SecondBankHasNoInversion) {
  with(&gpio_ich6_callbacks);
  const gpio_pin p40{0, 40};
  ASSERT_EQ(gpio_select_io(&p40, 1), 0);
  EXPECT_EQ(gpio_reg(0x35), 0x01);
  // The same byte and bit in the first bank, where pin 8 lives; a driver that forgot to switch
  // banks would set it.
  EXPECT_EQ(gpio_reg(0x05), 0x00) << "not the first bank";
  ASSERT_EQ(gpio_select_io(&p40, 0), 0);
  // Any non-zero level counts as high: 5 must end up as the single bit 0x01, without spilling into
  // neighbouring lines.
  ASSERT_EQ(gpio_set_level(&p40, 5), 0);
  EXPECT_EQ(gpio_reg(0x39), 0x01);
  EXPECT_EQ(board_gpio_output(0, 40), 1);
  // The call reports success although there is nothing to program, and the first bank's inversion
  // register must not be touched in its place.
  ASSERT_EQ(gpio_select_polarity(&p40, 1), 0);
  for (int off = 0x2c; off < 0x30; off++) EXPECT_EQ(gpio_reg(off), 0) << off;
  ASSERT_EQ(gpio_select_usage(&p40, 1), 0);
  EXPECT_EQ(gpio_reg(0x31), 0x01);
}

TEST_F(GpioChips, LedStatesOnBlinkAndPlainPins) {
  struct led_case {
    const gpio_callbacks *t;
    uint8_t pin;
    int state;
    // States 1 and 2 both blink where the table gives the pin hardware blink, with the level left
    // at 0, and both read back as 1. On a plain pin they light the LED instead: pin 5 with state 2
    // gives level 1, no blink, and reads back as 3.
    int level, blink, read_back;
  };
  const led_case cases[] = {
      {&gpio_ich4_callbacks, 27, 2, 0, 1, 1}, {&gpio_ich4_callbacks, 27, 3, 1, 0, 3},
      {&gpio_ich4_callbacks, 27, 0, 0, 0, 0}, {&gpio_ich4_callbacks, 18, 1, 0, 1, 1},
      {&gpio_ich4_callbacks, 5, 2, 1, 0, 3},  {&gpio_ich4_callbacks, 5, 0, 0, 0, 0},
      {&gpio_ich6_callbacks, 18, 2, 1, 0, 3},  // no hardware blink on 18 in the ICH6 table
      {&gpio_ich6_callbacks, 28, 1, 0, 1, 1},
  };
  for (const led_case &c : cases) {
    SCOPED_TRACE(std::to_string(c.pin) + " state " + std::to_string(c.state));
    with(c.t);
    const gpio_pin p{0, c.pin};
    // Start from the opposite of what the state leaves.
    board_gpio_reg_set(0, 0x0c + c.pin / 8, static_cast<uint8_t>(c.level ? 0 : 1u << (c.pin % 8)));
    ASSERT_EQ(gpio_set_led(&p, c.state), 0);
    EXPECT_EQ(board_gpio_output(0, c.pin), c.level);
    EXPECT_EQ(board_gpio_blink(0, c.pin), c.blink);
    int s = -1;
    ASSERT_EQ(gpio_get_led(&p, &s), 0);
    EXPECT_EQ(s, c.read_back);
  }
}

TEST_F(GpioChips, SciCommandsOnTheChipsetBlock) {
  with(&gpio_ich4_callbacks);
  const gpio_pin p12{0, 12}, p16{0, 16};
  ASSERT_EQ(gpio_sci_handle(&p12, GPIO_SCI_ENABLE, nullptr), 0);
  EXPECT_EQ(pm_reg(0x2f), 0x10);
  EXPECT_EQ(board_pci_cfg(0, 31, 0, 0xb8, 4), 2u << 24) << "GPI 12 routed to SCI";
  // A falling edge with inversion latches the status; status reads it, clear drops it.
  ASSERT_EQ(gpio_select_io(&p12, 1), 0);
  ASSERT_EQ(gpio_select_polarity(&p12, 1), 0);
  board_gpio_input(0, 12, 0);
  int st = 0;
  ASSERT_EQ(gpio_sci_handle(&p12, GPIO_SCI_STATUS, &st), 0);
  EXPECT_EQ(st, 1);
  // A status query with a null result pointer is accepted as well.
  EXPECT_EQ(gpio_sci_handle(&p12, GPIO_SCI_STATUS, nullptr), 0);
  ASSERT_EQ(gpio_sci_handle(&p12, GPIO_SCI_CLEAR, nullptr), 0);
  ASSERT_EQ(gpio_sci_handle(&p12, GPIO_SCI_STATUS, &st), 0);
  EXPECT_EQ(st, 0);
  ASSERT_EQ(gpio_sci_handle(&p12, GPIO_SCI_DISABLE, nullptr), 0);
  EXPECT_EQ(pm_reg(0x2f), 0x00);
  // ich4 leaves GPI 16 up alone.
  uint8_t next = inb(kPmBase + 0x30);
  ASSERT_EQ(gpio_sci_handle(&p16, GPIO_SCI_ENABLE, nullptr), 0);
  EXPECT_EQ(inb(kPmBase + 0x30), next);
  // Power button: arming clears every PM1 enable but the button and turns SCI on.
  board_gpio_reg_set(1, 0x02, 0xff);
  board_gpio_reg_set(1, 0x03, 0xff);
  ASSERT_EQ(gpio_sci_handle(&p12, GPIO_SCI_PWRBTN_ARM, nullptr), 0);
  EXPECT_EQ(pm_reg(0x02), 0x00);
  EXPECT_EQ(pm_reg(0x03), 0x01);
  EXPECT_EQ(pm_reg(0x04) & 1, 1);
  // Starts at 5 so that the 0 below is known to have been stored by the call.
  st = 5;
  ASSERT_EQ(gpio_sci_handle(&p12, GPIO_SCI_PWRBTN_STATUS, &st), 0);
  EXPECT_EQ(st, 0);
  board_gpio_power_button();
  // Reading the status also consumes the press, so a caller that sees 1 must act on it; a second
  // query would not report it again.
  ASSERT_EQ(gpio_sci_handle(&p12, GPIO_SCI_PWRBTN_STATUS, &st), 0);
  EXPECT_EQ(st, 1);
  EXPECT_EQ(pm_reg(0x01) & 1, 0) << "a seen press is cleared";
}

TEST_F(GpioChips, Ich2ReachesPastGpi15) {
  with(&gpio_ich2_callbacks, "8086:2440");
  const gpio_pin p16{0, 16};
  ASSERT_EQ(gpio_sci_handle(&p16, GPIO_SCI_ENABLE, nullptr), 0);
  EXPECT_EQ(inb(kPmBase + 0x30) & 1, 1) << "the byte after the GPI enable word";
  board_gpio_reg_set(1, 0x2e, 0xff);
  ASSERT_EQ(gpio_sci_handle(&p16, GPIO_SCI_DISABLE_ALL, nullptr), 0);
  EXPECT_EQ(pm_reg(0x2e), 0);
  EXPECT_EQ(pm_reg(0x2f), 0);
}

TEST_F(GpioChips, SuperIoLedUsageAndEvents) {
  with(&gpio_ich4_callbacks);
  const gpio_pin p61{1, 61}, p21{1, 21}, p60{1, 60}, p14{1, 14};
  ASSERT_EQ(gpio_set_led(&p61, 3), 0);
  EXPECT_EQ(sio_reg(0x5e) & 3, 3);
  int s = -1;
  ASSERT_EQ(gpio_get_led(&p61, &s), 0);
  EXPECT_EQ(s, 3);
  ASSERT_EQ(gpio_set_led(&p60, 1), 0);
  EXPECT_EQ(board_gpio_sio_led(60), 1);
  // Pin 21 is the second line of group 2: configuration register 0x23 + 8 + 1.
  board_gpio_reg_set(2, 0x2c, 0x0c);
  // Both function bits were set beforehand, so the zero field below comes from this call and not
  // from the reset state.
  ASSERT_EQ(gpio_select_usage(&p21, 2), 0);
  EXPECT_EQ(sio_reg(0x2c) & 0x0c, 0x00) << "code 2 on a pin below 60 is plain GPIO";
  struct usage {
    int code, field;
  };
  // Pin 61 takes alternate functions, and the codes do not map to the field one to one: 2 and 7
  // both give 1. Code 2 therefore differs from pin 21, where it gives 0.
  for (usage u : {usage{1, 0}, usage{3, 2}, usage{7, 1}, usage{2, 1}}) {
    ASSERT_EQ(gpio_select_usage(&p61, u.code), 0);
    EXPECT_EQ((sio_reg(0x23 + 8 + 8 + 8 + 4 + 8 + 1) >> 2) & 3, u.field) << u.code;
  }
  // A lower pin's LED is its level.
  ASSERT_EQ(gpio_set_led(&p14, 2), 0);
  EXPECT_EQ(board_gpio_output(1, 14), 1);
  // State 2 was stored as a plain high level, so the blink request is lost and it reads back as
  // fully on.
  ASSERT_EQ(gpio_get_led(&p14, &s), 0);
  EXPECT_EQ(s, 3);
  // Events: enable sets the status bit and bit 0 of the base, input edge latches.
  ASSERT_EQ(gpio_select_io(&p21, 1), 0);
  ASSERT_EQ(gpio_select_polarity(&p21, 1), 0);
  ASSERT_EQ(gpio_sci_handle(&p21, GPIO_SCI_ENABLE, nullptr), 0);
  EXPECT_EQ(sio_reg(0) & 1, 1);
  // Pin 21 is the second line of its group, hence bit 1.
  EXPECT_EQ(sio_reg(12), 0x02);
  board_gpio_input(1, 21, 0);
  int st = 0;
  ASSERT_EQ(gpio_sci_handle(&p21, GPIO_SCI_STATUS, &st), 0);
  EXPECT_EQ(st, 1);
  ASSERT_EQ(gpio_sci_handle(&p21, GPIO_SCI_CLEAR, nullptr), 0);
  ASSERT_EQ(gpio_sci_handle(&p21, GPIO_SCI_STATUS, &st), 0);
  EXPECT_EQ(st, 0);
  // As on the chipset, one pin is enough to clear the event enables of all groups.
  ASSERT_EQ(gpio_sci_handle(&p21, GPIO_SCI_DISABLE_ALL, nullptr), 0);
  for (int off = 10; off <= 14; off++) EXPECT_EQ(sio_reg(off), 0) << off;
  // The super-I/O accepts the power button command and does nothing, so arming through the wrong
  // chip returns 0 and leaves the SCI off.
  EXPECT_EQ(gpio_sci_handle(&p21, GPIO_SCI_PWRBTN_ARM, nullptr), 0);
  EXPECT_EQ(pm_reg(0x04) & 1, 0) << "the power button is the chipset's";
}

TEST_F(GpioChips, Lpc47M172Differences) {
  with(&gpio_ich4_callbacks, "8086:24c0", "0x14");
  // Replaces the table that with() has just put in slot 1, so the order of these two calls
  // matters.
  gpio_chip_register(1, kSioBase, 0, &gpio_smc_47M172_callbacks);
  const gpio_pin p28{1, 28}, p61{1, 61}, p21{1, 21};
  // Both calls on pin 28 return 0 although nothing is written, so the result cannot tell a caller
  // that the pin was skipped.
  ASSERT_EQ(gpio_select_polarity(&p28, 1), 0);
  ASSERT_EQ(gpio_set_led(&p28, 3), 0);
  EXPECT_EQ(sio_reg(0x20 + 8 + 8 + 8), 0) << "pin 28 is left alone";
  EXPECT_EQ(sio_reg(0x34 + 2), 0);
  ASSERT_EQ(gpio_set_led(&p61, 3), 0);
  EXPECT_EQ(board_gpio_output(1, 61), 1) << "no LED registers: the level";
  EXPECT_EQ(sio_reg(0x5e), 0);
  ASSERT_EQ(gpio_select_usage(&p21, 2), 0);
  // The configuration registers start at 0x20 here instead of 0x23, and code 2 gives field 1 on
  // the same pin where the other table gives 0.
  EXPECT_EQ((sio_reg(0x20 + 8 + 1) >> 2) & 3, 1) << "no pins-below-60 rule";
  ASSERT_EQ(gpio_sci_handle(&p21, GPIO_SCI_ENABLE, nullptr), 0);
  EXPECT_EQ(sio_reg(14 - 2), 0x02) << "event enable of group 2 counted down";
}

// Both bridges use the same chip table, so the difference has to come from the bridge's identifier
// and not from the callbacks.
TEST_F(GpioChips, PowerOffOnlyOnTheBridgesThatHaveIt) {
  for (const char *id : {"8086:24c0", "8086:25a1"}) {
    SCOPED_TRACE(id);
    with(&gpio_ich4_callbacks, id);
    // Sets GPI enables beforehand, so that the 0 expected after the power-off shows they were
    // really cleared.
    board_gpio_reg_set(1, 0x2e, 0xff);
    // A halt without RB_POWEROFF must print nothing and leave the machine on, whichever bridge it
    // has.
    std::string out = console([] { ichx_power_off(nullptr, RB_HALT); });
    EXPECT_EQ(out, "");
    out = console([] { ichx_power_off(nullptr, RB_HALT | RB_POWEROFF); });
    if (std::string(id) == "8086:25a1") {
      EXPECT_EQ(out, "");
      EXPECT_FALSE(board_gpio_powered_off());
      EXPECT_EQ(pm_reg(0x05), 0);
      // The remaining checks describe a completed soft-off, which this bridge does not perform.
      continue;
    }
    EXPECT_EQ(out, "\nThe operating system has halted.\nTurning the system power off.\n\n");
    EXPECT_TRUE(board_gpio_powered_off());
    EXPECT_EQ(pm_reg(0x05), 0x3c);
    EXPECT_EQ(pm_reg(0x2e), 0) << "GPI events disabled first";
  }
}

}  // namespace
