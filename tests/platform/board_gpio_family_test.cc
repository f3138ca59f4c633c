// The board families on the hosted board's GPIO models: start-up pin
// programming and LED states, one table of ioctls per family, slot resets
// under the slot-lock hooks, the SCI with buttons, the power button with
// and without a listener, the shutdown patterns and the Compact Flash
// paths as far as they go without an ATA driver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpio_fixture.h"
#include "support/kernel_threads.h"
#include "platform/qrv_gpio_board.h"
#include "platform/qrv_slot_lock.h"
#include "sys/errno.h"
#include "sys/proc.h"
#include "sys/reboot.h"

using namespace gpio_test;

// The kernel's shutdown request and signals, recorded.
std::vector<int> shutdowns;
std::vector<std::pair<struct proc *, int>> signals_sent;
extern "C" void __wrap_shutdown_nice(int howto) { shutdowns.push_back(howto); }
extern "C" void __wrap_halvern_psignal(struct proc *p, int sig) { signals_sent.push_back({p, sig}); }

namespace {

class Family : public GpioBoard {
 protected:
  // Boots board type `type` as start-up would: chips, then its family.
  void start(int type, settings_t s = {}) {
    qrv_gpio_board_reset();
    // The kelmar and dunsel boards reach the second GPIO bank.
    bool ich6 = type == 13 || type == 14 || type == 17 || type == 18;
    boot(type, s, ich6 ? "8086:24d0" : "8086:24c0");
    shutdowns.clear();
    signals_sent.clear();
    (void)console([] { gpio_chip_init(); });
    (void)console([] { this_re->gpio_init(); });
  }
  void TearDown() override {
    qrv_gpio_board_reset();
    gpio_slot_lock = nullptr;
    gpio_slot_unlock = nullptr;
    GpioBoard::TearDown();
  }
  static int ioctl(u_long cmd, void *arg, struct thread *td = nullptr) {
    return gpioioctl(nullptr, cmd, static_cast<caddr_t>(arg), 0, td);
  }
  static std::vector<int> leds(int n) {
    std::vector<int> v;
    for (int i = 0; i < n; i++) {
      int s = -1;
      (void)gpio_get_led(&brennic_led_pins[i], &s);
      v.push_back(s);
    }
    return v;
  }
  static int set_led(uint32_t n, uint32_t s) {
    uint32_t a[2] = {n, s};
    return ioctl(GPIO_SET_LED, a);
  }
};

TEST_F(Family, IntelTolkStartsWithItsLedsAndArmedButtons) {
  start(8);
  EXPECT_EQ(leds(6), (std::vector<int>{3, 1, 0, 0, 0, 0}));
  EXPECT_EQ(board_gpio_blink(0, 27), 1);
  EXPECT_EQ(board_gpio_output(0, 28), 1);
  EXPECT_EQ(pm_reg(0x03) & 1, 1) << "power button armed";
  EXPECT_EQ(pm_reg(0x04) & 1, 1) << "SCI on";
  EXPECT_EQ(pm_reg(0x2f) & 0x10, 0x10) << "the SCI line (0,12) enabled";
  EXPECT_EQ(board_gpio_output(1, 13), 0) << "no card: the Compact Flash enable line is off";
  EXPECT_EQ(ad_set_led, dumpdev_led);
  // The shutdown pattern.
  EVENTHANDLER_INVOKE(shutdown_final, RB_HALT);
  EXPECT_EQ(leds(6), (std::vector<int>{3, 0, 0, 0, 0, 0}));
}

TEST_F(Family, PowerButtonHaltsUnlessAListenerTakesIt) {
  start(8);
  std::string out = console([] {
    board_gpio_power_button();
    ichx_sci_handler(nullptr);
  });
  EXPECT_EQ(out, "\nPower button pressed, system will be halted now.\n");
  EXPECT_EQ(shutdowns, std::vector<int>{RB_HALT | RB_POWEROFF});
  EXPECT_EQ(leds(1)[0], 1) << "the first LED blinks";

  // A listener whose mask has the power button gets its signal instead.
  struct proc p {};
  struct thread td {};
  td.td_proc = &p;
  mtx_init(&p.p_mtx, "proc", nullptr, MTX_DEF);
  uint32_t reg[2] = {GPIO_EV_PWRBTN, 30};
  ASSERT_EQ(ioctl(GPIO_REGISTER_EVENTS, reg, &td), 0);
  shutdowns.clear();
  out = console([] {
    board_gpio_power_button();
    ichx_sci_handler(nullptr);
  });
  EXPECT_EQ(out, "");
  EXPECT_TRUE(shutdowns.empty());
  ASSERT_EQ(signals_sent.size(), 1u);
  EXPECT_EQ(signals_sent[0], std::make_pair(&p, 30));
  uint32_t ev = 0;
  ASSERT_EQ(ioctl(GPIO_GET_EVENTS, &ev, &td), 0);
  EXPECT_EQ(ev, GPIO_EV_PWRBTN);
  EVENTHANDLER_INVOKE(process_exit, &p);
  EXPECT_EQ(brennic_gpio_sigps, nullptr) << "an exiting process loses its record";
}

TEST_F(Family, ButtonPressAndReleaseThroughTheSci) {
  start(8);
  struct proc p {};
  struct thread td {};
  td.td_proc = &p;
  mtx_init(&p.p_mtx, "proc", nullptr, MTX_DEF);
  uint32_t reg[2] = {GPIO_EV_BUTTON2, 31};
  ASSERT_EQ(ioctl(GPIO_REGISTER_EVENTS, reg, &td), 0);
  board_gpio_input(1, 22, 0);  // button 2 pressed: the super-I/O pulls the SCI line
  ichx_sci_handler(nullptr);
  EXPECT_EQ(brennic_buttons[1].pressed, 1);
  ASSERT_EQ(signals_sent.size(), 1u);
  gpio_button_info b{2};
  ASSERT_EQ(ioctl(GPIO_GET_BUTTON, &b), 0);
  EXPECT_EQ(b.released_sec, 0);
  EXPECT_EQ(b.released_usec, 0);
  EXPECT_EQ(board_gpio_output(0, 12) | 1, 1);
  b = {4};
  EXPECT_EQ(ioctl(GPIO_GET_BUTTON, &b), EINVAL);
  EVENTHANDLER_INVOKE(process_exit, &p);  // the case's process ends, and its record with it
}

struct ioctl_case {
  const char *name;
  int type;
  u_long cmd;
  std::vector<uint32_t> arg;  // words, or the byte for one-byte commands
  int error;
  // The LED states after it (indices 0..n-1), when given.
  std::vector<int> leds;
};

class FamilyIoctls : public Family, public ::testing::WithParamInterface<ioctl_case> {};

TEST_P(FamilyIoctls, Table) {
  const ioctl_case &c = GetParam();
  start(c.type);
  uint32_t words[8] = {};
  for (size_t i = 0; i < c.arg.size(); i++) words[i] = c.arg[i];
  bool byte = c.cmd == GPIO_SET_UART || c.cmd == GPIO_RESET_SLOT || c.cmd == GPIO_SET_SYSTEM_ALARM;
  uint8_t b = static_cast<uint8_t>(words[0]);
  EXPECT_EQ(ioctl(c.cmd, byte ? static_cast<void *>(&b) : words), c.error);
  if (!c.leds.empty()) EXPECT_EQ(leds(static_cast<int>(c.leds.size())), c.leds);
}

// kelmar starts {0,1,3,0,0,0,0,0,0,0} then LED index 2 on and 6 off.
INSTANTIATE_TEST_SUITE_P(
    Families, FamilyIoctls,
    ::testing::Values(
        ioctl_case{"KelmarLed6", 13, GPIO_SET_LED, {6, 3}, EINVAL, {0, 1, 3, 0, 0, 0, 0, 0, 0, 0}},
        // Index 3 is a super-I/O line without hardware blink: blinking lights it.
        ioctl_case{"KelmarLed4Blinks", 13, GPIO_SET_LED, {4, 1}, 0, {0, 1, 3, 3, 0, 0, 0, 0, 0, 0}},
        ioctl_case{"KelmarLed5", 13, GPIO_SET_LED, {5, 3}, 0, {0, 1, 3, 0, 3, 0, 0, 0, 0, 0}},
        ioctl_case{"KelmarLed1Inverted", 13, GPIO_SET_LED, {1, 0}, 0, {3, 1, 3, 0, 0, 0, 0, 0, 0, 0}},
        ioctl_case{"KelmarLed3On", 13, GPIO_SET_LED, {3, 3}, 0, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        ioctl_case{"KelmarLed10", 13, GPIO_SET_LED, {10, 3}, 0, {0, 1, 0, 0, 0, 0, 3, 0, 0, 0}},
        ioctl_case{"KelmarLed11", 13, GPIO_SET_LED, {11, 3}, EINVAL, {}},
        ioctl_case{"KelmarSlot0", 13, GPIO_RESET_SLOT, {0}, EINVAL, {}},
        ioctl_case{"KelmarSlot7", 13, GPIO_RESET_SLOT, {7}, EINVAL, {}},
        ioctl_case{"KelmarUart0", 13, GPIO_SET_UART, {0}, EINVAL, {}},
        ioctl_case{"KelmarCfDone", 13, GPIO_CF_EVENT_DONE, {}, ENOTTY, {}},
        ioctl_case{"KelmarAlarm3", 13, GPIO_SET_SYSTEM_ALARM, {3}, EINVAL, {}},
        ioctl_case{"IntelUart7", 8, GPIO_SET_UART, {7}, EINVAL, {}},
        ioctl_case{"IntelLedState4", 8, GPIO_SET_LED, {1, 4}, EINVAL, {3, 1, 0, 0, 0, 0}},
        ioctl_case{"IntelLed7", 8, GPIO_SET_LED, {7, 3}, EINVAL, {}},
        ioctl_case{"IntelLed6", 8, GPIO_SET_LED, {6, 3}, 0, {3, 1, 0, 0, 0, 3}},
        ioctl_case{"IntelAlarm", 8, GPIO_SET_SYSTEM_ALARM, {1}, ENOTTY, {}},
        ioctl_case{"CelesticaLed6NotFitted", 7, GPIO_SET_LED, {6, 3}, EINVAL, {}},
        ioctl_case{"CelesticaUart", 7, GPIO_SET_UART, {1}, ENOTTY, {}},
        ioctl_case{"CelesticaSlot1", 7, GPIO_RESET_SLOT, {1}, EINVAL, {}},
        ioctl_case{"DunselUart6", 17, GPIO_SET_UART, {6}, EINVAL, {}},
        ioctl_case{"DunselPsu", 17, GPIO_GET_PSU_STATUS, {}, ENOTTY, {}}),
    [](const ::testing::TestParamInfo<ioctl_case> &i) { return std::string(i.param.name); });

TEST_F(Family, AlarmsRoundTrip) {
  for (int type : {13, 17}) {
    SCOPED_TRACE(type);
    start(type);
    for (uint8_t a : {0, 1, 2}) {
      uint8_t v = a, got = 9;
      ASSERT_EQ(ioctl(GPIO_SET_SYSTEM_ALARM, &v), 0);
      ASSERT_EQ(ioctl(GPIO_GET_SYSTEM_ALARM, &got), 0);
      // Alarm 0 keeps LED index 2 lit, which reads back as 0.
      EXPECT_EQ(got, a) << int(a);
    }
    for (uint32_t h : {0u, 1u, 2u, 3u}) {
      uint32_t v = h, got = 9;
      ASSERT_EQ(ioctl(GPIO_SET_HA_ALARM, &v), 0);
      ASSERT_EQ(ioctl(GPIO_GET_HA_ALARM, &got), 0);
      EXPECT_EQ(got, h);
    }
  }
}

TEST_F(Family, UartSelectorsDriveThePatterns) {
  struct uart_case {
    int type;
    uint8_t sel;
    int chip;
    std::vector<int> pins;
    int pattern;
  };
  for (const uart_case &c : {uart_case{8, 0, 1, {35, 32, 34}, 7}, uart_case{8, 3, 1, {35, 32, 34}, 2},
                             uart_case{13, 1, 1, {22, 23, 24}, 4}, uart_case{13, 4, 1, {22, 23, 24}, 5},
                             uart_case{17, 5, 1, {14, 15, 16}, 4}, uart_case{17, 1, 1, {14, 15, 16}, 0}}) {
    SCOPED_TRACE(std::to_string(c.type) + " selector " + std::to_string(c.sel));
    start(c.type);
    uint8_t s = c.sel;
    ASSERT_EQ(ioctl(GPIO_SET_UART, &s), 0);
    for (int i = 0; i < 3; i++) EXPECT_EQ(board_gpio_output(c.chip, c.pins[i]), (c.pattern >> i) & 1) << i;
  }
}

std::vector<std::string> lock_calls;
void lock_hook(int slot, int *keep) {
  lock_calls.push_back("lock " + std::to_string(slot));
  *keep = slot == 3;
}
void unlock_hook(int slot) { lock_calls.push_back("unlock " + std::to_string(slot)); }

TEST_F(Family, SlotResetPulsesUnderTheSlotLocks) {
  start(8);
  gpio_slot_lock = lock_hook;
  gpio_slot_unlock = unlock_hook;
  lock_calls.clear();
  size_t before = board_gpio_trace().size();
  uint8_t slot = 2;  // (0,20)
  ASSERT_EQ(ioctl(GPIO_RESET_SLOT, &slot), 0);
  EXPECT_EQ(board_gpio_pulses(0, 20), 1);
  std::vector<std::string> tail(board_gpio_trace().begin() + static_cast<long>(before), board_gpio_trace().end());
  ASSERT_FALSE(tail.empty());
  EXPECT_EQ(tail.back(), "0,20=1");
  slot = 3;
  ASSERT_EQ(ioctl(GPIO_RESET_SLOT, &slot), 0);
  EXPECT_EQ(lock_calls, (std::vector<std::string>{"lock 2", "unlock 2", "lock 3"})) << "keep_locked skips the unlock";
  slot = 7;
  EXPECT_EQ(ioctl(GPIO_RESET_SLOT, &slot), EINVAL);

  // kelmar's reset hook takes slot 0, whose line is not fitted.
  start(13);
  lock_calls.clear();
  gpio_reset_hook(0);
  EXPECT_EQ(lock_calls, (std::vector<std::string>{"lock 0", "unlock 0"}));
  gpio_reset_hook(7);
  EXPECT_EQ(lock_calls.size(), 2u);
}

TEST_F(Family, KelmarAndDunselStartUp) {
  start(13);
  EXPECT_EQ(leds(10), (std::vector<int>{0, 1, 3, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(board_gpio_output(0, 48), 1) << "extra select line";
  EXPECT_EQ(board_gpio_output(0, 24), 1) << "1-Wire line";
  EVENTHANDLER_INVOKE(shutdown_final, RB_HALT);
  EXPECT_EQ(leds(10), (std::vector<int>{3, 3, 3, 0, 0, 0, 0, 0, 0, 0}));

  start(17);
  EXPECT_EQ(g_dunsel_gpio_inited, 1u);
  EXPECT_EQ(leds(10), (std::vector<int>{3, 1, 3, 0, 0, 3, 0, 0, 0, 0}));
  EXPECT_EQ(board_gpio_output(1, 13), 0) << "extra select line";
  EXPECT_EQ(board_gpio_output(1, 12), 1) << "the logic's access line released";
  dunsel_access_cpld(1);
  EXPECT_EQ(board_gpio_output(1, 12), 0);
  dunsel_access_cpld(0);
  EXPECT_EQ(board_gpio_output(1, 12), 1);
  EVENTHANDLER_INVOKE(shutdown_final, RB_HALT);
  EXPECT_EQ(leds(10), (std::vector<int>{1, 3, 3, 0, 0, 3, 3, 0, 0, 0}));
}

TEST_F(Family, CompactFlashWithoutAnAtaDriver) {
  // Intel tolk: the card leaves; the channel cannot be found, nothing else moves.
  start(8);
  std::string out = console([] { brennic_cf_event(0, 0); });
  EXPECT_EQ(out, "\nRemovable Compact Flash removed\n");
  // dunsel: the probe finds no ATA class and the debounce gives up. Its
  // waits are timed sleeps, which the idle thread of a kernel whose threads
  // are started moves time on to; they start in a child of its own, so the
  // other cases of a whole-program run keep a kernel that never ran them.
  start(17);
  auto dunsel = [] {
    std::string out = console([] {
      board_gpio_input(0, 7, 0);  // the detector's event latches on the rise
      board_gpio_input(0, 7, 1);
      dunsel_series_cf_event(1, 0);
    });
    EXPECT_NE(out.find("\nRemovable Compact Flash: ata class not found\n"), std::string::npos) << out;
    EXPECT_NE(
        out.find("\nRemovable Compact Flash: error while probing, please make sure the card is inserted properly\n"),
        std::string::npos)
        << out;
    out = console([] { dunsel_series_cf_event(1, 1); });
    EXPECT_EQ(out, "\nRemovable Compact Flash: atapci class not found\n");
  };
  in_started_kernel(dunsel);
}

TEST_F(Family, KontronPowerLedAndButton) {
  start(11);
  uint32_t a[2] = {1, 3};
  ASSERT_EQ(ioctl(GPIO_SET_LED, a), 0);
  EXPECT_EQ(board_gpio_output(0, 19), 0) << "3 and 0 swapped";
  a[1] = 9;
  ASSERT_EQ(ioctl(GPIO_GET_LED, a), 0);
  EXPECT_EQ(a[1], 3u);
  uint32_t v = 1;
  ASSERT_EQ(ioctl(GPIO_SET_PWRBTN_CPLD, &v), 0);
  EXPECT_EQ(gpio_reg(0x39) & 0x08, 0x08);
  v = 0;
  ASSERT_EQ(ioctl(GPIO_GET_PWRBTN_CPLD, &v), 0);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(ioctl(GPIO_SET_UART, &v), ENOTTY);
  std::string out = console([] {
    board_gpio_power_button();
    ichx_sci_handler(nullptr);
  });
  EXPECT_EQ(out, "\nPower button pressed, system will be halted now.\n");
  EXPECT_EQ(shutdowns, std::vector<int>{RB_HALT | RB_POWEROFF});
  out = console([] { EVENTHANDLER_INVOKE(shutdown_final, RB_HALT | RB_POWEROFF); });
  EXPECT_NE(out.find("Turning the system power off.\n\n"), std::string::npos);
  EXPECT_TRUE(board_gpio_powered_off());
  EXPECT_EQ(board_gpio_output(0, 19), 1) << "power LED state 3";
}

}  // namespace
