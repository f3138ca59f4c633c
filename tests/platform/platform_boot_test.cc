// The platform on a booted kernel: init is a hosted program of this binary
// that reads the board's and product's identity and the current boot
// device through the system-control call and reports what it read.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/report_rows.h"
#include "board.h"
#include "imgact_hosted.h"
#include "support/report_boot.h"
#include "sys/kernel.h"
#include "sys/sysent.h"
#include "usys.h"

namespace {

constexpr int kAllDone = 43;
constexpr int32_t kSysctl = 202, kMmap = 197;
constexpr int32_t kReport = 210, kEnd = 211;

constexpr uint32_t kPage = 0x20000000;
constexpr uint32_t kName = kPage, kOld = kPage + 0x100, kOldLen = kPage + 0x200, kText = kPage + 0x400,
                   kLabel = kPage + 0x800;

int32_t addr(uint32_t a) { return static_cast<int32_t>(a); }

void say(const char *label, int32_t v) {
  user_store(kLabel, label, strlen(label) + 1);
  usys::call(kReport, {addr(kLabel), v});
}

// Reads a node by name into kOld; its length, or -errno.
int32_t read_node(const char *text) {
  uint32_t n = static_cast<uint32_t>(strlen(text));
  user_store(kText, text, n);
  user_store32(kName, 0), user_store32(kName + 4, 3);
  user_store32(kOldLen, 24 * 4);
  int32_t r = usys::call(kSysctl, {addr(kName), 2, addr(kOld), addr(kOldLen), addr(kText), static_cast<int32_t>(n)});
  if (r != 0) return r;
  uint32_t words = user_load32(kOldLen) / 4;
  for (uint32_t i = 0; i < words; i++) user_store32(kName + 4 * i, user_load32(kOld + 4 * i));
  user_store32(kOldLen, 0x80);
  r = usys::call(kSysctl, {addr(kName), static_cast<int32_t>(words), addr(kOld), addr(kOldLen), 0, 0});
  return r != 0 ? r : static_cast<int32_t>(user_load32(kOldLen));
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
  say("re_model", reads_as("hw.re.model", "tavvel"));
  say("product_model", reads_as("hw.product.model", "tavvel"));
  say("chassis_slots", read_int("hw.product.chassis_max_fpc_slots"));
  say("currbootdev", reads_as("machdep.currbootdev", "unknown"));
  say("slotid", read_int("hw.re.slotid"));
  say("watchdog", read_int("machdep.watchdog"));
  usys::call(kEnd, {});
}

void install(void *) {
  hosted_program_register("platformtest", platform_main);
  sysent[kReport] = {2 | SYF_MPSAFE, report_boot::report_row, 0};
  sysent[kEnd] = {0 | SYF_MPSAFE, report_boot::end_row<kAllDone>, 0};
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
  EXPECT_EQ(r.result("re_model"), 1) << r.console;
  EXPECT_EQ(r.result("product_model"), 1) << r.console;
  EXPECT_EQ(r.result("chassis_slots"), 8) << r.console;
  EXPECT_EQ(r.result("currbootdev"), 1) << r.console;
  EXPECT_EQ(r.result("slotid"), 0) << r.console;
  // The board found its spare timer and armed it for the default time.
  EXPECT_EQ(r.result("watchdog"), 180) << r.console;
  EXPECT_EQ(r.console.find("dog: ERROR"), std::string::npos) << r.console;
}

}  // namespace
