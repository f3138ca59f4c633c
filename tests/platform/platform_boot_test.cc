// The platform on a booted kernel: init is a hosted program of this binary
// that reads the board's and product's identity and the current boot
// device through the system-control call and reports what it read; on a
// type-8 board in its chassis the product comes from the chassis EEPROM;
// and the deferred mastership and disk-failure work runs on the way back
// to user mode.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "support/report_rows.h"
#include "board.h"
#include "imgact_hosted.h"
#include "nettnp/tnp.h"
#include "platform/qrv_bootdev.h"
#include "platform/qrv_mastership.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_syscaps.h"
#include "support/report_boot.h"
#include "sys/kernel.h"
#include "sys/reboot.h"
#include "sys/sysent.h"
#include "usys.h"

namespace {

constexpr int kAllDone = 43;
constexpr int32_t kSysctl = 202, kMmap = 197;
constexpr int32_t kReport = 210, kEnd = 211;
// Rows of this test: the product number (no node names it), a relinquish
// request as the keepalive timer makes it, and a disk failure.
constexpr int32_t kProduct = 212, kRelinquish = 213, kDiskFail = 214;

constexpr uint32_t kPage = 0x20000000;
constexpr uint32_t kName = kPage, kOld = kPage + 0x100, kOldLen = kPage + 0x200, kText = kPage + 0x400,
                   kLabel = kPage + 0x800;

int32_t addr(uint32_t a) { return static_cast<int32_t>(a); }

void say(const char *label, int32_t v) {
  user_store(kLabel, label, strlen(label) + 1);
  usys::call(kReport, {addr(kLabel), v});
}

// Puts a node's number at kName; its length in words, or -errno.
int32_t lookup(const char *text) {
  uint32_t n = static_cast<uint32_t>(strlen(text));
  user_store(kText, text, n);
  user_store32(kName, 0), user_store32(kName + 4, 3);
  user_store32(kOldLen, 24 * 4);
  int32_t r = usys::call(kSysctl, {addr(kName), 2, addr(kOld), addr(kOldLen), addr(kText), static_cast<int32_t>(n)});
  if (r != 0) return r;
  uint32_t words = user_load32(kOldLen) / 4;
  for (uint32_t i = 0; i < words; i++) user_store32(kName + 4 * i, user_load32(kOld + 4 * i));
  return static_cast<int32_t>(words);
}

// Reads a node by name into kOld; its length, or -errno.
int32_t read_node(const char *text) {
  int32_t words = lookup(text);
  if (words < 0) return words;
  user_store32(kOldLen, 0x80);
  int32_t r = usys::call(kSysctl, {addr(kName), words, addr(kOld), addr(kOldLen), 0, 0});
  return r != 0 ? r : static_cast<int32_t>(user_load32(kOldLen));
}

// Writes an integer node; 0 or -errno.
int32_t write_int(const char *text, int32_t v) {
  int32_t words = lookup(text);
  if (words < 0) return words;
  user_store32(kOld, static_cast<uint32_t>(v));
  return usys::call(kSysctl, {addr(kName), words, 0, 0, addr(kOld), 4});
}

int32_t read_int(const char *text) {
  int32_t r = read_node(text);
  return r == 4 ? static_cast<int32_t>(user_load32(kOld)) : -1000 + r;
}

// 1 when the node reads as the string.
int32_t reads_as(const char *text, const char *want) {
  int32_t r = read_node(text);
  if (r < 0) return r;
  char got[0x80] = {};
  user_load(kOld, got, static_cast<size_t>(r) < sizeof got ? static_cast<size_t>(r) : sizeof got);
  got[sizeof got - 1] = '\0';
  return strcmp(got, want) == 0;
}

void platform_main() {
  usys::call(kMmap, {addr(kPage), 4096, 3, 0x1000 | 0x10 | 0x2, -1, 0, 0, 0});
  say("re_type", read_int("hw.re.type"));
  say("product", usys::call(kProduct, {}));
  say("re_model", reads_as("hw.re.model", "tavvel"));
  say("product_model", reads_as("hw.product.model", "tavvel"));
  say("chassis_slots", read_int("hw.product.chassis_max_fpc_slots"));
  say("currbootdev", reads_as("machdep.currbootdev", "unknown"));
  say("slotid", read_int("hw.re.slotid"));
  say("watchdog", read_int("machdep.watchdog"));
  usys::call(kEnd, {});
}

void chassis_main() {
  usys::call(kMmap, {addr(kPage), 4096, 3, 0x1000 | 0x10 | 0x2, -1, 0, 0, 0});
  say("re_type", read_int("hw.re.type"));
  say("product", usys::call(kProduct, {}));
  say("chassis_slots", read_int("hw.product.chassis_max_fpc_slots"));
  say("re_model", reads_as("hw.re.model", "intel"));
  usys::call(kEnd, {});
}

// Each request is made in the kernel; the work it defers must be done by
// the time the program runs again.
void deferred_main() {
  usys::call(kMmap, {addr(kPage), 4096, 3, 0x1000 | 0x10 | 0x2, -1, 0, 0, 0});
  say("relinquish", usys::call(kRelinquish, {}));
  say("mastership", read_int("hw.re.mastership"));
  say("diskfail_setting", write_int("hw.re.reboot_on_diskfail", 2));
  usys::call(kDiskFail, {});
  say("after_diskfail", 1);
  usys::call(kEnd, {});
}

int product_row(struct thread *td, void *) {
  td->td_retval[0] = qrv_product_type;
  return 0;
}

// What the keepalive timer does to a master whose daemon stopped writing.
int relinquish_row(struct thread *td, void *) {
  tnp_master_re = 1;
  qrv_update_system_state();
  mastership_relinquish(1);
  td->td_retval[0] = tnp_master_re;
  return 0;
}

// The ATA driver's call when boot device 10, the disk, fails.
int diskfail_row(struct thread *td, void *) {
  pavrin_remove_from_bootmask(10);
  td->td_retval[0] = 0;
  return 0;
}

void install(void *) {
  hosted_program_register("platformtest", platform_main);
  hosted_program_register("chassistest", chassis_main);
  hosted_program_register("deferredtest", deferred_main);
  sysent[kReport] = {2 | SYF_MPSAFE, report_boot::report_row, 0};
  sysent[kEnd] = {0 | SYF_MPSAFE, report_boot::end_row<kAllDone>, 0};
  sysent[kProduct] = {0, product_row, 0};
  sysent[kRelinquish] = {0, relinquish_row, 0};
  sysent[kDiskFail] = {0, diskfail_row, 0};
}
SYSINIT(platform_boot_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

TEST(PlatformBoot, TheSoftwareOnlyBoardKnowsWhatItIs) {
  const std::string root = report_boot::root_image("platformtest");
  if (root.empty()) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  const report_boot::run r = report_boot::boot_once(root);
  testboot::remove_image(root);
  ASSERT_EQ(r.exit_code, kAllDone) << r.console;
  EXPECT_NE(r.console.find("Tavvel CPU\n"), std::string::npos) << r.console;
  EXPECT_EQ(r.result("re_type"), 0) << r.console;
  // The software-only router, a product mastership knows and sets nothing
  // up for.
  EXPECT_EQ(r.result("product"), 1) << r.console;
  EXPECT_EQ(r.console.find("Unknown product_type"), std::string::npos) << r.console;
  EXPECT_EQ(r.result("re_model"), 1) << r.console;
  EXPECT_EQ(r.result("product_model"), 1) << r.console;
  EXPECT_EQ(r.result("chassis_slots"), 8) << r.console;
  EXPECT_EQ(r.result("currbootdev"), 1) << r.console;
  EXPECT_EQ(r.result("slotid"), 0) << r.console;
  // The board found its spare timer and armed it for the default time.
  EXPECT_EQ(r.result("watchdog"), 180) << r.console;
  EXPECT_EQ(r.console.find("dog: ERROR"), std::string::npos) << r.console;
}

// The type-8 board in the chassis whose EEPROM holds product id 0x50f; a
// kernel whose version names the services router is the -sr product.
TEST(PlatformBoot, TheType8BoardTakesItsProductFromTheChassis) {
  const std::string root = report_boot::root_image("chassistest");
  if (root.empty()) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  struct chassis_case {
    bool plev;
    int product;
  };
  const chassis_case kCases[] = {{false, 17}, {true, 25}};
  char saved[sizeof version];
  memcpy(saved, version, sizeof version);
  for (const chassis_case &c : kCases) {
    SCOPED_TRACE(c.plev ? "PLEV" : "plain");
    // The booted kernel is a child of this process: it starts with this
    // version text.
    if (c.plev) strncat(version, " PLEV", sizeof version - strlen(version) - 1);
    const report_boot::run r =
        testboot::boot(root, {}, "", {}, 32u << 20,
                       {{"re.profile", "8"},
                        {"smb.host", "piix"},
                        {"pci.dev.0", "0:7.0 8086:7110 060100 cfg=0x0e:0x80"},
                        {"pci.dev.1", "0:7.3 8086:7113 0c0500 cfg=0x90:0x01 cfg=0x91:0x10"},
                        {"chassis.product", "0x50f"},
                        {"re.assembly", "0x19e"},
                        {"smb.0x77", "0x80"}},
                       RB_VERBOSE);
    memcpy(version, saved, sizeof version);
    ASSERT_EQ(r.exit_code, kAllDone) << r.console;
    EXPECT_NE(r.console.find("RE_NAME: RE-I8\n"), std::string::npos) << r.console;
    constexpr report_boot::want common[] = {{"re_type", 8}, {"chassis_slots", 7}, {"re_model", 1}};
    report_boot::expect_results(r, common);
    EXPECT_EQ(r.result("product"), c.product) << r.console;
    // Mastership has no steps for this product and says so.
    char unknown[64];
    snprintf(unknown, sizeof unknown, "platform_mastership_init: Unknown product_type 0x%08x\n", c.product);
    EXPECT_NE(r.console.find(unknown), std::string::npos) << r.console;
  }
  testboot::remove_image(root);
}

TEST(PlatformBoot, DeferredWorkRunsOnTheWayBackToUserMode) {
  const std::string root = report_boot::root_image("deferredtest");
  if (root.empty()) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  const report_boot::run r = report_boot::boot_once(root);
  testboot::remove_image(root);
  // Master when the row returned, relinquished before the program read it.
  EXPECT_EQ(r.result("relinquish"), 1) << r.console;
  EXPECT_EQ(r.result("mastership"), 0) << r.console;
  EXPECT_EQ(r.result("diskfail_setting"), 0) << r.console;
  // The halt the failure asked for came before the program ran again.
  const size_t asked = r.console.find("Halt requested due to disk failure\n");
  ASSERT_NE(asked, std::string::npos) << r.console;
  EXPECT_NE(r.console.find("The operating system has halted.", asked), std::string::npos) << r.console;
  EXPECT_EQ(r.result("after_diskfail"), -12345) << r.console;
  EXPECT_NE(r.exit_code, kAllDone) << r.console;
}

}  // namespace
