// The board watchdogs on a booted kernel: init (a hosted program of this
// binary) reads machdep.watchdog and what the chipset timer was programmed
// with, then hangs the kernel through debug.induce_watchdog_timeout. The
// board's watchdog model ends the run: the spare 8254 by its reset, the
// TCO timer by NMIs the kernel forgives during boot, then a panic, or by
// its second-stage reset when no NMI comes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board.h"
#include "board_wdog.h"
#include "imgact_hosted.h"
#include "platform/qrv_watchdog.h"
#include "support/report_boot.h"
#include "support/report_rows.h"
#include "sys/kernel.h"
#include "sys/sysent.h"
#include "usys.h"

namespace {

constexpr int32_t kSysctl = 202, kMmap = 197;
constexpr int32_t kReport = 210, kEnd = 211, kRoutine = 212, kTcoPort = 213;

constexpr uint32_t kPage = 0x20000000;
constexpr uint32_t kName = kPage, kOld = kPage + 0x100, kOldLen = kPage + 0x200, kText = kPage + 0x300,
                   kNew = kPage + 0x380, kLabel = kPage + 0x400;

int32_t addr(uint32_t a) { return static_cast<int32_t>(a); }

void say(const char *label, int32_t v) {
  user_store(kLabel, label, strlen(label) + 1);
  usys::call(kReport, {addr(kLabel), v});
}

// Reads an integer node by name and, with `in`, writes it; its old value
// or -errno.
int32_t sysctl_int(const char *text, const int32_t *in = nullptr) {
  uint32_t n = static_cast<uint32_t>(strlen(text));
  user_store(kText, text, n);
  user_store32(kName, 0), user_store32(kName + 4, 3);
  user_store32(kOldLen, 24 * 4);
  int32_t r = usys::call(kSysctl, {addr(kName), 2, addr(kOld), addr(kOldLen), addr(kText), static_cast<int32_t>(n)});
  if (r != 0) return r;
  uint32_t words = user_load32(kOldLen) / 4;
  for (uint32_t i = 0; i < words; i++) user_store32(kName + 4 * i, user_load32(kOld + 4 * i));
  user_store32(kOldLen, 4);
  if (in != nullptr) user_store32(kNew, static_cast<uint32_t>(*in));
  r = usys::call(kSysctl, {addr(kName), static_cast<int32_t>(words), addr(kOld), addr(kOldLen),
                           in != nullptr ? addr(kNew) : 0, in != nullptr ? 4 : 0});
  return r != 0 ? r : static_cast<int32_t>(user_load32(kOld));
}

// Which routine the board installed: the board type it belongs to (0 the
// spare 8254's, 7 the TCO timer's, 19 the BMC's), -1 another.
int routine_row(struct thread *td, void *) {
  const struct {
    void (*routine)(int);
    int type;
  } routines[] = {{i8254_dogreset, 0},     {re_type1_dogreset, 1},  {re_type2_dogreset, 2},
                  {re_type3_dogreset, 3},  {re_type7_dogreset, 7},  {re_type11_dogreset, 11},
                  {re_type19_dogreset, 19}};
  td->td_retval[0] = -1;
  for (const auto &r : routines)
    if (dogreset == r.routine) td->td_retval[0] = r.type;
  return 0;
}

// A TCO register as the chipset model holds it.
int tco_port_row(struct thread *td, void *args) {
  td->td_retval[0] = board_wdog_port(static_cast<uint16_t>(static_cast<const uint32_t *>(args)[0]));
  return 0;
}

void wdog_main() {
  usys::call(kMmap, {addr(kPage), 4096, 3, 0x1000 | 0x10 | 0x2, -1, 0, 0, 0});
  say("watchdog", sysctl_int("machdep.watchdog"));
  say("routine", usys::call(kRoutine, {}));
  say("tco_timer", usys::call(kTcoPort, {0x461}) & 0x3f);
  say("tco_halted", (usys::call(kTcoPort, {0x469}) & 0x08) != 0);
  if (const char *e = board_setting("test.bootsuccess"); e != nullptr && strcmp(e, "1") == 0) {
    const int32_t one = 1;
    say("bootsuccess", sysctl_int("machdep.bootsuccess", &one));
  }
  const int32_t one = 1;
  say("induce", sysctl_int("debug.induce_watchdog_timeout", &one));  // does not return
  usys::call(kEnd, {});
}

void install(void *) {
  hosted_program_register("wdogtest", wdog_main);
  sysent[kRoutine] = {0 | SYF_MPSAFE, routine_row, 0};
  sysent[kTcoPort] = {1 | SYF_MPSAFE, tco_port_row, 0};
  sysent[kReport] = {2 | SYF_MPSAFE, report_boot::report_row, 0};
  sysent[kEnd] = {0 | SYF_MPSAFE, report_boot::end_row<1>, 0};
}
SYSINIT(wdog_boot_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

using settings_t = std::vector<std::pair<std::string, std::string>>;

size_t count(const std::string &console, const std::string &text) {
  size_t n = 0;
  for (size_t at = console.find(text); at != std::string::npos; at = console.find(text, at + 1)) n++;
  return n;
}

// An ICH LPC bridge whose power-management block is at 0x400 (TCO at 0x460).
const std::pair<std::string, std::string> kIchBridge = {"pci.dev.0",
                                                        "0:31.0 8086:24c0 060100 cfg=0x40:0x01 cfg=0x41:0x04"};

struct hang_case {
  const char *name;
  settings_t settings;
  int routine;                     // what the board installed
  int tco_timer;                   // what the chipset timer holds after boot (0: untouched)
  size_t forgiven;                 // "Ignoring watchdog timeout during boot/reboot\n" lines
  bool panics;                     // the hang ends in the watchdog panic
  int exit_code;
  std::vector<std::string> console;  // further lines the console shows
};

TEST(WatchdogBoot, AHungKernelIsEndedByTheBoardWatchdog) {
  const std::string root = report_boot::root_image("wdogtest");
  if (root.empty()) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  const hang_case cases[] = {
      // The spare 8254 counts 20 x 15 + 200 ticks of 50 ms, then resets.
      {"software-only router", {}, 0, 0, 0, false, BOARD_EXIT_RESET, {}},
      // 180 s is programmed as 38 s, 67 ticks capped at 63. Two timeout
      // NMIs before boot success are forgiven, the third panics.
      {"TCO board booting", {{"re.profile", "7"}, kIchBridge}, 7, 63, 2, true, BOARD_EXIT_PANIC, {"\nwdog NMI\n"}},
      {"TCO board after boot success",
       {{"re.profile", "7"}, kIchBridge, {"test.bootsuccess", "1"}},
       7, 63, 0, true, BOARD_EXIT_PANIC, {}},
      // Without TCO SMIs no NMI comes: the second timeout resets.
      {"TCO board without SMIs",
       {{"re.profile", "7"}, kIchBridge, {"tco.smi", "0"}},
       7, 63, 0, false, BOARD_EXIT_RESET, {"BIOS bug: SMI generation not enabled on TCO events\n"}},
      // The BMC raises its pre-timeout NMI 4 s before the end of 15 s.
      {"blade", {{"re.profile", "19"}}, 19, 0, 0, true, BOARD_EXIT_PANIC, {"\nwdog NMI\n"}},
      // The board logic: 16 s (18 s on type 1) for the 15 s asked. Boards
      // with an NMI status show it and panic; the others reset.
      {"type 1", {{"re.profile", "1"}}, 1, 0, 0, false, BOARD_EXIT_RESET, {}},
      {"type 2", {{"re.profile", "2"}, {"wdog.0x197", "0x01"}}, 2, 0, 0, true, BOARD_EXIT_PANIC, {}},
      {"type 5", {{"re.profile", "5"}}, 2, 0, 0, false, BOARD_EXIT_RESET, {}},
      {"type 3", {{"re.profile", "3"}}, 3, 0, 0, true, BOARD_EXIT_PANIC, {}},
      {"Kontron", {{"re.profile", "11"}}, 11, 0, 0, true, BOARD_EXIT_PANIC, {}},
      // Without the bridge the TCO board keeps the software countdown,
      // which a kernel spinning with interrupts off never runs; not booted.
  };
  for (const hang_case &c : cases) {
    SCOPED_TRACE(c.name);
    const report_boot::run r = testboot::boot(root, {}, "", {}, 32u << 20, c.settings);
    EXPECT_EQ(r.result("watchdog"), 180) << r.console;
    EXPECT_EQ(r.result("routine"), c.routine) << r.console;
    if (c.tco_timer != 0) {
      EXPECT_EQ(r.result("tco_timer"), c.tco_timer) << r.console;
      EXPECT_EQ(r.result("tco_halted"), 0) << r.console;
    }
    EXPECT_EQ(r.result("induce"), -12345) << "the hang returned\n" << r.console;
    EXPECT_EQ(count(r.console, "Ignoring watchdog timeout during boot/reboot\n"), c.forgiven) << r.console;
    EXPECT_EQ(count(r.console, "panic: Hardware watchdog timeout NMI"), c.panics ? 1u : 0u) << r.console;
    for (const std::string &line : c.console) EXPECT_NE(r.console.find(line), std::string::npos) << line << r.console;
    EXPECT_EQ(r.exit_code, c.exit_code) << r.console;
  }
  testboot::remove_image(root);
}

}  // namespace
