// The i8042 access layer against the board's controller model: the
// self-tests and resets with their answers, the command byte, bytes of one
// device kept while the other is talked to, the retries of a two-byte
// command, the queue's bound, and a missing keyboard or a controller that
// stays busy.
#include "bus_fixture.h"

#include <vector>

#include "board_kbdc.h"
#include "console.h"
#include "dev/atkbdc/atkbdcreg.h"

namespace {

class Kbdc : public BusMachine {
 protected:
  KBDC k = nullptr;
  void start(std::vector<std::pair<std::string, std::string>> settings = {}) {
    machine(std::move(settings), {"hint.atkbdc.0.at=isa", "hint.atkbdc.0.port=0x060"});
    ASSERT_EQ(atkbdc_configure(), 0);
    k = atkbdc_open(0);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->ioh0, 0x60u);
    EXPECT_EQ(k->ioh1, 0x64u);
  }
};

TEST_F(Kbdc, SelfTestsResetsAndTheCommandByte) {
  start();
  EXPECT_EQ(test_controller(k), 1);
  EXPECT_EQ(test_kbd_port(k), 0) << "a good port";
  EXPECT_EQ(test_aux_port(k), 0);
  EXPECT_EQ(reset_kbd(k), 1);
  EXPECT_EQ(reset_aux_dev(k), 1);
  EXPECT_EQ(get_controller_command_byte(k), 0x45);
  // Disabling the keyboard port sends 0xAD before the new byte.
  size_t before = board_kbdc_commands().size();
  ASSERT_EQ(set_controller_command_byte(k, KBD_KBD_CONTROL_BITS, KBD_DISABLE_KBD_PORT | KBD_DISABLE_KBD_INT), 1);
  std::vector<uint8_t> sent(board_kbdc_commands().begin() + static_cast<long>(before), board_kbdc_commands().end());
  EXPECT_EQ(sent, (std::vector<uint8_t>{KBDC_DISABLE_KBD_PORT, KBDC_SET_COMMAND_BYTE}));
  EXPECT_EQ(board_kbdc_command_byte(), 0x54);
  EXPECT_EQ(get_controller_command_byte(k), 0x54) << "cached";
  before = board_kbdc_commands().size();
  ASSERT_EQ(set_controller_command_byte(k, KBD_KBD_CONTROL_BITS, KBD_ENABLE_KBD_PORT | KBD_ENABLE_KBD_INT), 1);
  EXPECT_EQ(board_kbdc_commands().size(), before + 1) << "enabling sends only the byte";
  EXPECT_EQ(board_kbdc_command_byte(), 0x45);
  kbdc_set_device_mask(k, 0xff);
  EXPECT_EQ(kbdc_get_device_mask(k), 0x33);
  EXPECT_EQ(kbdc_lock(k, 1), 1);
  EXPECT_EQ(kbdc_lock(k, 1), 0) << "already held";
}

// A mouse byte that arrives while the keyboard's acknowledgement is awaited
// is kept for the mouse's reader, and the other way round; the queue holds
// 31 bytes and drops what comes beyond.
TEST_F(Kbdc, BytesOfTheOtherDeviceAreKeptInItsQueue) {
  start();
  board_kbdc_inject({0x08, 0x01, 0x02}, true);
  EXPECT_EQ(send_kbd_command(k, KBDC_ENABLE_KBD), KBD_ACK);
  EXPECT_EQ(read_aux_data(k), 0x08);
  board_kbdc_inject({0x1e}, false);
  EXPECT_EQ(send_aux_command(k, 0xf4), PSM_ACK);
  EXPECT_EQ(read_kbd_data_no_wait(k), 0x1e);
  EXPECT_EQ(read_aux_data_no_wait(k), 0x01);
  EXPECT_EQ(kbdc_data_ready(k), 1);
  EXPECT_EQ(read_controller_data(k), 0x02);
  EXPECT_EQ(kbdc_data_ready(k), 0);
  EXPECT_EQ(read_kbd_data_no_wait(k), -1);

  std::vector<uint8_t> many;
  for (int i = 0; i < 40; i++) many.push_back(static_cast<uint8_t>(i));
  board_kbdc_inject(many, true);
  EXPECT_EQ(send_kbd_command(k, KBDC_ENABLE_KBD), KBD_ACK);
  std::vector<int> got;
  for (int c; (c = read_aux_data_no_wait(k)) != -1;) got.push_back(c);
  ASSERT_EQ(got.size(), 31u);
  EXPECT_EQ(got.back(), 30);
}

// A two-byte command: 0xFE is retried up to three times, 0xFC fails at
// once; the data byte is sent only after an acknowledged command.
TEST_F(Kbdc, TwoByteCommandsRetryOnResendOnly) {
  start();
  struct {
    const char *name;
    std::vector<std::vector<uint8_t>> replies;
    int result;
    uint8_t leds;  // what the keyboard holds afterwards
  } cases[] = {
      {"acknowledged", {}, KBD_ACK, 0x05},
      {"one resend", {{KBD_RESEND}}, KBD_ACK, 0x05},
      {"three resends", {{KBD_RESEND}, {KBD_RESEND}, {KBD_RESEND}}, KBD_RESEND, 0},
      {"data byte resent", {{KBD_ACK}, {KBD_RESEND}}, KBD_ACK, 0x05},
      {"failure", {{KBD_RESET_FAIL}}, KBD_RESET_FAIL, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reset_kbd(k), 1);  // the LEDs go back to 0
    board_kbdc_kbd_replies(c.replies);
    EXPECT_EQ(send_kbd_command_and_data(k, 0xed, 0x05), c.result);
    EXPECT_EQ(board_kbdc_leds(), c.leds);
  }
}

TEST_F(Kbdc, AMissingKeyboardOrABusyControllerFails) {
  start({{"kbd", "absent"}});
  EXPECT_EQ(reset_kbd(k), 0);
  EXPECT_EQ(send_kbd_command(k, KBDC_ENABLE_KBD), -1);
  EXPECT_EQ(reset_aux_dev(k), 1) << "the mouse is there";
  board_kbdc_busy(1000000);
  EXPECT_EQ(write_controller_command(k, KBDC_DIAGNOSE), 0);
  EXPECT_EQ(get_controller_command_byte(k), -1);
  EXPECT_EQ(test_kbd_port(k), -1) << "the command never went through";
  board_kbdc_busy(0);
  EXPECT_EQ(get_controller_command_byte(k), 0x45);
}

}  // namespace

namespace {

// The bus driver: found by its hints, it takes the data port and the status
// port four above it, and gives its children their interrupts from their
// hints, disabled ones disabled.
TEST_F(Kbdc, TheIsaDriverTakesBothPortsAndIsTheBusOfItsChildren) {
  machine({}, {"hint.atkbdc.0.at=isa", "hint.atkbdc.0.port=0x060", "hint.atkbd.0.at=atkbdc", "hint.atkbd.0.irq=1",
               "hint.psm.0.at=atkbdc", "hint.psm.0.irq=12", "hint.psm.0.disabled=1"});
  disable_intr();
  console_capture cap;
  add("isa", &isahint_driver);
  add("isa", &atkbdc_isa_driver);
  (void)configure();
  isa_probe_children(find("isa", 0));
  device_t dev = find("atkbdc", 0);
  ASSERT_NE(dev, nullptr);
  EXPECT_TRUE(device_is_attached(dev));
  std::string out = cap.text();
  EXPECT_NE(out.find("atkbdc0: <Keyboard controller (i8042)> at port 0x60,0x64 on isa0\n"), std::string::npos) << out;
  KBDC k = atkbdc_open(0);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->ioh1, 0x64u);
  EXPECT_EQ(test_controller(k), 1);

  device_t kbd = BUS_ADD_CHILD(dev, 0, "atkbd", 0);
  device_t mouse = BUS_ADD_CHILD(dev, 1, "psm", 0);
  ASSERT_NE(kbd, nullptr);
  ASSERT_NE(mouse, nullptr);
  EXPECT_EQ(bus_get_resource_start(kbd, SYS_RES_IRQ, 0), 1u);
  EXPECT_EQ(bus_get_resource_start(mouse, SYS_RES_IRQ, 1), 12u);
  EXPECT_TRUE(device_is_enabled(kbd));
  EXPECT_FALSE(device_is_enabled(mouse));
  uintptr_t v = 0;
  EXPECT_EQ(BUS_WRITE_IVAR(dev, kbd, KBDC_IVAR_COMPATID, 0x0303d041), 0);
  EXPECT_EQ(BUS_READ_IVAR(dev, kbd, KBDC_IVAR_COMPATID, &v), 0);
  EXPECT_EQ(v, 0x0303d041u);
  EXPECT_EQ(BUS_READ_IVAR(dev, kbd, 4, &v), ENOENT);
  (void)BUS_PRINT_CHILD(dev, kbd);
  out = cap.text();
  EXPECT_NE(out.find(" irq 1"), std::string::npos) << out;
}

}  // namespace
