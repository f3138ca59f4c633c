// The front panel and identification chips on a booted board: the bridge
// driver records the LPC bridge, the GPIO family starts from its board
// descriptor and the ICH SMBus host attaches at its base register, and a
// user program (init, a hosted program of this binary) drives /dev/gpio and
// /dev/smb. The power button is pressed on the board's model from a
// system-call row; the board's sleep registers end the run on power-off.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "board.h"
#include "board_gpio.h"
#include "dev/gpio/gpio.h"
#include "dev/iicbus/iic.h"
#include "imgact_hosted.h"
#include "support/report_boot.h"
#include "support/report_rows.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/signal.h"
#include "sys/sysent.h"
#include "usys.h"

namespace {

constexpr int kAllDone = 46;
constexpr int32_t kRead = 3, kOpen = 5, kIoctl = 54, kMmap = 197, kSigsuspend = 341, kSigaction = 416;
constexpr int32_t kReport = 210, kEnd = 211, kLine = 212, kPress = 213, kChip = 214;
constexpr int32_t kRdwr = 2;

constexpr uint32_t kPage = 0x20000000;
constexpr uint32_t kLabel = kPage, kPath = kPage + 0x100, kArg = kPage + 0x200, kData = kPage + 0x300,
                   kRecord = kPage + 0x400, kSignals = kPage + 0x500;

int32_t addr(uint32_t a) { return static_cast<int32_t>(a); }

void say(const char *label, int32_t v) {
  user_store(kLabel, label, strlen(label) + 1);
  usys::call(kReport, {addr(kLabel), v});
}

int32_t open_dev(const char *path) {
  user_store(kPath, path, strlen(path) + 1);
  return usys::call(kOpen, {addr(kPath), kRdwr});
}

int32_t ioctl_at(int32_t fd, u_long cmd, uint32_t arg) {
  return usys::call(kIoctl, {fd, static_cast<int32_t>(cmd), addr(arg)});
}

template <typename T>
int32_t ioctl(int32_t fd, u_long cmd, T v) {
  user_store(kArg, &v, sizeof v);
  return ioctl_at(fd, cmd, kArg);
}

// Signals the handlers saw, counted in user memory.
void on_signal(int32_t sig, int32_t, uint32_t) {
  user_store32(kSignals + 4u * static_cast<uint32_t>(sig), user_load32(kSignals + 4u * static_cast<uint32_t>(sig)) + 1);
}

int32_t catch_signal(int sig, user_handler_t *handler) {
  user_store32(kRecord, user_code_address(reinterpret_cast<const void *>(handler)));
  for (uint32_t i = 4; i < 24; i += 4) user_store32(kRecord + i, 0);
  return usys::call(kSigaction, {sig, addr(kRecord), 0});
}

// Waits for any signal with none blocked.
void wait_signal() {
  for (uint32_t i = 0; i < 16; i += 4) user_store32(kRecord + 0x40 + i, 0);
  (void)usys::call(kSigsuspend, {addr(kRecord + 0x40)});
}

// What a chipset or super-I/O line drives on the board: level | blink << 1.
int line_row(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  int chip = static_cast<int>(a[0]), pin = static_cast<int>(a[1]);
  td->td_retval[0] = board_gpio_output(chip, pin) | board_gpio_blink(chip, pin) << 1;
  return 0;
}
int press_row(struct thread *td, void *) {
  board_gpio_power_button();
  td->td_retval[0] = 0;
  return 0;
}
// A byte of the identification chip's ROM (area 0) or memory (area 1) as
// the board holds it.
int chip_row(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  td->td_retval[0] = a[0] == 0 ? board_onewire_rom()[a[1] & 7] : board_onewire_mem()[a[1] & 127];
  return 0;
}

int32_t line(int chip, int pin) { return usys::call(kLine, {chip, pin}); }

// Reports the first LEDs as /dev/gpio reads them.
void report_leds(int32_t fd, uint32_t count) {
  for (uint32_t n = 1; n <= count; n++) {
    int32_t r = ioctl(fd, GPIO_GET_LED, std::array<uint32_t, 2>{n, 0xff});
    char name[8] = "led0";
    name[3] = static_cast<char>('0' + n);
    say(name, r == 0 ? static_cast<int32_t>(user_load32(kArg + 4)) : r);
  }
}

void map_page() { usys::call(kMmap, {addr(kPage), 4096, 3, 0x1000 | 0x10 | 0x2, -1, 0, 0, 0}); }

// The Intel tolk board: LEDs, /dev/smb reading the RE EEPROM over the ICH
// host, then the power button, with or without a listener (the board
// setting "test.listener").
void tolk_main() {
  map_page();
  int32_t fd = open_dev("/dev/gpio");
  say("gpio_open", fd >= 0 ? 1 : fd);
  if (fd < 0) usys::call(kEnd, {});
  report_leds(fd, 6);
  say("line_0_28", line(0, 28));
  say("line_0_27", line(0, 27));

  int32_t smb = open_dev("/dev/smb");
  say("smb_open", smb >= 0 ? 1 : smb);
  if (smb >= 0) {
    say("smb_stats", ioctl(smb, IIC_GET_STATS, uint32_t{kData}));
    say("smb_addr", ioctl(smb, IIC_SET_ADDR, uint8_t{0x54}));
    say("smb_off", ioctl(smb, IIC_SET_OFFSET, int32_t{4}));
    say("smb_read", usys::call(kRead, {smb, addr(kData), 2}));
    uint8_t id[2] = {};
    user_load(kData, id, 2);
    say("assembly", id[0] << 8 | id[1]);
  }

  const bool listener = board_setting("test.listener") != nullptr;
  if (listener) {
    catch_signal(SIGUSR1, on_signal);
    say("register", ioctl(fd, GPIO_REGISTER_EVENTS, std::array<uint32_t, 2>{GPIO_EV_PWRBTN, SIGUSR1}));
  }
  // Init's shutdown request: the signal, then a reboot the kernel turns
  // into what it was asked for.
  catch_signal(SIGINT, on_signal);
  say("press", usys::call(kPress, {}));
  while (user_load32(kSignals + 4 * SIGUSR1) == 0 && user_load32(kSignals + 4 * SIGINT) == 0) wait_signal();
  say("sigint", static_cast<int32_t>(user_load32(kSignals + 4 * SIGINT)));
  say("sigusr1", static_cast<int32_t>(user_load32(kSignals + 4 * SIGUSR1)));
  if (user_load32(kSignals + 4 * SIGINT) != 0) {
    say("reboot", usys::call(usys::kReboot, {0}));
    usys::call(kEnd, {});
  }
  say("events", ioctl(fd, GPIO_GET_EVENTS, uint32_t{0}) == 0 ? static_cast<int32_t>(user_load32(kArg)) : -1);
  say("led1_after", line(0, 28));
  usys::call(kEnd, {});
}

// How many of the n bytes at va equal the chip's first n bytes of area (0
// the ROM, 1 the memory).
int32_t matching(uint32_t va, int area, int n) {
  int32_t same = 0;
  for (int i = 0; i < n; i++) {
    uint8_t b = 0;
    user_load(va + static_cast<uint32_t>(i), &b, 1);
    same += b == usys::call(kChip, {area, i});
  }
  return same;
}

// The kelmar board: its LEDs, then the identification chip on its 1-Wire
// line as the board setting "onewire" names it.
void id_main() {
  map_page();
  int32_t fd = open_dev("/dev/gpio");
  say("gpio_open", fd >= 0 ? 1 : fd);
  if (fd < 0) usys::call(kEnd, {});
  report_leds(fd, 3);
  const char *chip = board_setting("onewire");
  if (chip != nullptr && strcmp(chip, "ds2502") == 0) {
    say("id_rom", ioctl_at(fd, GPIO_GET_ID_ROM, kArg));
    say("id_rom_same", matching(kArg, 0, 8));
    say("id_eeprom", ioctl_at(fd, GPIO_GET_ID_EEPROM, kData));
    say("id_eeprom_same", matching(kData, 1, 128));
  } else {
    say("id_serial", ioctl(fd, GPIO_GET_ID_SERIAL, ds2432_serial_req{}));
    say("id_serial_same", matching(kArg + 20, 0, 8));
  }
  say("family", usys::call(kChip, {0, 0}));
  usys::call(kEnd, {});
}

void install(void *) {
  hosted_program_register("tolktest", tolk_main);
  hosted_program_register("idtest", id_main);
  sysent[kLine] = {2 | SYF_MPSAFE, line_row, 0};
  sysent[kPress] = {0 | SYF_MPSAFE, press_row, 0};
  sysent[kChip] = {2 | SYF_MPSAFE, chip_row, 0};
  sysent[kReport] = {2 | SYF_MPSAFE, report_boot::report_row, 0};
  sysent[kEnd] = {0 | SYF_MPSAFE, report_boot::end_row<kAllDone>, 0};
}
SYSINIT(gpio_boot_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

using settings_t = std::vector<std::pair<std::string, std::string>>;
using wants_t = std::vector<std::pair<std::string, int>>;

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

void expect_rows(const report_boot::run &r, const wants_t &wants) {
  for (const auto &[name, value] : wants) EXPECT_EQ(r.result(name.c_str()), value) << name << "\n" << r.console;
}

constexpr char kPressed[] = "\nPower button pressed, system will be halted now.\n";
constexpr char kPoweredOff[] = "\nThe operating system has halted.\nTurning the system power off.\n\n";

// The ICH4 LPC bridge (power management at 0x400, GPIO at 0x500) and its
// SMBus function with the host's registers at 0x1020, the RE EEPROM on the
// SMBus.
settings_t tolk_board(settings_t more = {}) {
  settings_t s = {{"re.profile", "8"},
                  {"pci.dev.0", "0:31.0 8086:24c0 060100 cfg=0x40:0x01 cfg=0x41:0x04 cfg=0x58:0x01 cfg=0x59:0x05"},
                  {"pci.dev.1", "0:31.3 8086:24c3 0c0500 pin=B io=0x20:0x1020:32"},
                  {"smb.host", "ich"},
                  {"re.assembly", "0x1234"}};
  s.insert(s.end(), more.begin(), more.end());
  return s;
}

// What every booted tolk board shows before the power button: the family's
// start-up LEDs through /dev/gpio and on the lines (LED 1 lit, LED 2
// blinking), and the RE EEPROM read through /dev/smb on the ICH host.
const wants_t kTolkStart = {
    {"gpio_open", 1}, {"led1", 3},      {"led2", 1},     {"led3", 0},          {"led4", 0},
    {"led5", 0},      {"led6", 0},      {"line_0_28", 1}, {"line_0_27", 2},    {"smb_open", 1},
    {"smb_stats", 0}, {"smb_addr", 0},  {"smb_off", 0},   {"smb_read", 2},     {"assembly", 0x1234},
    {"press", 0},
};

// No listener: the SCI handler asks init to shut down with halt and power
// off; init's reboot becomes that, and the chipset's power-off handler
// prints its lines before the board's sleep registers end the run. The
// press is logged as well as printed: no log reader has the log open, so
// the log line reaches the console too.
TEST(GpioBoot, ThePowerButtonShutsTheTolkBoardDown) {
  const std::string root = report_boot::root_image("tolktest");
  if (root.empty()) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  const report_boot::run r = testboot::boot(root, {}, "", {}, 32u << 20, tolk_board());
  testboot::remove_image(root);
  EXPECT_EQ(r.exit_code, BOARD_EXIT_HALT) << r.console;
  expect_rows(r, kTolkStart);
  expect_rows(r, {{"sigint", 1}, {"sigusr1", 0}});
  EXPECT_EQ(r.result("reboot"), -12345) << "the reboot does not return\n" << r.console;
  EXPECT_EQ(count(r.console, kPressed), 2u) << r.console;
  EXPECT_LT(r.console.find(kPressed), r.console.find("RESULT sigint")) << r.console;
  const std::string tail = kPoweredOff;
  ASSERT_GE(r.console.size(), tail.size()) << r.console;
  EXPECT_EQ(r.console.substr(r.console.size() - tail.size()), tail) << "the board powered off last\n" << r.console;
  EXPECT_NE(r.console.find("ichsmb0: <Intel 82801DC (ICH4) SMBus controller> port 0x1020-0x103f at device "),
            std::string::npos)
      << r.console;
}

// A listener whose mask has the power button gets its signal and the
// pending event; the first LED blinks and the kernel stays up.
TEST(GpioBoot, APowerButtonListenerKeepsTheTolkBoardUp) {
  const std::string root = report_boot::root_image("tolktest");
  if (root.empty()) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  const report_boot::run r = testboot::boot(root, {}, "", {}, 32u << 20, tolk_board({{"test.listener", "1"}}));
  testboot::remove_image(root);
  EXPECT_EQ(r.exit_code, kAllDone) << r.console;
  expect_rows(r, kTolkStart);
  expect_rows(r, {{"register", 0}, {"sigint", 0}, {"sigusr1", 1}, {"events", GPIO_EV_PWRBTN}, {"led1_after", 2}});
  EXPECT_EQ(count(r.console, kPressed), 1u) << "only the log line\n" << r.console;
  EXPECT_EQ(r.console.find("The operating system has halted."), std::string::npos) << r.console;
}

// The kelmar board with each identification chip on its 1-Wire line: the
// DS2502's ROM and memory or the DS2432's serial number come out as the
// chip holds them; a DS2502 page whose check fails (both attempts) and a
// DS2432 that gives no presence pulse are errors.
TEST(GpioBoot, TheKelmarBoardReadsItsIdentificationChip) {
  const std::string root = report_boot::root_image("idtest");
  if (root.empty()) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  struct row {
    const char *what;
    settings_t settings;
    wants_t wants;
    const char *console;  // a line the console shows, or nullptr
  } rows[] = {
      {"DS2502", {{"onewire", "ds2502"}},
       {{"id_rom", 0}, {"id_rom_same", 8}, {"id_eeprom", 0}, {"id_eeprom_same", 128}, {"family", 0x09}}, nullptr},
      {"DS2432", {{"onewire", "ds2432"}}, {{"id_serial", 0}, {"id_serial_same", 8}, {"family", 0x33}}, nullptr},
      {"DS2502 with a bad page", {{"onewire", "ds2502"}, {"onewire.fault", "page2"}},
       {{"id_rom", -EIO}, {"id_eeprom", -EIO}}, "Unable to read ds2502 error - 1\n"},
      {"DS2432 without presence", {{"onewire", "ds2432"}, {"onewire.fault", "nopresence"}},
       {{"id_serial", -ENXIO}}, "Device DS2432 is not present \n"},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    // The ICH5 LPC bridge, whose GPIO block has the second bank.
    settings_t s = {{"re.profile", "13"},
                    {"pci.dev.0", "0:31.0 8086:24d0 060100 cfg=0x40:0x01 cfg=0x41:0x04 cfg=0x58:0x01 cfg=0x59:0x05"}};
    s.insert(s.end(), w.settings.begin(), w.settings.end());
    const report_boot::run r = testboot::boot(root, {}, "", {}, 32u << 20, s);
    EXPECT_EQ(r.exit_code, kAllDone) << r.console;
    // Its start-up LEDs: LED 1 off, LED 2 blinking, LED 3 lit.
    expect_rows(r, {{"gpio_open", 1}, {"led1", 0}, {"led2", 1}, {"led3", 3}});
    expect_rows(r, w.wants);
    if (w.console != nullptr) EXPECT_NE(r.console.find(w.console), std::string::npos) << r.console;
  }
  testboot::remove_image(root);
}

}  // namespace
